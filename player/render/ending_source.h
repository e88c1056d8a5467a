// The renderer's view of the decoded stream: the stream itself, ended early
// when the user asks for it (a length given up front, or a signal), so that a
// station that never ends can be recorded and the block chain finishes its
// last block exactly as it does at a real end of stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "station/decoder.h"

namespace quenda::render {

class EndingSource : public station::SampleSource {
public:
    // Hands out at most `limitBytes` of `stream` (no limit when negative) and
    // nothing more once `endNow` is set.
    EndingSource(station::SampleSource& stream, std::int64_t limitBytes, const std::atomic<bool>& endNow)
        : stream_(stream), limitBytes_(limitBytes), endNow_(endNow)
    {
    }

    // Pump thread.
    std::int32_t pull(void* dst, std::uint32_t length) override
    {
        const std::int64_t delivered = delivered_.load(std::memory_order_relaxed);
        if (endNow_.load() || (limitBytes_ >= 0 && delivered >= limitBytes_)) {
            endedHere_.store(true);
            return -1;
        }
        if (limitBytes_ >= 0) length = static_cast<std::uint32_t>(std::min<std::int64_t>(length, limitBytes_ - delivered));
        const std::int32_t n = stream_.pull(dst, length);
        if (n > 0) delivered_.store(delivered + n, std::memory_order_relaxed);
        return n;
    }

    // Bytes handed out so far. Any thread.
    std::int64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }
    // Whether the end came from here (the limit or `endNow`), not from the stream.
    bool endedHere() const { return endedHere_.load(); }

private:
    station::SampleSource& stream_;
    const std::int64_t limitBytes_;
    const std::atomic<bool>& endNow_;
    std::atomic<std::int64_t> delivered_{0};
    std::atomic<bool> endedHere_{false};
};

}  // namespace quenda::render

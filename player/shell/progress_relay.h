// What the block pump thread reports for the strip, carried over to the
// window's thread. The pump calls set() after every read of the stream, many
// thousand times a block: each call only keeps the latest values, and the
// window's thread takes them on its tick, so nothing piles up anywhere however
// often the pump reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace quenda::shell {

// A fill level as a progress bar takes it: int, 0 <= value <= maximum, maximum >= 1.
struct BarLevel {
    int value = 0;
    int maximum = 1;
    bool operator==(const BarLevel&) const = default;
};

// `value` of `maximum` as a BarLevel: clamped, and scaled down together when
// the maximum does not fit in an int.
BarLevel barLevel(std::int64_t value, std::int64_t maximum);

class ProgressRelay {
public:
    // Any thread.
    void set(std::int64_t value, std::int64_t maximum);
    void streamEnded();

    // The window's thread: the level set last, once, if it changed since.
    std::optional<BarLevel> takeLevel();
    // The window's thread: true once, after the stream ended.
    bool takeStreamEnded();

private:
    std::atomic<std::int64_t> value_{0};
    std::atomic<std::int64_t> maximum_{0};
    std::atomic<bool> changed_{false};
    std::atomic<bool> ended_{false};
    bool endTaken_ = false;
};

}  // namespace quenda::shell

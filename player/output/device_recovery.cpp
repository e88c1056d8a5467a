#include "output/device_recovery.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace quenda::output {
namespace {

constexpr int kChannels = 2;
// The drop clock hands over a hundredth of a second at a time: small enough
// for a stop request to be seen at once, large enough to cost nothing.
constexpr int kSlicesPerSecond = 100;
// Events kept for a shell that does not ask.
constexpr std::size_t kKeptEvents = 64;
constexpr std::uint64_t kNanoseconds = 1'000'000'000;

}  // namespace

bool TransientErrors::bearable(RecoveryClock::time_point now) {
    if (!inRun_) {
        inRun_ = true;
        runStart_ = now;
    }
    return now - runStart_ <= limit_;
}

RecoveryClock::duration ReopenSchedule::nextPause() {
    const RecoveryClock::duration pause = std::min(next_, longest_);
    next_ = std::min(next_ * 2, longest_);
    ++attempts_;
    return pause;
}

DropClock::DropClock(OutputCallback callback, void* user, int rate, RecoveryClock::time_point start)
    : callback_(callback),
      user_(user),
      rate_(std::max(rate, 1)),
      start_(start),
      sliceFrames_(static_cast<std::uint32_t>(std::max(1, rate_ / kSlicesPerSecond))),
      scratch_(std::size_t{sliceFrames_} * kChannels) {}

std::uint64_t DropClock::catchUp(RecoveryClock::time_point now) {
    if (now <= start_) return 0;
    // Whole seconds and the rest apart, so that no product overflows however
    // long the device stays away.
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count());
    const auto rate = static_cast<std::uint64_t>(rate_);
    const std::uint64_t due = elapsed / kNanoseconds * rate + elapsed % kNanoseconds * rate / kNanoseconds;
    const std::uint64_t before = dropped_;
    const auto bytes = static_cast<std::uint32_t>(scratch_.size() * sizeof(float));
    while (dropped_ + sliceFrames_ <= due) {
        if (callback_) callback_(scratch_.data(), bytes, user_);
        dropped_ += sliceFrames_;
    }
    return dropped_ - before;
}

RecoveryClock::time_point DropClock::nextDue() const {
    const std::uint64_t frame = dropped_ + sliceFrames_;
    const auto rate = static_cast<std::uint64_t>(rate_);
    // The first nanosecond by which the frame is due, rounded up.
    const std::uint64_t ns = frame / rate * kNanoseconds + (frame % rate * kNanoseconds + rate - 1) / rate;
    return start_ + std::chrono::duration_cast<RecoveryClock::duration>(
                        std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

bool rideOut(const RecoverySettings& settings, const Gap& gap) {
    ReopenSchedule schedule(settings);
    DropClock clock(gap.callback, gap.user, gap.rate, RecoveryClock::now());
    const auto drop = [&] {
        const std::uint64_t frames = clock.catchUp(RecoveryClock::now());
        if (gap.dropped) gap.dropped->fetch_add(frames, std::memory_order_relaxed);
    };
    RecoveryClock::time_point attemptAt = RecoveryClock::now() + schedule.nextPause();
    while (!gap.stopping()) {
        drop();
        if (RecoveryClock::now() >= attemptAt) {
            const bool back = gap.reopen();
            // What fell due during the attempt goes too: the device takes up
            // the stream where it is now.
            drop();
            if (back) return true;
            attemptAt = RecoveryClock::now() + schedule.nextPause();
        }
        std::this_thread::sleep_until(std::min(clock.nextDue(), attemptAt));
    }
    return false;
}

void DeviceEventLog::record(DeviceEvent::Kind kind, std::string text) {
    const std::lock_guard lock(mutex_);
    if (events_.size() >= kKeptEvents) events_.erase(events_.begin());
    events_.push_back(DeviceEvent{kind, std::move(text), RecoveryClock::now()});
}

std::vector<DeviceEvent> DeviceEventLog::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
}

}  // namespace quenda::output

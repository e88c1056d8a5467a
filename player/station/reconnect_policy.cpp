#include "station/reconnect_policy.h"

namespace quenda::station {

void ReconnectPolicy::dropped(Clock::time_point now, std::chrono::duration<double> played) {
    if (running_ && played < settings_.recoveredAfter) return;
    running_ = true;
    firstDrop_ = now;
    delay_ = settings_.firstDelay;
    attempts_ = 0;
}

std::optional<ReconnectPolicy::Clock::duration> ReconnectPolicy::nextPause(Clock::time_point now) {
    if (now + delay_ - firstDrop_ > settings_.budget) return std::nullopt;
    const Clock::duration pause = delay_;
    delay_ *= 2;
    ++attempts_;
    return pause;
}

}  // namespace quenda::station

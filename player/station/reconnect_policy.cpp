/*
 * Keeps one station's retry schedule: dropped() begins a run or keeps the current one going, and
 * each nextPause() hands out the current delay, then doubles it for the next call.
 */
#include "station/reconnect_policy.h"

#include <algorithm>

namespace quenda::station {

void ReconnectPolicy::dropped(Clock::time_point now, std::chrono::duration<double> played) {
    // A connection that played less than recoveredAfter keeps the run's first drop, its grown
    // delay and its attempt count.
    if (running_ && played < settings_.recoveredAfter) return;
    running_ = true;
    firstDrop_ = now;
    delay_ = settings_.firstDelay;
    attempts_ = 0;
}

std::optional<ReconnectPolicy::Clock::duration> ReconnectPolicy::nextPause(Clock::time_point now) {
    const Clock::duration pause = std::min(delay_, settings_.maxDelay);
    // Written so that a budget of Clock::duration::max() cannot overflow.
    if (pause > settings_.budget - (now - firstDrop_)) return std::nullopt;
    // Doubling only while at most half the cap keeps delay_ * 2 from overflowing: with a cap of 5
    // s, the pauses go 1, 2, 4, then 5 s.
    delay_ = delay_ > settings_.maxDelay / 2 ? settings_.maxDelay : delay_ * 2;
    ++attempts_;
    return pause;
}

}  // namespace quenda::station

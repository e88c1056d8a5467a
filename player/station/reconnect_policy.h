// When a live station that dropped is tried again, and when trying stops:
// pauses that double from the first retry delay up to the longest pause,
// until the next pause would end past the retry budget counted from the drop
// that began the run (a budget of Clock::duration::max() never ends it). A
// connection that played long enough in between begins a new run; one that
// played less goes on with the run of the first drop, so that a station that
// breaks or trickles on every connection is given up in the end.
// Plain arithmetic on time points, so that the schedule can be checked
// without being waited out.
#pragma once

#include <chrono>
#include <optional>

namespace quenda::station {

class ReconnectPolicy {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        Clock::duration firstDelay{};      // the pause before the first attempt
        Clock::duration budget{};          // no pause may end later than this after the run's first drop
        Clock::duration recoveredAfter{};  // a connection that played this much begins a new run
        Clock::duration maxDelay = Clock::duration::max();  // the pauses grow to this and no further
    };

    explicit ReconnectPolicy(const Settings& settings) : settings_(settings) {}

    // A connection dropped at `now` after it played `played` of audio.
    void dropped(Clock::time_point now, std::chrono::duration<double> played);

    // The pause before the next attempt of the run, or none when that pause
    // would end past the budget: the station is given up.
    std::optional<Clock::duration> nextPause(Clock::time_point now);

    // When the run began, and the attempts it has been given so far.
    Clock::time_point firstDrop() const { return firstDrop_; }
    int attempts() const { return attempts_; }

private:
    Settings settings_;
    bool running_ = false;
    Clock::time_point firstDrop_{};
    Clock::duration delay_{};
    int attempts_ = 0;
};

}  // namespace quenda::station

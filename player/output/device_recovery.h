// How an output rides out what real converters and drivers do while they
// play: errors that pass by themselves, a device that stops making progress,
// and a device that goes away and comes back. One policy for every output (the
// ALSA and the WASAPI output both use it), as plain code over the steady
// clock; its limits are settings, so that tests can make them short.
//
// While the device is gone, the callback is still asked for frames at the
// device's rate and they are dropped: live radio stays live. The station's
// connection and the block chain keep their pace, and once the device is back
// the listener hears the station as it is now, not from where it stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "output/output.h"

namespace quenda::output {

using RecoveryClock = std::chrono::steady_clock;

struct RecoverySettings {
    // Errors that the device says will pass (a pass skipped) count as a lost
    // device once they have gone on this long without a pass going through.
    RecoveryClock::duration transientLimit = std::chrono::milliseconds(500);
    // A playing device that makes no progress this long (no event, no frame
    // taken) counts as lost. Some drivers stop their events after a sleep
    // while every call still succeeds.
    RecoveryClock::duration stallLimit = std::chrono::seconds(2);
    // The pauses before the attempts to open the device again: the first,
    // doubling up to the longest, for as long as the output is asked to play.
    // A reopen loop without a pause would hold a core while the device is gone.
    RecoveryClock::duration firstPause = std::chrono::milliseconds(500);
    RecoveryClock::duration longestPause = std::chrono::seconds(5);
};

// A run of errors that pass by themselves: bearable until it has lasted longer
// than the limit.
class TransientErrors {
public:
    explicit TransientErrors(RecoveryClock::duration limit) : limit_(limit) {}

    // A pass failed at `now` with an error that passes. False once the run
    // has gone on longer than the limit: the device counts as lost.
    bool bearable(RecoveryClock::time_point now);
    // A pass went through: the run is over.
    void cleared() { inRun_ = false; }

private:
    RecoveryClock::duration limit_;
    bool inRun_ = false;
    RecoveryClock::time_point runStart_{};
};

// The watchdog: a playing device must make progress.
class ProgressWatch {
public:
    ProgressWatch(RecoveryClock::duration limit, RecoveryClock::time_point now) : limit_(limit), last_(now) {}

    void progressed(RecoveryClock::time_point now) { last_ = now; }
    bool stalled(RecoveryClock::time_point now) const { return now - last_ > limit_; }
    RecoveryClock::duration limit() const { return limit_; }

private:
    RecoveryClock::duration limit_;
    RecoveryClock::time_point last_;
};

// The pauses between attempts to open a lost device again.
class ReopenSchedule {
public:
    explicit ReopenSchedule(const RecoverySettings& settings)
        : next_(settings.firstPause), longest_(settings.longestPause) {}

    // The pause before the next attempt: the first, then twice the one
    // before, never more than the longest.
    RecoveryClock::duration nextPause();
    int attempts() const { return attempts_; }

private:
    RecoveryClock::duration next_;
    RecoveryClock::duration longest_;
    int attempts_ = 0;
};

// While the device is gone: asks the callback for the frames a device at
// `rate` would have taken since `start`, a hundredth of a second at a time,
// and drops them.
class DropClock {
public:
    DropClock(OutputCallback callback, void* user, int rate, RecoveryClock::time_point start);

    // Asks for every whole slice due by `now`; returns the frames dropped by
    // this call.
    std::uint64_t catchUp(RecoveryClock::time_point now);
    // When the next slice falls due.
    RecoveryClock::time_point nextDue() const;
    std::uint64_t dropped() const { return dropped_; }
    std::uint32_t sliceFrames() const { return sliceFrames_; }

private:
    OutputCallback callback_;
    void* user_;
    int rate_;
    RecoveryClock::time_point start_;
    std::uint32_t sliceFrames_;
    std::uint64_t dropped_ = 0;
    std::vector<float> scratch_;
};

// What the output's thread needs to ride out a gap.
struct Gap {
    OutputCallback callback = nullptr;
    void* user = nullptr;
    int rate = 0;
    // One attempt to open the device again, chosen afresh; true once it
    // plays. Quiet: the reason of a failed attempt is the output's to keep.
    std::function<bool()> reopen;
    // Whether the output is being stopped; asked between slices.
    std::function<bool()> stopping;
    // The output's count of frames dropped, added to as they are.
    std::atomic<std::uint64_t>* dropped = nullptr;
};

// Runs the drop clock from now, and tries `gap.reopen` after every pause of
// the schedule, until an attempt succeeds (true, with the frames due until
// then dropped too) or the output is stopped (false).
bool rideOut(const RecoverySettings& settings, const Gap& gap);

// The losses and returns of a device while it plays, kept for the shell,
// which takes them from its own thread. Only the latest ones are kept.
class DeviceEventLog {
public:
    void record(DeviceEvent::Kind kind, std::string text);
    std::vector<DeviceEvent> take();

private:
    std::mutex mutex_;
    std::vector<DeviceEvent> events_;
};

}  // namespace quenda::output

// The exclusive output the player plays through, and its codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quenda::output {

// Native sample format of a device, as the format probe reports it.
enum FormatCode : int {
    FormatFloat32 = 0,
    FormatInt8 = 1,
    FormatInt16 = 2,
    FormatInt24 = 3,
    FormatInt32 = 4,
    FormatUnsupported = -1,
};

// Why the last output operation failed.
enum ErrorCode : int {
    ErrorNone = 0,
    ErrorDriverInit = 3,        // the device exists but cannot be opened
    ErrorFormat = 6,            // rate, channel count or every format refused
    ErrorDevice = 23,           // no such card or device
    ErrorBusy = 46,             // another program holds the device and would not let go
    ErrorNotAvailable = 5000,   // the sound system itself is unusable
};

// A device that went away while playing, or came back.
struct DeviceEvent {
    enum class Kind { Lost, Back };
    Kind kind = Kind::Lost;
    // Lost: why, naming the failing call; Back: what was opened.
    std::string text;
    std::chrono::steady_clock::time_point at{};
};

// Asked for `length` bytes of interleaved 32-bit float stereo frames at `buffer`;
// returns the number of bytes supplied. `user` is the value given at init.
using OutputCallback = std::uint32_t (*)(void* buffer, std::uint32_t length, void* user);

// An output device opened exclusively at a given rate with two channels, fed
// from a callback on a thread of the output's own. One object drives one device
// at a time. Implementations: ALSA on Linux (alsa/alsa_output.h), WASAPI on
// Windows (wasapi/wasapi_output.h); tests use stand-ins.
class ExclusiveOutput {
public:
    virtual ~ExclusiveOutput() = default;

    // Device-change notifications; the player keeps them off.
    virtual void setNotify(bool enabled) = 0;

    // The native sample format the default device would use for `rate` and
    // `channels` in exclusive mode, or FormatUnsupported with lastError() set.
    virtual int checkFormat(int rate, int channels) = 0;

    // Why the last operation failed (ErrorCode), ErrorNone after a success.
    virtual int lastError() const = 0;

    // Opens the default device at `rate` with 2 channels, a buffer of
    // `bufferSeconds` and `periodSeconds` (0: the device's default). False when
    // the device cannot be opened at that rate.
    virtual bool init(int rate, float bufferSeconds, float periodSeconds, OutputCallback callback,
                      void* user) = 0;

    // From now on the callback is asked for data whenever the device needs it.
    virtual bool start() = 0;

    // Stops asking the callback; with `discard`, what the device holds is dropped.
    virtual void stop(bool discard) = 0;

    // Releases the device. Safe to call when nothing is open.
    virtual void free() = 0;

    // True while the device is gone: it went away (or stopped making
    // progress) while playing, and has not been opened again yet. Meanwhile
    // the callback is still asked for frames at the device's rate and they
    // are dropped, and the default device is tried again now and then.
    // Cleared when it opens, and by the next successful init.
    virtual bool deviceLost() const { return false; }

    // The device's losses and returns since the last call, in order; for the
    // thread that drives the output.
    virtual std::vector<DeviceEvent> takeDeviceEvents() { return {}; }

    // Frames the callback supplied while the device was gone, dropped unheard.
    virtual std::uint64_t droppedFrames() const { return 0; }

    // The native sample format of the device as init opened it (FormatCode),
    // or as it was opened again after a loss; FormatUnsupported when closed
    // or when the implementation does not say.
    virtual int openedFormat() const { return FormatUnsupported; }

    // What the output thread got when it asked to play in real time, and why;
    // empty before start() or when the implementation does not say.
    virtual std::string threadReport() const { return {}; }

    // Underruns the output recovered from since init: each time the device
    // ran out of samples to play (or was suspended) and had to be restarted.
    virtual std::uint64_t underruns() const { return 0; }

    // Frames handed to the device since init; once stopped, the frames it
    // played: what a discarding stop dropped, and what a lost device still
    // held, are taken off.
    virtual std::uint64_t playedFrames() const { return 0; }

    // Frames the callback has supplied that have not been heard yet: those the
    // device holds and those on their way to it. What is heard now lies that
    // far behind what the callback was last asked for. Any thread may ask.
    virtual std::uint64_t queuedFrames() const { return 0; }

    // The failing call and its reason, for the user: the last failed operation,
    // or why the device was lost; empty when nothing failed or the
    // implementation does not say.
    virtual std::string lastErrorText() const { return {}; }
};

}  // namespace quenda::output

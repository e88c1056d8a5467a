// What the WASAPI output asks of the system's audio, and no more: the default
// render endpoint's audio clients in exclusive mode. windows_audio.cpp answers
// with the real thing; tests answer with stand-ins, since Wine cannot refuse an
// event-driven stream the way a Windows driver may, lose a device, or hold one
// for another program.
//
// Everything here is made and used on one thread: the thread that opened the
// system, which has COM set up for as long as the system lives. A client must
// go before the system that made it.
#pragma once

#include <windows.h>

#include <audioclient.h>
#include <mmreg.h>

#include <functional>
#include <memory>

namespace quenda::output::wasapi {

// The system's answer to one call, and which call gave it: the reason a
// failure shows names the call.
struct Answer {
    HRESULT hr = S_OK;
    const char* call = "";

    bool ok() const { return SUCCEEDED(hr); }
};

// One audio client of the default render endpoint, always in exclusive mode.
class AudioClient {
public:
    virtual ~AudioClient() = default;

    // IAudioClient::IsFormatSupported in exclusive mode.
    virtual Answer isFormatSupported(const WAVEFORMATEXTENSIBLE& format) = 0;
    // The device's default and shortest periods, in 100-ns units.
    virtual Answer devicePeriod(REFERENCE_TIME& defaultPeriod, REFERENCE_TIME& minimumPeriod) = 0;
    // IAudioClient::Initialize in exclusive mode; for an event-driven stream
    // also the event the device signals, then the render service. A client
    // initialises once: a second attempt takes a fresh client.
    virtual Answer initialize(bool eventDriven, REFERENCE_TIME buffer, REFERENCE_TIME period,
                              const WAVEFORMATEXTENSIBLE& format) = 0;
    // Frames in the device buffer: after initialize, or after its refusal
    // with AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, the size the device would align to.
    virtual Answer bufferFrames(UINT32& frames) = 0;
    // Frames queued in the device buffer and not yet played.
    virtual Answer padding(UINT32& frames) = 0;
    virtual Answer getBuffer(UINT32 frames, BYTE*& data) = 0;
    virtual Answer releaseBuffer(UINT32 frames) = 0;
    virtual Answer start() = 0;
    virtual Answer stop() = 0;
    // Drops what the device holds; only while stopped.
    virtual Answer reset() = 0;
    // Event-driven: waits at most `milliseconds` for the device to ask for its
    // next buffer, true once it has. Otherwise sleeps that long and says true.
    virtual bool waitForDevice(DWORD milliseconds) = 0;
};

// The system's audio on the calling thread.
class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    // A fresh client of the default render endpoint (console role).
    virtual Answer activateDefault(std::unique_ptr<AudioClient>& client) = 0;
};

// Opens the system's audio for the calling thread, or says why it cannot.
using AudioSystemOpener = std::function<std::unique_ptr<AudioSystem>(Answer& failure)>;

// The system's own audio: COM and the device enumerator (windows_audio.cpp).
std::unique_ptr<AudioSystem> openWindowsAudio(Answer& failure);

// The calling thread, while this lives, is a "Pro Audio" thread for the
// multimedia class scheduler, so that it keeps its time slices under load. A
// refusal is ignored: the thread plays at its own priority.
class ProAudioThread {
public:
    ProAudioThread();
    ~ProAudioThread();
    ProAudioThread(const ProAudioThread&) = delete;
    ProAudioThread& operator=(const ProAudioThread&) = delete;
    // Whether the scheduler took the thread, and its error when it did not.
    bool registered() const { return task_ != nullptr; }
    DWORD error() const { return error_; }

private:
    HANDLE task_;
    DWORD error_ = 0;
};

}  // namespace quenda::output::wasapi

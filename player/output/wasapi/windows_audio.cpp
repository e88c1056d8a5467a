// The system's audio calls, and nothing else: COM, the device enumerator, the
// audio client and its render service, the event, and the multimedia class
// scheduler. Every decision is made by the callers.
#include <windows.h>

#include <avrt.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include "output/wasapi/audio_system.h"

namespace quenda::output::wasapi {
namespace {

// Holds one reference to a COM object and releases it.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() {
        if (p_ != nullptr) p_->Release();
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    T* operator->() const { return p_; }
    T* get() const { return p_; }
    // For calls that hand out a new reference.
    void** out() { return reinterpret_cast<void**>(&p_); }
    T** typed() { return &p_; }

private:
    T* p_ = nullptr;
};

struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using EventHandle = std::unique_ptr<void, HandleCloser>;

// COM on the calling thread for as long as this lives. A thread that already
// has COM in the other apartment model keeps it, and keeps the duty to end it.
class ComThread {
public:
    ComThread() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComThread() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComThread(const ComThread&) = delete;
    ComThread& operator=(const ComThread&) = delete;

    bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return hr_; }

private:
    const HRESULT hr_;
};

class WindowsClient : public AudioClient {
public:
    // Where IMMDevice::Activate puts the new client.
    void** clientSlot() { return client_.out(); }

    Answer isFormatSupported(const WAVEFORMATEXTENSIBLE& format) override {
        // Exclusive mode offers no closest match: the format is taken or not.
        return {client_->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &format.Format, nullptr),
                "IAudioClient::IsFormatSupported"};
    }

    Answer devicePeriod(REFERENCE_TIME& defaultPeriod, REFERENCE_TIME& minimumPeriod) override {
        return {client_->GetDevicePeriod(&defaultPeriod, &minimumPeriod), "IAudioClient::GetDevicePeriod"};
    }

    Answer initialize(bool eventDriven, REFERENCE_TIME buffer, REFERENCE_TIME period,
                      const WAVEFORMATEXTENSIBLE& format) override {
        const DWORD flags = eventDriven ? AUDCLNT_STREAMFLAGS_EVENTCALLBACK : 0;
        HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, flags, buffer, period, &format.Format, nullptr);
        if (FAILED(hr)) return {hr, "IAudioClient::Initialize"};
        if (eventDriven) {
            event_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
            if (!event_) return {HRESULT_FROM_WIN32(GetLastError()), "CreateEventW"};
            hr = client_->SetEventHandle(event_.get());
            if (FAILED(hr)) return {hr, "IAudioClient::SetEventHandle"};
        }
        return {client_->GetService(__uuidof(IAudioRenderClient), render_.out()), "IAudioClient::GetService"};
    }

    Answer bufferFrames(UINT32& frames) override {
        return {client_->GetBufferSize(&frames), "IAudioClient::GetBufferSize"};
    }
    Answer padding(UINT32& frames) override {
        return {client_->GetCurrentPadding(&frames), "IAudioClient::GetCurrentPadding"};
    }
    Answer getBuffer(UINT32 frames, BYTE*& data) override {
        return {render_->GetBuffer(frames, &data), "IAudioRenderClient::GetBuffer"};
    }
    Answer releaseBuffer(UINT32 frames) override {
        return {render_->ReleaseBuffer(frames, 0), "IAudioRenderClient::ReleaseBuffer"};
    }
    Answer start() override { return {client_->Start(), "IAudioClient::Start"}; }
    Answer stop() override { return {client_->Stop(), "IAudioClient::Stop"}; }
    Answer reset() override { return {client_->Reset(), "IAudioClient::Reset"}; }

    bool waitForDevice(DWORD milliseconds) override {
        if (!event_) {
            Sleep(milliseconds);
            return true;
        }
        return WaitForSingleObject(event_.get(), milliseconds) == WAIT_OBJECT_0;
    }

private:
    ComRef<IAudioClient> client_;
    ComRef<IAudioRenderClient> render_;
    EventHandle event_;
};

class WindowsAudio : public AudioSystem {
public:
    Answer open() {
        if (!com_.usable()) return {com_.result(), "CoInitializeEx"};
        return {CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                 enumerator_.out()),
                "CoCreateInstance MMDeviceEnumerator"};
    }

    Answer activateDefault(std::unique_ptr<AudioClient>& client) override {
        // Asked afresh every time: the user may have picked another default
        // device since the last open.
        ComRef<IMMDevice> device;
        const HRESULT hr = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device.typed());
        if (FAILED(hr)) return {hr, "IMMDeviceEnumerator::GetDefaultAudioEndpoint"};
        auto made = std::make_unique<WindowsClient>();
        const Answer activated{device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, made->clientSlot()),
                               "IMMDevice::Activate"};
        if (activated.ok()) client = std::move(made);
        return activated;
    }

private:
    // Declared first, so that COM ends after every object made through it.
    ComThread com_;
    ComRef<IMMDeviceEnumerator> enumerator_;
};

}  // namespace

std::unique_ptr<AudioSystem> openWindowsAudio(Answer& failure) {
    auto audio = std::make_unique<WindowsAudio>();
    failure = audio->open();
    if (!failure.ok()) return nullptr;
    return audio;
}

ProAudioThread::ProAudioThread() {
    DWORD taskIndex = 0;
    task_ = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    if (task_ == nullptr) error_ = GetLastError();
}

ProAudioThread::~ProAudioThread() {
    if (task_ != nullptr) AvRevertMmThreadCharacteristics(task_);
}

}  // namespace quenda::output::wasapi

// The WASAPI output's decisions, its feeding and its recovery, driven through a
// stand-in for the system's audio that plays in real time from a clock of its
// own: the answers Wine never gives (an event-driven stream granted, a buffer
// size refused as unaligned, a device held by another program, errors that
// pass, a device whose clock stops, a format refused at Initialize, a refused
// start, a device that goes away while it plays and comes back) and the ones
// it gives, with the stand-in recording what the output asked and what
// reached the device.
#include <gtest/gtest.h>

#include <windows.h>

#include <ks.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "output/device_recovery.h"
#include "output/wasapi/sample_conversion.h"
#include "output/wasapi/wasapi_output.h"

namespace quenda::output::wasapi::test {
namespace {

using namespace std::chrono_literals;
constexpr int kRate = 88200;

// The layout a format asks for, read back from the format itself.
SampleLayout layoutOf(const WAVEFORMATEXTENSIBLE& f) {
    if (IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) return SampleLayout::Float32;
    switch (f.Format.wBitsPerSample) {
        case 32: return f.Samples.wValidBitsPerSample == 24 ? SampleLayout::Int24In32 : SampleLayout::Int32;
        case 24: return SampleLayout::Int24;
        case 16: return SampleLayout::Int16;
        default: return SampleLayout::UInt8;
    }
}

struct InitCall {
    bool eventDriven;
    REFERENCE_TIME buffer;
    REFERENCE_TIME period;
    SampleLayout layout;
};

// A fault of one call, by the client (1 for the first made; polled, the first
// that plays is the second, the first having been refused event mode) and the
// call's number on that client (1 for the first); S_OK for none.
using CallFault = std::function<HRESULT(int client, int call)>;

// One stand-in device: how it answers, set by the test before the output
// uses it (and, for the atomic ones, while it plays), and what it saw, under
// `mutex`.
struct Device {
    // Answers.
    HRESULT openSystem = S_OK;
    const char* openCall = "CoCreateInstance MMDeviceEnumerator";
    Answer activation{S_OK, "IMMDevice::Activate"};
    std::set<SampleLayout> takes{SampleLayout::Float32};
    HRESULT formatAnswer = S_OK;  // instead of yes or no, for every format
    std::map<SampleLayout, HRESULT> initRefuses;  // taken when asked, refused at Initialize
    REFERENCE_TIME defaultPeriod = 100'000;
    REFERENCE_TIME minimumPeriod = 30'000;
    HRESULT eventInit = S_OK;
    HRESULT pushInit = S_OK;
    HRESULT startAnswer = S_OK;
    UINT32 alignedFrames = 0;  // nonzero: every other size is refused as unaligned
    CallFault getBufferFault;
    CallFault releaseFault;
    // The client whose clock stops once it has played this many frames: no
    // more events, the padding stays where it is.
    int stallClient = 0;
    UINT32 stallAfterFrames = 0;
    std::chrono::steady_clock::time_point stallsAt{};  // when it does, once started
    std::atomic<bool> gone{false};  // unplugged: no default endpoint, every call of a client refused
    std::function<std::uint32_t(std::uint32_t asked)> answerBytes;  // the callback's answer, by the test

    // What it saw.
    std::mutex mutex;
    std::vector<InitCall> inits;
    std::vector<std::uint8_t> played;  // every byte released into a device buffer, in order
    std::vector<UINT32> requests;      // frames asked for per buffer
    std::vector<std::string> calls;    // start, stop, reset
    std::vector<UINT32> queuedAtStop;  // frames not yet played, at every stop
    std::vector<UINT32> filledBeforeStart;  // the last request before every start
    std::atomic<int> faultsAnswered{0};
    int clientsMade = 0;
    int clientsAlive = 0;
    int mostClientsAlive = 0;
    int systemsAlive = 0;
    std::vector<std::thread::id> systemThreads;  // opened on, then closed on

    void note(const std::string& call) {
        const std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::size_t count(const std::string& call) {
        const std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    int alive() {
        const std::lock_guard lock(mutex);
        return clientsAlive;
    }
};

// A client that plays in real time from its own clock, as a device does: once
// started, its buffer empties at the rate, and event-driven it asks for the
// next buffer at every period's end, a little late by a random amount (up to
// 2 ms), as a real device's interrupts are. Polled, a wait sleeps as long as
// asked, and up to 2 ms more.
class StandInClient : public AudioClient {
public:
    using Clock = std::chrono::steady_clock;

    explicit StandInClient(Device& device) : device_(device) {
        const std::lock_guard lock(device_.mutex);
        number_ = ++device_.clientsMade;
        device_.mostClientsAlive = std::max(device_.mostClientsAlive, ++device_.clientsAlive);
        jitter_.seed(static_cast<unsigned>(number_));
    }
    ~StandInClient() override {
        const std::lock_guard lock(device_.mutex);
        --device_.clientsAlive;
    }

    Answer isFormatSupported(const WAVEFORMATEXTENSIBLE& format) override {
        if (device_.gone) return {AUDCLNT_E_DEVICE_INVALIDATED, "IAudioClient::IsFormatSupported"};
        if (device_.formatAnswer != S_OK) return {device_.formatAnswer, "IAudioClient::IsFormatSupported"};
        return {device_.takes.count(layoutOf(format)) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT,
                "IAudioClient::IsFormatSupported"};
    }
    Answer devicePeriod(REFERENCE_TIME& defaultPeriod, REFERENCE_TIME& minimumPeriod) override {
        defaultPeriod = device_.defaultPeriod;
        minimumPeriod = device_.minimumPeriod;
        return {S_OK, "IAudioClient::GetDevicePeriod"};
    }
    Answer initialize(bool eventDriven, REFERENCE_TIME buffer, REFERENCE_TIME period,
                      const WAVEFORMATEXTENSIBLE& format) override {
        {
            const std::lock_guard lock(device_.mutex);
            device_.inits.push_back({eventDriven, buffer, period, layoutOf(format)});
        }
        EXPECT_FALSE(initialised_) << "a client initialises once";
        EXPECT_EQ(format.Format.nSamplesPerSec, static_cast<DWORD>(kRate));
        EXPECT_EQ(format.Format.nChannels, 2);
        if (device_.gone) return {AUDCLNT_E_DEVICE_INVALIDATED, "IAudioClient::Initialize"};
        if (const HRESULT hr = eventDriven ? device_.eventInit : device_.pushInit; hr != S_OK)
            return {hr, "IAudioClient::Initialize"};
        if (const auto refused = device_.initRefuses.find(layoutOf(format)); refused != device_.initRefuses.end())
            return {refused->second, "IAudioClient::Initialize"};
        const auto frames = static_cast<UINT32>(static_cast<double>(buffer) * kRate / 1e7 + 0.5);
        if (device_.alignedFrames != 0 && frames != device_.alignedFrames) {
            bufferFrames_ = device_.alignedFrames;
            return {AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, "IAudioClient::Initialize"};
        }
        initialised_ = true;
        eventDriven_ = eventDriven;
        bufferFrames_ = frames;
        periodFrames_ = eventDriven ? frames : static_cast<UINT32>(device_.defaultPeriod * kRate / 10'000'000);
        frameBytes_ = format.Format.nBlockAlign;
        memory_.resize(std::size_t{frames} * frameBytes_);
        return {S_OK, "IAudioClient::Initialize"};
    }
    Answer bufferFrames(UINT32& frames) override {
        frames = bufferFrames_;
        return {S_OK, "IAudioClient::GetBufferSize"};
    }
    Answer padding(UINT32& frames) override {
        if (device_.gone) return {AUDCLNT_E_DEVICE_INVALIDATED, "IAudioClient::GetCurrentPadding"};
        advance();
        frames = queued_;
        return {S_OK, "IAudioClient::GetCurrentPadding"};
    }
    Answer getBuffer(UINT32 frames, BYTE*& data) override {
        if (device_.gone) return {AUDCLNT_E_DEVICE_INVALIDATED, "IAudioRenderClient::GetBuffer"};
        const int call = ++getBufferCalls_;
        if (device_.getBufferFault) {
            if (const HRESULT hr = device_.getBufferFault(number_, call); hr != S_OK) {
                device_.faultsAnswered.fetch_add(1);
                return {hr, "IAudioRenderClient::GetBuffer"};
            }
        }
        advance();
        if (queued_ + frames > bufferFrames_) return {AUDCLNT_E_BUFFER_TOO_LARGE, "IAudioRenderClient::GetBuffer"};
        asked_ = frames;
        data = memory_.data();
        return {S_OK, "IAudioRenderClient::GetBuffer"};
    }
    Answer releaseBuffer(UINT32 frames) override {
        EXPECT_EQ(frames, asked_);
        if (device_.gone) return {AUDCLNT_E_DEVICE_INVALIDATED, "IAudioRenderClient::ReleaseBuffer"};
        const int call = ++releaseCalls_;
        if (device_.releaseFault) {
            if (const HRESULT hr = device_.releaseFault(number_, call); hr != S_OK) {
                device_.faultsAnswered.fetch_add(1);
                return {hr, "IAudioRenderClient::ReleaseBuffer"};
            }
        }
        const std::lock_guard lock(device_.mutex);
        device_.played.insert(device_.played.end(), memory_.begin(), memory_.begin() + frames * frameBytes_);
        device_.requests.push_back(frames);
        queued_ += frames;
        return {S_OK, "IAudioRenderClient::ReleaseBuffer"};
    }
    Answer start() override {
        device_.note("start");
        if (device_.gone) return {AUDCLNT_E_DEVICE_INVALIDATED, "IAudioClient::Start"};
        if (device_.startAnswer != S_OK) return {device_.startAnswer, "IAudioClient::Start"};
        {
            const std::lock_guard lock(device_.mutex);
            device_.filledBeforeStart.push_back(device_.requests.empty() ? 0 : device_.requests.back());
        }
        running_ = true;
        started_ = Clock::now();
        consumedTo_ = 0;
        periodsAsked_ = 0;
        if (device_.stallClient == number_) {
            const std::lock_guard lock(device_.mutex);
            device_.stallsAt = started_ + framesToTime(device_.stallAfterFrames);
        }
        return {S_OK, "IAudioClient::Start"};
    }
    Answer stop() override {
        device_.note("stop");
        advance();
        {
            const std::lock_guard lock(device_.mutex);
            device_.queuedAtStop.push_back(queued_);
        }
        running_ = false;
        return {S_OK, "IAudioClient::Stop"};
    }
    Answer reset() override {
        device_.note("reset");
        EXPECT_FALSE(running_) << "reset while running";
        queued_ = 0;
        return {S_OK, "IAudioClient::Reset"};
    }
    bool waitForDevice(DWORD milliseconds) override {
        const auto limit = Clock::now() + std::chrono::milliseconds(milliseconds);
        if (!eventDriven_) {
            std::this_thread::sleep_until(limit + jitter());
            return true;
        }
        // The next period's end, as the device's clock has it; a device whose
        // clock stopped never gets there.
        const std::uint64_t next = (periodsAsked_ + 1) * std::uint64_t{periodFrames_};
        const auto due = started_ + framesToTime(next) + jitter();
        if (device_.gone || !running_ || next > stallPoint() || due > limit) {
            std::this_thread::sleep_until(limit);
            return false;
        }
        std::this_thread::sleep_until(due);
        // One signal however many periods went by (the event resets itself),
        // and the device has taken the whole buffer: late, it played silence.
        periodsAsked_ = std::max(next, clockFrames()) / periodFrames_;
        queued_ = 0;
        return true;
    }

private:
    static Clock::duration framesToTime(std::uint64_t frames) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(frames * 1'000'000'000 / kRate));
    }
    Clock::duration jitter() { return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(jitter_)); }
    // Where the clock stops, if it does.
    std::uint64_t stallPoint() const {
        return device_.stallClient == number_ ? device_.stallAfterFrames : UINT64_MAX;
    }
    // Frames the clock has run since the start.
    std::uint64_t clockFrames() const {
        if (!running_) return 0;
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started_).count();
        return std::min(static_cast<std::uint64_t>(elapsed) * kRate / 1'000'000'000, stallPoint());
    }
    // Polled, the device plays from its buffer what its clock says it has
    // played since the last look. (Event-driven, it takes whole buffers.)
    void advance() {
        if (!running_ || eventDriven_) return;
        const std::uint64_t now = clockFrames();
        const std::uint64_t played = now - consumedTo_;
        consumedTo_ = now;
        queued_ -= static_cast<UINT32>(std::min<std::uint64_t>(queued_, played));
    }

    Device& device_;
    int number_ = 0;
    bool initialised_ = false;
    bool eventDriven_ = false;
    bool running_ = false;
    UINT32 bufferFrames_ = 0;
    UINT32 periodFrames_ = 1;
    UINT32 frameBytes_ = 8;
    UINT32 queued_ = 0;
    UINT32 asked_ = 0;
    int getBufferCalls_ = 0;
    int releaseCalls_ = 0;
    Clock::time_point started_{};
    std::uint64_t consumedTo_ = 0;
    std::uint64_t periodsAsked_ = 0;
    std::mt19937 jitter_;
    std::vector<BYTE> memory_;
};

class StandInSystem : public AudioSystem {
public:
    explicit StandInSystem(Device& device) : device_(device) {
        const std::lock_guard lock(device_.mutex);
        ++device_.systemsAlive;
        device_.systemThreads.push_back(std::this_thread::get_id());
    }
    ~StandInSystem() override {
        const std::lock_guard lock(device_.mutex);
        EXPECT_EQ(device_.clientsAlive, 0) << "a client outlived its system";
        --device_.systemsAlive;
        device_.systemThreads.push_back(std::this_thread::get_id());
    }
    Answer activateDefault(std::unique_ptr<AudioClient>& client) override {
        // Unplugged, there is no default endpoint until it is back.
        if (device_.gone) return {E_NOTFOUND, "IMMDeviceEnumerator::GetDefaultAudioEndpoint"};
        if (!device_.activation.ok()) return device_.activation;
        client = std::make_unique<StandInClient>(device_);
        return device_.activation;
    }

private:
    Device& device_;
};

AudioSystemOpener opener(Device& device) {
    return [&device](Answer& failure) -> std::unique_ptr<AudioSystem> {
        failure = {device.openSystem, device.openCall};
        if (!failure.ok()) return nullptr;
        return std::make_unique<StandInSystem>(device);
    };
}

// The callback: frames whose samples tell their own position; the device's
// answer is the test's to choose.
struct Producer {
    explicit Producer(Device& d) : device(&d) {}

    Device* device;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<int> calls{0};
    std::vector<float> handedOut;  // every sample, in order, as handed out (zeros past a short answer)

    static float sample(std::uint64_t index) { return static_cast<float>(index % 50'000) / 25'000.0f - 1.0f; }

    static std::uint32_t callback(void* buffer, std::uint32_t length, void* user) {
        auto* self = static_cast<Producer*>(user);
        auto* out = static_cast<float*>(buffer);
        const std::uint32_t answer = self->device->answerBytes ? self->device->answerBytes(length) : length;
        for (std::uint32_t i = 0; i < length / 4; ++i) {
            out[i] = sample(self->frames * 2 + i);
            self->handedOut.push_back(i * 4 < answer ? out[i] : 0.0f);
        }
        self->frames += length / 8;
        self->calls.fetch_add(1);
        return answer;
    }
};

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(WasapiOutput, ProbeReportsTheNativeFormatOrWhyNot) {
    using L = SampleLayout;
    struct Case {
        const char* what;
        std::function<void(Device&)> setUp;
        int format;
        int error;
        const char* reasonHas;  // in the reason, when there is one
    };
    const Case cases[] = {
        {"float first", [](Device& d) { d.takes = {L::Float32, L::Int32, L::Int16}; }, FormatFloat32, ErrorNone, ""},
        {"32-bit before 16-bit", [](Device& d) { d.takes = {L::Int32, L::Int16}; }, FormatInt32, ErrorNone, ""},
        {"24-bit packed", [](Device& d) { d.takes = {L::Int24, L::Int16}; }, FormatInt24, ErrorNone, ""},
        {"24-bit in 32", [](Device& d) { d.takes = {L::Int24In32, L::Int16}; }, FormatInt24, ErrorNone, ""},
        {"16-bit", [](Device& d) { d.takes = {L::Int16, L::UInt8}; }, FormatInt16, ErrorNone, ""},
        {"8-bit", [](Device& d) { d.takes = {L::UInt8}; }, FormatInt8, ErrorNone, ""},
        {"no format at the rate", [](Device& d) { d.takes = {}; }, FormatUnsupported, ErrorFormat,
         "AUDCLNT_E_UNSUPPORTED_FORMAT"},
        {"held by another program", [](Device& d) { d.formatAnswer = AUDCLNT_E_DEVICE_IN_USE; }, FormatUnsupported,
         ErrorBusy, "IAudioClient::IsFormatSupported (32-bit float at 88200 Hz): AUDCLNT_E_DEVICE_IN_USE"},
        {"exclusive mode not allowed", [](Device& d) { d.formatAnswer = AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED; },
         FormatUnsupported, ErrorDriverInit, "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED"},
        {"driver fails", [](Device& d) { d.formatAnswer = AUDCLNT_E_ENDPOINT_CREATE_FAILED; }, FormatUnsupported,
         ErrorDriverInit, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
        {"unplugged while asked", [](Device& d) { d.formatAnswer = AUDCLNT_E_DEVICE_INVALIDATED; }, FormatUnsupported,
         ErrorDevice, "AUDCLNT_E_DEVICE_INVALIDATED"},
        {"audio service stopped", [](Device& d) { d.formatAnswer = AUDCLNT_E_SERVICE_NOT_RUNNING; },
         FormatUnsupported, ErrorNotAvailable, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
        {"an answer with no cause of its own", [](Device& d) { d.formatAnswer = E_OUTOFMEMORY; }, FormatUnsupported,
         ErrorDriverInit, "0x8007000E"},
        {"no default endpoint",
         [](Device& d) { d.activation = {E_NOTFOUND, "IMMDeviceEnumerator::GetDefaultAudioEndpoint"}; },
         FormatUnsupported, ErrorDevice, "IMMDeviceEnumerator::GetDefaultAudioEndpoint: E_NOTFOUND"},
        {"endpoint will not activate", [](Device& d) { d.activation = {E_FAIL, "IMMDevice::Activate"}; },
         FormatUnsupported, ErrorDriverInit, "IMMDevice::Activate: 0x80004005"},
        {"no device enumerator", [](Device& d) { d.openSystem = REGDB_E_CLASSNOTREG; }, FormatUnsupported,
         ErrorNotAvailable, "CoCreateInstance MMDeviceEnumerator: REGDB_E_CLASSNOTREG"},
        {"no COM",
         [](Device& d) {
             d.openSystem = E_OUTOFMEMORY;
             d.openCall = "CoInitializeEx";
         },
         FormatUnsupported, ErrorNotAvailable, "CoInitializeEx: 0x8007000E"},
    };
    for (const Case& c : cases) {
        Device device;
        c.setUp(device);
        WasapiOutput output(opener(device));
        EXPECT_EQ(output.checkFormat(kRate, 2), c.format) << c.what;
        EXPECT_EQ(output.lastError(), c.error) << c.what << ": " << output.lastErrorText();
        EXPECT_TRUE(contains(output.lastErrorText(), c.reasonHas)) << c.what << ": " << output.lastErrorText();
        EXPECT_EQ(output.lastErrorText().empty(), c.error == ErrorNone) << c.what;
        // The probe's COM came and went on the calling thread.
        const std::lock_guard lock(device.mutex);
        EXPECT_EQ(device.systemsAlive, 0) << c.what;
        for (const std::thread::id id : device.systemThreads) EXPECT_EQ(id, std::this_thread::get_id()) << c.what;
    }
}

// Opening: event-driven with the player's 16 ms buffer where the device grants
// it, as long as the device's shortest period allows; a size the device cannot
// align is asked again at the size it gives; polled with at least 100 ms where
// event mode is refused; a device held by another program refuses both.
TEST(WasapiOutput, OpensEventDrivenOrPolled) {
    struct Case {
        const char* what;
        std::function<void(Device&)> setUp;
        bool opens;
        int error;
        std::vector<InitCall> inits;  // layout Float32 throughout
        bool eventDriven;
        UINT32 bufferFrames;
        UINT32 periodFrames;
    };
    const auto f = SampleLayout::Float32;
    const Case cases[] = {
        {"event-driven, 16 ms", [](Device&) {}, true, ErrorNone, {{true, 160'000, 160'000, f}}, true, 1411, 1411},
        {"the device's shortest period is longer", [](Device& d) { d.minimumPeriod = 200'000; }, true, ErrorNone,
         {{true, 200'000, 200'000, f}}, true, 1764, 1764},
        {"an unaligned size, asked again", [](Device& d) { d.alignedFrames = 1408; }, true, ErrorNone,
         {{true, 160'000, 160'000, f}, {true, 159'637, 159'637, f}}, true, 1408, 1408},
        {"event mode refused, as Wine does", [](Device& d) { d.eventInit = AUDCLNT_E_DEVICE_IN_USE; }, true,
         ErrorNone, {{true, 160'000, 160'000, f}, {false, 1'000'000, 0, f}}, false, 8820, 882},
        {"polled and unaligned",
         [](Device& d) {
             d.eventInit = AUDCLNT_E_DEVICE_IN_USE;
             d.alignedFrames = 8832;
         },
         true, ErrorNone,
         {{true, 160'000, 160'000, f}, {false, 1'000'000, 0, f}, {false, 1'001'361, 0, f}}, false, 8832, 882},
        {"held by another program",
         [](Device& d) { d.eventInit = d.pushInit = AUDCLNT_E_DEVICE_IN_USE; }, false, ErrorBusy,
         {{true, 160'000, 160'000, f}, {false, 1'000'000, 0, f}}, false, 0, 0},
        {"unplugged meanwhile",
         [](Device& d) { d.eventInit = d.pushInit = AUDCLNT_E_DEVICE_INVALIDATED; }, false, ErrorDevice,
         {{true, 160'000, 160'000, f}, {false, 1'000'000, 0, f}}, false, 0, 0},
    };
    for (const Case& c : cases) {
        Device device;
        c.setUp(device);
        WasapiOutput output(opener(device));
        Producer producer(device);
        EXPECT_EQ(output.init(kRate, 0.016f, 0.0f, &Producer::callback, &producer), c.opens) << c.what;
        EXPECT_EQ(output.lastError(), c.error) << c.what << ": " << output.lastErrorText();
        {
            const std::lock_guard lock(device.mutex);
            ASSERT_EQ(device.inits.size(), c.inits.size()) << c.what;
            for (std::size_t i = 0; i < c.inits.size(); ++i) {
                EXPECT_EQ(device.inits[i].eventDriven, c.inits[i].eventDriven) << c.what << " #" << i;
                EXPECT_EQ(device.inits[i].buffer, c.inits[i].buffer) << c.what << " #" << i;
                EXPECT_EQ(device.inits[i].period, c.inits[i].period) << c.what << " #" << i;
                EXPECT_EQ(device.inits[i].layout, c.inits[i].layout) << c.what << " #" << i;
            }
            // Every attempt on a fresh client, the spent one gone first.
            EXPECT_EQ(device.mostClientsAlive, 1) << c.what;
        }
        if (c.opens) {
            EXPECT_EQ(output.eventDriven(), c.eventDriven) << c.what;
            EXPECT_EQ(output.bufferFrames(), c.bufferFrames) << c.what;
            EXPECT_EQ(output.periodFrames(), c.periodFrames) << c.what;
            EXPECT_EQ(output.formatCode(), FormatFloat32) << c.what;
        } else {
            // Both refusals are told, the polled one (which decides) first.
            EXPECT_TRUE(contains(output.lastErrorText(), "IAudioClient::Initialize (polled, 100.0 ms)"))
                << output.lastErrorText();
            EXPECT_TRUE(contains(output.lastErrorText(), "event-driven before that: IAudioClient::Initialize"))
                << output.lastErrorText();
            EXPECT_FALSE(output.start()) << c.what;
        }
        output.free();
        const std::lock_guard lock(device.mutex);
        EXPECT_EQ(device.clientsAlive, 0) << c.what;
        EXPECT_EQ(device.systemsAlive, 0) << c.what;
    }
}

// What the callback hands out reaches the device, converted to the device's
// format, from the first frame on, in requests of whatever size the device has
// room for; a short answer is made up with silence.
TEST(WasapiOutput, FeedsTheDeviceInItsOwnFormat) {
    struct Case {
        SampleLayout layout;
        bool eventDriven;
    };
    for (const Case c : {Case{SampleLayout::Float32, false}, Case{SampleLayout::Int16, false},
                         Case{SampleLayout::Int24, true}, Case{SampleLayout::UInt8, false}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.layout)) + (c.eventDriven ? " event-driven" : " polled"));
        Device device;
        device.takes = {c.layout};
        if (!c.eventDriven) device.eventInit = AUDCLNT_E_DEVICE_IN_USE;
        int call = 0;
        device.answerBytes = [&call](std::uint32_t asked) { return ++call % 3 == 0 ? asked / 2 : asked; };
        Producer producer(device);
        WasapiOutput output(opener(device));
        ASSERT_TRUE(output.init(kRate, 0.016f, 0.0f, &Producer::callback, &producer)) << output.lastErrorText();
        ASSERT_TRUE(output.start()) << output.lastErrorText();
        ASSERT_TRUE(waitFor([&] { return producer.calls.load() >= 40; }));
        EXPECT_NE(output.threadReport().find("priority"), std::string::npos) << output.threadReport();
        EXPECT_GT(output.queuedFrames(), 0u);
        output.stop(true);
        const std::uint64_t playedFrames = output.playedFrames();
        EXPECT_EQ(output.queuedFrames(), 0u);
        output.free();

        const std::lock_guard lock(device.mutex);
        const std::size_t bytes = bytesPerSample(c.layout);
        ASSERT_EQ(device.played.size() % (2 * bytes), 0u);
        // Played: what was handed to the device, less what the discarding
        // stop dropped.
        ASSERT_FALSE(device.queuedAtStop.empty());
        EXPECT_EQ(playedFrames + device.queuedAtStop.back(), device.played.size() / (2 * bytes));
        const std::size_t samples = device.played.size() / bytes;
        ASSERT_EQ(samples, producer.handedOut.size());
        std::vector<std::uint8_t> want(samples * bytes);
        convertSamples(producer.handedOut.data(), samples, c.layout, want.data());
        EXPECT_TRUE(device.played == want) << "the device got other bytes than the callback's, converted";
        // The first request fills the whole buffer; event-driven, so does
        // every one after it; polled, later ones fill what the device has
        // played since.
        ASSERT_GE(device.requests.size(), 2u);
        if (c.eventDriven) {
            for (const UINT32 frames : device.requests) EXPECT_EQ(frames, 1411u);
        } else {
            EXPECT_EQ(device.requests[0], 8820u);
            for (const UINT32 frames : device.requests) EXPECT_LE(frames, 8820u);
        }
    }
}

// The floats the device got against what the callback handed out: the same
// sequence but for one run of `dropped` frames left out, those handed out
// while the device was gone. Empty when so, else what differs.
std::string leavesOutOnly(Device& device, const Producer& producer, std::uint64_t dropped) {
    const std::lock_guard lock(device.mutex);
    std::vector<float> played(device.played.size() / sizeof(float));
    std::memcpy(played.data(), device.played.data(), played.size() * sizeof(float));
    const std::vector<float>& handed = producer.handedOut;
    const std::size_t skip = dropped * 2;
    if (played.size() + skip > handed.size())
        return std::to_string(played.size() / 2) + " frames played and " + std::to_string(dropped) +
               " dropped, of " + std::to_string(handed.size() / 2) + " handed out";
    const std::size_t at =
        static_cast<std::size_t>(std::mismatch(played.begin(), played.end(), handed.begin()).first - played.begin());
    if (at == played.size()) return skip == 0 ? "" : "nothing left out, " + std::to_string(dropped) + " dropped";
    if (!std::equal(played.begin() + static_cast<std::ptrdiff_t>(at), played.end(),
                    handed.begin() + static_cast<std::ptrdiff_t>(at + skip)))
        return "from frame " + std::to_string(at / 2) + " on, the device got other frames than those after the " +
               std::to_string(dropped) + " dropped";
    return "";
}

// Short limits, so that every fault plays out in a second or two.
const RecoverySettings kQuickRecovery{
    .transientLimit = 200ms, .stallLimit = 300ms, .firstPause = 100ms, .longestPause = 200ms};

// One pass whose buffer call answers an error that passes by itself: that pass
// is skipped, the next goes on where it stopped, and nothing is lost: the
// device gets the callback's frames with no gap and no repeat.
TEST(WasapiOutput, TransientErrorsSkipAPassAndLoseNothing) {
    struct Fault {
        const char* what;
        bool onRelease;
        HRESULT hr;
    };
    const Fault faults[] = {
        {"GetBuffer AUDCLNT_E_BUFFER_ERROR", false, AUDCLNT_E_BUFFER_ERROR},
        {"GetBuffer AUDCLNT_E_BUFFER_TOO_LARGE", false, AUDCLNT_E_BUFFER_TOO_LARGE},
        {"GetBuffer AUDCLNT_E_BUFFER_OPERATION_PENDING", false, AUDCLNT_E_BUFFER_OPERATION_PENDING},
        {"ReleaseBuffer AUDCLNT_E_BUFFER_ERROR", true, AUDCLNT_E_BUFFER_ERROR},
    };
    for (const bool eventDriven : {true, false}) {
        for (const Fault& fault : faults) {
            SCOPED_TRACE(std::string(fault.what) + (eventDriven ? ", event-driven" : ", polled"));
            Device device;
            if (!eventDriven) device.eventInit = AUDCLNT_E_DEVICE_IN_USE;
            const int playing = eventDriven ? 1 : 2;
            const CallFault once = [hr = fault.hr, playing](int client, int call) {
                return client == playing && call == 10 ? hr : S_OK;
            };
            (fault.onRelease ? device.releaseFault : device.getBufferFault) = once;
            Producer producer(device);
            WasapiOutput output(opener(device));
            output.setRecoverySettings(kQuickRecovery);
            ASSERT_TRUE(output.init(kRate, 0.016f, 0.0f, &Producer::callback, &producer)) << output.lastErrorText();
            ASSERT_TRUE(output.start()) << output.lastErrorText();
            ASSERT_TRUE(waitFor([&] { return device.faultsAnswered.load() == 1 && producer.calls.load() >= 30; }));
            EXPECT_FALSE(output.deviceLost());
            EXPECT_TRUE(output.takeDeviceEvents().empty());
            output.stop(true);
            EXPECT_EQ(output.droppedFrames(), 0u);
            output.free();
            EXPECT_EQ(device.clientsMade, playing);
            EXPECT_EQ(leavesOutOnly(device, producer, 0), "");
        }
    }
}

// The faults that lose a device: errors that should pass going on past their
// limit, a device whose clock stops while its calls still succeed, and a
// device unplugged for a while. The client is released at once, the callback
// keeps the device's pace meanwhile and its frames are dropped and counted,
// and the default device opened again, with the loss and the return told.
// What the device gets afterwards is live: the callback's frames with exactly
// the dropped ones left out.
TEST(WasapiOutput, LostDevicesAreReleasedAndOpenedAgain) {
    struct Case {
        const char* what;
        std::function<void(Device&, int playing)> before;  // before the start, given the client that plays
        bool unplugged;                                    // unplugged once playing, for a while
        const char* reasonHas;
    };
    const Case cases[] = {
        {"errors that persist",
         [](Device& d, int playing) {
             d.getBufferFault = [playing](int client, int call) {
                 return client == playing && call >= 10 ? AUDCLNT_E_BUFFER_ERROR : S_OK;
             };
         },
         false, "IAudioRenderClient::GetBuffer: AUDCLNT_E_BUFFER_ERROR (0x88890018): the device buffer could not be "
                "had, pass after pass for longer than 0.2 s"},
        {"a stall",
         [](Device& d, int playing) {
             d.stallClient = playing;
             d.stallAfterFrames = kRate / 5;
         },
         false, "the device made no progress for 0.3 s"},
        {"unplugged for 0.6 s", [](Device&, int) {}, true, "AUDCLNT_E_DEVICE_INVALIDATED"},
    };
    for (const bool eventDriven : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (eventDriven ? ", event-driven" : ", polled"));
            Device device;
            if (!eventDriven) device.eventInit = AUDCLNT_E_DEVICE_IN_USE;
            c.before(device, eventDriven ? 1 : 2);
            Producer producer(device);
            WasapiOutput output(opener(device));
            output.setRecoverySettings(kQuickRecovery);
            ASSERT_TRUE(output.init(kRate, 0.016f, 0.0f, &Producer::callback, &producer)) << output.lastErrorText();
            ASSERT_TRUE(output.start()) << output.lastErrorText();
            ASSERT_TRUE(waitFor([&] { return producer.calls.load() >= 5; }));
            const auto unplugged = std::chrono::steady_clock::now();
            if (c.unplugged) device.gone = true;
            ASSERT_TRUE(waitFor([&] { return output.deviceLost(); }));
            // The loss and its reason reach whoever holds the plain interface.
            ExclusiveOutput& asPlayed = output;
            EXPECT_TRUE(contains(asPlayed.lastErrorText(), c.reasonHas)) << asPlayed.lastErrorText();
            std::chrono::duration<double> goneFor{};
            if (c.unplugged) {
                // Released at once: an exclusive client holds the device.
                EXPECT_EQ(device.alive(), 0);
                // The callback keeps the pace while the device is away.
                const std::uint64_t before = producer.frames.load();
                std::this_thread::sleep_for(600ms);
                EXPECT_GT(producer.frames.load(), before + kRate / 4);
                device.gone = false;
                goneFor = std::chrono::steady_clock::now() - unplugged;
            }
            ASSERT_TRUE(waitFor([&] { return !output.deviceLost(); }));
            EXPECT_EQ(output.openedFormat(), FormatFloat32);
            const int calls = producer.calls.load();
            ASSERT_TRUE(waitFor([&] { return producer.calls.load() >= calls + 20; }));
            const std::vector<DeviceEvent> events = asPlayed.takeDeviceEvents();
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].kind, DeviceEvent::Kind::Lost);
            if (device.stallClient != 0) {
                // Noticed once the limit had passed since the last sign of
                // progress (at most a period before the clock stopped), not
                // before, and not long after.
                const std::lock_guard lock(device.mutex);
                const std::chrono::duration<double> noticed = events[0].at - device.stallsAt;
                EXPECT_GE(noticed.count(), 0.3 - 0.02);
                EXPECT_LT(noticed.count(), 3.0);
            }
            EXPECT_TRUE(contains(events[0].text, c.reasonHas)) << events[0].text;
            EXPECT_EQ(events[1].kind, DeviceEvent::Kind::Back);
            EXPECT_TRUE(contains(events[1].text, eventDriven ? "32-bit float, event-driven" : "32-bit float, polled"))
                << events[1].text;
            output.stop(true);
            const std::uint64_t dropped = asPlayed.droppedFrames();
            output.free();
            EXPECT_GE(device.clientsMade, 2);
            EXPECT_EQ(device.mostClientsAlive, 1);
            EXPECT_GT(dropped, 0u);
            if (c.unplugged) {
                EXPECT_GE(static_cast<double>(dropped), 0.8 * goneFor.count() * kRate);
            }
            EXPECT_EQ(leavesOutOnly(device, producer, dropped), "");
        }
    }
}

// A driver that takes a format when asked and refuses it at Initialize: the
// next format the device took is opened, and the samples are that format's.
// When every one is refused, the open fails and says so.
TEST(WasapiOutput, FormatRefusedAtInitializeFallsBackToTheNextAccepted) {
    using L = SampleLayout;
    for (const HRESULT refusal : {AUDCLNT_E_UNSUPPORTED_FORMAT, E_INVALIDARG}) {
        SCOPED_TRACE(refusal == E_INVALIDARG ? "E_INVALIDARG" : "AUDCLNT_E_UNSUPPORTED_FORMAT");
        Device device;
        device.takes = {L::Float32, L::Int24In32, L::Int16};
        device.initRefuses = {{L::Float32, refusal}};
        Producer producer(device);
        WasapiOutput output(opener(device));
        ASSERT_TRUE(output.init(kRate, 0.016f, 0.0f, &Producer::callback, &producer)) << output.lastErrorText();
        EXPECT_EQ(output.formatCode(), FormatInt24);
        EXPECT_EQ(output.openedFormat(), FormatInt24);
        EXPECT_TRUE(output.eventDriven());
        {
            const std::lock_guard lock(device.mutex);
            ASSERT_EQ(device.inits.size(), 3u);
            EXPECT_EQ(device.inits[0].layout, L::Float32);
            EXPECT_EQ(device.inits[1].layout, L::Float32);
            EXPECT_EQ(device.inits[2].layout, L::Int24In32);
            EXPECT_EQ(device.mostClientsAlive, 1);
        }
        ASSERT_TRUE(output.start());
        ASSERT_TRUE(waitFor([&] { return producer.calls.load() >= 10; }));
        output.stop(true);
        output.free();
        const std::lock_guard lock(device.mutex);
        ASSERT_EQ(device.played.size(), producer.handedOut.size() * 4);
        std::vector<std::uint8_t> want(device.played.size());
        convertSamples(producer.handedOut.data(), producer.handedOut.size(), L::Int24In32, want.data());
        EXPECT_TRUE(device.played == want) << "not the 24-in-32 conversion of the callback's frames";
    }

    Device device;
    device.takes = {L::Float32, L::Int16};
    device.initRefuses = {{L::Float32, AUDCLNT_E_UNSUPPORTED_FORMAT}, {L::Int16, AUDCLNT_E_UNSUPPORTED_FORMAT}};
    Producer producer(device);
    WasapiOutput output(opener(device));
    EXPECT_FALSE(output.init(kRate, 0.016f, 0.0f, &Producer::callback, &producer));
    EXPECT_EQ(output.lastError(), ErrorFormat);
    EXPECT_TRUE(contains(output.lastErrorText(),
                         "every format the device accepted was refused at Initialize (32-bit float, 16-bit integer)"))
        << output.lastErrorText();
    EXPECT_EQ(output.openedFormat(), FormatUnsupported);
}

// A device that opens and then refuses to start: start() fails and says why,
// rather than leaving a silent "playing" device held.
TEST(WasapiOutput, RefusedStartIsToldAndNothingIsHeld) {
    Device device;
    device.eventInit = AUDCLNT_E_DEVICE_IN_USE;
    device.startAnswer = AUDCLNT_E_DEVICE_INVALIDATED;
    Producer producer(device);
    WasapiOutput output(opener(device));
    ASSERT_TRUE(output.init(kRate, 0.016f, 0.0f, &Producer::callback, &producer)) << output.lastErrorText();
    EXPECT_FALSE(output.start());
    EXPECT_EQ(output.lastError(), ErrorDevice);
    EXPECT_TRUE(contains(output.lastErrorText(), "IAudioClient::Start: AUDCLNT_E_DEVICE_INVALIDATED"))
        << output.lastErrorText();
    EXPECT_FALSE(output.deviceLost());
    EXPECT_TRUE(output.takeDeviceEvents().empty());
    output.free();
    EXPECT_EQ(device.alive(), 0);
}

// Stop discards what the device holds, or lets it play out; the device can be
// started again; free releases every client and the system, and the COM of an
// open device lives on a thread of its own, apart from the caller's.
TEST(WasapiOutput, StopStartAndFreeOnTheDeviceThread) {
    Device device;
    device.eventInit = AUDCLNT_E_DEVICE_IN_USE;
    Producer producer(device);
    WasapiOutput output(opener(device));
    ASSERT_TRUE(output.init(kRate, 0.016f, 0.0f, &Producer::callback, &producer)) << output.lastErrorText();
    EXPECT_EQ(device.count("start"), 0u);
    EXPECT_EQ(producer.calls.load(), 0) << "nothing asked before start";

    ASSERT_TRUE(output.start());
    ASSERT_TRUE(waitFor([&] { return producer.calls.load() >= 5; }));
    output.stop(true);
    EXPECT_EQ(device.count("stop"), 1u);
    EXPECT_EQ(device.count("reset"), 1u);
    const int calls = producer.calls.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(producer.calls.load(), calls) << "asked for data after stop";

    // Started again, it begins with a full buffer; stopped without discarding,
    // it plays out what it holds and keeps the rest of its state.
    ASSERT_TRUE(output.start());
    ASSERT_TRUE(waitFor([&] { return producer.calls.load() >= calls + 5; }));
    output.stop(false);
    EXPECT_EQ(device.count("stop"), 2u);
    EXPECT_EQ(device.count("reset"), 1u);
    {
        const std::lock_guard lock(device.mutex);
        ASSERT_EQ(device.queuedAtStop.size(), 2u);
        EXPECT_GT(device.queuedAtStop[0], 0u) << "the discarding stop waited for the device";
        EXPECT_EQ(device.queuedAtStop[1], 0u) << "stopped before the device had played what it held";
        EXPECT_EQ(device.filledBeforeStart, (std::vector<UINT32>{8820, 8820}));
        EXPECT_EQ(device.systemsAlive, 1);
        EXPECT_EQ(device.clientsAlive, 1);
    }
    output.free();
    const std::lock_guard lock(device.mutex);
    EXPECT_EQ(device.systemsAlive, 0);
    EXPECT_EQ(device.clientsAlive, 0);
    ASSERT_EQ(device.systemThreads.size(), 2u);
    EXPECT_EQ(device.systemThreads[0], device.systemThreads[1]) << "COM set up and torn down on different threads";
    EXPECT_NE(device.systemThreads[0], std::this_thread::get_id()) << "the device opened on the caller's thread";
}

}  // namespace
}  // namespace quenda::output::wasapi::test

// Stand-ins for the output layer, the decoder, the pipeline and the face,
// each writing what is done to it into one shared log so that tests can check
// the order of calls across them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "station/decoder.h"
#include "output/output.h"
#include "shell/face.h"
#include "shell/playback_engine.h"

namespace quenda::shell::testing {

using Log = std::vector<std::string>;

// What a thread start that the system refuses throws.
[[noreturn]] inline void refuseThread()
{
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

class FakeOutput : public output::ExclusiveOutput {
public:
    explicit FakeOutput(Log& log) : log_(log) {}

    int format = output::FormatFloat32;
    int error = output::ErrorNone;
    std::string errorText;  // why the probe or the open failed
    bool opens = true;
    bool starts = true;
    bool initThreadFails = false;   // init cannot start the output thread
    bool startThreadFails = false;  // start cannot start it
    int opened = output::FormatFloat32;  // the format init opens in

    void setNotify(bool enabled) override { log_.push_back(std::string("output.setNotify ") + (enabled ? "on" : "off")); }
    int checkFormat(int rate, int channels) override
    {
        log_.push_back("output.checkFormat " + std::to_string(rate) + " " + std::to_string(channels));
        return format;
    }
    int lastError() const override { return error; }
    bool init(int rate, float bufferSeconds, float periodSeconds, output::OutputCallback cb, void* user) override
    {
        log_.push_back("output.init " + std::to_string(rate) + " " + std::to_string(bufferSeconds) + " " +
                       std::to_string(periodSeconds));
        if (initThreadFails) refuseThread();
        callback = cb;
        callbackUser = user;
        return opens;
    }
    bool start() override
    {
        log_.push_back("output.start");
        if (startThreadFails) refuseThread();
        return starts;
    }
    void stop(bool discard) override { log_.push_back(std::string("output.stop ") + (discard ? "discard" : "keep")); }
    void free() override { log_.push_back("output.free"); }
    bool deviceLost() const override { return lost.load(); }
    std::string lastErrorText() const override
    {
        return lost.load() ? "snd_pcm_writei: No such device" : errorText;
    }
    std::vector<output::DeviceEvent> takeDeviceEvents() override
    {
        const std::lock_guard lock(eventsMutex);
        return std::exchange(events, {});
    }
    std::uint64_t droppedFrames() const override { return dropped; }
    int openedFormat() const override { return opened; }

    // The device goes, as the output's thread would tell it, `after` its
    // last event.
    void lose(const std::string& why, std::chrono::milliseconds after = std::chrono::milliseconds(0))
    {
        record(output::DeviceEvent::Kind::Lost, why, after);
        lost = true;
    }
    void comeBack(const std::string& what, std::chrono::milliseconds after, int format = output::FormatFloat32)
    {
        opened = format;
        lost = false;
        record(output::DeviceEvent::Kind::Back, what, after);
    }
    std::string threadReport() const override { return report; }
    std::uint64_t underruns() const override { return underrunCount; }
    std::uint64_t playedFrames() const override { return played; }
    std::uint64_t queuedFrames() const override { return queued; }

    std::string report;  // what the output thread got, as start() leaves it
    std::uint64_t underrunCount = 0;
    std::uint64_t played = 0;
    std::uint64_t queued = 0;  // handed to the device and not yet heard

    std::atomic<bool> lost{false};
    std::uint64_t dropped = 0;
    output::OutputCallback callback = nullptr;
    void* callbackUser = nullptr;

private:
    void record(output::DeviceEvent::Kind kind, const std::string& text, std::chrono::milliseconds after)
    {
        const std::lock_guard lock(eventsMutex);
        clock += after;
        events.push_back({kind, text, clock});
    }

    Log& log_;
    std::mutex eventsMutex;
    std::vector<output::DeviceEvent> events;
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
};

// What a test hands to the stream as if it had happened: title changes and
// steps of reconnecting.
struct StreamFeed {
    void add(std::int64_t frame, std::string title)
    {
        const std::lock_guard lock(mutex);
        changes.push_back({frame, std::move(title)});
    }
    void add(station::ReconnectEvent event)
    {
        const std::lock_guard lock(mutex);
        reconnections.push_back(std::move(event));
    }
    std::mutex mutex;
    std::vector<station::TitleChange> changes;
    std::vector<station::ReconnectEvent> reconnections;
};

class FakeStream : public station::AudioStream {
public:
    FakeStream(Log& log, float rate, bool rateKnown, std::shared_ptr<StreamFeed> feed = {},
               std::string openingNote = {})
        : log_(log), rate_(rate), rateKnown_(rateKnown), feed_(std::move(feed)), openingNote_(std::move(openingNote))
    {
    }
    ~FakeStream() override { log_.push_back("stream.free"); }

    bool sampleRate(float& rate) const override
    {
        if (rateKnown_) rate = rate_;
        return rateKnown_;
    }
    std::int32_t pull(void*, std::uint32_t) override { return -1; }
    void stop() override { log_.push_back("stream.stop"); }
    std::string openingNote() const override { return openingNote_; }
    std::vector<station::TitleChange> takeTitleChanges() override
    {
        if (!feed_) return {};
        const std::lock_guard lock(feed_->mutex);
        return std::exchange(feed_->changes, {});
    }
    std::vector<station::ReconnectEvent> takeReconnectEvents() override
    {
        if (!feed_) return {};
        const std::lock_guard lock(feed_->mutex);
        return std::exchange(feed_->reconnections, {});
    }

private:
    Log& log_;
    float rate_;
    bool rateKnown_;
    std::shared_ptr<StreamFeed> feed_;
    std::string openingNote_;
};

// Opens every address except those starting with "bad:"; for those starting
// with "nothread:" the network thread cannot be started.
class FakeDecoder : public station::StreamDecoder {
public:
    FakeDecoder(Log& log, float rate, bool rateKnown) : log_(log), rate_(rate), rateKnown_(rateKnown)
    {
        log_.push_back("decoder.init");
    }
    ~FakeDecoder() override { log_.push_back("decoder.free"); }

    void setNetBufferMilliseconds(int ms) override { log_.push_back("decoder.netBuffer " + std::to_string(ms)); }
    std::unique_ptr<station::AudioStream> openUrl(const std::string& url) override
    {
        log_.push_back("decoder.open " + url);
        if (url.starts_with("bad:")) return nullptr;
        if (url.starts_with("nothread:")) refuseThread();
        return std::make_unique<FakeStream>(log_, rate_, rateKnown_, feed, openingNote);
    }

    std::shared_ptr<StreamFeed> feed;  // handed to every stream opened
    std::string openingNote;            // what every stream opened says it chose

private:
    Log& log_;
    float rate_;
    bool rateKnown_;
};

class FakeEngine : public PlaybackEngine {
public:
    FakeEngine(Log& log, EngineHooks hooks) : hooks(std::move(hooks)), log_(log) { log_.push_back("engine.create"); }
    ~FakeEngine() override
    {
        if (pumpThread.joinable()) pumpThread.join();
        if (logsItsEnd) log_.push_back("engine.free");
    }

    void startPump(station::SampleSource& source, float rate) override
    {
        log_.push_back("engine.startPump " + std::to_string(rate));
        if (threadsFail) refuseThread();
        this->source = &source;
    }
    void startKernel(std::int64_t n) override
    {
        log_.push_back("engine.startKernel " + std::to_string(n));
        if (kernelThreadFails) refuseThread();
        kernelBusy = true;
    }
    bool kernelRunning() const override { return kernelBusy.load(); }
    bool readyForOutput() const override { return !kernelBusy.load() && marginArrived.load(); }
    output::OutputCallback outputCallback() const override { return &FakeEngine::callback; }
    void* callbackUser() override { return this; }
    void stopPump() override { log_.push_back("engine.stopPump"); }
    std::int64_t playedInputFrames() const override { return played.load(); }
    std::int64_t lateHandoffs() const override { return late.load(); }

    static std::uint32_t callback(void*, std::uint32_t length, void*) { return length; }

    EngineHooks hooks;
    station::SampleSource* source = nullptr;
    std::atomic<bool> kernelBusy{false};
    std::atomic<bool> marginArrived{true};  // the stream's first seconds are in
    std::atomic<std::int64_t> late{0};      // late hand-offs
    std::atomic<std::int64_t> played{0};  // input frames the output has played
    bool threadsFail = false;        // no thread can be started
    bool kernelThreadFails = false;  // the pump starts, the kernel thread does not
    bool logsItsEnd = false;         // "engine.free" when destroyed
    std::thread pumpThread;

private:
    Log& log_;
};

// A face that shows nothing: it keeps what it is told, records the boxes and
// the end in the log instead of showing and ending anything, and lets a test
// select items and options as a user would.
class RecordingFace : public Face {
public:
    explicit RecordingFace(Log& log) : log_(log) {}

    struct Item {
        std::string text;
        int level;
    };

    void showPowerOnBox(const std::string& reason) override
    {
        log_.push_back("box Power on USB-DAC");
        powerOnReasons.push_back(reason);
    }
    void showNoticeBox(const Notice& notice) override
    {
        log_.push_back("box notice");
        notices.push_back(notice);
    }
    void showFinalBox(const std::string& text) override
    {
        log_.push_back("box ERROR");
        finalTexts.push_back(text);
        pickerShownAtFinalBox = pickerOpen;
    }
    void endProcess() override
    {
        log_.push_back("end");
        ++ends;
    }

    bool openPicker() override
    {
        pickerOpen = pickerOpens;
        return pickerOpens;
    }
    void appendTreeItem(const std::string& text, int level) override { items.push_back({text, level}); }
    std::string selectedTreeText() const override { return selected; }
    bool isOptionSelected(int id) const override { return id == option; }

    void enterPlaybackLayout(const std::string& title) override
    {
        // Kept for a return to the picker, as a face keeps what it drew.
        keptItems = std::exchange(items, {});
        keptSelected = std::exchange(selected, {});
        keptOption = std::exchange(option, 0);
        windowTitle = title;
        inPlaybackLayout = true;
    }
    void leavePlaybackLayout() override
    {
        log_.push_back("face.picker");
        items = keptItems;
        selected = keptSelected;
        option = keptOption;
        windowTitle = WindowTitle;
        inPlaybackLayout = false;
        notes.clear();
        tooltip.clear();
    }
    void setStripTitle(const std::string& title) override { windowTitle = title; }
    void setProgress(int value, int maximum) override { progress = {value, maximum}; }
    void addStripNote(const std::string& text) override { notes.push_back(text); }
    void removeStripNote(const std::string& text) override { std::erase(notes, text); }
    void showNowPlaying(const NowPlayingView& view) override
    {
        tooltip = view.title;
        nowPlaying.push_back(view);
    }

    void startTicking(int milliseconds) override { tickMilliseconds = milliseconds; }
    void stopTicking() override { tickMilliseconds = 0; }
    void runEventLoop(FaceEvents& events) override { loopEvents = &events; }

    // Selects the title item of the station-th top-level item, or its child-th child.
    void select(int station, int child = -1)
    {
        int top = -1;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].level == 0) ++top;
            if (top != station) continue;
            if (child < 0) {
                selected = items[i].text;
                return;
            }
            selected = items.at(i + 1 + static_cast<std::size_t>(child)).text;
            return;
        }
        throw std::out_of_range("no such tree item");
    }

    bool pickerOpens = true;
    bool pickerOpen = false;
    std::vector<Item> items;
    std::string selected;
    int option = 0;  // the selected option's identifier, 0 for none
    std::vector<Item> keptItems;
    std::string keptSelected;
    int keptOption = 0;
    bool inPlaybackLayout = false;
    std::string windowTitle = WindowTitle;
    std::pair<int, int> progress{0, 0};
    std::vector<std::string> notes;
    std::string tooltip;
    std::vector<NowPlayingView> nowPlaying;
    int tickMilliseconds = 0;  // 0: not ticking
    FaceEvents* loopEvents = nullptr;

    std::vector<std::string> powerOnReasons;
    std::vector<Notice> notices;
    std::vector<std::string> finalTexts;
    int ends = 0;
    bool pickerShownAtFinalBox = false;

private:
    Log& log_;
};

// Ticks `events` as the face would, every few milliseconds, until `done` or
// `limit` has passed.
template <typename F>
bool tickUntil(FaceEvents& events, F done, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        events.tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace quenda::shell::testing

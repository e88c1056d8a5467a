// Stand-ins for the output layer, the decoder, the pipeline and the ends of the
// process, each writing what is done to it into one shared log so that tests
// can check the order of calls across them.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "station/decoder.h"
#include "output/output.h"
#include "shell/exits.h"
#include "shell/main_window.h"
#include "shell/playback_engine.h"
#include "shell/play_failure.h"

namespace quenda::shell::testing {

// The one QApplication of a test program, on Qt's offscreen platform unless
// another one is asked for (the X server test runs the same tests on Xvfb).
inline QApplication& qtApp()
{
    static int argc = 1;
    static char name[] = "quenda_shell_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

// Serves window events until `done` or a few seconds have passed.
template <typename F>
bool serveUntil(F done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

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
    bool initThreadFails = false;   // init cannot start the output thread
    bool startThreadFails = false;  // start cannot start it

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
        return true;
    }
    void stop(bool discard) override { log_.push_back(std::string("output.stop ") + (discard ? "discard" : "keep")); }
    void free() override { log_.push_back("output.free"); }
    bool deviceLost() const override { return lost.load(); }
    std::string lastErrorText() const override
    {
        return lost.load() ? "snd_pcm_writei: No such device" : errorText;
    }
    std::string threadReport() const override { return report; }
    std::uint64_t underruns() const override { return underrunCount; }
    std::uint64_t playedFrames() const override { return played; }

    std::string report;  // what the output thread got, as start() leaves it
    std::uint64_t underrunCount = 0;
    std::uint64_t played = 0;

    std::atomic<bool> lost{false};
    output::OutputCallback callback = nullptr;
    void* callbackUser = nullptr;

private:
    Log& log_;
};

// Title changes a test hands to the stream, as if they had arrived.
struct TitleFeed {
    void add(std::int64_t frame, std::string title)
    {
        const std::lock_guard lock(mutex);
        changes.push_back({frame, std::move(title)});
    }
    std::mutex mutex;
    std::vector<station::TitleChange> changes;
};

class FakeStream : public station::AudioStream {
public:
    FakeStream(Log& log, float rate, bool rateKnown, std::shared_ptr<TitleFeed> titles = {})
        : log_(log), rate_(rate), rateKnown_(rateKnown), titles_(std::move(titles))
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
    std::vector<station::TitleChange> takeTitleChanges() override
    {
        if (!titles_) return {};
        const std::lock_guard lock(titles_->mutex);
        return std::exchange(titles_->changes, {});
    }

private:
    Log& log_;
    float rate_;
    bool rateKnown_;
    std::shared_ptr<TitleFeed> titles_;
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
        return std::make_unique<FakeStream>(log_, rate_, rateKnown_, titles);
    }

    std::shared_ptr<TitleFeed> titles;  // handed to every stream opened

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
    output::OutputCallback outputCallback() const override { return &FakeEngine::callback; }
    void* callbackUser() override { return this; }
    void stopPump() override { log_.push_back("engine.stopPump"); }
    std::int64_t playedInputFrames() const override { return played.load(); }

    static std::uint32_t callback(void*, std::uint32_t length, void*) { return length; }

    EngineHooks hooks;
    station::SampleSource* source = nullptr;
    std::atomic<bool> kernelBusy{false};
    std::atomic<std::int64_t> played{0};  // input frames the output has played
    bool threadsFail = false;        // no thread can be started
    bool kernelThreadFails = false;  // the pump starts, the kernel thread does not
    std::thread pumpThread;

private:
    Log& log_;
};

// Records the boxes and the end instead of showing and ending anything.
class RecordingExits : public Exits {
public:
    explicit RecordingExits(Log& log) : log_(log) {}

    void showPowerOnNotice(const std::string& reason) override
    {
        log_.push_back("box Power on USB-DAC");
        powerOnReasons.push_back(reason);
    }

    std::vector<std::string> powerOnReasons;
    std::vector<std::string> finalTexts;
    int ends = 0;
    bool windowShownAtFinalBox = false;

protected:
    void showFinalBox(const QString& text) override
    {
        log_.push_back("box ERROR");
        finalTexts.push_back(text.toStdString());
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<MainWindow*>(w) && w->isVisible()) windowShownAtFinalBox = true;
    }
    void endProcess() override
    {
        log_.push_back("end");
        ++ends;
    }

private:
    Log& log_;
};

// Records the play-failure notices instead of showing them.
class RecordingNotices : public PlayFailureNotices {
public:
    explicit RecordingNotices(Log& log) : log_(log) {}
    void show(const PlayFailureNotice& notice) override
    {
        log_.push_back("box play failure");
        notices.push_back(notice);
    }
    std::vector<PlayFailureNotice> notices;

private:
    Log& log_;
};

}  // namespace quenda::shell::testing

// The Windows player with a stand-in for its exclusive output, for the
// window's tests under Wine: the real window, decoder and pipeline, and an
// output whose answers the test chooses with the one argument:
//   fp32         takes 88,200 Hz in 32-bit float and opens at any rate (default)
//   refuse-rate  refuses 88,200 Hz in exclusive mode: the format code 6
//   refuse-open  probes well but cannot be opened at PLAY
// Once started it asks for audio in real time, as a device does, and drops
// it. Each of its steps is written to standard output as "test output: ...",
// so that a test can tell when playback began.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "output/output.h"
#include "shell/pipeline_engine.h"
#include "shell/win32/win32_player.h"

namespace {

using namespace quenda;

void say(const std::string& line)
{
    std::printf("test output: %s\n", line.c_str());
    std::fflush(stdout);
}

class TestOutput : public output::ExclusiveOutput {
public:
    explicit TestOutput(std::string behaviour) : behaviour_(std::move(behaviour)) {}
    ~TestOutput() override { free(); }

    void setNotify(bool) override {}
    int checkFormat(int rate, int channels) override
    {
        say("probe " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
        if (behaviour_ == "refuse-rate" && rate == 88200) {
            error_ = output::ErrorFormat;
            errorText_ = "IsFormatSupported: the device does not take " + std::to_string(rate) +
                         " Hz in exclusive mode (AUDCLNT_E_UNSUPPORTED_FORMAT)";
            return output::FormatUnsupported;
        }
        error_ = output::ErrorNone;
        return output::FormatFloat32;
    }
    int lastError() const override { return error_; }
    bool init(int rate, float, float, output::OutputCallback callback, void* user) override
    {
        if (behaviour_ == "refuse-open") {
            say("refused to open at " + std::to_string(rate) + " Hz");
            error_ = output::ErrorFormat;
            errorText_ = "Initialize: refused";
            return false;
        }
        rate_ = rate;
        callback_ = callback;
        user_ = user;
        say("opened at " + std::to_string(rate) + " Hz");
        return true;
    }
    bool start() override
    {
        playing_ = true;
        feeder_ = std::thread([this] {
            // 10 ms of frames at a time, on a clock.
            std::vector<unsigned char> buffer(static_cast<std::size_t>(rate_ / 100) * 8);
            auto next = std::chrono::steady_clock::now();
            while (playing_) {
                callback_(buffer.data(), static_cast<std::uint32_t>(buffer.size()), user_);
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
        say("started");
        return true;
    }
    void stop(bool) override
    {
        playing_ = false;
        if (feeder_.joinable()) feeder_.join();
    }
    void free() override { stop(true); }
    std::string lastErrorText() const override { return errorText_; }

private:
    std::string behaviour_;
    int error_ = output::ErrorNone;
    std::string errorText_;
    int rate_ = 0;
    output::OutputCallback callback_ = nullptr;
    void* user_ = nullptr;
    std::atomic<bool> playing_{false};
    std::thread feeder_;
};

std::string behaviourFromCommandLine()
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string behaviour;
    if (arguments && count > 1)
        for (const wchar_t* c = arguments[1]; *c; ++c) behaviour.push_back(static_cast<char>(*c));  // ASCII words
    LocalFree(arguments);
    return behaviour.empty() ? "fp32" : behaviour;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    const std::string behaviour = behaviourFromCommandLine();
    shell::win32::runWin32Player(shell::PlatformParts{
        .makeOutput = [behaviour] { return std::make_unique<TestOutput>(behaviour); },
        .makeDecoder = &shell::makeStationDecoder,
        .makeEngine = &shell::makePipelineEngine,
    });
}

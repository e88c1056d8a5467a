// What quenda-render tells on standard error while it works: the progress
// line on a terminal, and the lines on what happens to the input (the first
// interrupt's end of it, each step of reconnecting a station that dropped).
// Lines and the progress line come from different threads; one lock keeps
// them from tearing each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "station/decoder.h"

namespace quenda::render {

// "m:ss" or "h:mm:ss".
std::string clockText(double seconds);

// The progress of the block being read and the input recorded so far, on one
// line of standard error, drawn only on a terminal.
class ProgressLine {
public:
    ProgressLine(bool enabled, std::function<double()> recorded) : enabled_(enabled), recorded_(std::move(recorded)) {}

    // Pump thread: `got` bytes of the block's `total` read.
    void update(std::int64_t got, std::int64_t total);
    // Pump thread: the block read so far is being processed.
    void processing();
    // Any thread: a word on the input shown after the rest ("reconnecting
    // (attempt 2)"), or none.
    void setStatus(std::string status);
    // Any thread: writes `line` (ending with a line end) on standard error,
    // clearing the progress line first and drawing it again after.
    void say(const std::string& line);
    // Main thread, once the pump has ended: clears the line for good.
    void close();

private:
    void draw(bool processing);  // with mutex_ held

    const bool enabled_;
    std::function<double()> recorded_;
    std::mutex mutex_;
    bool processing_ = false;
    bool closed_ = false;
    std::int64_t block_ = 0;
    std::int64_t lastGot_ = 0;
    std::int64_t lastBlock_ = -1;
    long long lastSeconds_ = -1;
    int lastPercent_ = -1;
    std::string status_;
};

// Says on standard error, from the main thread, what happens to the input.
class InputNotices {
public:
    InputNotices(ProgressLine& line, std::function<double()> recorded, station::AudioStream& stream,
                 const std::atomic<bool>& endInput)
        : line_(line), recorded_(std::move(recorded)), stream_(stream), endInput_(endInput)
    {
    }

    // Says what has happened since the last call.
    void check();

private:
    void reconnection(const station::ReconnectEvent& event);

    ProgressLine& line_;
    std::function<double()> recorded_;
    station::AudioStream& stream_;
    const std::atomic<bool>& endInput_;
    bool saidStop_ = false;
};

}  // namespace quenda::render

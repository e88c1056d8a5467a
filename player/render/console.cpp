/*
 * Draws the progress line and says input notices on standard error under one mutex. The pump
 * thread's update and processing calls set the figures that draw prints, say wipes the line,
 * writes a message and draws it again, and close stops all drawing. InputNotices, run from the
 * main thread, turns the end-of-input flag and the stream's reconnect events into lines and a
 * status word on the bar.
 */
#include "console.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "process.h"

namespace quenda::render {
namespace {

// A drop 75.4 s ago gives "1:15".
std::string secondsSince(std::chrono::steady_clock::duration d)
{
    return clockText(std::chrono::duration<double>(d).count());
}

}  // namespace

std::string clockText(double seconds)
{
    // Fractions are cut off, not rounded: 3725.9 gives "1:02:05" and 59.9 gives "0:59".
    const auto total = static_cast<long long>(seconds);
    char text[64];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

void ProgressLine::update(std::int64_t got, std::int64_t total)
{
    if (!enabled_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    // A new block has begun when the count falls back or when processing came in between; block_
    // counts blocks from zero.
    if (got < lastGot_ || processing_) ++block_;
    processing_ = false;
    lastGot_ = got;
    const int percent = static_cast<int>(got * 100 / total);
    const auto seconds = static_cast<long long>(recorded_());
    // Redraws only when the percent, the block or the whole seconds recorded change, so frequent
    // updates do not flood the terminal.
    if (percent == lastPercent_ && block_ == lastBlock_ && seconds == lastSeconds_) return;
    lastPercent_ = percent;
    lastBlock_ = block_;
    lastSeconds_ = seconds;
    draw(got == total);
}

void ProgressLine::processing()
{
    if (!enabled_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    processing_ = true;
    // lastPercent_ stays -1 until the line is first drawn; raising it to at least 0 makes say,
    // setStatus and close treat the line as on screen.
    lastPercent_ = std::max(lastPercent_, 0);
    draw(true);
}

void ProgressLine::setStatus(std::string status)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    status_ = std::move(status);
    // Before the first draw there is nothing to redraw; the status shows with the next one.
    if (enabled_ && lastPercent_ >= 0) draw(processing_);
}

void ProgressLine::say(const std::string& line)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const bool drawn = enabled_ && lastPercent_ >= 0 && !closed_;
    // Carriage return and erase to end of line wipe the bar so the message starts at column one.
    if (drawn) std::fputs("\r\033[K", stderr);
    std::fputs(line.c_str(), stderr);
    if (drawn) draw(processing_);
    std::fflush(stderr);
}

void ProgressLine::close()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_ && lastPercent_ >= 0 && !closed_) std::fputs("\r\033[K", stderr);
    // From here on draw returns at once, so later say calls print only their lines.
    closed_ = true;
}

void ProgressLine::draw(bool processing)
{
    if (closed_) return;
    constexpr int kWidth = 40;
    char bar[kWidth + 1];
    // With 40 cells, 57% fills 57 * 40 / 100 = 22 of them.
    const int filled = lastPercent_ * kWidth / 100;
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    // Blocks show from one; "reading" is padded to the width of "processing" so the clock after it
    // does not shift.
    std::fprintf(stderr, "\rblock %lld [%s] %3d%% %s %s recorded%s%s", static_cast<long long>(block_ + 1), bar,
                 lastPercent_, processing ? "processing" : "reading   ", clockText(recorded_()).c_str(),
                 status_.empty() ? "" : ", ", status_.c_str());
    // The status may be shorter than what it replaces.
    std::fputs("\033[K", stderr);
    std::fflush(stderr);
}

void InputNotices::check()
{
    // The stop notice is said once, on the first check after the input was told to end.
    if (!saidStop_ && endInput_.load()) {
        saidStop_ = true;
        line_.say("quenda-render: stopping: the input ends at " + clockText(recorded_()) +
                  "; finishing the file (a second " + process::kInterruptName + " aborts)\n");
    }
    for (const station::ReconnectEvent& event : stream_.takeReconnectEvents()) reconnection(event);
}

void InputNotices::reconnection(const station::ReconnectEvent& event)
{
    using Kind = station::ReconnectEvent::Kind;
    const std::string attempt = "attempt " + std::to_string(event.attempt);
    const std::string after = secondsSince(event.sinceDrop) + " after the drop";
    std::string text;
    switch (event.kind) {
    case Kind::Dropped:
        text = "the station dropped at " + clockText(recorded_()) + " of input (" + event.reason + "); reconnecting";
        line_.setStatus("reconnecting");
        break;
    case Kind::Attempt:
        text = "reconnecting: " + attempt + ", " + after;
        line_.setStatus("reconnecting (" + attempt + ")");
        break;
    // A failed attempt leaves the status word as it was.
    case Kind::Failed:
        text = "reconnecting: " + attempt + " failed: " + event.reason;
        break;
    case Kind::Reconnected:
        text = "reconnected at " + attempt + ", " + after + "; the recording goes on from there" +
               (event.reason.empty() ? "" : " (" + event.reason + ")");
        line_.setStatus({});
        break;
    case Kind::GaveUp:
        text = "gave up reconnecting after " + std::to_string(event.attempt) + " attempt" +
               (event.attempt == 1 ? "" : "s") + ", " + after + (event.reason.empty() ? "" : ": " + event.reason);
        line_.setStatus("gave up reconnecting");
        break;
    }
    line_.say("quenda-render: " + text + "\n");
}

}  // namespace quenda::render

// The limits of one connection, kept while FFmpeg works on it: FFmpeg polls
// the watch before every read and about every 100 ms while it waits, and the
// watch ends the call when a limit is hit. It also watches what a demuxer
// opens inside the connection (HLS playlists and segments), so that a playlist
// that never ends is cut off at the stream budget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "station/open_failure.h"

struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;

namespace quenda::station {

struct ConnectionWatch {
    using Clock = std::chrono::steady_clock;

    const std::atomic<bool>* stopping = nullptr;
    Clock::duration connectTimeout{};
    Clock::duration openTimeout{};
    Clock::duration stallTimeout{};
    Clock::time_point start{};
    // Until the first frame is decoded: the open's overall deadline.
    Clock::time_point openDeadline = Clock::time_point::max();
    Clock::time_point lastProgress{};
    bool gotData = false;
    // The connection's context. Its pb is read on every check, so the owner
    // sets this only while FFmpeg cannot be freeing that pb: FFmpeg frees its
    // own pb before it closes the connection under it, and the closing
    // connection (a TLS goodbye) still calls the watch.
    const AVFormatContext* format = nullptr;
    std::int64_t lastBytes = 0;
    // Bytes the station input has read, counted by it: progress the watch
    // sees even while it may not look at `format`.
    std::int64_t inputBytes = 0;
    std::int64_t lastInputBytes = 0;
    // The station input's reply has its headers complete: the server has
    // answered, and from then on what it does not send is a stall.
    bool replied = false;
    // Options every nested open gets on top of the demuxer's own (the
    // certificate checks, which the demuxers do not pass on). Owned by the
    // caller; must outlive the context.
    const AVDictionary* nestedOptions = nullptr;
    // Which limit ended a call and after how long, since FFmpeg itself only
    // reports "Immediate exit requested", and what it means for a listener.
    // Once set, every later call ends too.
    std::string limit;
    FailureKind limitKind = FailureKind::None;

    // The throughput floor, once the first frame is decoded: over every window
    // the connection must deliver at least `floorFraction` of real time.
    Clock::duration floorWindow{};
    double floorFraction = 0;
    double rate = 0;
    bool floorActive = false;
    Clock::time_point windowStart{};
    std::int64_t windowFrames = 0;
    std::int64_t framesOut = 0;  // frames this connection has buffered

    // Installs the watch on a format context before it is opened: the
    // interrupt callback, and io_open/io_close around FFmpeg's own. The watch
    // must outlive the context.
    void attach(AVFormatContext* context);

    // Data arrived (or the writer waited for room, which is no stall either).
    void progress() {
        gotData = true;
        lastProgress = Clock::now();
    }

    // Starts a new floor window now: at the first frame, and after the network
    // thread waited for room in the ring (a full buffer is not a slow server).
    void restartWindow() {
        windowStart = Clock::now();
        windowFrames = framesOut;
    }

    // FFmpeg's interrupt callback: non-zero ends the call.
    static int interrupt(void* opaque) noexcept;

private:
    struct Nested {
        AVIOContext* pb;
        int kind;  // 0 unknown yet, 1 playlist, 2 media
    };

    int check();
    int hit(FailureKind kind, std::string what);
    static bool playlistOverrun(AVIOContext* pb, int& kind);
    static int openNested(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options);
    static void closeNested(AVFormatContext* s, AVIOContext* pb);

    std::vector<Nested> nested_;
    int (*defaultOpen_)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;
    void (*defaultClose_)(AVFormatContext*, AVIOContext*) = nullptr;
};

}  // namespace quenda::station

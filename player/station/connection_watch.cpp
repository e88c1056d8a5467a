#include "station/connection_watch.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cstdio>
#include <cstring>
#include <new>

#include "station/stream_budget.h"

namespace quenda::station {
namespace {

std::string secondsText(ConnectionWatch::Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

// Whether the bytes at `data` begin an HLS playlist rather than media.
bool startsPlaylist(const std::uint8_t* data, std::size_t size) {
    static constexpr char kTag[] = "#EXTM3U";
    return data != nullptr && size >= sizeof kTag - 1 && std::memcmp(data, kTag, sizeof kTag - 1) == 0;
}

const std::string& playlistTooLong() {
    static const std::string text = "an HLS playlist passed " + std::to_string(budget::kPlaylistBytes) + " bytes";
    return text;
}

}  // namespace

void ConnectionWatch::attach(AVFormatContext* context) {
    context->interrupt_callback.callback = &ConnectionWatch::interrupt;
    context->interrupt_callback.opaque = this;
    // Nested contexts share the opaque field, not the pointer.
    context->opaque = this;
    defaultOpen_ = context->io_open;
    defaultClose_ = context->io_close;
    context->io_open = &ConnectionWatch::openNested;
    context->io_close = &ConnectionWatch::closeNested;
    format = context;
}

// Called from FFmpeg's C code, which no exception may cross: a message that
// cannot be allocated ends the call all the same.
int ConnectionWatch::interrupt(void* opaque) noexcept {
    try {
        return static_cast<ConnectionWatch*>(opaque)->check();
    } catch (...) {
        return 1;
    }
}

int ConnectionWatch::hit(FailureKind kind, std::string what) {
    if (limit.empty()) {
        limit = std::move(what);
        limitKind = kind;
    }
    return 1;
}

bool ConnectionWatch::playlistOverrun(AVIOContext* pb, int& kind) {
    if (pb == nullptr) return false;
    if (kind == 0 && pb->bytes_read > 0) {
        // The first fill sits at the start of the buffer until the second.
        kind = startsPlaylist(pb->buffer, static_cast<std::size_t>(pb->buf_end - pb->buffer)) ? 1 : 2;
    }
    return kind == 1 && pb->bytes_read > budget::kPlaylistBytes;
}

int ConnectionWatch::check() {
    if (stopping->load(std::memory_order_relaxed)) return 1;
    if (!limit.empty()) return 1;  // a limit, once hit, ends the connection
    const auto now = Clock::now();
    if (now > openDeadline) {
        return hit(FailureKind::NoAudioInTime, "the open limit of " + secondsText(openTimeout) +
                                                   " was hit: no audio after " + secondsText(now - start));
    }
    const AVIOContext* pb = format != nullptr ? format->pb : nullptr;
    if (pb != nullptr && pb->bytes_read != lastBytes) {
        lastBytes = pb->bytes_read;
        gotData = true;
        lastProgress = now;
    }
    if (replied && !gotData) {
        gotData = true;
        lastProgress = now;
    }
    if (inputBytes != lastInputBytes) {
        lastInputBytes = inputBytes;
        gotData = true;
        lastProgress = now;
    }
    if (pb != nullptr && format->iformat != nullptr && std::strcmp(format->iformat->name, "hls") == 0 &&
        pb->bytes_read > budget::kPlaylistBytes) {
        return hit(FailureKind::PlaylistTooLong, playlistTooLong());
    }
    for (Nested& n : nested_) {
        if (playlistOverrun(n.pb, n.kind)) {
            return hit(FailureKind::PlaylistTooLong, playlistTooLong());
        }
    }
    if (!gotData) {
        if (now - start <= connectTimeout) return 0;
        return hit(FailureKind::NoAnswer, "the connect and header limit of " + secondsText(connectTimeout) +
                                              " was hit: no complete reply after " + secondsText(now - start));
    }
    if (now - lastProgress > stallTimeout) {
        if (lastBytes == 0 && inputBytes == 0) {
            return hit(FailureKind::HeadersThenNothing, "the stall limit of " + secondsText(stallTimeout) +
                                                            " was hit: the reply's headers came, then no data for " +
                                                            secondsText(now - lastProgress));
        }
        return hit(FailureKind::StoppedSending, "the stall limit of " + secondsText(stallTimeout) +
                                                    " was hit: no data for " + secondsText(now - lastProgress));
    }
    if (floorActive && floorWindow.count() > 0 && now - windowStart >= floorWindow) {
        const double seconds = std::chrono::duration<double>(now - windowStart).count();
        const double audio = static_cast<double>(framesOut - windowFrames) / rate;
        if (audio < floorFraction * seconds) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "the throughput floor was hit: %.1f s of audio arrived in %.1f s (at least %.1f s "
                          "needed)",
                          audio, seconds, floorFraction * seconds);
            return hit(FailureKind::StoppedSending, text);
        }
        windowStart = now;
        windowFrames = framesOut;
    }
    return 0;
}

// FFmpeg's io_open and io_close for what a demuxer opens inside the
// connection (HLS playlists and segments): the default ones, with each opened
// context watched and given the nested options. The one opaque pointer of the
// context is the watch, so everything a nested open needs is reached from it.
int ConnectionWatch::openNested(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                                AVDictionary** options) {
    auto* self = static_cast<ConnectionWatch*>(s->opaque);
    AVDictionary* local = nullptr;
    AVDictionary** opts = options != nullptr ? options : &local;
    if (self->nestedOptions != nullptr && av_dict_copy(opts, self->nestedOptions, 0) < 0) {
        av_dict_free(&local);
        return AVERROR(ENOMEM);
    }
    const int rc = self->defaultOpen_(s, pb, url, flags, opts);
    av_dict_free(&local);
    // The connection's own context is watched through `format`, and FFmpeg
    // closes it without io_close, so it is not kept here.
    if (rc >= 0 && *pb != nullptr && pb != &s->pb) {
        try {
            self->nested_.push_back({*pb, 0});
        } catch (const std::bad_alloc&) {
            self->defaultClose_(s, *pb);
            *pb = nullptr;
            return AVERROR(ENOMEM);
        }
    }
    return rc;
}

void ConnectionWatch::closeNested(AVFormatContext* s, AVIOContext* pb) {
    auto* self = static_cast<ConnectionWatch*>(s->opaque);
    std::erase_if(self->nested_, [pb](const Nested& n) { return n.pb == pb; });
    self->defaultClose_(s, pb);
}

}  // namespace quenda::station

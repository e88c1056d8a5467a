// Opening one connection of a station over FFmpeg: the connection's options,
// the station input that tells a playlist link from audio, the entries of a
// link, the container and its audio decoder, up to the first decoded frame.
// The stream (ffmpeg_decoder.cpp) opens a session at its start and at every
// reconnection, and decodes it until it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "station/connection_watch.h"
#include "station/ffmpeg_decoder.h"
#include "station/open_failure.h"
#include "station/station_input.h"
#include "station/tls_checks.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
}

namespace quenda::station {

class IcyTitleTrack;

struct FormatCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecFreer {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct SwrFreer {
    void operator()(SwrContext* ctx) const { swr_free(&ctx); }
};
struct PacketFreer {
    void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
struct DictFreer {
    void operator()(AVDictionary* dict) const { av_dict_free(&dict); }
};
using DictPtr = std::unique_ptr<AVDictionary, DictFreer>;

// An AVChannelLayout that is released with its owner.
struct Layout {
    AVChannelLayout value{};
    Layout() = default;
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    ~Layout() { av_channel_layout_uninit(&value); }
};

std::string avError(int code);

// The scheme of `url` in lower case; empty when it has none (a plain path).
std::string lowerScheme(const std::string& url);
bool isNetworkScheme(const std::string& scheme);

// Why a decoded frame cannot be played, or empty when it can. The rate, the
// sample format, the channel count and the length all come from the server,
// and each sizes something downstream, so each is checked on every frame.
std::string frameProblem(const AVFrame* frame);

// One connection: the container, its audio decoder and the first decoded frame.
struct Session {
    ConnectionWatch watch;  // declared first: FFmpeg holds its address until the format closes
    TlsSettings tls;
    DictPtr nestedOptions;  // the watch hands them to every nested open
    std::unique_ptr<StationInput> input;  // the format's pb when it reads through it: closed after the format
    FormatPtr format;
    CodecPtr codec;
    int streamIndex = -1;
    FramePtr firstFrame;
    std::int64_t firstPacketPos = -1;  // where the packets of the first frame start
    // The resource has a known end (a file, a finished HLS playlist, a reply
    // with an announced length): reaching it ends the stream instead of
    // counting as a drop.
    bool finite = false;
    // The announced length of the reply in bytes, or -1.
    std::int64_t size = -1;
    // What the open chose among what the station offers, for the listener
    // ("HLS: playing the 140 kbit/s variant of 2"); empty without a choice.
    std::string choice;

    ~Session();
};

// Opens `url` up to its first decoded frame, following station links; null
// with `failure` set when that fails. `allowLocal` lets FFmpeg open local
// files; `titles` (may be null) gets the ICY titles of the connection.
std::unique_ptr<Session> openSession(const std::string& url, const FfmpegDecoder::Options& options,
                                     bool allowLocal, const std::atomic<bool>& stopping, OpenFailure& failure,
                                     IcyTitleTrack* titles, int linkDepth = 0,
                                     std::chrono::steady_clock::time_point deadline =
                                         std::chrono::steady_clock::time_point::max());

}  // namespace quenda::station

#include "station/ffmpeg_session.h"

#include "station/address_text.h"
#include "station/connection_log.h"
#include "station/hls_variants.h"
#include "station/playlist_links.h"
#include "station/stream_budget.h"

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace quenda::station {
namespace {

using Clock = std::chrono::steady_clock;

// Packets an open may read before its first decoded frame.
constexpr int kMaxPacketsBeforeAudio = 2'000;

// The protocols a station address may use, HLS segments included, and what a
// local file adds when the caller allows them.
constexpr const char* kNetworkProtocols = "http,https,tcp,tls,crypto,httpproxy";
constexpr const char* kLocalProtocols = "http,https,tcp,tls,crypto,httpproxy,file";

// The options of one connection's open. Every value that bounds what the
// connection may read before its first audio belongs to the stream budget.
// Null when memory ran out: a connection without its certificate checks is
// never opened.
AVDictionary* connectionOptions(bool allowLocal, const TlsSettings& tls) {
    AVDictionary* dict = tlsOptions(tls);
    if (dict == nullptr) return nullptr;
    // A failed av_dict_set leaves its entry out: counted once at the end.
    const int expected = av_dict_count(dict) + 5;
    av_dict_set(&dict, "protocol_whitelist", allowLocal ? kLocalProtocols : kNetworkProtocols, 0);
    // A file whose server takes byte ranges is resumed where its connection
    // was cut: FFmpeg's HTTP does that for such replies only, within the
    // connection's stall limit. Live streams are never resumed by FFmpeg
    // (that would hide their drops); the stream reconnects them itself.
    av_dict_set(&dict, "reconnect", "1", 0);
    av_dict_set(&dict, "reconnect_streamed", "0", 0);
    av_dict_set_int(&dict, "formatprobesize", budget::kFormatProbeBytes, 0);
    av_dict_set_int(&dict, "probesize", budget::kStreamProbeBytes, 0);
    if (av_dict_count(dict) != expected) av_dict_free(&dict);
    return dict;
}

// Why none of a playlist's entries (a link's streams, a master's variants)
// played: the first reasons are enough to tell what went wrong. An entry
// that led too deep says more than the others could: the stream may be
// there, further than the player follows, and the listener is told so first.
class EntryFailures {
public:
    void add(const std::string& address, const OpenFailure& failure) {
        constexpr int kReasonsShown = 3;
        if (failure.kind == FailureKind::PlaylistTooDeep) tooDeep_ = true;
        if (++count_ <= kReasonsShown) {
            reasons_ += "; entry " + std::to_string(count_) + " " + printableAddress(address) + ": " +
                        failureText(failure);
        }
    }
    OpenFailure nothingPlays(const std::string& what) const {
        return {tooDeep_ ? FailureKind::PlaylistTooDeep : FailureKind::PlaylistNothingPlays, what + reasons_};
    }

private:
    int count_ = 0;
    bool tooDeep_ = false;
    std::string reasons_;
};

// Opens the entries of a station link in order until one plays. The open's
// deadline covers them all, whatever the playlists hold.
std::unique_ptr<Session> openLinkEntries(const std::string& url, std::unique_ptr<StationInput> link,
                                         const FfmpegDecoder::Options& options, const std::atomic<bool>& stopping,
                                         OpenFailure& failure, IcyTitleTrack* titles, int linkDepth,
                                         Clock::time_point deadline) {
    const std::string what = std::string(linkKindName(link->kind())) + " playlist " + printableAddress(url);
    if (linkDepth >= kMaxPlaylistDepth) {
        failure = {FailureKind::PlaylistTooDeep,
                   what + " refused: playlists nested more than " + std::to_string(kMaxPlaylistDepth) + " deep"};
        return nullptr;
    }
    // Entries relative to the playlist are relative to where its redirects led.
    const PlaylistEntries entries = playlistEntries(link->kind(), link->text(), link->location());
    link.reset();  // its connection and text are not needed while the entries are tried
    const std::string refused =
        entries.refused == 0 ? "" : " (" + std::to_string(entries.refused) + " entries refused: only http and https)";
    if (entries.urls.empty()) {
        failure = {FailureKind::PlaylistEmpty, what + ": no station entry" + refused};
        return nullptr;
    }
    EntryFailures failures;
    for (std::size_t i = 0; i < entries.urls.size() && !stopping && Clock::now() < deadline; ++i) {
        OpenFailure entryFailure;
        auto session = openSession(entries.urls[i], options, false, stopping, entryFailure, titles, linkDepth + 1,
                                   deadline);
        if (session) return session;
        failures.add(entries.urls[i], entryFailure);
    }
    failure = failures.nothingPlays(what + ": no entry plays" + refused);
    return nullptr;
}

// Whether FFmpeg has a decoder for an audio format a master playlist names.
bool decodable(HlsCodec codec) {
    AVCodecID id = AV_CODEC_ID_NONE;
    switch (codec) {
        case HlsCodec::Aac: id = AV_CODEC_ID_AAC; break;
        case HlsCodec::Mp3: id = AV_CODEC_ID_MP3; break;
        case HlsCodec::Ac3: id = AV_CODEC_ID_AC3; break;
        case HlsCodec::Eac3: id = AV_CODEC_ID_EAC3; break;
        case HlsCodec::Opus: id = AV_CODEC_ID_OPUS; break;
        case HlsCodec::Flac: id = AV_CODEC_ID_FLAC; break;
        case HlsCodec::Alac: id = AV_CODEC_ID_ALAC; break;
        case HlsCodec::UndecodableAudio:
        case HlsCodec::Video:
        case HlsCodec::Text:
        case HlsCodec::Unknown: return false;
    }
    return avcodec_find_decoder(id) != nullptr;
}

// Whether `a` sounds richer than `b`: a higher rate, or as high with more channels.
bool richer(const Session& a, const Session& b) {
    const AVFrame* x = a.firstFrame.get();
    const AVFrame* y = b.firstFrame.get();
    if (x->sample_rate != y->sample_rate) return x->sample_rate > y->sample_rate;
    return x->ch_layout.nb_channels > y->ch_layout.nb_channels;
}

// Opens the best variant of an HLS master playlist that plays, in the order
// of rankedVariants. Only the variant opened is fetched: FFmpeg's HLS demuxer,
// given the master, would load every variant's playlist and first segment.
// Variants of equal bandwidth are opened together, and the one with the
// higher rate or more channels is kept. The open's deadline covers them all.
std::unique_ptr<Session> openVariants(const std::string& url, const HlsMaster& master,
                                      const FfmpegDecoder::Options& options, const std::atomic<bool>& stopping,
                                      OpenFailure& failure, IcyTitleTrack* titles, int linkDepth,
                                      Clock::time_point deadline) {
    const std::string what = "HLS master playlist " + printableAddress(url);
    if (linkDepth >= kMaxPlaylistDepth) {
        failure = {FailureKind::PlaylistTooDeep,
                   what + " refused: playlists nested more than " + std::to_string(kMaxPlaylistDepth) + " deep"};
        return nullptr;
    }
    if (master.variants.empty()) {
        failure = {FailureKind::PlaylistEmpty, what + ": no variant at an http or https address"};
        return nullptr;
    }
    const std::vector<HlsVariant> ranked = rankedVariants(master, decodable);
    if (ranked.empty()) {
        failure = {FailureKind::UnsupportedCodec, what + ": no variant in an audio format the player decodes"};
        return nullptr;
    }
    EntryFailures failures;
    for (std::size_t i = 0; i < ranked.size() && !stopping && Clock::now() < deadline;) {
        std::size_t end = i + 1;
        while (end < ranked.size() && ranked[end].bandwidth == ranked[i].bandwidth) ++end;
        std::unique_ptr<Session> best;
        std::size_t chosen = i;
        for (std::size_t k = i; k < end && !stopping && Clock::now() < deadline; ++k) {
            OpenFailure variantFailure;
            auto session = openSession(ranked[k].url, options, false, stopping, variantFailure, titles,
                                       linkDepth + 1, deadline);
            if (!session) {
                failures.add(ranked[k].url, variantFailure);
            } else if (!best || richer(*session, *best)) {
                best = std::move(session);
                chosen = k;
            }
        }
        if (best) {
            best->choice = "HLS: playing " + variantText(ranked[chosen], master.listed);
            return best;
        }
        i = end;
    }
    failure = failures.nothingPlays(what + ": no variant plays");
    return nullptr;
}

}  // namespace

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string lowerScheme(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
#ifdef _WIN32
    // "C:\music\a.wav": a drive, not a scheme, and FFmpeg opens it as a file.
    if (colon == 1) return {};
#endif
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
        c = static_cast<char>(std::tolower(u));
    }
    return scheme;
}

bool isNetworkScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

std::string frameProblem(const AVFrame* frame) {
    if (!isUsableSampleRate(frame->sample_rate)) {
        return "unusable sample rate " + std::to_string(frame->sample_rate) + " Hz (accepted: " +
               std::to_string(static_cast<int>(kMinSampleRate)) + " to " +
               std::to_string(static_cast<int>(kMaxSampleRate)) + " Hz)";
    }
    if (frame->format < 0 || frame->format >= AV_SAMPLE_FMT_NB ||
        av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format)) <= 0) {
        return "unknown sample format " + std::to_string(frame->format);
    }
    const int channels = frame->ch_layout.nb_channels;
    if (channels <= 0 || channels > budget::kMaxChannels) {
        return "unusable channel count " + std::to_string(channels) + " (accepted: 1 to " +
               std::to_string(budget::kMaxChannels) + ")";
    }
    if (frame->nb_samples < 0 || frame->nb_samples > budget::kMaxFrameSamples) {
        return "unusable frame of " + std::to_string(frame->nb_samples) + " samples";
    }
    return {};
}

Session::~Session() {
    // Connections still call the watch while they close (a TLS goodbye),
    // after FFmpeg has freed the pb the watch reads: it must not look.
    // The format goes before the input it may read through.
    watch.format = nullptr;
    codec.reset();
    format.reset();
}

std::unique_ptr<Session> openSession(const std::string& url, const FfmpegDecoder::Options& options,
                                     bool allowLocal, const std::atomic<bool>& stopping, OpenFailure& failure,
                                     IcyTitleTrack* titles, int linkDepth, Clock::time_point deadline) {
    auto session = std::make_unique<Session>();
    ConnectionWatch& watch = session->watch;
    watch.stopping = &stopping;
    watch.connectTimeout = options.connectTimeout;
    watch.openTimeout = options.openTimeout;
    watch.stallTimeout = options.stallTimeout;
    watch.floorWindow = options.throughputWindow;
    watch.floorFraction = options.throughputFloor;
    watch.start = watch.lastProgress = Clock::now();
    // The entries of a station link share the open's deadline of the link.
    watch.openDeadline = std::min(deadline, watch.start + options.openTimeout);
    session->tls.caFile = options.caFile;
    // FFmpeg reports a limit that ended a call as "Immediate exit requested";
    // the watch knows which one it was.
    const auto failed = [&](std::string step, int rc) {
        if (!watch.limit.empty() && !stopping.load()) return OpenFailure{watch.limitKind, step + ": " + watch.limit};
        return OpenFailure{dataFailureKind(rc), step + ": " + avError(rc)};
    };
    // A reply in which the demuxers find no audio: a web page is named as
    // one, and a reply that ended after its headers as that.
    const auto notAudio = [&](OpenFailure found) {
        if (!watch.limit.empty() || !session->input) return found;
        if (session->input->webPage()) found.kind = FailureKind::WebPage;
        if (session->input->text().empty()) found.kind = FailureKind::HeadersThenNothing;
        return found;
    };

    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        failure = {FailureKind::OutOfMemory, "avformat_alloc_context: out of memory"};
        return nullptr;
    }
    watch.attach(raw);

    // One dictionary holds everything the certificate checks need, so that
    // a failed allocation cannot leave a connection unchecked.
    DictPtr dict(connectionOptions(allowLocal, session->tls));
    session->nestedOptions.reset(tlsOptions(session->tls));
    if (!dict || !session->nestedOptions) {
        watch.format = nullptr;
        avformat_free_context(raw);
        failure = {FailureKind::OutOfMemory, "out of memory for the connection's options"};
        return nullptr;
    }
    // The watch's io_open passes the certificate checks on to the
    // connections a demuxer opens itself (HLS playlists and segments).
    watch.nestedOptions = session->nestedOptions.get();

    // A station address may serve a playlist link instead of audio; audio is
    // read through the input that took its first bytes and notes its titles.
    const AVInputFormat* demuxer = nullptr;  // probed, unless named here
    std::string openUrl = url;
    if (isNetworkScheme(lowerScheme(url))) {
        StationInput::Settings settings;
        settings.options = dict.get();
        settings.tls = session->tls;
        settings.interrupt = &raw->interrupt_callback;
        settings.titles = titles;
        // The watch cannot look at the input's connection (it is no pb of
        // the format's): the input counts its bytes for the watch instead.
        settings.bytesRead = &watch.inputBytes;
        settings.replied = &watch.replied;
        bool connectedWithoutReply = false;
        settings.connectedWithoutReply = &connectedWithoutReply;
        session->input = StationInput::open(url, settings, failure);
        const LinkKind kind = session->input ? session->input->kind() : LinkKind::Audio;
        // A master playlist names variants: one of them is opened instead.
        HlsMaster master;
        if (kind == LinkKind::Hls) master = hlsMaster(session->input->text(), session->input->location());
        if (!session->input || (kind != LinkKind::Audio && kind != LinkKind::Hls) || master.isMaster) {
            watch.format = nullptr;
            avformat_free_context(raw);
            if (!session->input) {
                if (!watch.limit.empty() && !stopping.load()) {
                    failure = failed(watch.replied ? "reading the first bytes" : "connecting", AVERROR_EXIT);
                    // Connected over https, and nothing came back before the
                    // limit: a plain HTTP server (Icecast among them) waits
                    // for a request that a TLS greeting never completes.
                    if (failure.kind == FailureKind::NoAnswer && connectedWithoutReply &&
                        lowerScheme(url) == "https") {
                        failure.kind = FailureKind::NoHttpsAnswer;
                        failure.detail += " (connected, but the TLS handshake got no answer)";
                    }
                }
                return nullptr;
            }
            if (master.isMaster) {
                session->input.reset();  // the master is read: its connection is not needed
                return openVariants(url, master, options, stopping, failure, titles, linkDepth, watch.openDeadline);
            }
            return openLinkEntries(url, std::move(session->input), options, stopping, failure, titles, linkDepth,
                                   watch.openDeadline);
        }
        // An HLS playlist is read through the input too: FFmpeg parses the
        // bytes already read and bounded, rather than fetching the playlist
        // again from a server that may now send one without end.
        if ((raw->pb = session->input->audio()) == nullptr) {
            watch.format = nullptr;
            avformat_free_context(raw);
            failure = {FailureKind::OutOfMemory, "avio_alloc_context: out of memory"};
            return nullptr;
        }
        if (kind == LinkKind::Hls) {
            // Our pb carries no content type for the probe, and the playlist's
            // entries are relative to where a redirect led.
            demuxer = av_find_input_format("hls");
            openUrl = session->input->location();
        }
        watch.progress();
    }

    // When the open fails, FFmpeg frees the format and a pb of its own, whose
    // TLS connection still calls the watch as it closes: until the open is
    // done, the watch looks only at a pb that is ours.
    watch.format = session->input ? raw : nullptr;
    AVDictionary* openOptions = dict.release();
    int rc = avformat_open_input(&raw, openUrl.c_str(), demuxer, &openOptions);
    av_dict_free(&openOptions);
    watch.format = rc < 0 ? nullptr : raw;
    if (rc < 0) {  // FFmpeg has freed the context
        failure = notAudio(failed("avformat_open_input", rc));
        return nullptr;
    }
    session->format.reset(raw);
    AVFormatContext* format = raw;

    rc = avformat_find_stream_info(format, nullptr);
    if (rc < 0) {
        failure = notAudio(failed("avformat_find_stream_info", rc));
        return nullptr;
    }
    const AVCodec* decoder = nullptr;
    rc = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (rc < 0 || decoder == nullptr) {
        failure = notAudio({FailureKind::NotAudio, "av_find_best_stream: no audio stream (" + avError(rc) + ")"});
        return nullptr;
    }
    session->streamIndex = rc;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != session->streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
    }

    session->codec.reset(avcodec_alloc_context3(decoder));
    if (!session->codec) {
        failure = {FailureKind::OutOfMemory, "avcodec_alloc_context3: out of memory"};
        return nullptr;
    }
    AVCodecContext* codec = session->codec.get();
    rc = avcodec_parameters_to_context(codec, format->streams[session->streamIndex]->codecpar);
    if (rc < 0) {
        failure = {dataFailureKind(rc), "avcodec_parameters_to_context: " + avError(rc)};
        return nullptr;
    }
    // Audio decodes far faster than real time on one thread, and a decoder
    // without threads of its own has no thread start that could fail.
    codec->thread_count = 1;
    rc = avcodec_open2(codec, decoder, nullptr);
    if (rc < 0) {
        failure = {FailureKind::UnsupportedCodec, std::string("avcodec_open2 (") + decoder->name + "): " + avError(rc)};
        return nullptr;
    }

    // The first decoded frame tells the rate the stream really plays at (HE-AAC
    // doubles the rate its headers announce).
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) {
        failure = {FailureKind::OutOfMemory, "av_packet_alloc: out of memory"};
        return nullptr;
    }
    for (int packets = 0; packets < kMaxPacketsBeforeAudio; ++packets) {
        if (ConnectionWatch::interrupt(&watch) != 0) {
            failure = failed("decoding the first audio", AVERROR_EXIT);
            return nullptr;
        }
        rc = av_read_frame(format, packet.get());
        if (rc == AVERROR(EAGAIN)) continue;
        if (rc < 0) {
            failure = failed("av_read_frame before any audio", rc);
            return nullptr;
        }
        const bool ours = packet->stream_index == session->streamIndex;
        if (ours && session->firstPacketPos < 0) session->firstPacketPos = packet->pos;
        if (ours) rc = avcodec_send_packet(codec, packet.get());
        av_packet_unref(packet.get());
        if (!ours || rc < 0) continue;
        rc = avcodec_receive_frame(codec, frame.get());
        if (rc == 0 && frame->nb_samples > 0) {
            session->firstFrame = std::move(frame);
            break;
        }
    }
    if (!session->firstFrame) {
        failure = {FailureKind::NotAudio, "no audio decoded from the first packets"};
        return nullptr;
    }
    // The rate sizes the stream buffer; a server must not choose its size.
    if (std::string problem = frameProblem(session->firstFrame.get()); !problem.empty()) {
        failure = {FailureKind::UnusableAudio, std::move(problem)};
        return nullptr;
    }
    watch.openDeadline = Clock::time_point::max();
    const bool hls = std::strcmp(format->iformat->name, "hls") == 0;
    const bool seekable = format->pb != nullptr && (format->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
    // A reply with an announced length is a file, whether or not its server
    // takes byte ranges: fetching it again would play it again.
    if (!hls && format->pb != nullptr) session->size = avio_size(format->pb);
    const bool finishedPlaylist = hls && format->duration != AV_NOPTS_VALUE;
    session->finite = seekable || finishedPlaylist || session->size > 0;
    watch.progress();
    watch.rate = session->firstFrame->sample_rate;
    watch.floorActive = true;
    watch.restartWindow();
    return session;
}

}  // namespace quenda::station

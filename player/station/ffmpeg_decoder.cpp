#include "station/ffmpeg_decoder.h"

#include "station/address_text.h"
#include "station/ffmpeg_session.h"
#include "station/icy_metadata.h"
#include "station/reconnect_policy.h"
#include "station/sample_ring.h"
#include "station/stream_budget.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quenda::station {
namespace {

using Clock = std::chrono::steady_clock;

// Packets in a row the decoder may reject before the stream counts as broken.
constexpr int kMaxBadPacketsInRow = 200;

// `d` on the steady clock, kRetryForever and anything else too long for it
// as the clock's longest duration.
Clock::duration clockDuration(std::chrono::milliseconds d) {
    constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max());
    return d >= longest ? Clock::duration::max() : std::chrono::duration_cast<Clock::duration>(d);
}

void quietLibrariesOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // No log: FFmpeg's messages would go to the terminal of a desktop program.
        av_log_set_level(AV_LOG_QUIET);
        avformat_network_init();
    });
}

class FfmpegStream final : public AudioStream {
public:
    FfmpegStream(std::string url, const FfmpegDecoder::Options& options, bool network)
        : url_(std::move(url)), options_(options), network_(network) {}

    ~FfmpegStream() override { stop(); }

    // Opens the first connection and starts the network thread; false (with
    // `failure` set) when the address cannot be played. A network thread that
    // cannot be started throws std::system_error, and everything opened so far
    // is released with this object.
    bool open(OpenFailure& failure) {
        session_ = openSession(url_, options_, !network_, stopping_, failure, &titles_);
        if (!session_) return false;
        rate_ = session_->firstFrame->sample_rate;
        openingNote_ = session_->choice;
        const std::size_t capacity = budget::ringBytes(rate_);
        const bool ring = ring_.allocate(capacity);
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!ring || !packet_ || !frame_) {
            failure = {FailureKind::OutOfMemory,
                       "out of memory for the stream buffer (" + std::to_string(capacity) + " bytes)"};
            return false;
        }
        // The resampler's output buffer has its final size from the start, so
        // the network thread allocates nothing per frame.
        converted_.resize(static_cast<std::size_t>(budget::kMaxResampledFrames) * 2);
        worker_ = std::thread([this] { run(); });
        return true;
    }

    bool sampleRate(float& rate) const override {
        if (rate_ <= 0) return false;
        rate = static_cast<float>(rate_);
        return true;
    }

    std::int32_t pull(void* dst, std::uint32_t length) override {
        return ring_.read(dst, length, options_.pullWait);
    }

    std::string openingNote() const override { return openingNote_; }

    std::vector<TitleChange> takeTitleChanges() override { return titles_.take(); }

    void stop() override {
        stopping_ = true;
        ring_.stop();
        const std::lock_guard<std::mutex> lock(joinMutex_);
        if (worker_.joinable()) worker_.join();
    }

    EndReport endReport() const override {
        switch (ring_.end()) {
            case SampleRing::End::None: return {};
            case SampleRing::End::Stopped: return {StreamEnd::Stopped, {}};
            // Written before the ring was finished, and never again.
            case SampleRing::End::Finished: return finalReport_;
        }
        return {};
    }

    std::int64_t nonFiniteSamples() const override { return nonFinite_.load(std::memory_order_relaxed); }

    std::vector<ReconnectEvent> takeReconnectEvents() override {
        const std::lock_guard<std::mutex> lock(eventsMutex_);
        return std::exchange(events_, {});
    }

private:
    static constexpr std::size_t kFrameBytes = budget::kFrameBytes;
    enum class Outcome {
        Ended,    // the resource reached its end
        Dropped,  // the connection was lost, stalled or fell under the floor
        Broken,   // the server sent what cannot be played
        Stopped,
    };
    // What a step of the read loop asks for: go on, or end the connection.
    enum class Step { Go, Stop, Broken };

    void run() {
        EndReport report;
        try {
            report = readUntilTheEnd();
        } catch (const std::exception& e) {
            // Nothing may leave this thread. A failed allocation (or anything
            // else FFmpeg's callers throw) ends the stream, with the reason.
            const bool finite = session_ && session_->finite;
            report = {finite || !network_ ? StreamEnd::Truncated : StreamEnd::Failed,
                      std::string("the network thread failed: ") +
                          (dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? "out of memory" : e.what())};
        }
        session_.reset();
        finalReport_ = std::move(report);
        ring_.finish();
    }

    // Decodes connection after connection until the stream ends, and says how.
    EndReport readUntilTheEnd() {
        ReconnectPolicy retry({clockDuration(options_.firstRetryDelay), clockDuration(options_.retryBudget),
                               clockDuration(options_.recoveredAfter), clockDuration(options_.maxRetryDelay)});
        for (;;) {
            const std::int64_t before = framesOut_;
            const Outcome outcome = decodeSession();
            const bool finite = session_->finite || !network_;
            session_.reset();
            switch (outcome) {
                case Outcome::Stopped:
                    return {StreamEnd::Stopped, {}};
                case Outcome::Ended:
                    return {StreamEnd::Finished, {}};
                case Outcome::Dropped:
                case Outcome::Broken:
                    break;
            }
            if (finite) return {StreamEnd::Truncated, why_};
            if (!options_.reconnect) return {StreamEnd::Failed, why_};
            // A connection that played for a while starts the schedule afresh;
            // one that gave little (a trickle, a stream that breaks at once)
            // goes on with it, so that no server can hold the stream forever.
            const std::chrono::duration<double> played(static_cast<double>(framesOut_ - before) / rate_);
            retry.dropped(Clock::now(), played);
            note(ReconnectEvent::Kind::Dropped, retry, why_);
            OpenFailure failure;
            if (!reopen(retry, failure)) {
                if (stopping_) return {StreamEnd::Stopped, {}};
                const std::string last = failureText(failure);
                note(ReconnectEvent::Kind::GaveUp, retry, last);
                return {StreamEnd::Failed, why_ + "; reconnecting failed" + (last.empty() ? "" : ": " + last)};
            }
            note(ReconnectEvent::Kind::Reconnected, retry, session_->choice);
        }
    }

    // Keeps a reconnection step for takeReconnectEvents(): the latest ones
    // only, so that a caller that never asks holds no growing list.
    void note(ReconnectEvent::Kind kind, const ReconnectPolicy& retry, std::string reason) {
        constexpr std::size_t kKeptEvents = 64;
        ReconnectEvent event{kind, retry.attempts(), Clock::now() - retry.firstDrop(), std::move(reason)};
        const std::lock_guard<std::mutex> lock(eventsMutex_);
        if (events_.size() >= kKeptEvents) events_.erase(events_.begin());
        events_.push_back(std::move(event));
    }

    // Decodes one connection until it ends, drops or breaks, or the stream is
    // stopped; `why_` tells why it ended.
    Outcome decodeSession() {
        AVFormatContext* format = session_->format.get();
        AVCodecContext* codec = session_->codec.get();
        why_.clear();
        titles_.beforePacket(session_->firstPacketPos, framesOut_);
        Step step = convertFrame(session_->firstFrame.get());
        session_->firstFrame.reset();
        if (step != Step::Go) return step == Step::Stop ? Outcome::Stopped : Outcome::Broken;
        int badPackets = 0;
        for (;;) {
            if (stopping_) return Outcome::Stopped;
            int rc = av_read_frame(format, packet_.get());
            if (rc == AVERROR(EAGAIN)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (rc < 0) return endOfConnection(codec, rc);
            if (packet_->stream_index != session_->streamIndex) {
                av_packet_unref(packet_.get());
                continue;
            }
            session_->watch.progress();
            titles_.beforePacket(packet_->pos, framesOut_);
            rc = avcodec_send_packet(codec, packet_.get());
            av_packet_unref(packet_.get());
            if (rc < 0 && rc != AVERROR(EAGAIN)) {
                // Damaged data is skipped; a stream of nothing else is broken.
                if (++badPackets > kMaxBadPacketsInRow) {
                    why_ = std::to_string(kMaxBadPacketsInRow) + " damaged packets in a row (" + avError(rc) + ")";
                    return Outcome::Broken;
                }
                continue;
            }
            badPackets = 0;
            step = drainDecoder(codec);
            if (step != Step::Go) return step == Step::Stop ? Outcome::Stopped : Outcome::Broken;
        }
    }

    // The read that ended a connection: its end, a drop, or a limit.
    Outcome endOfConnection(AVCodecContext* codec, int rc) {
        if (stopping_) return Outcome::Stopped;
        const ConnectionWatch& watch = session_->watch;
        const std::string limit = watch.limit;
        // Whatever the decoder and the resampler still hold is audio too.
        avcodec_send_packet(codec, nullptr);
        const Step step = drainDecoder(codec);
        if (step == Step::Stop) return Outcome::Stopped;
        if (step == Step::Broken) return Outcome::Broken;
        if (!flushResampler()) return Outcome::Stopped;
        if (!limit.empty()) {
            why_ = limit;
            return Outcome::Dropped;
        }
        const AVIOContext* pb = session_->format->pb;
        if (session_->size > 0 && pb != nullptr) {
            // A reply with an announced length has ended once all of it is
            // here; a read that failed before is a connection lost.
            if (pb->pos >= session_->size) return Outcome::Ended;
            why_ = "the connection was lost after " + std::to_string(pb->pos) + " of " +
                   std::to_string(session_->size) + " announced bytes";
            return Outcome::Dropped;
        }
        // A server that closes a reply without a length shows as the end of
        // its bytes; FFmpeg's HTTP reports that as an I/O error.
        const bool closed = rc == AVERROR_EOF || (pb != nullptr && pb->eof_reached != 0 &&
                                                  (pb->error == 0 || pb->error == AVERROR_EOF ||
                                                   pb->error == AVERROR(EIO)));
        if (closed && (session_->finite || !network_)) return Outcome::Ended;
        why_ = closed ? "the server closed the connection" : "av_read_frame: " + avError(rc);
        return Outcome::Dropped;
    }

    // Hands every frame the decoder has ready to the resampler.
    Step drainDecoder(AVCodecContext* codec) {
        while (avcodec_receive_frame(codec, frame_.get()) == 0) {
            const Step step = convertFrame(frame_.get());
            av_frame_unref(frame_.get());
            if (step != Step::Go) return step;
        }
        return Step::Go;
    }

    // Converts one frame to float stereo at the first rate and buffers it.
    // A change of layout, format or rate gets a new resampler; a frame that
    // cannot be played breaks the connection.
    Step convertFrame(const AVFrame* frame) {
        if (frame->nb_samples == 0) return Step::Go;
        if (std::string problem = frameProblem(frame); !problem.empty()) {
            why_ = "broken stream: " + problem;
            return Step::Broken;
        }
        if (!swr_ || frame->format != inFormat_ || frame->sample_rate != inRate_ ||
            av_channel_layout_compare(&frame->ch_layout, &inLayout_.value) != 0) {
            if (!flushResampler()) return Step::Stop;
            if (!makeResampler(frame)) {
                why_ = "broken stream: no resampler takes " + std::to_string(frame->ch_layout.nb_channels) +
                       " channels of format " + std::to_string(frame->format) + " at " +
                       std::to_string(frame->sample_rate) + " Hz";
                return Step::Broken;
            }
        }
        // In slices, so that the output of one call stays within its buffer
        // whatever the frame's length and the rate ratio.
        const auto format = static_cast<AVSampleFormat>(frame->format);
        const int channels = frame->ch_layout.nb_channels;
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        const std::size_t sampleBytes = static_cast<std::size_t>(av_get_bytes_per_sample(format));
        const std::uint8_t* in[budget::kMaxChannels] = {};
        for (int done = 0; done < frame->nb_samples; done += budget::kResampleSliceSamples) {
            const int count = std::min(budget::kResampleSliceSamples, frame->nb_samples - done);
            for (int c = 0; c < (planar ? channels : 1); ++c) {
                in[c] = frame->extended_data[c] + static_cast<std::size_t>(done) * sampleBytes *
                                                      static_cast<std::size_t>(planar ? 1 : channels);
            }
            const int room = swr_get_out_samples(swr_.get(), count);
            if (room > budget::kMaxResampledFrames) {
                why_ = "broken stream: the resampler asked for room for " + std::to_string(room) + " frames";
                return Step::Broken;
            }
            if (room <= 0) continue;
            auto* out = reinterpret_cast<std::uint8_t*>(converted_.data());
            const int made = swr_convert(swr_.get(), &out, room, in, count);
            if (made > 0 && !write(converted_.data(), static_cast<std::size_t>(made))) return Step::Stop;
        }
        return Step::Go;
    }

    bool makeResampler(const AVFrame* frame) {
        Layout in;
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&in.value, frame->ch_layout.nb_channels);
        } else if (av_channel_layout_copy(&in.value, &frame->ch_layout) < 0) {
            return false;
        }
        AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_FLT, rate_, &in.value,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0) {
            return false;
        }
        SwrPtr swr(raw);
        if (in.value.nb_channels == 1) {
            // Mono is the same signal on both sides, at full level (the default
            // matrix would lower it by 3 dB).
            const double both[2] = {1.0, 1.0};
            if (swr_set_matrix(swr.get(), both, 1) < 0) return false;
        }
        if (swr_init(swr.get()) < 0) return false;
        swr_ = std::move(swr);
        inFormat_ = frame->format;
        inRate_ = frame->sample_rate;
        av_channel_layout_uninit(&inLayout_.value);
        av_channel_layout_copy(&inLayout_.value, &frame->ch_layout);
        return true;
    }

    // Buffers the tail the resampler holds back and forgets it.
    bool flushResampler() {
        if (!swr_) return true;
        const int room = std::min(swr_get_out_samples(swr_.get(), 0), budget::kMaxResampledFrames);
        bool ok = true;
        if (room > 0) {
            auto* out = reinterpret_cast<std::uint8_t*>(converted_.data());
            const int made = swr_convert(swr_.get(), &out, room, nullptr, 0);
            if (made > 0) ok = write(converted_.data(), static_cast<std::size_t>(made));
        }
        swr_.reset();
        return ok;
    }

    // Appends `frames` float stereo frames to the ring, waiting while it is
    // full (a local file decodes far faster than it is pulled). Samples that
    // are not finite become 0.0 here, before anything else sees them. False
    // when the stream is stopped.
    bool write(float* samples, std::size_t frames) {
        std::int64_t nonFinite = 0;
        for (std::size_t i = 0; i < 2 * frames; ++i) {
            if (!std::isfinite(samples[i])) {
                samples[i] = 0.0f;
                ++nonFinite;
            }
        }
        if (nonFinite > 0) nonFinite_.fetch_add(nonFinite, std::memory_order_relaxed);
        bool waited = false;
        if (!ring_.write(reinterpret_cast<const std::uint8_t*>(samples), frames * kFrameBytes, waited)) return false;
        framesOut_ += static_cast<std::int64_t>(frames);
        if (session_) {
            session_->watch.framesOut = framesOut_;
            // Time spent waiting for room is neither a stall nor a slow server.
            if (waited) {
                session_->watch.progress();
                session_->watch.restartWindow();
            }
        }
        return true;
    }

    // Reconnects on the schedule of `retry` until it gives up. False when it
    // gave up or the stream was stopped; `failure` holds the last failure.
    bool reopen(ReconnectPolicy& retry, OpenFailure& failure) {
        for (;;) {
            const std::optional<Clock::duration> pause = retry.nextPause(Clock::now());
            if (!pause) return false;
            if (ring_.waitForStop(*pause)) return false;
            note(ReconnectEvent::Kind::Attempt, retry, {});
            failure = {};
            session_ = openSession(url_, options_, !network_, stopping_, failure, &titles_);
            if (session_) {
                session_->watch.framesOut = framesOut_;
                session_->watch.restartWindow();
                return true;
            }
            if (stopping_) return false;
            note(ReconnectEvent::Kind::Failed, retry, failureText(failure));
        }
    }

    const std::string url_;
    const FfmpegDecoder::Options options_;
    const bool network_;
    int rate_ = 0;
    std::string openingNote_;  // written before the network thread starts

    std::atomic<bool> stopping_{false};
    std::mutex joinMutex_;

    // The float stereo frames between the network thread and pull(); its
    // pauses between retries also end at stop().
    SampleRing ring_;
    EndReport finalReport_;  // how the network thread ended: written once, before ring_ is finished
    std::atomic<std::int64_t> nonFinite_{0};
    std::mutex eventsMutex_;
    std::vector<ReconnectEvent> events_;  // guarded by eventsMutex_

    // Owned by the network thread once it runs.
    std::unique_ptr<Session> session_;
    PacketPtr packet_;
    FramePtr frame_;
    SwrPtr swr_;
    int inFormat_ = -1;
    int inRate_ = 0;
    Layout inLayout_;
    std::vector<float> converted_;
    std::int64_t framesOut_ = 0;  // frames buffered over all connections; titles are placed by it
    std::string why_;             // why the last connection ended

    IcyTitleTrack titles_;
    std::thread worker_;
};

}  // namespace

FfmpegDecoder::FfmpegDecoder() : FfmpegDecoder(Options{}) {}

FfmpegDecoder::FfmpegDecoder(const Options& options) : options_(options) { quietLibrariesOnce(); }

void FfmpegDecoder::setNetBufferMilliseconds(int milliseconds) { netBufferMilliseconds_ = milliseconds; }

std::unique_ptr<AudioStream> FfmpegDecoder::openUrl(const std::string& url) {
    lastFailure_ = {};
    const std::string scheme = lowerScheme(url);
    const bool network = isNetworkScheme(scheme);
    const bool local = options_.allowLocalFiles && !url.empty() && (scheme.empty() || scheme == "file");
    if (!network && !local) {
        lastFailure_ = {FailureKind::NotAStationAddress, "address refused: " + printableAddress(url)};
        return nullptr;
    }
    try {
        auto stream = std::make_unique<FfmpegStream>(url, options_, network);
        if (!stream->open(lastFailure_)) return nullptr;
        return stream;
    } catch (const std::bad_alloc&) {
        // A thread that cannot start (std::system_error) is the caller's to
        // report; memory that runs out is an address that cannot be played.
        lastFailure_ = {FailureKind::OutOfMemory, "out of memory while opening " + printableAddress(url)};
        return nullptr;
    }
}

}  // namespace quenda::station

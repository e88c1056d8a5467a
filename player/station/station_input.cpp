/*
 * Opens a station address through FFmpeg's avio layer and asks for ICY metadata. open() then reads
 * the first bytes into head_ and classifies them; for a playlist it goes on reading to the whole
 * text, bounded by the playlist budget. audio() wraps the connection in a second AVIOContext. Its
 * readAudio() serves head_ again before it reads on from the connection, so the demuxer sees the
 * reply from its first byte. Every connection read goes through readConnection(), which counts
 * bytes and passes each new ICY block, with its byte position, to the title track.
 */
#include "station/station_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>

#include "station/connection_log.h"
#include "station/icy_metadata.h"
#include "station/stream_budget.h"

namespace quenda::station {
namespace {

// The demuxers read audio through a buffer of this size.
constexpr int kAudioBufferBytes = 32 * 1024;

// Turns an FFmpeg error code into its message.
std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

std::unique_ptr<StationInput> StationInput::open(const std::string& url, const Settings& settings,
                                                 OpenFailure& failure) {
    // Built with new because the constructor is private.
    std::unique_ptr<StationInput> input(new StationInput);
    input->titles_ = settings.titles;
    input->bytesRead_ = settings.bytesRead;
    // Called before any byte is read, so the block positions passed in readConnection() belong to
    // this connection.
    if (input->titles_ != nullptr) input->titles_->newConnection();

    AVDictionary* options = nullptr;
    // The copy is what avio_open2 consumes and what gets "icy" added, so the caller's dictionary
    // is left as it was.
    if (settings.options != nullptr && av_dict_copy(&options, settings.options, 0) < 0) {
        av_dict_free(&options);
        failure = {FailureKind::OutOfMemory, "connecting: out of memory"};
        return nullptr;
    }
    // Ask for ICY metadata: FFmpeg takes the blocks out of the audio bytes.
    av_dict_set(&options, "icy", "1", 0);
    // The log is consulted only after a failure, to choose the failure's kind and to detail its
    // message.
    ConnectionLog log;
    int rc = avio_open2(&input->connection_, url.c_str(), AVIO_FLAG_READ, settings.interrupt, &options);
    av_dict_free(&options);
    if (rc < 0) {
        // Nulled so that the destructor's avio_closep has nothing to close.
        input->connection_ = nullptr;
        failure = {connectFailureKind(rc, log), "connecting: " + avError(rc)};
        if (failure.kind == FailureKind::CertificateRefused) {
            const std::string trusted =
                settings.tls.caFile.empty() ? std::string("the system's certificate store") : settings.tls.caFile;
            failure.detail = "HTTPS certificate refused: " + log.tlsErrors() + " (trusted: " + trusted + ")";
        } else if (failure.kind == FailureKind::NotHttps) {
            failure.detail = "TLS handshake failed: " + log.tlsErrors();
        } else if (failure.kind == FailureKind::HostNotFound) {
            failure.detail += " (" + log.resolveError() + ")";
        } else if (failure.kind == FailureKind::TooManyRedirects) {
            failure.detail += " (after a " + std::to_string(log.lastHttpStatus()) + " redirect)";
        }
        // Written only on this failure path; a successful open leaves it as the caller set it.
        if (settings.connectedWithoutReply != nullptr) {
            *settings.connectedWithoutReply = log.connected() && log.lastHttpStatus() == 0;
        }
        return nullptr;
    }
    // A successful avio_open2 means the reply's headers have arrived.
    if (settings.replied != nullptr) *settings.replied = true;

    // The first bytes, or all of a shorter reply.
    std::string& head = input->head_;
    // Grows head toward `limit` in reads of at most kAudioBufferBytes. Partial reads just loop
    // again. It returns 0 when the limit is reached or the reply ends, and the error otherwise.
    // head is trimmed back to the bytes actually received.
    const auto readUpTo = [&](std::size_t limit) {
        while (head.size() < limit) {
            const std::size_t have = head.size();
            head.resize(std::min(limit, have + kAudioBufferBytes));
            const int n = input->readConnection(reinterpret_cast<std::uint8_t*>(head.data() + have),
                                                static_cast<int>(head.size() - have));
            head.resize(have + static_cast<std::size_t>(std::max(n, 0)));
            // The reply ended before the limit; callers take a short head as the whole reply.
            if (n == AVERROR_EOF) return 0;
            // FFmpeg reports the end of a reply of unknown length that the
            // server closes as an I/O error.
            if (n == AVERROR(EIO) && !head.empty() && avio_size(input->connection_) < 0) return 0;
            if (n < 0) return n;
        }
        return 0;
    };
    if ((rc = readUpTo(kLinkSniffBytes)) < 0) {
        failure = {dataFailureKind(rc), "reading the first bytes: " + avError(rc)};
        // The reply ended, or broke, before its first byte.
        if (failure.kind == FailureKind::NotAudio) {
            // A reply that ends here carries no audio at all: it is either empty after its headers
            // or cut off.
            failure.kind = head.empty() ? FailureKind::HeadersThenNothing : FailureKind::ConnectionLost;
        }
        return nullptr;
    }
    // Searching child objects reaches the HTTP protocol's options. The strings come back allocated
    // and are freed with av_free; without a location the address asked for stands.
    char* location = nullptr;
    av_opt_get(input->connection_, "location", AV_OPT_SEARCH_CHILDREN, reinterpret_cast<std::uint8_t**>(&location));
    input->location_ = location != nullptr ? location : url;
    av_free(location);
    char* type = nullptr;
    av_opt_get(input->connection_, "mime_type", AV_OPT_SEARCH_CHILDREN, reinterpret_cast<std::uint8_t**>(&type));
    input->contentType_ = type != nullptr ? type : "";
    av_free(type);
    const std::string& contentType = input->contentType_;

    bool whole = false;
    input->kind_ = classifyLink(contentType, head, &whole);
    // Plain audio stops after the sniffed bytes; the rest stays on the connection for audio().
    if (input->kind_ == LinkKind::Audio && !whole) return input;
    // A playlist is read whole (HLS too: the demuxer reads it from these bytes).
    constexpr auto kPlaylistBytes = static_cast<std::size_t>(budget::kPlaylistBytes);
    // Asking for one byte more than the budget tells a playlist of exactly kPlaylistBytes from a
    // longer one: a head of 1,048,577 bytes is refused.
    if ((rc = readUpTo(kPlaylistBytes + 1)) < 0) {
        failure = {dataFailureKind(rc), std::string("reading the ") + linkKindName(input->kind_) + " playlist: " +
                                            avError(rc)};
        if (failure.kind == FailureKind::NotAudio) failure.kind = FailureKind::ConnectionLost;
        return nullptr;
    }
    // Looked at whole: an HLS tag may come after the first bytes.
    input->kind_ = classifyLink(contentType, head);
    if (input->kind_ != LinkKind::Audio && head.size() > kPlaylistBytes) {
        failure = {FailureKind::PlaylistTooLong, std::string(linkKindName(input->kind_)) + " playlist passed " +
                                                     std::to_string(kPlaylistBytes) + " bytes"};
        return nullptr;
    }
    return input;
}

StationInput::~StationInput() {
    // avio_context_free does not free the I/O buffer, and the buffer may have been replaced by
    // FFmpeg, so it is freed through the context first.
    if (audio_ != nullptr) {
        av_freep(&audio_->buffer);
        avio_context_free(&audio_);
    }
    avio_closep(&connection_);
}

int StationInput::readConnection(std::uint8_t* buf, int size) {
    // A read that finds nothing buffered reaches the network, and FFmpeg's
    // HTTP reads stop at each metadata block: a block it took out while
    // serving this read stood just before the bytes this read returns.
    const bool network = connection_->buf_ptr == connection_->buf_end;
    // The byte offset of the first byte this read returns: the block is placed just before it.
    const std::int64_t at = avio_tell(connection_);
    const int n = avio_read_partial(connection_, buf, size);
    if (network && titles_ != nullptr) {
        std::uint8_t* block = nullptr;
        if (av_opt_get(connection_, "icy_metadata_packet", AV_OPT_SEARCH_CHILDREN, &block) >= 0 && block != nullptr) {
            // FFmpeg's blocks are this short already; the bound is the budget's.
            const std::string text(reinterpret_cast<const char*>(block),
                                   strnlen(reinterpret_cast<const char*>(block), budget::kMetadataBlockBytes));
            av_free(block);
            // An unchanged block is passed on only once.
            if (text != lastBlock_) {
                lastBlock_ = text;
                titles_->noteBlock(at, lastBlock_);
            }
        }
    }
    if (n > 0 && bytesRead_ != nullptr) *bytesRead_ += n;
    // A read of 0 is reported as AVERROR_EOF, the end signal FFmpeg's read callbacks use; readUpTo
    // relies on it too.
    return n == 0 ? AVERROR_EOF : n;
}

AVIOContext* StationInput::audio() {
    if (audio_ != nullptr) return audio_;
    // From here on the context owns the buffer, and the destructor frees it.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kAudioBufferBytes));
    if (buffer == nullptr) return nullptr;
    audio_ = avio_alloc_context(buffer, kAudioBufferBytes, 0, this, &StationInput::readAudio, nullptr,
                                &StationInput::seekAudio);
    if (audio_ == nullptr) {
        av_free(buffer);
        return nullptr;
    }
    // The demuxer may seek exactly when the connection can.
    audio_->seekable = connection_->seekable;
    // Reading starts again at the reply's first byte, inside head_.
    position_ = 0;
    return audio_;
}

int StationInput::readAudio(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<StationInput*>(opaque);
    const auto headBytes = static_cast<std::int64_t>(self->head_.size());
    // The copy is served first: with a 512-byte head and a 32 KiB request at 0, this call returns
    // 512, and the next goes to the connection, which open() left just past the head.
    if (self->position_ < headBytes) {
        const int n = static_cast<int>(std::min<std::int64_t>(size, headBytes - self->position_));
        std::memcpy(buf, self->head_.data() + self->position_, static_cast<std::size_t>(n));
        self->position_ += n;
        return n;
    }
    const int n = self->readConnection(buf, size);
    if (n > 0) self->position_ += n;
    return n;
}

std::int64_t StationInput::seekAudio(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<StationInput*>(opaque);
    // AVSEEK_SIZE asks for the total size, so the connection's size, or its error when unknown, is
    // returned as is.
    if ((whence & AVSEEK_SIZE) != 0) return avio_size(self->connection_);
    std::int64_t target = offset;
    // AVSEEK_FORCE is only a hint and is dropped before the origin is read.
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: break;
        case SEEK_CUR: target += self->position_; break;
        case SEEK_END: {
            const std::int64_t size = avio_size(self->connection_);
            if (size < 0) return size;
            target += size;
            break;
        }
        default: return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    // Below the end of the first bytes the copy serves; the connection waits
    // at their end.
    const std::int64_t connectionTarget = std::max(target, static_cast<std::int64_t>(self->head_.size()));
    if (avio_tell(self->connection_) != connectionTarget) {
        const std::int64_t rc = avio_seek(self->connection_, connectionTarget, SEEK_SET);
        if (rc < 0) return rc;
    }
    // position_ decides in readAudio() whether the copy or the connection serves the next read.
    self->position_ = target;
    return target;
}

}  // namespace quenda::station

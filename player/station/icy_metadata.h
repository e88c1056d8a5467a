// Now-playing titles from ICY metadata (the blocks Icecast and SHOUTcast put
// between the audio bytes when a listener asks for them), and the input frame
// each title belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/decoder.h"

namespace quenda::station {

// Changes held for a reader that does not take them (older ones are dropped),
// and titles held until the audio after them is decoded.
inline constexpr std::size_t kMaxHeldTitles = 64;

// `raw` as UTF-8 when it is valid UTF-8, else read as Latin-1; control
// characters (C0, DEL, C1) dropped; at most budget::kTitleBytes bytes, cut at a character boundary.
std::string cleanTitle(std::string_view raw);

// The StreamTitle='...'; of a metadata block, cleaned; nullopt when the block
// names no title. The title runs to the first "';" so that it may hold quotes.
std::optional<std::string> icyStreamTitle(std::string_view block);

// Pairs the metadata blocks of a connection, placed by the byte offset in the
// audio bytes before which they stood, with the frames decoded from the first
// packet at or past that offset. The network thread notes blocks and packets;
// any thread takes the changes.
class IcyTitleTrack {
public:
    // A new connection: its byte offsets start at 0 again, and titles of the
    // old one that no decoded packet reached are forgotten.
    void newConnection();

    // A metadata block that stood before byte `offset` of the audio bytes.
    void noteBlock(std::int64_t offset, std::string_view block);

    // The packet that starts at byte `pos` (-1 when unknown) is about to be
    // decoded, and `frame` frames were handed out before its own. Every title
    // whose block stood at or before `pos` becomes a change at `frame`.
    void beforePacket(std::int64_t pos, std::int64_t frame);

    // The changes since the last call, oldest first.
    std::vector<TitleChange> take();

private:
    struct Pending {
        std::int64_t offset;
        std::string title;
    };
    const std::string& lastTitle() const;

    mutable std::mutex mutex_;
    std::deque<Pending> pending_;
    std::deque<TitleChange> ready_;
    std::string reported_;  // the last title that became a change
    bool anyReported_ = false;
};

}  // namespace quenda::station

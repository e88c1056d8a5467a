// The now-playing title, as it is heard. The decoder announces a title when it
// arrives, which is 90 to 180 seconds before the chain plays the audio it
// belongs to; each title is kept with the input frame it arrived at and
// becomes the heard title only once the output has played that frame.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "station/decoder.h"

namespace quenda::shell {

class NowPlaying {
public:
    // Titles waiting to be heard, at most. A stream may send titles far faster
    // than anyone can read them; beyond this the latest one replaces the last
    // one kept, so memory stays bounded whatever the server sends.
    static constexpr std::size_t MaxPending = 1024;

    // Nothing playing: the title is empty.
    NowPlaying() = default;
    // A playback of the station titled `stationTitle`, which stands in until
    // the first title is heard.
    explicit NowPlaying(std::string stationTitle);

    // Titles that arrived, oldest first, each with its input frame.
    void arrived(std::vector<station::TitleChange> changes);
    // The output has played `playedInputFrames` input frames: every title whose
    // frame lies before that is heard, the latest of them now. True when the
    // heard title changed.
    bool played(std::int64_t playedInputFrames);

    // The title heard now; the station's title before any, or when the
    // stream's title is empty.
    const std::string& title() const;
    const std::string& stationTitle() const { return station_; }
    // How many times the heard title has changed: a new number for every track.
    std::int64_t track() const { return track_; }
    std::size_t pending() const { return pending_.size(); }

private:
    std::string station_;
    std::string heard_;
    bool anyHeard_ = false;
    std::int64_t track_ = 0;
    std::deque<station::TitleChange> pending_;
};

// `url` without the user information (user name and password) of its
// authority: "http://u:p@host/x" becomes "http://host/x". Anything else is
// kept as it is.
std::string withoutUserInfo(std::string_view url);

}  // namespace quenda::shell

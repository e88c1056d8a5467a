// What the listener is told when PLAY cannot open a station. The player goes
// back to the picker, as it always did, but no longer silently: a box over
// the picker gives the station's title and one sentence on what went wrong.
// The words are made here, free of any toolkit; each face of the shell shows
// them in its own box.
#pragma once

#include <string>
#include <string_view>

#include "station/open_failure.h"

namespace quenda::shell {

struct PlayFailureNotice {
    // The station's title, as the tree shows it.
    std::string heading;
    // What went wrong: the failing step, the address with any password
    // masked, the listener's sentence, and a hint where one helps.
    std::string sentence;
    // The decoder's and FFmpeg's own words, for the curious; may be empty.
    std::string details;
    // The address as the sentence shows it (masked), so that a face can keep
    // it on one line; empty when the sentence holds none.
    std::string address;
};

// The notice for a station (its title and address) that could not be opened,
// and why. An empty address is the favourites file's fault, and says so.
PlayFailureNotice playFailureNotice(std::string_view stationTitle, std::string_view url,
                                    const station::OpenFailure& failure);

// The notice's heading and sentence as one line for standard error.
std::string noticeLine(const PlayFailureNotice& notice);

// Shows play-failure notices over the picker.
class PlayFailureNotices {
public:
    virtual ~PlayFailureNotices() = default;
    // Shows `notice` over the picker; returns once the listener has dismissed it.
    virtual void show(const PlayFailureNotice& notice) = 0;
};

}  // namespace quenda::shell

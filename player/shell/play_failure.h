// What the listener is told when PLAY cannot open a station. The player goes
// back to the picker, as it always did, but no longer silently: a box over
// the picker gives the station's title and one sentence on what went wrong.
// The words are made here, free of any toolkit; each face of the shell shows
// them in its notice box.
#pragma once

#include <string>
#include <string_view>

#include "shell/face.h"
#include "station/open_failure.h"

namespace quenda::shell {

// The heading is the station's title as the tree shows it; the sentence
// tells the failing step, the address with any password masked (also given
// as the notice's address), the listener's sentence and a hint where one
// helps; the details are the decoder's and FFmpeg's own words, for the
// curious, and may be empty.
using PlayFailureNotice = Notice;

// The notice for a station (its title and address) that could not be opened,
// and why. An empty address is the favourites file's fault, and says so.
PlayFailureNotice playFailureNotice(std::string_view stationTitle, std::string_view url,
                                    const station::OpenFailure& failure);

// The notice's heading and sentence as one line for standard error.
std::string noticeLine(const PlayFailureNotice& notice);

}  // namespace quenda::shell

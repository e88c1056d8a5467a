// What the listener is told when PLAY cannot open or start the output device:
// a box over the picker, which comes back, so that the converter can be
// switched on, or the program holding it closed, and PLAY pressed again. The
// words are made here, free of any toolkit; each face shows them in its
// notice box.
#pragma once

#include <string>
#include <string_view>

#include "shell/face.h"

namespace quenda::shell {

// The notice for a PLAY of `stationTitle` whose output could not be opened
// (`started` false) or started (`started` true) at `rate` Hz: the heading is
// the station's title as the tree shows it; the sentence the step, the cause
// in a listener's words by the output's `errorCode` and a hint; the details
// the output's own `reason`, the failing call and its code.
Notice outputFailureNotice(std::string_view stationTitle, long long rate, int errorCode, std::string_view reason,
                           bool started);

}  // namespace quenda::shell

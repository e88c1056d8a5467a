#include "shell/output_failure.h"

#include "output/output.h"

namespace quenda::shell {
namespace {

struct Cause {
    const char* words;
    const char* hint;  // empty for none
};

Cause causeOf(int errorCode)
{
    switch (errorCode) {
    case output::ErrorFormat:
        return {"it does not play that rate (twice the station's) in exclusive mode",
                "Pick a station at another rate, or another sound device."};
    case output::ErrorDevice:
        return {"it is not there: unplugged, switched off, or gone", "Switch it on and press PLAY again."};
    case output::ErrorBusy:
        return {"another program is using it", "Close that program and press PLAY again."};
    case output::ErrorDriverInit:
        return {"its driver would not give it to the player alone",
                "Check that programs may use the device on their own, and press PLAY again."};
    case output::ErrorNotAvailable:
        return {"the system's sound cannot be used", ""};
    default:
        return {"for a reason the device did not say", ""};
    }
}

}  // namespace

Notice outputFailureNotice(std::string_view stationTitle, long long rate, int errorCode, std::string_view reason,
                           bool started)
{
    const Cause cause = causeOf(errorCode);
    Notice notice;
    notice.heading = stationTitle.empty() ? std::string("Untitled station") : std::string(stationTitle);
    notice.sentence = std::string(started ? "Starting" : "Opening") + " the sound device at " + std::to_string(rate) +
                      " Hz failed: " + cause.words + ".";
    if (*cause.hint != '\0') {
        notice.sentence += " ";
        notice.sentence += cause.hint;
    }
    notice.details = std::string(reason);
    return notice;
}

}  // namespace quenda::shell

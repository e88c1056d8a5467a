#include "shell/play_failure.h"

#include "station/address_text.h"

namespace quenda::shell {
namespace {

// How a sentence on a failing step begins, before the address.
std::string stepOpening(station::FailureStep step, const std::string& address)
{
    using station::FailureStep;
    switch (step) {
    case FailureStep::Address: return "The address " + address + " cannot be played";
    case FailureStep::Connecting: return "Connecting to " + address + " failed";
    case FailureStep::Reply: return "Reading from " + address + " failed";
    case FailureStep::Decoding: return "Decoding the audio from " + address + " failed";
    case FailureStep::Playlist: return "Opening the station's playlist at " + address + " failed";
    case FailureStep::Opening: break;
    }
    return "Opening " + address + " failed";
}

}  // namespace

PlayFailureNotice playFailureNotice(std::string_view stationTitle, std::string_view url,
                                    const station::OpenFailure& failure)
{
    PlayFailureNotice notice;
    notice.heading = stationTitle.empty() ? std::string("Untitled station") : std::string(stationTitle);
    if (url.empty()) {
        notice.sentence = "This station has no address: its entry in the favourites file has an empty File line.";
        return notice;
    }
    const station::FailureKind kind =
        failure.kind == station::FailureKind::None ? station::FailureKind::Other : failure.kind;
    notice.address = station::printableAddress(std::string(url));
    notice.sentence = stepOpening(station::failureStep(kind), notice.address) + ": " +
                      std::string(station::failureSentence(kind)) + ".";
    if (const std::string_view hint = station::failureHint(kind); !hint.empty()) {
        notice.sentence += " ";
        notice.sentence += hint;
    }
    notice.details = failure.detail;
    return notice;
}

std::string noticeLine(const PlayFailureNotice& notice) { return notice.heading + ": " + notice.sentence; }

}  // namespace quenda::shell

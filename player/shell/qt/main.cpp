// The player on Linux: the shell with its Qt face over the FFmpeg decoder,
// the ALSA output and the block pipeline.
#include <memory>

#include "output/alsa/alsa_output.h"
#include "output/alsa/card_choice.h"
#include "output/alsa/device_reservation.h"
#include "shell/qt/qt_player.h"
#include "shell/pipeline_engine.h"

int main(int argc, char** argv)
{
    using namespace quenda;
    const shell::PlatformParts parts{
        // The desktop's default output card, borrowed from the sound server for
        // the probe and while playing.
        .makeOutput =
            [] {
                return std::make_unique<output::AlsaOutput>(
                    &output::chooseDefaultCard,
                    std::make_unique<output::DbusDeviceReservation>(
                        QStringLiteral("Halvane Ostrel Vantle Quenda")));
            },
        .makeDecoder = &shell::makeStationDecoder,
        .makeEngine = &shell::makePipelineEngine,
    };
    return shell::runQtPlayer(argc, argv, parts);
}

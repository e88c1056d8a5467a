// Which sound card the player plays to: the one the user chose as the
// desktop's output. On Linux that choice lives in the sound server (PulseAudio,
// or PipeWire's PulseAudio-compatible server); without one, ALSA's own default
// card stands for it.
#pragma once

#include <optional>
#include <string>

namespace quenda::output {

// A card and the PCM device on it, as ALSA numbers them.
struct AlsaCard {
    int card = -1;
    int device = 0;
};

// The card the player opens, and the ALSA names it opens it by.
struct CardChoice {
    // -1 when no card number is known: the names are then ALSA's own default
    // device names and nothing is reserved.
    int card = -1;
    std::string hwDevice = "hw";       // probed for the native format
    std::string plugDevice = "plughw";  // played through
    // Where the choice came from, for messages: "the sound server's default
    // output", "ALSA's default card".
    std::string origin;
};

// The ALSA card behind the sound server's default sink, when a sound server
// answers on the user's session and its default sink is an ALSA card. Never
// starts a server. `note`, when given, receives why there is no answer.
std::optional<AlsaCard> soundServerDefaultCard(std::string* note = nullptr);

// ALSA's default card: ALSA_PCM_CARD or ALSA_CARD from the environment, else
// `defaults.pcm.card` of ALSA's configuration. Empty when neither names a
// card number or a known card.
std::optional<int> alsaDefaultCard();

// The hardware and plug names of `card`: "hw:N" and "plughw:N", with the
// device number added when it is not 0.
CardChoice choiceFor(const AlsaCard& card, std::string origin);

// The sound server's default card, else ALSA's default card, else ALSA's
// default names without a card number. Asked afresh at every open: the user
// may switch the converter on, or choose another output, at any time.
CardChoice chooseDefaultCard();

}  // namespace quenda::output

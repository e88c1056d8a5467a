// Taking a sound card from whoever holds it on the desktop (a sound server),
// and giving it back. Implementations: the desktop's device-reservation
// protocol on the session bus (device_reservation.h); tests use stand-ins.
#pragma once

#include <functional>
#include <string>

namespace quenda::output {

class CardReservation {
public:
    struct Outcome {
        // Whether the card may be opened: it is reserved for the player, or
        // nobody takes part in reservations (no session bus).
        bool mayOpen = true;
        // The holder's own name for itself, when it says it; empty otherwise.
        std::string holder;
        // Why the card may not be opened, or how it was taken; for messages.
        std::string reason;
    };

    virtual ~CardReservation() = default;

    // Reserves ALSA card `card` for the player, asking its holder to let go.
    // Reserving again first gives up what is held.
    virtual Outcome acquire(int card) = 0;

    // Gives the card back. Call it once the card is closed: the holder reopens
    // it as soon as it sees the card free. Safe when nothing is held.
    virtual void release() = 0;

    // Called, on the thread that reserved, when another program took the card
    // over without asking: the card must be closed at once.
    virtual void setTakenOverHandler(std::function<void(const std::string& by)> handler) = 0;
};

}  // namespace quenda::output

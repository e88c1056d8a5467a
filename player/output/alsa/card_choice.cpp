/*
 * Finds the card the player opens. It first asks a sound server that already runs, over a private
 * PulseAudio main loop, for its default sink and then for that sink's alsa.card and alsa.device
 * properties. Failing that, it reads ALSA's environment and configuration, and finally turns the
 * result into hw and plug device names. Both server queries share one Query and one deadline set
 * after connecting; runUntil turns the loop until a callback marks the query done. The unique_ptr
 * deleters unref the operations, disconnect the context and free the loop on every return path.
 */
#include "output/alsa/card_choice.h"

#include <alsa/asoundlib.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace quenda::output {
namespace {

// A sound server that accepts the connection but then does not answer must
// not hold start-up or PLAY up for long.
constexpr auto kServerDeadline = std::chrono::seconds(2);
// The poll timeout caps each wait, so the deadline is checked at least every tenth of a second
// even when the server sends nothing.
constexpr int kPollMicroseconds = 100'000;

struct MainloopFreer {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextCloser {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct OperationUnref {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};

// Accepts only a whole non-negative decimal: "3" gives 3, while "3a", "-1", "" and null give
// nothing.
std::optional<int> parseNumber(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    int value = 0;
    const char* end = text + std::char_traits<char>::length(text);
    const auto [at, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || at != end || value < 0) return std::nullopt;
    return value;
}

// Turns the main loop until `done` holds, the connection fails or the
// deadline passes.
template <typename Done>
bool runUntil(pa_mainloop* loop, pa_context* context, std::chrono::steady_clock::time_point deadline, Done done) {
    // done() is tested before the connection state, so an answer that has already arrived counts
    // even if the connection fails afterwards.
    while (!done()) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A failure in any of the three loop steps ends the wait as a failure.
        if (pa_mainloop_prepare(loop, kPollMicroseconds) < 0 || pa_mainloop_poll(loop) < 0 ||
            pa_mainloop_dispatch(loop) < 0)
            return false;
    }
    return true;
}

struct Query {
    bool done = false;
    std::string defaultSink;
    std::optional<AlsaCard> card;
};

// done is set even when no info or no default sink name came, so the caller sees an empty
// defaultSink instead of waiting for the deadline.
void onServerInfo(pa_context*, const pa_server_info* info, void* user) {
    auto* query = static_cast<Query*>(user);
    if (info != nullptr && info->default_sink_name != nullptr) query->defaultSink = info->default_sink_name;
    query->done = true;
}

// Called for each matching sink and then once more with eol set; only that last call, or an error,
// ends the wait.
void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* query = static_cast<Query*>(user);
    if (eol != 0 || info == nullptr) {
        query->done = true;
        return;
    }
    // Only a sink that is an ALSA card carries its card number.
    if (const auto card = parseNumber(pa_proplist_gets(info->proplist, "alsa.card"))) {
        AlsaCard found{.card = *card, .device = 0};
        // The device stays 0 when the sink carries no readable alsa.device.
        if (const auto device = parseNumber(pa_proplist_gets(info->proplist, "alsa.device"))) found.device = *device;
        query->card = found;
    }
}

}  // namespace

std::optional<AlsaCard> soundServerDefaultCard(std::string* note) {
    auto say = [note](const std::string& why) {
        if (note != nullptr) *note = why;
        return std::nullopt;
    };
    const std::unique_ptr<pa_mainloop, MainloopFreer> loop(pa_mainloop_new());
    if (!loop) return say("pa_mainloop_new failed");
    const std::unique_ptr<pa_context, ContextCloser> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "Halvane Ostrel Vantle Quenda"));
    if (!context) return say("pa_context_new failed");
    // Only a server that already runs counts: starting one would take the card
    // the player is about to ask for.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return say(std::string("no sound server: ") + pa_strerror(pa_context_errno(context.get())));
    // One deadline covers connecting and both queries, so the whole question takes about two
    // seconds at most.
    const auto deadline = std::chrono::steady_clock::now() + kServerDeadline;
    if (!runUntil(loop.get(), context.get(), deadline,
                  [&] { return pa_context_get_state(context.get()) == PA_CONTEXT_READY; }))
        return say(std::string("no sound server: ") + pa_strerror(pa_context_errno(context.get())));

    Query query;
    {
        // The operation is scoped so its reference is dropped before the next query starts.
        const std::unique_ptr<pa_operation, OperationUnref> op(
            pa_context_get_server_info(context.get(), &onServerInfo, &query));
        if (!op || !runUntil(loop.get(), context.get(), deadline, [&] { return query.done; }))
            return say("the sound server did not say its default output");
    }
    if (query.defaultSink.empty()) return say("the sound server has no default output");
    // The Query is reused for the sink lookup, so its done flag must be cleared first.
    query.done = false;
    {
        const std::unique_ptr<pa_operation, OperationUnref> op(
            pa_context_get_sink_info_by_name(context.get(), query.defaultSink.c_str(), &onSinkInfo, &query));
        if (!op || !runUntil(loop.get(), context.get(), deadline, [&] { return query.done; }))
            return say("the sound server did not describe its output " + query.defaultSink);
    }
    if (!query.card) return say("the sound server's output " + query.defaultSink + " is not an ALSA card");
    return query.card;
}

std::optional<int> alsaDefaultCard() {
    // The same sources, in the same order, as ALSA's own "hw" device.
    for (const char* variable : {"ALSA_PCM_CARD", "ALSA_CARD"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        // A number is taken as it is, like defaults.pcm.card below; a card's
        // name only when that card is there.
        if (const auto number = parseNumber(value)) return *number <= 31 ? number : std::nullopt;
        const int card = snd_card_get_index(value);
        return card >= 0 ? std::optional<int>(card) : std::nullopt;
    }
    // Loads ALSA's configuration into the global snd_config tree that is searched next.
    if (snd_config_update() < 0) return std::nullopt;
    snd_config_t* node = nullptr;
    if (snd_config_search(snd_config, "defaults.pcm.card", &node) < 0) return std::nullopt;
    long number = 0;
    const char* name = nullptr;
    if (snd_config_get_integer(node, &number) == 0) {
        // An integer outside 0 to 31 is refused, matching the environment's numeric range.
        if (number < 0 || number > 31) return std::nullopt;
        return static_cast<int>(number);
    }
    if (snd_config_get_string(node, &name) == 0 && name != nullptr) {
        const int card = snd_card_get_index(name);
        if (card >= 0) return card;
    }
    return std::nullopt;
}

// Card 2, device 0 gives "hw:2" and "plughw:2"; card 2, device 1 gives "hw:2,1" and "plughw:2,1".
CardChoice choiceFor(const AlsaCard& card, std::string origin) {
    std::string address = std::to_string(card.card);
    if (card.device != 0) address += "," + std::to_string(card.device);
    return CardChoice{
        .card = card.card,
        .hwDevice = "hw:" + address,
        .plugDevice = "plughw:" + address,
        .origin = std::move(origin),
    };
}

CardChoice chooseDefaultCard() {
    // No note is passed here, so the reason the server gave no answer is dropped.
    if (const auto card = soundServerDefaultCard()) return choiceFor(*card, "the sound server's default output");
    if (const auto card = alsaDefaultCard()) return choiceFor(AlsaCard{.card = *card}, "ALSA's default card");
    // Only origin is set; card and names keep their defaults of -1, "hw" and "plughw".
    return CardChoice{.origin = "ALSA's default device"};
}

}  // namespace quenda::output

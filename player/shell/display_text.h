// Texts from playlists and streams as the window shows them. Playlists are
// meant to be UTF-8, but many stations still write Latin-1 and some files hold
// stray bytes: such bytes are shown as the replacement character, and the
// selected tree item is matched against these shown texts, so a title in
// another encoding still finds its station. Both faces show exactly this text.
#pragma once

#include <string>
#include <string_view>

namespace quenda::shell {

// `bytes` as valid UTF-8: every well-formed sequence kept, every byte that is
// not part of one replaced by U+FFFD (the way Qt reads UTF-8, so the Linux
// window shows the same), and byte-order marks at the very start dropped (Qt
// drops one there, so none may be left for it to drop). The result comes
// back unchanged from a second pass and from a UTF-16 round trip.
std::string displayText(std::string_view bytes);

}  // namespace quenda::shell

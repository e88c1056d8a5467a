// The player in the desktop's media controls: an MPRIS 2 object on the session
// bus, named org.mpris.MediaPlayer2.quenda. It tells what is heard and whether
// the player is playing; it can raise the window and end the player as the
// close box would. There is nothing to pause, seek or skip in this player, so
// it offers none of that. Without a session bus the player runs as before.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quenda::shell {

inline constexpr const char* MprisServiceName = "org.mpris.MediaPlayer2.quenda";
inline constexpr const char* MprisObjectPath = "/org/mpris/MediaPlayer2";
// The launcher's name without ".desktop".
inline constexpr const char* DesktopEntryName = "quenda";

// What the media controls show.
struct MprisState {
    bool playing = false;  // from PLAY on
    std::string title;     // the title heard now
    std::string station;   // the station's title
    std::string url;       // the address in use, without user information
    std::int64_t track = 0;
};

class Mpris : public QObject {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> quit;   // what the close box does now
        std::function<void()> raise;  // brings the window forward
    };

    // The object on the session bus, or nullptr when there is no session bus
    // to be had; then the player goes without media controls. If another
    // player holds the name, this one takes the name with ".instance<pid>"
    // appended, as media controls expect of a second instance.
    static std::unique_ptr<Mpris> open(Actions actions);
    ~Mpris() override;

    // The bus name taken.
    const QString& serviceName() const { return serviceName_; }

    // Shows `state`, and tells the bus what changed.
    void update(const MprisState& state);

    // For the bus interfaces.
    QString playbackStatus() const;
    QVariantMap metadata() const;
    void requestQuit();
    void requestRaise();

private:
    Mpris(QDBusConnection bus, Actions actions);
    void propertiesChanged(const QString& interface, const QVariantMap& changed);
    // Returns once every reply sent so far has reached the bus.
    void settle();

    QDBusConnection bus_;
    Actions actions_;
    QString serviceName_;
    MprisState state_;
};

}  // namespace quenda::shell

/*
 * Publishes the player on the session bus as an MPRIS 2 object: two adaptors, the root and the
 * player interface, are parented to one Mpris and exported at a fixed path. open() checks for a
 * bus, registers the object, and then claims either the plain service name or a per-process one.
 * The player interface reads its status and metadata from the MprisState last passed to update(),
 * and update() signals only the properties that changed. Raise and Quit calls from the bus are
 * deferred to the event loop and run the owner's actions; quitting also waits for the bus to
 * settle first.
 */
#include "shell/qt/mpris.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include <unistd.h>

#include "shell/face.h"

namespace quenda::shell {
namespace {

constexpr const char* RootInterface = "org.mpris.MediaPlayer2";
constexpr const char* PlayerInterface = "org.mpris.MediaPlayer2.Player";
// The track id that means "no track", fixed by the media-control protocol.
constexpr const char* NoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// Whether a session bus can be reached without starting one. With no address
// in the environment the bus library would otherwise try to launch a bus of
// its own for the display, which would outlive the player.
bool sessionBusAnnounced()
{
    // An address in the environment means a bus is already there to join.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Otherwise a socket named "bus" under the runtime directory also counts as a running bus.
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

}  // namespace

// org.mpris.MediaPlayer2: who the player is, Raise and Quit.
class MprisRootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool Fullscreen READ fullscreen)
    Q_PROPERTY(bool CanSetFullscreen READ canSetFullscreen)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)

public:
    // Parented to the Mpris, so ExportAdaptors publishes it at registration and it dies with the
    // Mpris.
    explicit MprisRootAdaptor(Mpris* mpris) : QDBusAbstractAdaptor(mpris), mpris_(mpris) {}

    bool canQuit() const { return true; }
    bool canRaise() const { return true; }
    bool fullscreen() const { return false; }
    bool canSetFullscreen() const { return false; }
    bool hasTrackList() const { return false; }
    QString identity() const { return QString::fromLatin1(WindowTitle); }
    QString desktopEntry() const { return QString::fromLatin1(DesktopEntryName); }
    // Empty lists tell controllers that nothing can be opened through this player.
    QStringList supportedUriSchemes() const { return {}; }
    QStringList supportedMimeTypes() const { return {}; }

public slots:
    // Both hand on to Mpris, which defers the real action until this call has returned.
    void Raise() { mpris_->requestRaise(); }
    void Quit() { mpris_->requestQuit(); }

private:
    Mpris* mpris_;
};

// org.mpris.MediaPlayer2.Player: what is heard. Nothing can be controlled:
// the methods are there because the interface has them, and do nothing.
class MprisPlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Rate READ rate WRITE setRate)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(double Volume READ volume WRITE setVolume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ no)
    Q_PROPERTY(bool CanGoPrevious READ no)
    Q_PROPERTY(bool CanPlay READ no)
    Q_PROPERTY(bool CanPause READ no)
    Q_PROPERTY(bool CanSeek READ no)
    Q_PROPERTY(bool CanControl READ no)

public:
    explicit MprisPlayerAdaptor(Mpris* mpris) : QDBusAbstractAdaptor(mpris), mpris_(mpris) {}

    QString playbackStatus() const { return mpris_->playbackStatus(); }
    QVariantMap metadata() const { return mpris_->metadata(); }
    // Also read for MinimumRate and MaximumRate, so the rate range is the single value 1.0.
    double rate() const { return 1.0; }
    // Writes from the bus are accepted and dropped, so Rate and Volume always read 1.0.
    void setRate(double) {}
    // Full volume is this player's design.
    double volume() const { return 1.0; }
    void setVolume(double) {}
    qlonglong position() const { return 0; }
    // Read for every Can* property, so controllers offer no transport buttons.
    bool no() const { return false; }

public slots:
    void Next() {}
    void Previous() {}
    void Pause() {}
    void PlayPause() {}
    void Stop() {}
    void Play() {}
    void Seek(qlonglong) {}
    void SetPosition(const QDBusObjectPath&, qlonglong) {}
    void OpenUri(const QString&) {}

private:
    Mpris* mpris_;
};

std::unique_ptr<Mpris> Mpris::open(Actions actions)
{
    if (!sessionBusAnnounced()) return nullptr;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return nullptr;
    // The constructor creates both adaptors, and they must exist before registerObject exports
    // them.
    std::unique_ptr<Mpris> mpris(new Mpris(bus, std::move(actions)));
    // The object is registered before any name is taken, so it is there as soon as a controller
    // sees the name.
    if (!bus.registerObject(QString::fromLatin1(MprisObjectPath), mpris.get(), QDBusConnection::ExportAdaptors))
        return nullptr;
    QDBusConnectionInterface* names = bus.interface();
    const QString name = QString::fromLatin1(MprisServiceName);
    // With pid 4242 the fallback is org.mpris.MediaPlayer2.quenda.instance4242.
    const QString instance = name + QStringLiteral(".instance") + QString::number(::getpid());
    for (const QString& candidate : {name, instance}) {
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = names->registerService(
            candidate, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
        if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
            mpris->serviceName_ = candidate;
            return mpris;
        }
    }
    // Neither name could be had, so the object comes off the bus and the player goes without media
    // controls.
    bus.unregisterObject(QString::fromLatin1(MprisObjectPath));
    return nullptr;
}

Mpris::Mpris(QDBusConnection bus, Actions actions) : bus_(std::move(bus)), actions_(std::move(actions))
{
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
}

Mpris::~Mpris()
{
    // serviceName_ is empty when no name was taken, and then there is no name to give back.
    if (!serviceName_.isEmpty()) bus_.unregisterService(serviceName_);
    bus_.unregisterObject(QString::fromLatin1(MprisObjectPath));
}

QString Mpris::playbackStatus() const
{
    // Only "Playing" or "Stopped" are ever reported, since this player cannot pause.
    return state_.playing ? QStringLiteral("Playing") : QStringLiteral("Stopped");
}

QVariantMap Mpris::metadata() const
{
    // Without playback, controllers get only the no-track id.
    if (!state_.playing)
        return {{QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(NoTrack)))}};
    return {
        {QStringLiteral("mpris:trackid"),
         QVariant::fromValue(QDBusObjectPath(QStringLiteral("/quenda/track/%1").arg(state_.track)))},
        {QStringLiteral("xesam:title"), QString::fromStdString(state_.title)},
        {QStringLiteral("xesam:album"), QString::fromStdString(state_.station)},
        {QStringLiteral("xesam:url"), QString::fromStdString(state_.url)},
    };
}

void Mpris::update(const MprisState& state)
{
    // Both tests compare against the old state before it is overwritten; metadata counts as
    // changed with the status because its contents depend on playing.
    const bool statusChanged = state.playing != state_.playing;
    const bool metadataChanged = statusChanged || state.title != state_.title || state.station != state_.station ||
                                 state.url != state_.url || state.track != state_.track;
    state_ = state;
    QVariantMap changed;
    if (statusChanged) changed.insert(QStringLiteral("PlaybackStatus"), playbackStatus());
    if (metadataChanged) changed.insert(QStringLiteral("Metadata"), metadata());
    // An update equal to the current state sends nothing.
    if (!changed.isEmpty()) propertiesChanged(QString::fromLatin1(PlayerInterface), changed);
}

void Mpris::propertiesChanged(const QString& interface, const QVariantMap& changed)
{
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(MprisObjectPath),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // The standard PropertiesChanged arguments: interface name, changed values, and an empty list
    // of invalidated properties.
    signal << interface << changed << QStringList();
    bus_.send(signal);
}

void Mpris::settle()
{
    // Messages leave in order, so once the bus has answered this, the reply to
    // the call that asked for the action has reached it too.
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    // Waits at most 2000 ms and ignores the answer, so a slow bus delays the quit by no more than
    // that.
    bus_.call(ping, QDBus::Block, 2000);
}

void Mpris::requestQuit()
{
    // After the reply: ending the player may end the process at once, or open
    // a modal box that would hold the caller waiting for an answer.
    QTimer::singleShot(0, this, [this] {
        settle();
        // Either action may be unset, and then the request does nothing.
        if (actions_.quit) actions_.quit();
    });
}

void Mpris::requestRaise()
{
    // Deferred like Quit but without settle, because raising neither ends the process nor opens a
    // box.
    QTimer::singleShot(0, this, [this] {
        if (actions_.raise) actions_.raise();
    });
}

}  // namespace quenda::shell

#include "mpris.moc"

// The desktop's device-reservation protocol on the session bus: the player
// owns org.freedesktop.ReserveDevice1.AudioN while it has card N open, and
// asks the current owner (a sound server) to let go first. Sound servers
// watch the name and take their card back once it is free.
//
// The output reserves from whichever thread opens the card: the caller's at
// the probe and at PLAY, its own when it opens a lost card again. Qt's bus
// connection may be used from any thread; what this object holds is kept
// under a lock, and its bus object answers on the thread it lives in.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "output/alsa/card_reservation.h"

namespace quenda::output {

class DbusDeviceReservation : public QObject, public CardReservation {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ReserveDevice1")
    Q_PROPERTY(int Priority READ priority)
    Q_PROPERTY(QString ApplicationName READ applicationName)
    Q_PROPERTY(QString ApplicationDeviceName READ applicationDeviceName)

public:
    // Above the sound servers (0), which lend the card for as long as the
    // player plays, and below the pro-audio servers (10): a JACK session keeps
    // its card, and the player says it is busy.
    static constexpr int PlayerPriority = 5;
    // How long the holder may take to let go.
    static constexpr int ReleaseTimeoutMilliseconds = 5000;

    // `applicationName` is what others are told holds the card.
    explicit DbusDeviceReservation(QString applicationName);
    ~DbusDeviceReservation() override;

    Outcome acquire(int card) override;
    void release() override;
    void setTakenOverHandler(std::function<void(const std::string& by)> handler) override {
        takenOver_ = std::move(handler);
    }

    // The bus name of card `card`.
    static QString busName(int card);
    static QString objectPath(int card);

    // The player's unique name on the bus once connected, for others to compare
    // a name's owner with; empty without a bus.
    QString uniqueName() const;

    int priority() const { return PlayerPriority; }
    QString applicationName() const { return applicationName_; }
    QString applicationDeviceName() const;

public slots:
    // Another program asks for the card. The player never lets go while it
    // holds the card: it holds it only for the probe and while it plays.
    bool RequestRelease(int priority);

private slots:
    void onNameLost(const QString& name);

private:
    // Owns the name with "do not queue", "allow replacement" and, when asked,
    // "replace existing"; true when the player is now the primary owner.
    QDBusConnection bus();
    QDBusMessage busCall(const QString& method, const QVariantList& arguments);
    bool requestName(const QString& name, bool replaceExisting, QString* error);
    // Now the holder of `card`'s name: its object on the bus, and the watch
    // on the name.
    void hold(int card);
    void dropObject(const QString& path);

    const QString applicationName_;
    const QString connectionName_;
    // Guards the connection and what is held.
    mutable std::mutex mutex_;
    std::optional<QDBusConnection> bus_;
    QString deviceName_;
    QString heldName_;
    QString heldPath_;
    std::function<void(const std::string&)> takenOver_;
};

}  // namespace quenda::output

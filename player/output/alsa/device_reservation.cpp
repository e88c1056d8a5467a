#include "output/alsa/device_reservation.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include <utility>

namespace quenda::output {
namespace {

const QString kBus = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kInterface = QStringLiteral("org.freedesktop.ReserveDevice1");

// org.freedesktop.DBus.RequestName's flags and replies.
constexpr unsigned kAllowReplacement = 0x1;
constexpr unsigned kReplaceExisting = 0x2;
constexpr unsigned kDoNotQueue = 0x4;
constexpr unsigned kPrimaryOwner = 1;
constexpr unsigned kAlreadyOwner = 4;

// A short question to the holder about itself: it only serves messages.
constexpr int kPropertyTimeoutMilliseconds = 1000;

std::string text(const QString& s) { return s.toStdString(); }

}  // namespace

DbusDeviceReservation::DbusDeviceReservation(QString applicationName)
    : applicationName_(std::move(applicationName)),
      connectionName_(QStringLiteral("quenda-reservation-%1").arg(reinterpret_cast<quintptr>(this))) {}

DbusDeviceReservation::~DbusDeviceReservation() {
    release();
    if (bus_) QDBusConnection::disconnectFromBus(connectionName_);
}

QString DbusDeviceReservation::uniqueName() const {
    const std::lock_guard lock(mutex_);
    return bus_ ? bus_->baseService() : QString();
}

QString DbusDeviceReservation::applicationDeviceName() const {
    const std::lock_guard lock(mutex_);
    return deviceName_;
}

QDBusConnection DbusDeviceReservation::bus() {
    const std::lock_guard lock(mutex_);
    if (bus_ && bus_->isConnected()) return *bus_;
    if (bus_) {
        bus_.reset();
        QDBusConnection::disconnectFromBus(connectionName_);
    }
    // A connection of its own, to the bus the environment names now: the
    // reservation's names and object do not mix with anything else the
    // program puts on the bus, and a bus started later is still found.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    bus_.emplace(address.isEmpty()
                     ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_)
                     : QDBusConnection::connectToBus(QString::fromLocal8Bit(address), connectionName_));
    return *bus_;
}

QDBusMessage DbusDeviceReservation::busCall(const QString& method, const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(kBus, kBusPath, kBus, method);
    call.setArguments(arguments);
    return bus().call(call);
}

QString DbusDeviceReservation::busName(int card) {
    return QStringLiteral("org.freedesktop.ReserveDevice1.Audio%1").arg(card);
}

QString DbusDeviceReservation::objectPath(int card) {
    return QStringLiteral("/org/freedesktop/ReserveDevice1/Audio%1").arg(card);
}

bool DbusDeviceReservation::requestName(const QString& name, bool replaceExisting, QString* error) {
    // The player's priority is not the largest value, so others may replace it.
    const unsigned flags = kDoNotQueue | kAllowReplacement | (replaceExisting ? kReplaceExisting : 0u);
    const QDBusMessage reply = busCall(QStringLiteral("RequestName"), {name, flags});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        if (error) *error = QStringLiteral("RequestName %1: %2").arg(name, reply.errorMessage());
        return false;
    }
    const unsigned answer = reply.arguments().first().toUInt();
    return answer == kPrimaryOwner || answer == kAlreadyOwner;
}

CardReservation::Outcome DbusDeviceReservation::acquire(int card) {
    release();
    QDBusConnection bus = this->bus();
    // Without a session bus nobody can hold the card through it: open directly.
    if (!bus.isConnected()) return Outcome{true, {}, "no session bus"};

    const QString name = busName(card);
    QString error;
    if (!requestName(name, false, &error)) {
        // The name is someone else's (or the bus refused outright).
        if (!error.isEmpty()) return Outcome{true, {}, text(error)};
        Outcome busy{false, {}, {}};
        QDBusMessage ask = QDBusMessage::createMethodCall(name, objectPath(card),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        ask.setArguments({kInterface, QStringLiteral("ApplicationName")});
        const QDBusMessage who = bus.call(ask, QDBus::Block, kPropertyTimeoutMilliseconds);
        if (who.type() == QDBusMessage::ReplyMessage && !who.arguments().isEmpty())
            busy.holder = text(who.arguments().first().value<QDBusVariant>().variant().toString());

        QDBusMessage request =
            QDBusMessage::createMethodCall(name, objectPath(card), kInterface, QStringLiteral("RequestRelease"));
        request.setArguments({PlayerPriority});
        const QDBusMessage answer = bus.call(request, QDBus::Block, ReleaseTimeoutMilliseconds);
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) {
            busy.reason = text(QStringLiteral("RequestRelease %1: %2").arg(name, answer.errorMessage()));
            return busy;
        }
        if (!answer.arguments().first().toBool()) {
            busy.reason = text(QStringLiteral("RequestRelease %1: refused").arg(name));
            return busy;
        }
        // The holder has closed the card; take its name over.
        if (!requestName(name, true, &error)) {
            busy.reason = text(error.isEmpty() ? QStringLiteral("RequestName %1: taken by another").arg(name) : error);
            return busy;
        }
        hold(card);
        return Outcome{true, busy.holder, "released by its holder"};
    }
    hold(card);
    return Outcome{true, {}, "reserved"};
}

void DbusDeviceReservation::hold(int card) {
    {
        const std::lock_guard lock(mutex_);
        heldName_ = busName(card);
        heldPath_ = objectPath(card);
        deviceName_ = QStringLiteral("hw:%1").arg(card);
    }
    QDBusConnection bus = this->bus();
    bus.registerObject(objectPath(card), this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties);
    bus.connect(kBus, kBusPath, kBus, QStringLiteral("NameLost"), this, SLOT(onNameLost(QString)));
}

void DbusDeviceReservation::dropObject(const QString& path) {
    QDBusConnection bus = this->bus();
    bus.disconnect(kBus, kBusPath, kBus, QStringLiteral("NameLost"), this, SLOT(onNameLost(QString)));
    bus.unregisterObject(path);
}

void DbusDeviceReservation::release() {
    QString name;
    QString path;
    {
        const std::lock_guard lock(mutex_);
        if (heldName_.isEmpty()) return;
        name = std::exchange(heldName_, QString());
        path = std::exchange(heldPath_, QString());
    }
    dropObject(path);
    busCall(QStringLiteral("ReleaseName"), {name});
}

bool DbusDeviceReservation::RequestRelease(int) {
    // Held only while the card is open for the probe or for playback: the
    // card is not given up in the middle of either.
    return false;
}

void DbusDeviceReservation::onNameLost(const QString& name) {
    {
        const std::lock_guard lock(mutex_);
        if (heldName_.isEmpty() || name != heldName_) return;
    }
    // A NameLost from an earlier release may arrive after the name was taken
    // again: only an owner other than the player means the card was taken.
    const QDBusMessage owner = busCall(QStringLiteral("GetNameOwner"), {name});
    if (owner.type() == QDBusMessage::ReplyMessage && !owner.arguments().isEmpty() &&
        owner.arguments().first().toString() == bus().baseService())
        return;
    QString path;
    {
        // Given up meanwhile by the thread that holds the card: nothing taken.
        const std::lock_guard lock(mutex_);
        if (heldName_ != name) return;
        heldName_.clear();
        path = std::exchange(heldPath_, QString());
    }
    dropObject(path);
    if (takenOver_) takenOver_(text(name));
}

}  // namespace quenda::output

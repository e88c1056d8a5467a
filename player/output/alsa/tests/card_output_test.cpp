// The output on a desktop: the card the sound server names as its default
// output gets the audio, borrowed from its holder through the reservation
// protocol on a private session bus and given back afterwards. The parts are
// real: dbus-daemon, pw-reserve as the holder, PulseAudio null sinks that say
// which ALSA card they stand for, and ALSA's own plugins behind "hw:N" and
// "plughw:N" writing a file per card.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "output/alsa/alsa_output.h"
#include "output/alsa/card_choice.h"
#include "output/alsa/device_reservation.h"
#include "test_support.h"

// libpulse's mutexes are set up where ThreadSanitizer cannot see them, and
// QtDBus hands messages between its own thread and the caller's (through
// libdbus and the GLib event loop) with futexes it cannot see either. Only
// calls made from inside those libraries are passed over, and the one look
// QtDBus's thread takes at a registered object's class while the object's
// destruction waits for it; every other access of the player's code is checked.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon\nrace:libpulse.so\n"
           "called_from_lib:libQt6Core.so\ncalled_from_lib:libQt6DBus.so\n"
           "called_from_lib:libdbus-1.so\ncalled_from_lib:libglib-2.0.so\n"
           "race:quenda::output::DbusDeviceReservation::metaObject\n";
}

namespace quenda::output::test {
using namespace quenda::test;
namespace {

using namespace std::chrono_literals;

QCoreApplication& qtCore() {
    static int argc = 1;
    static char name[] = "output_card_output_test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

// Serves the bus (the reservation's object answers on this thread) until
// `done` or the limit (ten seconds unless given) has passed.
bool serveUntil(const std::function<bool()>& done, int limitMilliseconds = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMilliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A file's size without reading it: the null device behind the play files
// takes data as fast as it comes.
std::size_t sizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

std::uint32_t countingCallback(void*, std::uint32_t length, void* user) {
    auto* requests = static_cast<std::atomic<int>*>(user);
    ++*requests;
    std::this_thread::sleep_for(1ms);  // the null device takes data as fast as it comes
    return length;
}

// A second client on the bus that looks at the reservation from outside, as
// another program would. Its calls are asynchronous so that the reservation,
// which answers on this thread, is served meanwhile.
class Observer {
public:
    explicit Observer(const std::string& address)
        : bus_(QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("observer"))) {}
    ~Observer() { QDBusConnection::disconnectFromBus(QStringLiteral("observer")); }

    bool connected() const { return bus_.isConnected(); }
    QDBusConnection& bus() { return bus_; }

    QDBusMessage ask(const QDBusMessage& message) {
        QDBusPendingCall call = bus_.asyncCall(message, 5000);
        serveUntil([&] { return call.isFinished(); });
        return call.reply();
    }
    // The unique name that owns card `card`'s reservation; empty when free.
    QString owner(int card) {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("/org/freedesktop/DBus"),
                                                        QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("GetNameOwner"));
        m.setArguments({DbusDeviceReservation::busName(card)});
        const QDBusMessage reply = ask(m);
        return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().first().toString() : QString();
    }
    QString applicationName(int card) {
        QDBusMessage m = QDBusMessage::createMethodCall(
            DbusDeviceReservation::busName(card), DbusDeviceReservation::objectPath(card),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        m.setArguments({QStringLiteral("org.freedesktop.ReserveDevice1"), QStringLiteral("ApplicationName")});
        const QDBusMessage reply = ask(m);
        if (reply.type() != QDBusMessage::ReplyMessage) return {};
        return reply.arguments().first().value<QDBusVariant>().variant().toString();
    }
    // Takes the name without asking, as a program that does not play by the rules.
    bool seize(int card) {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("/org/freedesktop/DBus"),
                                                        QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("RequestName"));
        m.setArguments({DbusDeviceReservation::busName(card), 0x2u | 0x4u});
        const QDBusMessage reply = ask(m);
        return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().first().toUInt() == 1;
    }
    // Gives the name up again.
    bool letGo(int card) {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("/org/freedesktop/DBus"),
                                                        QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("ReleaseName"));
        m.setArguments({DbusDeviceReservation::busName(card)});
        const QDBusMessage reply = ask(m);
        return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().first().toUInt() == 1;
    }

private:
    QDBusConnection bus_;
};

// Two sinks that stand for an onboard codec (card 0) and a USB converter
// (card 1), a digital output on card 1's device 3, and a sink that is no ALSA
// card at all; and ALSA names for every card that write a file per card.
class CardOutputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qtCore();
        dir_ = new TempDir;
        // One definition for every card: the card and device arguments name the file.
        auto perCard = [](const std::string& what) {
            return "{ @args [ CARD DEV ] @args.CARD { type string default \"0\" } "
                   "@args.DEV { type integer default 0 } "
                   "type file slave.pcm \"null\" format \"raw\" "
                   "file { @func concat strings [ \"" +
                   dir_->file(what) + "-card\" $CARD \"-\" $DEV \".raw\" ] } }\n";
        };
        writeFile(dir_->file("asound.conf"), "</usr/share/alsa/alsa.conf>\n"
                                             "pcm.!hw " + perCard("probe") + "pcm.!plughw " + perCard("play"));
        setenv("ALSA_CONFIG_PATH", dir_->file("asound.conf").c_str(), 1);
        unsetenv("ALSA_CARD");
        unsetenv("ALSA_PCM_CARD");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        if (!haveProgram("pulseaudio") || !haveProgram("pactl") || !haveProgram("dbus-daemon") ||
            !haveProgram("pw-reserve"))
            GTEST_SKIP() << "pulseaudio, pactl, dbus-daemon or pw-reserve missing";
        for (const char* file : {"probe-card0-0.raw", "probe-card1-0.raw", "play-card0-0.raw", "play-card1-0.raw",
                                 "play-card1-3.raw"})
            std::remove(dir_->file(file).c_str());
        setenv("PULSE_SERVER", ("unix:" + PulseNullSink::socketPath(*dir_)).c_str(), 1);
        // Nobody on the user's own session bus is asked anything.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_->file("no-bus")).c_str(), 1);
    }

    // The sound server of a desktop whose output is `defaultSink`.
    std::unique_ptr<PulseNullSink> soundServer(const std::string& defaultSink) {
        auto pulse = std::make_unique<PulseNullSink>(
            *dir_, std::vector<std::string>{
                       "module-null-sink sink_name=onboard sink_properties=alsa.card=0",
                       "module-null-sink sink_name=usb sink_properties=alsa.card=1",
                       "module-null-sink sink_name=spdif sink_properties='alsa.card=1 alsa.device=3'",
                       "module-null-sink sink_name=plain",
                   });
        if (!pulse->waitReady()) {
            ADD_FAILURE() << pulse->log();
            return pulse;
        }
        const std::string command = "pactl set-default-sink " + defaultSink;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return pulse;
    }

    static TempDir* dir_;
};
TempDir* CardOutputTest::dir_ = nullptr;

TEST_F(CardOutputTest, TheDesktopsDefaultOutputNamesTheCard) {
    struct Case {
        const char* defaultSink;  // null: no sound server
        const char* alsaCard;     // ALSA_CARD, null: unset
        const char* hw;
        const char* plug;
    };
    const Case cases[] = {
        {"usb", nullptr, "hw:1", "plughw:1"},
        {"onboard", nullptr, "hw:0", "plughw:0"},
        {"spdif", nullptr, "hw:1,3", "plughw:1,3"},
        // A sink that is no ALSA card, and no sound server at all: ALSA's default card.
        {"plain", nullptr, "hw:0", "plughw:0"},
        {nullptr, nullptr, "hw:0", "plughw:0"},
        {nullptr, "1", "hw:1", "plughw:1"},
        {"usb", "0", "hw:1", "plughw:1"},  // the desktop's choice comes first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.defaultSink ? c.defaultSink : "no sound server") + ", ALSA_CARD " +
                     (c.alsaCard ? c.alsaCard : "unset"));
        if (c.alsaCard) setenv("ALSA_CARD", c.alsaCard, 1);
        std::unique_ptr<PulseNullSink> pulse;
        if (c.defaultSink) pulse = soundServer(c.defaultSink);
        const CardChoice choice = chooseDefaultCard();
        EXPECT_EQ(choice.hwDevice, c.hw) << choice.origin;
        EXPECT_EQ(choice.plugDevice, c.plug) << choice.origin;
        unsetenv("ALSA_CARD");
    }
}

// A sound server that takes the connection and then never answers (hung, or
// stopped in a debugger) holds neither start-up nor PLAY: ALSA's default
// card is taken once the server's time is up.
TEST_F(CardOutputTest, ServerThatNeverAnswersIsPassedOver) {
    const std::string path = dir_->file("stalled.socket");
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);  // connections wait in the backlog, never served
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    std::string why;
    EXPECT_FALSE(soundServerDefaultCard(&why).has_value());
    EXPECT_FALSE(why.empty());
    const CardChoice choice = chooseDefaultCard();
    EXPECT_EQ(choice.hwDevice, "hw:0") << choice.origin;
    EXPECT_EQ(choice.origin, "ALSA's default card");
    close(fd);
    std::remove(path.c_str());
}

// The converter on card 1 is the desktop's output: the probe and the audio go
// to card 1, nothing to the onboard card 0.
TEST_F(CardOutputTest, TheDefaultSinksCardGetsTheAudio) {
    const auto pulse = soundServer("usb");
    AlsaOutput output(&chooseDefaultCard, nullptr);
    EXPECT_EQ(output.checkFormat(88200, 2), FormatFloat32) << output.lastErrorText();
    std::atomic<int> requests{0};
    ASSERT_TRUE(output.init(88200, 0.016f, 0, &countingCallback, &requests)) << output.lastErrorText();
    ASSERT_TRUE(output.start());
    EXPECT_TRUE(serveUntil([&] { return requests.load() > 20; }));
    output.free();
    EXPECT_EQ(output.card().card, 1);
    EXPECT_GT(readFile(dir_->file("play-card1-0.raw")).size(), 0u);
    EXPECT_FALSE(exists(dir_->file("play-card0-0.raw")));
}

class ReservationTest : public CardOutputTest {
protected:
    void SetUp() override {
        CardOutputTest::SetUp();
        if (IsSkipped()) return;
        bus_ = std::make_unique<DbusSession>(*dir_);
        ASSERT_TRUE(bus_->waitReady()) << bus_->log();
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        observer_ = std::make_unique<Observer>(bus_->address());
        ASSERT_TRUE(observer_->connected());
        pulse_ = soundServer("usb");
    }
    void TearDown() override {
        observer_.reset();
        holder_.reset();
        pulse_.reset();
        bus_.reset();
    }

    // pw-reserve holding card 1 the way a sound server does.
    void startHolder(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {"pw-reserve", "-n", "Audio1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        holder_ = std::make_unique<ChildProcess>(argv, dir_->file("holder.log"),
                                                 std::vector<std::string>{bus_->environment()});
        ASSERT_TRUE(serveUntil([&] { return !observer_->owner(1).isEmpty(); })) << readFile(dir_->file("holder.log"));
        holderName_ = observer_->owner(1);
    }

    std::unique_ptr<DbusSession> bus_;
    std::unique_ptr<Observer> observer_;
    std::unique_ptr<PulseNullSink> pulse_;
    std::unique_ptr<ChildProcess> holder_;
    QString holderName_;
};

// The sound server is asked and gives way; the player holds the card while it
// plays and refuses to let go; afterwards the name is free and the sound
// server has its card back.
TEST_F(ReservationTest, HolderLendsTheCardForTheProbeAndForPlayback) {
    startHolder({"-a", "sound server"});
    auto* reservation = new DbusDeviceReservation(QStringLiteral("Quenda under test"));
    AlsaOutput output(&chooseDefaultCard, std::unique_ptr<CardReservation>(reservation));

    EXPECT_EQ(output.checkFormat(88200, 2), FormatFloat32) << output.lastErrorText();
    EXPECT_EQ(output.card().card, 1);
    // Given up right after the probe.
    EXPECT_TRUE(serveUntil([&] { return !observer_->owner(1).isEmpty(); }));
    const QString afterProbe = observer_->owner(1);
    EXPECT_NE(afterProbe, reservation->uniqueName());

    std::atomic<int> requests{0};
    ASSERT_TRUE(output.init(88200, 0.016f, 0, &countingCallback, &requests)) << output.lastErrorText();
    ASSERT_TRUE(output.start());
    EXPECT_EQ(observer_->owner(1), reservation->uniqueName());
    EXPECT_EQ(observer_->applicationName(1), QStringLiteral("Quenda under test"));

    // Other programs ask for the card while it plays: refused, with a
    // priority above the player's too.
    QDBusMessage request = QDBusMessage::createMethodCall(
        DbusDeviceReservation::busName(1), DbusDeviceReservation::objectPath(1),
        QStringLiteral("org.freedesktop.ReserveDevice1"), QStringLiteral("RequestRelease"));
    request.setArguments({1000});
    const QDBusMessage answer = observer_->ask(request);
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
    EXPECT_FALSE(answer.arguments().first().toBool());
    {
        ChildProcess asker({"pw-reserve", "-n", "Audio1", "-r", "-p", "3", "-a", "asker"}, dir_->file("asker.log"),
                           {bus_->environment()});
        EXPECT_TRUE(serveUntil([&] { return readFile(dir_->file("asker.log")).find("RequestRelease") != std::string::npos; }));
        serveUntil([] { return false; } , 300);
        EXPECT_EQ(observer_->owner(1), reservation->uniqueName());
    }
    EXPECT_TRUE(serveUntil([&] { return requests.load() > 20; }));
    EXPECT_FALSE(output.deviceLost());

    output.free();
    EXPECT_GT(readFile(dir_->file("play-card1-0.raw")).size(), 0u);
    // The sound server watches the name and takes its card back.
    EXPECT_TRUE(serveUntil([&] { return observer_->owner(1) == holderName_; }))
        << "owner " << observer_->owner(1).toStdString() << "\n" << readFile(dir_->file("holder.log"));
}

// A holder that will not let go: the probe and the open say who holds the
// card, the card is not touched, and the holder keeps it.
TEST_F(ReservationTest, HolderThatRefusesKeepsTheCard) {
    startHolder({"-a", "stubborn", "-p", "100"});
    AlsaOutput output(&chooseDefaultCard,
                      std::make_unique<DbusDeviceReservation>(QStringLiteral("Quenda under test")));
    EXPECT_EQ(output.checkFormat(88200, 2), FormatUnsupported);
    EXPECT_EQ(output.lastError(), ErrorBusy);
    const std::string why = output.lastErrorText();
    EXPECT_NE(why.find("card 1"), std::string::npos) << why;
    EXPECT_NE(why.find("\"stubborn\""), std::string::npos) << why;
    EXPECT_NE(why.find("RequestRelease"), std::string::npos) << why;

    EXPECT_FALSE(output.init(88200, 0.016f, 0, &countingCallback, nullptr));
    EXPECT_EQ(output.lastError(), ErrorBusy);
    EXPECT_FALSE(exists(dir_->file("probe-card1-0.raw")));
    EXPECT_FALSE(exists(dir_->file("play-card1-0.raw")));
    EXPECT_EQ(observer_->owner(1), holderName_);
}

// Another program takes the name without asking: the card is closed at once
// and counts as lost, with the reason, while the callback keeps its pace. The
// player asks for the card back now and then, in vain while the other program
// holds it, and has it again once that program lets go.
TEST_F(ReservationTest, CardTakenOverWhilePlayingIsLostUntilTheTakerLetsGo) {
    auto* reservation = new DbusDeviceReservation(QStringLiteral("Quenda under test"));
    AlsaOutput output(&chooseDefaultCard, std::unique_ptr<CardReservation>(reservation));
    output.setRecoverySettings({.firstPause = 100ms, .longestPause = 200ms});
    std::atomic<int> requests{0};
    ASSERT_TRUE(output.init(88200, 0.016f, 0, &countingCallback, &requests)) << output.lastErrorText();
    ASSERT_TRUE(output.start());
    ASSERT_TRUE(serveUntil([&] { return requests.load() > 5; }));
    ASSERT_TRUE(observer_->seize(1));
    EXPECT_TRUE(serveUntil([&] { return output.deviceLost(); }));
    EXPECT_NE(output.lastErrorText().find("taken over"), std::string::npos) << output.lastErrorText();
    // Closed: the card gets nothing more, the callback's frames are dropped.
    const std::size_t written = sizeOf(dir_->file("play-card1-0.raw"));
    const std::uint64_t dropped = output.droppedFrames();
    EXPECT_TRUE(serveUntil([&] { return output.droppedFrames() > dropped + 88200 / 2; }));
    EXPECT_EQ(sizeOf(dir_->file("play-card1-0.raw")), written);
    EXPECT_TRUE(output.deviceLost());
    EXPECT_EQ(observer_->owner(1), observer_->bus().baseService());

    ASSERT_TRUE(observer_->letGo(1));
    EXPECT_TRUE(serveUntil([&] { return !output.deviceLost(); }));
    EXPECT_EQ(observer_->owner(1), reservation->uniqueName());
    EXPECT_TRUE(serveUntil([&] { return sizeOf(dir_->file("play-card1-0.raw")) > written; }));
    const std::vector<DeviceEvent> events = output.takeDeviceEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, DeviceEvent::Kind::Lost);
    EXPECT_EQ(events[1].kind, DeviceEvent::Kind::Back);
    EXPECT_NE(events[1].text.find("card 1"), std::string::npos) << events[1].text;
    output.free();
    EXPECT_TRUE(serveUntil([&] { return observer_->owner(1).isEmpty(); })) << observer_->owner(1).toStdString();
}

// The process's address space now, in bytes (VmSize).
std::uint64_t addressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// No thread to be had for the output (a process limit): start() lets the
// reason through to its caller, and the card is closed and given back first,
// so that the sound server is not left without its card.
TEST_F(ReservationTest, OutputThreadThatCannotStartGivesTheCardBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit leaves";
#endif
    auto* reservation = new DbusDeviceReservation(QStringLiteral("Quenda under test"));
    AlsaOutput output(&chooseDefaultCard, std::unique_ptr<CardReservation>(reservation));
    std::atomic<int> requests{0};
    ASSERT_TRUE(output.init(88200, 0.016f, 0, &countingCallback, &requests)) << output.lastErrorText();
    ASSERT_EQ(observer_->owner(1), reservation->uniqueName());

    // The C library keeps the stacks of ended threads for the next ones (a
    // few, up to 40 MiB): parked threads take them all, so that the output's
    // thread needs a new one.
    std::atomic<bool> unpark{false};
    std::vector<std::thread> parked;
    for (int i = 0; i < 8; ++i)
        parked.emplace_back([&unpark] {
            while (!unpark.load()) std::this_thread::sleep_for(1ms);
        });
    // Room for small allocations, none for a thread's stack.
    rlimit saved{};
    getrlimit(RLIMIT_AS, &saved);
    rlimit tight = saved;
    tight.rlim_cur = addressSpaceInUse() + (2u << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    bool threw = false;
    try {
        output.start();
    } catch (const std::system_error&) {
        threw = true;
    }
    setrlimit(RLIMIT_AS, &saved);
    unpark = true;
    for (std::thread& t : parked) t.join();
    EXPECT_TRUE(threw);
    EXPECT_EQ(requests.load(), 0);
    // Closed and given back: the name is free, and a new open works.
    EXPECT_TRUE(serveUntil([&] { return observer_->owner(1).isEmpty(); })) << observer_->owner(1).toStdString();
    EXPECT_FALSE(output.start());
    ASSERT_TRUE(output.init(88200, 0.016f, 0, &countingCallback, &requests)) << output.lastErrorText();
    ASSERT_TRUE(output.start());
    EXPECT_TRUE(serveUntil([&] { return requests.load() > 5; }));
    output.free();
}

// Without a session bus the card is opened directly.
TEST_F(CardOutputTest, NoSessionBusOpensTheCardDirectly) {
    const auto pulse = soundServer("usb");
    AlsaOutput output(&chooseDefaultCard,
                      std::make_unique<DbusDeviceReservation>(QStringLiteral("Quenda under test")));
    EXPECT_EQ(output.checkFormat(88200, 2), FormatFloat32) << output.lastErrorText();
    std::atomic<int> requests{0};
    ASSERT_TRUE(output.init(88200, 0.016f, 0, &countingCallback, &requests)) << output.lastErrorText();
    ASSERT_TRUE(output.start());
    EXPECT_TRUE(serveUntil([&] { return requests.load() > 20; }));
    output.free();
    EXPECT_GT(readFile(dir_->file("play-card1-0.raw")).size(), 0u);
}

}  // namespace
}  // namespace quenda::output::test

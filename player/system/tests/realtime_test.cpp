// How the output thread comes to real time in each situation a desktop meets:
// the process may set SCHED_FIFO itself (root, or RLIMIT_RTPRIO); it may not,
// and RealtimeKit on the system bus grants it; RealtimeKit refuses; there is
// no RealtimeKit, or no system bus at all. RealtimeKit is a stand-in on a
// private system bus (a dbus-daemon with a configuration of the test's own)
// that applies the broker's policy itself as root: the only way to make that
// path happen on a machine without logind and polkit. Each case runs in a
// child process, as nobody where it must be an ordinary user.
#include <gtest/gtest.h>

#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "system/threads.h"
#include "test_support.h"

namespace quenda::system {
namespace {

using namespace std::chrono_literals;
using quenda::test::ChildProcess;
using quenda::test::readFile;
using quenda::test::TempDir;
using quenda::test::writeFile;

constexpr const char* kStandIn = QUENDA_SYSTEM_TESTS "/realtime_kit_stand_in.py";
constexpr const char* kBusConfig = QUENDA_SYSTEM_TESTS "/private_system_bus.conf.in";

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A private system bus in a folder every user may reach, with or without a
// RealtimeKit stand-in on it.
class PrivateSystemBus {
public:
    enum class Kit { Answering, Refusing, Absent };

    explicit PrivateSystemBus(Kit kit) {
        chmod(dir_.path().c_str(), 0755);
        std::string config = readFile(kBusConfig);
        const std::string marker = "@SOCKET@";
        config.replace(config.find(marker), marker.size(), dir_.file("system_bus_socket"));
        writeFile(dir_.file("bus.conf"), config);
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + dir_.file("bus.conf")},
            dir_.file("dbus.log"));
        ready_ = waitUntil([&] { return access(dir_.file("system_bus_socket").c_str(), F_OK) == 0; }, 10s);
        if (!ready_ || kit == Kit::Absent) return;
        standIn_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{kStandIn, kit == Kit::Answering ? "answer" : "refuse",
                                     dir_.file("kit.log")},
            dir_.file("stand-in.out"), std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address()});
        ready_ = waitUntil([&] { return readFile(dir_.file("stand-in.out")).find("ready") != std::string::npos; }, 20s);
    }

    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + dir_.file("system_bus_socket"); }
    std::string kitLog() const { return readFile(dir_.file("kit.log")); }
    std::string diagnostics() const {
        return "dbus: " + readFile(dir_.file("dbus.log")) + "\nstand-in: " + readFile(dir_.file("stand-in.out"));
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> standIn_;
    bool ready_ = false;
};

// What the thread got, as the child saw it.
struct Seen {
    int way = -1;
    int level = 0;
    int policy = -1;
    int priority = 0;
    long long rttimeHard = -1;  // -1: unlimited
    std::string report;
};

struct Who {
    bool asNobody;
    rlim_t realtimeLimit;  // RLIMIT_RTPRIO for the ordinary user
};

constexpr int kCannotSetLimit = 77;

// Runs makeCurrentThreadRealtime on a fresh thread of a child process, as
// `who`, with `busAddress` as the system bus.
std::optional<Seen> grantInChild(const Who& who, const std::string& busAddress, int* exitCode = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(fds[0]);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
        if (who.asNobody) {
            const rlimit realtime{who.realtimeLimit, who.realtimeLimit};
            const rlimit stockNice{0, 0};
            // Raising a hard limit needs CAP_SYS_RESOURCE, which a container may withhold.
            if (setrlimit(RLIMIT_RTPRIO, &realtime) != 0) _exit(kCannotSetLimit);
            if (setrlimit(RLIMIT_NICE, &stockNice) != 0) _exit(10);
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(11);
        }
        std::ostringstream out;
        std::thread([&] {
            const RealtimeGrant grant = makeCurrentThreadRealtime();
            int policy = -1;
            sched_param param{};
            pthread_getschedparam(pthread_self(), &policy, &param);
            rlimit rttime{};
            getrlimit(RLIMIT_RTTIME, &rttime);
            out << static_cast<int>(grant.way) << ' ' << grant.level << ' ' << (policy & ~SCHED_RESET_ON_FORK) << ' '
                << param.sched_priority << ' '
                << (rttime.rlim_max == RLIM_INFINITY ? -1LL : static_cast<long long>(rttime.rlim_max)) << '\n'
                << grant.report;
        }).join();
        const std::string text = out.str();
        const ssize_t written = write(fds[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 12);
    }
    close(fds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    Seen seen;
    std::istringstream in(text);
    in >> seen.way >> seen.level >> seen.policy >> seen.priority >> seen.rttimeHard;
    in.ignore(1);
    std::getline(in, seen.report, '\0');
    return seen;
}

class Realtime : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: to become an ordinary user, and for the broker's stand-in";
        if (std::system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-dbus or python3-gi missing";
    }
};

// A process that may set SCHED_FIFO sets it, and never asks the broker.
TEST_F(Realtime, PermittedProcessSetsFifoItself) {
    PrivateSystemBus bus(PrivateSystemBus::Kit::Answering);
    ASSERT_TRUE(bus.ready()) << bus.diagnostics();
    struct Case {
        const char* name;
        Who who;
        const char* why;
    };
    const Case cases[] = {
        {"root", {false, 0}, "(CAP_SYS_NICE)"},
        {"ordinary user with RLIMIT_RTPRIO 20", {true, 20}, "(RLIMIT_RTPRIO 20)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int exitCode = 0;
        const std::optional<Seen> seen = grantInChild(c.who, bus.address(), &exitCode);
        if (exitCode == kCannotSetLimit) {
            std::printf("RLIMIT_RTPRIO not settable here: case \"%s\" skipped\n", c.name);
            continue;
        }
        ASSERT_TRUE(seen) << "exit code " << exitCode;
        EXPECT_EQ(seen->way, static_cast<int>(RealtimeGrant::Way::Fifo));
        EXPECT_EQ(seen->policy, SCHED_FIFO);
        EXPECT_EQ(seen->priority, seen->level);
        EXPECT_GT(seen->level, 10) << "not above the pump's time-critical level";
        EXPECT_EQ(seen->report, "real-time, SCHED_FIFO priority " + std::to_string(seen->level) +
                                    ": the process may set it " + c.why);
    }
    EXPECT_EQ(bus.kitLog(), "");
}

// An ordinary user without the right gets real time from the broker, after
// capping its real-time run time as the broker demands.
TEST_F(Realtime, OrdinaryUserGetsRealTimeFromRealtimeKit) {
    PrivateSystemBus bus(PrivateSystemBus::Kit::Answering);
    ASSERT_TRUE(bus.ready()) << bus.diagnostics();
    const std::optional<Seen> seen = grantInChild({true, 0}, bus.address());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->way, static_cast<int>(RealtimeGrant::Way::RealtimeKit)) << seen->report << "\n" << bus.kitLog();
    EXPECT_EQ(seen->policy, SCHED_RR);
    EXPECT_EQ(seen->priority, seen->level);
    EXPECT_GT(seen->level, 10);
    EXPECT_GE(seen->rttimeHard, 1);
    EXPECT_LE(seen->rttimeHard, 200000);
    EXPECT_EQ(seen->report, "real-time, SCHED_RR priority " + std::to_string(seen->level) +
                                " from RealtimeKit (SCHED_FIFO " + std::to_string(seen->level) +
                                " refused: Operation not permitted)");
    EXPECT_NE(bus.kitLog().find("granted"), std::string::npos) << bus.kitLog();
}

// Without real time the thread takes the best nice value it may have (0 for
// a stock ordinary user), and the report names every refusal and its reason.
TEST_F(Realtime, RefusedOrAbsentBrokerLeavesTheBestNiceValue) {
    struct Case {
        const char* name;
        std::optional<PrivateSystemBus::Kit> kit;  // none: no system bus at all
        const char* reason;
    };
    const Case cases[] = {
        {"broker refuses", PrivateSystemBus::Kit::Refusing,
         "RealtimeKit: MakeThreadRealtime 12: org.freedesktop.DBus.Error.AccessDenied: "
         "the policy refuses real time to this caller"},
        {"no broker on the bus", PrivateSystemBus::Kit::Absent,
         "RealtimeKit: Get MaxRealtimePriority: org.freedesktop.DBus.Error.ServiceUnknown"},
        {"no system bus", std::nullopt, "RealtimeKit: connecting to the system bus: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PrivateSystemBus> bus;
        std::string address = "unix:path=/nonexistent/quenda-no-system-bus";
        if (c.kit) {
            bus.emplace(*c.kit);
            ASSERT_TRUE(bus->ready()) << bus->diagnostics();
            address = bus->address();
        }
        const std::optional<Seen> seen = grantInChild({true, 0}, address);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->way, static_cast<int>(RealtimeGrant::Way::Nice));
        EXPECT_EQ(seen->policy, SCHED_OTHER);
        EXPECT_EQ(seen->level, 0);
        EXPECT_EQ(seen->report.rfind("not real-time, nice 0, the best this process may have (SCHED_FIFO 12 refused: "
                                     "Operation not permitted; ",
                                     0),
                  0u)
            << seen->report;
        EXPECT_NE(seen->report.find(c.reason), std::string::npos) << seen->report;
    }
}

}  // namespace
}  // namespace quenda::system

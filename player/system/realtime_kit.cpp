#include "system/realtime_kit.h"

#include <dbus/dbus.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace quenda::system {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// RealtimeKit answers at once; a broker that does not answer within this is
// as good as absent, and the output thread waits for it before it plays.
constexpr int kCallMilliseconds = 2000;

// A D-Bus error that frees its texts when it goes.
class Error {
public:
    Error() { dbus_error_init(&error_); }
    ~Error() { dbus_error_free(&error_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    DBusError* get() { return &error_; }
    std::string text(const std::string& call) const {
        if (!dbus_error_is_set(&error_)) return call + ": failed";
        return call + ": " + error_.name + ": " + error_.message;
    }

private:
    DBusError error_;
};

// A private connection: the process's shared one (which the window's QtDBus
// may use) is neither touched nor kept open by this one call.
struct ConnectionCloser {
    void operator()(DBusConnection* connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Calls `message` and returns the reply, or null with `reason` set.
Message call(DBusConnection* connection, DBusMessage* message, const std::string& what, std::string& reason) {
    Error error;
    Message reply(dbus_connection_send_with_reply_and_block(connection, message, kCallMilliseconds, error.get()));
    if (!reply) reason = error.text(what);
    return reply;
}

// One integer property of RealtimeKit, whatever integer type it is sent as.
std::optional<std::int64_t> integerProperty(DBusConnection* connection, const char* name, std::string& reason) {
    const Message message(
        dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get"));
    if (!message) {
        reason = "dbus_message_new_method_call: out of memory";
        return std::nullopt;
    }
    const char* interface = kService;
    dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                             DBUS_TYPE_INVALID);
    const Message reply = call(connection, message.get(), std::string("Get ") + name, reason);
    if (!reply) return std::nullopt;
    DBusMessageIter top;
    DBusMessageIter variant;
    if (!dbus_message_iter_init(reply.get(), &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT) {
        reason = std::string("Get ") + name + ": the answer is no variant";
        return std::nullopt;
    }
    dbus_message_iter_recurse(&top, &variant);
    switch (dbus_message_iter_get_arg_type(&variant)) {
        case DBUS_TYPE_INT32: {
            dbus_int32_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            return v;
        }
        case DBUS_TYPE_UINT32: {
            dbus_uint32_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            return v;
        }
        case DBUS_TYPE_INT64: {
            dbus_int64_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            return v;
        }
        case DBUS_TYPE_UINT64: {
            dbus_uint64_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            return static_cast<std::int64_t>(v);
        }
        default:
            reason = std::string("Get ") + name + ": the answer is no integer";
            return std::nullopt;
    }
}

// Lowers RLIMIT_RTTIME to at most `microseconds`, soft and hard alike (the
// broker reads both). An unprivileged process can never raise it again, which
// is what the broker wants to see.
bool capRealtimeRunTime(std::int64_t microseconds, std::string& reason) {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) {
        reason = std::string("getrlimit RLIMIT_RTTIME: ") + std::strerror(errno);
        return false;
    }
    const auto cap = static_cast<rlim_t>(microseconds);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= cap && limit.rlim_cur <= cap) return true;
    limit.rlim_cur = cap;
    limit.rlim_max = cap;
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
        reason = "setrlimit RLIMIT_RTTIME " + std::to_string(microseconds) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

RealtimeKitAnswer askRealtimeKit(pid_t tid, int priority) {
    RealtimeKitAnswer answer;
    Error error;
    const Connection connection(dbus_bus_get_private(DBUS_BUS_SYSTEM, error.get()));
    if (!connection) {
        answer.reason = error.text("connecting to the system bus");
        return answer;
    }
    // A lost bus must not end the player (libdbus would call _exit).
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);

    const std::optional<std::int64_t> maxPriority =
        integerProperty(connection.get(), "MaxRealtimePriority", answer.reason);
    if (!maxPriority) return answer;
    const std::optional<std::int64_t> maxRunTime = integerProperty(connection.get(), "RTTimeUSecMax", answer.reason);
    if (!maxRunTime) return answer;
    if (*maxPriority < 1 || *maxRunTime < 1) {
        answer.reason = "RealtimeKit allows no real time (MaxRealtimePriority " + std::to_string(*maxPriority) +
                        ", RTTimeUSecMax " + std::to_string(*maxRunTime) + ")";
        return answer;
    }
    answer.priority = static_cast<int>(std::min<std::int64_t>(priority, *maxPriority));
    if (!capRealtimeRunTime(*maxRunTime, answer.reason)) return answer;

    const Message message(dbus_message_new_method_call(kService, kPath, kService, "MakeThreadRealtime"));
    if (!message) {
        answer.reason = "dbus_message_new_method_call: out of memory";
        return answer;
    }
    const dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
    const dbus_uint32_t level = static_cast<dbus_uint32_t>(answer.priority);
    dbus_message_append_args(message.get(), DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &level, DBUS_TYPE_INVALID);
    const Message reply =
        call(connection.get(), message.get(), "MakeThreadRealtime " + std::to_string(answer.priority), answer.reason);
    answer.granted = reply != nullptr;
    return answer;
}

}  // namespace quenda::system

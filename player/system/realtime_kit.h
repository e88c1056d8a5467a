// RealtimeKit: the desktop's broker for real-time scheduling on the system bus
// (org.freedesktop.RealtimeKit1). A desktop user may not set SCHED_FIFO or
// SCHED_RR; sound servers and their clients ask RealtimeKit, which runs as
// root, checks its policy and moves the thread for them. Linux only.
#pragma once

#include <sys/types.h>

#include <string>

namespace quenda::system {

struct RealtimeKitAnswer {
    bool granted = false;
    // The real-time priority asked for once capped at RealtimeKit's maximum.
    int priority = 0;
    // Why not, when not granted: the failing call and its reason.
    std::string reason;
};

// Asks RealtimeKit to run thread `tid` of this process under SCHED_RR at
// `priority`, or at RealtimeKit's maximum if that is lower. RealtimeKit only
// serves processes whose RLIMIT_RTTIME is at most its RTTimeUSecMax, so the
// limit is lowered to that first: a thread that then spins in real time
// without blocking is stopped by the kernel instead of freezing the desktop.
// Each call has a time limit of its own, so a broker that hangs costs at most
// a few seconds. The system bus is DBUS_SYSTEM_BUS_ADDRESS when set.
RealtimeKitAnswer askRealtimeKit(pid_t tid, int priority);

}  // namespace quenda::system

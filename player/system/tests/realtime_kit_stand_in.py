#!/usr/bin/python3
"""A stand-in for RealtimeKit (org.freedesktop.RealtimeKit1) on a private
system bus, for the tests and the soak run. The real broker needs logind and
polkit, which a test machine does not run; this one applies the same policy
itself, so it must run as root to move another user's thread:

  - the thread must belong to the calling process (the bus names the caller's
    process and user) and to the caller's user;
  - the priority must be at most MaxRealtimePriority;
  - the caller's RLIMIT_RTTIME, soft and hard, must be set and at most
    RTTimeUSecMax;
  - then the thread goes to SCHED_RR | SCHED_RESET_ON_FORK at that priority.

  realtime_kit_stand_in.py answer|refuse [LOG]

It runs on the system's own Python, where Debian's python3-dbus and
python3-gi are, whatever python3 comes first on PATH.

With "refuse" every MakeThreadRealtime call is refused, as a broker whose
policy or rate limit says no. Each call and its outcome goes to LOG (default:
standard error). Prints "ready" on standard output once it owns its name.
"""
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.RealtimeKit1"
PATH = "/org/freedesktop/RealtimeKit1"
MAX_REALTIME_PRIORITY = 20
MIN_NICE_LEVEL = -15
RTTIME_USEC_MAX = 200000


class Refused(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


def rttime_limits(pid):
    """The process's RLIMIT_RTTIME as (soft, hard); None for unlimited."""
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max realtime timeout"):
                fields = line[len("Max realtime timeout"):].split()
                return tuple(None if f == "unlimited" else int(f) for f in fields[:2])
    return (None, None)


class Kit(dbus.service.Object):
    def __init__(self, bus, mode, log):
        super().__init__(bus, PATH)
        self.bus = bus
        self.mode = mode
        self.log = log

    def note(self, text):
        print(text, file=self.log, flush=True)

    def check(self, sender, thread, priority):
        driver = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        pid = int(driver.GetConnectionUnixProcessID(sender, dbus_interface="org.freedesktop.DBus"))
        uid = int(driver.GetConnectionUnixUser(sender, dbus_interface="org.freedesktop.DBus"))
        task = f"/proc/{pid}/task/{thread}"
        if not os.path.exists(task):
            raise Refused(f"thread {thread} is not in process {pid}")
        if os.stat(task).st_uid != uid:
            raise Refused(f"thread {thread} does not belong to user {uid}")
        if priority > MAX_REALTIME_PRIORITY:
            raise Refused(f"priority {priority} is above {MAX_REALTIME_PRIORITY}")
        soft, hard = rttime_limits(pid)
        if soft is None or hard is None or soft > RTTIME_USEC_MAX or hard > RTTIME_USEC_MAX:
            raise Refused(f"RLIMIT_RTTIME of process {pid} is not set to at most {RTTIME_USEC_MAX} us")
        return pid

    @dbus.service.method(NAME, in_signature="tu", out_signature="", sender_keyword="sender")
    def MakeThreadRealtime(self, thread, priority, sender=None):
        thread = int(thread)
        priority = int(priority)
        try:
            if self.mode == "refuse":
                raise Refused("the policy refuses real time to this caller")
            pid = self.check(sender, thread, priority)
            os.sched_setscheduler(thread, os.SCHED_RR | os.SCHED_RESET_ON_FORK, os.sched_param(priority))
        except Refused as refused:
            self.note(f"MakeThreadRealtime thread {thread} priority {priority}: refused: {refused}")
            raise
        except OSError as error:
            self.note(f"MakeThreadRealtime thread {thread} priority {priority}: failed: {error}")
            raise Refused(f"sched_setscheduler: {error.strerror}")
        self.note(f"MakeThreadRealtime thread {thread} of process {pid} priority {priority}: granted")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        values = {
            "MaxRealtimePriority": dbus.Int32(MAX_REALTIME_PRIORITY),
            "MinNiceLevel": dbus.Int32(MIN_NICE_LEVEL),
            "RTTimeUSecMax": dbus.Int64(RTTIME_USEC_MAX),
        }
        if interface != NAME or name not in values:
            raise dbus.exceptions.DBusException(
                f"no property {interface}.{name}", name="org.freedesktop.DBus.Error.InvalidArgs")
        return values[name]


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("answer", "refuse"):
        print(__doc__, file=sys.stderr)
        return 2
    log = open(sys.argv[2], "a") if len(sys.argv) > 2 else sys.stderr
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    kit = Kit(bus, sys.argv[1], log)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    del name, kit
    return 0


if __name__ == "__main__":
    sys.exit(main())

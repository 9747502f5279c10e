#!/usr/bin/python3
"""A stand-in for the polkit authority on a test's private bus: it owns org.freedesktop.PolicyKit1,
prints "ready", then answers CheckAuthorization on /org/freedesktop/PolicyKit1/Authority by the
action id and prints the arguments of each call as one JSON line (a descriptor in the subject is
printed as {"pid": the process it refers to}).
  polkit-authority.py ADDRESS [--ordered-details] [--allow-after=ACTION:SECONDS]
With --ordered-details the details are printed as a list of [key, value] pairs in the order sent.
With --allow-after ACTION is authorized too, its answer sent SECONDS after the call.
Actions: "test.allow" authorized; "test.challenge" not authorized, with a challenge;
"test.not-authorized" the error NotAuthorized; "test.strange" the error org.example.Strange;
any other not authorized.
"""

import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "org.freedesktop.PolicyKit1.Authority"
ORDERED = "--ordered-details" in sys.argv[2:]
DELAYED = dict(a[len("--allow-after="):].rsplit(":", 1) for a in sys.argv[2:] if a.startswith("--allow-after="))


def pid_of_pidfd(fd):
    with open(f"/proc/self/fdinfo/{fd}") as f:
        for line in f:
            if line.startswith("Pid:"):
                return int(line.split()[1])
    return None


def plain(v):
    if isinstance(v, dbus.types.UnixFd):
        fd = v.take()
        try:
            return {"pid": pid_of_pidfd(fd)}
        finally:
            os.close(fd)
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(v)
    if isinstance(v, dbus.String):
        return str(v)
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(x) for x in v]
    return v


class Authority(dbus.service.Object):
    @dbus.service.method(INTERFACE, in_signature="(sa{sv})sa{ss}us", out_signature="(bba{ss})",
                         async_callbacks=("reply", "fail"))
    def CheckAuthorization(self, subject, action, details, flags, cancellation_id, reply, fail):
        shown = [[str(k), str(v)] for k, v in details.items()] if ORDERED else plain(details)
        print(json.dumps({"subject": plain(subject), "action": str(action), "details": shown,
                          "flags": int(flags), "cancellation_id": str(cancellation_id)}, sort_keys=True),
              flush=True)
        if str(action) in DELAYED:
            GLib.timeout_add(int(float(DELAYED[str(action)]) * 1000), lambda: reply((True, False, {})) and False)
            return
        try:
            reply(self.answer(action))
        except dbus.exceptions.DBusException as e:
            fail(e)

    @staticmethod
    def answer(action):
        if action == "test.allow":
            return (True, False, {})
        if action == "test.challenge":
            return (False, True, {})
        if action == "test.not-authorized":
            raise dbus.exceptions.DBusException("not you", name="org.freedesktop.PolicyKit1.Error.NotAuthorized")
        if action == "test.strange":
            raise dbus.exceptions.DBusException("strange", name="org.example.Strange")
        return (False, False, {})


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    Authority(bus, "/org/freedesktop/PolicyKit1/Authority")
    name = dbus.service.BusName("org.freedesktop.PolicyKit1", bus)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _: loop.quit())
    loop.run()
    del name


main()

#!/usr/bin/python3
"""A dbus-python object with properties for the property and dump tests, on a test's private bus.
  properties-peer.py ADDRESS
Owns io.vexmora.Test, prints "ready UNIQUE-NAME PID", then serves: GetAll of
org.freedesktop.DBus.Properties at /map, /mismatch, /print/a, /print/b and /print/c; Emit (a signal
"Changed" on /print/a with a text holding an escape sequence), Fail (an error whose message holds
one), Big (a reply of N bytes) and Quit on io.vexmora.Test at /.
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MAX = 2**64 - 1

PROPERTIES = {
    "/map": {
        "Name": dbus.String("peer-name"),
        "Empty": dbus.String(""),
        "Flag": dbus.Boolean(True),
        "Small": dbus.UInt32(7),
        "Signed": dbus.Int32(-5),
        "Big": dbus.UInt64(2**40 + 1),
        "Wide": dbus.Int64(-(2**40)),
        "Ratio": dbus.Double(0.5),
        "Where": dbus.ObjectPath("/a/b"),
        "Names": dbus.Array(["zeta", "alpha", "mu"], signature="s"),
        "Byte": dbus.Byte(3),
        "Id": dbus.ByteArray(bytes(range(1, 17))),
        "Job": dbus.Struct((dbus.UInt32(42), dbus.ObjectPath("/job/42")), signature="uo"),
    },
    # A peer that answers with other types than the client expects.
    "/mismatch": {
        "Name": dbus.String("fine"),
        "Small": dbus.UInt64(2**40 + 1),
        "Flag": dbus.Boolean(True),
    },
    "/print/a": {
        "ActiveEnterTimestamp": dbus.UInt64(0),
        "InactiveExitTimestamp": dbus.UInt64(1700000000123456),
        "TimeoutStartUSec": dbus.UInt64(90 * 1000000),
        "TimeoutStopUSec": dbus.UInt64(MAX),
        "UID": dbus.UInt32(2**32 - 1),
        "GID": dbus.UInt32(5),
        "UMask": dbus.UInt32(0o022),
        "RestrictNamespaces": dbus.UInt64(0),
        "CPUWeight": dbus.UInt64(0),
        "MemoryMax": dbus.UInt64(MAX),
        "MemoryCurrent": dbus.UInt64(MAX),
        "IPIngressBytes": dbus.UInt64(MAX),
        "TasksCurrent": dbus.UInt64(5),
        "ActiveState": dbus.String("failed"),
        "Description": dbus.String(""),
        "ExecPaths": dbus.Array(["with space", "plain"], signature="s"),
        "NoPaths": dbus.Array([], signature="s"),
        "Blob": dbus.ByteArray(b"\x01\xab"),
        "Words": dbus.Array([dbus.UInt32(1), dbus.UInt32(0xDEADBEEF)], signature="u"),
        "Pair": dbus.Struct(("a", "b"), signature="ss"),
        "Tabbed": dbus.String("a\tb"),
        "Lines": dbus.String("a\nb"),
        "Escape": dbus.String("a\x1b[2Jb"),
        "Enabled": dbus.Boolean(True),
        "Nice": dbus.Int32(-3),
    },
    "/print/b": {
        "RestrictNamespaces": dbus.UInt64(0x7E020000),
        "CPUWeight": dbus.UInt64(MAX),
        "MemoryMax": dbus.UInt64(1024),
        "ActiveState": dbus.String("active"),
        "MountFlags": dbus.UInt64(1 << 20),
        "CoredumpFilter": dbus.UInt64(0x33),
        "CapabilityBoundingSet": dbus.UInt64(1 | 1 << 21),
    },
    "/print/c": {
        "RestrictNamespaces": dbus.UInt64(0x20000),
        "MountFlags": dbus.UInt64(1 << 20 | 1 << 18),
        "After": dbus.String("never printed"),
    },
}


class Properties(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(PROPERTIES[self.path], signature="sv")


class Test(dbus.service.Object):
    @dbus.service.signal("io.vexmora.Test", signature="sa{sv}")
    def Changed(self, text, values):
        pass

    @dbus.service.method("io.vexmora.Test", in_signature="", out_signature="")
    def Emit(self):
        self.Changed("x\x1b[31my", {"n": dbus.UInt32(1)})

    @dbus.service.method("io.vexmora.Test", in_signature="", out_signature="")
    def Fail(self):
        raise dbus.exceptions.DBusException("no\x1b]0;owned\x07 way", name="org.example.Error.Failed")

    @dbus.service.method("io.vexmora.Test", in_signature="u", out_signature="ay", byte_arrays=True)
    def Big(self, n):
        return dbus.ByteArray(b"\x5a" * n)

    @dbus.service.method("io.vexmora.Test", in_signature="", out_signature="")
    def Quit(self):
        GLib.idle_add(loop.quit)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
name = dbus.service.BusName("io.vexmora.Test", bus)
objects = [Properties(bus, path) for path in PROPERTIES]
test = Test(bus, "/")
loop = GLib.MainLoop()
print("ready", bus.get_unique_name(), __import__("os").getpid(), flush=True)
loop.run()

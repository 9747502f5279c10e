#!/usr/bin/python3
"""A daemon's log-control object for the log-control verb tests, on a test's private bus.
  log-control-peer.py ADDRESS
Owns io.vexmora.LogTest, prints "ready UNIQUE-NAME PID", then serves Get, GetAll and Set of
org.freedesktop.DBus.Properties for org.freedesktop.LogControl1 at /org/freedesktop/LogControl1
(LogLevel and LogTarget refuse unknown names with InvalidArgs, as a daemon does; each Set is printed
as "set NAME VALUE" before it is judged), and Quit on io.vexmora.Test at /.
"""

import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "org.freedesktop.LogControl1"
ALLOWED = {
    "LogLevel": ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"] + [str(n) for n in range(8)],
    "LogTarget": ["console", "kmsg", "journal", "syslog", "null", "auto"],
}


class InvalidArgs(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.InvalidArgs"


class LogControl(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/LogControl1")
        self.values = {"LogLevel": "info", "LogTarget": "journal", "SyslogIdentifier": "log-test"}

    def check(self, interface, name):
        if interface != INTERFACE or name not in self.values:
            raise InvalidArgs("No property %s on %s" % (name, interface))

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        self.check(interface, name)
        return dbus.String(self.values[name])

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        self.check(interface, "LogLevel")
        return dbus.Dictionary(self.values, signature="sv")

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        print("set", name, value, flush=True)
        self.check(interface, name)
        if name not in ALLOWED:
            raise dbus.exceptions.DBusException("Property is read-only",
                                                name="org.freedesktop.DBus.Error.PropertyReadOnly")
        if value not in ALLOWED[name]:
            raise InvalidArgs("Invalid log %s '%s'" % ("level" if name == "LogLevel" else "target", value))
        self.values[name] = str(value)


class Test(dbus.service.Object):
    @dbus.service.method("io.vexmora.Test", in_signature="", out_signature="")
    def Quit(self):
        GLib.idle_add(loop.quit)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
name = dbus.service.BusName("io.vexmora.LogTest", bus)
control = LogControl(bus)
test = Test(bus, "/")
loop = GLib.MainLoop()
print("ready", bus.get_unique_name(), os.getpid(), flush=True)
loop.run()

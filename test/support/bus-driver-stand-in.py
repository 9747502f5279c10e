#!/usr/bin/python3
"""A stand-in for the bus driver, in dbus-python, for tests of a manager's API bus without a broker.
  bus-driver-stand-in.py ADDRESS UNIT...
Listens on ADDRESS (a unix:path= address) for one connection and answers the driver's calls that a
connecting client makes (Hello, AddMatch, RemoveMatch, RequestName, GetId, GetNameOwner). Once the
client asked for a name it sends, as the driver, one ActivationRequest per UNIT and prints what comes back
for each within two seconds: "failure UNIT ERROR-NAME MESSAGE" for an ActivationFailure, "none UNIT" when
nothing came. Exits after the last one.
"""

import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.server
from gi.repository import GLib

DRIVER = "org.freedesktop.DBus"

units = sys.argv[2:]
loop = GLib.MainLoop()
failures = {}
connections = []


def send_requests(conn):
    for unit in units:
        m = dbus.lowlevel.SignalMessage("/org/freedesktop/DBus", "org.freedesktop.vexmora1.Activator",
                                        "ActivationRequest")
        m.set_sender(DRIVER)
        m.append(unit, signature="s")
        conn.send_message(m)
    GLib.timeout_add(2000, report)
    return False


def report():
    for unit in units:
        if unit in failures:
            print("failure", unit, *failures[unit], flush=True)
        else:
            print("none", unit, flush=True)
    loop.quit()
    return False


def on_message(conn, msg):
    if isinstance(msg, dbus.lowlevel.SignalMessage) and msg.get_member() == "ActivationFailure":
        args = [str(a) for a in msg.get_args_list()]
        failures[args[0]] = args[1:]
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    if not isinstance(msg, dbus.lowlevel.MethodCallMessage) or msg.get_destination() != DRIVER:
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    member = msg.get_member()
    if member == "GetNameOwner":
        reply = dbus.lowlevel.ErrorMessage(msg, "org.freedesktop.DBus.Error.NameHasNoOwner", "no owner")
    else:
        reply = dbus.lowlevel.MethodReturnMessage(msg)
        if member == "Hello":
            reply.append(":1.1", signature="s")
        elif member == "RequestName":
            reply.append(dbus.UInt32(1), signature="u")
        elif member == "GetId":
            reply.append("0123456789abcdef0123456789abcdef", signature="s")
    reply.set_sender(DRIVER)
    conn.send_message(reply)
    if member == "RequestName":
        GLib.idle_add(send_requests, conn)
    return dbus.lowlevel.HANDLER_RESULT_HANDLED


def on_connection(conn):
    connections.append(conn)  # a connection nobody holds would go at once
    conn.add_message_filter(on_message)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
server = dbus.server.Server(sys.argv[1])
server.on_connection_added.append(on_connection)
print("ready", flush=True)
loop.run()

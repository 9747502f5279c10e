#!/ usr / bin / python3
"""A client of the manager's bus objects for the tests, in dbus-python.
  manager-bus-client.py [--bus] [--print-name] [--until MEMBER] [--all-paths] [--timeout SECONDS] ADDRESS PATH INTERFACE METHOD [ARG...]
Connects directly to ADDRESS (the manager's private socket), or with --bus to the bus at ADDRESS and
calls "org.freedesktop.vexmora1" there, makes one call and prints one line for it:
  reply SENDER VALUE...      or      error NAME MESSAGE
An ARG is "s:TEXT", "y:NUMBER", "u:NUMBER", "i:NUMBER", "t:NUMBER", "b:1"/"b:0", "o:PATH", an array "as:A,B" or
"au:1,2" (empty after the colon: an empty array), "a(ss):JSON" with a JSON list of pairs, "a(sv):JSON" with a JSON list of [NAME, ARG] pairs, or
"a(sa(sv)):JSON" with a JSON list of [NAME, [[NAME, ARG]...]].
An ARG "+" ends one call and starts the next on the same connection, path and interface:
"+ METHOD [ARG...]"; the calls go out one after the other's answer. With --until it then prints every
signal of the manager that arrives, "signal MEMBER VALUE...", up to and including the first one named
MEMBER (with --bus after subscribing to the manager's signals by a match). With --all-paths the signals
of every object under the manager's path count, each printed "signal MEMBER PATH VALUE...". With --print-name (and --bus) the first line is
"name UNIQUE", the client's unique name on the bus. Values print as JSON. A connection that the other
side closes ends it with "disconnected". An ARG may also be "a(st):JSON", a JSON list of [NAME, NUMBER] pairs,
or "a(sasb):JSON", a JSON list of [PATH, [ARGV...], IGNORE_FAILURE] commands.
"""

import argparse
import json
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.vexmora1"


def plain(v):
    if isinstance(v, (dbus.Array, list)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Struct, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (int, dbus.Byte)):
        return int(v)
    return str(v)


def values(msg):
    return " ".join(json.dumps(plain(a)) for a in msg.get_args_list())


def properties(pairs):
    return dbus.Array([dbus.Struct((n, argument(x)[1]), signature="sv") for n, x in pairs], signature="(sv)")


def argument(text):
    kind, _, value = text.partition(":")
    items = value.split(",") if value else []
    make = {
        "s" : str, "o" : dbus.ObjectPath, "u" : lambda v : dbus.UInt32(int(v)), "i" : lambda v : dbus.Int32(int(v)),
        "t" : lambda v : dbus.UInt64(int(v)), "b" : lambda v : dbus.Boolean(v == "1"), "y" : lambda v : dbus.Byte(int(v)),
        "as" : lambda v : dbus.Array(items, signature="s"),
        "au" : lambda v : dbus.Array([dbus.UInt32(int(x)) for x in items], signature="u"),
        "a(ss)" : lambda v : dbus.Array([dbus.Struct(tuple(x), signature="ss") for x in json.loads(v)], signature="(ss)"),
        "a(sv)" : lambda v : properties(json.loads(v)),
        "a(st)" : lambda v : dbus.Array([dbus.Struct((n, dbus.UInt64(x)), signature="st") for n, x in json.loads(v)],
                                        signature="(st)"),
        "a(sasb)" : lambda v : dbus.Array([dbus.Struct((p, dbus.Array(a, signature="s"), dbus.Boolean(b)), signature="sasb")
                                           for p, a, b in json.loads(v)], signature="(sasb)"),
        "a(sa(sv))" : lambda v : dbus.Array([dbus.Struct((n, properties(p)), signature="sa(sv)") for n, p in json.loads(v)],
                                            signature="(sa(sv))")}
    return kind, make[kind](value)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bus", action="store_true")
    p.add_argument("--print-name", action="store_true")
    p.add_argument("--until")
    p.add_argument("--all-paths", action="store_true")
    p.add_argument("--timeout", type=float, default=20)
    p.add_argument("address")
    p.add_argument("path")
    p.add_argument("interface")
    p.add_argument("method")
    p.add_argument("args", nargs="*")
    a = p.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    if a.bus:
        c = dbus.bus.BusConnection(a.address)
    else:
        c = dbus.connection.Connection(a.address)
    if a.bus and a.print_name:
        print("name", c.get_unique_name(), flush=True)
    loop = GLib.MainLoop()
    ok = [True]
#The loop ends once the reply is there and, with-- until, the awaited signal too.
    waiting = {"reply"} | ({
        "signal"} if a.until else set())

    def got(what):
        waiting.discard(what)
        if not waiting:
            loop.quit()

    def on_message(conn, msg):
        if isinstance(msg, dbus.lowlevel.SignalMessage) and msg.get_member() == "Disconnected" and \
                msg.get_path() == "/org/freedesktop/DBus/Local":
            ok[0] = False
            print("disconnected", flush=True)
            loop.quit()
        elif isinstance(msg, dbus.lowlevel.SignalMessage) and a.all_paths and \
                msg.get_path().startswith("/org/freedesktop/vexmora1"):
            print("signal", msg.get_member(), msg.get_path(), values(msg), flush=True)
            if msg.get_member() == a.until:
                got("signal")
        elif isinstance(msg, dbus.lowlevel.SignalMessage) and msg.get_path() == "/org/freedesktop/vexmora1":
            print("signal", msg.get_member(), values(msg), flush=True)
            if msg.get_member() == a.until:
                got("signal")
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    c.set_exit_on_disconnect(False)
    c.add_message_filter(on_message)
    if a.until:
        if a.bus:
            c.add_match_string("type='signal',sender='%s',%s='/org/freedesktop/vexmora1'" %
                               (NAME, "path_namespace" if a.all_paths else "path"))

    # The calls to make, in order: [METHOD, ARG...] each.
    calls = [[a.method]]
    for x in a.args:
        if x == "+":
            calls.append([])
        else:
            calls[-1].append(x)

    def send(k):
        method, *args = calls[k]
        call = dbus.lowlevel.MethodCallMessage(NAME if a.bus else None, a.path, a.interface, method)
        if args:
            typed = [argument(x) for x in args]
            call.append(signature="".join(t for t, _ in typed), *[v for _, v in typed])
        c.send_message_with_reply(call, lambda reply: on_reply(k, reply), a.timeout, require_main_loop=True)

    def on_reply(k, reply):
        if isinstance(reply, dbus.lowlevel.ErrorMessage):
            args = reply.get_args_list()
            ok[0] = False
            print("error", reply.get_error_name(), args[0] if args else "", flush=True)
            if k + 1 == len(calls):
                waiting.clear()  # nothing more is to come of a refused call
        else:
            print("reply", reply.get_sender(), values(reply), flush=True)
        if k + 1 < len(calls):
            send(k + 1)
        else:
            got("reply")

    send(0)
    GLib.timeout_add(int(a.timeout * 1000), loop.quit)
    loop.run()
    return 0 if ok[0] else 1


if __name__ == "__main__":
    sys.exit(main())

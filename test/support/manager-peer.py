#!/usr/bin/python3
"""A scripted service manager for the client tests, in dbus-python.
  manager-peer.py bus ADDRESS     owns org.freedesktop.vexmora1 on the private bus at ADDRESS
  manager-peer.py direct ADDRESS  listens on ADDRESS and serves every connection directly
StartTransientUnit moves the given PIDs into /sys/fs/cgroup/<unit> (for a test's private cgroup tree).
Prints "ready" once it serves. The test scripts it through io.vexmora.Test at /test:
  SetUnit(name, job_result, freeze_error, a(interface, property, signature, value))
  Change(name, interface, a(property, signature, value))  -> PropertiesChanged on every connection
  SetProcesses(a(sus)), SetChanges(a(sss)), Calls() -> what was asked so far, Hangup(), Quit()
Values are texts: signature "s", "o", "u", "t" or "b" ("1"/"0"), or "(uo)" as "ID PATH".
"""

import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.server
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.vexmora1.Manager"
UNIT = "org.freedesktop.vexmora1.Unit"
PROPERTIES = "org.freedesktop.DBus.Properties"
TEST = "io.vexmora.Test"
UNIT_PREFIX = "/org/freedesktop/vexmora1/unit"

units = {}  # name -> {"job_result", "freeze_error", "props": {interface: {property: value}}}
processes = []
changes = []
calls = []
served = []  # (connection, manager, units) per connection
next_job = [1]


def label_escape(s):
    if not s:
        return "_"
    out = ""
    for i, c in enumerate(s.encode()):
        ch = chr(c)
        if ("a" <= ch <= "z") or ("A" <= ch <= "Z") or (i > 0 and "0" <= ch <= "9"):
            out += ch
        else:
            out += "_%02x" % c
    return out


def unit_path(name):
    return UNIT_PREFIX + "/" + label_escape(name)


def unit_at(path):
    for name in units:
        if unit_path(name) == path:
            return name
    return None


def label_unescape(label):
    out, i = b"", 0
    while i < len(label):
        if label[i] == "_" and i + 3 <= len(label):
            out += bytes([int(label[i + 1:i + 3], 16)])
            i += 3
        else:
            out += label[i].encode()
            i += 1
    return out.decode()


def typed(signature, value):
    if signature == "s":
        return dbus.String(value)
    if signature == "o":
        return dbus.ObjectPath(value)
    if signature == "u":
        return dbus.UInt32(int(value))
    if signature == "t":
        return dbus.UInt64(int(value))
    if signature == "b":
        return dbus.Boolean(value == "1")
    if signature == "(uo)":
        job, path = value.split(" ")
        return dbus.Struct((dbus.UInt32(int(job)), dbus.ObjectPath(path)), signature="uo")
    raise ValueError(signature)


def no_such_unit(name):
    return dbus.exceptions.DBusException("Unit %s not loaded." % name, name="org.freedesktop.vexmora1.NoSuchUnit")


class Manager(dbus.service.Object):
    @dbus.service.signal(MANAGER, signature="uoss")
    def JobRemoved(self, job_id, path, unit, result):
        pass

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StartUnit(self, name, mode):
        calls.append("StartUnit " + name)
        if name not in units:
            raise no_such_unit(name)
        job = next_job[0]
        next_job[0] += 1
        path = "/org/freedesktop/vexmora1/job/%d" % job
        result = units[name]["job_result"]
        # After the reply, as a real manager does once the job ran.
        GLib.idle_add(lambda: [m.JobRemoved(job, path, name, result) for _, m, _ in served] and False)
        return dbus.ObjectPath(path)

    # A scope of the caller's processes: a cgroup of that name below the root this process sees.
    @dbus.service.method(MANAGER, in_signature="ssa(sv)a(sa(sv))", out_signature="o")
    def StartTransientUnit(self, name, mode, props, aux):
        settings = dict((str(k), v) for k, v in props)
        calls.append("StartTransientUnit %s %s Delegate=%s CollectMode=%s aux=%d" % (
            name, mode, bool(settings.get("Delegate")), settings.get("CollectMode"), len(aux)))
        cgroup = "/sys/fs/cgroup/" + name
        os.makedirs(cgroup, exist_ok=True)
        for pid in settings.get("PIDs", []):
            with open(cgroup + "/cgroup.procs", "w") as f:
                f.write("%d\n" % pid)
        job = next_job[0]
        next_job[0] += 1
        path = "/org/freedesktop/vexmora1/job/%d" % job
        GLib.idle_add(lambda: [m.JobRemoved(job, path, name, "done") for _, m, _ in served] and False)
        return dbus.ObjectPath(path)

    def freezer(self, verb, name):
        calls.append(verb + " " + name)
        if name not in units:
            raise no_such_unit(name)
        error = units[name]["freeze_error"]
        if error:
            raise dbus.exceptions.DBusException("Refused for %s." % name, name=error)

    @dbus.service.method(MANAGER, in_signature="s", out_signature="")
    def FreezeUnit(self, name):
        self.freezer("FreezeUnit", name)

    @dbus.service.method(MANAGER, in_signature="s", out_signature="")
    def ThawUnit(self, name):
        self.freezer("ThawUnit", name)

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Reload(self):
        calls.append("Reload")

    @dbus.service.method(MANAGER, in_signature="", out_signature="a(ssssssouso)")
    def ListUnits(self):
        rows = []
        for name, u in units.items():
            p = u["props"].get(UNIT, {})
            rows.append((name, p.get("Description", ""), p.get("LoadState", ""), p.get("ActiveState", ""),
                         p.get("SubState", ""), p.get("Following", ""), dbus.ObjectPath(unit_path(name)),
                         dbus.UInt32(0), "", dbus.ObjectPath("/")))
        return rows

    @dbus.service.method(MANAGER, in_signature="asb", out_signature="a(sss)")
    def DisableUnitFiles(self, names, runtime):
        calls.append("DisableUnitFiles " + " ".join(names))
        return dbus.Array(changes, signature="(sss)")

    @dbus.service.method(MANAGER, in_signature="s", out_signature="a(sus)")
    def GetUnitProcesses(self, name):
        calls.append("GetUnitProcesses " + name)
        if name not in units:
            raise no_such_unit(name)
        return dbus.Array(processes, signature="(sus)")


    @dbus.service.method(MANAGER, in_signature="ssau", out_signature="")
    def AttachProcessesToUnit(self, name, subcgroup, pids):
        calls.append("AttachProcessesToUnit '%s' %s %s" % (name, subcgroup, " ".join(str(p) for p in pids)))
        if subcgroup.startswith("/refused"):
            raise dbus.exceptions.DBusException("Refused to attach.", name="org.freedesktop.DBus.Error.AccessDenied")


class Units(dbus.service.FallbackObject):
    def props(self, path, interface):
        name = unit_at(path)
        if name is None:
            raise no_such_unit(label_unescape(path[len(UNIT_PREFIX) + 1:]))
        by_interface = units[name]["props"]
        if interface:
            return dict(by_interface.get(interface, {}))
        merged = {}
        for values in by_interface.values():
            merged.update(values)
        return merged

    @dbus.service.method(UNIT, in_signature="", out_signature="", rel_path_keyword="rel")
    def Ref(self, rel):
        calls.append("Ref " + label_unescape(rel[1:]))

    @dbus.service.method(UNIT, in_signature="", out_signature="", rel_path_keyword="rel")
    def Unref(self, rel):
        calls.append("Unref " + label_unescape(rel[1:]))

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}", rel_path_keyword="rel")
    def GetAll(self, interface, rel):
        calls.append("GetAll %s %s" % (label_unescape(rel[1:]), interface))
        return dbus.Dictionary(self.props(UNIT_PREFIX + rel, interface), signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v", rel_path_keyword="rel")
    def Get(self, interface, prop, rel):
        values = self.props(UNIT_PREFIX + rel, interface)
        if prop not in values:
            raise dbus.exceptions.DBusException("No property " + prop,
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return values[prop]

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as", rel_path_keyword="rel")
    def PropertiesChanged(self, interface, changed, invalidated, rel=None):
        pass


class Test(dbus.service.Object):
    @dbus.service.method(TEST, in_signature="sssa(ssss)", out_signature="")
    def SetUnit(self, name, job_result, freeze_error, props):
        by_interface = {}
        for interface, prop, signature, value in props:
            by_interface.setdefault(interface, {})[prop] = typed(signature, value)
        units[name] = {"job_result": job_result, "freeze_error": freeze_error, "props": by_interface}

    @dbus.service.method(TEST, in_signature="ssa(sss)", out_signature="")
    def Change(self, name, interface, props):
        changed = {prop: typed(signature, value) for prop, signature, value in props}
        units[name]["props"].setdefault(interface, {}).update(changed)
        for _, _, u in served:
            u.PropertiesChanged(interface, dbus.Dictionary(changed, signature="sv"), dbus.Array([], signature="s"),
                                rel=unit_path(name)[len(UNIT_PREFIX):])

    @dbus.service.method(TEST, in_signature="a(sus)", out_signature="")
    def SetProcesses(self, rows):
        processes[:] = [tuple(r) for r in rows]

    @dbus.service.method(TEST, in_signature="a(sss)", out_signature="")
    def SetChanges(self, rows):
        changes[:] = [tuple(r) for r in rows]

    @dbus.service.method(TEST, in_signature="", out_signature="as")
    def Calls(self):
        return dbus.Array(calls, signature="s")

    @dbus.service.method(TEST, in_signature="", out_signature="", connection_keyword="conn")
    def Hangup(self, conn):
        GLib.idle_add(lambda: conn.close() and False)

    @dbus.service.method(TEST, in_signature="", out_signature="")
    def Quit(self):
        GLib.idle_add(loop.quit)


def serve(conn):
    served.append((conn, Manager(conn, "/org/freedesktop/vexmora1"), Units(conn, UNIT_PREFIX)))
    Test(conn, "/test")


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
loop = GLib.MainLoop()
if sys.argv[1] == "bus":
    bus = dbus.bus.BusConnection(sys.argv[2])
    name = dbus.service.BusName("org.freedesktop.vexmora1", bus)
    serve(bus)
else:
    server = dbus.server.Server(sys.argv[2])
    server.on_connection_added.append(serve)
print("ready", flush=True)
loop.run()

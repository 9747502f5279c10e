// Scopes and transient mounts on a real system manager that is PID 1 of its own namespaces, as
// python3-dbus clients on its bus see them: a client that puts itself into a scope and names itself its
// controller, the RequestStop it alone gets, the controller leaving the bus, Abandon; a tmpfs mount.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "files.h"
#include "manager-pid1.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

// Prints one line per step; the test compares the whole text.
constexpr const char kScopeClient[] = R"PY(
import os, subprocess, sys, time
import dbus, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
NAME = "org.freedesktop.vexmora1"
address = sys.argv[1]
bus = dbus.bus.BusConnection(address)
me = bus.get_unique_name()
mgr = dbus.Interface(bus.get_object(NAME, "/org/freedesktop/vexmora1"), NAME + ".Manager")

def out(*a):
    print(*a, flush=True)

def pump():
    ctx = GLib.MainContext.default()
    while ctx.iteration(False):
        pass

def wait(cond):
    deadline = time.monotonic() + 60
    while True:
        pump()
        if cond():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)

def err(e):
    return "error %s %s" % (e.get_dbus_name(), e.get_dbus_message())

def start(name, pairs):
    props = dbus.Array([dbus.Struct((n, v), signature="sv") for n, v in pairs], signature="(sv)")
    try:
        mgr.StartTransientUnit(name, "fail", props, dbus.Array([], signature="(sa(sv))"))
        return "ok"
    except dbus.DBusException as e:
        return err(e)

def pids(*p):
    return dbus.Array([dbus.UInt32(x) for x in p], signature="u")

def path_of(name):
    return str(mgr.LoadUnit(name))

def get(name, iface, prop):
    o = bus.get_object(NAME, path_of(name))
    return str(o.Get(NAME + "." + iface, prop, dbus_interface="org.freedesktop.DBus.Properties"))

def state(name):
    return get(name, "Unit", "ActiveState") + "/" + get(name, "Unit", "SubState")

def proc_cgroup(pid):
    with open("/proc/%s/cgroup" % pid) as f:
        return f.read().strip().rsplit("/", 1)[-1]

# Refusals, each before anything is made.
out("empty PIDs:", start("e1.scope", [("PIDs", pids())]))
out("empty PIDFDs:", start("e2.scope", [("PIDFDs", dbus.Array([], signature="h"))]))
out("bad name:", start("e3.scope", [("Controller", "a..b"), ("PIDs", pids(0))]))

# The caller, given twice, moves itself into the scope and finds it as its own unit.
out("a:", start("a.scope", [("PIDs", pids(0, 0)), ("Controller", me)]))
wait(lambda: state("a.scope") == "active/running")
out("a state:", state("a.scope"))
out("my cgroup:", proc_cgroup("self"))
out("my unit:", str(mgr.GetUnit("")) == path_of("a.scope"))
out("controller is me:", get("a.scope", "Scope", "Controller") == me)
# A running scope takes resource control only.
try:
    mgr.SetUnitProperties("a.scope", True, dbus.Array([("TimeoutStopUSec", dbus.UInt64(5))], signature="(sv)"))
    out("TimeoutStopUSec: ok")
except dbus.DBusException as e:
    out("TimeoutStopUSec:", e.get_dbus_name())
mgr.SetUnitProperties("a.scope", True, dbus.Array([("CPUWeight", dbus.UInt64(300))], signature="(sv)"))
out("CPUWeight:", get("a.scope", "Scope", "CPUWeight"))

# RequestStop goes to the controller alone; the processes are left to it.
requests = []
others = []
bus.add_signal_receiver(lambda **kw: requests.append(kw["path"]), signal_name="RequestStop",
                        dbus_interface=NAME + ".Scope", path_keyword="path")
other = dbus.bus.BusConnection(address)
other.add_signal_receiver(lambda **kw: others.append(kw["path"]), signal_name="RequestStop",
                          dbus_interface=NAME + ".Scope", path_keyword="path")
b_child = subprocess.Popen(["sleep", "1000"])
pidfd = os.pidfd_open(b_child.pid)
out("b:", start("b.scope", [("PIDFDs", dbus.Array([dbus.types.UnixFd(pidfd)], signature="h")),
                           ("Controller", me)]))
wait(lambda: state("b.scope") == "active/running")
out("b child cgroup:", proc_cgroup(b_child.pid))
mgr.StopUnit("b.scope", "replace")
wait(lambda: len(requests) > 0)
out("RequestStop:", requests == [path_of("b.scope")], "others:", others)
out("b state:", state("b.scope"), "child running:", b_child.poll() is None)
b_child.kill()
b_child.wait()
wait(lambda: state("b.scope").startswith("inactive"))
out("b after its child ended:", state("b.scope"))

# A controller that leaves the bus is forgotten, with a change signal; a stop then signals the processes.
mgr.Subscribe()
changes = []
bus.add_signal_receiver(lambda iface, changed, invalidated, **kw: changes.append((str(iface), dict(changed))),
                        signal_name="PropertiesChanged", dbus_interface="org.freedesktop.DBus.Properties",
                        path=path_of("c.scope"))
ctl = dbus.bus.BusConnection(address)
c_child = subprocess.Popen(["sleep", "1000"])
out("c:", start("c.scope", [("PIDs", pids(c_child.pid)), ("Controller", ctl.get_unique_name())]))
wait(lambda: state("c.scope") == "active/running")
out("c controller set:", get("c.scope", "Scope", "Controller") == ctl.get_unique_name())
ctl.close()
wait(lambda: get("c.scope", "Scope", "Controller") == "")
out("c controller:", repr(get("c.scope", "Scope", "Controller")))
wait(lambda: any(i == NAME + ".Scope" and c.get("Controller") == "" for i, c in changes))
out("c change signal:", any(i == NAME + ".Scope" and c.get("Controller") == "" for i, c in changes))
mgr.StopUnit("c.scope", "replace")
wait(lambda: c_child.poll() is not None)
out("c child:", c_child.returncode, "RequestStop:", len(requests))

# Abandon: the controller goes, a second Abandon is taken too; never the manager's own scope.
scope = dbus.Interface(bus.get_object(NAME, path_of("a.scope")), NAME + ".Scope")
scope.Abandon()
out("a abandoned:", state("a.scope"), repr(get("a.scope", "Scope", "Controller")))
scope.Abandon()
out("a again:", state("a.scope"))
try:
    mgr.AbandonScope("init.scope")
    out("init.scope: ok")
except dbus.DBusException as e:
    out("init.scope:", e.get_dbus_name())
out("done")
)PY";

// The client's wait() polls every 20 ms for up to 60 seconds and then returns False, which its
// callers ignore. An event that never comes therefore does not hang the run: the following out()
// prints the state as it is, and the comparison shows it as a differing line. The steps share
// state through a.scope, through the count of RequestStop signals and through the processes'
// cgroups, so a step moved or inserted can change lines further down.
TEST(UnitTypesBusPid1, ScopesOfAClientAndTheirController) {
        // access() returns -1 both for a file that is absent and for one that may not be executed,
        // so either leads to the skip. The check stands before the sandbox so that nothing has
        // been set up when it fails.
        if (!vxtest::DbusBroker::available() || access("/usr/bin/nsenter", X_OK) < 0 ||
            access("/usr/bin/python3", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon, nsenter or python3 is not installed";
        // The lambda captures nothing, so all it needs is a constant or is built inside it. It
        // must return void, because a failing ASSERT_TRUE in it is a bare return that leaves the
        // lambda and not the test function.
        vxtest::run_in_cgroup_sandbox([] {
                // Declared ahead of the manager, so it is destroyed after it, locals going in
                // reverse order. The path below it is opened from inside the manager's mount
                // namespace and therefore has to resolve there too.
                vxtest::TempDir dir{"unit-types-bus-pid1"};
                dir.file("scope-client.py", kScopeClient);
                vxtest::ManagerPid1Options o;
                o.executor = VX_EXECUTOR_PATH;
                // Of the three tests this is the one that searches the log for a message, and the
                // one that sets a level. Keep the two together when changing either.
                o.log_level = LOG_DEBUG;
                vxtest::ManagerPid1 pid1(o);
                // The client needs the bus address of a running manager, so nothing below makes
                // sense without this. On failure the lambda ends here and stop() is not reached,
                // which leaves the cleanup to the destructors.
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                int status = -1;
                // The client must share the manager's PID namespace, because it passes numbers
                // such as c_child.pid in PIDs and the manager has to read them as the same
                // processes. The mount namespace goes with it, so that /proc/self/cgroup is looked
                // up in the /proc found there. In the expression, / binds tighter than +, so the
                // script's path is formed before the pieces are joined. Standard error is merged
                // in, so a traceback appears in the compared text.
                std::string out = vxtest::run_command(
                        "nsenter --target " + std::to_string(pid1.pid()) + " --pid --mount -- /usr/bin/python3 " +
                                dir / "scope-client.py" + " " + pid1.bus_address() + " 2>&1",
                        &status);
                // Adjacent literals are joined, so "Invalid " and "argument" form one line. In "c
                // child: -15 RequestStop: 1", Popen gives a negative signal number for a killed
                // child, here SIGTERM, 15; the count of 1 is still the signal from b.scope, since
                // c.scope had lost its controller before its stop. For b.scope the child still
                // runs in stop-sigterm, and the scope goes inactive only after the client kills
                // it. The list [0, 0] for a.scope gives a plain "ok", so a repeated PID is no
                // error.
                EXPECT_EQ(out, "empty PIDs: error org.freedesktop.DBus.Error.InvalidArgs Failed to set unit "
                               "properties: Invalid "
                               "argument\n"
                               "empty PIDFDs: error org.freedesktop.DBus.Error.InvalidArgs Failed to set unit "
                               "properties: Invalid "
                               "argument\n"
                               "bad name: error org.freedesktop.DBus.Error.InvalidArgs Controller 'a..b' is not a "
                               "valid bus name.\n"
                               "a: ok\n"
                               "a state: active/running\n"
                               "my cgroup: a.scope\n"
                               "my unit: True\n"
                               "controller is me: True\n"
                               "TimeoutStopUSec: org.freedesktop.DBus.Error.PropertyReadOnly\n"
                               "CPUWeight: 300\n"
                               "b: ok\n"
                               "b child cgroup: b.scope\n"
                               "RequestStop: True others: []\n"
                               "b state: deactivating/stop-sigterm child running: True\n"
                               "b after its child ended: inactive/dead\n"
                               "c: ok\n"
                               "c controller set: True\n"
                               "c controller: ''\n"
                               "c change signal: True\n"
                               "c child: -15 RequestStop: 1\n"
                               "a abandoned: active/abandoned ''\n"
                               "a again: active/abandoned\n"
                               "init.scope: org.freedesktop.DBus.Error.AccessDenied\n"
                               "done\n")
                        << pid1.log();
                // The manager's side of ctl.close() in the client. Only the tail of the message is
                // matched, so whatever precedes it, such as a name that differs between runs, does
                // not matter. The client has already waited for Controller to become empty before
                // it ends, so the log is read after the event and needs no wait of its own.
                EXPECT_NE(pid1.log().find(" disappeared from bus."), std::string::npos);
                // Stopped explicitly, so that the result is checked, and last, because the client
                // needs the manager alive.
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

// Creates a transient tmpfs mount and waits for it; prints its state and what the Mount interface says.
constexpr const char kMountClient[] = R"PY(
import sys, time
import dbus

NAME = "org.freedesktop.vexmora1"
bus = dbus.bus.BusConnection(sys.argv[1])
mgr = dbus.Interface(bus.get_object(NAME, "/org/freedesktop/vexmora1"), NAME + ".Manager")
props = [("Where", "/run/t"), ("What", "tmpfs"), ("Type", "tmpfs"), ("Options", "size=1M"),
         ("TimeoutUSec", dbus.UInt64(0))]
mgr.StartTransientUnit("run-t.mount", "replace", dbus.Array(props, signature="(sv)"),
                       dbus.Array([], signature="(sa(sv))"))
unit = bus.get_object(NAME, str(mgr.GetUnit("run-t.mount")))
def get(iface, name):
    return unit.Get(NAME + "." + iface, name, dbus_interface="org.freedesktop.DBus.Properties")
deadline = time.monotonic() + 60
while get("Unit", "ActiveState") not in ("active", "failed") and time.monotonic() < deadline:
    time.sleep(0.02)
print("state:", get("Unit", "ActiveState"), get("Unit", "SubState"))
print("what:", get("Mount", "What"), "type:", get("Mount", "Type"), "timeout:", int(get("Mount", "TimeoutUSec")))
print("options have the size:", "size=1024k" in get("Mount", "Options"))
# Loaded now, it takes resource control only.
for name, value in (("What", "/dev/vdz"), ("CPUWeight", dbus.UInt64(300))):
    try:
        mgr.SetUnitProperties("run-t.mount", True, dbus.Array([(name, value)], signature="(sv)"))
        print(name + ": ok", get("Mount", name))
    except dbus.DBusException as e:
        print(name + ":", e.get_dbus_name())
)PY";

// A transient tmpfs mount is mounted in the manager's mount namespace.
TEST(UnitTypesBusPid1, TransientTmpfsMount) {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/nsenter", X_OK) < 0 ||
            access("/usr/bin/findmnt", X_OK) < 0 || access("/usr/bin/mount", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon, nsenter, findmnt or mount is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir dir{"unit-types-bus-pid1"};
                // This client waits for either "active" or "failed", so a mount that fails is
                // reported at once in the "state:" line instead of after the 60-second deadline.
                dir.file("mount-client.py", kMountClient);
                vxtest::ManagerPid1Options o;
                o.executor = VX_EXECUTOR_PATH;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                // Shared by both commands below, so that they look at the same mount namespace.
                // The "--" ends nsenter's own options, which leaves -J and -o to findmnt, and the
                // space after it is needed because the command is appended directly.
                const std::string in_ns = "nsenter --target " + std::to_string(pid1.pid()) + " --pid --mount -- ";
                std::string out = vxtest::run_command(in_ns + "/usr/bin/python3 " + dir / "mount-client.py" + " " +
                                                      pid1.bus_address() + " 2>&1");
                // The request does not come back word for word. A TimeoutUSec of 0 reads back as
                // 18446744073709551615, which is 2^64 - 1, the largest 64-bit value, standing for
                // no timeout. The option size=1M is looked for as size=1024k, the form in which
                // the kernel lists a tmpfs size, so the check is on the mount as made and not on
                // an echo of the property.
                EXPECT_EQ(out, "state: active mounted\n"
                               "what: tmpfs type: tmpfs timeout: 18446744073709551615\n"
                               "options have the size: True\n"
                               "What: org.freedesktop.DBus.Error.PropertyReadOnly\n"
                               "CPUWeight: ok 300\n")
                        << pid1.log();
                // A second view of the mount that does not go through the bus. It is taken after
                // the client has exited, so it also shows that the mount does not depend on the
                // connection that asked for it. With nothing mounted at /run/t findmnt prints no
                // entry and both searches below fail.
                std::string listed = vxtest::run_command(in_ns + "findmnt -J -o TARGET,SOURCE,FSTYPE /run/t");
                // The closing quote belongs to the pattern: without it a target such as /run/t2
                // would match as well.
                EXPECT_NE(listed.find("\"target\": \"/run/t\""), std::string::npos) << listed;
                // The columns are asked for in capitals, but findmnt writes its JSON keys in lower
                // case.
                EXPECT_NE(listed.find("\"fstype\": \"tmpfs\""), std::string::npos) << listed;
                // No step unmounts /run/t first, so the manager has to shut down with status 0
                // while the mount is still in place.
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

// Controller needs bus names, which a direct connection to the private socket has none of.
TEST(UnitTypesBusPid1, ControllerRefusedOverThePrivateSocket) {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/nsenter", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon or nsenter is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::ManagerPid1Options o;
                o.executor = VX_EXECUTOR_PATH;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                // After the address come object path, interface and method, then the arguments,
                // each as type, colon, value. So "s::1.1" is a string whose value is ":1.1", a
                // well-formed unique name, and "au:0" is an array holding the number 0, which the
                // scope client uses for the caller itself. The name has to be well formed, or the
                // refusal could be the one that 'a..b' gets in the first test. The single quotes
                // keep each array, with its spaces and double quotes, one argument.
                std::string out = pid1.client("unix:path=" + pid1.private_socket() +
                                              " /org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager "
                                              "StartTransientUnit s:p.scope s:fail "
                                              "'a(sv):[[\"Controller\", \"s::1.1\"], [\"PIDs\", \"au:0\"]]' "
                                              "'a(sa(sv)):[]'");
                // The error name tells the two refusals apart: NotSupported is about the kind of
                // connection, while a malformed name gives InvalidArgs.
                EXPECT_EQ(out, "error org.freedesktop.DBus.Error.NotSupported Sorry, Controller= logic only "
                               "supported via the bus.\n");
                // The manager must still end with status 0 after turning the call down.
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

} // namespace

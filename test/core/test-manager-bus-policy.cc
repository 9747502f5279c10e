// The manager's policy file for the system bus: it lets every user call exactly the members the manager
// serves without privilege (the vtables' own marks), and keeps the name and the rest root's. Shown on
// Debian's dbus-daemon started from Debian's own system configuration, with the policy directory holding
// this file alone: a stand-in owner of the name answers what the bus lets through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bus-object.h"
#include "files.h"
#include "missing-peer.h"
#include "object-tree.h"
#include "sandbox.h"
#include "string-util.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

namespace {

using Member = std::pair<std::string, std::string>; // interface, member ("" for all of its members)
constexpr char kName[] = "org.freedesktop.vexmora1";

// The members any user may call: what the vtables mark unprivileged under the interface each is served
// on, and the standard interfaces' reading members.
std::set<Member> unprivileged_members() {
        // An empty member stands for the whole interface. It equals what a rule without
        // send_member yields further down, because looking up a missing key in the attribute map
        // gives an empty string.
        std::set<Member> out = {{"org.freedesktop.DBus.Introspectable", ""},
                                {"org.freedesktop.DBus.Peer", ""},
                                {"org.freedesktop.DBus.Properties", "Get"},
                                {"org.freedesktop.DBus.Properties", "GetAll"}};
        // Adds the unprivileged members of one vtable under the interface it is served on. The
        // start entry records how large an entry is, so the walk steps by that size in bytes and
        // begins one step in, past the start entry itself. It stops only at the end entry, so a
        // table without one would be read past its end.
        auto walk = [&](const char *interface, const vx_bus_vtable *v) {
                const size_t stride = v->x.start.element_size;
                for (auto *p = reinterpret_cast<const char *>(v) + stride;; p += stride) {
                        const auto *e = reinterpret_cast<const vx_bus_vtable *>(p);
                        // The low 8 bits hold the entry's kind and the bits above them its flags:
                        // a value of 0x0241 would split into kind 0x41 and flags 0x02.
                        const unsigned kind = e->type_and_flags & 0xff;
                        const uint64_t flags = e->type_and_flags >> 8;
                        if (kind == _VX_BUS_VTABLE_END)
                                return;
                        if (kind == _VX_BUS_VTABLE_METHOD && (flags & VX_BUS_VTABLE_UNPRIVILEGED))
                                out.insert({interface, e->x.method.member});
                        // The bus matches a call by its header and not by its arguments, so it
                        // cannot tell one property from another. A single writable property open
                        // to users is therefore enough to want Set let through as a whole.
                        if (kind == _VX_BUS_VTABLE_WRITABLE_PROPERTY && (flags & VX_BUS_VTABLE_UNPRIVILEGED))
                                out.insert({"org.freedesktop.DBus.Properties", "Set"});
                }
        };
        // The walk starts from the two root objects and reaches the others through their children.
        // The order of visits does not matter, as the results go into a set, and an object reached
        // twice adds nothing new.
        std::vector<const BusObjectImplementation *> todo(manager_bus_objects, manager_bus_objects + 2);
        while (!todo.empty()) {
                const BusObjectImplementation *o = todo.back();
                todo.pop_back();
                // Both this list and the children end at a null pointer, and the list itself may
                // be absent.
                for (const vx_bus_vtable *const *v = o->vtables; v && *v; v++)
                        walk(o->interface, *v);
                // The fallback list ends at a pair whose vtable is null, not at a null pointer.
                for (const BusFallbackVtablePair *f = o->fallback_vtables; f && f->vtable; f++)
                        walk(o->interface, f->vtable);
                for (const BusObjectImplementation *const *c = o->children; c && *c; c++)
                        todo.push_back(*c);
        }
        return out;
}

// The attributes of each <allow …/> and <deny …/> of the policy element whose opening tag holds head.
std::vector<std::map<std::string, std::string>> rules(const std::string &xml, const std::string &head,
                                                      const std::string &kind) {
        // This is a text scan and not an XML parser: the policy file has to spell the opening tag
        // exactly as searched, with one space and nothing after head, and has to close each rule
        // with "/>".
        std::vector<std::map<std::string, std::string>> out;
        size_t at = xml.find("<policy " + head + ">");
        // An EXPECT, since the fatal ASSERT macros cannot be used in a function that returns a
        // value. The early return then keeps npos out of the substr below.
        EXPECT_NE(at, std::string::npos) << head;
        if (at == std::string::npos)
                return out;
        const std::string body = xml.substr(at, xml.find("</policy>", at) - at), open = "<" + kind + " ";
        // Each round resumes at the end of the rule just read, so the same rule is not found
        // again.
        for (size_t e = 0; (e = body.find(open, e)) != std::string::npos;) {
                size_t end = body.find("/>", e);
                std::string attrs = body.substr(e + open.size(), end - e - open.size());
                e = end;
                std::map<std::string, std::string> a;
                // Splits name="value" pairs around each =" found. With own="x", q is 3, the name
                // is the 3 characters from 0, the value starts at 5, the closing quote is at 6,
                // and the search goes on at 7.
                for (size_t q = 0; (q = attrs.find("=\"", q)) != std::string::npos;) {
                        // When no blank precedes the first name, find_last_of gives npos, and
                        // adding 1 wraps it to 0, the start of the text.
                        size_t name = attrs.find_last_of(" \t\n", q) + 1, close = attrs.find('"', q + 2);
                        a[attrs.substr(name, q - name)] = attrs.substr(q + 2, close - q - 2);
                        q = close + 1;
                }
                out.push_back(a);
        }
        return out;
}

// Compares the policy file with the vtables in both directions, so a member newly marked
// unprivileged fails here until the file grants it, and a grant fails once its mark is gone.
TEST(ManagerBusPolicy, GrantsWhatTheVtablesMarkUnprivilegedAndNothingElse) {
        const std::string xml = vxtest::read_file(VX_BUS_POLICY_FILE);
        std::set<Member> granted;
        for (auto &a : rules(xml, "context=\"default\"", "allow")) {
                EXPECT_EQ(a["send_destination"], kName);
                EXPECT_EQ(a.count("own"), 0u);
                // The size has to be checked before send_member is read with [] below, as that
                // read would insert the missing key. A rule for Properties.Get has 3 attributes,
                // one for the whole Peer interface has 2.
                EXPECT_EQ(a.size(), a.count("send_member") ? 3u : 2u) << "only destination, interface and member";
                granted.insert({a["send_interface"], a["send_member"]});
        }
        const std::set<Member> want = unprivileged_members();
        for (const Member &m : want)
                EXPECT_TRUE(granted.count(m)) << "not granted: " << m.first << "." << m.second;
        for (const Member &m : granted)
                EXPECT_TRUE(want.count(m)) << "granted beyond the vtables: " << m.first << "." << m.second;
        // The whole list is compared, so a second deny or one more attribute on this one fails as
        // well. For root's rules below the order in the file counts too.
        EXPECT_EQ(rules(xml, "context=\"default\"", "deny"),
                  (std::vector<std::map<std::string, std::string>>{{{"send_destination", kName}}}));
        EXPECT_EQ(rules(xml, "user=\"root\"", "allow"),
                  (std::vector<std::map<std::string, std::string>>{{{"own", kName}}, {{"send_destination", kName}}}));
}

// A call as the user of uid: "" when it reached the owner, the bus's AccessDenied when the bus refused it.
struct Call {
        const char *path, *interface, *member;
};

// Runs in a forked child, because giving up all three user IDs cannot be taken back and the test
// goes on needing root. Uid 0 skips the change and calls as the process stands.
std::string call_as(uid_t uid, const Call &c) {
        return vxtest::in_fork([&]() -> std::string {
                // The group takes the same number as the user. Groups go first: once the user ID
                // is changed, the process no longer has the right to change them.
                gid_t gid = uid;
                if (uid != 0 &&
                    (setgroups(0, nullptr) < 0 || setresgid(gid, gid, gid) < 0 || setresuid(uid, uid, uid) < 0))
                        return "cannot become the user";
                vx_bus *bus = nullptr;
                vx_bus_message *reply = nullptr;
                vx_bus_error error = {};
                std::string out;
                // The connection is opened only after the change of user, as the bus judges a
                // caller by the credentials it connected with.
                if (vx_bus_open_system(&bus) < 0)
                        out = "no connection";
                else if (vx_bus_call_method(bus, kName, c.path, c.interface, c.member, &error, &reply, "") < 0 &&
                         streq_ptr(error.name, "org.freedesktop.DBus.Error.AccessDenied"))
                        // The owner serves no object: whatever else it answers, it was reached.
                        out = error.name;
                vx_bus_error_free(&error);
                vx_bus_message_unref(reply);
                vx_bus_flush_close_unref(bus);
                return out;
        });
}

TEST(ManagerBusPolicy, DebiansSystemBusKeepsToIt) {
        if (access("/usr/bin/dbus-daemon", X_OK) < 0 || access("/usr/share/dbus-1/system.conf", F_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon";
        // Debian's system configuration has the daemon switch to this user, so it could not start
        // without it.
        if (getpwnam("messagebus") == nullptr)
                GTEST_SKIP() << "no messagebus user for the system bus to run as";
        vxtest::SandboxOptions options;
        vxtest::run_in_sandbox(options, [](vxtest::Sandbox &) {
                // The policy directory holds this file alone; /run is the sandbox's.
                vxtest::mount_tmpfs("/usr/share/dbus-1/system.d");
                // Written before the daemon is started, so that its first reading of the
                // configuration finds the rules.
                vxtest::write_file("/usr/share/dbus-1/system.d/org.freedesktop.vexmora1.conf",
                                   vxtest::read_file(VX_BUS_POLICY_FILE));
                vxtest::make_dirs("/run/dbus");
                int ready[2];
                // Made without close-on-exec on purpose: should ready[1] already be descriptor 3,
                // the dup2 below does nothing and would leave such a flag set, and the daemon
                // would lose the pipe at exec.
                ASSERT_EQ(pipe2(ready, 0), 0);
                pid_t daemon = fork();
                if (daemon == 0) {
                        dup2(ready[1], 3);
                        execl("/usr/bin/dbus-daemon", "dbus-daemon", "--config-file=/usr/share/dbus-1/system.conf",
                              "--nofork", "--nopidfile", "--nosyslog", "--print-address=3",
                              static_cast<char *>(nullptr));
                        // Reached only when exec fails. _exit leaves without running the exit
                        // handlers copied from the test process.
                        _exit(127);
                }
                // With the parent's write end closed, a daemon that dies early ends the read below
                // with 0 instead of leaving it to hang.
                close(ready[1]);
                char buf[512];
                ASSERT_GT(read(ready[0], buf, sizeof buf), 0) << "dbus-daemon did not start";
                close(ready[0]);

                // The owner: root, serving its connection while the callers wait for their answers.
                int owned[2];
                ASSERT_EQ(pipe2(owned, O_CLOEXEC), 0);
                pid_t server = fork();
                if (server == 0) {
                        vx_bus *owner = nullptr;
                        // Owning the name is itself under test, as it takes root's own rule. On
                        // failure the child exits without writing, and the parent's read returns
                        // 0.
                        if (vx_bus_open_system(&owner) < 0 || vx_bus_request_name(owner, kName, 0) < 0)
                                _exit(1);
                        (void) !write(owned[1], "x", 1);
                        // Waits only once nothing is left to process, then without a time limit.
                        // The parent ends the loop by killing the child.
                        for (;;)
                                if (vx_bus_process(owner, nullptr) == 0 && vx_bus_wait(owner, UINT64_MAX) < 0)
                                        _exit(1);
                }
                close(owned[1]);
                ASSERT_EQ(read(owned[0], buf, 1), 1) << "root may not own the name";
                close(owned[0]);

                const std::string denied = "org.freedesktop.DBus.Error.AccessDenied";
                // In a unit's path the dot is written as _2e, its hexadecimal code, so this one
                // stands for a.service. The unit need not exist, as the bus decides before any
                // object is looked up.
                const char *manager = "/org/freedesktop/vexmora1", *unit = "/org/freedesktop/vexmora1/unit/a_2eservice";
                struct Row {
                        // An empty result means that the bus passed the call on, not that the call
                        // succeeded.
                        Call call;
                        std::string as_nobody, as_root;
                } const rows[] = {
                        {{manager, "org.freedesktop.vexmora1.Manager", "GetUnit"}, "", ""},
                        {{manager, "org.freedesktop.vexmora1.Manager", "StartUnit"}, "", ""},
                        {{manager, "org.freedesktop.vexmora1.Manager", "PowerOff"}, denied, ""},
                        {{manager, "org.freedesktop.vexmora1.Manager", "SwitchRoot"}, denied, ""},
                        {{manager, "org.freedesktop.DBus.Properties", "GetAll"}, "", ""},
                        {{manager, "org.freedesktop.DBus.Properties", "Set"}, denied, ""},
                        {{manager, "org.freedesktop.DBus.Introspectable", "Introspect"}, "", ""},
                        {{unit, "org.freedesktop.vexmora1.Unit", "Stop"}, "", ""},
                        {{unit, "org.freedesktop.vexmora1.Service", "AttachProcesses"}, "", ""},
                        {{"/org/freedesktop/LogControl1", "org.freedesktop.LogControl1", "Frob"}, denied, ""},
                };
                for (const Row &row : rows) {
                        SCOPED_TRACE(std::string(row.call.interface) + "." + row.call.member);
                        // 65534 is Debian's nobody, a user that no rule in the file names, so the
                        // default context alone applies.
                        EXPECT_EQ(call_as(65534, row.call), row.as_nobody);
                        EXPECT_EQ(call_as(0, row.call), row.as_root);
                }
                // The owner goes before the bus it is connected to, and each child is waited for
                // so that none outlives the test body.
                kill(server, SIGKILL);
                (void) waitpid(server, nullptr, 0);
                kill(daemon, SIGTERM);
                (void) waitpid(daemon, nullptr, 0);
        });
}

} // namespace

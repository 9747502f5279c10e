// The gates of the manager's bus methods. The SELinux check runs against the preloaded stand-in, for a
// call that came over a real socket pair, in a sandbox whose /proc entries of the caller are scripted;
// its audit messages go to the real audit socket, held before they reach the kernel, or to the log.
// The polkit wrappers ask the stand-in authority on a private dbus-daemon for a caller of uid 65534.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access-check.h"
#include "audit-fd.h"
#include "audit-record.h"
#include "bus-client.h"
#include "capability-util.h"
#include "context-unit.h"
#include "event-run.h"
#include "hashmap.h"
#include "job.h"
#include "log-capture.h"
#include "manager.h"
#include "object-tree.h"
#include "missing-peer.h"
#include "polkit-authority.h"
#include "sandbox.h"
#include "selinux-standin.h"
#include "string-util.h"
#include "temp-dir.h"
#include "vexmora/vx-bus-vtable.h"

namespace {

using vxtest::capture_log;
using vxtest::selinux_standin;
using vxtest::selinux_standin_calls;

// The three labels make up the policy questions that the tests expect, in the form
// "caller|target|class|permission": the target is kUnitLabel with class service for a unit, and
// kOurs with class system for the manager.
constexpr char kPeer[] = "system_u:system_r:peer_t:s0";
constexpr char kOurs[] = "system_u:system_r:init_t:s0";
constexpr char kUnitLabel[] = "system_u:object_r:unit_file_t:s0";
// Refusals by the SELinux check and by the polkit wrappers are both expected under this name.
constexpr char kDenied[] = "org.freedesktop.DBus.Error.AccessDenied";

// The strings of an unset bus error are null, which std::string can't be built from; here they
// become empty, and the tests compare with "" for "no error".
std::string copy(const char *s) {
        return s ?: "";
}

// What one check gave.
struct Outcome {
        // Starts at a value that no SELinux case expects, so an outcome that was never filled in
        // can't pass for a grant.
        int r = 1;
        std::string error_name, error_message, log;
};

// Runs body in a sandbox with SELinux on (enforcing as asked) and a call that came from the client of a
// socket pair whose peer label is kPeer.
void with_call(int enforce, const std::function<void(vx_bus_message *)> &body) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                SelinuxStandin &s = selinux_standin();
                s.enabled = 1;
                s.enforce = enforce;
                snprintf(s.our_context, sizeof s.our_context, "%s", kOurs);
                snprintf(s.peer_label, sizeof s.peer_label, "%s", kPeer);
                vxtest::DirectPair pair;
                pair.run();
                OwnedBusMessage call = pair.new_call("/org/freedesktop/vexmora1", "org.example.Test", "Do");
                ASSERT_EQ(vx_bus_send(pair.client.get(), call.get(), nullptr), 1);
                // Body gets the message as the server received it, not the one the client built:
                // the check has to ask about a sender, and just the received one has a connection
                // with a peer behind it.
                OwnedBusMessage got = vxtest::next_unhandled(pair.server.get());
                ASSERT_TRUE(got);
                (void) selinux_standin_calls();
                body(got.get());
        });
}

// Runs one check and keeps everything that a test may compare. The default function name turns up
// in the audit text as function="method_test", which some cases look for.
Outcome check(vx_bus_message *call, const char *path, const char *label, const char *permission,
              const char *function = "method_test") {
        Outcome o;
        vx_bus_error e = {};
        o.log = capture_log(
                [&] { o.r = mac_selinux_access_check_internal(call, path, label, permission, function, &e); });
        // The strings belong to the error, so they are copied before it is freed.
        o.error_name = copy(e.name);
        o.error_message = copy(e.message);
        vx_bus_error_free(&e);
        return o;
}

TEST(SelinuxAccess, DisabledGrantsWithoutAsking) {
        vxtest::run_in_child([] {
                // Not even a call is looked at: there is no caller to ask about.
                selinux_standin().enabled = 0;
                vxtest::DirectPair pair;
                pair.run();
                // This message is built but not sent, so it has no sender. With SELinux on the
                // check couldn't answer for it; the 0 below shows that it returns before it looks.
                OwnedBusMessage call = pair.new_call("/", "org.example.Test", "Do");
                (void) selinux_standin_calls();
                vx_bus_error e = {};
                EXPECT_EQ(mac_selinux_access_check_internal(call.get(), nullptr, nullptr, "status", "f", &e), 0);
                EXPECT_FALSE(vx_bus_error_is_set(&e));
                // Allows any number of is_selinux_enabled() calls, even none, but no other call
                // into the library.
                for (const std::string &c : selinux_standin_calls())
                        EXPECT_EQ(c, "is_selinux_enabled");
        });
}

TEST(SelinuxAccess, CacheThatCannotBeOpenedIsRetried) {
        const struct {
                int enforce;
                // Makes security_getenforce() fail, so that the mode can't be learned. The third
                // case has enforce 0 and still expects a refusal.
                bool enforce_unreadable;
                int r;
        } cases[] = {
                {0, false, 0}, {1, false, -ENOENT}, {0, true, -ENOENT}, // an unknown state counts as enforcing
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << c.enforce << " " << c.enforce_unreadable);
                with_call(c.enforce, [&](vx_bus_message *call) {
                        // The error chosen here comes back in three places: as -ENOENT in the
                        // result, and as "No such file or directory" in the log and in the bus
                        // error.
                        vxtest::selinux_standin_fail("avc_open", ENOENT);
                        if (c.enforce_unreadable)
                                vxtest::selinux_standin_fail("security_getenforce", EIO);
                        // Two rounds show that a failure isn't remembered: each check calls
                        // avc_open() once more. Were the failure cached, the count in the second
                        // round would be 0.
                        for (int i = 0; i < 2; i++) {
                                Outcome o = check(call, nullptr, nullptr, "status");
                                EXPECT_EQ(o.r, c.r);
                                EXPECT_LOGGED(o.log, "Failed to open the SELinux AVC: No such file or directory");
                                // In permissive mode the problem is logged but the call goes
                                // through with no error set.
                                EXPECT_EQ(o.error_name, c.r < 0 ? kDenied : "");
                                EXPECT_EQ(o.error_message,
                                          c.r < 0 ? "Failed to open the SELinux AVC: No such file or directory" : "");
                                std::vector<std::string> calls = selinux_standin_calls();
                                EXPECT_EQ(std::count(calls.begin(), calls.end(), "avc_open"), 1) << "tried again";
                                // Without an open cache the policy isn't asked at all; the result
                                // comes from the mode alone.
                                EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                                        [](const std::string &x) {
                                                                return x.starts_with("selinux_check_access");
                                                        }),
                                          0);
                        }
                        // Once it opens, the callbacks are registered and the policy decides.
                        for (auto &f : selinux_standin().faults)
                                f.function[0] = 0;
                        // An empty function name disarms a fault, so both avc_open() and
                        // security_getenforce() work again from here on, in the same process that
                        // has just seen them fail.
                        EXPECT_EQ(check(call, nullptr, nullptr, "status").r, 0);
                        std::vector<std::string> calls = selinux_standin_calls();
                        EXPECT_NE(std::find(calls.begin(), calls.end(), "selinux_set_callback(audit)"), calls.end());
                        EXPECT_NE(std::find(calls.begin(), calls.end(), "selinux_set_callback(log)"), calls.end());
                        // The second check after the success must find the cache open already; the
                        // record was emptied two lines up, so a count of 0 belongs to this check.
                        EXPECT_EQ(check(call, nullptr, nullptr, "status").r, 0);
                        calls = selinux_standin_calls();
                        EXPECT_EQ(std::count(calls.begin(), calls.end(), "avc_open"), 0) << "opened once";
                });
        }
}

TEST(SelinuxAccess, PolicyDecides) {
        // One row is one check for the permission "start". The rows differ in the target, the
        // mode, and whether our own context can be read, and they give the result, the question,
        // the error and the log line to expect.
        struct Case {
                const char *name;
                int enforce;
                const char *label; // the unit's; NULL: the manager
                // Null and "" are different cases: with null the call for our context fails, with
                // "" it succeeds and yields an empty context, for which the check has an error of
                // its own.
                const char *ours;  // our context; NULL: getcon_raw() fails with EINVAL
                const char *deny;  // what the policy refuses
                int deny_errno;
                int r;
                const char *asked;   // the policy's question, "" for none
                const char *message; // of the AccessDenied error, "" for none
                const char *logged;
        };
        // Declared ahead of the table because its rows keep pointers into these two strings, which
        // must therefore live as long as it does.
        const std::string unit_q = std::string(kPeer) + "|" + kUnitLabel + "|service|start";
        const std::string manager_q = std::string(kPeer) + "|" + kOurs + "|system|start";
        const Case cases[] = {
                {"unit granted", 1, kUnitLabel, kOurs, "", 0, 0, unit_q.c_str(), "", "state=enforcing"},
                {"manager granted", 1, nullptr, kOurs, "", 0, 0, manager_q.c_str(), "", "tclass=system perm=start"},
                {"unit denied", 1, kUnitLabel, kOurs, "start ", EACCES, -EACCES, unit_q.c_str(),
                 "SELinux policy denies access: Permission denied",
                 "function=method_test path=/etc/u.service cmdline=n/a"},
                {"denied without errno", 1, kUnitLabel, kOurs, "start ", 0, -EPERM, unit_q.c_str(),
                 "SELinux policy denies access: Operation not permitted", "state=enforcing"},
                {"permissive denial", 0, nullptr, kOurs, "start ", EACCES, 0, manager_q.c_str(), "",
                 "state=permissive"},
                {"no context of ours", 1, nullptr, nullptr, "", 0, -EINVAL, "",
                 "Failed to get current context: Invalid argument",
                 "SELinux getcon_raw() failed (perm=start): Invalid argument"},
                {"no context, permissive", 0, nullptr, nullptr, "", 0, 0, "", "",
                 "SELinux getcon_raw() failed, ignoring (perm=start): Invalid argument"},
                {"empty context", 1, nullptr, "", "", 0, -EOPNOTSUPP, "",
                 "We appear not to have any SELinux context: Operation not supported", ""},
                {"empty context, permissive", 0, nullptr, "", "", 0, 0, "", "", ""},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                with_call(c.enforce, [&](vx_bus_message *call) {
                        SelinuxStandin &s = selinux_standin();
                        // Replaces the context that with_call() set, or arms the fault in its
                        // place.
                        if (c.ours)
                                snprintf(s.our_context, sizeof s.our_context, "%s", c.ours);
                        else
                                vxtest::selinux_standin_fail("getcon_raw", EINVAL);
                        snprintf(s.deny, sizeof s.deny, "%s", c.deny);
                        s.deny_errno = c.deny_errno;
                        // No audit socket: the denial goes to the log.
                        ASSERT_EQ(drop_capability(CAP_AUDIT_WRITE), 0);
                        // Path and label go together: a unit has both, the manager neither.
                        Outcome o = check(call, c.label ? "/etc/u.service" : nullptr, c.label, "start");
                        EXPECT_EQ(o.r, c.r);
                        EXPECT_EQ(o.error_name, c.message[0] ? kDenied : "");
                        EXPECT_EQ(o.error_message, c.message);
                        EXPECT_LOGGED(o.log, c.logged);
                        std::vector<std::string> calls = selinux_standin_calls();
                        std::string asked;
                        // The prefix has 21 characters, and the length leaves out these and the
                        // closing parenthesis, so "selinux_check_access(a|b|service|start)" gives
                        // "a|b|service|start". With no such call asked stays empty, which is what
                        // the rows without a question expect.
                        for (const auto &x : calls)
                                if (x.starts_with("selinux_check_access("))
                                        asked = x.substr(21, x.size() - 22);
                        EXPECT_EQ(asked, c.asked);
                        // The denial itself is logged in both modes, so the permissive row must
                        // show it too although its call is granted.
                        if (c.deny[0]) {
                                EXPECT_LOGGED(o.log, "selinux: avc:  denied  { start }");
                        }
                });
        }
}

TEST(SelinuxAccess, LabelMustComeFromTheBus) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        // The broker knows no label on this kernel, so the library reads it from /proc, where by now it
        // may be another process's.
        vxtest::SandboxOptions o;
        o.net_ns = false;
        // A label is there to be found, and it is the one that the other tests use for the caller.
        // The refusal below therefore comes from where the label was read and not from its
        // absence.
        o.files = {{"/proc/1/attr/current", kPeer}};
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &sandbox) {
                SelinuxStandin &s = selinux_standin();
                s.enabled = 1;
                s.enforce = 1;
                snprintf(s.our_context, sizeof s.our_context, "%s", kOurs);
                vxtest::DbusBroker broker(sandbox.root);
                // Two connections through a real broker instead of a direct pair: the service's
                // peer is now the broker, not the caller, so the socket can't vouch for the
                // caller's label.
                OwnedBus service = vxtest::connect_to(broker), caller = vxtest::connect_to(broker);
                const char *unique = nullptr;
                ASSERT_EQ(vx_bus_get_unique_name(service.get(), &unique), 0);
                OwnedBusMessage m;
                ASSERT_EQ(vx_bus_message_new_method_call(caller.get(), m.put(), unique, "/org/freedesktop/vexmora1",
                                                         "org.example.Test", "Do"),
                          0);
                ASSERT_EQ(vx_bus_send(caller.get(), m.get(), nullptr), 1);
                // The broker sends messages of its own, which the filter passes over until the
                // call arrives.
                OwnedBusMessage call = vxtest::next_unhandled(service.get(), [](vx_bus_message *x) {
                        return vx_bus_message_is_method_call(x, "org.example.Test", "Do") > 0;
                });
                ASSERT_TRUE(call);
                Outcome out = check(call.get(), nullptr, nullptr, "status");
                // The check stops at an assertion: the result is a bare -EPERM, the log has the
                // assertion, and the bus error stays unset, unlike a refusal by the policy.
                EXPECT_EQ(out.r, -EPERM);
                EXPECT_LOGGED(out.log, "Assertion '");
                EXPECT_TRUE(out.error_name.empty());
                std::vector<std::string> calls = selinux_standin_calls();
                // The label from /proc must not even reach the policy, whose answer about another
                // process would be worthless.
                EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                        [](const std::string &x) { return x.starts_with("selinux_check_access"); }),
                          0);
        });
}

TEST(SelinuxAccess, AuditTextNamesTheCaller) {
        const struct {
                const char *path;
                // Size of the buffer that the text is written to, its terminating zero included;
                // the rows with 0 get the full text. With 40 there are 39 characters left, which
                // end inside the path, and with 12 there are 11, "auid=n/a ui".
                unsigned buffer;
                const char *text;
        } cases[] = {
                // The socket tells no login uid and no command line.
                {"/etc/u.service", 0, "auid=n/a uid=0 gid=0 path=\"/etc/u.service\" function=\"method_stop\""},
                {nullptr, 0, "auid=n/a uid=0 gid=0 function=\"method_stop\""},
                {"/etc/u.service", 40, "auid=n/a uid=0 gid=0 path=\"/etc/u.servi"},
                {"/etc/u.service", 12, "auid=n/a ui"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                // Permissive mode, so the denial causes the text to be written while the check
                // itself returns 0.
                with_call(0, [&](vx_bus_message *call) {
                        SelinuxStandin &s = selinux_standin();
                        snprintf(s.deny, sizeof s.deny, "stop ");
                        s.deny_errno = EACCES;
                        s.audit_buffer = c.buffer;
                        ASSERT_EQ(drop_capability(CAP_AUDIT_WRITE), 0);
                        Outcome o = check(call, c.path, kUnitLabel, "stop", "method_stop");
                        EXPECT_EQ(o.r, 0);
                        // Compares the text as the check's callback left it. Without a path the
                        // whole path field is left out rather than printed empty.
                        EXPECT_STREQ(s.audit_text, c.text);
                });
        }
}

TEST(SelinuxAccess, DenialIsAUserAvcRecordWhileThereIsAnAuditSocket) {
        with_call(0, [](vx_bus_message *call) {
                // Whether an audit socket can be opened depends on the machine and its privileges,
                // so the test is skipped where it can't. Once opened here, the same descriptor is
                // expected to serve the check below.
                int fd = get_audit_fd();
                if (fd < 0)
                        GTEST_SKIP() << "no audit socket: " << strerror(-fd);
                SelinuxStandin &s = selinux_standin();
                snprintf(s.deny, sizeof s.deny, "reload ");
                s.deny_errno = EACCES;
                Outcome o;
                // The check runs while the send on this descriptor is held, so the record can be
                // read here without an entry in the machine's audit log.
                vxtest::SentRecord rec =
                        vxtest::hold_one_send(fd, [&] { o = check(call, nullptr, kUnitLabel, "reload"); });
                EXPECT_EQ(o.r, 0);
                // AUDIT_USER_AVC, the record type for access decisions made by a user-space
                // program.
                EXPECT_EQ(rec.type, 1107);
                EXPECT_NE(rec.text.find("avc:  denied  { reload }"), std::string::npos) << rec.text;
                EXPECT_NE(rec.text.find("function=\"method_test\""), std::string::npos) << rec.text;
                // The denial is reported once: with the audit socket in use, the log must not
                // repeat it.
                EXPECT_EQ(o.log.find("selinux: "), std::string::npos) << o.log;
        });
}

// The filter in front of the tree's built-in interfaces: what each message makes it ask of the policy,
// for a caller on a direct connection to the manager's tree.
TEST(SelinuxFilter, AsksOfTheTargetWhatTheInterfaceNeeds) {
        // Both prefixes end before the permission, which each row adds.
        const std::string unit_q = std::string(kPeer) + "|" + kUnitLabel + "|service|";
        const std::string manager_q = std::string(kPeer) + "|" + kOurs + "|system|";
        const struct {
                const char *path, *interface, *member;
                // A std::string because the rows join prefix and permission; a pointer into such a
                // temporary would dangle.
                std::string asked; // "" for no question
                const char *deny;  // what the policy refuses
        } cases[] = {
                {"/org/freedesktop/vexmora1/unit/x_2eservice", "org.freedesktop.DBus.Properties", "Set",
                 unit_q + "reload", ""},
                {"/org/freedesktop/vexmora1/unit/x_2eservice", "org.freedesktop.DBus.Properties", "GetAll",
                 unit_q + "status", ""},
                {"/", "org.freedesktop.DBus.Introspectable", "Introspect", manager_q + "status", ""},
                {"/org/freedesktop/vexmora1", "org.freedesktop.DBus.Peer", "Ping", manager_q + "status", ""},
                {"/org/freedesktop/LogControl1", "org.freedesktop.DBus.Introspectable", "Introspect", "", ""},
                {"/org/freedesktop/vexmora1/unit", "org.freedesktop.DBus.Introspectable", "Introspect", "", ""},
                // The manager's own methods make their own checks.
                {"/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager", "GetUnit", "", ""},
                {"/org/freedesktop/vexmora1/unit/x_2eservice", "org.freedesktop.DBus.Introspectable", "Introspect",
                 unit_q + "status", "status "},
        };
        with_call(1, [&](vx_bus_message *) {
                vxtest::ContextUnitType services{UNIT_SERVICE};
                vxtest::TempDir dir{"selinux-filter"};
                // The user manager created next takes its runtime directory from this variable, so
                // it is pointed at a temporary one first.
                setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                // The object paths above name this unit: "_2e" is the escaped dot, so
                // "x_2eservice" stands for "x.service".
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, "x.service");
                ASSERT_NE(u, nullptr);
                // Path and label are set by hand, as no unit file is loaded that could supply
                // them. They are heap copies because the unit owns these fields.
                ASSERT_GE(free_and_strdup(&u->meta.fragment_path, "/etc/x.service"), 0);
                ASSERT_GE(free_and_strdup(&u->meta.access_selinux_context, kUnitLabel), 0);
                vxtest::DirectPair pair;
                pair.run();
                // Puts the manager's objects on the server side of the pair, and with them the
                // filter that the calls below go through.
                ASSERT_EQ(bus_setup_api_vtables(m, pair.server.get()), 0);
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::string(c.path) + " " + c.interface + "." + c.member);
                        SelinuxStandin &s = selinux_standin();
                        // Written anew for each row, the empty string included, so that a refusal
                        // can't carry over to the next one.
                        snprintf(s.deny, sizeof s.deny, "%s", c.deny);
                        s.deny_errno = EACCES;
                        (void) selinux_standin_calls();
                        // The reply is taken inside the log capture, which keeps messages about
                        // denials out of the test's output.
                        OwnedBusMessage reply;
                        (void) capture_log(
                                [&] { reply = pair.call(pair.new_call(c.path, c.interface, c.member).get()); });
                        ASSERT_TRUE(reply);
                        std::string asked;
                        // Takes the question out of the recorded call as in PolicyDecides; the
                        // last one counts.
                        for (const std::string &x : selinux_standin_calls())
                                if (x.starts_with("selinux_check_access("))
                                        asked = x.substr(21, x.size() - 22);
                        EXPECT_EQ(asked, c.asked);
                        const vx_bus_error *e = vx_bus_message_get_error(reply.get());
                        // A granted call may still fail for other reasons, for instance when its
                        // arguments don't fit the method, so in that case the name of the error
                        // must merely not be AccessDenied.
                        if (c.deny[0]) {
                                ASSERT_NE(e, nullptr);
                                EXPECT_STREQ(e->name, kDenied);
                        } else if (e) {
                                EXPECT_STRNE(e->name, kDenied);
                        }
                }

                // Cancel checks "stop" of the job's unit, and a refusal ends it before polkit.
                Job *j = nullptr;
                vx_bus_error error = {};
                // Queues a start job without running it, which gives the tree a job object to
                // cancel.
                ASSERT_EQ(manager_add_job_full(m, JOB_START, &u->meta, JOB_FAIL, TransactionAddFlags{}, nullptr, &error,
                                               &j),
                          0);
                // The job is a start job, yet the permission asked for is "stop". Refusing just
                // that one shows which permission decides.
                snprintf(selinux_standin().deny, sizeof selinux_standin().deny, "stop ");
                (void) selinux_standin_calls();
                std::string path = "/org/freedesktop/vexmora1/job/" + std::to_string(j->id);
                OwnedBusMessage reply;
                (void) capture_log([&] {
                        reply = pair.call(pair.new_call(path.c_str(), "org.freedesktop.vexmora1.Job", "Cancel").get());
                });
                ASSERT_TRUE(reply);
                const vx_bus_error *e = vx_bus_message_get_error(reply.get());
                ASSERT_NE(e, nullptr);
                EXPECT_STREQ(e->name, kDenied);
                std::vector<std::string> calls = selinux_standin_calls();
                EXPECT_NE(std::find(calls.begin(), calls.end(), "selinux_check_access(" + unit_q + "stop)"),
                          calls.end());
                // The job is still attached to its unit, so the refused call changed nothing. The
                // empty registry shows that no polkit question was begun either.
                EXPECT_EQ(u->meta.job, j);
                EXPECT_TRUE(hashmap_isempty(m->polkit_registry));
                manager_free(m);
        });
}

TEST(AuditFd, WithoutCapabilityOrOnceClosed) {
        // The audit descriptor and the capabilities belong to the whole process, so each half of
        // this test gets a child of its own.
        vxtest::run_in_child([] {
                ASSERT_EQ(drop_capability(CAP_AUDIT_WRITE), 0);
                // Asked twice to show that the answer stays the same and that a plain lack of
                // privilege leaves no message in the log.
                std::string log = capture_log([] {
                        EXPECT_EQ(get_audit_fd(), -EPERM);
                        EXPECT_EQ(get_audit_fd(), -EPERM);
                });
                EXPECT_EQ(log, "");
                // Closing counts even though no socket was ever open: from now on the answer is
                // -ECONNRESET and no longer -EPERM.
                close_audit_fd();
                EXPECT_EQ(get_audit_fd(), -ECONNRESET);
        });
        vxtest::run_in_child([] {
                int fd = get_audit_fd();
                if (fd < 0)
                        GTEST_SKIP() << "no audit socket: " << strerror(-fd);
                close_audit_fd();
                // F_GETFD fails on a number that isn't open, which proves that the descriptor was
                // really closed and not just forgotten.
                EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket is closed";
                // A new attempt to open the socket would now fail with -EPERM. Getting -ECONNRESET
                // instead shows that no attempt is made after the close.
                ASSERT_EQ(drop_capability(CAP_AUDIT_WRITE), 0);
                EXPECT_EQ(get_audit_fd(), -ECONNRESET) << "for good";
        });
}

// A service on a private bus whose method Check runs one of the polkit wrappers, chosen by its argument,
// for callers of uid 65534.
class PolkitAccess : public ::testing::Test {
      protected:
        PolkitAccess() : dir_("vx-polkit-access") {}

        void SetUp() override {
                if (!vxtest::DbusBroker::available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
                if (!vxtest::PolkitAuthority::available())
                        VX_SKIP_MISSING_PEER() << "python3 with its D-Bus and GLib modules is not installed";
                // Callers of uid 65534 have to reach the broker's socket in this directory, so
                // others need permission to enter it.
                ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
                broker_ = std::make_unique<vxtest::DbusBroker>(dir_.path());
                authority_ = std::make_unique<vxtest::PolkitAuthority>(broker_->address(), true);
                ASSERT_EQ(vx_event_new(event_.put()), 0);
                service_ = vxtest::connect_to(*broker_);
                // The service shares the event loop with the reader of dbus-send's output, so one
                // loop run in call_check() both answers the call and collects what was printed.
                ASSERT_EQ(vx_bus_attach_event(service_.get(), event_.get(), 0), 0);
                // The fixture is passed as user data, from which method_check() gets at the
                // manager and the results.
                ASSERT_EQ(vx_bus_add_object_vtable(service_.get(), nullptr, "/org/example", "org.example.Access",
                                                   vtable, this),
                          0);
                // The wrappers use nothing of the manager but its registry.
                m_ = std::make_unique<Manager>();
        }
        void TearDown() override {
                // Also runs after a skipped SetUp(), when there is no manager yet. The registry is
                // freed by hand because this Manager is a plain object that manager_new() didn't
                // make and manager_free() won't take down.
                if (m_)
                        hashmap_free(m_->polkit_registry);
        }

        // Runs twice for a call that polkit has to decide. The first time the wrapper sends its
        // question and returns 0; when the answer is in, the same call is dispatched again and the
        // wrapper returns the verdict.
        static int method_check(vx_bus_message *call, void *userdata, vx_bus_error *error) {
                auto *t = static_cast<PolkitAccess *>(userdata);
                const char *which;
                if (int r = vx_bus_message_read(call, "s", &which); r < 0)
                        return r;
                std::string w = which;
                int r;
                if (w == "unit-verb-message")
                        r = bus_verify_manage_units_async_impl(t->m_.get(), "a.service", "start", "Start '$(unit)'.",
                                                               call, error);
                else if (w == "message")
                        r = bus_verify_manage_units_async_impl(t->m_.get(), nullptr, nullptr, "Do it.", call, error);
                else if (w == "unit")
                        r = bus_verify_manage_units_async_impl(t->m_.get(), "a.service", nullptr, nullptr, call, error);
                else if (w == "none")
                        r = bus_verify_manage_units_async_impl(t->m_.get(), nullptr, nullptr, nullptr, call, error);
                else if (w == "unit-files")
                        r = bus_verify_manage_unit_files_async(t->m_.get(), call, error);
                else if (w == "reload")
                        r = bus_verify_reload_daemon_async(t->m_.get(), call, error);
                else if (w == "environment")
                        r = bus_verify_set_environment_async(t->m_.get(), call, error);
                else
                        r = bus_verify_bypass_dump_ratelimit_async(t->m_.get(), call, error);
                // Recorded before any return below, so results_ shows each run of the wrapper, the
                // pending one included.
                t->results_.push_back(r);
                if (r < 0)
                        return r;
                // The wrapper has kept the call and its answer comes later. Returning 1 tells the
                // bus that the call was taken care of, although no reply has been sent yet.
                if (r == 0)
                        return 1;
                return vx_bus_reply_method_return(call, "s", "granted");
        }

        // The method is marked as open to unprivileged callers, so that the call of uid 65534 gets
        // to the wrapper and the decision is left to it.
        static constexpr vx_bus_vtable vtable[] = {
                vx_bus_vtable_start(0),
                vx_bus_vtable_method("Check", "s", "s", method_check, VX_BUS_VTABLE_UNPRIVILEGED),
                vx_bus_vtable_end(),
        };

        struct Output {
                std::string text;
                bool eof = false;
        };
        // Reads once each time the descriptor is ready. The end of the output and a read error are
        // treated alike: both set eof, which call_check() waits for.
        static int on_output(vx_event_source *source, int fd, uint32_t, void *userdata) {
                auto *o = static_cast<Output *>(userdata);
                char buf[1024];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0)
                        o->text.append(buf, static_cast<size_t>(n));
                else {
                        // A pipe at its end stays readable, so a source left on would wake the
                        // loop again and again.
                        o->eof = true;
                        (void) vx_event_source_set_enabled(source, VX_EVENT_OFF);
                }
                return 0;
        }

        // Calls Check(which) through dbus-send, as root or as uid 65534, serving the call meanwhile;
        // what dbus-send printed.
        std::string call_check(const std::string &which, bool as_nobody) {
                const char *unique = nullptr;
                EXPECT_EQ(vx_bus_get_unique_name(service_.get(), &unique), 0);
                // The bus takes the caller's uid from its process, hence setpriv to change it.
                // dbus-send reports an error reply on standard error, which is joined to the
                // output so that the tests can look for the error's name.
                std::string cmd = std::string(as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                                  "dbus-send --bus=" + broker_->address() + " --print-reply --dest=" + unique +
                                  " /org/example org.example.Access.Check string:" + which + " 2>&1";
                int p[2];
                // Both ends close on exec, but the copy that dup2() makes in the child doesn't
                // inherit the flag. The command thus holds the write end as its standard output
                // and nowhere else.
                EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
                // The caller must be another process: this one has to run the loop that answers
                // the call while the caller waits for its reply.
                pid_t pid = fork();
                if (pid == 0) {
                        dup2(p[1], STDOUT_FILENO);
                        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
                        _exit(127);
                }
                // As long as the parent kept its own write end open, the pipe would never report
                // its end and the loop below would run into its timeout.
                close(p[1]);
                OwnedFd rd{p[0]};
                Output out;
                // Declared after rd and out, so it is destroyed before them and can't refer to a
                // closed descriptor or a dead buffer.
                OwnedEventSource io;
                EXPECT_EQ(vx_event_add_io(event_.get(), io.put(), rd.get(), EPOLLIN, on_output, &out), 0);
                vxtest::run_event_until(
                        event_.get(), [&] { return out.eof; }, 60 * USEC_PER_SEC);
                // The end of output comes when the command exits, so this wait is short; it
                // collects the child so that none is left behind.
                EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
                // The registry entry for a question can outlive the reply. Waiting until it is
                // gone lets the next call start from an empty registry, so that it asks anew.
                vxtest::run_event_until(event_.get(), [&] { return hashmap_isempty(m_->polkit_registry); });
                return out.text;
        }

        // The order of these members matters: they are destroyed from the last to the first, so
        // the service's connection goes before its event loop, and the authority and the broker
        // before the directory they work in.
        vxtest::TempDir dir_;
        std::unique_ptr<vxtest::DbusBroker> broker_;
        std::unique_ptr<vxtest::PolkitAuthority> authority_;
        OwnedEvent event_;
        OwnedBus service_;
        std::unique_ptr<Manager> m_;
        // What the wrapper returned on each run, in order: 0 for a question pending, positive for
        // granted, negative for refused.
        std::vector<int> results_;
};

TEST_F(PolkitAccess, ActionAndDetailsInOrder) {
        const struct {
                // The details are compared as the JSON text that the authority recorded, so the
                // order of the pairs counts as well as their contents.
                const char *which, *action, *details;
        } cases[] = {
                {"unit-verb-message", "manage-units",
                 R"([["unit", "a.service"], ["verb", "start"], ["polkit.message", "Start '$(unit)'."], )"
                 R"(["polkit.gettext_domain", "vexmora"]])"},
                {"message", "manage-units", R"([["polkit.message", "Do it."], ["polkit.gettext_domain", "vexmora"]])"},
                {"unit", "manage-units", R"([["unit", "a.service"]])"},
                {"none", "manage-units", "[]"},
                {"unit-files", "manage-unit-files", "[]"},
                {"reload", "reload-daemon", "[]"},
                {"environment", "set-environment", "[]"},
                {"dump", "bypass-dump-ratelimit", "[]"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.which);
                results_.clear();
                // The authority keeps its calls over all rows, so a row is judged by the growth of
                // the list: exactly one question, although the method ran twice.
                size_t before = authority_->calls().size();
                std::string out = call_check(c.which, true);
                // The stand-in authorizes none of these: asked, then refused when the call comes again.
                EXPECT_NE(out.find(kDenied), std::string::npos) << out;
                EXPECT_EQ(results_, (std::vector<int>{0, -EACCES}));
                std::vector<std::string> calls = authority_->calls();
                ASSERT_EQ(calls.size(), before + 1);
                const std::string &q = calls.back();
                EXPECT_NE(q.find("\"action\": \"org.freedesktop.vexmora1." + std::string(c.action) + "\""),
                          std::string::npos)
                        << q;
                // The comma after the details makes the match exact: "[]" has to be the whole
                // value, and a longer list can't pass.
                EXPECT_NE(q.find("\"details\": " + std::string(c.details) + ","), std::string::npos) << q;
                EXPECT_NE(q.find("\"flags\": 0,"), std::string::npos) << "not interactive: " << q;
        }
}

TEST_F(PolkitAccess, RootIsAuthorizedWithoutAsking) {
        // The wrapper says yes on its first run, so there is one result and no second dispatch.
        // The fixture is new for each test, so the authority's list would be empty unless this
        // call had asked.
        EXPECT_NE(call_check("unit-verb-message", false).find("granted"), std::string::npos);
        EXPECT_EQ(results_, std::vector<int>{1});
        EXPECT_TRUE(authority_->calls().empty());
}

} // namespace

int main(int argc, char **argv) {
        // Comes before InitGoogleTest(), which removes its own options from argv; the preloading
        // step thus still gets the full command line.
        vxtest::preload_selinux_standin(argv, VX_TEST_SELINUX_STANDIN);
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
}

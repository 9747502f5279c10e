// The manager's life-cycle, environment and dynamic-user methods as bus clients see them: the free-space
// rule and the rate limit of Reload and Reexecute, the objectives that the shutdown family sets, the
// path checks of SoftReboot and SwitchRoot, the client environment, the show-status override, the exit
// code and the dynamic-user lookups.
#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bus-client.h"
#include "cgroup-sandbox.h"
#include "dbus-broker.h"
#include "dynamic-user.h"
#include "env-util.h"
#include "event-run.h"
#include "files.h"
#include "initrd-util.h"
#include "log-capture.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager-pid1.h"
#include "manager-object.h"
#include "manager.h"
#include "missing-peer.h"
#include "ordered-set.h"
#include "polkit-authority.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

constexpr ManagerTestRunFlags kMinimal =
        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);
constexpr const char *kInvalid = "error org.freedesktop.DBus.Error.InvalidArgs ";
constexpr const char *kNotSupported = "error org.freedesktop.DBus.Error.NotSupported ";
constexpr uint64_t kMiB = 1024 * 1024;

using vxtest::without_sender;

// The answer to a Reload: the reload's signals, then the reply (units it loads anew may announce
// themselves in between).
bool reloaded(const std::string &out) {
        return out.starts_with("signal Reloading true\n") && out.ends_with("\nsignal Reloading false\nreply \n");
}

// Whether log holds the notice "<word> requested from client PID <pid><rest>...".
bool has_notice(const std::string &log, const std::string &word, const std::string &rest) {
        const std::string head = word + " requested from client PID ";
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
                size_t end = at + head.size();
                while (end < log.size() && isdigit(static_cast<unsigned char>(log[end])))
                        end++;
                if (end > at + head.size() && log.compare(end, rest.size() + 3, rest + "...") == 0)
                        return true;
        }
        return false;
}

bool have_peers() {
        return vxtest::DbusBroker::available() && vxtest::PolkitAuthority::available();
}

// A test-run manager of the sandbox, called by root over its private socket. The main program's part is
// played between the loop's iterations: a reload objective is carried out, the bus queue sent.
struct LifecycleManager {
        Manager *m = nullptr;

        explicit LifecycleManager(RuntimeScope scope) {
                if (scope == RUNTIME_SCOPE_USER)
                        setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
                EXPECT_EQ(manager_new(scope, kMinimal, &m), 0);
                if (m) {
                        m->objective = MANAGER_OK; // as start-up leaves it
                        EXPECT_EQ(bus_init_private(m), 0);
                }
        }
        ~LifecycleManager() { manager_free(m); }

        std::string command(const std::string &args, const std::string &timeout = "") const {
                std::string socket = MANAGER_IS_USER(m) ? "/run/user/0/vexmora/private" : "/run/vexmora/private";
                return vxtest::manager_bus_client() + (timeout.empty() ? "" : " --timeout " + timeout) +
                       " unix:path=" + socket + " /org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager " + args;
        }
        // Acts on a reload as the main program does; any other objective stays for the test to see.
        void act() {
                if (m->objective == MANAGER_RELOAD) {
                        manager_send_reloading(m);
                        EXPECT_EQ(manager_reload(m), 0);
                        m->objective = MANAGER_OK;
                }
                (void) manager_dispatch_dbus_queue(m);
        }
        std::string call(const std::string &args, const std::string &timeout = "") {
                vxtest::ServedCommand c(command(args, timeout));
                return without_sender(c.serve(m->event_loop, [this] { act(); }));
        }
};

// /run/vexmora as a tmpfs with exactly this much free: whatever the manager put there stays.
void set_run_space(uint64_t free_bytes) {
        struct statvfs sv;
        ASSERT_EQ(statvfs("/run/vexmora", &sv), 0);
        uint64_t used = (static_cast<uint64_t>(sv.f_blocks) - sv.f_bfree) * sv.f_bsize;
        std::string options = "size=" + std::to_string(used + free_bytes);
        ASSERT_EQ(mount(nullptr, "/run/vexmora", nullptr, MS_REMOUNT, options.c_str()), 0) << options;
        ASSERT_EQ(statvfs("/run/vexmora", &sv), 0);
        ASSERT_EQ(static_cast<uint64_t>(sv.f_bfree) * sv.f_bsize, free_bytes);
}

// The sandbox every case runs in: a private /run with /run/vexmora a tmpfs of its own. The body is PID 1,
// as only the machine's manager listens on /run/vexmora/private, with a /dev of its own that has no
// console or kernel log to write to.
void in_sandbox(const std::function<void()> &body) {
        vxtest::SandboxOptions o;
        o.private_dev = true;
        // What allocating a dynamic user reads and locks.
        o.files = {
                {"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"},
                {"/etc/group", "root:x:0:\n"},
                {"/etc/.pwd.lock", ""},
        };
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                ASSERT_EQ(mkdir("/run/vexmora", 0755), 0);
                ASSERT_EQ(mount("tmpfs", "/run/vexmora", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m"), 0);
                body();
        });
}

class ManagerLifecycle : public ::testing::Test {
      protected:
        void SetUp() override {
                if (!have_peers())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon or python3 with its D-Bus module is not installed";
        }
};

// Reload and Reexecute refuse below 16 MiB free, and a reload that goes ahead answers after it is done;
// the soft reboot only warns.
TEST_F(ManagerLifecycle, ReloadNeedsSixteenMebibytesOnRunAndAnswersOnceDone) {
        in_sandbox([] {
                LifecycleManager l(RUNTIME_SCOPE_SYSTEM);
                ASSERT_NE(l.m, nullptr);
                ASSERT_NO_FATAL_FAILURE(set_run_space(15 * kMiB));
                const std::string full = "error org.freedesktop.vexmora1.DiskFull ";
                const std::string tail = ", not enough space available on /run/vexmora/. Currently, 15M are free, "
                                         "but a safety buffer of 16M is enforced.\n";
                EXPECT_EQ(l.call("Reload"), full + "Refusing to reload" + tail);
                EXPECT_EQ(l.call("Reexecute"), full + "Refusing to reexecute" + tail);
                EXPECT_EQ(l.m->objective, MANAGER_OK);
                // The signal path logs the same refusal.
                std::string log =
                        vxtest::capture_log([] { EXPECT_EQ(verify_run_space_and_log("Refusing to reload"), -ENOSPC); });
                EXPECT_LOGGED(log, "Refusing to reload" + tail.substr(0, tail.size() - 1));

                std::string out;
                log = vxtest::capture_log([&] { out = l.call("SoftReboot s:"); });
                EXPECT_EQ(out, "reply \n");
                EXPECT_EQ(l.m->objective, MANAGER_SOFT_REBOOT);
                EXPECT_LOGGED(log, "Dangerously low amount of free space on /run/vexmora/, soft reboot may fail.\n"
                                   "Currently, 15M are free, but 16M are suggested. Proceeding anyway.");
                l.m->objective = MANAGER_OK;

                ASSERT_NO_FATAL_FAILURE(set_run_space(16 * kMiB));
                // The main loop ends for the reload; the answer comes once the main program has done it.
                log = vxtest::capture_log([&] {
                        vxtest::ServedCommand client(l.command("Reload"));
                        EXPECT_EQ(manager_loop(l.m), MANAGER_RELOAD);
                        EXPECT_NE(l.m->pending_reload_message, nullptr);
                        out = without_sender(client.serve(l.m->event_loop, [&] { l.act(); }));
                });
                EXPECT_TRUE(reloaded(out)) << out;
                EXPECT_EQ(l.m->objective, MANAGER_OK);
                EXPECT_EQ(l.m->pending_reload_message, nullptr);
                // A private peer's command name is not known; the client is in no unit of this manager.
                EXPECT_TRUE(has_notice(log, "Reload", "")) << log;
        });
}

// Reload and Reexecute count against one limit; a refused request changes no objective.
TEST_F(ManagerLifecycle, ReloadAndReexecuteShareTheRateLimit) {
        in_sandbox([] {
                LifecycleManager l(RUNTIME_SCOPE_SYSTEM);
                ASSERT_NE(l.m, nullptr);
                l.m->reload_reexec_ratelimit = RateLimit{.interval = USEC_PER_HOUR, .burst = 2};
                // Reexecute never answers: the client gives up waiting (an error, whose text may say "reply").
                std::string answer = l.call("Reexecute", "0.5");
                EXPECT_FALSE(answer.starts_with("reply")) << answer;
                // On a busy machine the client may give up before its call was read.
                vxtest::run_event_until(l.m->event_loop, [&] { return l.m->objective == MANAGER_REEXECUTE; });
                l.m->objective = MANAGER_OK;
                EXPECT_TRUE(reloaded(l.call("Reload")));
                std::string log, out;
                log = vxtest::capture_log([&] { out = l.call("Reload"); });
                EXPECT_EQ(out, "error org.freedesktop.DBus.Error.LimitsExceeded Reload() request rejected due to rate "
                               "limit.\n");
                EXPECT_LOGGED(log, "Reloading request rejected due to rate limit.");
                log = vxtest::capture_log([&] { out = l.call("Reexecute"); });
                EXPECT_EQ(out, "error org.freedesktop.DBus.Error.LimitsExceeded Reexecute() request rejected due to "
                               "rate limit.\n");
                EXPECT_LOGGED(log, "Reexecution request rejected due to rate limit.");
                EXPECT_EQ(l.m->objective, MANAGER_OK);
        });
}

// Two Reloads before the loop acts: each caller gets its answer once the reload is done.
TEST_F(ManagerLifecycle, ASecondReloadKeepsTheFirstReply) {
        in_sandbox([] {
                LifecycleManager l(RUNTIME_SCOPE_SYSTEM);
                ASSERT_NE(l.m, nullptr);
                vxtest::ServedCommand first(l.command("Reload")), second(l.command("Reload"));
                // The main loop acts only once both wait.
                auto step = [&] {
                        if (ordered_set_size(l.m->pending_reload_earlier) == 1)
                                l.act();
                };
                std::string a = without_sender(first.serve(l.m->event_loop, step));
                std::string b = without_sender(second.serve(l.m->event_loop, step));
                EXPECT_TRUE(reloaded(a)) << a;
                EXPECT_TRUE(reloaded(b)) << b;
                EXPECT_EQ(l.m->pending_reload_message, nullptr);
                EXPECT_TRUE(ordered_set_isempty(l.m->pending_reload_earlier));
        });
}

// A reply waiting for a reload goes with its connection, and leaves the others waiting.
TEST_F(ManagerLifecycle, AWaitingReplyGoesWithItsConnection) {
        in_sandbox([] {
                LifecycleManager l(RUNTIME_SCOPE_SYSTEM);
                ASSERT_NE(l.m, nullptr);
                {
                        vxtest::ServedCommand c(l.command("Reload", "30"));
                        while (!l.m->pending_reload_message)
                                ASSERT_GE(vx_event_run(l.m->event_loop, 20 * USEC_PER_MSEC), 0);
                }
                // The client was killed: its connection's end drops the reply.
                while (l.m->pending_reload_message)
                        ASSERT_GE(vx_event_run(l.m->event_loop, 20 * USEC_PER_MSEC), 0);
                EXPECT_EQ(l.m->objective, MANAGER_RELOAD);
                l.m->objective = MANAGER_OK;

                // Of two waiting callers one leaves, whichever came first: the other still gets its answer.
                vxtest::ServedCommand stays(l.command("Reload"));
                {
                        vxtest::ServedCommand leaves(l.command("Reload", "30"));
                        while (ordered_set_size(l.m->pending_reload_earlier) != 1)
                                ASSERT_GE(vx_event_run(l.m->event_loop, 20 * USEC_PER_MSEC), 0);
                }
                while (!ordered_set_isempty(l.m->pending_reload_earlier))
                        ASSERT_GE(vx_event_run(l.m->event_loop, 20 * USEC_PER_MSEC), 0);
                ASSERT_NE(l.m->pending_reload_message, nullptr);
                std::string out = without_sender(stays.serve(l.m->event_loop, [&] { l.act(); }));
                EXPECT_TRUE(reloaded(out)) << out;
        });
}

// The shutdown family is the system manager's; Exit is anyone's. Each sets its objective and answers.
TEST_F(ManagerLifecycle, ShutdownObjectivesAreTheSystemManagers) {
        in_sandbox([] {
                LifecycleManager user(RUNTIME_SCOPE_USER);
                ASSERT_NE(user.m, nullptr);
                const std::string dynamic =
                        std::string(kNotSupported) + "Dynamic users are only supported in the system instance.\n";
                const struct {
                        const char *args;
                        std::string answer;
                } refusals[] = {
                        {"Reboot", "Reboot is only supported by system manager."},
                        {"PowerOff", "Powering off is only supported by system manager."},
                        {"Halt", "Halt is only supported by system manager."},
                        {"KExec", "KExec is only supported by system manager."},
                        {"SoftReboot s:", "Soft reboot is only supported by system manager."},
                        {"SwitchRoot s: s:", "Root switching is only supported by system manager."},
                };
                for (const auto &c : refusals) {
                        SCOPED_TRACE(c.args);
                        EXPECT_EQ(user.call(c.args), kNotSupported + c.answer + "\n");
                }
                EXPECT_EQ(user.call("LookupDynamicUserByName s:foo"), dynamic);
                EXPECT_EQ(user.call("LookupDynamicUserByUID u:61200"), dynamic);
                EXPECT_EQ(user.call("GetDynamicUsers"), dynamic);
                EXPECT_EQ(user.m->objective, MANAGER_OK);
                EXPECT_EQ(user.call("Exit"), "reply \n");
                EXPECT_EQ(user.m->objective, MANAGER_EXIT);

                LifecycleManager system(RUNTIME_SCOPE_SYSTEM);
                ASSERT_NE(system.m, nullptr);
                const struct {
                        const char *method;
                        ManagerObjective objective;
                        const char *word;
                } objectives[] = {
                        {"Reboot", MANAGER_REBOOT, "Reboot"}, {"PowerOff", MANAGER_POWEROFF, "Poweroff"},
                        {"Halt", MANAGER_HALT, "Halt"},       {"KExec", MANAGER_KEXEC, "Kexec"},
                        {"Exit", MANAGER_EXIT, "Exit"},
                };
                // The main loop ends with the objective the method set.
                for (const auto &c : objectives) {
                        SCOPED_TRACE(c.method);
                        std::string out;
                        std::string log = vxtest::capture_log([&] {
                                vxtest::ServedCommand client(system.command(c.method));
                                EXPECT_EQ(manager_loop(system.m), c.objective);
                                out = without_sender(client.serve(system.m->event_loop));
                        });
                        EXPECT_EQ(out, "reply \n");
                        EXPECT_TRUE(has_notice(log, c.word, "")) << log;
                        system.m->objective = MANAGER_OK;
                }
                const std::string removed = std::string(kNotSupported) + "Support for snapshots has been removed.\n";
                EXPECT_EQ(system.call("CreateSnapshot s:snap b:0"), removed);
                EXPECT_EQ(system.call("RemoveSnapshot s:snap"), removed);
        });
}

// The new root and init are checked before anything is stored; a refusal leaves what an earlier request
// stored, and an accepted one replaces it with simplified paths.
TEST_F(ManagerLifecycle, SoftRebootAndSwitchRootCheckTheirPaths) {
        in_sandbox([] {
                LifecycleManager l(RUNTIME_SCOPE_SYSTEM);
                ASSERT_NE(l.m, nullptr);
                EXPECT_EQ(l.call("SoftReboot s:relative/root"),
                          kInvalid + std::string("New root directory path 'relative/root' is not absolute.\n"));
                EXPECT_EQ(l.m->objective, MANAGER_OK);
                EXPECT_EQ(l.call("SoftReboot s:/next//root/"), "reply \n");
                EXPECT_EQ(l.m->objective, MANAGER_SOFT_REBOOT);
                EXPECT_STREQ(l.m->switch_root_path, "/next/root");
                EXPECT_EQ(l.call("SoftReboot s:"), "reply \n");
                EXPECT_EQ(l.m->switch_root_path, nullptr) << "the current root";
                l.m->objective = MANAGER_OK;

                ASSERT_EQ(mkdir("/run/next", 0755), 0);
                ASSERT_EQ(mkdir("/run/next/sbin", 0755), 0);
                vxtest::write_file("/run/next/sbin/plain", "", 0644);
                vxtest::write_file("/run/next/sbin/init", "#!/bin/sh\n", 0755);
                in_initrd_force(false);
                EXPECT_EQ(l.call("SwitchRoot s:/ s:"),
                          kInvalid + std::string("New root directory cannot be the old root directory.\n"));
                EXPECT_EQ(l.call("SwitchRoot s:next s:"),
                          kInvalid + std::string("New root path 'next' is not absolute.\n"));
                EXPECT_EQ(l.call("SwitchRoot s:/run/next s:/sbin/init"),
                          kInvalid + std::string("Not in initrd, refusing switch-root operation.\n"));
                in_initrd_force(true);
                const struct {
                        const char *args;
                        std::string answer;
                } refusals[] = {
                        {"SwitchRoot s:/run/next s:/sbin/init",
                         "Specified switch root path '/run/next' does not seem to be an OS tree. os-release file is "
                         "missing."},
                        // From here on the tree has an os-release file.
                        {"SwitchRoot s:/run/next s:sbin/init", "Path to init binary 'sbin/init' not absolute."},
                        {"SwitchRoot s:/run/next s:/sbin/plain", "Init binary /sbin/plain is not executable."},
                };
                for (const auto &c : refusals) {
                        SCOPED_TRACE(c.args);
                        EXPECT_EQ(l.call(c.args), kInvalid + c.answer + "\n");
                        (void) mkdir("/run/next/etc", 0755);
                        vxtest::write_file("/run/next/etc/os-release", "ID=next\n");
                }
                EXPECT_EQ(l.call("SwitchRoot s:/run/next s:/sbin/missing"),
                          "error org.freedesktop.DBus.Error.FileNotFound Could not resolve init executable "
                          "/sbin/missing: "
                          "No such file or directory\n");
                EXPECT_EQ(l.m->objective, MANAGER_OK);
                EXPECT_EQ(l.m->switch_root_path, nullptr) << "untouched by the refusals";
                EXPECT_EQ(l.call("SwitchRoot s:/run//next/ s:/sbin//init"), "reply \n");
                EXPECT_EQ(l.m->objective, MANAGER_SWITCH_ROOT);
                EXPECT_STREQ(l.m->switch_root_path, "/run/next");
                EXPECT_STREQ(l.m->switch_root_init_path, "/sbin/init");
                // An empty new root is /sysroot (which this machine lacks), an empty init the default.
                if (access("/sysroot", F_OK) < 0) {
                        EXPECT_EQ(l.call("SwitchRoot s: s:"),
                                  "error org.freedesktop.DBus.Error.FileNotFound Failed to determine whether root path "
                                  "'/sysroot' contains an OS tree: No such file or directory\n");
                }
        });
}

// The client environment and the show-status override.
TEST_F(ManagerLifecycle, EnvironmentAndShowStatus) {
        in_sandbox([] {
                LifecycleManager l(RUNTIME_SCOPE_SYSTEM);
                ASSERT_NE(l.m, nullptr);
                const std::string ok = "reply \n";
                const struct {
                        const char *args;
                        std::string answer;
                        std::vector<std::string> environment;
                } cases[] = {
                        {"SetEnvironment as:A=1,B", "Invalid environment assignments", {}},
                        {"SetEnvironment as:A=1,B=2,C=3", "", {"A=1", "B=2", "C=3"}},
                        // Names and assignments alike remove.
                        {"UnsetEnvironment as:A,B=2", "", {"C=3"}},
                        {"UnsetEnvironment as:=x", "Invalid environment variable names or assignments", {"C=3"}},
                        {"UnsetAndSetEnvironment as:C as:D", "Invalid environment assignments", {"C=3"}},
                        {"UnsetAndSetEnvironment as:C as:C=4,D=5", "", {"C=4", "D=5"}},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.args);
                        EXPECT_EQ(l.call(c.args), c.answer.empty() ? ok : kInvalid + c.answer + "\n");
                        std::vector<std::string> got;
                        for (char *e : strv_range(l.m->client_environment))
                                got.emplace_back(e);
                        std::sort(got.begin(), got.end());
                        EXPECT_EQ(got, c.environment);
                }

                EXPECT_EQ(l.call("SetShowStatus s:bogus"), kInvalid + std::string("Invalid show status 'bogus'\n"));
                EXPECT_EQ(l.m->show_status_overridden, _SHOW_STATUS_INVALID);
                EXPECT_EQ(l.call("SetShowStatus s:temporary"), ok);
                EXPECT_EQ(l.m->show_status_overridden, SHOW_STATUS_TEMPORARY);
                EXPECT_EQ(l.call("SetShowStatus s:off"), ok);
                EXPECT_EQ(l.m->show_status_overridden, SHOW_STATUS_NO);
                EXPECT_EQ(l.call("SetShowStatus s:"), ok);
                EXPECT_EQ(l.m->show_status_overridden, _SHOW_STATUS_INVALID) << "the override is gone";
        });
}

TEST_F(ManagerLifecycle, DynamicUserLookupsRefuseWhatCannotBeOne) {
        in_sandbox([] {
                LifecycleManager l(RUNTIME_SCOPE_SYSTEM);
                ASSERT_NE(l.m, nullptr);
                const std::string none = "error org.freedesktop.vexmora1.NoSuchDynamicUser ";
                const struct {
                        const char *args;
                        std::string answer;
                } cases[] = {
                        {"LookupDynamicUserByUID u:65535", kInvalid + std::string("User ID invalid: 65535")},
                        {"LookupDynamicUserByUID u:4294967295", kInvalid + std::string("User ID invalid: 4294967295")},
                        {"LookupDynamicUserByUID u:61200", none + "Dynamic user ID 61200 does not exist."},
                        {"LookupDynamicUserByName s:", kInvalid + std::string("User name invalid: ")},
                        {"LookupDynamicUserByName s:4711", kInvalid + std::string("User name invalid: 4711")},
                        {"LookupDynamicUserByName s:nobody-here", none + "Dynamic user nobody-here does not exist."},
                        {"GetDynamicUsers", "reply []"},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.args);
                        EXPECT_EQ(l.call(c.args), c.answer + "\n");
                }

                // Users with a UID are found both ways and listed; one without is left out.
                DynamicCreds *foo = nullptr, *idle = nullptr;
                ASSERT_EQ(dynamic_creds_make(l.m, "foo", "foo", &foo), 0);
                ASSERT_EQ(dynamic_creds_make(l.m, "idle", "idle", &idle), 0);
                uid_t uid;
                gid_t gid;
                ASSERT_EQ(dynamic_creds_realize(foo, nullptr, &uid, &gid), 0);
                const std::string id = std::to_string(uid);
                EXPECT_EQ(l.call("LookupDynamicUserByName s:foo"), "reply " + id + "\n");
                EXPECT_EQ(l.call("LookupDynamicUserByUID u:" + id), "reply \"foo\"\n");
                EXPECT_EQ(l.call("LookupDynamicUserByName s:idle"), none + "Dynamic user idle does not exist.\n");
                EXPECT_EQ(l.call("GetDynamicUsers"), "reply [[" + id + ", \"foo\"]]\n");
                dynamic_creds_destroy(foo);
                dynamic_creds_destroy(idle);
        });
}

// Callers other than root on a broker: the exit code is for root and the manager's own user only,
// and a Reexecute that polkit allows late runs again from the start, counted once.
TEST_F(ManagerLifecycle, OtherUsersOnABroker) {
        in_sandbox([] {
                ASSERT_EQ(mkdir("/run/broker", 0755), 0);
                ASSERT_EQ(mkdir("/run/user", 0755), 0);
                ASSERT_EQ(mkdir("/run/user/0", 0700), 0);
                vxtest::DbusBroker broker("/run/broker");
                setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
                setenv("DBUS_SESSION_BUS_ADDRESS", broker.address().c_str(), 1);
                LifecycleManager l(RUNTIME_SCOPE_USER);
                ASSERT_NE(l.m, nullptr);
                ASSERT_EQ(bus_init_api(l.m), 0);
                auto call = [&](const std::string &args, const std::string &uid, const std::string &timeout = "20") {
                        vxtest::ServedCommand c(vxtest::manager_bus_client(uid) + " --bus " + broker.address() +
                                                " --timeout " + timeout +
                                                " /org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager " + args);
                        return without_sender(c.serve(l.m->event_loop, [&] { l.act(); }));
                };
                EXPECT_EQ(call("SetExitCode y:7", "65534"),
                          "error org.freedesktop.DBus.Error.AccessDenied Only root and the manager's own user may set "
                          "the exit code.\n");
                EXPECT_EQ(l.m->exit_code, 0);
                EXPECT_EQ(call("SetExitCode y:7", ""), "reply \n");
                EXPECT_EQ(l.m->exit_code, 7);

                l.m->reload_reexec_ratelimit = RateLimit{.interval = USEC_PER_HOUR, .burst = 10};
                vxtest::PolkitAuthority polkit(broker.address(), false, "org.freedesktop.vexmora1.reload-daemon:0.3");
                std::string out = call("SetEnvironment as:A=1", "65534");
                EXPECT_EQ(out.rfind("error ", 0), 0u) << out;
                EXPECT_EQ(l.m->client_environment, nullptr) << "polkit said no";
                // Reexecute never answers; its objective shows it went ahead.
                std::string log = vxtest::capture_log([&] {
                        out = call("Reexecute", "65534", "1");
                        vxtest::run_event_until(l.m->event_loop, [&] { return l.m->objective == MANAGER_REEXECUTE; });
                });
                EXPECT_EQ(l.m->reload_reexec_ratelimit.num, 1u) << "the call that waited for polkit counts once";
                EXPECT_EQ(polkit.calls().size(), 2u) << "SetEnvironment and Reexecute asked once each";
                // Over a broker the caller's command name is known.
                EXPECT_TRUE(has_notice(log, "Reexecution", " ('python3')")) << log;
        });
}

// The notice names the caller's unit: here the caller is the manager's own process, which is in
// init.scope.
TEST(ManagerLifecycleNotice, NamesTheCallersUnit) {
        vxtest::run_in_child([] {
                vxtest::ScriptedUnitType scopes{UNIT_SCOPE};
                vxtest::TempDir dir{"manager-lifecycle-notice"};
                setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER, kMinimal, &m), 0);
                std::unique_ptr<Manager, decltype(&manager_free)> owner{m, manager_free};
                ASSERT_NE(vxtest::make_unit(m, "init.scope"), nullptr);
                vxtest::DirectPair pair;
                ASSERT_NO_FATAL_FAILURE(pair.run());
                OwnedBusMessage c =
                        pair.new_call("/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager", "Reload");
                ASSERT_EQ(vx_bus_send(pair.client.get(), c.get(), nullptr), 1);
                OwnedBusMessage got = vxtest::next_unhandled(pair.server.get());
                ASSERT_NE(got, nullptr);
                std::string log = vxtest::capture_log([&] { log_caller(got.get(), m, "Reload"); });
                EXPECT_TRUE(has_notice(log, "Reload", " (unit init.scope)")) << log;
        });
}

// A real manager as PID 1, reloaded by its main program: a Reload over the broker and over the private
// socket is answered once the reload is done (on the private socket after the Reloading signals).
TEST(ManagerLifecyclePid1, ReloadIsAnsweredAfterTheMainProgramReloaded) {
        if (!vxtest::DbusBroker::available() || access("/usr/bin/nsenter", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "dbus-daemon or nsenter is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::ManagerPid1Options o;
                o.executor = VX_EXECUTOR_PATH;
                vxtest::ManagerPid1 pid1(o);
                ASSERT_TRUE(pid1.wait_ready()) << pid1.log();
                const std::string call = " /org/freedesktop/vexmora1 org.freedesktop.vexmora1.Manager Reload";
                std::string out = without_sender(pid1.client("--bus " + pid1.bus_address() + call));
                EXPECT_EQ(out, "reply \n") << pid1.log();
                EXPECT_TRUE(pid1.wait_for_log("manager-pid1: reloaded 1\n")) << pid1.log();
                out = without_sender(pid1.client("unix:path=" + pid1.private_socket() + call));
                EXPECT_TRUE(reloaded(out)) << out << pid1.log();
                EXPECT_TRUE(pid1.wait_for_log("manager-pid1: reloaded 2\n")) << pid1.log();
                EXPECT_EQ(pid1.stop(), 0) << pid1.log();
        });
}

} // namespace

// The service's main process on a real manager: taking and checking it, PID files with their owners,
// cgroups and symlink chains, the watch for a PID file a forking daemon writes late, guessing the main
// process, and the executor's hand-off and new-child reports.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "files.h"
#include "path.h"
#include "pidref.h"
#include "sandbox.h"
#include "service-machine.h"
#include "service.h"

namespace {

using Strings = std::vector<std::string>;

// Declared ahead of Processes in each test that has both: locals go in reverse order, so the
// sleepers are killed and waited for while the manager still exists.
struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}
};

// Test processes that wait to be killed: children of the test (the manager), or, as orphans, not.
struct Processes {
        // Holds what child() and orphan() handed out, so a test never has to kill a process
        // itself, even when an ASSERT makes it return early.
        std::vector<pid_t> pids;

        // emplace_back returns a reference to the stored element, so the pid is recorded and
        // returned in one step.
        pid_t child() { return pids.emplace_back(vxtest::sleeping_child()); }
        // A grandchild whose parent exited: no longer the manager's child.
        pid_t orphan() {
                // The sleeper is forked two levels down, so its pid is unknown here; the pipe
                // carries it back.
                int p[2];
                EXPECT_EQ(pipe(p), 0);
                pid_t c = fork();
                if (c == 0) {
                        // Only the middle process runs this branch: it starts the sleeper as its
                        // own child and reports the pid before it exits.
                        pid_t g = vxtest::sleeping_child();
                        (void) !write(p[1], &g, sizeof g);
                        // The middle process has to end here. Its exit orphans the sleeper, and
                        // going on would run the rest of the test a second time in the copy.
                        vxtest::exit_child(0);
                }
                pid_t g = -1;
                // Blocks until the pid has been written. It is one small write, which a pipe
                // delivers whole, so a single read of sizeof g is enough.
                EXPECT_EQ(read(p[0], &g, sizeof g), ssize_t(sizeof g));
                close(p[0]);
                close(p[1]);
                (void) waitpid(c, nullptr, 0);
                // The middle process has been reaped by now, and the kernel reparents children
                // before an exited parent can be waited for, so the sleeper already has its new
                // parent when the caller gets its pid.
                return pids.emplace_back(g);
        }
        // An orphan is not ours to wait for: its pidfd tells when it has left the cgroup, which the
        // sandbox removes next.
        ~Processes() {
                for (pid_t p : pids) {
                        // Opened before the kill, while the number still names this process.
                        // Afterwards an orphan can be reaped by its new parent at any moment, and
                        // the pid may then be gone or belong to another process.
                        int fd = pidfd_open(p, 0);
                        kill(p, SIGKILL);
                        // For a child this blocks until the process is dead and reaps it, so the
                        // poll is skipped. For an orphan it fails at once with ECHILD, and the
                        // pidfd becomes readable on exit; the wait is limited to 10 seconds.
                        if (waitpid(p, nullptr, 0) < 0 && fd >= 0) {
                                pollfd pfd = {fd, POLLIN, 0};
                                (void) poll(&pfd, 1, 10000);
                        }
                        if (fd >= 0)
                                close(fd);
                }
        }
};

// Takes a reference to an existing process. The caller has to hand the result on, as to
// service_set_main_pidref(), or release it with pidref_done().
PidRef ref(pid_t pid) {
        PidRef p = PIDREF_NULL;
        EXPECT_EQ(pidref_set_pid(&p, pid), 0);
        return p;
}

// Realizes the cgroup first, because the runtime data and its path are expected only after that.
// The stored path is relative to the cgroup mount, hence the prefix. EXPECT does not return, so
// the last line checks for null again before building the string.
std::string cgroup_of(Service *s) {
        EXPECT_EQ(unit_realize_cgroup(&s->meta), 0);
        CGroupRuntime *crt = unit_get_cgroup_runtime(&s->meta);
        EXPECT_TRUE(crt && crt->cgroup_path);
        return std::string("/sys/fs/cgroup") + (crt && crt->cgroup_path ? crt->cgroup_path : "");
}

// Writing a pid to cgroup.procs moves that process in and leaves the members already there, so
// several calls add up. The cgroup is created on the first call if need be.
void join(Service *s, pid_t pid) {
        vxtest::write_file(cgroup_of(s) + "/cgroup.procs", std::to_string(pid));
}

// Without bus listeners a change signal is only marked as due; either way it was asked for.
struct ChangeSignal {
        Unit *u;
        // Build it right before the action under test. A request still queued from earlier would
        // look like a new one, so it fails here, and the sent flag is cleared so that only a later
        // signal can set it.
        explicit ChangeSignal(Unit *unit) : u(unit) {
                EXPECT_FALSE(u->in_dbus_queue);
                u->sent_dbus_new_signal = false;
        }
        // A request shows in one of two places: still waiting in the queue, or already handled and
        // marked as sent.
        bool queued() const { return u->in_dbus_queue || u->sent_dbus_new_signal; }
};

// Sets the path directly instead of through the unit file, so it reaches the service exactly as
// given, even when not normalized. The service holds a malloc'd string, so the old one is freed
// and the new one duplicated; a null old value is fine for free().
void set_pid_file(Service *s, const std::string &path) {
        free(s->pid_file);
        s->pid_file = strdup(path.c_str());
}

// The test process itself acts as the manager, so getpid() is the manager's pid. An unset
// reference gives -ESRCH, while existing but forbidden processes give -EINVAL.
TEST(ServicePid, SetMainPidrefRefusesUnsetFirstProcessAndManager) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\n");
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(service_set_main_pidref(s, PIDREF_NULL, nullptr), -ESRCH);
                PidRef one = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&one, 1), 0);
                EXPECT_EQ(service_set_main_pidref(s, one, nullptr), -EINVAL);
                EXPECT_EQ(service_set_main_pidref(s, ref(getpid()), nullptr), -EINVAL);
                // A refused reference must leave nothing behind: neither the flag nor the stored
                // process may change.
                EXPECT_FALSE(s->main_pid_known);
                EXPECT_FALSE(pidref_is_set(&s->main_pid));
        });
}

// The exec status belongs to the process: kept for the known one, started anew with a new one's own
// start time; a process that is not the manager's child is alien.
TEST(ServicePid, SetMainPidrefKeepsOrRestartsTheExecStatus) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Processes procs;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\n");
                ASSERT_NE(s, nullptr);
                pid_t a = procs.child();
                // The process's own start time lies before the call, the current time would not.
                usec_t before = now(CLOCK_REALTIME);
                // No start timestamp is passed, so the exec status has to take it from the
                // process.
                ASSERT_EQ(service_set_main_pidref(s, ref(a), nullptr), 0);
                EXPECT_TRUE(s->main_pid_known);
                EXPECT_FALSE(s->main_pid_alien);
                EXPECT_EQ(s->main_exec_status.pid, a);
                usec_t boottime;
                // The process start time is on the boot clock and is converted to wall clock time
                // for the comparison below.
                ASSERT_EQ(pidref_get_start_time(&s->main_pid, &boottime), 0);
                DualTimestamp own;
                dual_timestamp_from_boottime(&own, boottime);
                EXPECT_LT(s->main_exec_status.start_timestamp.realtime, before);
                // The service and the test convert from boot time at slightly different moments,
                // so the two values may differ by up to 1000 microseconds.
                EXPECT_NEAR(double(s->main_exec_status.start_timestamp.realtime), double(own.realtime), 1000);

                // A marker that a still sleeping process would not have. If setting the same
                // process again restarted the exec status, the code would be back at 0.
                s->main_exec_status.code = CLD_EXITED;
                ASSERT_EQ(service_set_main_pidref(s, ref(a), nullptr), 0);
                EXPECT_EQ(s->main_exec_status.code, CLD_EXITED);

                pid_t b = procs.orphan();
                PidRef bref = ref(b);
                // A precondition of the alien check: were the test process a subreaper, the orphan
                // would become its child and main_pid_alien would rightly stay false.
                ASSERT_EQ(pidref_is_my_child(&bref), 0) << "the orphan was reparented to the test";
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(service_set_main_pidref(s, bref, nullptr), 0); });
                EXPECT_EQ(s->main_pid.pid, b);
                EXPECT_EQ(s->main_exec_status.pid, b);
                // The marker set for the first process is gone, so the status was started anew and
                // not just given another pid.
                EXPECT_EQ(s->main_exec_status.code, 0);
                EXPECT_TRUE(s->main_pid_alien);
                EXPECT_LOGGED(log, "Supervising process " + std::to_string(b) +
                                           " which is not our child. We'll most likely not notice when it exits.");
        });
}

// Who may be named by a PID file: the owner of the file, whether the process is in the service's
// cgroup, and whether the file is reached only through an owner-changing symlink chain.
TEST(ServicePid, PidFileOwnerCgroupAndSymlinkChain) {
        struct Row {
                uid_t owner;
                bool in_cgroup, unsafe_chain;
                // 1 when the PID is accepted as a new main process, otherwise a negative errno.
                int result;
                const char *logged;
        };
        const char *not_root = "from PID file does not belong to service, and PID file is not owned by root. Refusing.";
        const char *unsafe = "Refusing to accept PID outside of service control group, acquired through unsafe "
                             "symlink chain: ";
        // The rows fix the order of the checks. Cgroup membership wins over everything: {1000,
        // true, true} is accepted. Outside the cgroup the chain comes before the owner: {0, false,
        // true} is refused although root owns the file, and {1000, false, true} logs the chain
        // message, not the one about the owner.
        const Row rows[] = {
                {0, true, false, 1, "belongs to service, we are happy."},
                {0, true, true, 1, "belongs to service, we are happy."},
                {0, false, false, 1, "does not belong to service, accepting anyway since PID file is owned by root."},
                {0, false, true, -EPERM, unsafe},
                {1000, true, false, 1, "belongs to service, we are happy."},
                {1000, true, true, 1, "belongs to service, we are happy."},
                {1000, false, false, -EPERM, not_root},
                {1000, false, true, -EPERM, unsafe},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(std::to_string(r.owner) + (r.in_cgroup ? " in" : " out") +
                             (r.unsafe_chain ? " unsafe" : " safe"));
                // Each row gets a sandbox, manager and process of its own, so a main PID accepted
                // in one row cannot influence the next.
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        Processes procs;
                        Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\n");
                        ASSERT_NE(s, nullptr);
                        pid_t pid = procs.child();
                        // Without this the process stays outside the service's cgroup, where the
                        // owner and the chain decide.
                        if (r.in_cgroup)
                                join(s, pid);

                        std::string real = mc.scratch / "pid", user = mc.scratch / "user";
                        vxtest::write_file(real, std::to_string(pid) + "\n");
                        ASSERT_EQ(chown(real.c_str(), r.owner, r.owner), 0);
                        // A link in a directory of another user, leading back into root's tree.
                        std::filesystem::create_directory(user);
                        // The path now passes from root's tree through a directory of uid 1000 and
                        // back to a file in root's tree, which is the change of owner the strict
                        // lookup rejects.
                        ASSERT_EQ(chown(user.c_str(), 1000, 1000), 0);
                        std::filesystem::create_symlink(real, user + "/pid");
                        // Both names lead to the same file, so the owner in the row is that of the
                        // target in either case.
                        set_pid_file(s, r.unsafe_chain ? user + "/pid" : real);

                        int result = 0;
                        std::string log = vxtest::capture_log([&] { result = service_load_pid_file(s, true); });
                        EXPECT_EQ(result, r.result) << log;
                        EXPECT_LOGGED(log, r.logged);
                        // The retry is logged exactly for the unsafe chains, including the rows
                        // accepted in the end: the strict lookup fails first, and the relaxed one
                        // still supplies the PID for the cgroup check.
                        EXPECT_EQ(log.find("Potentially unsafe symlink chain, will now retry with relaxed checks") !=
                                          std::string::npos,
                                  r.unsafe_chain)
                                << log;
                        EXPECT_EQ(s->main_pid.pid, r.result == 1 ? pid : 0);
                        EXPECT_EQ(s->main_pid_known, r.result == 1);
                });
        }
}

// What the file holds and whom it names: the errors keep the main process, the current one changes
// nothing, a new one replaces it with a fresh exec status.
TEST(ServicePid, PidFileContents) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Processes procs;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\n");
                ASSERT_NE(s, nullptr);
                std::string file = mc.scratch / "pid";
                set_pid_file(s, file);
                std::string log;
                // Replaces log on each call, so the expectations after it see the messages of that
                // one load and none from earlier ones.
                auto load = [&](bool may_warn) {
                        int r = 0;
                        log = vxtest::capture_log([&] { r = service_load_pid_file(s, may_warn); });
                        return r;
                };

                EXPECT_EQ(load(true), -ENOENT);
                EXPECT_LOGGED(log, "Can't open PID file '" + file + "' (yet?) after dead: ");
                // A line of 3000 digits is more than the reader takes. It must fail with -ENOBUFS
                // and not be cut down to a shorter number that might name a process.
                vxtest::write_file(file, std::string(3000, '1') + "\n");
                EXPECT_EQ(load(true), -ENOBUFS);
                EXPECT_LOGGED(log, "Failed to read PID file '" + file + "': ");
                vxtest::write_file(file, "nope\n");
                EXPECT_EQ(load(true), -EINVAL);
                EXPECT_LOGGED(log, "Failed to create reference to PID nope from file '" + file + "': ");
                EXPECT_FALSE(s->main_pid_known);

                // Both are put into the cgroup, so that acceptance does not hinge on who owns the
                // file.
                pid_t a = procs.child(), b = procs.child();
                join(s, a);
                join(s, b);
                vxtest::write_file(file, std::to_string(a) + "\n");
                EXPECT_EQ(load(false), 1);
                EXPECT_LOGGED(log, "Main PID loaded: " + std::to_string(a));
                s->main_exec_status.code = CLD_EXITED;
                // 0 means the file names the current main process. The marker code survives, and
                // not even a message about the main PID is logged.
                EXPECT_EQ(load(false), 0);
                EXPECT_EQ(s->main_exec_status.code, CLD_EXITED);
                EXPECT_EQ(log.find("Main PID"), std::string::npos) << log;

                vxtest::write_file(file, std::to_string(b) + "\n");
                EXPECT_EQ(load(false), 1);
                // With a main process already known the message names the old and the new PID; the
                // first load above said "loaded" instead.
                EXPECT_LOGGED(log, "Main PID changing: " + std::to_string(a) + " -> " + std::to_string(b));
                EXPECT_EQ(s->main_pid.pid, b);
                EXPECT_EQ(s->main_exec_status.pid, b);
                EXPECT_EQ(s->main_exec_status.code, 0);
                // The new main process also has to be watched, so that the manager can find the
                // unit from its pid.
                EXPECT_EQ(manager_get_unit_by_pidref_watching(mc.m, &s->main_pid), &s->meta);

                // The control process is never the main process, not even from a root-owned file.
                ASSERT_EQ(pidref_set_pid(&s->control_pid, a), 0);
                vxtest::write_file(file, std::to_string(a) + "\n");
                // The process is a cgroup member and was accepted from this same file earlier, so
                // being the control process is the one reason left to refuse it.
                EXPECT_EQ(load(false), -EPERM);
                EXPECT_LOGGED(log, "New main PID " + std::to_string(a) + " is the control process, refusing.");
                EXPECT_EQ(s->main_pid.pid, b);
        });
}

// A forking daemon writes its PID file only after its starter exited: the watch picks it up, through
// a first write that holds no PID yet, and the service runs.
TEST(ServicePid, WatchPicksUpALatePidFile) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The go file makes the order certain: the daemon polls for it and cannot write
                // its PID file before the test has seen the watch.
                std::string file = mc.scratch / "run/daemon.pid", go = mc.scratch / "go";
                std::filesystem::create_directory(mc.scratch / "run");
                // It waits for the test's go, writes an empty file first, then its PID.
                std::string daemon = mc.scratch.file("daemon",
                                                     "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.01; done\n: > " +
                                                             file + "\necho $$ > " + file + ".new\nmv " + file +
                                                             ".new " + file + "\nexec sleep 30\n",
                                                     0755);
                // The trailing & lets the shell exit at once while the daemon lives on in the
                // service's cgroup. Its $$ stays valid after the final exec, because exec keeps
                // the pid.
                Service *s = mc.load("a.service", "Type=forking\nExecStart=/bin/sh -c '" + daemon + " &'\n");
                ASSERT_NE(s, nullptr);
                // Deliberately not normalized: the doubled slash and the "." must be gone from the
                // path that is watched.
                set_pid_file(s, mc.scratch.path() + "//run/./daemon.pid");
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_START);
                // The starter's exit finds no file yet and sets the watch.
                mc.run_until([&] { return s->pid_file_pathspec != nullptr; });
                ASSERT_NE(s->pid_file_pathspec, nullptr) << mc.log;
                EXPECT_STREQ(s->pid_file_pathspec->path, file.c_str());
                // The starter has exited, but without a main PID a forking service must not count
                // as running yet.
                EXPECT_EQ(s->state, SERVICE_START);

                // Only the existence of the file is tested, so it may be empty. The daemon then
                // creates an empty PID file, which must not end the watch, and renames the
                // finished one over it, so the PID appears in one step.
                vxtest::write_file(go, "");
                mc.run_until_state(s, SERVICE_RUNNING);
                EXPECT_EQ(s->pid_file_pathspec, nullptr);
                EXPECT_LOGGED(mc.log, "a.service: Setting watch for PID file " + file);
                EXPECT_LOGGED(mc.log, "a.service: inotify event");
                EXPECT_LOGGED(mc.log, "a.service: Stopping watch for PID file " + file);
                EXPECT_LOGGED(mc.log, "a.service: New main PID " + std::to_string(s->main_pid.pid) +
                                              " belongs to service, we are happy.");
                EXPECT_EQ(s->result, SERVICE_SUCCESS);
        });
}

// A watch that reports an error stops the service for lack of resources; any state change drops it.
TEST(ServicePid, BrokenWatchStopsTheService) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Service *s = mc.load("a.service", "Type=forking\nExecStart=/bin/sleep 30\n");
                ASSERT_NE(s, nullptr);
                // The parent directory does not exist either, so no PID file can turn up and end
                // the watch before the test breaks it.
                set_pid_file(s, mc.scratch / "nothing/here.pid");
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_START);
                int r = 0;
                // Called directly, since the starter sleeps for 30 seconds and its exit would not
                // set the watch in time.
                mc.call([&] { r = service_demand_pid_file(s); });
                ASSERT_EQ(r, 0) << mc.log;
                PathSpec *spec = s->pid_file_pathspec;
                ASSERT_NE(spec, nullptr);
                // Hands the handler EPOLLHUP as if the event loop had reported it. The handler
                // drops the watch, so spec must not be used after this call; the check below reads
                // the service's field instead.
                mc.call([&] { service_dispatch_inotify_io(nullptr, spec->inotify_fd, EPOLLHUP, spec); });
                EXPECT_EQ(s->pid_file_pathspec, nullptr);
                EXPECT_EQ(s->result, SERVICE_FAILURE_RESOURCES);
                // The service goes from start straight to stopping, without passing through
                // running.
                EXPECT_EQ(mc.states(s), (Strings{"dead", "start", "stop-sigterm"})) << mc.log;

                // Forces the state back without a new job, just to be able to set a second watch.
                mc.call([&] { service_set_state(s, SERVICE_START); });
                mc.call([&] { r = service_demand_pid_file(s); });
                ASSERT_EQ(r, 0);
                // No error event this time: the state change alone has to remove the watch.
                mc.call([&] { service_set_state(s, SERVICE_STOP_SIGTERM); });
                EXPECT_EQ(s->pid_file_pathspec, nullptr);
        });
}

// A guess needs GuessMainPID=yes and exactly one process in the cgroup. With two children the
// choice would be ambiguous and with none there is no candidate, so both leave the main PID at 0.
TEST(ServicePid, GuessingTheMainProcess) {
        struct Row {
                bool guess;
                int children;
                bool guessed;
        };
        for (Row r : {Row{true, 1, true}, Row{false, 1, false}, Row{true, 2, false}, Row{true, 0, false}}) {
                SCOPED_TRACE(std::to_string(r.guess) + " " + std::to_string(r.children));
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        Processes procs;
                        Service *s = mc.load("a.service", std::string("ExecStart=/bin/sleep 30\nGuessMainPID=") +
                                                                  (r.guess ? "yes" : "no") + "\n");
                        ASSERT_NE(s, nullptr);
                        (void) cgroup_of(s);
                        // The cgroup was realized above for the row without children, where no
                        // join() would do it.
                        pid_t first = 0;
                        for (int i = 0; i < r.children; i++) {
                                pid_t p = procs.child();
                                join(s, p);
                                // Keeps the first pid and ignores later ones, as a pid is never 0.
                                // In the row that guesses, it is the single child.
                                first = first ?: p;
                        }
                        mc.call([&] { service_search_main_pid(s); });
                        EXPECT_EQ(s->main_pid_known, r.guessed) << mc.log;
                        EXPECT_EQ(s->main_pid.pid, r.guessed ? first : 0);
                        if (r.guessed) {
                                EXPECT_LOGGED(mc.log, "Main PID guessed: " + std::to_string(first));
                                EXPECT_EQ(manager_get_unit_by_pidref_watching(mc.m, &s->main_pid), &s->meta);
                        }
                });
        }
}

// A process that replaces the main or control process it was forked from takes its place; any other
// report changes nothing.
TEST(ServicePid, NewChildReplacesMainOrControlProcess) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Processes procs;
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\n");
                ASSERT_NE(s, nullptr);
                Unit *u = &s->meta;
                // All five are direct children of the test; the names give only their roles. Who
                // was forked from whom is told to the service by the arguments of the calls below.
                pid_t main = procs.child(), control = procs.child(), stranger = procs.child();
                pid_t main_child = procs.child(), control_child = procs.child();
                ASSERT_EQ(service_set_main_pidref(s, ref(main), nullptr), 0);
                ASSERT_EQ(pidref_set_pid(&s->control_pid, control), 0);

                PidRef parent = ref(stranger), child = ref(main_child);
                ChangeSignal ignored{u};
                // Both references go in by pointer. The parent stays the test's to release, while
                // the child is taken over only if the report is accepted.
                mc.call([&] { service_notify_pidref(u, &parent, &child); });
                EXPECT_LOGGED(mc.log, "Parent process " + std::to_string(stranger) +
                                              " does not match main or control processes, ignoring.");
                EXPECT_FALSE(ignored.queued());
                EXPECT_EQ(s->main_pid.pid, main);
                EXPECT_EQ(s->control_pid.pid, control);
                EXPECT_EQ(child.pid, main_child) << "an ignored child stays the caller's";
                pidref_done(&parent);

                // The child reference left alone by the ignored report is still valid and is used
                // again here.
                parent = ref(main);
                // A fresh probe for each report, because the sent flag from an earlier signal
                // would otherwise count for this one.
                ChangeSignal for_main{u};
                mc.call([&] { service_notify_pidref(u, &parent, &child); });
                EXPECT_EQ(s->main_pid.pid, main_child);
                EXPECT_EQ(s->main_exec_status.pid, main_child);
                // The service took the reference over and unset the caller's copy, so the test has
                // nothing to release for the child.
                EXPECT_FALSE(pidref_is_set(&child));
                EXPECT_EQ(manager_get_unit_by_pidref_watching(mc.m, &s->main_pid), u);
                EXPECT_TRUE(for_main.queued());
                pidref_done(&parent);

                parent = ref(control);
                child = ref(control_child);
                ChangeSignal for_control{u};
                mc.call([&] { service_notify_pidref(u, &parent, &child); });
                EXPECT_EQ(s->control_pid.pid, control_child);
                EXPECT_FALSE(pidref_is_set(&child));
                EXPECT_EQ(manager_get_unit_by_pidref_watching(mc.m, &s->control_pid), u);
                // Replacing the control process must not disturb the main process set by the
                // previous report.
                EXPECT_EQ(s->main_pid.pid, main_child);
                EXPECT_TRUE(for_control.queued());
                pidref_done(&parent);
        });
}

TEST(ServicePid, HandoffTimestampGoesToTheSendersExecStatus) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Processes procs;
                // ExecReload= is there to provide a second loaded command, which later serves as
                // the control command.
                Service *s = mc.load("a.service", "ExecStart=/bin/sleep 30\nExecReload=/bin/true\n");
                ASSERT_NE(s, nullptr);
                Unit *u = &s->meta;
                pid_t main = procs.child(), control = procs.child();
                ASSERT_EQ(service_set_main_pidref(s, ref(main), nullptr), 0);
                ASSERT_EQ(pidref_set_pid(&s->control_pid, control), 0);
                s->main_command = s->exec_command[SERVICE_EXEC_START];
                // Starts the command's own record under the main pid, so that the sender of the
                // report matches it.
                exec_status_start(&s->main_command->exec_status, main, nullptr);
                // Fixed values far from the current time: finding 1000000 in a status proves it
                // was copied from the report and not read from a clock.
                DualTimestamp ts = {.realtime = 1000000, .monotonic = 2000000};
                // Sends one report in the name of the given process and returns whether it led to
                // a change signal.
                auto report = [&](pid_t pid) {
                        struct ucred uc = {.pid = pid, .uid = 0, .gid = 0};
                        ChangeSignal signal{u};
                        service_handoff_timestamp(u, &uc, &ts);
                        return signal.queued();
                };

                // A process that is neither main nor control: the report is dropped without a
                // signal.
                EXPECT_FALSE(report(procs.child()));
                // The control process without a control command has nowhere to record it.
                EXPECT_FALSE(report(control));
                s->control_command = s->exec_command[SERVICE_EXEC_RELOAD];
                exec_status_start(&s->control_command->exec_status, control, nullptr);
                EXPECT_TRUE(report(control));
                EXPECT_EQ(s->control_command->exec_status.handoff_timestamp.realtime, ts.realtime);
                // The control process's report must not spill over into the main status, which has
                // had no handoff yet.
                EXPECT_EQ(s->main_exec_status.handoff_timestamp.realtime, 0u);

                // The main process has two records, the service's own and that of its command, and
                // one report must fill both.
                EXPECT_TRUE(report(main));
                EXPECT_EQ(s->main_exec_status.handoff_timestamp.realtime, ts.realtime);
                EXPECT_EQ(s->main_command->exec_status.handoff_timestamp.realtime, ts.realtime);
        });
}

} // namespace

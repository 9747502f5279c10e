// What the manager watches besides signals and sockets, in sandboxes of their own: the clock watch, the
// time zone on a private /etc, password queries in a private /run, the idle pipes, the pressure trigger
// of a scratch cgroup, and unit audit records refused by the kernel.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "audit-fd.h"
#include "audit-record.h"
#include "cgroup-sandbox.h"
#include "event-run.h"
#include "event-source.h"
#include "fd-util.h"
#include "files.h"
#include "log-capture.h"
#include "log-listeners.h"
#include "manager.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "seccomp-fault.h"

namespace {

using vxtest::capture_log;

// Calls the manager's watch handlers directly or lets its event loop reach them, then reads the
// outcome from the captured log, the manager's fields and the list in calls. Tests run their body
// through with_manager(), either in a sandbox or in a child process that keeps environment,
// seccomp filter and audit socket apart from the other tests. The manager is made as a test run,
// in which the clock and time zone watches are not set up, so tests that want a real one clear
// m->test_run first. with_manager() restores the flags before it frees the manager.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// Written by the timers' hooks, which capture nothing and therefore need a list at namespace
// scope. with_manager() empties it at the start, so a body sees the calls of its own manager.
std::vector<std::string> calls;

// A minimal manager in the calling process; services and timers are scripted, and timers record their
// time and time-zone calls.
void with_manager(RuntimeScope scope, const std::function<void(Manager *)> &body) {
        // Declared ahead of the manager, so that both unit types outlive manager_free().
        vxtest::ScriptedUnitType services{UNIT_SERVICE}, timers{UNIT_TIMER};
        timers.table().time_change = [](Unit *u) { calls.push_back("time " + std::string(u->id)); };
        timers.table().timezone_change = [](Unit *u) { calls.push_back("zone " + std::string(u->id)); };
        calls.clear();
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(scope, kTestRun, &m), 0);
        // A failed ASSERT inside body returns from body alone, so the two steps below still run.
        body(m);
        // The body may have cleared the flags to get real watches; teardown then happens under the
        // flags the manager was made with.
        m->test_run = kTestRun;
        manager_free(m);
}

// The same in a sandbox of its own, with a private /run and /tmp.
void in_sandbox(RuntimeScope scope, const std::function<void(Manager *)> &body) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) { with_manager(scope, body); });
}

// A timer with two aliases: three entries of the units map, one unit.
Unit *aliased_timer(Manager *m) {
        // Expects a manager without other units, as the size check counts the whole map. It uses
        // EXPECT because a gtest ASSERT cannot stand in a function that returns a value; callers
        // must test the result for null.
        Unit *u = vxtest::make_unit(m, "t.timer");
        EXPECT_TRUE(u);
        if (!u)
                return nullptr;
        EXPECT_EQ(unit_add_name(u, "alias-a.timer"), 0);
        EXPECT_EQ(unit_add_name(u, "alias-b.timer"), 0);
        EXPECT_EQ(hashmap_size(m->units), 3u);
        return u;
}

TEST(ClockWatch, FreshWatchAndEachUnitOnce) {
        in_sandbox(RUNTIME_SCOPE_SYSTEM, [](Manager *m) {
                // In a test run nothing is watched.
                EXPECT_EQ(manager_setup_time_change(m), 0);
                EXPECT_FALSE(m->time_change_source);

                // From here on the manager behaves as in a real run and makes the watch.
                m->test_run = ManagerTestRunFlags(0);
                std::string log = capture_log([&] { ASSERT_EQ(manager_setup_time_change(m), 0); });
                EXPECT_LOGGED(log, "Set up TFD_TIMER_CANCEL_ON_SET timerfd.");
                vx_event_source *first = m->time_change_source;
                ASSERT_TRUE(first);
                // Starts at 0, so the -1 below must have come from the source.
                int64_t prio = 0;
                ASSERT_EQ(vx_event_source_get_priority(first, &prio), 0);
                EXPECT_EQ(prio, -1);
                const char *desc = nullptr;
                ASSERT_EQ(vx_event_source_get_description(first, &desc), 0);
                EXPECT_STREQ(desc, "time-change");

                // Made after the watch was set up: the units are looked up when the change is
                // dispatched.
                ASSERT_TRUE(aliased_timer(m));
                (void) vxtest::make_unit(m, "other.timer");
                // Held, so that the new source cannot take the old one's address.
                vx_event_source_ref(first);
                log = capture_log([&] {
                        // Called by hand because setting the real clock would reach beyond the
                        // sandbox.
                        EXPECT_EQ(manager_dispatch_time_change_fd(first, vx_event_source_get_io_fd(first), EPOLLIN, m),
                                  0);
                });
                EXPECT_LOGGED(log, "Time has been changed");
                ASSERT_TRUE(m->time_change_source);
                // The handler replaces its watch by a fresh one, since a cancelled timerfd has
                // served its purpose.
                EXPECT_NE(m->time_change_source, first);
                EXPECT_EQ(vx_event_source_get_enabled(first, nullptr), 0) << "the old watch is switched off";
                // Released after the last look at it; this reference kept the old source readable
                // once the manager had let go.
                vx_event_source_unref(first);
                // Sorted because the order of a walk over the units map is not fixed. The map has
                // four entries here, three for t.timer and one for other.timer, yet two calls are
                // expected.
                std::sort(calls.begin(), calls.end());
                EXPECT_EQ(calls, (std::vector<std::string>{"time other.timer", "time t.timer"}));
        });
}

TEST(ClockWatch, ChangeRecord) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                with_manager(RUNTIME_SCOPE_SYSTEM, [&](Manager *m) {
                        m->test_run = ManagerTestRunFlags(0);
                        ASSERT_EQ(manager_setup_time_change(m), 0);
                        (void) journal.drain();
                        // No readable descriptor is needed: the handler succeeds with -EBADF, as
                        // it takes the call itself as the sign of a change.
                        EXPECT_EQ(manager_dispatch_time_change_fd(m->time_change_source, -EBADF, EPOLLIN, m), 0);
                        bool found = false;
                        // Other records may lie between, so the wanted one is picked by its
                        // message, and found catches the case that it never came.
                        for (const auto &r : journal.drain()) {
                                if (r.get("MESSAGE") != "Time has been changed")
                                        continue;
                                found = true;
                                EXPECT_EQ(r.get("MESSAGE_ID"), "c7a787079b354eaaa9e77b371893cd27");
                                // 7 is LOG_DEBUG in the syslog numbering.
                                EXPECT_EQ(r.get("PRIORITY"), "7");
                        }
                        EXPECT_TRUE(found);
                });
        });
}

// The time zone on the sandbox's own /etc: a deletion is a change and moves the watch to /etc; every unit
// is told once; an event that finds the file as it was tells nobody.
TEST(TimezoneWatch, DeletionMovesTheWatchAndEachUnitOnce) {
        in_sandbox(RUNTIME_SCOPE_SYSTEM, [](Manager *m) {
                // A fresh tmpfs over /etc lets the test delete and create the link without
                // touching the real one.
                vxtest::mount_tmpfs("/etc");
                ASSERT_EQ(symlink("/usr/share/zoneinfo/UTC", "/etc/localtime"), 0);
                ASSERT_TRUE(aliased_timer(m));
                m->test_run = ManagerTestRunFlags(0);
                // Returns whether the file differs from the last look and remembers what it saw.
                // This call lays down the state that later events are compared with; without it
                // the untouched file would pass for a change.
                EXPECT_TRUE(manager_read_timezone_stat(m)) << "the first look finds the file";
                std::string log = capture_log([&] { ASSERT_EQ(manager_setup_timezone_change(m), 0); });
                // The file exists, so the watch goes on the file itself and the fallback message
                // must not appear.
                EXPECT_EQ(log.find("watching /etc instead"), std::string::npos) << log;
                ASSERT_TRUE(m->timezone_change_source);

                // An event on the file that leaves it as it was.
                log = capture_log([&] { EXPECT_EQ(manager_dispatch_timezone_change(nullptr, nullptr, m), 0); });
                // The event is logged before the comparison, so the message alone does not mean
                // that a change was found; the empty list below does.
                EXPECT_LOGGED(log, "inotify event for /etc/localtime");
                EXPECT_TRUE(calls.empty());

                ASSERT_EQ(unlink("/etc/localtime"), 0);
                // This time a real inotify event travels through the loop, and the wait ends with
                // the first recorded call.
                log = capture_log([&] { vxtest::run_event_until(m->event_loop, [] { return !calls.empty(); }); });
                EXPECT_LOGGED(log, "Timezone has been changed (now: ");
                EXPECT_LOGGED(log, "/etc/localtime doesn't exist yet, watching /etc instead.");
                // One call although the unit stands in the map under three names.
                EXPECT_EQ(calls, std::vector<std::string>{"zone t.timer"});
                EXPECT_FALSE(m->etc_localtime_accessible);

                // Still missing: no change.
                EXPECT_FALSE(manager_read_timezone_stat(m));
        });
}

// While /etc/localtime is missing /etc is watched; the file's creation sets the watch up on the file
// itself, which then sees a change of the link's own time that a watch of /etc would miss.
TEST(TimezoneWatch, CreatedFileIsWatchedItself) {
        in_sandbox(RUNTIME_SCOPE_SYSTEM, [](Manager *m) {
                vxtest::mount_tmpfs("/etc");
                ASSERT_TRUE(vxtest::make_unit(m, "t.timer"));
                m->test_run = ManagerTestRunFlags(0);
                // Missing now and not seen before: there is no difference, so no change is
                // reported.
                EXPECT_FALSE(manager_read_timezone_stat(m));
                std::string log = capture_log([&] { EXPECT_EQ(manager_setup_timezone_change(m), 0); });
                EXPECT_LOGGED(log, "/etc/localtime doesn't exist yet, watching /etc instead.");
                ASSERT_TRUE(m->timezone_change_source);

                ASSERT_EQ(symlink("/usr/share/zoneinfo/UTC", "/etc/localtime"), 0);
                log = capture_log([&] { vxtest::run_event_until(m->event_loop, [] { return calls.size() == 1; }); });
                EXPECT_LOGGED(log, "Timezone has been changed (now: ");
                // The watch was made again after the creation, and this time on the file, so the
                // fallback message is absent.
                EXPECT_EQ(log.find("watching /etc instead"), std::string::npos) << log;

                // Any time other than the link's present one will do; 2000 seconds after the epoch
                // cannot be the time at which it was just created.
                struct timespec later[2] = {{.tv_sec = 2000, .tv_nsec = 0}, {.tv_sec = 2000, .tv_nsec = 0}};
                // AT_SYMLINK_NOFOLLOW changes the link's own time; without it the call would go to
                // the zone file it points to.
                ASSERT_EQ(utimensat(AT_FDCWD, "/etc/localtime", later, AT_SYMLINK_NOFOLLOW), 0);
                capture_log([&] { vxtest::run_event_until(m->event_loop, [] { return calls.size() == 2; }); });
                EXPECT_EQ(calls, (std::vector<std::string>{"zone t.timer", "zone t.timer"}));
        });
}

TEST(AskPasswordWatch, PendingQueries) {
        const std::string dir = "/run/vexmora/ask-password";
        // Each case prepares the directory, and expected is the resulting ask_password_state: 1
        // with a query pending, 0 with none. What counts is a regular file whose name starts with
        // "ask."; its content does not matter, as the empty ask.y shows.
        struct Case {
                const char *what;
                std::function<void()> setup; // run with the directory made, unless it is null
                int expected;
        };
        const std::vector<Case> cases = {
                {"query file", [&] { vxtest::write_file(dir + "/ask.x", "[Ask]\n"); }, 1},
                {"other name", [&] { vxtest::write_file(dir + "/sck.x", "[Ask]\n"); }, 0},
                {"directory named ask.", [&] { vxtest::make_dirs(dir + "/ask.x"); }, 0},
                {"query among others",
                 [&] {
                         vxtest::make_dirs(dir + "/ask.d");
                         vxtest::write_file(dir + "/x", "");
                         vxtest::write_file(dir + "/ask.y", "");
                 },
                 1},
                {"missing directory", nullptr, 0},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                in_sandbox(RUNTIME_SCOPE_SYSTEM, [&](Manager *m) {
                        // A null setup leaves even the directory out, which must give 0 and no
                        // warning.
                        if (c.setup) {
                                vxtest::make_dirs(dir);
                                c.setup();
                        }
                        // The test's own inotify descriptor takes the place of the manager's, as
                        // the handler gets the descriptor passed in.
                        OwnedFd fd{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
                        ASSERT_TRUE(fd);
                        // Watches /run and not the query directory, which does not exist in the
                        // last case.
                        ASSERT_GE(inotify_add_watch(fd.get(), "/run", IN_CREATE), 0);
                        vxtest::write_file("/run/poke", ""); // something pending, which the dispatch takes
                        std::string log = capture_log(
                                [&] { EXPECT_EQ(manager_dispatch_ask_password_fd(nullptr, fd.get(), EPOLLIN, m), 0); });
                        EXPECT_EQ(m->ask_password_state, c.expected);
                        EXPECT_EQ(log.find("Failed to list"), std::string::npos) << log;
                        char buf[256];
                        // The descriptor is non-blocking, so an emptied queue gives -1 at once; an
                        // event left over would be read into buf instead and would make the loop
                        // wake up again and again.
                        EXPECT_EQ(read(fd.get(), buf, sizeof buf), -1) << "the descriptor is flushed";
                });
        }
}

TEST(AskPasswordWatch, UnreadableDirectoryIsWarned) {
        in_sandbox(RUNTIME_SCOPE_SYSTEM, [](Manager *m) {
                vxtest::make_dirs("/run/vexmora");
                // A plain file in the directory's place makes listing fail with ENOTDIR. Unlike a
                // missing directory, which counts as no query, this is warned about.
                vxtest::write_file("/run/vexmora/ask-password", "");
                OwnedFd fd{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
                ASSERT_TRUE(fd);
                std::string log = capture_log(
                        [&] { EXPECT_EQ(manager_dispatch_ask_password_fd(nullptr, fd.get(), EPOLLIN, m), 0); });
                // The state has three kinds of value: positive for pending, 0 for none, and a
                // negative errno when the listing failed. The dispatch itself still returns 0.
                EXPECT_EQ(m->ask_password_state, -ENOTDIR);
                EXPECT_LOGGED(log, "Failed to list /run/vexmora/ask-password/, ignoring: ");
        });
}

TEST(IdlePipe, AllocatedOnceAndReleasedByInput) {
        for (unsigned on_console : {0u, 2u}) {
                SCOPED_TRACE(on_console);
                // A process of its own, because the body closes descriptors and then checks their
                // bare numbers.
                vxtest::run_in_child([&] {
                        with_manager(RUNTIME_SCOPE_SYSTEM, [&](Manager *m) {
                                EXPECT_EQ(manager_allocate_idle_pipe(m), 1);
                                // A copy of the numbers, since the dispatch overwrites the
                                // manager's array with -EBADF and the closed descriptors could no
                                // longer be named.
                                int fds[4];
                                std::copy(m->idle_pipe, m->idle_pipe + 4, fds);
                                // The second call returns 0 and keeps the four descriptors; new
                                // ones would leave the first set open.
                                EXPECT_EQ(manager_allocate_idle_pipe(m), 0);
                                EXPECT_TRUE(std::equal(fds, fds + 4, m->idle_pipe));
                                for (int fd : fds)
                                        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);

                                m->n_on_console = on_console;
                                // Starts as the opposite of what is expected, so a handler that
                                // leaves the flag alone fails: with 0 units on the console it goes
                                // from true to false, with 2 from false to true.
                                m->console_output_suppressed = on_console == 0;
                                // Index 3 is the write end belonging to the read end at index 2,
                                // on which the manager is dispatched.
                                ASSERT_EQ(write(m->idle_pipe[3], "x", 1), 1);
                                EXPECT_EQ(manager_dispatch_idle_pipe_fd(nullptr, m->idle_pipe[2], EPOLLIN, m), 0);
                                EXPECT_EQ(m->console_output_suppressed, on_console > 0);
                                for (int i = 0; i < 4; i++) {
                                        EXPECT_EQ(m->idle_pipe[i], -EBADF);
                                        EXPECT_EQ(fcntl(fds[i], F_GETFD), -1) << "descriptor " << i << " is closed";
                                }
                                // The count was made up and no unit stands behind it, so it goes
                                // back to zero before the manager is freed.
                                m->n_on_console = 0;
                        });
                });
        }
}

bool pressure_supported(void) {
        // The file is there only when the kernel offers pressure stall information.
        return access("/proc/pressure/memory", F_OK) == 0;
}

std::string trigger_of(vx_event_source *s) {
        // The pending trigger is a counted buffer that includes a NUL byte, so it is copied by
        // length; a plain C string conversion would lose that byte.
        return std::string(static_cast<const char *>(s->memory_pressure.write_buffer),
                           s->memory_pressure.write_buffer_size);
}

// Resolves a descriptor to its path through /proc. readlink() does not terminate its result, hence
// the length taken from n; a failure gives an empty string.
std::string fd_path(int fd) {
        char buf[4096];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
        return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The trigger goes to the scratch cgroup's own pressure file, and the kernel takes it.
TEST(MemoryPressureWatch, ThresholdOnTheOwnCgroup) {
        if (!pressure_supported())
                GTEST_SKIP() << "no pressure stall information";
        vxtest::run_in_cgroup_sandbox([] {
                // The variable would name another file to watch in place of the cgroup's own.
                ASSERT_EQ(unsetenv("MEMORY_PRESSURE_WATCH"), 0);
                with_manager(RUNTIME_SCOPE_SYSTEM, [](Manager *m) {
                        m->unit_defaults.memory_pressure_threshold_usec = 300 * USEC_PER_MSEC;
                        EXPECT_EQ(manager_setup_memory_pressure_event_source(m), 0);
                        vx_event_source *s = m->memory_pressure_source;
                        ASSERT_TRUE(s);
                        EXPECT_EQ(fd_path(s->memory_pressure.fd), "/sys/fs/cgroup/memory.pressure");
                        // 300 ms become 300000 microseconds of stall within a window of 2000000.
                        // The length 20 is the 19 visible characters plus the terminating NUL,
                        // which is part of the trigger.
                        EXPECT_EQ(trigger_of(s), std::string("some 300000 2000000", 20));
                        // The trigger is still waiting in the buffer until the loop prepares; 0
                        // means that no event is pending yet.
                        EXPECT_EQ(vx_event_prepare(m->event_loop), 0);
                        EXPECT_EQ(s->memory_pressure.write_buffer_size, 0u) << "the kernel took the trigger";
                        EXPECT_TRUE(s->memory_pressure.registered);

                        // Made again, with the loop's own trigger for an infinite threshold.
                        m->unit_defaults.memory_pressure_threshold_usec = USEC_INFINITY;
                        // Keeps the old source alive, so that the new one cannot get its address
                        // and the comparison below means something.
                        vx_event_source_ref(s);
                        EXPECT_EQ(manager_setup_memory_pressure_event_source(m), 0);
                        ASSERT_TRUE(m->memory_pressure_source);
                        EXPECT_NE(m->memory_pressure_source, s);
                        EXPECT_EQ(vx_event_source_get_enabled(s, nullptr), 0);
                        vx_event_source_unref(s);
                        // With an infinite threshold nothing is configured by the manager, and the
                        // default of 200 ms stands in the trigger.
                        EXPECT_EQ(trigger_of(m->memory_pressure_source), std::string("some 200000 2000000", 20));
                });
        });
}

// A watch that cannot be made is logged only; switched off on purpose it is no news.
TEST(MemoryPressureWatch, RefusedWatchIsLoggedOnly) {
        struct Case {
                const char *watch;
                // Whether the failure still appears when messages below LOG_INFO are dropped. For
                // /dev/null, which switches the watch off, it must not; for the unusable relative
                // path it must.
                bool at_info;
        };
        for (const Case &c : {Case{"/dev/null", false}, Case{"relative/path", true}}) {
                SCOPED_TRACE(c.watch);
                vxtest::run_in_child([&] {
                        // Set in the child, so the variable does not carry over to the next case.
                        ASSERT_EQ(setenv("MEMORY_PRESSURE_WATCH", c.watch, 1), 0);
                        with_manager(RUNTIME_SCOPE_SYSTEM, [&](Manager *m) {
                                std::string debug = capture_log(
                                        [&] { EXPECT_EQ(manager_setup_memory_pressure_event_source(m), 0); });
                                EXPECT_LOGGED(debug, "Failed to establish memory pressure event source, ignoring: ");
                                EXPECT_FALSE(m->memory_pressure_source);
                                std::string info = capture_log([&] {
                                        // The second attempt runs with debug messages cut off. The
                                        // level is not put back, as the child ends after this.
                                        log_set_max_level(LOG_INFO);
                                        EXPECT_EQ(manager_setup_memory_pressure_event_source(m), 0);
                                });
                                // Both sides are booleans: the message was found, or was not,
                                // exactly as the case says.
                                EXPECT_EQ(info.find("Failed to establish memory pressure event source") !=
                                                  std::string::npos,
                                          c.at_info)
                                        << info;
                        });
                });
        }
}

// The audit socket is real; its sends fail by seccomp before they reach the kernel, so nothing is ever
// written to the machine's audit log.
int open_audit_socket_failing_sends(int error) {
        // The socket is opened first because the filter needs its number. The result is the
        // descriptor, or a negative errno from either step.
        int fd = get_audit_fd();
        if (fd < 0)
                return fd;
        // Compares the first argument of sendto() with fd under a mask of all ones, so sends on
        // other descriptors go through. The filter stays for the life of the process, which is why
        // callers run in a child.
        int r = vxtest::install_seccomp_faults(
                {{.nr = SYS_sendto, .error = error, .arg = 0, .mask = ~uint64_t(0), .value = uint64_t(fd)}});
        return r < 0 ? r : fd;
}

TEST(UnitAudit, SendErrors) {
        struct Case {
                int error;
                const char *logged;
                // Permission errors are final and close the socket; ENOBUFS is a passing shortage
                // and keeps it for the next record.
                bool closed;
        };
        for (const Case &c : {Case{EPERM, "Failed to send audit message, closing audit socket: ", true},
                              Case{EACCES, "Failed to send audit message, closing audit socket: ", true},
                              Case{ENOBUFS, "Failed to send audit message, ignoring: ", false}}) {
                SCOPED_TRACE(c.error);
                vxtest::run_in_child([&] {
                        int fd = open_audit_socket_failing_sends(c.error);
                        // An audit socket needs kernel support and rights that a test machine may
                        // lack, so this is a skip and not a failure.
                        if (fd < 0)
                                GTEST_SKIP() << "no audit socket: " << strerror(-fd);
                        EXPECT_EQ(get_audit_fd(), fd) << "opened once";
                        with_manager(RUNTIME_SCOPE_SYSTEM, [&](Manager *m) {
                                Unit *u = vxtest::make_unit(m, "foo@bar.service");
                                ASSERT_TRUE(u);
                                // A positive count marks a reload in progress. Had a send been
                                // tried, the filter would have failed it and left a line in the
                                // log, so an empty search shows that none was.
                                m->n_reloading = 1;
                                std::string log = capture_log([&] { manager_send_unit_audit(m, u, 1130, true); });
                                EXPECT_EQ(log.find("audit"), std::string::npos) << "nothing while reloading: " << log;
                                m->n_reloading = 0;
                                log = capture_log([&] { manager_send_unit_audit(m, u, 1131, false); });
                                EXPECT_LOGGED(log, c.logged);
                                if (!c.closed) {
                                        // The same number as before: the socket was neither closed
                                        // nor opened anew.
                                        EXPECT_EQ(get_audit_fd(), fd);
                                        return;
                                }
                                // Once closed, the socket is not opened again; the getter keeps
                                // returning this error.
                                EXPECT_EQ(get_audit_fd(), -ECONNRESET);
                                EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket is closed";
                                // With the socket gone the call returns quietly, so a refused
                                // manager does not log the same failure for each unit.
                                log = capture_log([&] { manager_send_unit_audit(m, u, 1131, true); });
                                EXPECT_EQ(log.find("audit"), std::string::npos) << "no later attempt: " << log;
                        });
                });
        }
}

TEST(UnitAudit, RecordNamesTheUnitWithoutItsSuffix) {
        struct Case {
                const char *unit;
                int type;
                bool success;
                // The name ends in a space, which pins down its end: "unit=foo@bar " does not
                // match a record that goes on with ".service". The instance after the @ is kept.
                const char *name, *result;
        };
        for (const Case &c : {Case{"foo@bar.service", 1130, true, "unit=foo@bar ", "res=success"},
                              Case{"db.timer", 1131, false, "unit=db ", "res=failed"}}) {
                SCOPED_TRACE(c.unit);
                vxtest::run_in_child([&] {
                        int fd = get_audit_fd();
                        if (fd < 0)
                                GTEST_SKIP() << "no audit socket: " << strerror(-fd);
                        with_manager(RUNTIME_SCOPE_SYSTEM, [&](Manager *m) {
                                Unit *u = vxtest::make_unit(m, c.unit);
                                ASSERT_TRUE(u);
                                vxtest::SentRecord rec;
                                std::string log = capture_log([&] {
                                        // Runs the call while catching the one message sent on fd,
                                        // so that its type and text can be read here.
                                        rec = vxtest::hold_one_send(
                                                fd, [&] { manager_send_unit_audit(m, u, c.type, c.success); });
                                });
                                EXPECT_EQ(rec.type, c.type);
                                // The unit's name has to open the record; the other fields are
                                // looked for anywhere in it.
                                EXPECT_TRUE(rec.text.starts_with(c.name)) << rec.text;
                                EXPECT_NE(rec.text.find("comm=\"vexmora\""), std::string::npos) << rec.text;
                                EXPECT_NE(rec.text.find(c.result), std::string::npos) << rec.text;
                                // The held send comes back to the manager as a failure of the kind
                                // that closes the socket.
                                EXPECT_LOGGED(log, "closing audit socket");
                        });
                });
        }
}

TEST(UnitAudit, UserManagerWritesNothing) {
        vxtest::run_in_child([] {
                // EPERM makes an attempt show twice: as a line in the log and as a closed socket,
                // which the two checks at the end look for.
                int fd = open_audit_socket_failing_sends(EPERM);
                if (fd < 0)
                        GTEST_SKIP() << "no audit socket: " << strerror(-fd);
                // A user manager needs a runtime directory before it is made; /tmp serves for this
                // short run.
                ASSERT_EQ(setenv("XDG_RUNTIME_DIR", "/tmp", 1), 0);
                with_manager(RUNTIME_SCOPE_USER, [&](Manager *m) {
                        Unit *u = vxtest::make_unit(m, "foo.service");
                        ASSERT_TRUE(u);
                        std::string log = capture_log([&] { manager_send_unit_audit(m, u, 1130, true); });
                        EXPECT_EQ(log.find("audit"), std::string::npos) << log;
                        EXPECT_EQ(get_audit_fd(), fd) << "no send was tried";
                });
        });
}

TEST(UnitAudit, ClosedSocketStaysClosed) {
        vxtest::run_in_child([] {
                // Closing before anything was opened already marks the socket as closed, so the
                // getter does not open one afterwards. The mark belongs to the process, hence the
                // child: other tests still need their socket.
                close_audit_fd();
                EXPECT_EQ(get_audit_fd(), -ECONNRESET);
                // A second close is allowed and changes nothing.
                close_audit_fd();
                EXPECT_EQ(get_audit_fd(), -ECONNRESET);
        });
}

} // namespace

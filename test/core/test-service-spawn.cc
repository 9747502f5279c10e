// Spawning a service's processes: the flags each command kind runs with, what a real process started
// through the executor sees (environment, descriptors), and the label of its program.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cgroup-sandbox.h"
#include "death-text.h"
#include "event-run.h"
#include "files.h"
#include "log-capture.h"
#include "manager.h"
#include "pidref.h"
#include "scripted-unit.h"
#include "scripted-activation-details.h"
#include "selinux-standin.h"
#include "selinux-util.h"
#include "service.h"
#include "strv.h"

namespace {

using vxtest::capture_log;

// A manager of a test run with its notification socket, and services of the real type whose spawn
// settings a test sets by hand; each command is the probe, writing what it sees.
struct SpawnFixture {
        // Made in the constructor and freed in the destructor. It stays null when creation fails,
        // and then no test body can use the fixture.
        Manager *m = nullptr;
        // One command serves all runs; each run clears it and sets it anew with its own output
        // path.
        ExecCommand command = {};
        // Numbers the output files, so a run cannot read what an earlier run of the same fixture
        // wrote.
        unsigned n_runs = 0;
        // Kept so that the destructor can drop the event sources of these services; it does not
        // free the services through this list.
        std::vector<Service *> services;

        // The executor path is exported before the manager is created. By default it is the real
        // executor, which then runs the probe; a test may pass the probe itself to see what an
        // executor is given.
        explicit SpawnFixture(const char *executor = VX_EXECUTOR_PATH) {
                setenv("VEXMORA_EXECUTOR_PATH", executor, 1);
                EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_RUN_MINIMAL, &m), 0);
                if (!m)
                        return;
                // The test-run flags are lifted just for setting up the notification socket and
                // put back at once. The tests of NOTIFY_SOCKET= compare against the path this
                // leaves in the manager.
                m->test_run = ManagerTestRunFlags(0);
                EXPECT_EQ(manager_setup_notify(m), 0);
                m->test_run = MANAGER_TEST_RUN_MINIMAL;
        }
        // The event sources hang on the manager's event loop, so they are dropped before the
        // manager goes. A test that pointed service fields at its own locals has to clear them
        // before this runs.
        ~SpawnFixture() {
                for (Service *s : services) {
                        s->timer_event_source = vx_event_source_disable_unref(s->timer_event_source);
                        s->exec_fd_event_source = vx_event_source_disable_unref(s->exec_fd_event_source);
                }
                exec_command_done(&command);
                manager_free(m);
        }

        // The unit is not read from a file, so the fields that loading would fill are set here.
        // Returns null if the unit cannot be made; callers assert on that.
        Service *add(const char *name) {
                auto *s = vxtest::make_unit<Service>(m, name);
                if (!s)
                        return nullptr;
                s->meta.load_state = UNIT_LOADED;
                s->type = SERVICE_SIMPLE;
                s->main_pid = PIDREF_NULL;
                // A negative value means that there is no descriptor. Left at zero, these fields
                // would all name standard input.
                s->socket_fd = s->stdin_fd = s->stdout_fd = s->stderr_fd = -EBADF;
                s->notify_access = NOTIFY_NONE;
                s->notify_access_override = _NOTIFY_ACCESS_INVALID;
                s->result = SERVICE_SUCCESS;
                services.push_back(s);
                return s;
        }

        // Spawns the probe as a command of the list id and returns what it wrote (with the stand-in
        // executor: the state stream it was given).
        std::string run(Service *s, ServiceExecCommand id, ExecFlags credential = ExecFlags(0)) {
                return run_flags(s, service_exec_flags(id, credential));
        }
        // Spawns the probe with the given flags, waits for it and returns the text it left. An
        // empty string means that the spawn failed, in which case an expectation has failed too.
        std::string run_flags(Service *s, ExecFlags flags) {
                std::string out = "/tmp/probe-" + std::to_string(n_runs++);
                // Clears what the previous run stored in the command before new arguments are put
                // in; on the first run the command is still zeroed.
                exec_command_done(&command);
                EXPECT_EQ(exec_command_set(&command, VX_SPAWN_PROBE_PATH, out.c_str(), nullptr), 0);
                PidRef pid = PIDREF_NULL;
                int r = service_spawn_internal("test", s, &command, flags, USEC_INFINITY, &pid);
                EXPECT_EQ(r, 0);
                // Without a process there is nothing to wait for: pid is still the null reference.
                if (r < 0)
                        return "";
                int status;
                // The process is waited for directly, as the event loop does not run here. The
                // output is therefore complete when it is read, and any event of the process or
                // its pipe is still undelivered when this method returns.
                EXPECT_EQ(waitpid(pid.pid, &status, 0), pid.pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                // The process is reaped, so its number may be reused. The manager must stop
                // watching it, and the reference is released with it.
                unit_unwatch_pidref_done(&s->meta, &pid);
                // With the real executor the probe receives the output path as its argument and
                // creates that file. When the probe is run as the executor no such file appears,
                // and what it wrote is in /tmp/stream.
                return vxtest::read_file(access(out.c_str(), F_OK) == 0 ? out : std::string("/tmp/stream"));
        }
};

// Matches complete lines, the first one or any later one. The newline is part of the search, so
// "env MAINPID=12" does not match "env MAINPID=123".
bool has_line(const std::string &text, const std::string &line) {
        return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

// Matches only at the beginning of a line. It is used mostly to show that a variable is absent
// whatever its value would be.
bool has_prefix_line(const std::string &text, const std::string &prefix) {
        return text.starts_with(prefix) || text.find("\n" + prefix) != std::string::npos;
}

TEST(ServiceSpawn, ExecFlagsPerCommand) {
        struct Row {
                ServiceExecCommand id;
                ExecFlags credential;
                uint32_t flags;
        };
        // Written as plain numbers, so a flag that moves to another bit fails here even if the
        // table is unchanged. The two start rows differ in the credential argument alone, and
        // their results only in 0x400 against 0x200. Stop and stop-post share one value, which is
        // the reload value plus 0x1000.
        const Row rows[] = {
                {SERVICE_EXEC_CONDITION, ExecFlags(0), 0x87},
                {SERVICE_EXEC_START_PRE, ExecFlags(0), 0x4487},
                {SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH, 0x6C07},
                {SERVICE_EXEC_START, EXEC_CREDENTIALS, 0x6A07},
                {SERVICE_EXEC_START_POST, ExecFlags(0), 0x383},
                {SERVICE_EXEC_RELOAD, ExecFlags(0), 0x183},
                {SERVICE_EXEC_STOP, ExecFlags(0), 0x1183},
                {SERVICE_EXEC_STOP_POST, ExecFlags(0), 0x1183},
        };
        for (const Row &r : rows)
                EXPECT_EQ(service_exec_flags(r.id, r.credential), r.flags) << r.id;
}

TEST(ServiceSpawn, ExecFlagsRefuseWrongCredentialFlag) {
        // The start command must be given one of the two credential flags, and the stop command
        // must be given none. Both mistakes end the process by an assertion, so each call runs in
        // the child of a death test.
        EXPECT_DEATH((void) service_exec_flags(SERVICE_EXEC_START, ExecFlags(0)),
                     vxtest::assertion_failed("IN_SET(credential_flag, EXEC_CREDENTIALS, EXEC_CREDENTIALS_FRESH)"));
        EXPECT_DEATH((void) service_exec_flags(SERVICE_EXEC_STOP, EXEC_CREDENTIALS),
                     vxtest::assertion_failed("credential_flag == 0"));
}

TEST(ServiceSpawn, NoSelinuxLabelWithoutSelinux) {
        if (mac_selinux_use())
                GTEST_SKIP() << "SELinux is in use here";
        // A zeroed service is enough here: with SELinux off the answer is -ENODATA whatever the
        // unit says, and the label pointer keeps its null.
        Service s = {};
        char *label = nullptr;
        EXPECT_EQ(service_determine_exec_selinux_label(&s, &label), -ENODATA);
        EXPECT_EQ(label, nullptr);
}

unsigned flags_in_stream(const std::string &stream) {
        size_t at = stream.find("exec-parameters-flags=");
        EXPECT_NE(at, std::string::npos) << stream;
        // The number is decimal and parsing stops at the first character after it. If the key is
        // missing the function returns 0 after the failed expectation, so that no position is
        // computed from npos.
        return at == std::string::npos ? 0 : std::stoul(stream.substr(at + strlen("exec-parameters-flags=")));
}

// What reaches the executor: the table's flags, less what the start-only settings take from control
// commands, plus descriptor passing where a standard stream is the socket and the bus daemon's bit.
TEST(ServiceSpawn, FlagsReachingTheExecutor) {
        struct Row {
                const char *name;
                const char *unit;
                bool permissions_start_only, root_directory_start_only, stdout_socket;
                ServiceExecCommand id;
                ExecFlags credential;
                unsigned flags;
        };
        // Measured against the plain values: permissions_start_only takes 0x1 away (0x383 to
        // 0x382), root_directory_start_only takes 0x2 (0x1183 to 0x1181), output to the socket
        // adds 0x800 (0x383 to 0xB83), and dbus.service adds 0x20 (0x6C07 to 0x6C27, 0x383 to
        // 0x3A3). The start command keeps 0x6C07 even with both start-only settings.
        const Row rows[] = {
                {"plain start", "a.service", false, false, false, SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH, 0x6C07},
                {"start-only start", "a.service", true, true, false, SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH,
                 0x6C07},
                {"start-only post", "a.service", true, false, false, SERVICE_EXEC_START_POST, ExecFlags(0), 0x382},
                {"start-only stop", "a.service", true, false, false, SERVICE_EXEC_STOP, ExecFlags(0), 0x1182},
                {"root start-only stop", "a.service", false, true, false, SERVICE_EXEC_STOP, ExecFlags(0), 0x1181},
                {"socket output post", "a.service", false, false, true, SERVICE_EXEC_START_POST, ExecFlags(0), 0xB83},
                {"bus daemon start", "dbus.service", false, false, false, SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH,
                 0x6C27},
                {"bus daemon post", "dbus.service", false, false, false, SERVICE_EXEC_START_POST, ExecFlags(0), 0x3A3},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                // The probe stands in for the executor and keeps the state stream.
                SpawnFixture fx{VX_SPAWN_PROBE_PATH};
                int pair[2];
                // The row with socket output needs a real descriptor to pass on. One end serves as
                // the connection of the service; nothing is sent over it.
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.name);
                        // Several rows use the same unit name, so the unit is made once and then
                        // found again. Its settings carry over from row to row, which is why all
                        // four are assigned each time.
                        Unit *known = manager_get_unit(fx.m, row.unit);
                        Service *s = known ? reinterpret_cast<Service *>(known) : fx.add(row.unit);
                        ASSERT_NE(s, nullptr);
                        s->permissions_start_only = row.permissions_start_only;
                        s->root_directory_start_only = row.root_directory_start_only;
                        s->exec_context.std_output = row.stdout_socket ? EXEC_OUTPUT_SOCKET : EXEC_OUTPUT_INHERIT;
                        s->socket_fd = row.stdout_socket ? pair[0] : -EBADF;
                        // The system manager's own two bits come from the unit's share of the parameters.
                        EXPECT_EQ(flags_in_stream(fx.run(s, row.id, row.credential)),
                                  row.flags | EXEC_SYSTEM_ONLY_A | EXEC_SYSTEM_ONLY_B);
                        // Taken back after each row, so the service does not keep the number of a
                        // descriptor that is closed after the loop.
                        s->socket_fd = -EBADF;
                }
                close(pair[0]);
                close(pair[1]);
        });
}

// The connection comes first, then the store in its order, then the extra descriptors, each named.
TEST(ServiceSpawn, DescriptorLayout) {
        vxtest::run_in_cgroup_sandbox([&] {
                SpawnFixture fx;
                Service *s = fx.add("a.service");
                ASSERT_NE(s, nullptr);
                int pair[2], p1[2], p2[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
                ASSERT_EQ(pipe2(p1, O_CLOEXEC), 0);
                ASSERT_EQ(pipe2(p2, O_CLOEXEC), 0);
                vxtest::write_file("/tmp/extra", "x");
                int file = open("/tmp/extra", O_RDONLY | O_CLOEXEC);
                ASSERT_GE(file, 0);

                // The list nodes are locals with literal names, linked by hand in both directions.
                // The second node is made first because the first one points to it.
                ServiceFDStore second = {.service = s, .fd = p2[0], .fdname = const_cast<char *>("second")};
                ServiceFDStore first = {
                        .service = s, .fd = p1[0], .fdname = const_cast<char *>("first"), .next = &second};
                second.prev = &first;
                ServiceExtraFD extra = {.fd = file, .fdname = const_cast<char *>("extra")};
                s->socket_fd = pair[0];
                s->fd_store = &first;
                // The count is kept beside the list and has to agree with its length, here two.
                s->n_fd_store = 2;
                s->extra_fds = &extra;
                s->n_extra_fds = 1;

                std::string seen;
                std::string log = capture_log([&] { seen = fx.run(s, SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH); });
                // One search over four consecutive lines checks the order, the names and that
                // there is no gap: the connection is 3, the two store entries are 4 and 5, the
                // extra descriptor is 6. Passed descriptors begin at 3, right after the standard
                // streams.
                EXPECT_NE(seen.find("fd 3 socket connection\nfd 4 fifo first\nfd 5 fifo second\nfd 6 file extra\n"),
                          std::string::npos)
                        << seen;
                EXPECT_TRUE(has_line(seen, "env LISTEN_FDS=4")) << seen;
                EXPECT_NE(log.find("Passing 4 fds to service"), std::string::npos) << log;

                // A control command passes none, unless a standard stream is the socket.
                seen = fx.run(s, SERVICE_EXEC_START_POST);
                EXPECT_FALSE(has_prefix_line(seen, "fd ")) << seen;

                // The fixture is destroyed after these locals. Without this its teardown would
                // find pointers to dead stack objects and to names that were never allocated.
                s->fd_store = nullptr;
                s->n_fd_store = 0;
                s->extra_fds = nullptr;
                s->n_extra_fds = 0;
                s->socket_fd = -EBADF;
                for (int fd : {pair[0], pair[1], p1[0], p1[1], p2[0], p2[1], file})
                        close(fd);
        });
}

// Type=exec: the main process gets the exec-status pipe, which closes when the command replaced the
// executor; a control process gets none. A non-zero byte before the end marks the command as run.
TEST(ServiceSpawn, ExecStatusPipeOfTheMainProcess) {
        vxtest::run_in_cgroup_sandbox([&] {
                SpawnFixture fx;
                Service *s = fx.add("a.service");
                ASSERT_NE(s, nullptr);
                // Set before the spawn, because the type decides whether the main process gets the
                // pipe.
                s->type = SERVICE_EXEC;
                std::string seen;
                std::string log = capture_log([&] {
                        seen = fx.run(s, SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH);
                        ASSERT_NE(s->exec_fd_event_source, nullptr);
                        // The process has already exited, but the loop has not run yet, so the
                        // source is still there. Running the loop delivers the end of file, upon
                        // which the handler drops the source; that is the condition waited for.
                        vxtest::run_event_until(fx.m->event_loop, [&] { return !s->exec_fd_event_source; });
                });
                EXPECT_NE(log.find("a.service: got exec-fd event\n"), std::string::npos) << log;
                // The pipe must not show up among the descriptors of the program: had it survived
                // the exec, its end of file would come with the exit of the program and not with
                // its start.
                EXPECT_FALSE(has_prefix_line(seen, "fd ")) << seen;

                (void) fx.run(s, SERVICE_EXEC_START_POST);
                EXPECT_EQ(s->exec_fd_event_source, nullptr);

                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
                // The same handler is now driven by hand. The read end goes to the event source,
                // and the test closes only the write end.
                ASSERT_EQ(service_allocate_exec_fd_event_source(s, p[0], &s->exec_fd_event_source), 0);
                // Both the byte and the close happen before the loop runs, so the handler meets
                // the byte first and the end of file after it. The flag set by the byte is cleared
                // again by the end.
                ASSERT_EQ(write(p[1], "\1", 1), 1);
                close(p[1]);
                log = capture_log(
                        [&] { vxtest::run_event_until(fx.m->event_loop, [&] { return !s->exec_fd_event_source; }); });
                EXPECT_NE(log.find("a.service: Got EOF on exec-fd\n"), std::string::npos) << log;
                EXPECT_FALSE(s->exec_fd_hot);
        });
}

TEST(ServiceSpawn, NotifySocketFollowsNotifyAccess) {
        struct Row {
                NotifyAccess access;
                bool main, control;
        };
        // Main access leaves the control process without the socket, while exec and all give it to
        // both. Without any access even the main process gets none.
        for (Row row : {Row{NOTIFY_NONE, false, false}, Row{NOTIFY_MAIN, true, false}, Row{NOTIFY_EXEC, true, true},
                        Row{NOTIFY_ALL, true, true}}) {
                SCOPED_TRACE(notify_access_to_string(row.access));
                vxtest::run_in_cgroup_sandbox([&] {
                        SpawnFixture fx;
                        Service *s = fx.add("a.service");
                        ASSERT_NE(s, nullptr);
                        s->notify_access = row.access;
                        // A store of four is allowed in every row. The main process still learns
                        // of it only together with the socket, through which it would send
                        // descriptors.
                        s->n_fd_store_max = 4;
                        std::string main = fx.run(s, SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH);
                        std::string post = fx.run(s, SERVICE_EXEC_START_POST);
                        // The expected path is read from the manager, since it is the manager that
                        // picks it.
                        std::string sock = std::string("env NOTIFY_SOCKET=") + fx.m->notify_socket;
                        EXPECT_EQ(has_line(main, sock), row.main) << main;
                        EXPECT_EQ(has_line(main, "env FDSTORE=4"), row.main) << main;
                        EXPECT_EQ(has_line(post, sock), row.control) << post;
                });
        }
}

// The service's own variables win over the manager's, and nothing of the manager's environment leaks.
TEST(ServiceSpawn, EnvironmentOfTheService) {
        vxtest::run_in_cgroup_sandbox([&] {
                // Set before the manager exists, so it is part of the environment the manager
                // starts with and could leak from there.
                setenv("VX_MANAGER_ONLY", "1", 1);
                SpawnFixture fx;
                Service *s = fx.add("a.service");
                ASSERT_NE(s, nullptr);
                s->pid_file = strdup("/run/a.pid");
                // The test's own PID is used because it certainly belongs to a living process
                // while the variables are built.
                ASSERT_EQ(pidref_set_pid(&s->main_pid, getpid()), 0);
                s->meta.debug_invocation = true;
                vxtest::ScriptedActivationDetailsType details;
                // This unit is never started; it only lends its name, which is expected back as
                // TRIGGER_UNIT=.
                Unit *timer = &vxtest::make_unit<Service>(fx.m, "a.timer")->meta;
                s->meta.activation_details = activation_details_new(timer);
                ASSERT_NE(s->meta.activation_details, nullptr);
                s->result = SERVICE_FAILURE_EXIT_CODE;
                exec_status_start(&s->main_exec_status, getpid(), nullptr);
                // Killed by SIGTERM gives "killed" and "TERM". The service result is set
                // separately to an exit code failure, so the three variables of the stop command
                // are seen to come from two different fields.
                exec_status_exit(&s->main_exec_status, &s->exec_context, getpid(), CLD_KILLED, SIGTERM);

                std::string start = fx.run(s, SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH);
                std::string stop = fx.run(s, SERVICE_EXEC_STOP);
                // These variables go to every command kind tried here, the main process as well as
                // the stop command.
                for (const std::string &seen : {start, stop}) {
                        EXPECT_TRUE(has_line(seen, "env MAINPID=" + std::to_string(getpid()))) << seen;
                        EXPECT_TRUE(has_line(seen, "env PIDFILE=/run/a.pid")) << seen;
                        EXPECT_TRUE(has_line(seen, "env DEBUG_INVOCATION=1")) << seen;
                        EXPECT_TRUE(has_line(seen, "env TRIGGER_UNIT=a.timer")) << seen;
                        EXPECT_FALSE(has_prefix_line(seen, "env VX_MANAGER_ONLY=")) << seen;
                        EXPECT_FALSE(has_prefix_line(seen, "env MONITOR_")) << seen;
                }
                // The result of the last run is of use only to a command that runs after it, so
                // the start command does not get it.
                EXPECT_FALSE(has_prefix_line(start, "env SERVICE_RESULT=")) << start;
                EXPECT_TRUE(has_line(stop, "env SERVICE_RESULT=exit-code")) << stop;
                EXPECT_TRUE(has_line(stop, "env EXIT_CODE=killed")) << stop;
                EXPECT_TRUE(has_line(stop, "env EXIT_STATUS=TERM")) << stop;
                // The test never acquires an invocation ID for this unit, so there is none to pass
                // on.
                EXPECT_FALSE(has_prefix_line(stop, "env INVOCATION_ID=")) << stop;
                EXPECT_FALSE(has_prefix_line(stop, "env UNIT=")) << stop;
                // Freed while the scripted table is still in place.
                s->meta.activation_details = activation_details_unref(s->meta.activation_details);
                // The reference to the test's own process is released, and the path is freed and
                // set to null, so that the teardown finds neither a main process nor a string to
                // free again.
                pidref_done(&s->main_pid);
                free(s->pid_file);
                s->pid_file = nullptr;
        });
}

// OnFailure= of one failed service hands its result over; two candidates hand over nothing.
TEST(ServiceSpawn, MonitorVariablesFromTheTriggeringService) {
        vxtest::run_in_cgroup_sandbox([&] {
                SpawnFixture fx;
                Service *handler = fx.add("handler.service");
                Service *one = fx.add("one.service");
                Service *two = fx.add("two.service");
                ASSERT_TRUE(handler && one && two);
                one->result = SERVICE_FAILURE_EXIT_CODE;
                // The PID is only a number in the record; no such process is started. What counts
                // is the exit status 3, which is expected back as MONITOR_EXIT_STATUS=3.
                exec_status_start(&one->main_exec_status, 4242, nullptr);
                exec_status_exit(&one->main_exec_status, &one->exec_context, 4242, CLD_EXITED, 3);
                // The invocation ID is passed on as well, so the failed service needs one before
                // the handler runs.
                ASSERT_EQ(unit_acquire_invocation_id(&one->meta), 0);
                ASSERT_GE(unit_add_dependency(&one->meta, UNIT_ON_FAILURE, &handler->meta, true, UNIT_DEPENDENCY_FILE),
                          0);

                // The command before the start receives the details of the failed service, the one
                // after it does not, although the dependency is the same for both.
                std::string pre = fx.run(handler, SERVICE_EXEC_START_PRE);
                std::string post = fx.run(handler, SERVICE_EXEC_START_POST);
                EXPECT_TRUE(has_line(pre, "env MONITOR_SERVICE_RESULT=exit-code")) << pre;
                EXPECT_TRUE(has_line(pre, "env MONITOR_EXIT_CODE=exited")) << pre;
                EXPECT_TRUE(has_line(pre, "env MONITOR_EXIT_STATUS=3")) << pre;
                EXPECT_TRUE(has_line(pre, std::string("env MONITOR_INVOCATION_ID=") + one->meta.invocation_id_string))
                        << pre;
                EXPECT_TRUE(has_line(pre, "env MONITOR_UNIT=one.service")) << pre;
                EXPECT_FALSE(has_prefix_line(post, "env MONITOR_")) << post;

                // The second service still has the success result it was given by add(). Its
                // dependency on the handler alone makes the source ambiguous, and then even the
                // service that did fail is not reported.
                ASSERT_GE(unit_add_dependency(&two->meta, UNIT_ON_FAILURE, &handler->meta, true, UNIT_DEPENDENCY_FILE),
                          0);
                std::string log;
                log = capture_log([&] { pre = fx.run(handler, SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH); });
                EXPECT_FALSE(has_prefix_line(pre, "env MONITOR_")) << pre;
                EXPECT_TRUE(log.find("multiple trigger source candidates for exit status propagation (") !=
                            std::string::npos)
                        << log;
        });
}

// A connection over IPv4 names its peer; an unnamed AF_UNIX peer does not.
TEST(ServiceSpawn, RemoteAddressOfTheConnection) {
        vxtest::run_in_cgroup_sandbox([&] {
                SpawnFixture fx;
                Service *s = fx.add("a.service");
                ASSERT_NE(s, nullptr);

                int pair[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
                s->socket_fd = pair[0];
                std::string unix_seen = fx.run(s, SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH);
                EXPECT_FALSE(has_prefix_line(unix_seen, "env REMOTE_ADDR=")) << unix_seen;
                EXPECT_FALSE(has_prefix_line(unix_seen, "env REMOTE_PORT=")) << unix_seen;
                // The connection itself was passed, so the missing variables are due to the kind
                // of address and not to a missing socket.
                EXPECT_TRUE(has_line(unix_seen, "fd 3 socket connection")) << unix_seen;
                close(pair[0]);
                close(pair[1]);

                int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ASSERT_GE(l, 0);
                // The port stays zero, so the kernel picks a free one. It is read back with
                // getsockname() before the client can connect.
                struct sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
                ASSERT_EQ(listen(l, 1), 0);
                socklen_t alen = sizeof(a);
                ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &alen), 0);
                int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // The kernel completes the connection from the listen queue, so this blocking call
                // returns although nothing has been accepted yet.
                ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
                struct sockaddr_in local;
                alen = sizeof(local);
                // The client's own address is what the accepted side sees as its peer. Its port is
                // therefore the expected REMOTE_PORT=, converted from network byte order.
                ASSERT_EQ(getsockname(c, reinterpret_cast<sockaddr *>(&local), &alen), 0);
                s->socket_fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
                ASSERT_GE(s->socket_fd, 0);
                std::string inet_seen = fx.run(s, SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH);
                EXPECT_TRUE(has_line(inet_seen, "env REMOTE_ADDR=127.0.0.1")) << inet_seen;
                EXPECT_TRUE(has_line(inet_seen, "env REMOTE_PORT=" + std::to_string(ntohs(local.sin_port))))
                        << inet_seen;
                close(s->socket_fd);
                // Closed and marked as absent, so the teardown does not meet the number of a
                // closed descriptor.
                s->socket_fd = -EBADF;
                close(c);
                close(l);
        });
}

// With SELinux (the stand-in playing the kernel): SELinuxContext= as given, else the label computed off
// the program file under RootDirectory=, and -ENODATA wherever none can be told before the start.
TEST(ServiceSpawn, SelinuxLabelOfTheMainProgram) {
        vxtest::run_in_cgroup_sandbox([&] {
                setenv("VEXMORA_EXECUTOR_PATH", VX_EXECUTOR_PATH, 1);
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_RUN_MINIMAL, &m), 0);
                auto *s = vxtest::make_unit<Service>(m, "a.service");
                ASSERT_NE(s, nullptr);
                // The tmpfs hides whatever SELinux configuration the host has, so the policy name
                // and the contexts written below are the only ones found.
                ASSERT_EQ(mount("tmpfs", "/etc/selinux", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                ASSERT_EQ(system("mkdir -p /etc/selinux/vxtest/contexts/files /tmp/root/bin"), 0);
                // The policy type names the directory below /etc/selinux in which the file
                // contexts are looked up, so it must agree with the path created above.
                vxtest::write_file("/etc/selinux/config", "SELINUX=enforcing\nSELINUXTYPE=vxtest\n");
                vxtest::write_file("/etc/selinux/vxtest/contexts/files/file_contexts",
                                   "/tmp(/.*)?\t\tsystem_u:object_r:tmp_t:s0\n");
                SelinuxStandin &standin = vxtest::selinux_standin();
                standin.enabled = 1;
                // Whether SELinux is in use is a remembered answer. It has to be asked again after
                // the switch, and the initialisation must come after that and after the
                // configuration files are in place.
                mac_selinux_retest();
                ASSERT_EQ(mac_selinux_init(), 1);
                snprintf(standin.our_context, sizeof(standin.our_context), "system_u:system_r:init_t:s0");
                // An empty file is enough, as it is never run; only its label is read.
                vxtest::write_file("/tmp/root/bin/daemon", "");
                const std::string exe = "system_u:object_r:daemon_exec_t:s0";
                // The size includes the terminating null byte, as SELinux labels are stored with
                // it.
                ASSERT_EQ(setxattr("/tmp/root/bin/daemon", "security.selinux", exe.c_str(), exe.size() + 1, 0), 0);

                ExecCommand start = {};
                // The path is the one inside the root directory. With /tmp/root as the root it
                // leads to /tmp/root/bin/daemon, the file labelled above.
                ASSERT_EQ(exec_command_set(&start, "/bin/daemon", nullptr), 0);
                ExecContext &c = s->exec_context;

                struct Row {
                        const char *name;
                        const char *root, *selinux_context, *root_image, *fault;
                        bool with_start;
                        int error;
                        std::string label;
                };
                // The computed label joins the manager's own context and that of the program,
                // which shows that both were used. An explicit context is returned unchanged. With
                // an image, without a start command, or with /tmp as root, where /tmp/bin/daemon
                // does not exist, there is no file to read a label from.
                const Row rows[] = {
                        {"computed", "/tmp/root", nullptr, nullptr, nullptr, true, 0,
                         "computed:system_u:system_r:init_t:s0|" + exe},
                        {"SELinuxContext=", "/tmp/root", "system_u:system_r:given_t:s0", nullptr, nullptr, true, 0,
                         "system_u:system_r:given_t:s0"},
                        {"RootImage=", "/tmp/root", nullptr, "/tmp/image.raw", nullptr, true, -ENODATA, ""},
                        {"no ExecStart=", "/tmp/root", nullptr, nullptr, nullptr, false, -ENODATA, ""},
                        {"missing program", "/tmp", nullptr, nullptr, nullptr, true, -ENODATA, ""},
                };
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.name);
                        // The context borrows the strings of the row. They are not allocated, so
                        // the fields must be null again before the manager is freed.
                        c.root_directory = const_cast<char *>(row.root);
                        c.selinux_context = const_cast<char *>(row.selinux_context);
                        c.root_image = const_cast<char *>(row.root_image);
                        s->exec_command[SERVICE_EXEC_START] = row.with_start ? &start : nullptr;
                        char *label = nullptr;
                        EXPECT_EQ(service_determine_exec_selinux_label(s, &label), row.error);
                        // A null label counts as an empty string here, so the rows that expect
                        // -ENODATA also check that no label was returned.
                        EXPECT_EQ(label ? std::string(label) : std::string(), row.label);
                        free(label);
                }

                // Errors reading the file's label: unsupported and refused give none, others are returned.
                c.root_directory = const_cast<char *>("/tmp/root");
                c.selinux_context = c.root_image = nullptr;
                s->exec_command[SERVICE_EXEC_START] = &start;
                // The injected errors are positive errno values and the results negative ones.
                // -EIO has to arrive unchanged, while the first two both turn into -ENODATA.
                for (auto [error, expected] :
                     {std::pair{EOPNOTSUPP, -ENODATA}, std::pair{EACCES, -ENODATA}, std::pair{EIO, -EIO}}) {
                        vxtest::selinux_standin_fail("getfilecon_raw", error);
                        char *label = nullptr;
                        EXPECT_EQ(service_determine_exec_selinux_label(s, &label), expected) << error;
                        EXPECT_EQ(label, nullptr);
                        // Zero takes the injected error away again, so it cannot affect any later
                        // lookup.
                        vxtest::selinux_standin_fail("getfilecon_raw", 0);
                }
                // Both fields point at memory the service does not own, a literal and a local
                // command. They are cleared before the manager and its units are freed, and the
                // local command is released separately.
                c.root_directory = nullptr;
                s->exec_command[SERVICE_EXEC_START] = nullptr;
                exec_command_done(&start);
                manager_free(m);
        });
}

} // namespace

int main(int argc, char **argv) {
        // Comes before InitGoogleTest(), which removes the options it knows from argv; here the
        // argument list is still complete.
        vxtest::preload_selinux_standin(argv, VX_TEST_SELINUX_STANDIN);
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
}

// The socket state machine on a real manager in a sandbox with its own network namespace: control
// commands run through the executor, the ports opened and closed with the states, the kill phases and
// their time-outs, clean in a helper, and the listening descriptors carried through a reload.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "cgroup-sandbox.h"
#include "fd-util.h"
#include "fdset.h"
#include "string-util.h"
#include "files.h"
#include "service-machine.h"
#include "socket.h"
#include "strv.h"

namespace {

using Strings = std::vector<std::string>;

// The base fixture's helpers take a Service pointer, so the wrappers here pass sockets and plain
// units through as one. That cast holds only while the shared unit part, meta, is the first member
// of both types, and while the base reads nothing beyond it for a socket. A helper that touches
// service fields must not be handed one of these pointers.
struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {
                // As subreaper, this process becomes the parent of control commands and helpers
                // whose own parent has exited, so it can wait for them. prctl is variadic and
                // reads its arguments as unsigned long, hence the UL suffixes.
                EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL), 0);
        }

        // Writes name.socket with the [Socket] lines and a service for it, and loads the socket.
        Socket *load(const std::string &name, const std::string &lines,
                     const std::string &service = "ExecStart=/bin/true\n") {
                // Both files have to be on disk before the manager is asked for the unit, since it
                // finds them by name.
                write_units(name, lines, service);
                std::string id = name + ".socket";
                Unit *u = nullptr;
                // The output is appended to log, which failing checks print and several tests
                // search for messages. The load state is checked only after the queue has been
                // dispatched, as prepare alone does not finish the load.
                log += vxtest::capture_log([&] {
                        EXPECT_GE(manager_load_unit_prepare(m, id.c_str(), nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(m);
                });
                // u stays null when the load call failed. That failure is already recorded, and
                // the null return lets the caller's ASSERT_NE end the test.
                if (!u)
                        return nullptr;
                // EXPECT rather than ASSERT, because the fatal macros return without a value and
                // cannot be used in a function that returns a pointer.
                EXPECT_EQ(u->load_state, UNIT_LOADED) << log;
                // The fixture kills what a unit left in its cgroup.
                services.push_back(reinterpret_cast<Service *>(u));
                return SOCKET(u);
        }
        // The lines are appended straight after the section header, so callers pass bare keys,
        // each ended by a newline. A second call with the same name replaces both files, which is
        // how a test changes a unit before reload().
        void write_units(const std::string &name, const std::string &lines,
                         const std::string &service = "ExecStart=/bin/true\n") {
                vxtest::write_file(dir + "/" + name + ".socket", "[Unit]\nDefaultDependencies=no\n[Socket]\n" + lines);
                vxtest::write_file(dir + "/" + name + ".service",
                                   "[Unit]\nDefaultDependencies=no\n[Service]\n" + service);
        }
        // This hides the base overload, so a test that wants a job on a real service has to write
        // mc.ServiceMachine::job().
        int job(Socket *s, JobType type) { return ServiceMachine::job(reinterpret_cast<Service *>(s), type); }
        // Waits for the job to finish in either way, so it serves starts that are meant to fail as
        // well. Waiting for a given state would use up the whole time limit there.
        void run_until_idle(Socket *s) {
                run_until([&] { return !s->meta.job; });
                EXPECT_EQ(s->meta.job, nullptr) << log;
        }
        // The wait has a time limit, so the state is compared once more afterwards and a miss is
        // reported with the log.
        void run_until_state(Socket *s, SocketState st) {
                run_until([&] { return s->state == st; });
                EXPECT_EQ(s->state, st) << log;
        }
        // states() lists the names passed through, starting with the one before the first change,
        // as in dead, start-pre, failed. changes() gives the same walk as steps, such as
        // "start-post -> stop-pre-sigterm".
        Strings states(Socket *s) const { return ServiceMachine::states(reinterpret_cast<Service *>(s)); }
        Strings changes(Socket *s) const { return ServiceMachine::changes(reinterpret_cast<Service *>(s)); }

        // Reloads in process; the units are found again by name.
        Socket *reload(const char *id) {
                // The names are copied into strings of their own, because the unit pointers, and
                // the ids inside them, are not to be used once manager_reload() has run.
                Strings ids;
                for (Service *s : services)
                        ids.push_back(s->meta.id);
                EXPECT_EQ(setenv("VEXMORA_UNIT_PATH", dir.c_str(), 1), 0);
                log += "--- reload\n";
                // The objective says RELOAD only around the call and is back at OK before a test
                // runs the event loop again.
                m->objective = MANAGER_RELOAD;
                call([&] { EXPECT_EQ(manager_reload(m), 0); });
                m->objective = MANAGER_OK;
                // The old entries point at units from before the reload. The list is rebuilt from
                // the saved names, and a unit that did not come back is dropped, so the fixture's
                // clean-up gets no stale pointer.
                services.clear();
                for (const std::string &i : ids)
                        if (Unit *u = manager_get_unit(m, i.c_str()))
                                services.push_back(reinterpret_cast<Service *>(u));
                // Callers must replace their own Socket pointer, and any SocketPort taken from it,
                // with what is returned here. The result is null if the unit no longer exists.
                Unit *u = manager_get_unit(m, id);
                return u ? SOCKET(u) : nullptr;
        }
};

// Looks at the descriptor fields alone, where a negative number means closed. The kernel may still
// hold the address through a copy in a helper process, so tests pair this with tcp_refused_soon().
// A socket with no ports counts as closed.
bool ports_closed(const Socket *s) {
        for (const SocketPort *p = s->ports; p; p = p->next)
                if (p->fd >= 0)
                        return false;
        return true;
}

// Whether a client gets through to the TCP port on the loopback address.
bool tcp_connects(int port) {
        // The probe closes its end on return. The kernel completes the handshake for a listening
        // socket by itself, so this succeeds even though nobody has called accept.
        OwnedFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
}

// Closing happens in short-lived helpers: the address is free once they are done.
bool tcp_refused_soon(int port) {
        // The first try is made at once, then one every 10 ms: 500 tries make about 5 seconds
        // before giving up. Any failed connect counts as refused, since tcp_connects() does not
        // tell the errors apart.
        for (int i = 0; i < 500; i++) {
                if (!tcp_connects(port))
                        return true;
                usleep(10000);
        }
        return false;
}

// Copies of a socket descriptor share one inode while a newly made socket gets another, so equal
// inodes show that the same socket was carried over even if its number changed. A failed fstat is
// recorded and gives 0, as the buffer starts zeroed.
ino_t inode_of(int fd) {
        struct stat st = {};
        EXPECT_EQ(fstat(fd, &st), 0) << strerror(errno);
        return st.st_ino;
}

bool contains(const std::string &text, const std::string &part) {
        return text.find(part) != std::string::npos;
}

// Each row gets its own unit and port on one shared manager. The counter goes up before use, so
// the five rows run as s2001 to s2005 on ports 2001 to 2005, and a port left open by one row
// cannot disturb the next.
TEST(SocketState, StartPassesTheStepsThatHaveWorkAndStopClosesThePorts) {
        struct Row {
                const char *lines;
                Strings start;
                SocketState end;
                SocketResult result;
                const char *absent; // a file a skipped command would have made
        };
        // A phase with nothing to do does not show up: the first row goes straight from dead to
        // listening, and start-chown appears only in the row that sets SocketUser=. The leading
        // "-" in the third row makes a failing command count as success. In the last two rows the
        // first command fails, so the touch after it must not run.
        const Row rows[] = {
                {"", {"dead", "listening"}, SOCKET_LISTENING, SOCKET_SUCCESS, nullptr},
                {"ExecStartPre=/bin/true\nSocketUser=root\nExecStartPost=/bin/true\n",
                 {"dead", "start-pre", "start-chown", "start-post", "listening"},
                 SOCKET_LISTENING,
                 SOCKET_SUCCESS,
                 nullptr},
                {"ExecStartPre=-/bin/false\n",
                 {"dead", "start-pre", "listening"},
                 SOCKET_LISTENING,
                 SOCKET_SUCCESS,
                 nullptr},
                {"ExecStartPre=/bin/false\nExecStartPre=/bin/touch /tmp/second-pre\n",
                 {"dead", "start-pre", "failed"},
                 SOCKET_FAILED,
                 SOCKET_FAILURE_EXIT_CODE,
                 "/tmp/second-pre"},
                {"ExecStartPost=/bin/false\nExecStartPost=/bin/touch /tmp/second-post\n",
                 {"dead", "start-post", "failed"},
                 SOCKET_FAILED,
                 SOCKET_FAILURE_EXIT_CODE,
                 "/tmp/second-post"},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                int port = 2000;
                for (const Row &row : rows) {
                        // Adds the row's unit lines to each failure message, which would otherwise
                        // not tell the rows apart.
                        SCOPED_TRACE(row.lines);
                        port++;
                        std::string name = "s" + std::to_string(port);
                        Socket *s = mc.load(name, "ListenStream=127.0.0.1:" + std::to_string(port) + "\n" + row.lines);
                        ASSERT_NE(s, nullptr);
                        ASSERT_EQ(mc.job(s, JOB_START), 0);
                        // Idle, not listening, is what both kinds of row reach: the start job ends
                        // on success and on failure alike.
                        mc.run_until_idle(s);
                        EXPECT_EQ(mc.states(s), row.start) << mc.log;
                        EXPECT_EQ(s->state, row.end);
                        EXPECT_EQ(s->result, row.result);
                        if (row.absent) {
                                EXPECT_FALSE(std::filesystem::exists(row.absent)) << "a command after a failure ran";
                        }
                        // A failed row is already down, so there is no stop to test. The
                        // ExecStartPost= row matters most here: its ports were open when the
                        // command failed, so something had to close them.
                        if (row.end != SOCKET_LISTENING) {
                                EXPECT_TRUE(ports_closed(s)) << "a failed start left a port open";
                                EXPECT_TRUE(tcp_refused_soon(port));
                                continue;
                        }
                        EXPECT_TRUE(tcp_connects(port));
                        ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                        mc.run_until_idle(s);
                        EXPECT_EQ(s->state, SOCKET_DEAD);
                        EXPECT_TRUE(ports_closed(s));
                        EXPECT_TRUE(tcp_refused_soon(port));
                }
        });
}

// socket_start() is called directly rather than through a job, so that its exact error code can be
// checked.
TEST(SocketState, StartRefusesAServiceThatIsMissingOrAlreadyUp) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // Service= names a unit with no file behind it. The m.service that load() writes
                // is not used by this socket.
                Socket *missing = mc.load("m", "ListenStream=/tmp/m.sock\nService=none.service\n");
                Socket *busy = mc.load("b", "ListenStream=/tmp/b.sock\n", "ExecStart=/bin/sleep 100\n");
                ASSERT_TRUE(missing && busy);
                mc.call([&] { EXPECT_EQ(socket_start(&missing->meta), -ENOENT); });
                EXPECT_TRUE(contains(mc.log, "Socket service none.service not loaded, refusing.")) << mc.log;

                Service *svc = reinterpret_cast<Service *>(busy->service.target);
                ASSERT_NE(svc, nullptr);
                // load() registers only the socket, so the service is added by hand. Otherwise its
                // sleep would be missed when the fixture kills leftover processes.
                mc.services.push_back(svc);
                ASSERT_EQ(mc.ServiceMachine::job(svc, JOB_START), 0);
                mc.ServiceMachine::run_until_state(svc, SERVICE_RUNNING);
                mc.call([&] { EXPECT_EQ(socket_start(&busy->meta), -EBUSY); });
                EXPECT_TRUE(contains(mc.log, "Socket service b.service already active, refusing.")) << mc.log;
                // The refusal has to come before any work is done: the state has not moved and no
                // port was opened.
                EXPECT_EQ(busy->state, SOCKET_DEAD);
                EXPECT_TRUE(ports_closed(busy));
        });
}

// The long sleep holds the socket in start-post until the stop arrives, and the file made by
// ExecStopPre= would betray that the stop-pre commands had been run.
TEST(SocketState, StopDuringStartPostSkipsStopPreCommands) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Socket *s = mc.load("p", "ListenStream=/tmp/p.sock\nExecStartPost=/bin/sleep 100\n"
                                         "ExecStopPre=/bin/touch /tmp/stop-pre-ran\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SOCKET_START_POST);
                EXPECT_GE(s->ports->fd, 0) << "the ports are open while ExecStartPost= runs";

                // The running start command is sent into the TERM phase directly. The stop answers
                // -EAGAIN here, unlike the stop during cleaning further down, which returns 0.
                mc.call([&] { EXPECT_EQ(socket_stop(&s->meta), -EAGAIN); });
                EXPECT_EQ(s->state, SOCKET_STOP_PRE_SIGTERM);
                // Either end state will do, since the result of the killed command is not what
                // this test is about.
                mc.run_until([&] { return IN_SET(s->state, SOCKET_DEAD, SOCKET_FAILED); });
                EXPECT_FALSE(std::filesystem::exists("/tmp/stop-pre-ran"));
                EXPECT_TRUE(ports_closed(s));
                Strings c = mc.changes(s);
                EXPECT_NE(std::find(c.begin(), c.end(), "start-post -> stop-pre-sigterm"), c.end()) << mc.log;
                // Stopping again while stopping is nothing new.
                EXPECT_EQ(mc.job(s, JOB_STOP), 0);
        });
}

// A stop command that outlasts TERM: without SIGKILL the timeout moves on to the stop-post phase.
TEST(SocketState, WithoutSigkillAStopPreTimeoutGoesOnToStopPost) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The shell ignores TERM and loops for good, so only time-outs move things on.
                // After 400 ms stop-pre becomes stop-pre-sigterm, and after 400 ms more, with
                // SIGKILL turned off, stop-post begins. The shell is still alive at that point and
                // is left to the fixture.
                Socket *s = mc.load("k", "ListenStream=/tmp/k.sock\nTimeoutSec=400ms\nSendSIGKILL=no\n"
                                         "ExecStopPre=/bin/sh -c \"trap '' TERM; while :; do sleep 0.05; done\"\n"
                                         "ExecStopPost=/bin/true\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SOCKET_LISTENING);
                ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                // At least two time-outs of 400 ms have to pass before the end is reached, so the
                // wait gets a generous limit of 20 seconds.
                mc.run_until([&] { return s->state == SOCKET_FAILED; }, 20 * USEC_PER_SEC);
                EXPECT_EQ(s->state, SOCKET_FAILED) << mc.log;
                // ExecStopPost=/bin/true succeeds, yet the earlier time-out stays as the result: a
                // later success does not cover up the first failure.
                EXPECT_EQ(s->result, SOCKET_FAILURE_TIMEOUT);
                Strings c = mc.changes(s);
                for (const char *step :
                     {"listening -> stop-pre", "stop-pre -> stop-pre-sigterm", "stop-pre-sigterm -> stop-post"})
                        EXPECT_NE(std::find(c.begin(), c.end(), step), c.end()) << step << "\n" << mc.log;
                EXPECT_EQ(std::find(c.begin(), c.end(), "stop-pre-sigterm -> stop-pre-sigkill"), c.end());
                EXPECT_TRUE(contains(mc.log, "Stopping timed out. Skipping SIGKILL. Ignoring."));
                EXPECT_TRUE(ports_closed(s));
        });
}

TEST(SocketState, ResetFailedClearsResultsAndLeavesFailed) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Socket *bad = mc.load("bad", "ListenStream=/tmp/bad.sock\nExecStartPre=/bin/false\n");
                Socket *idle = mc.load("idle", "ListenStream=/tmp/idle.sock\n");
                ASSERT_TRUE(bad && idle);
                ASSERT_EQ(mc.job(bad, JOB_START), 0);
                mc.run_until_state(bad, SOCKET_FAILED);
                // No clean has run here, so a failure is planted by hand to show that the reset
                // clears this field along with result.
                bad->clean_result = SOCKET_FAILURE_TIMEOUT;
                mc.call([&] { socket_reset_failed(&bad->meta); });
                EXPECT_EQ(bad->state, SOCKET_DEAD);
                // Leaving failed is a real state change and is logged as one. The idle socket
                // below is already dead, so its results are cleared without any change being
                // logged.
                EXPECT_EQ(mc.changes(bad).back(), "failed -> dead");
                EXPECT_EQ(bad->result, SOCKET_SUCCESS);
                EXPECT_EQ(bad->clean_result, SOCKET_SUCCESS);

                idle->result = SOCKET_FAILURE_RESOURCES;
                idle->clean_result = SOCKET_FAILURE_TIMEOUT;
                mc.call([&] { socket_reset_failed(&idle->meta); });
                EXPECT_EQ(idle->state, SOCKET_DEAD);
                EXPECT_TRUE(mc.changes(idle).empty()) << mc.log;
                EXPECT_EQ(idle->result, SOCKET_SUCCESS);
                EXPECT_EQ(idle->clean_result, SOCKET_SUCCESS);
        });
}

TEST(SocketClean, RefusesWhatItCannotDoAndRemovesInAHelper) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The directory bases point into the scratch tree, never the machine's /var.
                std::string state = mc.scratch / "state";
                // The prefix is a heap string owned by the manager, so it is replaced through
                // free_and_strdup(), which returns 1 when the value changed.
                ASSERT_EQ(free_and_strdup(&mc.m->directory_prefixes[EXEC_DIRECTORY_STATE], state.c_str()), 1);
                // The nested directory and the file in it make the removal recursive: deleting an
                // empty directory would not be enough.
                std::filesystem::create_directories(state + "/st/deep");
                std::filesystem::create_directories(state + "/again");
                vxtest::write_file(state + "/st/deep/f", "x");

                Socket *s = mc.load("c", "ListenStream=/tmp/c.sock\n");
                Socket *again = mc.load("a", "ListenStream=/tmp/a.sock\n");
                Socket *plain = mc.load("n", "ListenStream=/tmp/n.sock\n");
                ASSERT_TRUE(s && again && plain);
                // The directory names are relative to the state base set above, so "st" means the
                // scratch tree's state/st. The third socket gets none and serves as the case with
                // nothing to clean.
                for (auto [u, dir] : {std::pair{s, "st"}, std::pair{again, "again"}})
                        ASSERT_GE(exec_directory_add(&u->exec_context.directories[EXEC_DIRECTORY_STATE], dir, nullptr,
                                                     ExecDirectoryFlags(0)),
                                  0);

                ExecCleanMask mask;
                // Only a state directory was added, so the mask filled in by the call must hold
                // that one kind and no other.
                ASSERT_EQ(socket_can_clean(&s->meta, &mask), 0);
                EXPECT_EQ(mask, EXEC_CLEAN_STATE);
                EXPECT_EQ(socket_clean(&plain->meta, EXEC_CLEAN_STATE), -EUNATCH);

                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SOCKET_LISTENING);
                // Cleaning is refused while the socket is up, and the refusal must leave it
                // listening. The same call succeeds below once the socket is dead.
                EXPECT_EQ(socket_clean(&s->meta, EXEC_CLEAN_STATE), -EBUSY);
                EXPECT_EQ(s->state, SOCKET_LISTENING);
                ASSERT_EQ(mc.job(s, JOB_STOP), 0);
                mc.run_until_state(s, SOCKET_DEAD);

                // A return of 0 means that the helper was started, not that the files are gone.
                // The state stays at cleaning, with the helper as control process, until the event
                // loop sees it exit, so clean_result and the directory are checked only after
                // that.
                mc.call([&] { EXPECT_EQ(socket_clean(&s->meta, EXEC_CLEAN_STATE), 0); });
                EXPECT_EQ(s->state, SOCKET_CLEANING);
                EXPECT_TRUE(pidref_is_set(&s->control_pid));
                mc.run_until_state(s, SOCKET_DEAD);
                EXPECT_EQ(s->clean_result, SOCKET_SUCCESS);
                EXPECT_FALSE(std::filesystem::exists(state + "/st"));

                // Stopping while cleaning kills the helper at once; the clean result is left as it was.
                mc.call([&] {
                        // Both calls run back to back with no turn of the event loop between them,
                        // so the socket is still in cleaning when the stop arrives, even if the
                        // helper was quick. Whether the directory survives depends on that race
                        // and is therefore not checked.
                        EXPECT_EQ(socket_clean(&again->meta, EXEC_CLEAN_STATE), 0);
                        EXPECT_EQ(socket_stop(&again->meta), 0);
                });
                EXPECT_EQ(again->state, SOCKET_FINAL_SIGKILL);
                mc.run_until([&] { return IN_SET(again->state, SOCKET_DEAD, SOCKET_FAILED); });
                EXPECT_EQ(again->clean_result, SOCKET_SUCCESS);
        });
}

// The unit's own keys as the type writes them.
std::string section(Socket *s, FDSet *fds) {
        // The stream allocates the buffer, and the pointer and size are dependable only after a
        // flush or close. That is why fclose() comes before the string is built, and why the
        // buffer is freed here.
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(socket_serialize(&s->meta, f, fds), 0);
        fclose(f);
        std::string text(buf, size);
        free(buf);
        return text;
}

// Splits at the first "=", so a value may contain more of them. Unknown keys and bad values must
// also return 0: the reader logs them and goes on, so one odd line cannot stop a reload. The
// ASSERT leaves only this function, not the calling test.
void read_line(Socket *s, const std::string &line, FDSet *fds) {
        size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        EXPECT_EQ(socket_deserialize_item(&s->meta, line.substr(0, eq).c_str(), line.c_str() + eq + 1, fds), 0);
}

// The descriptor numbers of the port lines as "FD"; each must be a copy in the set.
std::string masked(const std::string &text, FDSet *fds) {
        std::string out;
        for (const std::string &l : vxtest::lines_of(text)) {
                size_t eq = l.find('=');
                std::string key = l.substr(0, eq), value = l.substr(eq + 1);
                if (key == "socket" || key == "fifo") {
                        int fd = atoi(value.c_str());
                        EXPECT_GE(fd, 3) << l;
                        EXPECT_TRUE(fdset_contains(fds, fd)) << l;
                        value = "FD" + value.substr(value.find(' '));
                }
                // Only the presence and place of this key are compared, not its value.
                if (key == "trigger-ratelimit")
                        value = "…";
                out += key + "=" + value + "\n";
        }
        return out;
}

TEST(SocketSerialize, SectionNamesEachOpenPortWithACopyOfItsDescriptor) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Socket *s = mc.load("w", "ListenStream=127.0.0.1:80\nListenFIFO=/tmp/w.fifo\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SOCKET_LISTENING);
                // No client has connected, so the counters are set by hand to values that differ
                // from each other and from zero. Swapped or missing keys would then show up.
                s->n_accepted = 5;
                s->n_refused = 2;

                OwnedFDSet fds{fdset_new()};
                // section() runs first and puts the copies into the set, where masked() then looks
                // them up. Ports follow in the order of the unit file. The 1 in the socket line is
                // SOCK_STREAM, which the reader needs to tell a stream port from a datagram port
                // on the same address; a FIFO line has just its path.
                EXPECT_EQ(masked(section(s, fds.get()), fds.get()), "state=listening\n"
                                                                    "result=success\n"
                                                                    "n-accepted=5\n"
                                                                    "n-refused=2\n"
                                                                    "socket=FD 1 127.0.0.1:80\n"
                                                                    "fifo=FD /tmp/w.fifo\n"
                                                                    "trigger-ratelimit=…\n");
                EXPECT_EQ(fdset_size(fds.get()), 2u);
                EXPECT_GE(s->ports->fd, 0) << "the port keeps its own descriptor";
        });
}

TEST(SocketSerialize, ReloadKeepsTheListeningDescriptors) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                vxtest::make_dirs("/tmp/real");
                Socket *s = mc.load("r", "ListenStream=127.0.0.1:2100\nListenFIFO=/tmp/real/f\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SOCKET_LISTENING);
                // The port list follows the unit file, so the TCP port comes first and the FIFO
                // second.
                ino_t tcp = inode_of(s->ports->fd), fifo = inode_of(s->ports->next->fd);
                // A client queued on the old descriptor is still there afterwards: the port was never closed.
                OwnedFd client{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_port = htons(2100);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                // The connection is complete but not accepted and waits in the listener's queue.
                // The event loop is not run from here to the accept below, as the manager would
                // take the waiting client as traffic and act on it.
                ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);

                // The unit gains a port, and its FIFO is now named through a link.
                ASSERT_EQ(symlink("/tmp/real", "/tmp/link"), 0);
                mc.write_units("r",
                               "ListenStream=127.0.0.1:2100\nListenStream=127.0.0.1:2101\nListenFIFO=/tmp/link/f\n");
                // The earlier Socket pointer is not valid after this, so s is assigned anew.
                s = mc.reload("r.socket");
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->state, SOCKET_LISTENING) << mc.log;
                // The order is that of the rewritten file: port 2100 from before, the new 2101,
                // then the FIFO. The saved descriptors cannot be handed out by position, since the
                // second one now belongs to the third port.
                SocketPort *old = s->ports, *added = old->next, *f = added->next;
                ASSERT_TRUE(old && added && f);
                ASSERT_GE(old->fd, 0);
                EXPECT_EQ(inode_of(old->fd), tcp);
                EXPECT_LT(added->fd, 0) << "a new port is not opened by a reload";
                EXPECT_NE(old->event_source, nullptr) << "the open ports are watched again";
                EXPECT_EQ(added->event_source, nullptr);
                // The descriptor was saved under /tmp/real/f while the port now says /tmp/link/f.
                // Comparing the two texts would find no match; they have to be recognised as the
                // same file.
                ASSERT_GE(f->fd, 0) << mc.log;
                EXPECT_EQ(inode_of(f->fd), fifo);
                EXPECT_TRUE(contains(mc.log, "some socket file descriptors have not been opened yet")) << mc.log;
                EXPECT_FALSE(tcp_connects(2101));

                // A listener that had been closed and opened again would start with an empty
                // queue, so getting this client shows that the original socket survived.
                OwnedFd conn{accept4(old->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
                EXPECT_TRUE(conn) << "the connection queued before the reload is gone: " << strerror(errno);
        });
}

TEST(SocketSerialize, ReloadDuringAStartCommandFollowsItToTheEnd) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The command waits for a file, so the test decides when start-post ends and the
                // reload is sure to fall in the middle of it.
                Socket *s = mc.load("q", "ListenStream=/tmp/q.sock\n"
                                         "ExecStartPost=/bin/sh -c \"while [ ! -e /tmp/go ]; do sleep 0.02; done\"\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SOCKET_START_POST);
                // Noted as a plain number before the reload, because the unit that holds it is
                // replaced.
                pid_t pid = s->control_pid.pid;

                s = mc.reload("q.socket");
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->state, SOCKET_START_POST) << mc.log;
                EXPECT_EQ(s->control_pid.pid, pid);
                EXPECT_EQ(s->control_command_id, SOCKET_EXEC_START_POST);
                // The pointer must lead into the command list of the newly loaded unit, not to the
                // old one. The command is the first of its list, so it equals the list head.
                EXPECT_EQ(s->control_command, s->exec_command[SOCKET_EXEC_START_POST]);
                usec_t t;
                EXPECT_EQ(socket_get_timeout(&s->meta, &t), 1) << "the timer runs on";
                EXPECT_GE(s->ports->fd, 0);
                EXPECT_EQ(s->ports->event_source, nullptr) << "no traffic is taken before listening";

                // Lets the shell finish. The socket gets to listening only if the reloaded manager
                // notices the exit of a process that was started before the reload, and the ports
                // are watched from then on.
                vxtest::write_file("/tmp/go", "");
                mc.run_until_state(s, SOCKET_LISTENING);
                EXPECT_NE(s->ports->event_source, nullptr);
        });
}

// Listening sockets made by hand, bound as the ports would be.
int bound(int type, int port) {
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << strerror(errno);
        // Only stream sockets can listen; a datagram socket is ready once bound.
        if (type == SOCK_STREAM) {
                EXPECT_EQ(listen(fd, 4), 0);
        }
        // The caller owns the plain descriptor. The test below passes each one on to the
        // descriptor set.
        return fd;
}

TEST(SocketSerialize, ReaderMatchesPortsAndLeavesTheRestForDistribution) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The socket is loaded but not started, so all three ports are closed and any
                // descriptor found later came from the lines or from the distribution.
                Socket *s = mc.load("d", "ListenStream=127.0.0.1:2200\nListenDatagram=127.0.0.1:2201\n"
                                         "ListenStream=127.0.0.1:2202\n");
                ASSERT_NE(s, nullptr);
                SocketPort *stream = s->ports, *dgram = stream->next, *other = dgram->next;

                OwnedFDSet fds{fdset_new()};
                // The first three fit the ports in order, while x is bound to an address that no
                // port has. From fdset_put() on, the set owns them.
                int a = bound(SOCK_STREAM, 2200), b = bound(SOCK_DGRAM, 2201), c = bound(SOCK_STREAM, 2202),
                    x = bound(SOCK_STREAM, 2299);
                for (int fd : {a, b, c, x})
                        ASSERT_GE(fdset_put(fds.get(), fd), 0);

                mc.call([&] {
                        // The lines are read in order and repeats count. Accepted counts add up, 3
                        // + 4 = 7, with -1 rejected, and a success after exit-code is ignored. The
                        // line for b claims type 1, stream, so no port matches and b stays in the
                        // set; 999 is not in the set, so the third port gets nothing either.
                        for (const std::string &l : Strings{
                                     "state=listening",
                                     "result=exit-code",
                                     "result=success",
                                     "result=bogus",
                                     "n-accepted=3",
                                     "n-accepted=4",
                                     "n-accepted=-1",
                                     "n-refused=2",
                                     "trigger-ratelimit=1 2000000 3 20",
                                     "socket=" + std::to_string(a) + " 1 127.0.0.1:2200",
                                     "socket=" + std::to_string(b) + " 1 127.0.0.1:2201", // the wrong type
                                     "socket=999 1 127.0.0.1:2202",                       // not in the set
                                     "socket=" + std::to_string(x) + " x 127.0.0.1:2299",
                                     "fifo=" + std::to_string(x) + " /tmp/nothing",
                                     "no-such-key=1",
                             })
                                read_line(s, l, fds.get());
                });
                EXPECT_EQ(s->deserialized_state, SOCKET_LISTENING);
                EXPECT_EQ(s->state, SOCKET_DEAD) << "the state waits for coldplug";
                EXPECT_EQ(s->result, SOCKET_FAILURE_EXIT_CODE) << "a success never overwrites a failure";
                EXPECT_EQ(s->n_accepted, 7u);
                EXPECT_EQ(s->n_refused, 2u);
                // The third field of "1 2000000 3 20" ends up in num.
                EXPECT_EQ(s->trigger_limit.num, 3u);
                // The port takes the very descriptor from the set, not a copy, and the set gives
                // it up. Were it in both places, closing the set would close the port as well.
                EXPECT_EQ(stream->fd, a);
                EXPECT_LT(dgram->fd, 0);
                EXPECT_LT(other->fd, 0);
                EXPECT_FALSE(fdset_contains(fds.get(), a));
                for (const char *m : {"Failed to parse result value: bogus", "Failed to parse n-accepted value: -1",
                                      "No matching Stream socket found: 127.0.0.1:2201", "Invalid socket fd: 999",
                                      "Invalid socket type: x", "No matching fifo socket found: /tmp/nothing",
                                      "Unknown serialization key: no-such-key"})
                        EXPECT_TRUE(contains(mc.log, m)) << m << "\n" << mc.log;

                // The rest is claimed by bound address and type; what matches no port stays in the set.
                s->deserialized_state = SOCKET_DEAD;
                // Starts from dead to show that handing a descriptor to a port raises the saved
                // state to listening. b and c are now matched by what they are bound to, so the
                // wrong type and the bad number in their lines no longer matter.
                socket_distribute_fds(&s->meta, fds.get());
                EXPECT_EQ(dgram->fd, b);
                EXPECT_EQ(other->fd, c);
                EXPECT_EQ(s->deserialized_state, SOCKET_LISTENING);
                EXPECT_TRUE(fdset_contains(fds.get(), x));
                EXPECT_EQ(fdset_size(fds.get()), 1u);

                // A socket saved as running, its service started, stays so when a port finds its descriptor.
                close(dgram->fd);
                // Marks the port as closed so that it can be filled again. The old descriptor had
                // to be closed first, or binding a new socket to 2201 would fail with the address
                // in use.
                dgram->fd = -EBADF;
                int d = bound(SOCK_DGRAM, 2201);
                ASSERT_GE(fdset_put(fds.get(), d), 0);
                // The opposite case to the dead state above: a port is filled here too, but
                // running must not be turned back into listening.
                s->deserialized_state = SOCKET_RUNNING;
                socket_distribute_fds(&s->meta, fds.get());
                EXPECT_EQ(dgram->fd, d);
                EXPECT_EQ(s->deserialized_state, SOCKET_RUNNING);
        });
}

} // namespace

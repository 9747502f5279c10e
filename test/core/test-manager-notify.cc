// The notification socket's receiving side and the collection of exited children, driven by real
// datagrams (credentials, pidfds, descriptors) and real children.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "cgroup-setup.h"
#include "cgroup.h"
#include "context-unit.h"
#include "event-run.h"
#include "exec-params.h"
#include "exec-spawn.h"
#include "alloc-util.h"
#include "bus-error.h"
#include "fdset.h"
#include "files.h"
#include "live-child.h"
#include "log-capture.h"
#include "manager.h"
#include "pidref.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "socket-util.h"
#include "strv.h"
#include "time-util.h"
#include "temp-dir.h"
#include "vexmora/vx-daemon.h"

namespace {

using vxtest::capture_log;
using vxtest::make_unit;

// A manager created with these flags gets no socket from manager_setup_notify(), as
// TestRunHasNoSocket checks. Tests that need one either put their own in m->notify_fd or change
// m->test_run around the set-up call.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// One record per call of a unit's notify_message, so a datagram heard by three watching units
// leaves three records, in the order the manager called them.
struct Heard {
        std::string unit;
        pid_t pid;
        std::string tags; // joined with "|"
        // Counted on entry to record_notify, before it takes descriptors out, so it tells what the
        // manager handed over even when keep_fds is set.
        unsigned n_fds;
};
// Global because the unit type's table holds plain function pointers, which carry no test object.
// The contents outlive a test and have to be cleared by the next one that uses them.
std::vector<Heard> heard;
// Descriptors a notify handler keeps (taken out of the set), closed by the test.
std::vector<int> kept;
// Decides who owns the received descriptors. When true, record_notify moves them into kept and the
// test must close them; when false they stay in the set and the manager has to dispose of them.
bool keep_fds = false;

// One record per sigchld_event call. The pair code and status follows siginfo_t: CLD_EXITED comes
// with the exit status, CLD_KILLED with the signal number, so a child killed by SIGKILL gives
// CLD_KILLED and 9.
struct Exit {
        std::string unit;
        pid_t pid;
        int code, status;
        std::string comm; // read inside the callback: the child is still a zombie
};
std::vector<Exit> exits;

// The record is made before descriptors are stolen; the other way round n_fds would be 0 whenever
// keep_fds is set. The tags arrive as a string list, so "READY=1\nSTATUS=up" is stored as
// "READY=1|STATUS=up".
void record_notify(Unit *u, PidRef *pid, const struct ucred *, char *const *tags, FDSet *fds) {
        char *j = strv_join(tags, "|");
        heard.push_back({u->id, pid->pid, j ? j : "", fdset_size(fds)});
        free(j);
        // Stealing removes a descriptor from the set, which both ends the loop and leaves the
        // manager nothing to close. KeptDescriptorStaysOpenOthersAreClosed relies on this.
        if (keep_fds)
                while (fdset_size(fds) > 0)
                        kept.push_back(fdset_steal_first(fds));
}

// The name can be read only while the pid still exists, as a running process or a zombie. If the
// manager reaped first, the lookup would fail and comm would be stored empty, which
// OneChildPerDispatchThenOff treats as an error.
void record_exit(Unit *u, pid_t pid, int code, int status) {
        char *comm = nullptr;
        (void) pid_get_comm(pid, &comm);
        exits.push_back({u->id, pid, code, status, comm ? comm : ""});
        free(comm);
}

// Gives each test a fresh manager, a scripted service type whose callbacks write to the globals
// above, and helpers to send a datagram and have it read. The usual order is open_socket(),
// watching_self(), send(), dispatch(), then a look at heard and the log. Since types_ is a member,
// the type table exists before SetUp and outlasts the manager freed in TearDown.
class NotifyTest : public testing::Test {
      protected:
        void SetUp() override {
                heard.clear();
                kept.clear();
                exits.clear();
                keep_fds = false;
                types_.table().notify_message = record_notify;
                types_.table().sigchld_event = record_exit;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        }
        void TearDown() override {
                for (int fd : kept)
                        close(fd);
                manager_free(m);
        }

        // A notification socket of our own in place of the one a test run lacks.
        void open_socket(bool passcred = true) {
                path_ = dir_ / "notify";
                // SOCK_NONBLOCK matters to the end of PayloadRules, which dispatches with nothing
                // queued: a blocking socket could hang there instead of reporting that no data
                // waits.
                int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                // ASSERT macros return from this helper only. The calling test goes on after a
                // failure here unless it wraps the call in ASSERT_NO_FATAL_FAILURE, as
                // NoCredentials does.
                ASSERT_GE(fd, 0);
                struct sockaddr_un sa = {};
                sa.sun_family = AF_UNIX;
                // The size less one, together with the zeroed struct, keeps a terminating NUL in
                // sun_path. send() builds its address in the same way from the same path_, so both
                // sides name the same socket.
                strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
                ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
                int one = 1;
                // With SO_PASSCRED the kernel attaches the sender's credentials to what is
                // received, even if the sender gave none. Leaving it off is how NoCredentials gets
                // a datagram without them.
                if (passcred) {
                        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one), 0);
                }
                // Makes the kernel add a pidfd for the sender, so that the process can be
                // identified by more than a number.
                ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &one, sizeof one), 0);
                int big = 1 << 20;
                (void) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
                // The manager reads from this descriptor from now on; the fixture keeps no copy
                // and does not close it itself.
                m->notify_fd = fd;
        }

        // Sends one datagram with descriptors, and the credentials given (none: the kernel's own).
        void send(const std::string &payload, const std::vector<int> &fds = {}, const struct ucred *ucred = nullptr) {
                // Each datagram comes from a new, unbound socket of this process, so without
                // explicit credentials the kernel names getpid() as the sender.
                int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                ASSERT_GE(s, 0);
                struct sockaddr_un sa = {};
                sa.sun_family = AF_UNIX;
                strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
                // The length is the string's size, not strlen(), so payloads with embedded NUL
                // bytes go out whole. The const_cast is there because iovec has a non-const
                // pointer; sendmsg() does not write through it.
                struct iovec iov = {.iov_base = const_cast<char *>(payload.data()), .iov_len = payload.size()};
                // Sized for both kinds of control message whether or not both are used. The vector
                // is zero-filled, which CMSG_NXTHDR needs to step reliably to a header that has
                // not been written yet.
                std::vector<uint8_t> control(CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int) * fds.size()));
                struct msghdr mh = {};
                mh.msg_name = &sa;
                mh.msg_namelen = sizeof sa;
                mh.msg_iov = &iov;
                mh.msg_iovlen = 1;
                mh.msg_control = control.data();
                // The full buffer size is set first because CMSG_FIRSTHDR and CMSG_NXTHDR check
                // against it. It is cut down to the bytes really written further on.
                mh.msg_controllen = control.size();
                size_t len = 0;
                struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
                if (!fds.empty()) {
                        c->cmsg_level = SOL_SOCKET;
                        c->cmsg_type = SCM_RIGHTS;
                        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
                        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
                        len += CMSG_SPACE(sizeof(int) * fds.size());
                        // Moves on to the slot for the credentials. Room for them is always
                        // reserved, so c stays usable when both descriptors and credentials are
                        // given; with no descriptors the credentials go into the first slot.
                        c = CMSG_NXTHDR(&mh, c);
                }
                // The kernel checks these values: an unprivileged process may name only itself, so
                // claiming another pid needs privileges.
                if (ucred) {
                        c->cmsg_level = SOL_SOCKET;
                        c->cmsg_type = SCM_CREDENTIALS;
                        c->cmsg_len = CMSG_LEN(sizeof *ucred);
                        memcpy(CMSG_DATA(c), ucred, sizeof *ucred);
                        len += CMSG_SPACE(sizeof *ucred);
                }
                // Trims the length to the messages filled in; the unused tail would otherwise be
                // parsed as a malformed header. On a 64-bit system 253 descriptors alone take
                // CMSG_SPACE(1012) = 1032 bytes, out of 1064 reserved together with the
                // credentials.
                mh.msg_controllen = len;
                if (len == 0)
                        mh.msg_control = nullptr;
                // A datagram is sent whole or not at all, so a result other than the payload size
                // means an error, and errno tells which.
                ASSERT_EQ(sendmsg(s, &mh, 0), static_cast<ssize_t>(payload.size())) << strerror(errno);
                close(s);
        }

        // One read, as the loop's next turn on the socket makes it. Calls back to back would otherwise
        // add up to a run, which on a busy machine grows past the limit after which the socket rests, and
        // without the loop no timer ends that rest.
        std::string dispatch(int *ret = nullptr) {
                m->notify_run_start = 0;
                int r = 0;
                // The handler is called directly, without an event source, and is told EPOLLIN
                // whether or not a datagram waits. One call stands for one wake-up of the socket.
                std::string log =
                        capture_log([&] { r = manager_dispatch_notify_fd(nullptr, m->notify_fd, EPOLLIN, m); });
                if (ret)
                        *ret = r;
                return log;
        }

        // send() runs in this very process, so a unit watching getpid() is the one that hears
        // those datagrams. The checks are EXPECT because ASSERT cannot be used in a function that
        // returns a value.
        Unit *watching_self(const char *name) {
                Unit *u = make_unit(m, name);
                PidRef self = PIDREF_NULL;
                EXPECT_EQ(pidref_set_pid(&self, getpid()), 0);
                // A new watch gives 1 and a repeated one 0, so a result of 0 or more is success.
                // The unit's watch does not depend on the local reference, which is released right
                // after.
                EXPECT_GE(unit_watch_pidref(u, &self, false), 0);
                pidref_done(&self);
                return u;
        }

        vxtest::ScriptedUnitType types_{UNIT_SERVICE};
        vxtest::TempDir dir_{"notify"};
        std::string path_;
        Manager *m = nullptr;
};

// The write end of a pipe; its read end (returned) sees end-of-file once every copy is closed.
int pipe_pair(int *write_end) {
        // On failure the result is a negative errno and write_end is left untouched, which is why
        // callers start it at -EBADF. On success the caller owns both ends.
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                return -errno;
        *write_end = p[1];
        return p[0];
}

// Refused descriptors wait for the manager's loop to have them closed when they come in a flood: it runs
// meanwhile.
bool closed_everywhere(vx_event *loop, int read_end) {
        // Once the last copy of the write end is gone, poll() reports POLLHUP on the read end,
        // which makes the pipe a probe for leaked descriptors. The caller must have closed its own
        // write end first, or this waits out the five seconds and returns false.
        usec_t deadline = now(CLOCK_MONOTONIC) + 5 * USEC_PER_SEC;
        for (;;) {
                struct pollfd pfd = {.fd = read_end, .events = POLLIN, .revents = 0};
                // The timeout is 0 because the waiting is done by the event loop below; sleeping
                // here would hold up the very loop that may have to do the closing.
                if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP))
                        return true;
                // Each round gives the loop up to 10 ms. The deadline is tested after the poll, so
                // the pipe is looked at least once, and a failing loop ends the wait early with
                // false.
                if (now(CLOCK_MONOTONIC) >= deadline || vx_event_run(loop, 10 * USEC_PER_MSEC) < 0)
                        return false;
        }
}

// Set-up in a test run succeeds without doing anything: it returns 0, yet the descriptor stays
// negative and no path is recorded.
TEST_F(NotifyTest, TestRunHasNoSocket) {
        EXPECT_EQ(manager_setup_notify(m), 0);
        EXPECT_LT(m->notify_fd, 0);
        EXPECT_EQ(m->notify_socket, nullptr);
}

TEST_F(NotifyTest, PayloadRules) {
        open_socket();
        watching_self("a.service");
        // The rows sit on both sides of each limit. 4096 bytes pass and 4097 count as truncated. A
        // single trailing NUL is accepted (7 + 1 + 9 + 1 = 18 bytes), but a NUL followed by more
        // data is refused. The explicit lengths are needed because std::string would otherwise
        // stop at the first NUL. BARRIER=1 must stand alone and bring a descriptor, so both of its
        // rows fail.
        struct Row {
                std::string payload;
                const char *warning; // nullptr: the unit hears it
                std::string tags;
        } rows[] = {
                {std::string(4096, 'x'), nullptr, std::string(4096, 'x')},
                {std::string(4097, 'x'), "Got message with truncated payload data, ignoring.", ""},
                {std::string("READY=1\nSTATUS=up\0", 18), nullptr, "READY=1|STATUS=up"},
                {std::string("READY=1\0x", 9), "Received notify message with embedded NUL bytes. Ignoring.", ""},
                {"BARRIER=1\nREADY=1", "Extra notification messages sent with BARRIER=1, ignoring everything.", ""},
                {"BARRIER=1", "Got incorrect number of fds with BARRIER=1, closing them.", ""},
        };
        for (const Row &row : rows) {
                // Cut to 40 characters so that a failing 4096-byte row does not flood the output.
                SCOPED_TRACE(row.payload.substr(0, 40));
                heard.clear();
                send(row.payload);
                // Starts at -1 so that a 0 afterwards must come from the handler. Refused messages
                // return 0 as well: a bad datagram is a matter for the log, not an error for the
                // event loop.
                int r = -1;
                std::string log = dispatch(&r);
                EXPECT_EQ(r, 0);
                if (row.warning) {
                        EXPECT_LOGGED(log, row.warning);
                        EXPECT_TRUE(heard.empty());
                } else {
                        ASSERT_EQ(heard.size(), 1u) << log;
                        EXPECT_EQ(heard[0].unit, "a.service");
                        EXPECT_EQ(heard[0].pid, getpid());
                        EXPECT_EQ(heard[0].tags, row.tags);
                }
        }
        // Nothing waiting: no record, no error.
        int r = -1;
        EXPECT_EQ(dispatch(&r).find("Failed"), std::string::npos);
        EXPECT_EQ(r, 0);
        // An event other than EPOLLIN is logged and otherwise passed over, again with 0.
        EXPECT_LOGGED(
                capture_log([&] { EXPECT_EQ(manager_dispatch_notify_fd(nullptr, m->notify_fd, EPOLLHUP, m), 0); }),
                "Got unexpected poll event for notify fd.");
}

TEST_F(NotifyTest, BarrierClosesItsDescriptorAndReachesNoUnit) {
        open_socket();
        watching_self("a.service");
        int w = -EBADF;
        int rd = pipe_pair(&w);
        ASSERT_GE(rd, 0);
        send("BARRIER=1", {w});
        // The datagram holds its own reference to the pipe, so the local end can be closed at
        // once. From here the pipe hangs up only when the in-flight or received copy is closed.
        close(w);
        std::string log = dispatch();
        EXPECT_LOGGED(log, "Received barrier notification message from PID " + std::to_string(getpid()) + ".");
        EXPECT_EQ(log.find("Got incorrect number"), std::string::npos) << log;
        EXPECT_TRUE(heard.empty());
        EXPECT_TRUE(closed_everywhere(m->event_loop, rd));
        close(rd);
}

// The kernel passes at most 253 descriptors in one message, well inside the control buffer.
TEST_F(NotifyTest, ManyDescriptorsAreReceivedAndClosed) {
        open_socket();
        watching_self("a.service");
        int w = -EBADF;
        int rd = pipe_pair(&w);
        ASSERT_GE(rd, 0);
        // The same descriptor is listed 253 times and the receiver gets 253 separate ones. The
        // read end hangs up only after the last of them is closed, so a single leaked copy fails
        // the test.
        send("FDSTORE=1", std::vector<int>(253, w));
        close(w);
        std::string log = dispatch();
        ASSERT_EQ(heard.size(), 1u) << log;
        EXPECT_EQ(heard[0].n_fds, 253u);
        EXPECT_LOGGED(log, "Got extra auxiliary fds with notification message, closing them.");
        // Every received copy was closed (asynchronously, hence the wait).
        EXPECT_TRUE(closed_everywhere(m->event_loop, rd));
        close(rd);
}

TEST_F(NotifyTest, KeptDescriptorStaysOpenOthersAreClosed) {
        open_socket();
        watching_self("a.service");
        // With keep the handler takes the descriptor, so nothing is left over and no warning
        // appears. Without it the manager finds one left after the handler returns, warns and
        // closes it. A new pipe is made for each pass, since the first pass's write end stays open
        // in kept until TearDown.
        for (bool keep : {true, false}) {
                SCOPED_TRACE(keep);
                keep_fds = keep;
                int w = -EBADF;
                int rd = pipe_pair(&w);
                ASSERT_GE(rd, 0);
                send("FDSTORE=1", {w});
                close(w);
                std::string log = dispatch();
                ASSERT_EQ(heard.size(), 1u);
                heard.clear();
                if (keep) {
                        EXPECT_EQ(log.find("extra auxiliary"), std::string::npos) << log;
                        ASSERT_EQ(kept.size(), 1u);
                        // Waits 100 ms instead of looking once, so that a close completed a little
                        // after the dispatch would still show up as a hangup.
                        struct pollfd pfd = {.fd = rd, .events = POLLIN, .revents = 0};
                        EXPECT_EQ(poll(&pfd, 1, 100), 0); // still open in the handler's hands
                } else {
                        EXPECT_LOGGED(log, "Got extra auxiliary fds with notification message, closing them.");
                        EXPECT_TRUE(closed_everywhere(m->event_loop, rd));
                }
                close(rd);
        }
}

TEST_F(NotifyTest, TypeWithoutHandlerClosesTheDescriptors) {
        // The table is changed after the manager was created and still takes effect, since the
        // handler is looked up when a message arrives.
        types_.table().notify_message = nullptr;
        open_socket();
        watching_self("a.service");
        int w = -EBADF;
        int rd = pipe_pair(&w);
        ASSERT_GE(rd, 0);
        send("FDSTORE=1\nFDNAME=x", {w});
        close(w);
        std::string log = dispatch();
        EXPECT_LOGGED(log,
                      "a.service: Got notification message from unexpected unit type, ignoring: FDSTORE=1, FDNAME=x");
        EXPECT_LOGGED(log, "Got extra auxiliary fds with notification message, closing them.");
        EXPECT_TRUE(closed_everywhere(m->event_loop, rd));
        close(rd);
}

// Credentials that name another process (root may claim any) bring that process's pidfd: the message is
// the other process's, and its units hear it, not ours.
TEST_F(NotifyTest, SenderIsWhomTheCredentialsName) {
        // The child only has to stay alive as a pid to name. It sleeps in pause() until killed,
        // and leaves through _exit() so that it never runs the rest of the test program.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
                pause();
                _exit(0);
        }
        open_socket();
        watching_self("a.service");
        // Only the pid is foreign; uid and gid are this process's own.
        struct ucred other = {.pid = child, .uid = getuid(), .gid = getgid()};
        send("READY=1", {}, &other);
        // At this point no unit watches the child. Although this process did the sending and
        // a.service watches it, the claimed pid decides, so the message is dropped.
        EXPECT_LOGGED(dispatch(),
                      "Cannot find unit for notify message of PID " + std::to_string(child) + ", ignoring.");
        EXPECT_TRUE(heard.empty());

        Unit *b = make_unit(m, "b.service");
        PidRef ref = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&ref, child), 0);
        ASSERT_GE(unit_watch_pidref(b, &ref, false), 0);
        send("READY=1", {}, &other);
        dispatch();
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].unit, "b.service");
        EXPECT_EQ(heard[0].pid, child);
        // The watch is removed while the child still exists, so the manager keeps no entry for a
        // pid that may be reused after the waitpid() below.
        unit_unwatch_pidref(b, &ref);
        pidref_done(&ref);
        kill(child, SIGKILL);
        // Reaping matters beyond this test: the SIGCHLD tests count on the program having no other
        // children.
        waitpid(child, nullptr, 0);
}

TEST_F(NotifyTest, NoCredentials) {
        ASSERT_NO_FATAL_FAILURE(open_socket(/* passcred= */ false));
        watching_self("a.service");
        int w = -EBADF;
        int rd = pipe_pair(&w);
        ASSERT_GE(rd, 0);
        send("READY=1", {w});
        close(w);
        // The message is dropped before a unit is looked up, but its descriptor has been received
        // all the same and must be closed on this path too.
        EXPECT_LOGGED(dispatch(), "Received notify message without valid credentials. Ignoring.");
        EXPECT_TRUE(heard.empty());
        EXPECT_TRUE(closed_everywhere(m->event_loop, rd));
        close(rd);
}

TEST_F(NotifyTest, EveryWatcherHearsOnce) {
        open_socket();
        Unit *a = watching_self("a.service");
        watching_self("b.service");
        watching_self("c.service");
        // Watching again changes nothing.
        PidRef self = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&self, getpid()), 0);
        // Returns 0 because the unit already watches the process, where a first watch returns a
        // positive value.
        ASSERT_EQ(unit_watch_pidref(a, &self, false), 0);

        Unit **units = nullptr;
        // The result is the number of units. The array has one more entry, a terminating nullptr,
        // and belongs to the caller, who frees it. The units come in the order in which they began
        // to watch.
        ASSERT_EQ(manager_get_units_for_pidref(m, &self, &units), 3);
        EXPECT_STREQ(units[0]->id, "a.service");
        EXPECT_STREQ(units[1]->id, "b.service");
        EXPECT_STREQ(units[2]->id, "c.service");
        EXPECT_EQ(units[3], nullptr);
        free(units);

        send("READY=1");
        dispatch();
        ASSERT_EQ(heard.size(), 3u);
        // Joining the names checks the set of units and their order in one comparison.
        EXPECT_EQ(heard[0].unit + heard[1].unit + heard[2].unit, "a.serviceb.servicec.service");

        // The first watcher leaves: the others keep hearing, the next one first.
        unit_unwatch_pidref(a, &self);
        heard.clear();
        send("STATUS=x");
        dispatch();
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_EQ(heard[0].unit, "b.service");
        EXPECT_EQ(heard[1].unit, "c.service");

        // An exclusive watch leaves one unit.
        Unit *d = make_unit(m, "d.service");
        // The last argument asks for an exclusive watch: b.service and c.service lose theirs, and
        // the count drops from two to one.
        ASSERT_GE(unit_watch_pidref(d, &self, true), 0);
        ASSERT_EQ(manager_get_units_for_pidref(m, &self, &units), 1);
        EXPECT_EQ(units[0], d);
        free(units);

        // Drops the process for every unit at once, without naming them. The lookup then returns 0
        // and sets the array pointer to nullptr, so there is nothing to free.
        manager_unwatch_pidref(m, &self);
        EXPECT_EQ(manager_get_units_for_pidref(m, &self, &units), 0);
        EXPECT_EQ(units, nullptr);
        pidref_done(&self);
}

// The collection of exited children: the test program has no other children to confuse it.
class SigchldTest : public NotifyTest {};

TEST_F(SigchldTest, OneChildPerDispatchThenOff) {
        vx_event_source *source = nullptr;
        // The source is added by hand so that its on/off state can be followed; the handler itself
        // is called directly below and not by the loop.
        ASSERT_EQ(vx_event_add_defer(m->event_loop, &source, manager_dispatch_sigchld, m), 0);
        m->sigchld_event_source = source; // freed with the manager

        std::vector<pid_t> kids;
        for (int i = 0; i < 3; i++) {
                pid_t p = fork();
                ASSERT_GE(p, 0);
                if (p == 0) {
                        // Child 0 exits with 0 and child 1 with 3. Child 2 dies in raise(), since
                        // SIGKILL cannot be caught, and never reaches _exit().
                        if (i == 2)
                                raise(SIGKILL);
                        _exit(i == 0 ? 0 : 3);
                }
                kids.push_back(p);
                Unit *u = make_unit(m, ("kid" + std::to_string(i) + ".service").c_str());
                PidRef ref = PIDREF_NULL;
                // The child may have exited by now, but until it is reaped its pid cannot be
                // reused, so the reference still names the right process.
                ASSERT_EQ(pidref_set_pid(&ref, p), 0);
                ASSERT_GE(unit_watch_pidref(u, &ref, false), 0);
                pidref_done(&ref);
        }
        // A fourth child nobody watches.
        pid_t stray = fork();
        ASSERT_GE(stray, 0);
        if (stray == 0)
                vxtest::exit_child(0);
        // All have exited before the first dispatch.
        for (pid_t p : kids) {
                // WEXITED blocks until the child has ended and WNOWAIT leaves it as a zombie for
                // the manager. Without the wait a dispatch could find no exited child and switch
                // the source off early; without WNOWAIT the test would reap the child itself.
                siginfo_t si = {};
                ASSERT_EQ(waitid(P_PID, p, &si, WEXITED | WNOWAIT), 0);
        }
        siginfo_t si = {};
        ASSERT_EQ(waitid(P_PID, stray, &si, WEXITED | WNOWAIT), 0);

        std::string log;
        // Four dispatches for four zombies, one each. The source has to stay on after the fourth,
        // as the manager learns that none is left only when the fifth call finds nothing.
        for (int i = 0; i < 4; i++)
                log += capture_log([&] { EXPECT_EQ(manager_dispatch_sigchld(source, m), 0); });
        int enabled = -1;
        ASSERT_GE(vx_event_source_get_enabled(source, &enabled), 0);
        EXPECT_NE(enabled, VX_EVENT_OFF) << "still on while children were collected";
        log += capture_log([&] { EXPECT_EQ(manager_dispatch_sigchld(source, m), 0); });
        ASSERT_GE(vx_event_source_get_enabled(source, &enabled), 0);
        EXPECT_EQ(enabled, VX_EVENT_OFF);

        // Three records for four children: the stray one is reaped without a callback.
        ASSERT_EQ(exits.size(), 3u) << log;
        for (const Exit &e : exits) {
                // Matched by pid because the order of collection is not fixed. An unknown pid,
                // such as the stray's, would make std::find return the end, giving i = 3 and
                // failing the check below.
                size_t i = static_cast<size_t>(std::find(kids.begin(), kids.end(), e.pid) - kids.begin());
                ASSERT_LT(i, kids.size());
                EXPECT_EQ(e.unit, "kid" + std::to_string(i) + ".service");
                EXPECT_FALSE(e.comm.empty()) << "the zombie was reaped before its unit looked";
                EXPECT_EQ(e.code, i == 2 ? CLD_KILLED : CLD_EXITED);
                EXPECT_EQ(e.status, i == 0 ? 0 : i == 1 ? 3 : SIGKILL);
                EXPECT_LOGGED(log, e.unit + ": Child " + std::to_string(e.pid) + " belongs to " + e.unit + ".");
        }
        // The log line is checked in pieces, since the process name that follows the pid depends
        // on how the test program is called.
        EXPECT_LOGGED(log, "Child " + std::to_string(kids[1]) + " (");
        EXPECT_LOGGED(log, "died (code=exited, status=3/NOTIMPLEMENTED)");
        EXPECT_LOGGED(log, "died (code=killed, status=9/KILL)");
        EXPECT_LOGGED(log, "Got SIGCHLD for process " + std::to_string(stray) + " we weren't interested in, ignoring.");
        // Reaped, and no longer watched.
        for (pid_t p : kids) {
                // ECHILD shows that the manager has reaped the child; a zombie left behind would
                // make waitid() succeed.
                EXPECT_EQ(waitid(P_PID, p, &si, WEXITED | WNOHANG), -1);
                EXPECT_EQ(errno, ECHILD);
                // Filled in by hand with the bare pid, because the process is gone and
                // pidref_set_pid() could no longer open it.
                PidRef ref = {.pid = p, .fd = -EBADF, .pidfd_id = 0};
                Unit **units = nullptr;
                EXPECT_EQ(manager_get_units_for_pidref(m, &ref, &units), 0);
        }
}

} // namespace

namespace {

// Returns the option's value or a negative errno. The two cannot be confused for the options asked
// for here, whose values are not negative.
int sockopt(int fd, int opt) {
        int v = 0;
        socklen_t l = sizeof v;
        return getsockopt(fd, SOL_SOCKET, opt, &v, &l) < 0 ? -errno : v;
}

// Outside a test run the socket is /run/vexmora/notify (the sandbox's /run), and vx_notify reaches a
// watching unit through the manager's own event loop.
TEST(NotifySocket, SetUpAndReceiveThroughTheLoop) {
        vxtest::SandboxOptions o;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                vxtest::ScriptedUnitType types{UNIT_SERVICE};
                // This test does not use the fixture, so it clears the global record itself.
                heard.clear();
                types.table().notify_message = record_notify;
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                // Only the socket's set-up is asked to act as outside a test run.
                m->test_run = ManagerTestRunFlags(0);
                ASSERT_EQ(manager_setup_notify(m), 0);
                EXPECT_STREQ(m->notify_socket, "/run/vexmora/notify");
                struct stat st;
                ASSERT_EQ(stat("/run/vexmora/notify", &st), 0);
                EXPECT_TRUE(S_ISSOCK(st.st_mode));
                // Linux reports twice the size that was asked for, so a lower bound is compared
                // and not an exact value.
                EXPECT_GE(sockopt(m->notify_fd, SO_RCVBUF), 8 * 1024 * 1024);
                EXPECT_EQ(sockopt(m->notify_fd, SO_PASSCRED), 1);
                EXPECT_EQ(sockopt(m->notify_fd, SO_PASSPIDFD), 1);
                EXPECT_GE(fcntl(m->notify_fd, F_GETFD) & FD_CLOEXEC, 1);
                int fd = m->notify_fd;
                // A second call keeps the socket.
                ASSERT_EQ(manager_setup_notify(m), 0);
                EXPECT_EQ(m->notify_fd, fd);

                Unit *u = make_unit(m, "a.service");
                PidRef self = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&self, getpid()), 0);
                ASSERT_GE(unit_watch_pidref(u, &self, false), 0);
                pidref_done(&self);
                // vx_notify() finds its target through this variable. It is called in this
                // process, so the sender is the pid that a.service watches.
                ASSERT_EQ(setenv("NOTIFY_SOCKET", "/run/vexmora/notify", 1), 0);
                ASSERT_GT(vx_notify(false, "READY=1\nSTATUS=Up"), 0);
                // The datagram is already queued, so a single turn of the loop has to deliver it;
                // the one second is just an upper limit.
                capture_log([&] { EXPECT_GE(vx_event_run(m->event_loop, 1000000), 0); });
                ASSERT_EQ(heard.size(), 1u);
                EXPECT_EQ(heard[0].tags, "READY=1|STATUS=Up");
                EXPECT_EQ(heard[0].pid, getpid());
                // The flags the manager was created with are put back first, so that freeing it
                // goes by those and not by the 0 used for the socket.
                m->test_run = kTestRun;
                manager_free(m);
        });
}

// What the start of a supervised unit came to: who was spawned, who reported, who exited and how.
struct Supervised {
        // In a good run all three pids are equal. Zero means that the step has not happened, and a
        // non-zero exited is what ends the event loop in the test.
        pid_t spawned = 0, reported = 0, exited = 0;
        std::string tags, comm_at_exit;
        // Status starts at -1, which no normal exit gives, so an exit that was never recorded
        // cannot pass for a successful one.
        int code = 0, status = -1;
        bool job_seen_at_ready = false;
};
// Shared with the callbacks below, which are lambdas without captures because the type table takes
// plain function pointers.
Supervised seen;

// A type that starts its unit's command through the executor and treats READY=1 as the end of the start.
void supervising_type(UnitVTable &t) {
        t.start = [](Unit *u) -> int {
                // The cast holds only for units made as ContextUnit, whose Unit part is the member
                // meta; a plain Unit of this type would be misread.
                auto *cu = reinterpret_cast<vxtest::ContextUnit *>(u);
                ExecParameters p = EXEC_PARAMETERS_INIT(EXEC_APPLY_PERMISSIONS);
                p.unit_id = strdup(u->id);
                // Lent by the manager, unlike unit_id, which is a copy made for this call.
                p.notify_socket = u->manager->notify_socket;
                PidRef pid = PIDREF_NULL;
                int r = exec_spawn(u, &cu->command, &cu->exec, &p, nullptr, &cu->cgroup, &pid);
                // Done before the result is looked at, so the parameters are cleared on failure as
                // well.
                exec_params_shallow_clear(&p);
                if (r < 0)
                        return r;
                seen.spawned = pid.pid;
                // The watch ties the pid to this unit and must stand before start returns to the
                // loop, which then reads the child's READY=1 and its exit. It is exclusive, so no
                // other unit hears about the process.
                r = unit_watch_pidref(u, &pid, true);
                pidref_done(&pid);
                // Start returns while the unit is still activating, which leaves the job open. The
                // notify_message callback below ends it when READY=1 arrives.
                vxtest::answers_of(u).active_state = UNIT_ACTIVATING;
                return r < 0 ? r : 0;
        };
        t.notify_message = [](Unit *u, PidRef *pid, const struct ucred *, char *const *tags, FDSet *) {
                seen.reported = pid->pid;
                OwnedStr joined{strv_join(const_cast<char **>(tags), "|")};
                seen.tags = joined ? joined.get() : "";
                // Without a job there is nothing to finish, so a READY=1 that comes after the job
                // has ended changes no state.
                if (strv_contains(tags, "READY=1") && u->job) {
                        seen.job_seen_at_ready = true;
                        // The state changes before the job is finished, so code that runs on the
                        // job's completion already finds the unit active.
                        vxtest::answers_of(u).active_state = UNIT_ACTIVE;
                        job_finish_and_invalidate(u->job, JOB_DONE, true, false);
                }
        };
        t.sigchld_event = [](Unit *u, pid_t pid, int code, int status) {
                seen.exited = pid;
                seen.code = code;
                seen.status = status;
                // The manager has not reaped the child yet, so its /proc entry can still be read.
                // The raw file ends in a newline, hence the expected "notify-ready\n".
                seen.comm_at_exit = vxtest::read_file("/proc/" + std::to_string(pid) + "/comm");
                vxtest::answers_of(u).active_state = UNIT_INACTIVE;
        };
}

// End to end: a start job runs the unit's start, which spawns a small program through the real executor;
// its READY=1 comes back through the notification socket and its exit through SIGCHLD.
TEST(Supervision, StartJobThroughTheExecutor) {
        vxtest::run_in_cgroup_sandbox([] {
                // Set ahead of manager_new(), because the flags used here, unlike kTestRun, do not
                // include MANAGER_TEST_DONT_OPEN_EXECUTOR.
                ASSERT_EQ(setenv("VEXMORA_EXECUTOR_PATH", VX_EXECUTOR_PATH, 1), 0);
                vxtest::ContextUnitType services{UNIT_SERVICE};
                supervising_type(services.table());
                seen = {};
                // A test run, but with signals, cgroups and the SIGCHLD source.
                constexpr auto flags = MANAGER_TEST_RUN_GENERATORS;
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, flags, &m), 0);
                // Cleared just for the next call, since set-up in a test run creates no socket,
                // and restored straight after it.
                m->test_run = ManagerTestRunFlags(0);
                ASSERT_EQ(manager_setup_notify(m), 0);
                m->test_run = flags;

                vxtest::ContextUnit *u = vxtest::make_context_unit(m, "ready.service");
                ASSERT_NE(u, nullptr);
                u->meta.load_state = UNIT_LOADED;
                // The program gets the message to send and "7", the exit status checked at the
                // end; the nullptr closes the variable argument list.
                ASSERT_EQ(exec_command_set(&u->command, VX_NOTIFY_READY_PATH, "READY=1\nSTATUS=up", "7", nullptr), 0);

                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                Job *j = nullptr;
                ASSERT_EQ(manager_add_job_full(m, JOB_START, &u->meta, JOB_REPLACE, TransactionAddFlags(0), nullptr,
                                               &error, &j),
                          0);
                // Saved now because the job is finished and detached from the unit while the loop
                // runs, after which j must not be read.
                unsigned id = j->id;
                // Runs until the exit callback has fired. READY=1 and the end of the job fall
                // within the same capture, so one log covers the whole life of the unit.
                std::string log =
                        capture_log([&] { vxtest::run_event_until(m->event_loop, [] { return seen.exited != 0; }); });

                EXPECT_GT(seen.spawned, 0);
                // The message came from the very process that exec_spawn() returned, with no
                // helper process in between.
                EXPECT_EQ(seen.reported, seen.spawned);
                EXPECT_EQ(seen.tags, "READY=1|STATUS=up");
                EXPECT_TRUE(seen.job_seen_at_ready);
                EXPECT_LOGGED(log, "Job " + std::to_string(id) + " ready.service/start finished, result=done");
                EXPECT_EQ(u->meta.job, nullptr);
                EXPECT_EQ(seen.exited, seen.spawned);
                EXPECT_EQ(seen.code, CLD_EXITED);
                EXPECT_EQ(seen.status, 7);
                EXPECT_EQ(seen.comm_at_exit, "notify-ready\n");
                // Reaped once the unit was told.
                EXPECT_EQ(waitpid(seen.spawned, nullptr, WNOHANG), -1);
                EXPECT_EQ(errno, ECHILD);
                manager_free(m);
        });
}

} // namespace

namespace {

// The owner of a process's cgroup comes first and is not folded into the watchers: a unit that owns the
// cgroup and watches the process is listed twice. A process nobody knows has no units.
TEST(UnitsForProcess, CgroupOwnerThenWatchers) {
        vxtest::with_layout(vxtest::Layout::Full, [] {
                ASSERT_GE(cg_unified_cached(true), 0); // the sandbox's layout, not the one an earlier test saw
                vxtest::ContextUnitType services{UNIT_SERVICE};
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                Unit *a = &vxtest::add_context_unit(m, "a.service")->meta;
                ASSERT_EQ(unit_set_cgroup_path(a, "/a.service"), 1);
                // Setting the path only records it in the unit; the directory is made here, under
                // the cgroup mount, so that a process can be moved into it.
                ASSERT_EQ(mkdir("/sys/fs/cgroup/a.service", 0755), 0);
                {
                        vxtest::LiveChild child;
                        ASSERT_EQ(cg_attach(VEXMORA_CGROUP_CONTROLLER, "/a.service", child.pid()), 0);
                        PidRef p = PIDREF_NULL;
                        ASSERT_EQ(pidref_set_pid(&p, child.pid()), 0);
                        // Found through the cgroup alone, as nothing watches the child yet. The
                        // array may be left out when just the count is wanted.
                        EXPECT_EQ(manager_get_units_for_pidref(m, &p, nullptr), 1);
                        ASSERT_EQ(unit_watch_pidref(a, &p, false), 1);

                        // One entry as owner of the cgroup plus one as watcher gives 2, although
                        // both are the same unit.
                        EXPECT_EQ(manager_get_units_for_pidref(m, &p, nullptr), 2);
                        Unit **units = nullptr;
                        ASSERT_EQ(manager_get_units_for_pidref(m, &p, &units), 2);
                        EXPECT_EQ(units[0], a);
                        EXPECT_EQ(units[1], a);
                        EXPECT_EQ(units[2], nullptr);
                        free(units);
                        // The watch and the reference go before the closing brace ends the child's
                        // scope, so the unit does not go on watching a process that is gone.
                        unit_unwatch_pidref(a, &p);
                        pidref_done(&p);
                }

                // This process sits in the sandbox's root cgroup, which no unit owns.
                PidRef self = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&self, getpid()), 0);
                // The pointer starts out non-null, so finding nullptr afterwards shows that the
                // call itself cleared it when it found no unit.
                Unit *poison = a;
                Unit **units = &poison;
                EXPECT_EQ(manager_get_units_for_pidref(m, &self, &units), 0);
                EXPECT_EQ(units, nullptr);
                EXPECT_EQ(manager_get_units_for_pidref(m, &self, nullptr), 0);
                pidref_done(&self);
                manager_free(m);
        });
}

} // namespace

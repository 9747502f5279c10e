// The manager's auxiliary channels: set-up, the four message readers fed by forked senders, and the
// descriptors handed over in the manager's state.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "context-unit.h"
#include "fd-util.h"
#include "files.h"
#include "fdset.h"
#include "log-capture.h"
#include "manager.h"
#include "pidref.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "unit.h"
#include "user-util.h"
#include "hashmap.h"

using vxtest::capture_log;
using vxtest::fd_is_cloexec;

namespace {

// The cast is needed because OR-ing the two enumerators yields an integer, which does not convert
// back to the flags type by itself.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// Identifies a socket independently of its descriptor number: duplicates of one socket share the
// inode, while two separate sockets differ. Returns 0 when fstat() fails.
ino_t inode_of(int fd) {
        struct stat st;
        return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A forked sender: runs send(fd) and then stays alive until released, so that the reader can still
// pin it and find its unit.
struct Sender {
        pid_t pid = -1;
        // Keeps the child alive. No byte is ever written to it: the child blocks reading hold[0]
        // until the parent closes hold[1] and the read sees end of file. After the constructor
        // only hold[1] is still open in the parent.
        int hold[2] = {-1, -1};
        // The result of send() in the child: 0 or a negative errno. Tests check it before
        // dispatching, so that a failed send is not mistaken for a reader that logged nothing.
        int sent = 0;

        // Returns only once the child has reported its result over the done pipe. A successful
        // datagram is therefore already queued on the socket, and the caller can dispatch at once
        // without polling.
        explicit Sender(const std::function<int()> &send) {
                int done[2];
                EXPECT_EQ(pipe2(done, O_CLOEXEC), 0);
                EXPECT_EQ(pipe2(hold, O_CLOEXEC), 0);
                pid = fork();
                if (pid == 0) {
                        close(done[0]);
                        // The child must drop its own copy of the write end. As long as it held
                        // one, its read of hold[0] could never see end of file and the destructor
                        // would wait forever.
                        close(hold[1]);
                        int r = send();
                        (void) !write(done[1], &r, sizeof r);
                        char c;
                        (void) !read(hold[0], &c, 1);
                        vxtest::exit_child(0);
                }
                // Closed before the read below, so that a child dying without a report gives end
                // of file and a failed expectation instead of a hang.
                close(done[1]);
                close(hold[0]);
                EXPECT_EQ(read(done[0], &sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
                close(done[0]);
        }
        ~Sender() {
                // The order matters: closing the pipe releases the child, and only then can
                // waitpid() return. Reaping here also means that no sender outlives the scope it
                // was declared in.
                close(hold[1]);
                int status;
                (void) waitpid(pid, &status, 0);
        }
};

struct AuxTest : testing::Test {
        // A member of the fixture, so it is destroyed only after TearDown() has freed the manager
        // and with it the units of this type.
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;

        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                ASSERT_EQ(manager_setup_user_lookup_fd(m), 0);
                ASSERT_EQ(manager_setup_handoff_timestamp_fd(m), 0);
                ASSERT_EQ(manager_setup_pidref_transport_fd(m), 0);
        }
        void TearDown() override { manager_free(m); }

        // Yields null on failure and only records the failure, since the fatal ASSERT macros
        // cannot be used in a function that returns a value. Callers assert on the pointer
        // themselves.
        Unit *unit(const char *name) {
                Unit *u = nullptr;
                EXPECT_EQ(manager_load_unit(m, name, nullptr, nullptr, &u), 0);
                return u;
        }

        // Ties a process to the unit, which is how the user lookup and hand-off readers are made
        // to accept it as the unit's own. The process must still exist when this is called. The
        // watch is checked with EXPECT, so that the local reference is released even if it fails.
        void watch(Unit *u, pid_t pid) {
                PidRef p = PIDREF_NULL;
                ASSERT_EQ(pidref_set_pid(&p, pid), 0);
                EXPECT_GE(unit_watch_pidref(u, &p, false), 0);
                pidref_done(&p);
        }

        // Calls a reader directly, without running the event loop, and returns what it logged,
        // which is the main evidence in these tests. The user lookup source is passed for every
        // reader, whichever descriptor is read. Without ret the reader must return 0; with it the
        // caller judges the value. Starting r at 1 keeps an untouched result from passing as
        // success.
        std::string dispatch(int (*fn)(vx_event_source *, int, uint32_t, void *), int fd, int *ret = nullptr) {
                int r = 1;
                std::string l = capture_log([&] { r = fn(m->user_lookup_event_source, fd, EPOLLIN, m); });
                if (ret)
                        *ret = r;
                else
                        EXPECT_EQ(r, 0);
                return l;
        }
};

// Lays out the UID in bytes 0 to 3, the GID in bytes 4 to 7, both in host byte order, then the
// name without a terminating NUL. For "lookup.service" that makes 8 + 14 = 22 bytes.
std::string user_lookup_message(uint32_t uid, uint32_t gid, const std::string &name) {
        std::string msg(8, '\0');
        memcpy(msg.data(), &uid, 4);
        memcpy(msg.data() + 4, &gid, 4);
        return msg + name;
}

// Returns 0 or a negative errno, so that a forked sender can pass the outcome through a pipe or
// exit status. An empty string still sends a datagram, of length zero. MSG_NOSIGNAL turns a
// vanished peer into an error instead of SIGPIPE.
int send_plain(int fd, const std::string &msg) {
        return send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) < 0 ? -errno : 0;
}

// One datagram with optional SCM_RIGHTS descriptors.
int send_with_fds(int fd, const void *data, size_t n, const std::vector<int> &fds) {
        struct iovec iov = {.iov_base = const_cast<void *>(data), .iov_len = n};
        // Room for four descriptors, so fds must not hold more than that. The alignment is what
        // lets the buffer be accessed as a cmsghdr.
        alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 4)] = {};
        struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1};
        if (!fds.empty()) {
                mh.msg_control = control;
                // The length has to be set before CMSG_FIRSTHDR(), which returns null when the
                // control area is too small for a header. CMSG_SPACE counts the trailing padding
                // and CMSG_LEN below does not: on 64-bit Linux one descriptor gives 24 and 20
                // bytes.
                mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
                struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
                memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        return sendmsg(fd, &mh, MSG_NOSIGNAL) < 0 ? -errno : 0;
}

} // namespace

// In each pair index 0 is the manager's reading end and index 1 the end that senders write to. All
// six descriptors must be close-on-exec.
TEST_F(AuxTest, SetUpOnceAndKeepsWhatExists) {
        int ul = m->user_lookup_fds[0], ht = m->handoff_timestamp_fds[0], pr = m->pidref_transport_fds[0];
        for (int fd : {ul, ht, pr, m->user_lookup_fds[1], m->handoff_timestamp_fds[1], m->pidref_transport_fds[1]}) {
                EXPECT_GE(fd, 0);
                EXPECT_TRUE(fd_is_cloexec(fd));
        }
        EXPECT_NE(m->user_lookup_event_source, nullptr);
        EXPECT_NE(m->handoff_timestamp_event_source, nullptr);
        EXPECT_NE(m->pidref_transport_event_source, nullptr);
        // The manager's ends that must not block: hand-off and pidref; user lookup reads with MSG_DONTWAIT.
        EXPECT_TRUE(fcntl(ht, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(pr, F_GETFL) & O_NONBLOCK);
        EXPECT_FALSE(fcntl(ul, F_GETFL) & O_NONBLOCK);

        // A second set-up must succeed without replacing anything, as senders may already hold the
        // other end of the existing pairs.
        ASSERT_EQ(manager_setup_user_lookup_fd(m), 0);
        ASSERT_EQ(manager_setup_handoff_timestamp_fd(m), 0);
        ASSERT_EQ(manager_setup_pidref_transport_fd(m), 0);
        EXPECT_EQ(m->user_lookup_fds[0], ul);
        EXPECT_EQ(m->handoff_timestamp_fds[0], ht);
        EXPECT_EQ(m->pidref_transport_fds[0], pr);

        // No agent socket in a test run.
        EXPECT_EQ(manager_setup_cgroups_agent(m), 0);
        EXPECT_LT(m->cgroups_agent_fd, 0);
}

TEST_F(AuxTest, CgroupsAgentMessageSizes) {
        int pair[2];
        // Stands in for the agent socket, which the fixture does not set up. Non-blocking mode
        // matters for the last dispatch: with the queue empty it gets EAGAIN instead of hanging.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        OwnedFd w{pair[1]};
        m->cgroups_agent_fd = pair[0];

        struct Case {
                std::string payload;
                const char *expect;
        };
        // The longest accepted path: one slash and 4094 letters make 4095 bytes. The next case has
        // one letter more, 4096 bytes, and is refused as overly long.
        std::string path4095 = "/" + std::string(4094, 'a');
        // The payload with the NUL is built with an explicit length of 4; without it the string
        // would end at "/x" and the case would test an ordinary path.
        const Case cases[] = {
                {path4095, "Got cgroup empty notification for: /aaa"},
                {"/" + std::string(4095, 'a'), "Got overly long cgroups agent message, ignoring."},
                {std::string("/x\0y", 4), "Got cgroups agent message with embedded NUL byte, ignoring."},
                {"", "Got zero-length cgroups agent message, ignoring."},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.payload.size());
                ASSERT_EQ(send_plain(w.get(), c.payload), 0);
                std::string l = dispatch(manager_dispatch_cgroups_agent_fd, m->cgroups_agent_fd);
                // The accepted path is itself over 4000 bytes and is logged, so a failure prints
                // only the start of the log.
                EXPECT_NE(l.find(c.expect), std::string::npos) << l.substr(0, 300);
        }
        // Every receive failure is returned, and the source then goes off.
        int r = 0;
        (void) dispatch(manager_dispatch_cgroups_agent_fd, m->cgroups_agent_fd, &r);
        // All four datagrams have been consumed by now, so this call finds nothing to read.
        // Passing &r keeps dispatch() from insisting on 0.
        EXPECT_EQ(r, -EAGAIN);
}

TEST_F(AuxTest, UserLookupSizesAndIds) {
        Unit *u = unit("lookup.service");
        ASSERT_NE(u, nullptr);
        std::string name256(256, 'n');
        struct Case {
                std::string msg;
                const char *expect;
        };
        // The limits follow from the 8-byte header and a name of 1 to 256 bytes. A bare header of
        // 8 bytes is too short, 8 + 256 = 264 bytes get as far as the unit lookup, and 265 are too
        // long. The size cases use the valid pair 1000/1000, so that nothing but the length can
        // cause the refusal.
        const Case cases[] = {
                {user_lookup_message(1000, 1000, "").substr(0, 8), "Received too short user lookup message, ignoring."},
                {user_lookup_message(1000, 1000, name256), "Got user lookup message but unit doesn't exist, ignoring."},
                {user_lookup_message(1000, 1000, name256 + "x"), "Received too long user lookup message, ignoring."},
                {user_lookup_message(UINT32_MAX, 65535, "lookup.service"),
                 "Got user lookup message with invalid UID/GID pair, ignoring."},
                {user_lookup_message(1000, 1000, std::string("look\0up", 7)),
                 "Received lookup message with embedded NUL character, ignoring."},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.expect);
                Sender s([&] { return send_plain(m->user_lookup_fds[1], c.msg); });
                ASSERT_EQ(s.sent, 0);
                std::string l = dispatch(manager_dispatch_user_lookup_fd, m->user_lookup_fds[0]);
                EXPECT_NE(l.find(c.expect), std::string::npos) << l;
        }

        (void) u;
}

// The message names its unit: a process that is not the unit's may not make it take references.
TEST_F(AuxTest, UserLookupOnlyFromTheUnitsOwnProcesses) {
        Unit *u = unit("owner.service");
        Unit *other = unit("other.service");
        ASSERT_TRUE(u && other);

        // Every message names owner.service; watcher is the unit that watches the sending process,
        // or null for none. held_gid is the GID the unit must hold afterwards, which need not be
        // the one sent.
        struct Case {
                const char *name;
                Unit *watcher;
                uint32_t uid, gid;
                bool taken;
                uint32_t held_gid;
        };
        // The order matters, as the cases share the unit. The two refusals come first, while it
        // holds no reference, and expect that to stay so. The third case takes 4201/4202, and the
        // fourth depends on it: GID 4302 is logged as a successful lookup, yet 4202 remains held.
        const Case cases[] = {
                {"unwatched sender", nullptr, 4201, 4202, false, GID_INVALID},
                {"sender of another unit", other, 4201, 4202, false, GID_INVALID},
                {"the unit's own sender", u, 4201, 4202, true, 4202},
                // Another GID than the one held is refused.
                {"invalid uid, another gid", u, UINT32_MAX, 4302, true, 4202},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // A two-step gate for the child. One byte lets it send, which happens only after
                // the watch is in place; closing the pipe lets it exit, which happens only after
                // the message was dispatched, so the sender is alive while it is looked up.
                int go[2];
                ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
                std::string msg = user_lookup_message(c.uid, c.gid, "owner.service");
                pid_t child = fork();
                if (child == 0) {
                        close(go[1]);
                        char b;
                        // End of file instead of a byte means that the parent gave up. The exit
                        // codes tell this (1) from a failed send (2), and the parent expects 0.
                        if (read(go[0], &b, 1) != 1)
                                vxtest::exit_child(1);
                        if (send_plain(m->user_lookup_fds[1], msg) < 0)
                                vxtest::exit_child(2);
                        (void) !read(go[0], &b, 1); // stays until the pipe closes
                        vxtest::exit_child(0);
                }
                close(go[0]);
                if (c.watcher)
                        watch(c.watcher, child);
                ASSERT_EQ(write(go[1], "x", 1), 1);
                // Wait for the datagram to be queued.
                struct pollfd p = {.fd = m->user_lookup_fds[0], .events = POLLIN};
                ASSERT_EQ(poll(&p, 1, 5000), 1);
                std::string l = dispatch(manager_dispatch_user_lookup_fd, m->user_lookup_fds[0]);
                if (c.taken) {
                        EXPECT_NE(l.find("User lookup succeeded: uid=" + std::to_string(c.uid) +
                                         " gid=" + std::to_string(c.gid)),
                                  std::string::npos)
                                << l;
                        // UINT32_MAX is the invalid UID, so there is no new value to compare in
                        // that case; the check after the loop covers the one still held.
                        if (c.uid != UINT32_MAX) {
                                EXPECT_EQ(u->ref_uid, c.uid);
                        }
                        EXPECT_EQ(u->ref_gid, c.held_gid);
                } else {
                        EXPECT_NE(l.find("from a process not of that unit, ignoring."), std::string::npos) << l;
                        EXPECT_EQ(u->ref_uid, UID_INVALID);
                        EXPECT_EQ(u->ref_gid, GID_INVALID);
                        // Besides the unit's own fields, a refused message must leave no entry in
                        // the manager's table of UID references.
                        EXPECT_EQ(hashmap_size(m->uid_refs), 0U);
                }
                close(go[1]);
                int status;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                // The child is already reaped, so the reference is filled in by hand with the bare
                // number instead of being acquired from a live process. Unwatching keeps a later
                // child that gets the same PID from being taken for this unit's.
                PidRef pr = PIDREF_NULL;
                pr.pid = child;
                if (c.watcher)
                        unit_unwatch_pidref(c.watcher, &pr);
        }
        // An invalid UID leaves the one held, and so does a refused GID.
        EXPECT_EQ(u->ref_uid, 4201U);
        EXPECT_EQ(u->ref_gid, 4202U);
}

namespace {

struct HandoffCall {
        Unit *u;
        pid_t pid;
        usec_t realtime, monotonic;
};
// The callback captures nothing and reaches its records through this static. They outlive a single
// test, so users clear them first.
std::vector<HandoffCall> &handoff_calls() {
        static std::vector<HandoffCall> calls;
        return calls;
}

} // namespace

TEST_F(AuxTest, HandoffTimestampMessages) {
        // Copies the PID and both stamps out of the arguments, so that they can be checked after
        // the dispatch has returned.
        services.table().handoff_timestamp = [](Unit *u, const struct ucred *ucred, const DualTimestamp *ts) {
                handoff_calls().push_back({u, ucred->pid, ts->realtime, ts->monotonic});
        };
        handoff_calls().clear();
        Unit *u = unit("handoff.service");
        ASSERT_NE(u, nullptr);

        // A valid message is the first two stamps, 16 bytes. The third is there so that the
        // 17-byte case still reads inside the array.
        uint64_t stamps[3] = {111, 222, 333};
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(devnull, 0);
        OwnedFd dn{devnull};
        struct Case {
                size_t size;
                bool with_fd;
                const char *expect;
        };
        // Sizes one below and one above 16 fail differently: 15 bytes arrive whole and are
        // counted, while 17 do not fit the reader's buffer and show up as truncated. A descriptor
        // alongside a correct payload is refused too. The last case is well formed and gets
        // logged.
        const Case cases[] = {
                {15, false, "Got handoff timestamp message of unexpected size 15 (expected 16), ignoring."},
                {17, false, "Got message with truncated payload data, ignoring."},
                {16, true, "Got message with truncated control data (unexpected fds sent?), ignoring."},
                {16, false, "Got handoff timestamp for process"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.expect);
                Sender s([&] {
                        return send_with_fds(m->handoff_timestamp_fds[1], stamps, c.size,
                                             c.with_fd ? std::vector<int>{devnull} : std::vector<int>{});
                });
                ASSERT_EQ(s.sent, 0);
                std::string l = dispatch(manager_dispatch_handoff_timestamp_fd, m->handoff_timestamp_fds[0]);
                EXPECT_NE(l.find(c.expect), std::string::npos) << l;
        }
        // Three messages were malformed and the fourth came from a process no unit watches, so
        // none may reach the unit type.
        EXPECT_TRUE(handoff_calls().empty());

        // From a process the unit watches: the type gets the sender and both stamps.
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        pid_t child = fork();
        if (child == 0) {
                close(go[1]);
                char b;
                if (read(go[0], &b, 1) != 1)
                        vxtest::exit_child(1);
                vxtest::exit_child(send_with_fds(m->handoff_timestamp_fds[1], stamps, 16, {}) < 0 ? 2 : 0);
        }
        close(go[0]);
        watch(u, child);
        ASSERT_EQ(write(go[1], "x", 1), 1);
        close(go[1]);
        int status;
        // Unlike the senders above, this one has exited and been reaped before the message is
        // read. The unit must then be found from the sender's PID and the watch alone. Waiting
        // also guarantees that the datagram is queued.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string l = dispatch(manager_dispatch_handoff_timestamp_fd, m->handoff_timestamp_fds[0]);
        ASSERT_EQ(handoff_calls().size(), 1U) << l;
        EXPECT_EQ(handoff_calls()[0].u, u);
        EXPECT_EQ(handoff_calls()[0].pid, child);
        EXPECT_EQ(handoff_calls()[0].realtime, 111U);
        EXPECT_EQ(handoff_calls()[0].monotonic, 222U);
        PidRef pr = PIDREF_NULL;
        pr.pid = child;
        unit_unwatch_pidref(u, &pr);
}

TEST_F(AuxTest, PidrefMessages) {
        // A child pidfd naming another process than the payload's PID is refused.
        int other = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        ASSERT_GE(other, 0);
        OwnedFd o{other};
        int32_t child = 1; // init: alive, and not the pidfd's process
        {
                Sender s([&] { return send_with_fds(m->pidref_transport_fds[1], &child, sizeof child, {other}); });
                ASSERT_EQ(s.sent, 0);
                std::string l = dispatch(manager_dispatch_pidref_transport_fd, m->pidref_transport_fds[0]);
                EXPECT_NE(l.find("Got SCM_RIGHTS for child process " + std::to_string(getpid()) +
                                 " but PID in IOV message is 1. Ignoring."),
                          std::string::npos)
                        << l;
        }
        // Without a pidfd the child is taken by its PID and reaches the unit lookup.
        {
                int32_t self = getpid();
                Sender s([&] { return send_with_fds(m->pidref_transport_fds[1], &self, sizeof self, {}); });
                ASSERT_EQ(s.sent, 0);
                std::string l = dispatch(manager_dispatch_pidref_transport_fd, m->pidref_transport_fds[0]);
                // The sender counts as the parent and the payload names the child. Here the real
                // kinship is the reverse, as the test process forked the sender, and the event is
                // logged all the same.
                EXPECT_NE(l.find("Got pidref event with parent PID " + std::to_string(s.pid) + " and child PID " +
                                 std::to_string(self) + "."),
                          std::string::npos)
                        << l;
                EXPECT_NE(l.find("we are not interested in, ignoring."), std::string::npos) << l;
        }
        // Sizes other than 4 are refused.
        {
                // Only 3 bytes of this are sent; the wider type merely backs the buffer.
                uint64_t eight = 1;
                Sender s([&] { return send_with_fds(m->pidref_transport_fds[1], &eight, 3, {}); });
                std::string l = dispatch(manager_dispatch_pidref_transport_fd, m->pidref_transport_fds[0]);
                EXPECT_NE(l.find("Got pidref message of unexpected size 3 (expected 4), ignoring."), std::string::npos)
                        << l;
        }
}

namespace {

struct PidrefCall {
        Unit *u;
        pid_t parent, child;
};
std::vector<PidrefCall> &pidref_calls() {
        static std::vector<PidrefCall> calls;
        return calls;
}

} // namespace

// A sender outside every unit's cgroup whose child runs in a service's cgroup reaches that service, with the
// child named by its pidfd or by its PID alone.
TEST(AuxPidref, ChildInAServicesCgroupReachesTheService) {
        // The manager is created inside the sandbox callback and not by the fixture, so that it
        // works with the sandbox's cgroup tree from the start.
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::ContextUnitType services{UNIT_SERVICE};
                services.table().notify_pidref = [](Unit *u, PidRef *parent, PidRef *child) {
                        pidref_calls().push_back({u, parent->pid, child->pid});
                };
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                ASSERT_EQ(manager_setup_pidref_transport_fd(m), 0);
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, "svc.service");
                ASSERT_NE(u, nullptr);
                // The path is relative to the cgroup root, so "/svc.service" stands for the
                // directory created on the next line. The two must match for a process in that
                // directory to be traced back to the unit.
                ASSERT_EQ(unit_set_cgroup_path(&u->meta, "/svc.service"), 1);
                ASSERT_EQ(mkdir("/sys/fs/cgroup/svc.service", 0755), 0) << strerror(errno);

                int go[2];
                ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
                pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                        close(go[1]);
                        char c;
                        (void) !read(go[0], &c, 1);
                        vxtest::exit_child(0);
                }
                close(go[0]);
                // Moves the child into the service's cgroup. This must come before any message is
                // sent, as its membership there is the only thing linking it to the unit: nothing
                // here watches its PID.
                vxtest::write_file("/sys/fs/cgroup/svc.service/cgroup.procs", std::to_string(child));
                int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
                ASSERT_GE(pidfd, 0);
                OwnedFd pf{pidfd};

                for (bool with_pidfd : {true, false}) {
                        SCOPED_TRACE(with_pidfd);
                        // The records accumulate across rounds, and each round expects exactly
                        // one.
                        pidref_calls().clear();
                        int32_t c = child;
                        Sender s([&] {
                                return send_with_fds(m->pidref_transport_fds[1], &c, sizeof c,
                                                     with_pidfd ? std::vector<int>{pidfd} : std::vector<int>{});
                        });
                        ASSERT_EQ(s.sent, 0);
                        std::string l = capture_log([&] {
                                EXPECT_EQ(manager_dispatch_pidref_transport_fd(m->pidref_transport_event_source,
                                                                               m->pidref_transport_fds[0], EPOLLIN, m),
                                          0);
                        });
                        ASSERT_EQ(pidref_calls().size(), 1u) << l;
                        EXPECT_EQ(pidref_calls()[0].u, &u->meta);
                        EXPECT_EQ(pidref_calls()[0].parent, s.pid);
                        EXPECT_EQ(pidref_calls()[0].child, child);
                }
                // Releases the child, which had to stay alive in its cgroup for both rounds. Each
                // Sender also inherited a copy of this write end by forking, but both are reaped
                // by now, so the child does see end of file.
                close(go[1]);
                ASSERT_EQ(waitpid(child, nullptr, 0), child);
                manager_free(m);
        });
}

// Only a system manager on the legacy layout, where the release agent reports empty cgroups, gets the agent
// socket: bound with the manager's access alone, and set up once.
TEST(AuxCgroupsAgent, SocketOnALegacySystemManagerOnly) {
        for (vxtest::Layout layout : {vxtest::Layout::Legacy, vxtest::Layout::Full}) {
                vxtest::with_layout(layout, [layout] {
                        const bool legacy = layout == vxtest::Layout::Legacy;
                        // Earlier tests of this process saw the machine's layout.
                        ASSERT_GE(cg_unified_cached(/* flush= */ true), 0);
                        Manager *m = nullptr;
                        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                        ASSERT_TRUE(mkdir("/run/vexmora", 0755) == 0 || errno == EEXIST);
                        // As outside a test run, which never makes the socket.
                        m->test_run = ManagerTestRunFlags(0);
                        // Called twice with the test flag off. The second call must succeed and
                        // leave the descriptor as it was, whether that is a socket or, on the
                        // unified layout, still negative.
                        ASSERT_EQ(manager_setup_cgroups_agent(m), 0);
                        int fd = m->cgroups_agent_fd;
                        ASSERT_EQ(manager_setup_cgroups_agent(m), 0);
                        // Restored before the checks, so that the manager is freed as the test-run
                        // manager it was created as, also on the early return.
                        m->test_run = kTestRun;
                        EXPECT_EQ(m->cgroups_agent_fd, fd);
                        struct stat st;
                        if (!legacy) {
                                EXPECT_LT(fd, 0);
                                EXPECT_EQ(m->cgroups_agent_event_source, nullptr);
                                EXPECT_NE(stat("/run/vexmora/cgroups-agent", &st), 0);
                                manager_free(m);
                                // Leaves only the lambda for this layout, not the loop.
                                return;
                        }
                        ASSERT_GE(fd, 0);
                        EXPECT_TRUE(fd_is_cloexec(fd));
                        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
                        EXPECT_NE(m->cgroups_agent_event_source, nullptr);
                        ASSERT_EQ(stat("/run/vexmora/cgroups-agent", &st), 0);
                        EXPECT_TRUE(S_ISSOCK(st.st_mode));
                        EXPECT_EQ(st.st_mode & 0777, 0700u);

                        // What the agent sends to the path is read.
                        OwnedFd w{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
                        struct sockaddr_un sa = {.sun_family = AF_UNIX};
                        // The initializer zeroed the rest of sun_path, and copying at most one
                        // byte less than its size keeps the path terminated.
                        strncpy(sa.sun_path, "/run/vexmora/cgroups-agent", sizeof sa.sun_path - 1);
                        ASSERT_EQ(connect(w.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
                        ASSERT_EQ(send_plain(w.get(), "/gone.service"), 0);
                        std::string l = capture_log([&] {
                                EXPECT_EQ(manager_dispatch_cgroups_agent_fd(m->cgroups_agent_event_source, fd, EPOLLIN,
                                                                            m),
                                          0);
                        });
                        EXPECT_NE(l.find("Got cgroup empty notification for: /gone.service"), std::string::npos) << l;
                        manager_free(m);
                });
        }
}

// Serializes one manager and loads the state into a second one in the same process. Both then
// refer to the same sockets through different descriptors, so identity is checked by inode, on the
// reading end of one pair and the sending end of the other.
TEST_F(AuxTest, SocketsCrossTheManagersState) {
        ino_t ul = inode_of(m->user_lookup_fds[0]), ht = inode_of(m->handoff_timestamp_fds[1]);
        FILE *f = nullptr;
        ASSERT_EQ(manager_open_serialization(m, &f), 0);
        OwnedFile owned{f};
        OwnedFDSet fds{fdset_new()};
        ASSERT_EQ(manager_serialize(m, f, fds.get(), false), 0);
        // Repositioning is required between writing and reading the same stream; the second rewind
        // lets the deserialization start at the first line again.
        rewind(f);
        std::string text;
        for (int ch; (ch = fgetc(f)) != EOF;)
                text += static_cast<char>(ch);
        // The leading newline ties the match to the start of a line, so the key cannot be found
        // inside another value.
        EXPECT_NE(text.find("\nuser-lookup="), std::string::npos);
        EXPECT_NE(text.find("\nhandoff-timestamp-fds="), std::string::npos);
        EXPECT_EQ(text.find("pidref"), std::string::npos);
        // Two pairs of two descriptors each. The pidref pair is set up in the fixture as well but
        // is not part of the state.
        EXPECT_EQ(fdset_size(fds.get()), 4U);
        rewind(f);

        Manager *n = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &n), 0);
        ASSERT_EQ(manager_setup_user_lookup_fd(n), 0); // replaced by the handed-over pair
        ASSERT_EQ(manager_deserialize(n, f, fds.get()), 0);
        // Loading the state drops the event source along with the pair it watched. The set-up
        // calls must therefore run again afterwards: they keep the handed-over sockets and add the
        // missing source.
        EXPECT_EQ(n->user_lookup_event_source, nullptr);
        EXPECT_EQ(inode_of(n->user_lookup_fds[0]), ul);
        EXPECT_EQ(inode_of(n->handoff_timestamp_fds[1]), ht);
        ASSERT_EQ(manager_setup_user_lookup_fd(n), 0);
        ASSERT_EQ(manager_setup_handoff_timestamp_fd(n), 0);
        EXPECT_EQ(inode_of(n->user_lookup_fds[0]), ul);
        EXPECT_NE(n->user_lookup_event_source, nullptr);
        // The new manager has taken all four descriptors out of the set, so freeing the set cannot
        // close them under it.
        EXPECT_EQ(fdset_size(fds.get()), 0U);
        manager_free(n);

        // A malformed pair is warned about and leaves none.
        Manager *k = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &k), 0);
        // The value has a single number where a pair is expected. The length of 15 is 12 for the
        // key with its equals sign, 1 for the digit and 2 newlines. The cast only satisfies
        // fmemopen(); the literal is opened for reading and not written to.
        OwnedFile g{fmemopen(const_cast<char *>("user-lookup=3\n\n"), 15, "r")};
        std::string l = capture_log([&] { EXPECT_EQ(manager_deserialize(k, g.get(), fds.get()), 0); });
        EXPECT_NE(l.find("Failed to parse user-lookup fds: \"3\", ignoring: "), std::string::npos) << l;
        EXPECT_LT(k->user_lookup_fds[0], 0);
        manager_free(k);
}

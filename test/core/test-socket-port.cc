// The ports of socket units on real kernel objects in a sandbox: every kind opened and closed, nodes
// reused or refused, the socket options read back, Symlinks=, the listening helper in another network
// namespace, the ownership helper, and the descriptors handed over.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/sctp.h>
#include <linux/sockios.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "cgroup-sandbox.h"
#include "exec-runtime.h"
#include "fd-util.h"
#include "files.h"
#include "log-capture.h"
#include "log.h"
#include "manager.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "service.h"
#include "socket-address.h"
#include "socket-port.h"
#include "socket.h"
#include "strv.h"
#include "unit.h"

namespace {

using vxtest::capture_log;

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// The settings a new socket unit starts out with, as far as its ports look at them.
void set_defaults(Socket *s) {
        s->meta.load_state = UNIT_LOADED;
        // The largest int: listen() takes it as it is, and the kernel cuts it down to
        // net.core.somaxconn.
        s->backlog = 2147483647;
        s->max_connections = 64;
        // The mode that a parent directory created for a port gets: the first test finds it again
        // on /tmp/s/deep.
        s->directory_mode = 0755;
        // Several tests compare nodes against this value, and a FIFO that already exists must
        // carry it to be reused. It appears in full on the nodes because run() clears the umask.
        s->socket_mode = 0666;
        // Minus one means not set. Zero would not do, as it is a value a unit could ask for; a
        // case that leaves a field alone must not have the option applied.
        s->priority = s->mark = s->ip_tos = s->ip_ttl = -1;
        s->timeout_usec = 90 * USEC_PER_SEC;
        s->control_pid = PIDREF_NULL;
        s->control_command_id = _SOCKET_EXEC_COMMAND_INVALID;
        s->poll_limit = {.interval = 2 * USEC_PER_SEC, .burst = 15, .num = 0, .begin = 0};
}

// Appends to the end of the list, so ports are opened and collected in the order in which a test
// adds them. The memory is zeroed and comes from calloc(), to match the free() in
// release_socket().
SocketPort *add_port(Socket *s, SocketType type) {
        auto *p = static_cast<SocketPort *>(calloc(1, sizeof(SocketPort)));
        p->socket = s;
        p->type = type;
        // Zeroed memory would say descriptor 0, which is a valid one: opening would then take the
        // port for open already, and closing would close standard input.
        p->fd = -EBADF;
        // Walks the links rather than the nodes, so an empty list needs no case of its own. With A
        // and B on the list, tail moves from &s->ports to &A->next to &B->next, and prev ends up
        // as B; for the first port prev stays null.
        SocketPort **tail = &s->ports;
        while (*tail) {
                p->prev = *tail;
                tail = &(*tail)->next;
        }
        *tail = p;
        return p;
}

// The path is copied to the heap because release_socket() frees it; the caller's string may be a
// temporary.
SocketPort *add_path_port(Socket *s, SocketType type, const std::string &path) {
        SocketPort *p = add_port(s, type);
        p->path = strdup(path.c_str());
        return p;
}

// An address that does not parse is recorded as a failure, but the port is still returned: ASSERT
// cannot be used in a function that returns a value.
SocketPort *add_address_port(Socket *s, const std::string &text, int type) {
        SocketPort *p = add_port(s, SOCKET_SOCKET);
        EXPECT_EQ(socket_address_parse(&p->address, text.c_str()), 0) << text;
        // Set after parsing, so that the caller's type replaces whatever the parser left there.
        // The text itself cannot tell a stream from a datagram address.
        p->address.type = type;
        return p;
}

// Takes the socket back to having no ports, so that a test can go on with the same unit and add
// new ones. It can run more than once, since each field is cleared as it is freed: run() calls it
// again after tests that did so themselves. Pointers to ports obtained earlier are dangling
// afterwards.
void release_socket(Socket *s) {
        // Has to come first: closing walks the ports and, with remove_on_stop, needs their paths
        // and the symlink list, which are freed below.
        socket_close_fds(s);
        while (SocketPort *p = s->ports) {
                s->ports = p->next;
                free(p->path);
                free(p);
        }
        // socket_chown() leaves this timer behind in the ownership tests.
        s->timer_event_source = vx_event_source_disable_unref(s->timer_event_source);
        // Whatever a test puts in these fields must come from the heap. The last test points
        // fdname at a local array, but it does not come through here.
        for (char **field : {&s->tcp_congestion, &s->user, &s->group, &s->fdname})
                free_and_clear(*field);
        s->symlinks = strv_free(s->symlinks);
        s->exec_runtime = exec_runtime_free(s->exec_runtime);
}

// Returns the option's value, or the negative errno if it cannot be read, so a failed comparison
// prints the reason in place of the value.
int getsockopt_int(int fd, int level, int option) {
        int v = -1;
        socklen_t n = sizeof(v);
        if (getsockopt(fd, level, option, &v, &n) < 0)
                return -errno;
        return v;
}

// Looks at the node itself and not at what a link points to. If there is no node, the failure is
// recorded here and the caller goes on with a zeroed result.
struct stat lstat_of(const std::string &path) {
        struct stat st = {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
        return st;
}

// Uses lstat() so that a dangling link counts as present. With remove_on_stop the socket node goes
// away, and a link left behind to it would look absent to stat(), hiding the very thing the
// symlink test wants to see.
bool present(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
}

// Waits for the child and reaps it, so a PID can be passed only once. The kinds of result do not
// overlap: an exit status is 0 to 255, a failed wait gives a small negative errno, and death by
// signal is -1000 minus the signal, such as -1009 for SIGKILL.
int exit_status_of(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid)
                return -errno;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

// Descriptors are closed by short-lived children, ours to reap as a subreaper (see below): once they
// are gone, the ports' addresses are free again.
void reap_closers() {
        // Blocks until waitpid() finds no child left and fails with ECHILD. __WALL includes
        // children made by clone() with an exit signal other than SIGCHLD, which a plain wait
        // would pass over.
        while (waitpid(-1, nullptr, __WALL) > 0) {
        }
}

// A user database of our own for this mount namespace: vxuser 1000:1000, vxgroup 1001.
void use_test_users() {
        // The fourth field of vxuser, 1000, is the group its nodes get when a unit names a user
        // but no group. The files have to exist before they can be bind mounted over the real ones
        // below.
        vxtest::write_file("/tmp/passwd", "root:x:0:0::/root:/bin/sh\nvxuser:x:1000:1000::/:/bin/sh\n");
        vxtest::write_file("/tmp/group", "root:x:0:\nvxuser:x:1000:\nvxgroup:x:1001:\n");
        vxtest::bind_mount_plain("/tmp/passwd", "/etc/passwd");
        vxtest::bind_mount_plain("/tmp/group", "/etc/group");
}

// Sockets of a real manager in a sandbox with its own mount, network, PID, IPC and cgroup namespaces,
// private /tmp and /run, and the IPC namespace's queues visible on /tmp/mq.
struct SocketPortTest : testing::Test {
        // Each call starts from a new sandbox, manager and "demo.socket", so nothing carries over
        // between rounds of a test. An ASSERT or GTEST_SKIP in body returns from body alone, so
        // the cleanup after it still runs.
        void run(const std::function<void(Manager *, Socket *)> &body) {
                vxtest::run_in_cgroup_sandbox([&] {
                        // Closing children whose parent has already exited are handed to this
                        // process instead of to init, which is what lets reap_closers() wait for
                        // them.
                        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL), 0);
                        // Must precede the mount below: an mqueue file system shows the queues of
                        // the IPC namespace it was mounted from, so in the other order /tmp/mq
                        // would not show the queues that the ports create.
                        ASSERT_EQ(unshare(CLONE_NEWIPC), 0) << strerror(errno);
                        vxtest::make_dirs("/tmp/mq");
                        ASSERT_EQ(mount("mqueue", "/tmp/mq", "mqueue", 0, nullptr), 0) << strerror(errno);
                        vxtest::make_dirs("/tmp/s");
                        umask(0); // the modes below are then exactly those asked for
                        Manager *m = nullptr;
                        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                        Socket *s = vxtest::make_unit<Socket>(m, "demo.socket");
                        ASSERT_NE(s, nullptr);
                        set_defaults(s);
                        body(m, s);
                        // Ports, event sources and timer are dropped while the manager they were
                        // set up with still exists.
                        release_socket(s);
                        manager_free(m);
                        // The scratch cgroup goes only once the closing children are gone.
                        reap_closers();
                });
        }
};

} // namespace

// The two rounds differ in one expectation: whether the nodes in the file system are still there
// after closing.
TEST_F(SocketPortTest, EveryKindOpensAndIsHandedOverAndClosed) {
        for (bool remove_on_stop : {false, true}) {
                SCOPED_TRACE(remove_on_stop);
                run([&](Manager *, Socket *s) {
                        s->remove_on_stop = remove_on_stop;
                        s->symlinks = strv_new("/tmp/s/link");
                        // A special file is opened and not created, so it has to be there
                        // beforehand.
                        vxtest::write_file("/tmp/s/special", "");
                        // The elements of a braced list are evaluated from left to right, so
                        // ports[i] is also the i-th port on the unit's list. The comparison with
                        // the collected descriptors further down relies on this.
                        SocketPort *ports[] = {
                                add_address_port(s, "/tmp/s/deep/stream.sock", SOCK_STREAM),
                                add_address_port(s, "@vx-demo-dgram", SOCK_DGRAM),
                                add_address_port(s, "127.0.0.1:4002", SOCK_STREAM),
                                add_address_port(s, "[::1]:4003", SOCK_DGRAM),
                                add_path_port(s, SOCKET_FIFO, "/tmp/s/fifo"),
                                add_path_port(s, SOCKET_SPECIAL, "/tmp/s/special"),
                                add_path_port(s, SOCKET_MQUEUE, "/vx-demo"),
                        };
                        // A netlink address has a parser of its own, so the port is added without
                        // one and filled in here. Being added last, it comes eighth in the
                        // collected descriptors.
                        SocketPort *netlink = add_port(s, SOCKET_SOCKET);
                        ASSERT_EQ(socket_address_parse_netlink(&netlink->address, "route 1"), 0);
                        // Symlinks= name the one file system node among the ports: none here but the FIFO
                        // and the stream socket, so there are two and no link is made.
                        ASSERT_EQ(socket_open_fds(s), 0);
                        EXPECT_FALSE(present("/tmp/s/link"));

                        // The socket types of the first four ports, in the order of the array
                        // above; the remaining three are not sockets.
                        const int types[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_STREAM, SOCK_DGRAM};
                        for (int i = 0; i < 4; i++) {
                                EXPECT_EQ(getsockopt_int(ports[i]->fd, SOL_SOCKET, SO_TYPE), types[i]) << i;
                                EXPECT_TRUE(vxtest::fd_is_cloexec(ports[i]->fd));
                                EXPECT_TRUE(fcntl(ports[i]->fd, F_GETFL) & O_NONBLOCK);
                        }
                        // The kernel reports 1 here only for a socket on which listen() has been
                        // called, so this tells a listening socket from one that is merely bound.
                        EXPECT_EQ(getsockopt_int(ports[0]->fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
                        EXPECT_EQ(getsockopt_int(netlink->fd, SOL_SOCKET, SO_PROTOCOL), NETLINK_ROUTE);
                        EXPECT_TRUE(S_ISSOCK(lstat_of("/tmp/s/deep/stream.sock").st_mode));
                        // The sandbox made /tmp/s and nothing below it, so this directory was
                        // created by opening the port, with directory_mode.
                        EXPECT_EQ(lstat_of("/tmp/s/deep").st_mode & 07777, 0755U);
                        EXPECT_TRUE(S_ISFIFO(lstat_of("/tmp/s/fifo").st_mode));
                        EXPECT_EQ(lstat_of("/tmp/s/fifo").st_mode & 07777, 0666U);
                        EXPECT_EQ(lstat_of("/tmp/mq/vx-demo").st_mode & 07777, 0666U);
                        struct mq_attr attr = {};
                        // On Linux a message queue descriptor is a file descriptor, so the port's
                        // fd can be passed straight to the mq_* calls.
                        ASSERT_EQ(mq_getattr(ports[6]->fd, &attr), 0);
                        EXPECT_TRUE(attr.mq_flags & O_NONBLOCK);

                        // Opening again leaves open ports alone.
                        int first = ports[0]->fd;
                        ASSERT_EQ(socket_open_fds(s), 0);
                        EXPECT_EQ(ports[0]->fd, first);

                        int *fds = nullptr;
                        // Seven ports from the array plus netlink, one descriptor each. The array
                        // is the caller's to free.
                        ASSERT_EQ(socket_collect_fds(s, &fds), 8);
                        for (int i = 0; i < 7; i++)
                                EXPECT_EQ(fds[i], ports[i]->fd) << i;
                        EXPECT_EQ(fds[7], netlink->fd);
                        free(fds);

                        socket_close_fds(s);
                        for (SocketPort *p : ports)
                                EXPECT_EQ(p->fd, -EBADF);
                        // The other ports have nothing to check here: an abstract name and an IP
                        // address leave no node behind.
                        EXPECT_EQ(present("/tmp/s/deep/stream.sock"), !remove_on_stop);
                        EXPECT_EQ(present("/tmp/s/fifo"), !remove_on_stop);
                        EXPECT_EQ(present("/tmp/mq/vx-demo"), !remove_on_stop);
                        EXPECT_TRUE(present("/tmp/s/special")); // never the unit's to remove
                        // fds still holds the pointer freed above, so finding null afterwards
                        // shows that the call sets it even when there is nothing to collect.
                        EXPECT_EQ(socket_collect_fds(s, &fds), 0);
                        EXPECT_EQ(fds, nullptr);
                });
        }
}

TEST_F(SocketPortTest, ExistingFifoIsReusedOnlyWhenItIsWhatTheUnitWouldMake) {
        struct Case {
                const char *name;
                // Puts a node at the port's path before the port is opened.
                std::function<void(const char *)> make;
                int want;
        };
        // The unit would make a FIFO with mode 0666 owned by 0:0. The first row is exactly that;
        // each later one departs from it in a single property, so a check that is dropped shows up
        // as one failing row.
        const Case cases[] = {
                {"own FIFO", [](const char *p) { ASSERT_EQ(mkfifo(p, 0666), 0); }, 0},
                {"other mode", [](const char *p) { ASSERT_EQ(mkfifo(p, 0600), 0); }, -EEXIST},
                {"other owner",
                 [](const char *p) {
                         ASSERT_EQ(mkfifo(p, 0666), 0);
                         ASSERT_EQ(chown(p, 1000, 0), 0);
                 },
                 -EEXIST},
                {"other group",
                 [](const char *p) {
                         ASSERT_EQ(mkfifo(p, 0666), 0);
                         ASSERT_EQ(chown(p, 0, 1000), 0);
                 },
                 -EEXIST},
                {"regular file", [](const char *p) { vxtest::write_file(p, "", 0666); }, -EEXIST},
        };
        run([&](Manager *, Socket *s) {
                SocketPort *p = add_path_port(s, SOCKET_FIFO, "/tmp/s/fifo");
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.name);
                        // An ASSERT inside make() leaves only the lambda. The wrapper turns it
                        // into a failure here, so the loop does not go on with a node that is not
                        // what the row describes.
                        ASSERT_NO_FATAL_FAILURE(c.make(p->path));
                        // Compared with the opened descriptor below: the same inode number means
                        // that the existing FIFO was opened, not replaced by a new one of the same
                        // name.
                        ino_t before = lstat_of(p->path).st_ino;
                        std::string log = capture_log([&] { EXPECT_EQ(socket_open_fds(s), c.want); });
                        if (c.want == 0) {
                                struct stat st;
                                ASSERT_EQ(fstat(p->fd, &st), 0);
                                EXPECT_EQ(st.st_ino, before);
                        } else {
                                EXPECT_LOGGED(log, "Failed to open FIFO /tmp/s/fifo: File exists");
                                EXPECT_LT(p->fd, 0);
                        }
                        socket_close_fds(s);
                        // The FIFO is still there after closing, and the next row's mkfifo() would
                        // fail with EEXIST.
                        ASSERT_EQ(unlink(p->path), 0);
                }
        });
}

TEST_F(SocketPortTest, SpecialFilesMustBeCharacterDevicesOrRegularFiles) {
        run([](Manager *, Socket *s) {
                // A tmpfs of our own that allows device nodes; the block node is one the kernel knows,
                // opened read-only and never read.
                vxtest::mkdir_mount_tmpfs("/tmp/dev");
                // Zero doubles as "none found". The first "dev" file that parses ends the search:
                // "8:0", for instance, gives major 8 and minor 0.
                unsigned major_nr = 0, minor_nr = 0;
                // Loop devices come and go with other tests: a disk stays.
                for (const auto &e : std::filesystem::directory_iterator("/sys/class/block"))
                        if (!e.path().filename().string().starts_with("loop") &&
                            sscanf(vxtest::read_file(e.path() / "dev").c_str(), "%u:%u", &major_nr, &minor_nr) == 2)
                                break;
                if (major_nr == 0)
                        GTEST_SKIP() << "no block device";
                ASSERT_EQ(mknod("/tmp/dev/block", S_IFBLK | 0600, makedev(major_nr, minor_nr)), 0) << strerror(errno);
                ASSERT_EQ(mknod("/tmp/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
                vxtest::write_file("/tmp/dev/file", "x");
                // The link leads to a regular file that is accepted under its own name, so the
                // -ELOOP expected below can come only from the link itself: the last component of
                // the path is not followed.
                ASSERT_EQ(symlink("/tmp/dev/file", "/tmp/dev/link"), 0);

                struct Case {
                        const char *path;
                        bool writable;
                        int want;
                };
                const Case cases[] = {
                        {"/tmp/dev/block", false, -EEXIST},   {"/tmp/dev/null", true, 0},
                        {"/tmp/dev/file", false, 0},          {"/tmp/dev/link", false, -ELOOP},
                        {"/tmp/dev/missing", false, -ENOENT},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.path);
                        // Each row has the unit's one port, dropped again at the end of the round.
                        // Were it kept, the first path that fails would make the later rows fail
                        // too.
                        SocketPort *p = add_path_port(s, SOCKET_SPECIAL, c.path);
                        s->writable = c.writable;
                        std::string log = capture_log([&] { EXPECT_EQ(socket_open_fds(s), c.want); });
                        if (c.want == 0)
                                EXPECT_EQ(fcntl(p->fd, F_GETFL) & O_ACCMODE, c.writable ? O_RDWR : O_RDONLY);
                        else
                                EXPECT_LOGGED(log, std::string("Failed to open special file ") + c.path + ": ");
                        release_socket(s);
                }
        });
}

// Closing after a failure follows the same rule as an ordinary close: descriptors go back to
// -EBADF, while nodes already created are removed with remove_on_stop and left in place without
// it.
TEST_F(SocketPortTest, AFailingPortClosesThoseOpenedBefore) {
        for (bool remove_on_stop : {false, true}) {
                SCOPED_TRACE(remove_on_stop);
                run([&](Manager *, Socket *s) {
                        s->remove_on_stop = remove_on_stop;
                        SocketPort *first = add_address_port(s, "/tmp/s/first.sock", SOCK_STREAM);
                        SocketPort *fifo = add_path_port(s, SOCKET_FIFO, "/tmp/s/fifo");
                        // Added last, so the other two ports are already open when this one fails
                        // for want of its file.
                        add_path_port(s, SOCKET_SPECIAL, "/tmp/s/missing");
                        EXPECT_EQ(socket_open_fds(s), -ENOENT);
                        EXPECT_EQ(first->fd, -EBADF);
                        EXPECT_EQ(fifo->fd, -EBADF);
                        EXPECT_EQ(present("/tmp/s/first.sock"), !remove_on_stop);
                        EXPECT_EQ(present("/tmp/s/fifo"), !remove_on_stop);
                });
        }
}

TEST_F(SocketPortTest, QueueSizesApplyOnlyTogether) {
        run([](Manager *, Socket *s) {
                // The kernel's defaults of this IPC namespace.
                long def_maxmsg = std::stol(vxtest::read_file("/proc/sys/fs/mqueue/msg_default"));
                long def_msgsize = std::stol(vxtest::read_file("/proc/sys/fs/mqueue/msgsize_default"));
                struct Case {
                        int64_t maxmsg, msgsize;
                        long want_maxmsg, want_msgsize;
                };
                // Zero means not set. With 3 and 0 the queue does not get three messages at the
                // default size but both of the kernel's defaults; only the last row, which sets
                // both, gets its own values.
                const Case cases[] = {
                        {3, 0, def_maxmsg, def_msgsize},
                        {0, 128, def_maxmsg, def_msgsize},
                        {3, 128, 3, 128},
                };
                // Needed between rounds: the sizes of a queue are fixed when it is created, and
                // opening an existing one ignores those passed in. A queue left over from the
                // first row would show its sizes in the later ones.
                s->remove_on_stop = true;
                SocketPort *p = add_path_port(s, SOCKET_MQUEUE, "/vx-sizes");
                for (const Case &c : cases) {
                        SCOPED_TRACE(std::to_string(c.maxmsg) + "/" + std::to_string(c.msgsize));
                        s->mq_maxmsg = c.maxmsg;
                        s->mq_msgsize = c.msgsize;
                        ASSERT_EQ(socket_open_fds(s), 0);
                        struct mq_attr attr = {};
                        ASSERT_EQ(mq_getattr(p->fd, &attr), 0);
                        EXPECT_EQ(attr.mq_maxmsg, c.want_maxmsg);
                        EXPECT_EQ(attr.mq_msgsize, c.want_msgsize);
                        socket_close_fds(s);
                }
        });
}

TEST_F(SocketPortTest, OptionsAreReadBackFromTheKernel) {
        // One option and the value that getsockopt_int() must return for it; a negative errno
        // never equals a wanted value, as none of these is negative.
        struct Row {
                int level, option, want;
        };
        struct Case {
                const char *address;
                int type;
                std::function<void(Socket *)> set;
                std::vector<Row> rows;
        };
        const Case cases[] = {
                {"127.0.0.1:4004",
                 SOCK_STREAM,
                 [](Socket *s) {
                         s->keep_alive = true;
                         // The kernel takes whole seconds. The row below wants 30, so the fraction
                         // is cut off and not rounded up to 31.
                         s->keep_alive_time = 30 * USEC_PER_SEC + 999999;
                         s->keep_alive_interval = 10 * USEC_PER_SEC;
                         s->keep_alive_cnt = 4;
                         // Set here so that it is applied along with the others, but it has no
                         // row, because it does not read back as the same number; see the end of
                         // the test.
                         s->defer_accept = 5 * USEC_PER_SEC;
                         s->no_delay = true;
                         s->broadcast = true;
                         s->mark = 7;
                         s->ip_tos = 0x10; // the kernel would derive priority 6 from it
                         // Setting IP_TOS overwrites the socket's priority, so 3 is read back only
                         // if SO_PRIORITY is applied after it.
                         s->priority = 3;
                         s->ip_ttl = 9;
                         // The nanosecond and the microsecond form exclude each other, so the rows
                         // check that one is on and the other off.
                         s->timestamping = SOCKET_TIMESTAMPING_NS;
                         s->receive_buffer = 65536;
                         s->send_buffer = 65536;
                 },
                 {{SOL_SOCKET, SO_KEEPALIVE, 1},
                  {SOL_TCP, TCP_KEEPIDLE, 30},
                  {SOL_TCP, TCP_KEEPINTVL, 10},
                  {SOL_TCP, TCP_KEEPCNT, 4},
                  {SOL_TCP, TCP_NODELAY, 1},
                  {SOL_SOCKET, SO_BROADCAST, 1},
                  {SOL_SOCKET, SO_MARK, 7},
                  {IPPROTO_IP, IP_TOS, 0x10},
                  {SOL_SOCKET, SO_PRIORITY, 3},
                  {IPPROTO_IP, IP_TTL, 9},
                  {SOL_SOCKET, SO_TIMESTAMPNS, 1},
                  {SOL_SOCKET, SO_TIMESTAMP, 0},
                  // The kernel doubles what it is asked for, for its bookkeeping.
                  {SOL_SOCKET, SO_RCVBUF, 2 * 65536},
                  {SOL_SOCKET, SO_SNDBUF, 2 * 65536}}},
                {"[::1]:4005",
                 SOCK_DGRAM,
                 [](Socket *s) {
                         // The same setting as in the IPv4 case, which must reach the IPv6 hop
                         // limit for this address family.
                         s->ip_ttl = 11;
                         s->priority = 3;
                         s->timestamping = SOCKET_TIMESTAMPING_US;
                         s->pass_pktinfo = true;
                 },
                 {{IPPROTO_IPV6, IPV6_UNICAST_HOPS, 11},
                  {SOL_SOCKET, SO_PRIORITY, 3},
                  {IPPROTO_IPV6, IPV6_RECVPKTINFO, 1},
                  {SOL_SOCKET, SO_TIMESTAMP, 1},
                  {SOL_SOCKET, SO_TIMESTAMPNS, 0}}},
                {"/tmp/s/creds.sock",
                 SOCK_SEQPACKET,
                 [](Socket *s) {
                         s->pass_cred = true;
                         s->pass_sec = true;
                 },
                 {{SOL_SOCKET, SO_PASSCRED, 1}, {SOL_SOCKET, SO_PASSSEC, 1}}},
        };
        run([&](Manager *m, Socket *s) {
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.address);
                        // c has to be a reference into the array for this subtraction to give its
                        // index: case0, case1, case2. With a unit for each case, the options of
                        // one cannot reach the next.
                        std::string name = "case" + std::to_string(&c - cases) + ".socket";
                        Socket *t = vxtest::make_unit<Socket>(m, name.c_str());
                        ASSERT_NE(t, nullptr);
                        set_defaults(t);
                        c.set(t);
                        SocketPort *p = add_address_port(t, c.address, c.type);
                        std::string log = capture_log([&] { ASSERT_EQ(socket_open_fds(t), 0); });
                        // An option that cannot be set is logged and does not fail the port, so
                        // the return value of 0 above is not enough to show that every option was
                        // accepted.
                        EXPECT_EQ(log.find("failed:"), std::string::npos) << log;
                        for (const Row &r : c.rows)
                                EXPECT_EQ(getsockopt_int(p->fd, r.level, r.option), r.want)
                                        << r.level << "/" << r.option;
                        // run() releases only the unit it made itself; the ports of this one are
                        // freed here.
                        release_socket(t);
                }

                // TCP_CONGESTION reads back as a name; TCP_DEFER_ACCEPT as the kernel's rounded-up span.
                s->tcp_congestion = strdup("reno");
                s->defer_accept = 5 * USEC_PER_SEC;
                SocketPort *p = add_address_port(s, "127.0.0.1:4006", SOCK_STREAM);
                ASSERT_EQ(socket_open_fds(s), 0);
                // Sixteen bytes is the kernel's limit for the name of a congestion control
                // algorithm, with its terminator.
                char name[16] = {};
                socklen_t n = sizeof(name);
                ASSERT_EQ(getsockopt(p->fd, SOL_TCP, TCP_CONGESTION, name, &n), 0);
                EXPECT_STREQ(name, "reno");
                // The kernel keeps this as a number of retransmissions whose timeouts double. Five
                // seconds need three of them, 1 + 2 + 4, which reads back as 7, so only the lower
                // bound is checked.
                EXPECT_GE(getsockopt_int(p->fd, SOL_TCP, TCP_DEFER_ACCEPT), 5);
        });
}

TEST_F(SocketPortTest, NoDelayOnSctpIsTheSctpOption) {
        run([](Manager *, Socket *s) {
                // Opened just to learn whether the kernel offers SCTP; without it the test is
                // skipped.
                OwnedFd probe{socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP)};
                if (probe.get() < 0)
                        GTEST_SKIP() << "no SCTP: " << strerror(errno);
                s->socket_protocol = IPPROTO_SCTP;
                // The same setting gives TCP_NODELAY on a TCP socket. SCTP has its own option at
                // its own level, so the protocol has to be considered when it is applied.
                s->no_delay = true;
                SocketPort *p = add_address_port(s, "127.0.0.1:4007", SOCK_STREAM);
                std::string log = capture_log([&] { ASSERT_EQ(socket_open_fds(s), 0); });
                EXPECT_EQ(log.find("NODELAY failed"), std::string::npos) << log;
                EXPECT_EQ(getsockopt_int(p->fd, SOL_SOCKET, SO_PROTOCOL), IPPROTO_SCTP);
                EXPECT_EQ(getsockopt_int(p->fd, IPPROTO_SCTP, SCTP_NODELAY), 1);
        });
}

TEST_F(SocketPortTest, OptionFailuresNeverFailThePort) {
        run([](Manager *, Socket *s) {
                // The two settings fail for different reasons, an unknown algorithm and an option
                // that does not fit the address family. Both messages are expected, so the first
                // failure must not keep the second option from being tried.
                s->tcp_congestion = strdup("no-such-algorithm");
                s->ip_ttl = 5; // no such option for AF_UNIX
                SocketPort *p = add_address_port(s, "/tmp/s/a.sock", SOCK_STREAM);
                std::string log = capture_log([&] { EXPECT_EQ(socket_open_fds(s), 0); });
                EXPECT_GE(p->fd, 0);
                EXPECT_LOGGED(log, "TCP_CONGESTION failed: ");
                EXPECT_LOGGED(log, "IP_TTL/IPV6_UNICAST_HOPS failed: ");

                // Without privilege over the network namespace the buffer limits stand: worth a debug line.
                s->receive_buffer = 64 << 20;
                int fd = p->fd;
                // The loss of privilege is confined to a child, since the test process needs its
                // own to go on. Failures recorded by gtest in the child would not reach the parent
                // either, so the result travels as an exit status.
                pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                        // In a new user namespace the process has no capabilities over the network
                        // namespace, which belongs to the old one, so SO_RCVBUFFORCE is refused.
                        // The status 77 tells the parent to skip the test when such a namespace
                        // cannot be made.
                        if (unshare(CLONE_NEWUSER) < 0)
                                _exit(77);
                        log_set_max_level(LOG_DEBUG);
                        // The options are applied twice to the same descriptor. The first run, at
                        // info level, must not mention the buffer; the second must log the
                        // refusal.
                        std::string quiet = capture_log([&] {
                                log_set_max_level(LOG_INFO);
                                socket_apply_socket_options(s, p, fd);
                        });
                        std::string debug = capture_log([&] { socket_apply_socket_options(s, p, fd); });
                        _exit(quiet.find("SO_RCVBUF") == std::string::npos &&
                                              debug.find("SO_RCVBUF/SO_RCVBUFFORCE failed: Operation not permitted") !=
                                                      std::string::npos
                                      ? 0
                                      : 1);
                }
                int status = exit_status_of(child);
                if (status == 77)
                        GTEST_SKIP() << "no user namespaces";
                EXPECT_EQ(status, 0);
        });
}

TEST_F(SocketPortTest, SymlinksPointAtTheNodeAndGoWithRemoveOnStop) {
        struct Case {
                bool occupied, remove_on_stop;
                bool linked;
        };
        // The rows differ in what happens to a regular file sitting where the second link should
        // go: it is replaced with remove_on_stop and left alone without it.
        const Case cases[] = {
                {false, false, true},
                {true, false, false},
                {true, true, true},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::to_string(c.occupied) + std::to_string(c.remove_on_stop));
                run([&](Manager *, Socket *s) {
                        s->remove_on_stop = c.remove_on_stop;
                        // The directory of the first link does not exist yet and is created along
                        // with it.
                        s->symlinks = strv_new("/tmp/s/links/one", "/tmp/s/two");
                        // An IP port has no node, so the socket below is the single candidate for
                        // the links to point at. The first test has two candidates and gets no
                        // link.
                        add_address_port(s, "127.0.0.1:4008", SOCK_STREAM);
                        add_address_port(s, "/tmp/s/node.sock", SOCK_STREAM);
                        if (c.occupied)
                                vxtest::write_file("/tmp/s/two", "taken");
                        std::string log = capture_log([&] { ASSERT_EQ(socket_open_fds(s), 0); });
                        // Expected in every case: the trouble with the second link neither stops
                        // the first one nor fails the opening.
                        EXPECT_EQ(vxtest::read_link("/tmp/s/links/one"), "/tmp/s/node.sock");
                        if (c.linked)
                                EXPECT_EQ(vxtest::read_link("/tmp/s/two"), "/tmp/s/node.sock");
                        else {
                                EXPECT_EQ(vxtest::read_file("/tmp/s/two"), "taken");
                                EXPECT_LOGGED(log, "Failed to create symlink /tmp/s/node.sock");
                                EXPECT_LOGGED(log, "/tmp/s/two, ignoring: File exists");
                        }

                        // A link that is already right stays.
                        socket_close_fds(s);
                        // The sockets stay bound until the children that close them are done.
                        // Opening again before that could fail because the address is in use.
                        reap_closers();
                        if (!c.remove_on_stop) {
                                ASSERT_EQ(socket_open_fds(s), 0);
                                EXPECT_EQ(vxtest::read_link("/tmp/s/links/one"), "/tmp/s/node.sock");
                                socket_close_fds(s);
                        }
                        EXPECT_EQ(present("/tmp/s/links/one"), !c.remove_on_stop);
                        // Without remove_on_stop this is the link or the file that was in its way,
                        // and either one stays.
                        EXPECT_EQ(present("/tmp/s/two"), !c.remove_on_stop);
                });
        }
}

TEST_F(SocketPortTest, ListeningHelperBindsInTheConfiguredNetworkNamespace) {
        run([](Manager *m, Socket *s) {
                // A namespace of our own, kept by a bind mount after its first process is gone.
                vxtest::write_file("/run/other-net", "");
                // The child leaves the network namespace but not the mount namespace. After
                // unshare() its /proc/self/ns/net is the new namespace, and the bind mount it
                // makes is visible to the parent, which stays in its old network namespace.
                pid_t maker = fork();
                ASSERT_GE(maker, 0);
                if (maker == 0)
                        _exit(unshare(CLONE_NEWNET) == 0 && mount("/proc/self/ns/net", "/run/other-net", nullptr,
                                                                  MS_BIND, nullptr) == 0
                                      ? 0
                                      : 1);
                ASSERT_EQ(exit_status_of(maker), 0);

                s->exec_context.network_namespace_path = strdup("/run/other-net");
                SocketPort *p = add_address_port(s, "@vx-elsewhere", SOCK_STREAM);
                ASSERT_EQ(socket_open_fds(s), 0);
                ASSERT_GE(p->fd, 0);
                // Asks the kernel for a descriptor of the network namespace that the socket
                // belongs to. Namespaces are identified by the inode of their file, so comparing
                // it with the bind mount shows where the socket was created.
                OwnedFd ns{ioctl(p->fd, SIOCGSKNS)};
                ASSERT_GE(ns.get(), 0) << strerror(errno);
                struct stat a, b;
                ASSERT_EQ(fstat(ns.get(), &a), 0);
                ASSERT_EQ(stat("/run/other-net", &b), 0);
                EXPECT_EQ(a.st_ino, b.st_ino);

                // The abstract name lives in that namespace only.
                OwnedFd here{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                // Made from the test's own network namespace, where nobody listens under this
                // name.
                EXPECT_EQ(connect(here.get(), &p->address.sockaddr.sa, p->address.size), -1);
                EXPECT_EQ(errno, ECONNREFUSED);

                // The name taken there already: the helper fails, and so does the port.
                SocketPort *again = add_address_port(s, "@vx-elsewhere", SOCK_STREAM);
                // The first port is still open from the call above, so only the new one is opened,
                // and it collides with it in the other namespace.
                std::string log = capture_log([&] { EXPECT_LT(socket_open_fds(s), 0); });
                EXPECT_LOGGED(log, "Failed to create listening socket (@vx-elsewhere): Address already in use");
                EXPECT_LOGGED(log, "Failed to receive listening socket (@vx-elsewhere): ");
                EXPECT_LOGGED(log, "(vx-listen) failed with exit status 1.");
                // The failure also closes p, even though it was opened by an earlier call and not
                // by this one.
                EXPECT_EQ(again->fd < 0 && p->fd == -EBADF, true);
                // Empties the list so that the next part opens only its own port; p and again must
                // not be used after this.
                release_socket(s);

                // A path that is no namespace fails in the manager before any helper runs.
                free(s->exec_context.network_namespace_path);
                s->exec_context.network_namespace_path = strdup("/run");
                add_address_port(s, "@vx-nowhere", SOCK_STREAM);
                log = capture_log([&] { EXPECT_LT(socket_open_fds(s), 0); });
                EXPECT_LOGGED(log, "Failed to open network namespace path /run: ");
                (void) m;
        });
}

TEST_F(SocketPortTest, OwnershipHelperChangesTheNodesAndFollowsNoLinks) {
        struct Case {
                const char *user, *group;
                int status;
                uid_t uid;
                gid_t gid;
        };
        // A user alone also brings its primary group, 1000, while a group alone leaves the owner
        // at 0. An unknown name ends the helper with a status that differs for user and group, and
        // the nodes stay at 0:0.
        const Case cases[] = {
                {"vxuser", nullptr, 0, 1000, 1000},   {nullptr, "vxgroup", 0, 0, 1001},
                {"vxuser", "vxgroup", 0, 1000, 1001}, {"nosuch", nullptr, 217, 0, 0},
                {nullptr, "nosuch", 216, 0, 0},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.user ?: "-") + ":" + (c.group ?: "-"));
                run([&](Manager *, Socket *s) {
                        use_test_users();
                        s->user = c.user ? strdup(c.user) : nullptr;
                        s->group = c.group ? strdup(c.group) : nullptr;
                        add_address_port(s, "/tmp/s/a.sock", SOCK_STREAM);
                        // Has no node whose owner could change. The helper must pass over it, as
                        // it still has to finish with status 0 and reach the ports that follow.
                        add_address_port(s, "@vx-abstract", SOCK_STREAM);
                        add_path_port(s, SOCKET_FIFO, "/tmp/s/fifo");
                        add_path_port(s, SOCKET_MQUEUE, "/vx-owned");
                        ASSERT_EQ(socket_open_fds(s), 0);

                        PidRef helper = PIDREF_NULL;
                        ASSERT_EQ(socket_chown(s, &helper), 0);
                        // With the helper running, a timer must exist too; release_socket() drops
                        // it at the end.
                        EXPECT_NE(s->timer_event_source, nullptr);
                        // The test reaps the helper itself, and by doing so makes sure that its
                        // work is finished before the nodes are looked at.
                        EXPECT_EQ(exit_status_of(helper.pid), c.status);
                        for (const char *node : {"/tmp/s/a.sock", "/tmp/s/fifo", "/tmp/mq/vx-owned"}) {
                                struct stat st = lstat_of(node);
                                EXPECT_EQ(st.st_uid, c.uid) << node;
                                EXPECT_EQ(st.st_gid, c.gid) << node;
                        }
                        // The PID has been reaped, so the unit must stop watching it before the
                        // reference is given up.
                        unit_unwatch_pidref(&s->meta, &helper);
                        pidref_done(&helper);
                });
        }
}

TEST_F(SocketPortTest, OwnershipHelperRefusesANodeSwappedForALink) {
        run([](Manager *, Socket *s) {
                use_test_users();
                // Belongs to root and is where the link will lead. If the helper followed the
                // link, this file would end up owned by 1000.
                vxtest::write_file("/tmp/s/precious", "root's", 0600);
                s->user = strdup("vxuser");
                add_address_port(s, "/tmp/s/a.sock", SOCK_STREAM);
                ASSERT_EQ(socket_open_fds(s), 0);
                // Someone with write access to the directory puts a link where the socket was.
                ASSERT_EQ(unlink("/tmp/s/a.sock"), 0);
                ASSERT_EQ(symlink("/tmp/s/precious", "/tmp/s/a.sock"), 0);

                PidRef helper = PIDREF_NULL;
                ASSERT_EQ(socket_chown(s, &helper), 0);
                // The swap has to end the helper with a failure, not be passed over. The two
                // checks below then show that neither the link's target nor the link itself has
                // changed owner.
                EXPECT_EQ(exit_status_of(helper.pid), 235);
                EXPECT_EQ(lstat_of("/tmp/s/precious").st_uid, 0U);
                EXPECT_EQ(lstat_of("/tmp/s/a.sock").st_uid, 0U);
                unit_unwatch_pidref(&s->meta, &helper);
                pidref_done(&helper);
        });
}

TEST_F(SocketPortTest, WatchesFollowTheOpenPortsAndFlushingEmptiesThem) {
        run([](Manager *, Socket *s) {
                SocketPort *stream = add_address_port(s, "/tmp/s/a.sock", SOCK_STREAM);
                SocketPort *fifo = add_path_port(s, SOCKET_FIFO, "/tmp/s/fifo");
                SocketPort *queue = add_path_port(s, SOCKET_MQUEUE, "/vx-flush");
                ASSERT_EQ(socket_open_fds(s), 0);
                // Added after opening, so it has no descriptor, and watching must skip it without
                // failing.
                SocketPort *closed = add_path_port(s, SOCKET_SPECIAL, "/tmp/s/never-opened");

                ASSERT_EQ(socket_watch_fds(s), 0);
                for (SocketPort *p : {stream, fifo, queue}) {
                        ASSERT_NE(p->event_source, nullptr);
                        int enabled = -1;
                        EXPECT_EQ(vx_event_source_get_enabled(p->event_source, &enabled), 1);
                        const char *d = nullptr;
                        EXPECT_EQ(vx_event_source_get_description(p->event_source, &d), 0);
                        EXPECT_STREQ(d, "socket-port-io");
                }
                EXPECT_EQ(closed->event_source, nullptr);
                // Remembered in order to tell an event source that was switched off from one that
                // was replaced. Reading it after the unwatching below relies on the port still
                // holding it.
                vx_event_source *kept = stream->event_source;
                socket_unwatch_fds(s);
                int enabled = -1;
                EXPECT_EQ(vx_event_source_get_enabled(kept, &enabled), 0);
                ASSERT_EQ(socket_watch_fds(s), 0);
                EXPECT_EQ(stream->event_source, kept); // enabled again, not replaced

                // Pending connections, bytes and messages are thrown away.
                OwnedFd client{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                // Nothing accepts the connection, so it stays queued on the listening socket until
                // it is flushed.
                ASSERT_EQ(connect(client.get(), &stream->address.sockaddr.sa, stream->address.size), 0);
                // Works on the port's own descriptor because the FIFO is opened for writing as
                // well as for reading.
                ASSERT_EQ(write(fifo->fd, "data", 4), 4);
                OwnedFd sender{mq_open("/vx-flush", O_WRONLY | O_CLOEXEC)};
                ASSERT_EQ(mq_send(sender.get(), "m", 1, 0), 0);
                flush_ports(s);
                // The listening socket does not block, so an empty queue shows as EAGAIN. Had the
                // connection survived the flush, this call would return a descriptor.
                EXPECT_EQ(accept4(stream->fd, nullptr, nullptr, SOCK_CLOEXEC), -1);
                EXPECT_EQ(errno, EAGAIN);
                char b;
                // The port's own descriptor counts as a writer, so an empty FIFO gives EAGAIN here
                // and not the 0 of an end of file.
                EXPECT_EQ(read(fifo->fd, &b, 1), -1);
                EXPECT_EQ(errno, EAGAIN);
                struct mq_attr attr = {};
                ASSERT_EQ(mq_getattr(queue->fd, &attr), 0);
                EXPECT_EQ(attr.mq_curmsgs, 0);
        });
}

TEST_F(SocketPortTest, UsbFunctionGetsItsDescriptorsAndEndpoints) {
        run([](Manager *m, Socket *s) {
                // The layout of a FunctionFS mount, whose endpoints are regular files too.
                vxtest::make_dirs("/tmp/usb/ffs");
                // The names are created out of order and with a hidden one among them. The checks
                // below want ep1 before ep2 whatever the directory order, .hidden left out, and
                // ep0 not counted among the endpoints.
                for (const char *name : {"ep0", "ep2", "ep1", ".hidden"})
                        vxtest::write_file(std::string("/tmp/usb/ffs/") + name, "");
                vxtest::write_file("/tmp/usb/descs", "DESCRIPTORS;");
                vxtest::write_file("/tmp/usb/strings", "STRINGS;");
                auto *service = vxtest::make_unit<Service>(m, "demo.service");
                ASSERT_NE(service, nullptr);
                // The port finds the names of its descriptor and string files through this
                // reference to the service.
                unit_ref_set(&s->service, &s->meta, &service->meta);
                SocketPort *p = add_path_port(s, SOCKET_USB_FUNCTION, "/tmp/usb/ffs");

                // Both files or nothing is written.
                service->usb_function_descriptors = strdup("/tmp/usb/descs");
                // Only the descriptors are configured at this point. The error has to come before
                // anything is written, so ep0 must still be empty.
                EXPECT_EQ(socket_open_fds(s), -EINVAL);
                EXPECT_EQ(vxtest::read_file("/tmp/usb/ffs/ep0"), "");

                service->usb_function_strings = strdup("/tmp/usb/strings");
                ASSERT_EQ(socket_open_fds(s), 0);
                // Both files go to the same endpoint, descriptors first and strings after them.
                EXPECT_EQ(vxtest::read_file("/tmp/usb/ffs/ep0"), "DESCRIPTORS;STRINGS;");
                ASSERT_EQ(p->n_auxiliary_fds, 2U);
                EXPECT_EQ(vxtest::fd_target(p->auxiliary_fds[0]), "/tmp/usb/ffs/ep1");
                EXPECT_EQ(vxtest::fd_target(p->auxiliary_fds[1]), "/tmp/usb/ffs/ep2");

                int *fds = nullptr;
                // A port hands over its main descriptor first and then its endpoints: 1 + 2 = 3.
                ASSERT_EQ(socket_collect_fds(s, &fds), 3);
                EXPECT_EQ(fds[0], p->fd);
                EXPECT_EQ(fds[1], p->auxiliary_fds[0]);
                EXPECT_EQ(fds[2], p->auxiliary_fds[1]);
                free(fds);

                socket_close_fds(s);
                EXPECT_EQ(p->auxiliary_fds, nullptr);
                EXPECT_EQ(p->n_auxiliary_fds, 0U);
                // The reference ties two units together and is undone before run() frees the
                // manager.
                unit_ref_unset(&s->service);
        });
}

// The settings are added one after another and not taken back, so each check also shows which one
// wins: accept over the unit's name, and an explicit name over both.
TEST(SocketFdname, NameOfTheHandedOverDescriptors) {
        // A zeroed object is enough here, without a manager or sandbox. Its strings are local
        // arrays, so it must not be given to release_socket().
        Socket s = {};
        char id[] = "web.socket";
        s.meta.id = id;
        EXPECT_STREQ(socket_fdname(&s), "web.socket");
        s.accept = true;
        EXPECT_STREQ(socket_fdname(&s), "connection");
        char name[] = "http";
        s.fdname = name;
        EXPECT_STREQ(socket_fdname(&s), "http");
}

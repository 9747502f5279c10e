// Traffic on socket units of a real manager in a private network namespace: the triggered service
// started on the first connection and followed by the socket, per-connection instances named after
// their connection, and the limits on connections and activations. Clients are the test's own sockets;
// the services are real processes that report what they were handed and answer on the connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "fd-util.h"
#include "files.h"
#include "sandbox.h"
#include "service-machine.h"
#include "service.h"
#include "set.h"
#include "socket-util.h"
#include "socket.h"
#include "vexmora/vx-event.h"

namespace {

// Accepts on fd 3 when handed listening sockets, answers the first line with what it was handed, then
// holds the connection until the client closes it.
constexpr const char *kHelper = R"(import os, socket
s = socket.socket(fileno=3)
if s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
    s, _ = s.accept()
s.setblocking(True)
f = s.makefile("rb")
line = f.readline().decode().strip()
ka = s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE)
s.sendall(("%s %s ka=%d got=%s\n" % (os.environ.get("LISTEN_FDS"), os.environ.get("LISTEN_FDNAMES"), ka, line)).encode())
while f.read(4096):
    pass
)";

// Holds the manager for one test, along with the unit files it loads and the log it writes. The
// manager runs in the test's own process, so jobs, accepts and service exits only make progress
// while one of the run_until() variants or a helper built on them is on the stack. Clients can
// still connect in between, because the kernel queues connections on the listening sockets.
struct Machine : vxtest::ServiceMachine {
        // Base classes are constructed before members, so scratch is ready when this path is built
        // from it.
        std::string helper = scratch / "helper.py";

        Machine() : ServiceMachine(VX_EXECUTOR_PATH) { vxtest::write_file(helper, kHelper); }

        // As the manager's own loop does, what a dead service holds is let go between iterations.
        void run_until(const std::function<bool()> &done, usec_t timeout = 10 * USEC_PER_SEC) {
                // The call is qualified because this method hides the base's; a plain run_until()
                // would call itself. The release queue is dispatched inside the predicate, ahead
                // of done(), so counters such as n_connections are judged after a dead service has
                // let go of its connection.
                ServiceMachine::run_until(
                        [&] {
                                manager_dispatch_release_resources_queue(m);
                                return done();
                        },
                        timeout);
        }

        // The socket with the [Socket] lines, and its service (a template with Accept=yes).
        Socket *socket(const std::string &lines) {
                // This is a plain text search, so the line has to be spelled exactly "Accept=yes".
                // Any other spelling writes x.service instead of the template x@.service that the
                // per-connection instances are made from.
                bool accept = lines.find("Accept=yes") != std::string::npos;
                vxtest::write_file(dir + (accept ? "/x@.service" : "/x.service"),
                                   "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/usr/bin/python3 " + helper +
                                           "\n");
                // DefaultDependencies=no in both units keeps the implicit dependencies out, so the
                // test directory needs no further unit files.
                return load_socket("x.socket", "[Unit]\nDefaultDependencies=no\n[Socket]\n" + lines);
        }

        // Returns null only when the unit does not load; callers check for that with ASSERT_NE. A
        // socket that loads but fails to start is still returned, after a failed expectation that
        // prints the log.
        Socket *listening(const std::string &lines) {
                Socket *s = socket(lines);
                if (!s)
                        return nullptr;
                EXPECT_GE(job(s, JOB_START), 0);
                run_until([&] { return s->state == SOCKET_LISTENING; });
                // The wait above also ends on its timeout, so the state is checked again here
                // rather than assumed.
                EXPECT_EQ(s->state, SOCKET_LISTENING) << log;
                return s;
        }

        // Hides the base's job() so that tests can pass the Socket itself; the Unit embedded in it
        // as meta is what the job is queued for.
        int job(Socket *s, JobType type) { return ServiceMachine::job(&s->meta, type); }

        // Looks the name up among the units the manager has and gives null when there is none,
        // which is how tests tell whether an instance of exactly that name was created.
        Service *unit(const std::string &name) {
                Unit *u = manager_get_unit(m, name.c_str());
                return u ? SERVICE(u) : nullptr;
        }

        // Reloads in process; the units are found again by name.
        Socket *reload() {
                // The unit path is pointed at the test's directory so that the reload reads
                // x.socket and its service from there again. Socket and Service pointers taken
                // before the call must not be used afterwards: take the returned socket and fetch
                // services again with unit().
                EXPECT_EQ(setenv("VEXMORA_UNIT_PATH", dir.c_str(), 1), 0);
                m->objective = MANAGER_RELOAD;
                call([&] { EXPECT_EQ(manager_reload(m), 0); });
                // The objective is MANAGER_RELOAD only for the duration of manager_reload() and
                // goes back to MANAGER_OK before the loop is run again.
                m->objective = MANAGER_OK;
                Unit *u = manager_get_unit(m, "x.socket");
                return u ? SOCKET(u) : nullptr;
        }

        // Searches everything logged so far. A text that an earlier step already produced matches
        // as well, so a test that repeats a step has to clear the log in between.
        bool logged(const std::string &text) const { return log.find(text) != std::string::npos; }

        // Runs the loop until done() holds, waking up also for input on the client fd.
        void run_until_on(int fd, const std::function<bool()> &done) {
                // The client fd belongs to the test and not to the manager, so without this source
                // an answer or a hangup on it would not wake the loop. The callback reads nothing:
                // it only ends the wait so that done() is evaluated again. done() should consume
                // the input, since unread data keeps the source ready.
                vx_event_source *source = nullptr;
                EXPECT_GE(vx_event_add_io(
                                  m->event_loop, &source, fd, EPOLLIN,
                                  [](vx_event_source *, int, uint32_t, void *) { return 0; }, nullptr),
                          0);
                run_until(done);
                // The source goes before returning, while the fd is still open; callers may close
                // the client right afterwards.
                vx_event_source_disable_unref(source);
        }

        // The helper's answer to a line sent on the client, the loop running meanwhile.
        std::string ask(int fd, const std::string &line = "ping") {
                // The helper reads with readline(), so it answers only once the newline has
                // arrived.
                std::string l = line + "\n";
                // The line may be written before any service exists. It waits in the connection's
                // buffer until the helper has been started and reads it.
                EXPECT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
                std::string got;
                run_until_on(fd, [&] {
                        char buf[512];
                        struct pollfd p = {fd, POLLIN, 0};
                        // done() also runs for events that have nothing to do with this client, so
                        // readiness is polled with a zero timeout. A blocking read would stall the
                        // very loop that has to start the service.
                        if (poll(&p, 1, 0) != 1)
                                return false;
                        ssize_t n = read(fd, buf, sizeof(buf));
                        // End of file or an error ends the wait with whatever came so far. A
                        // connection dropped without an answer therefore gives "", which is what
                        // the EXPECT_NE(..., "") checks rule out.
                        if (n <= 0)
                                return true;
                        got.append(buf, static_cast<size_t>(n));
                        // The answer may come in pieces; it is complete at its newline.
                        return got.ends_with("\n");
                });
                return got;
        }

        // Whether the server end of the client fd gets closed while the loop runs.
        bool closed_by_server(int fd) {
                // Stays false when the wait times out, so a connection that is merely idle counts
                // as not closed.
                bool hup = false;
                run_until_on(fd, [&] {
                        char c;
                        struct pollfd p = {fd, POLLIN, 0};
                        // Both an orderly close (read gives 0) and a reset (read gives -1) count
                        // as closed. A byte of data is consumed and the wait goes on.
                        return hup = poll(&p, 1, 0) == 1 && read(fd, &c, 1) <= 0;
                });
                return hup;
        }
};

// A client connected to addr:port (addr of the family), bound to source when given.
OwnedFd tcp_client(int family, const char *addr, uint16_t port, const char *source = nullptr) {
        // a is the address to connect to and b the one to bind to. Only the AF_INET branch fills
        // b, so source goes with AF_INET clients.
        union sockaddr_union a {
        }, b{};
        socklen_t len;
        if (family == AF_INET) {
                a.in = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
                EXPECT_EQ(inet_pton(AF_INET, addr, &a.in.sin_addr), 1);
                // Port 0 lets the kernel pick a free client port, so several clients can bind to
                // the same source address at once.
                b.in = {.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
                if (source) {
                        EXPECT_EQ(inet_pton(AF_INET, source, &b.in.sin_addr), 1);
                }
                len = sizeof(a.in);
        } else {
                a.in6 = {};
                a.in6.sin6_family = AF_INET6;
                a.in6.sin6_port = htons(port);
                EXPECT_EQ(inet_pton(AF_INET6, addr, &a.in6.sin6_addr), 1);
                len = sizeof(a.in6);
        }
        OwnedFd fd{socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        EXPECT_GE(fd.get(), 0);
        if (source) {
                EXPECT_EQ(bind(fd.get(), &b.sa, sizeof(b.in)), 0) << strerror(errno);
        }
        // The kernel completes the handshake for a listening socket without the manager's help, so
        // this blocking connect returns although the loop is not running. It also succeeds for a
        // connection the manager will refuse; the refusal only shows later, as a close.
        EXPECT_EQ(connect(fd.get(), &a.sa, len), 0) << addr << ": " << strerror(errno);
        return fd;
}

// The client port of a connected socket, in host order.
unsigned local_port(int fd) {
        // The union is large enough for either family, and the family the kernel fills in decides
        // which port field is read. Tests append the result to the expected instance name, where
        // this port is the remote end seen from the service.
        union sockaddr_union a {};
        socklen_t len = sizeof(a);
        EXPECT_EQ(getsockname(fd, &a.sa, &len), 0);
        return ntohs(a.sa.sa_family == AF_INET ? a.in.sin_port : a.in6.sin6_port);
}

// A client of the AF_UNIX path connected by a process of uid (its credentials are the connection's);
// its pid is stored in *pid.
OwnedFd unix_client_as(const std::string &path, uid_t uid, pid_t *pid) {
        // The kernel records a unix connection's credentials at connect(), so a child with the
        // wanted uid has to make that call. The connected fd comes back over this socket pair and
        // stays usable after the child is gone.
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
        pid_t child = fork();
        if (child == 0) {
                // The group ids change first: once the uid is no longer 0, the process may not set
                // them any more.
                if (setresgid(uid, uid, uid) < 0 || setresuid(uid, uid, uid) < 0)
                        vxtest::exit_child(2);
                union sockaddr_union a {};
                a.un.sun_family = AF_UNIX;
                // The union is zeroed and at most size - 1 bytes are copied, so the path stays
                // terminated.
                strncpy(a.un.sun_path, path.c_str(), sizeof(a.un.sun_path) - 1);
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0 || connect(fd, &a.sa, sizeof(a.un)) < 0 || send_one_fd(pair[1], fd, 0) < 0)
                        vxtest::exit_child(1);
                vxtest::exit_child(0);
        }
        close(pair[1]);
        OwnedFd fd{receive_one_fd(pair[0], 0)};
        close(pair[0]);
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        // A child that could not switch ids exits with 2, one that could not connect or send the
        // fd with 1; either makes this fail.
        EXPECT_EQ(status, 0);
        *pid = child;
        return fd;
}

// Covers Accept=no, where one service takes over the listening sockets themselves and the socket
// unit moves between listening and running along with it.
TEST(SocketAcceptNo, FirstConnectionStartsTheServiceWhichTheSocketFollows) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Socket *s =
                        mc.listening("ListenStream=127.0.0.1:7001\nListenStream=/tmp/x.sock\nFileDescriptorName=web\n");
                ASSERT_NE(s, nullptr);
                // The service is already loaded along with its socket, before any client has
                // connected.
                Service *svc = mc.unit("x.service");
                ASSERT_NE(svc, nullptr);

                OwnedFd c = tcp_client(AF_INET, "127.0.0.1", 7001);
                // "2 web:web" stands for two fds, one per ListenStream= line, both carrying the
                // name from FileDescriptorName=. The client uses the TCP address, which is listed
                // first, because the helper accepts on fd 3 only.
                EXPECT_EQ(mc.ask(c.get()), "2 web:web ka=0 got=ping\n") << mc.log;
                EXPECT_EQ(s->state, SOCKET_RUNNING);
                EXPECT_EQ(svc->state, SERVICE_RUNNING);
                // Ports are not watched while running: more traffic starts nothing.
                for (SocketPort *p = s->ports; p; p = p->next)
                        EXPECT_EQ(vx_event_source_get_enabled(p->event_source, nullptr), 0);

                // The service runs already: a further trigger queues no second start.
                mc.call([&] {
                        // Puts the socket back to listening by hand while its service still runs,
                        // to reach the trigger path a second time. -EBADF stands in the place of a
                        // connection fd, as there is none to hand over with Accept=no.
                        s->state = SOCKET_LISTENING;
                        socket_enter_running(s, -EBADF);
                });
                EXPECT_EQ(svc->meta.job, nullptr);
                EXPECT_EQ(s->state, SOCKET_RUNNING);

                // Closing the client ends the helper's read loop, so the helper exits and the
                // service with it. The socket then returns to listening.
                c.reset();
                mc.run_until([&] { return s->state == SOCKET_LISTENING; });
                EXPECT_EQ(s->state, SOCKET_LISTENING) << mc.log;
                EXPECT_TRUE(mc.logged("x.socket: Changed listening -> running")) << mc.log;
                EXPECT_TRUE(mc.logged("x.socket: Changed running -> listening")) << mc.log;

                // And the next connection starts it again.
                c = tcp_client(AF_INET, "127.0.0.1", 7001);
                EXPECT_EQ(mc.ask(c.get(), "again"), "2 web:web ka=0 got=again\n") << mc.log;
                c.reset();
                mc.run_until([&] { return s->state == SOCKET_LISTENING && svc->state == SERVICE_DEAD; });
        });
}

TEST(SocketAcceptYes, InstancesAreNamedAfterTheirConnection) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string path = "/tmp/x.sock"; // where any uid reaches it
                // BindIPv6Only=both lets the [::]:7003 port take IPv4 clients too. Their addresses
                // arrive mapped into IPv6, yet the expected names show them as plain 127.0.0.1.
                Socket *s = mc.listening("Accept=yes\nKeepAlive=yes\nListenStream=127.0.0.1:7002\n"
                                         "ListenStream=[::]:7003\nBindIPv6Only=both\nListenStream=[::1]:7004\n"
                                         "ListenStream=" +
                                         path + "\n");
                ASSERT_NE(s, nullptr);

                struct Case {
                        int family;
                        const char *addr;
                        uint16_t port;
                        std::string instance; // with the client's port appended
                };
                // The order matters: each name starts with the number of connections accepted
                // before it, so moving or inserting a case changes the expected prefixes.
                const std::vector<Case> cases = {
                        {AF_INET, "127.0.0.1", 7002, "0-127.0.0.1:7002-127.0.0.1:"},
                        {AF_INET6, "::ffff:127.0.0.1", 7003, "1-127.0.0.1:7003-127.0.0.1:"},
                        {AF_INET, "127.0.0.1", 7003, "2-127.0.0.1:7003-127.0.0.1:"},
                        {AF_INET6, "::1", 7004, "3-::1:7004-::1:"},
                };
                std::vector<OwnedFd> clients;
                for (const Case &c : cases) {
                        OwnedFd fd = tcp_client(c.family, c.addr, c.port);
                        // The listening socket's options hold for the connection too.
                        EXPECT_EQ(mc.ask(fd.get()), "1 connection ka=1 got=ping\n") << c.addr << mc.log;
                        std::string name = "x@" + c.instance + std::to_string(local_port(fd.get())) + ".service";
                        Service *i = mc.unit(name);
                        EXPECT_TRUE(i && i->state == SERVICE_RUNNING) << name << "\n" << mc.log;
                        // The clients are kept open, since closing one would end its instance and
                        // lower n_connections, which is expected to be 5 further down.
                        clients.push_back(std::move(fd));
                }

                pid_t pid;
                OwnedFd u = unix_client_as(path, 1000, &pid);
                EXPECT_EQ(mc.ask(u.get()), "1 connection ka=1 got=ping\n") << mc.log;
                // This is the fifth connection, hence the number 4. The child has exited by now,
                // but its pid and uid remain the connection's credentials.
                EXPECT_NE(mc.unit("x@4-" + std::to_string(pid) + "-1000.service"), nullptr) << mc.log;

                // With Accept=yes the socket keeps listening while instances run; it does not go
                // to running as it does with Accept=no.
                EXPECT_EQ(s->state, SOCKET_LISTENING);
                EXPECT_EQ(s->n_accepted, 5u);
                EXPECT_EQ(s->n_connections, 5u);
                clients.clear();
                u.reset();
                mc.run_until([&] { return s->n_connections == 0; });
                EXPECT_EQ(s->n_connections, 0u) << mc.log;
                EXPECT_TRUE(mc.logged("One connection closed, 0 left.")) << mc.log;
        });
}

TEST(SocketAcceptLimits, ConnectionsBeyondTheLimitsAreRefused) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Socket *s = mc.listening("Accept=yes\nMaxConnections=2\nListenStream=127.0.0.1:7005\n");
                ASSERT_NE(s, nullptr);
                OwnedFd a = tcp_client(AF_INET, "127.0.0.1", 7005), b = tcp_client(AF_INET, "127.0.0.1", 7005);
                // Waiting for both answers makes sure that both connections are accepted and
                // counted before the third one arrives.
                EXPECT_NE(mc.ask(a.get()), "");
                EXPECT_NE(mc.ask(b.get()), "");

                OwnedFd c = tcp_client(AF_INET, "127.0.0.1", 7005);
                EXPECT_TRUE(mc.closed_by_server(c.get()));
                EXPECT_TRUE(mc.logged("Too many incoming connections (2), dropping connection.")) << mc.log;
                EXPECT_EQ(s->n_refused, 1u);
                // A refused connection raises n_refused only and takes no number in n_accepted.
                EXPECT_EQ(s->n_accepted, 2u);

                a.reset();
                // The freed slot has to be counted before the next client connects; otherwise that
                // client could still meet the limit of 2 and be dropped.
                mc.run_until([&] { return s->n_connections == 1; });
                EXPECT_TRUE(mc.logged("One connection closed, 1 left.")) << mc.log;
                c = tcp_client(AF_INET, "127.0.0.1", 7005);
                EXPECT_NE(mc.ask(c.get()), "") << mc.log;
                EXPECT_EQ(s->n_accepted, 3u);
                EXPECT_EQ(s->n_refused, 1u);
        });
}

// A source is the IP address for TCP and the uid for AF_UNIX, and each source is held to the limit
// of 1 separately.
TEST(SocketAcceptLimits, PerSourceLimitCountsAddressesAndUids) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string path = "/tmp/x.sock"; // where any uid reaches it
                Socket *s = mc.listening("Accept=yes\nMaxConnectionsPerSource=1\nListenStream=127.0.0.1:7006\n"
                                         "ListenStream=" +
                                         path + "\n");
                ASSERT_NE(s, nullptr);

                OwnedFd a = tcp_client(AF_INET, "127.0.0.1", 7006, "127.0.0.1");
                EXPECT_NE(mc.ask(a.get()), "");
                // Another port of the same address is the same source; another address is not.
                OwnedFd same = tcp_client(AF_INET, "127.0.0.1", 7006, "127.0.0.1");
                EXPECT_TRUE(mc.closed_by_server(same.get()));
                // The number in this message includes the refused connection: one is held, the
                // limit is 1, and the text says 2.
                EXPECT_TRUE(mc.logged("Too many incoming connections (2) from source 127.0.0.1, dropping connection."))
                        << mc.log;
                OwnedFd other = tcp_client(AF_INET, "127.0.0.1", 7006, "127.0.0.2");
                EXPECT_NE(mc.ask(other.get()), "") << mc.log;

                pid_t pid;
                OwnedFd u1 = unix_client_as(path, 1000, &pid);
                EXPECT_NE(mc.ask(u1.get()), "");
                OwnedFd u2 = unix_client_as(path, 1000, &pid);
                EXPECT_TRUE(mc.closed_by_server(u2.get()));
                EXPECT_TRUE(mc.logged("from source UID 1000, dropping connection.")) << mc.log;
                OwnedFd root = unix_client_as(path, 0, &pid);
                EXPECT_NE(mc.ask(root.get()), "");
                // The refused ones are same and u2. That leaves a, other, u1 and root, four
                // connections from four different sources, so there are four peers as well.
                EXPECT_EQ(s->n_refused, 2u);
                EXPECT_EQ(s->n_connections, 4u);
                EXPECT_EQ(set_size(s->peers_by_address), 4u);

                // The peers go with their last connection.
                a.reset(), other.reset(), u1.reset(), root.reset();
                mc.run_until([&] { return s->n_connections == 0; });
                EXPECT_EQ(set_size(s->peers_by_address), 0u) << mc.log;
        });
}

// Covers a client that is gone before its connection is taken off the queue: no instance, no
// counter and no failure may come of it.
TEST(SocketAcceptLimits, ResetBeforeTheNameIsFormedChangesNothing) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The socket is only loaded here and not started, because each round sets the
                // limit in the field and then does its own start and stop.
                Socket *s = mc.socket("Accept=yes\nListenStream=127.0.0.1:7007\n");
                ASSERT_NE(s, nullptr);
                // The name is formed either while counting the peer or while naming the instance.
                for (unsigned per_source : {0u, 1u}) {
                        SCOPED_TRACE(per_source);
                        s->max_connections_per_source = per_source;
                        EXPECT_GE(mc.job(s, JOB_START), 0);
                        mc.run_until([&] { return s->state == SOCKET_LISTENING; });
                        ASSERT_EQ(s->state, SOCKET_LISTENING) << mc.log;
                        {
                                OwnedFd c = tcp_client(AF_INET, "127.0.0.1", 7007);
                                // Lingering with a time of 0 makes the close at the end of this
                                // block send a reset, so the connection is already dead while it
                                // waits in the queue. The loop must not run inside the block, or
                                // the connection would be accepted while still intact.
                                struct linger l = {1, 0};
                                ASSERT_EQ(setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &l, sizeof(l)), 0);
                        }
                        // Until the connection is taken off the queue.
                        mc.run_until([&] {
                                // A listening socket polls readable as long as a connection is
                                // queued, so 0 means that the queue is empty. The fd is looked up
                                // afresh each time because the port is opened again in each round.
                                struct pollfd p = {s->ports->fd, POLLIN, 0};
                                return poll(&p, 1, 0) == 0;
                        });
                        EXPECT_TRUE(mc.logged(per_source ? "getpeername() failed"
                                                         : "assuming aborted connection attempt, ignoring."))
                                << mc.log;
                        EXPECT_EQ(s->state, SOCKET_LISTENING) << mc.log;
                        EXPECT_EQ(s->n_accepted, 0u);
                        EXPECT_EQ(s->n_refused, 0u);
                        EXPECT_EQ(s->n_connections, 0u);
                        EXPECT_EQ(s->result, SOCKET_SUCCESS);
                        EXPECT_GE(mc.job(s, JOB_STOP), 0);
                        mc.run_until([&] { return s->state == SOCKET_DEAD; });
                        // Without this the second round could find messages left over from the
                        // first.
                        mc.log.clear();
                }
        });
}

TEST(SocketAcceptLimits, TriggerLimitStopsTheSocket) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // The interval of an hour keeps the burst of 2 from being renewed while the test
                // runs, however slow the machine is.
                Socket *s = mc.listening("Accept=yes\nTriggerLimitIntervalSec=1h\nTriggerLimitBurst=2\n"
                                         "ListenStream=127.0.0.1:7008\n");
                ASSERT_NE(s, nullptr);
                std::vector<OwnedFd> clients;
                for (int i = 0; i < 2; i++) {
                        clients.push_back(tcp_client(AF_INET, "127.0.0.1", 7008));
                        EXPECT_NE(mc.ask(clients.back().get()), "");
                }
                OwnedFd third = tcp_client(AF_INET, "127.0.0.1", 7008);
                mc.run_until([&] { return s->state != SOCKET_LISTENING; });
                EXPECT_TRUE(mc.logged("Trigger limit hit, refusing further activation.")) << mc.log;
                // The result is already set when the socket leaves listening, while SOCKET_FAILED
                // is reached only after stopping is done, hence the second wait below.
                EXPECT_EQ(s->result, SOCKET_FAILURE_TRIGGER_LIMIT_HIT);
                EXPECT_EQ(s->n_refused, 1u);
                EXPECT_EQ(s->n_accepted, 2u);
                mc.run_until([&] { return s->state == SOCKET_FAILED; });
                EXPECT_EQ(s->state, SOCKET_FAILED) << mc.log;
        });
}

// The instance keeps its connection, its peer and its hold on the socket after the socket stopped.
TEST(SocketAcceptYes, InstanceOutlivesItsSocket) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Socket *s = mc.listening("Accept=yes\nMaxConnectionsPerSource=4\nListenStream=127.0.0.1:7009\n");
                ASSERT_NE(s, nullptr);
                OwnedFd c = tcp_client(AF_INET, "127.0.0.1", 7009);
                EXPECT_NE(mc.ask(c.get()), "");
                Service *i =
                        mc.unit("x@0-127.0.0.1:7009-127.0.0.1:" + std::to_string(local_port(c.get())) + ".service");
                ASSERT_NE(i, nullptr);
                // The peer is tracked here because MaxConnectionsPerSource= is set; the limit of 4
                // is high enough not to interfere.
                ASSERT_NE(i->socket_peer, nullptr);

                EXPECT_EQ(mc.job(s, JOB_STOP), 0);
                mc.run_until([&] { return s->state == SOCKET_DEAD; });
                EXPECT_EQ(s->state, SOCKET_DEAD) << mc.log;
                // The running instance still refers to the socket, so the stopped unit must not be
                // collected yet. After the instance has died, the same check turns true.
                EXPECT_FALSE(socket_may_gc(&s->meta));
                EXPECT_EQ(i->state, SERVICE_RUNNING);

                struct pollfd p = {c.get(), POLLIN, 0};
                EXPECT_EQ(poll(&p, 1, 0), 0); // still held open by the instance
                c.reset();
                mc.run_until([&] { return i->state == SERVICE_DEAD; });
                EXPECT_EQ(s->n_connections, 0u) << mc.log;
                EXPECT_TRUE(socket_may_gc(&s->meta));
        });
}

// A port that keeps being ready is paused once it was dispatched PollLimitBurst= times within the interval,
// and picked up again when the interval is over.
TEST(SocketAcceptLimits, PollLimitPausesThePort) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // One second is long enough to observe the pause and well within the ten seconds
                // that run_until() waits by default.
                Socket *s = mc.listening("Accept=yes\nPollLimitIntervalSec=1s\nPollLimitBurst=2\n"
                                         "ListenStream=127.0.0.1:7010\n");
                ASSERT_NE(s, nullptr);
                // All three connect before the loop runs again, so they are queued together and
                // the port is still ready after two dispatches.
                std::vector<OwnedFd> clients;
                for (int i = 0; i < 3; i++)
                        clients.push_back(tcp_client(AF_INET, "127.0.0.1", 7010));
                vx_event_source *source = s->ports->event_source;
                mc.run_until([&] { return vx_event_source_is_ratelimited(source) > 0; });
                ASSERT_GT(vx_event_source_is_ratelimited(source), 0) << mc.log;
                // Each dispatch takes one connection, so the burst of 2 leaves the third in the
                // queue.
                EXPECT_EQ(s->n_accepted, 2u);
                struct pollfd p = {s->ports->fd, POLLIN, 0};
                EXPECT_EQ(poll(&p, 1, 0), 1) << "the third connection should wait in the queue";
                EXPECT_EQ(s->state, SOCKET_LISTENING);

                // The third client is asked first: its answer can only come once the port has been
                // picked up again. The first two have instances already, which wait for their line
                // until the end.
                EXPECT_NE(mc.ask(clients[2].get()), "") << mc.log;
                EXPECT_EQ(s->n_accepted, 3u);
                EXPECT_EQ(vx_event_source_is_ratelimited(source), 0);
                for (int i = 0; i < 2; i++)
                        EXPECT_NE(mc.ask(clients[i].get()), "") << mc.log;
        });
}

// Peers are not in the serialized state: an instance counts its connection again after a reload, so the
// per-source limit still holds and the peer goes with its instance.
TEST(SocketAcceptLimits, PerSourceCountSurvivesAReload) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                Socket *s = mc.listening("Accept=yes\nMaxConnectionsPerSource=1\nListenStream=127.0.0.1:7011\n");
                ASSERT_NE(s, nullptr);
                OwnedFd a = tcp_client(AF_INET, "127.0.0.1", 7011);
                EXPECT_NE(mc.ask(a.get()), "");
                // The name is worked out before the reload and used after it to show that the very
                // same instance is still there.
                std::string name = "x@0-127.0.0.1:7011-127.0.0.1:" + std::to_string(local_port(a.get())) + ".service";

                // The old pointer is replaced at once; the instance is likewise looked up again by
                // name below.
                s = mc.reload();
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(s->state, SOCKET_LISTENING) << mc.log;
                Service *i = mc.unit(name);
                ASSERT_NE(i, nullptr) << mc.log;
                EXPECT_EQ(i->state, SERVICE_RUNNING);
                ASSERT_NE(i->socket_peer, nullptr) << mc.log;
                EXPECT_EQ(set_size(s->peers_by_address), 1u);

                OwnedFd same = tcp_client(AF_INET, "127.0.0.1", 7011);
                EXPECT_TRUE(mc.closed_by_server(same.get()));
                EXPECT_TRUE(mc.logged("Too many incoming connections (2) from source 127.0.0.1, dropping connection."))
                        << mc.log;
                struct pollfd p = {a.get(), POLLIN, 0};
                // A poll result of 0 means neither data nor a hangup, so the first client's
                // connection came through both the reload and the refusal of the second client.
                EXPECT_EQ(poll(&p, 1, 0), 0) << "the instance let its connection go";

                a.reset();
                mc.run_until([&] { return set_size(s->peers_by_address) == 0; });
                EXPECT_EQ(set_size(s->peers_by_address), 0u) << mc.log;
        });
}

} // namespace

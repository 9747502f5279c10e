// Authentication and the socket transport: both sides of the line exchange (against dbus-daemon,
// GLib and dbus-python as well), whole messages with their descriptors, and waiting for a socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bus-message.h"
#include "bus-socket.h"
#include "dbus-broker.h"
#include "fd-util.h"
#include "hex.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "vx-bus-private.h"

namespace {

using vxtest::to_hex;

// ok_line spells these bytes in hex, so the two must change together.
const vx_id128_t server_id = {
        {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
// Without its line end this is 3 + 32 = 35 characters, a length the transport program test relies
// on when it cuts the line.
const std::string ok_line = "OK 0123456789abcdef0123456789abcdef\r\n";
const std::string other_ok_line = "OK fedcba9876543210fedcba9876543210\r\n";

// The directory being read is itself an open descriptor and is counted as well. That extra one is
// in each result, so compare two counts and don't read meaning into a single one.
size_t count_fds() {
        size_t n = 0;
        for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
                n++;
        return n;
}

// Waits until one of the connection's descriptors is ready for what the next step needs.
void wait_for(vx_bus *b, bool want_write) {
        struct pollfd p[2] = {{b->input_fd, POLLIN, 0},
                              {b->output_fd, static_cast<short>(want_write ? POLLOUT : 0), 0}};
        // The time limit turns a hang into a failure. ASSERT_GT returns from the function it
        // stands in, which therefore has to be void.
        ASSERT_GT(poll(p, b->output_fd == b->input_fd ? 1 : 2, 10000), 0) << "nothing happened within 10 s";
}

// Runs authentication to its end; the step's error, or 0.
int authenticate(vx_bus *b) {
        // A step returns a positive number when it got somewhere, 0 when it would block and a
        // negative error otherwise. Success is the state moving on, to BUS_RUNNING or, for a bus
        // client, to BUS_HELLO, so callers check which one they got.
        while (b->state == BUS_AUTHENTICATING) {
                int r = bus_socket_process_authenticating(b);
                if (r < 0)
                        return r;
                if (r == 0)
                        wait_for(b, bus_socket_auth_needs_write(b));
        }
        return 0;
}

// idx is the number of bytes already written. The transport advances it, so a write that took just
// part of the message is resumed where it stopped.
int write_message(vx_bus *b, vx_bus_message *m, unsigned *n_writes = nullptr) {
        size_t idx = 0;
        while (idx < BUS_MESSAGE_SIZE(m)) {
                int r = bus_socket_write_message(b, m, &idx);
                if (r < 0)
                        return r;
                if (r == 0)
                        wait_for(b, true);
                else if (n_writes)
                        (*n_writes)++;
        }
        return 0;
}

// The first message of the read queue, taken out of it.
OwnedBusMessage pop(vx_bus *b) {
        // Our own reference has to come before the queue's is dropped, or the message could be
        // freed in between. The queue must not be empty, as its first slot is read without a
        // check.
        vx_bus_message *m = vx_bus_message_ref(b->rqueue[0]);
        bus_message_unref_queued(b->rqueue[0], b);
        // The size is decremented before it is used as the count: with three queued messages it
        // becomes 2, and the two remaining pointers move down.
        memmove(b->rqueue, b->rqueue + 1, sizeof(vx_bus_message *) * --b->rqueue_size);
        return OwnedBusMessage{m};
}

// Reads until a message is queued and hands it out; the read error, or 0.
int read_message(vx_bus *b, OwnedBusMessage &ret) {
        // A message that is already queued is returned without touching the socket. A positive
        // result from the transport means that bytes arrived, not that a message is complete, so
        // the loop looks at the queue instead.
        while (b->rqueue_size == 0) {
                int r = bus_socket_read_message(b);
                if (r < 0)
                        return r;
                if (r == 0)
                        wait_for(b, false);
        }
        ret = pop(b);
        return 0;
}

// Returns what is in the socket at this moment. With MSG_DONTWAIT the loop ends on an empty buffer
// as well as on end of stream, so call it after the other side has written.
std::string recv_all(int fd) {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
                s.append(buf, static_cast<size_t>(n));
        return s;
}

// One send has to take the whole string, so the text must fit the socket buffer. The length comes
// from the string, which lets it contain NUL bytes, and MSG_NOSIGNAL turns a closed peer into a
// failed check instead of a fatal SIGPIPE.
void send_all(int fd, const std::string &s) {
        ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Sends bytes with descriptors attached to them.
void send_with_fds(int fd, const void *p, size_t n, const int *fds, size_t n_fds) {
        // iovec has no const variant; sendmsg() does not write to the buffer.
        struct iovec iov = {const_cast<void *>(p), n};
        // The buffer needs CMSG_SPACE, which includes the trailing padding. For one descriptor on
        // a 64-bit system that is 24 bytes, against 20 for CMSG_LEN.
        std::vector<uint8_t> control(CMSG_SPACE(sizeof(int) * n_fds));
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control.data();
        mh.msg_controllen = control.size();
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The kernel works out the number of descriptors from this length. With CMSG_SPACE here, a
        // single descriptor would count as two, and the zeroed padding would be sent as descriptor
        // 0.
        c->cmsg_len = CMSG_LEN(sizeof(int) * n_fds);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * n_fds);
        // At least one byte of data has to go along, since a stream socket does not carry
        // descriptors by themselves. The receiver gets duplicates, and the caller keeps its own
        // descriptors.
        ASSERT_EQ(sendmsg(fd, &mh, MSG_NOSIGNAL), static_cast<ssize_t>(n));
}

// By convention a is handed to the connection under test and b stays with the test as the far end.
struct SocketPair {
        OwnedFd a, b;
        SocketPair() {
                int s[2];
                // A constructor cannot use the ASSERT macros, because they return a value-less
                // return from a function.
                EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
                a.reset(s[0]);
                b.reset(s[1]);
        }
};

// The defaults describe a client that wants descriptor passing and takes whichever server ID it is
// told.
struct BusOptions {
        bool server = false;
        bool anonymous = false;
        bool accept_fds = true;
        // Used for clients only: authentication fails if the server announces a different ID.
        vx_id128_t expect_id = {};
};

// A started connection on fd; authentication has begun (a client's request is written).
OwnedBus bus_on_fd(int fd, const BusOptions &o) {
        OwnedBus b;
        EXPECT_EQ(vx_bus_new(b.put()), 0);
        // One socket serves both directions, and the connection takes it over, which is why
        // callers pass TAKE_FD().
        EXPECT_EQ(vx_bus_set_fd(b.get(), fd, fd), 0);
        if (o.server) {
                EXPECT_EQ(vx_bus_set_server(b.get(), 1, server_id), 0);
        } else
                b.get()->server_id = o.expect_id;
        // These settings shape the request that a client writes from within vx_bus_start(), so
        // they have to be made before it.
        EXPECT_EQ(vx_bus_set_anonymous(b.get(), o.anonymous), 0);
        EXPECT_EQ(vx_bus_negotiate_fds(b.get(), o.accept_fds), 0);
        EXPECT_EQ(vx_bus_start(b.get()), 0);
        return b;
}

// A server connection that a raw client on the other end of a socket pair authenticated with.
struct RawClient {
        SocketPair pair;
        // Declared after the pair, so it is destroyed first, while the far end is still open.
        OwnedBus server;
        explicit RawClient(bool fds) {
                server = bus_on_fd(TAKE_FD(pair.a), {.server = true});
                // The text starts with a NUL byte, so its length must be given or the string would
                // come out empty: 1 + 15 for the AUTH line + 6 for DATA = 22. The client does not
                // wait for replies and sends everything up to BEGIN at once.
                send_all(pair.b.get(), std::string("\0AUTH EXTERNAL\r\nDATA\r\n", 22) +
                                               (fds ? "NEGOTIATE_UNIX_FD\r\n" : "") + "BEGIN\r\n");
                EXPECT_EQ(authenticate(server.get()), 0);
                EXPECT_EQ(server.get()->state, BUS_RUNNING);
                EXPECT_EQ(server.get()->fds_negotiated, fds);
                (void) recv_all(pair.b.get());
        }
};

// A client connection whose server is played by the test on the other end.
struct RawServer {
        SocketPair pair;
        OwnedBus client;
        explicit RawServer(bool fds) {
                client = bus_on_fd(TAKE_FD(pair.a), {});
                // There is one reply for each request line in order: DATA for AUTH EXTERNAL, OK
                // for the empty DATA, and the last one for NEGOTIATE_UNIX_FD, which the default
                // options make the client send. BEGIN gets no reply. The answers may lie in the
                // socket before the client looks for them.
                send_all(pair.b.get(), "DATA\r\n" + ok_line + (fds ? "AGREE_UNIX_FD\r\n" : "ERROR\r\n"));
                EXPECT_EQ(authenticate(client.get()), 0);
                EXPECT_EQ(client.get()->state, BUS_RUNNING);
                (void) recv_all(pair.b.get());
        }
};

// A connection that only builds messages: nothing is connected behind it.
OwnedBus message_factory() {
        OwnedBus b;
        EXPECT_EQ(vx_bus_new(b.put()), 0);
        // No authentication runs here, so its outcome is set by hand. Descriptor passing is
        // included because make_call() appends 'h' arguments to messages of this connection.
        b.get()->state = BUS_RUNNING;
        b.get()->fds_negotiated = true;
        return b;
}

// A negative fd gives a call without arguments. There is no destination, as these messages go
// straight to the peer and not through a broker.
OwnedBusMessage make_call(vx_bus *b, const char *member, int fd = -EBADF, uint64_t cookie = 1) {
        OwnedBusMessage m;
        EXPECT_EQ(vx_bus_message_new_method_call(b, m.put(), nullptr, "/org/example", "org.example.Test", member), 0);
        if (fd >= 0) {
                EXPECT_GE(vx_bus_message_append(m.get(), "h", fd), 0);
        }
        // Sealing comes last: it fixes the cookie and completes the message, after which it can be
        // written or turned into bytes.
        EXPECT_EQ(vx_bus_message_seal(m.get(), cookie, 0), 0);
        return m;
}

// The bytes as they go over the wire. Descriptors are not among them: a message with an 'h'
// argument carries just an index, and the test has to attach the descriptor with send_with_fds().
std::string blob(vx_bus_message *m) {
        void *p;
        size_t n;
        EXPECT_EQ(bus_message_get_blob(m, &p, &n), 0);
        // The explicit length keeps the NUL bytes that a binary message is full of.
        std::string s(static_cast<char *>(p), n);
        free(p);
        return s;
}

// Tells whether two descriptors refer to the same file when their numbers differ. Inode numbers
// are unique within one file system, so compare files that live on the same one.
ino_t inode_of(int fd) {
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        return st.st_ino;
}

// The server side: each input after the NUL byte and the replies it gets.
struct ServerCase {
        const char *name;
        std::string input;
        bool anonymous;
        bool accept_fds;
        // All replies joined together, so an extra or missing line fails the comparison too.
        std::string reply;
};

TEST(BusSocketAuth, ServerAnswersEachLine) {
        // EXTERNAL carries the uid as the hex form of its decimal text: 1000 becomes 31303030.
        std::string own_uid = to_hex(std::to_string(getuid()));
        std::string other_uid = to_hex(std::to_string(getuid() + 1000));
        // An EXTERNAL request without an identity is answered by DATA, and an empty DATA then
        // accepts whoever the socket says the peer is. A known mechanism that fails gets a bare
        // REJECTED, while an unknown one gets the list of mechanisms. The token 303 has an odd
        // number of digits and cannot be whole bytes. After CANCEL the exchange starts over, so
        // the BEGIN behind it is an error.
        const ServerCase cases[] = {
                {"bare external", "AUTH EXTERNAL\r\n", false, true, "DATA\r\n"},
                {"external then data", "AUTH EXTERNAL\r\nDATA\r\n", false, true, "DATA\r\n" + ok_line},
                {"own uid", "AUTH EXTERNAL " + own_uid + "\r\n", false, true, ok_line},
                {"other uid", "AUTH EXTERNAL " + other_uid + "\r\n", false, true, "REJECTED\r\n"},
                {"other uid, anonymous server", "AUTH EXTERNAL " + other_uid + "\r\n", true, true, ok_line},
                {"odd token", "AUTH EXTERNAL 303\r\n", false, true, "REJECTED\r\n"},
                {"other mechanism", "AUTH KERBEROS_V4\r\n", false, true, "REJECTED EXTERNAL ANONYMOUS\r\n"},
                {"cookie mechanism", "AUTH DBUS_COOKIE_SHA1 31\r\n", false, true, "REJECTED EXTERNAL ANONYMOUS\r\n"},
                {"bare auth", "AUTH\r\n", false, true, "REJECTED EXTERNAL ANONYMOUS\r\n"},
                {"anonymous refused", "AUTH ANONYMOUS\r\n", false, true, "REJECTED\r\n"},
                {"anonymous with trace", "AUTH ANONYMOUS 616e6f6e796d6f7573\r\n", true, true, ok_line},
                {"begin first", "BEGIN\r\n", false, true, "ERROR\r\n"},
                {"negotiate first", "NEGOTIATE_UNIX_FD\r\n", false, true, "ERROR\r\n"},
                {"negotiate agreed", "AUTH EXTERNAL\r\nNEGOTIATE_UNIX_FD\r\n", false, true,
                 "DATA\r\nAGREE_UNIX_FD\r\n"},
                {"negotiate unwanted", "AUTH EXTERNAL\r\nNEGOTIATE_UNIX_FD\r\n", false, false, "DATA\r\nERROR\r\n"},
                {"data first", "DATA\r\n", false, true, "ERROR\r\n"},
                {"cancel", "AUTH EXTERNAL\r\nCANCEL\r\nBEGIN\r\n", false, true, "DATA\r\nREJECTED\r\nERROR\r\n"},
                {"unknown", "HELLO\r\n", false, true, "ERROR\r\n"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                SocketPair p;
                OwnedBus b =
                        bus_on_fd(TAKE_FD(p.a), {.server = true, .anonymous = c.anonymous, .accept_fds = c.accept_fds});
                // A string literal would stop at the NUL, so it is added as a counted character.
                send_all(p.b.get(), std::string(1, '\0') + c.input);
                int r;
                // No waiting is needed: all input is in the socket already, and 0 means that it is
                // used up. No case ends in an accepted BEGIN, so the state must still be
                // authenticating afterwards.
                while ((r = bus_socket_process_authenticating(b.get())) > 0)
                        ;
                EXPECT_EQ(r, 0);
                EXPECT_EQ(b.get()->state, BUS_AUTHENTICATING);
                EXPECT_EQ(recv_all(p.b.get()), c.reply);
        }
}

TEST(BusSocketAuth, ServerRefusesStreamWithoutNul) {
        SocketPair p;
        OwnedBus b = bus_on_fd(TAKE_FD(p.a), {.server = true});
        // The first byte decides; the server does not wait for a complete line before it gives up.
        send_all(p.b.get(), "A");
        EXPECT_EQ(bus_socket_process_authenticating(b.get()), -EIO);
}

TEST(BusSocketAuth, ServerKeepsMessageBytesAfterBegin) {
        OwnedBus f = message_factory();
        OwnedBusMessage m = make_call(f.get(), "AfterBegin");
        SocketPair p;
        OwnedBus b = bus_on_fd(TAKE_FD(p.a), {.server = true});
        // The prefix is 1 + 15 + 6 + 7 = 29 bytes. The message follows in the same send, so the
        // server may read it together with the BEGIN line.
        send_all(p.b.get(), std::string("\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n", 29) + blob(m.get()));
        ASSERT_EQ(authenticate(b.get()), 0);
        EXPECT_EQ(b.get()->state, BUS_RUNNING);
        EXPECT_EQ(recv_all(p.b.get()), "DATA\r\n" + ok_line);

        OwnedBusMessage got;
        // These bytes have left the socket already. If authentication dropped them, this read
        // would wait for data that never comes.
        ASSERT_EQ(read_message(b.get(), got), 0);
        EXPECT_STREQ(vx_bus_message_get_member(got.get()), "AfterBegin");
}

// A message that came in one read with BEGIN is buffered, not signalled by the socket again: the
// connection asks its event loop to run at once, but not for a message still incomplete.
TEST(BusSocketAuth, ServerAsksToRunForAMessageBufferedWithBegin) {
        OwnedBus f = message_factory();
        OwnedBusMessage m = make_call(f.get(), "AfterBegin");
        std::string whole = blob(m.get());
        // The second round holds back the last byte, which leaves the message incomplete.
        for (size_t cut : {whole.size(), whole.size() - 1}) {
                SCOPED_TRACE(cut);
                SocketPair p;
                OwnedBus b = bus_on_fd(TAKE_FD(p.a), {.server = true});
                send_all(p.b.get(), std::string("\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n", 29) + whole.substr(0, cut));
                ASSERT_EQ(authenticate(b.get()), 0);
                // Starts as neither of the two expected values, so both checks prove that the call
                // has written it.
                uint64_t until = 1;
                int r = vx_bus_get_timeout(b.get(), &until);
                if (cut == whole.size()) {
                        EXPECT_EQ(r, 1);
                        // A deadline of 0 has always passed, so an event loop polls without
                        // sleeping. UINT64_MAX below means that there is no deadline.
                        EXPECT_EQ(until, 0u);
                } else
                        EXPECT_EQ(until, UINT64_MAX);
        }
}

TEST(BusSocketAuth, ClientPipelinesItsRequest) {
        const struct {
                bool anonymous, accept_fds;
                // The lengths are spelled out because of the leading NUL. The longest is 1 + 35
                // for AUTH with its trace + 19 for NEGOTIATE_UNIX_FD + 7 for BEGIN = 62, and
                // leaving out the negotiation gives 43.
                std::string request;
        } cases[] = {
                {true, true, std::string("\0AUTH ANONYMOUS 616e6f6e796d6f7573\r\nNEGOTIATE_UNIX_FD\r\nBEGIN\r\n", 62)},
                {true, false, std::string("\0AUTH ANONYMOUS 616e6f6e796d6f7573\r\nBEGIN\r\n", 43)},
                {false, true, std::string("\0AUTH EXTERNAL\r\nDATA\r\nNEGOTIATE_UNIX_FD\r\nBEGIN\r\n", 48)},
                {false, false, std::string("\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n", 29)},
        };
        for (const auto &c : cases) {
                SocketPair p;
                OwnedBus b = bus_on_fd(TAKE_FD(p.a), {.anonymous = c.anonymous, .accept_fds = c.accept_fds});
                // One write: everything is there at once, without waiting for a reply.
                char buf[256];
                // The buffer is larger than the longest request, so surplus bytes would show up in
                // the count.
                EXPECT_EQ(recv(p.b.get(), buf, sizeof(buf), MSG_DONTWAIT), static_cast<ssize_t>(c.request.size()));
                EXPECT_EQ(std::string(buf, c.request.size()), c.request);
        }
}

TEST(BusSocketAuth, ClientReadsTheServersAnswer) {
        // The same bytes as in other_ok_line.
        const vx_id128_t other_id = {
                {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
        // The reply has to match the lines the client sent: an anonymous client sends no DATA and
        // so expects OK at once. With two OK lines the first takes the place of the DATA reply,
        // and the ID comes from the second. A malformed OK fails in two ways: a wrong length gives
        // -EPERM, while the right length with a digit outside hex, the final 'g', gives -EINVAL.
        // In failing cases the last two fields are not looked at.
        const struct {
                const char *name;
                BusOptions options;
                std::string reply;
                int result;
                bool fds;
                vx_id128_t id;
        } cases[] = {
                {"data then ok", {.accept_fds = false}, "DATA\r\n" + ok_line, 0, false, server_id},
                {"two oks: the second counts", {.accept_fds = false}, ok_line + other_ok_line, 0, false, other_id},
                {"fds agreed", {}, "DATA\r\n" + ok_line + "AGREE_UNIX_FD\r\n", 0, true, server_id},
                {"fds refused", {}, "DATA\r\n" + ok_line + "ERROR\r\n", 0, false, server_id},
                {"anonymous", {.anonymous = true, .accept_fds = false}, ok_line, 0, false, server_id},
                {"rejected", {.accept_fds = false}, "REJECTED EXTERNAL\r\n" + ok_line, -EPERM, false, {}},
                {"short ok", {.accept_fds = false}, "DATA\r\nOK 0123\r\n", -EPERM, false, {}},
                {"bad hex",
                 {.accept_fds = false},
                 "DATA\r\nOK 0123456789abcdef0123456789abcdeg\r\n",
                 -EINVAL,
                 false,
                 {}},
                {"other server", {.accept_fds = false, .expect_id = other_id}, "DATA\r\n" + ok_line, -EPERM, false, {}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                SocketPair p;
                OwnedBus b = bus_on_fd(TAKE_FD(p.a), c.options);
                send_all(p.b.get(), c.reply);
                EXPECT_EQ(authenticate(b.get()), c.result);
                if (c.result < 0)
                        continue;
                EXPECT_EQ(b.get()->state, BUS_RUNNING);
                EXPECT_EQ(b.get()->fds_negotiated, c.fds);
                EXPECT_TRUE(vx_id128_equal(b.get()->server_id, c.id));
        }
}

TEST(BusSocketAuth, ClientKeepsMessageBytesAfterTheLastReply) {
        OwnedBus f = message_factory();
        OwnedBusMessage m = make_call(f.get(), "AfterOk");
        SocketPair p;
        // Without descriptor passing OK is the last reply, so what follows it belongs to a
        // message. Otherwise the client would expect one more line there.
        OwnedBus b = bus_on_fd(TAKE_FD(p.a), {.accept_fds = false});
        send_all(p.b.get(), "DATA\r\n" + ok_line + blob(m.get()));
        ASSERT_EQ(authenticate(b.get()), 0);
        OwnedBusMessage got;
        ASSERT_EQ(read_message(b.get(), got), 0);
        EXPECT_STREQ(vx_bus_message_get_member(got.get()), "AfterOk");
}

TEST(BusSocketAuth, PipesNeitherOfferNorPassDescriptors) {
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        // The connection gets the read end of in and the write end of out; the test keeps the two
        // opposite ends.
        OwnedFd in_w{in[1]}, out_r{out[0]};
        OwnedBus b;
        ASSERT_EQ(vx_bus_new(b.put()), 0);
        ASSERT_EQ(vx_bus_set_fd(b.get(), in[0], out[1]), 0);
        ASSERT_EQ(vx_bus_start(b.get()), 0);
        // Descriptors travel over UNIX sockets alone, so the connection turns this off by itself;
        // the test never asked for it.
        EXPECT_FALSE(b.get()->accept_fds);
        // sendmsg() and recvmsg() fail on a pipe, and writev() and readv() take their place.
        // Writing is settled here because starting has written the request. Reading is checked
        // after authentication, once a reply has been read.
        EXPECT_TRUE(b.get()->use_writev);

        char buf[64];
        ASSERT_EQ(read(out_r.get(), buf, sizeof(buf)), 29);
        EXPECT_EQ(std::string(buf, 29), std::string("\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n", 29));

        std::string reply = "DATA\r\n" + ok_line;
        ASSERT_EQ(write(in_w.get(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
        ASSERT_EQ(authenticate(b.get()), 0);
        EXPECT_EQ(b.get()->state, BUS_RUNNING);
        EXPECT_TRUE(b.get()->use_readv);
}

// The script is put between single quotes for the shell and so must not contain any itself; the
// callers use double quotes. The address arrives as sys.argv[1]. Error output is merged in, which
// makes a Python traceback visible in the failed comparison.
std::string python_peer(const std::string &script, const std::string &address) {
        return vxtest::run_command("/usr/bin/python3 -c '" + script + "' " + address + " 2>&1");
}

bool have_python_module(const char *module) {
        int status;
        // A missing module makes the import fail, which shows in the exit status; the traceback is
        // of no interest.
        vxtest::run_command(std::string("/usr/bin/python3 -c 'import ") + module + "' 2>/dev/null", &status);
        return status == 0;
}

// Our server answers one Echo call of an outside client that connects to the listening socket.
void serve_one_echo(const std::string &script, const char *module) {
        if (!have_python_module(module))
                VX_SKIP_MISSING_PEER() << "python3 module " << module << " is not installed";
        vxtest::TempDir dir("vx-bus-server");
        std::string path = dir / "sock";
        OwnedFd listener{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        struct sockaddr_un sa = {.sun_family = AF_UNIX};
        strcpy(sa.sun_path, path.c_str());
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        // Listening starts before the client does, so it cannot find the socket missing or
        // refusing.
        ASSERT_EQ(listen(listener.get(), 1), 0);

        std::string output;
        // Running the command blocks until the client exits, and the client waits for our reply,
        // so it needs a thread of its own. It writes to output, which must not be read before the
        // join.
        std::thread peer([&] { output = python_peer(script, "unix:path=" + path); });
        int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        OwnedBus b = bus_on_fd(fd, {.server = true});
        EXPECT_EQ(authenticate(b.get()), 0);
        EXPECT_EQ(b.get()->state, BUS_RUNNING);

        OwnedBusMessage call;
        EXPECT_EQ(read_message(b.get(), call), 0);
        // From here on failures are recorded without returning, because the thread has to be
        // joined below.
        if (call) {
                EXPECT_STREQ(vx_bus_message_get_member(call.get()), "Echo");
                const char *s = nullptr;
                EXPECT_EQ(vx_bus_message_read(call.get(), "s", &s), 1);
                OwnedBusMessage reply;
                EXPECT_EQ(vx_bus_message_new_method_return(call.get(), reply.put()), 0);
                // s was read out of the call, which stays alive until the reply has been built.
                EXPECT_GE(vx_bus_message_append(reply.get(), "s", (std::string(s) + " back").c_str()), 0);
                EXPECT_EQ(vx_bus_message_seal(reply.get(), 1, 0), 0);
                EXPECT_EQ(write_message(b.get(), reply.get()), 0);
        }
        peer.join();
        // The newline comes from Python's print().
        EXPECT_EQ(output, "hi back\n");
}

TEST(BusSocketAuth, ServesGLibClient) {
        // AUTHENTICATION_CLIENT is given without the message bus flag, so GLib authenticates but
        // sends no Hello.
        serve_one_echo("import sys\n"
                       "from gi.repository import Gio, GLib\n"
                       "c = Gio.DBusConnection.new_for_address_sync(sys.argv[1], "
                       "Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT, None, None)\n"
                       "r = c.call_sync(None, \"/org/example\", \"org.example.Test\", \"Echo\", "
                       "GLib.Variant(\"(s)\", (\"hi\",)), GLib.VariantType(\"(s)\"), 0, 10000, None)\n"
                       "print(r.unpack()[0])\n",
                       "gi");
}

TEST(BusSocketAuth, ServesDbusPythonClient) {
        // The plain Connection class is used here and not one of the bus classes, for the same
        // reason.
        serve_one_echo("import sys, dbus\n"
                       "c = dbus.connection.Connection(sys.argv[1])\n"
                       "print(c.call_blocking(None, \"/org/example\", \"org.example.Test\", \"Echo\", \"s\", "
                       "(\"hi\",), timeout=10))\n",
                       "dbus");
}

// A client of dbus-daemon: authentication with descriptor passing, Hello, and a descriptor that
// travels through the broker back to us.
TEST(BusSocketTransport, TalksToDbusDaemon) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        vxtest::TempDir dir("vx-bus-broker");
        vxtest::DbusBroker broker(dir.path());

        OwnedBus b;
        ASSERT_EQ(vx_bus_new(b.put()), 0);
        ASSERT_EQ(vx_bus_set_address(b.get(), broker.address().c_str()), 1);
        // Makes the connection introduce itself with Hello, so authentication ends in BUS_HELLO
        // and not in BUS_RUNNING.
        ASSERT_EQ(vx_bus_set_bus_client(b.get(), 1), 0);
        ASSERT_EQ(vx_bus_start(b.get()), 1);
        ASSERT_EQ(authenticate(b.get()), 0);
        EXPECT_EQ(b.get()->state, BUS_HELLO);
        EXPECT_TRUE(b.get()->fds_negotiated);
        EXPECT_FALSE(vx_id128_is_null(b.get()->server_id));
        EXPECT_TRUE(b.get()->ucred_valid);
        // The broker was started by this test and runs under the same user.
        EXPECT_EQ(b.get()->peer_ucred.uid, getuid());

        // The library greets the broker itself: its Hello went first, with cookie 1.
        while (!vx_bus_is_ready(b.get())) {
                // A result of 0 means there is nothing to do until the socket stirs, and just then
                // is it right to wait. The timeout below is in microseconds, so 10 * 1000000 is 10
                // s.
                int r = vx_bus_process(b.get(), nullptr);
                ASSERT_GE(r, 0);
                if (r == 0) {
                        ASSERT_GE(vx_bus_wait(b.get(), 10 * 1000000ULL), 0);
                }
        }
        EXPECT_EQ(b.get()->last_cookie, 1u);
        ASSERT_NE(b.get()->unique_name, nullptr);
        // Names that a broker assigns start with a colon, unlike well-known ones.
        ASSERT_EQ(b.get()->unique_name[0], ':');
        std::string unique = b.get()->unique_name;

        vxtest::TempDir scratch("vx-bus-fd");
        OwnedFd file{open(scratch.file("f", "x").c_str(), O_RDONLY | O_CLOEXEC)};
        OwnedBusMessage call;
        // Addressed to our own unique name, so the broker routes the call back to this connection.
        ASSERT_EQ(vx_bus_message_new_method_call(b.get(), call.put(), unique.c_str(), "/org/example",
                                                 "org.example.Test", "TakeFd"),
                  0);
        ASSERT_GE(vx_bus_message_append(call.get(), "h", file.get()), 0);
        // The message is written directly and not through the library's send path, so its cookie
        // is chosen by hand: 2 is the next one after Hello.
        ASSERT_EQ(vx_bus_message_seal(call.get(), 2, 0), 0);
        ASSERT_EQ(write_message(b.get(), call.get()), 0);

        // The broker greets us with NameAcquired first.
        OwnedBusMessage got;
        do
                ASSERT_EQ(read_message(b.get(), got), 0);
        while (!vx_bus_message_is_method_call(got.get(), nullptr, "TakeFd"));
        int fd;
        ASSERT_EQ(vx_bus_message_read(got.get(), "h", &fd), 1);
        // A different number with the same inode shows that the descriptor really went through the
        // broker and was not just echoed as an integer.
        EXPECT_NE(fd, file.get());
        EXPECT_EQ(inode_of(fd), inode_of(file.get()));
}

TEST(BusSocketTransport, DescriptorsGoWithTheFirstWriteOnly) {
        RawServer s(true);
        ASSERT_TRUE(s.client.get()->fds_negotiated);
        // A small send buffer splits the message into many writes.
        int small = 4096;
        ASSERT_EQ(setsockopt(s.client.get()->output_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);

        OwnedBusMessage m;
        ASSERT_EQ(vx_bus_message_new_method_call(s.client.get(), m.put(), nullptr, "/a", "a.b", "Big"), 0);
        // Any open descriptor will do; standard error is always at hand.
        ASSERT_GE(vx_bus_message_append(m.get(), "h", STDERR_FILENO), 0);
        void *space;
        // Reserves 1 MiB inside the message and returns a pointer to it, which has to be filled
        // before sealing.
        ASSERT_EQ(vx_bus_message_append_array_space(m.get(), 'y', 1 << 20, &space), 0);
        memset(space, 'x', 1 << 20);
        ASSERT_EQ(vx_bus_message_seal(m.get(), 7, 0), 0);

        // idx counts the bytes written and received the bytes read at the far end. Writing and
        // reading take turns in one thread: when the send buffer is full the write makes no
        // progress, and the read then frees room for the next one.
        size_t idx = 0, received = 0;
        unsigned writes = 0, chunks_with_fds = 0;
        bool first_chunk_had_fds = false;
        while (received < BUS_MESSAGE_SIZE(m.get())) {
                int r = bus_socket_write_message(s.client.get(), m.get(), &idx);
                ASSERT_GE(r, 0);
                writes += r;
                char buf[65536];
                // The header member gives the buffer the alignment that a control message needs.
                // There is room for 8 descriptors, so more than the single expected one would not
                // go unnoticed.
                union {
                        struct cmsghdr h;
                        uint8_t b[CMSG_SPACE(sizeof(int) * 8)];
                } control;
                struct iovec iov = {buf, sizeof(buf)};
                struct msghdr mh = {};
                mh.msg_iov = &iov;
                mh.msg_iovlen = 1;
                mh.msg_control = &control;
                mh.msg_controllen = sizeof(control);
                // With nothing to read, the loop goes back to writing instead of blocking.
                ssize_t n = recvmsg(s.pair.b.get(), &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
                if (n <= 0)
                        continue;
                if (CMSG_FIRSTHDR(&mh)) {
                        chunks_with_fds++;
                        // received does not include this chunk yet, so 0 means that the descriptor
                        // came with the first bytes of the message.
                        first_chunk_had_fds = received == 0;
                        // Received descriptors are new ones in this process and have to be closed.
                        cmsg_close_all(&mh);
                }
                received += static_cast<size_t>(n);
        }
        // Makes sure that the message was really split; in a single write the other two checks
        // would prove nothing.
        EXPECT_GT(writes, 1u);
        EXPECT_EQ(chunks_with_fds, 1u);
        EXPECT_TRUE(first_chunk_had_fds);
}

TEST(BusSocketTransport, BackToBackMessagesKeepTheirOwnDescriptors) {
        RawClient c(true);
        OwnedBus f = message_factory();
        vxtest::TempDir dir("vx-bus-fds");
        OwnedFd a{open(dir.file("a", "").c_str(), O_RDONLY | O_CLOEXEC)};
        OwnedFd b{open(dir.file("b", "").c_str(), O_RDONLY | O_CLOEXEC)};
        OwnedBusMessage ma = make_call(f.get(), "A", a.get()), mb = make_call(f.get(), "B", b.get());
        std::string ba = blob(ma.get()), bb = blob(mb.get());
        int fa = a.get(), fb = b.get();
        // Both messages are in the socket before the server reads, so it has to keep their
        // descriptors apart on its own.
        send_with_fds(c.pair.b.get(), ba.data(), ba.size(), &fa, 1);
        send_with_fds(c.pair.b.get(), bb.data(), bb.size(), &fb, 1);

        for (auto [member, fd] : {std::pair{"A", fa}, std::pair{"B", fb}}) {
                OwnedBusMessage got;
                ASSERT_EQ(read_message(c.server.get(), got), 0);
                EXPECT_STREQ(vx_bus_message_get_member(got.get()), member);
                ASSERT_EQ(got.get()->n_fds, 1u);
                // Both files are in one directory, so their inodes differ and a swap of the
                // descriptors would be noticed.
                EXPECT_EQ(inode_of(got.get()->fds[0]), inode_of(fd));
        }
}

// A fixed header announcing a message of the given total size.
std::string header_announcing(uint64_t total) {
        // 'l' marks little-endian, hence the htole32() calls on the lengths below.
        BusMessageHeader h = {.endian = 'l', .type = 1, .flags = 0, .version = 1};
        h.fields_size = htole32(8);
        // The total is 16 bytes of fixed header, 8 bytes of header fields and the body: for 4096
        // the body is announced as 4072. The total must be at least 24, and just those first 24
        // bytes are returned, never a body.
        h.body_size = htole32(static_cast<uint32_t>(total - 16 - 8));
        h.serial = htole32(1);
        return std::string(reinterpret_cast<char *>(&h), sizeof(h)) + std::string(8, '\0');
}

TEST(BusSocketTransport, RefusesAnnouncedSizeOf128MiB) {
        RawClient c(false);
        // 128 MiB is 134217728, one byte more than the largest size accepted. The refusal has to
        // come from the header alone, because nothing more is sent.
        send_all(c.pair.b.get(), header_announcing(128u << 20));
        int r;
        while ((r = bus_socket_read_message(c.server.get())) == 0)
                wait_for(c.server.get(), false);
        EXPECT_EQ(r, -ENOBUFS);
}

TEST(BusSocketTransport, CarriesAMessageOf128MiBLessOneByte) {
        OwnedBus f = message_factory();
        // Two byte arrays (one may hold 64 MiB), sized so that the whole message is 128 MiB - 1.
        OwnedBusMessage probe;
        // The probe has the same path, interface, member and signature as the real message, so its
        // header fields have the same length. That length is needed to work out the size of the
        // arrays.
        ASSERT_EQ(vx_bus_message_new_method_call(f.get(), probe.put(), nullptr, "/a", "a.b", "Huge"), 0);
        ASSERT_GE(vx_bus_message_append(probe.get(), "ayay", 0, 0), 0);
        ASSERT_EQ(vx_bus_message_seal(probe.get(), 1, 0), 0);
        // The body starts on an 8-byte boundary, so the padding after the fields counts too.
        size_t fields = ALIGN_TO(probe.get()->header_fields_length, 8);
        // The whole is 16 + fields + 4 + n1 + 4 + n2, where the two 4s are the array lengths. n1
        // is 67108848, a multiple of 4, so no padding comes before the second length. That leaves
        // n2 = 67108855 - fields, which also stays below the 64 MiB an array may hold.
        size_t n1 = (64u << 20) - 16, n2 = (128u << 20) - 1 - 16 - fields - 8 - n1;

        OwnedBusMessage m;
        ASSERT_EQ(vx_bus_message_new_method_call(f.get(), m.put(), nullptr, "/a", "a.b", "Huge"), 0);
        for (size_t n : {n1, n2}) {
                void *p;
                ASSERT_EQ(vx_bus_message_append_array_space(m.get(), 'y', n, &p), 0);
                memset(p, 'z', n);
        }
        ASSERT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);
        ASSERT_EQ(BUS_MESSAGE_SIZE(m.get()), (128u << 20) - 1);

        RawClient c(false);
        OwnedBus sender;
        ASSERT_EQ(vx_bus_new(sender.put()), 0);
        // The sender takes over the raw client's end. RawClient has already authenticated over
        // that socket, so the connection is set to running by hand instead of being started.
        sender.get()->input_fd = sender.get()->output_fd = TAKE_FD(c.pair.b);
        bus_socket_setup(sender.get());
        sender.get()->state = BUS_RUNNING;
        size_t idx = 0;
        // The message is far larger than the socket buffers, and one thread plays both sides. A
        // sender that waited for its whole message to be taken would never let the reader run, so
        // the two take turns.
        while (c.server.get()->rqueue_size == 0) {
                int w = bus_socket_write_message(sender.get(), m.get(), &idx);
                ASSERT_GE(w, 0);
                int r = bus_socket_read_message(c.server.get());
                ASSERT_GE(r, 0);
                // Wait just when neither side got anywhere; otherwise there is more to do at once.
                if (w == 0 && r == 0)
                        wait_for(c.server.get(), false);
        }
        OwnedBusMessage got = pop(c.server.get());
        EXPECT_STREQ(vx_bus_message_get_member(got.get()), "Huge");
        EXPECT_EQ(BUS_MESSAGE_SIZE(got.get()), (128u << 20) - 1);
}

TEST(BusSocketTransport, DropsAnInvalidMessageAndDeliversTheNext) {
        RawClient c(true);
        OwnedBus f = message_factory();
        OwnedBusMessage bad = make_call(f.get(), "Bad"), good = make_call(f.get(), "Good");
        std::string b = blob(bad.get());
        b[1] = 0; // no message type
        // Counted before the descriptor is sent: dropping the message has to close the copy that
        // arrived with it.
        size_t baseline = count_fds();
        int fd = STDERR_FILENO;
        send_with_fds(c.pair.b.get(), b.data(), b.size(), &fd, 1);
        send_all(c.pair.b.get(), blob(good.get()));

        OwnedBusMessage got;
        // The bad message is skipped without an error, and reading goes on to the next one.
        ASSERT_EQ(read_message(c.server.get(), got), 0);
        EXPECT_STREQ(vx_bus_message_get_member(got.get()), "Good");
        EXPECT_EQ(count_fds(), baseline);
}

TEST(BusSocketTransport, UnagreedDescriptorsCloseTheConnection) {
        RawClient c(false);
        OwnedBus f = message_factory();
        OwnedBusMessage m = make_call(f.get(), "Fd", STDERR_FILENO);
        std::string b = blob(m.get());
        // Taken after the message is built, so that whatever the message itself holds open is in
        // both counts.
        size_t baseline = count_fds();
        int fd = STDERR_FILENO;
        send_with_fds(c.pair.b.get(), b.data(), b.size(), &fd, 1);

        OwnedBusMessage got;
        // The message is well formed; what is refused is a descriptor that was not negotiated. It
        // must not stay open either, as the count below checks.
        EXPECT_EQ(read_message(c.server.get(), got), -EIO);
        EXPECT_EQ(count_fds(), baseline);
}

// Descriptors beyond what one message may carry, spread over several reads, end the connection
// rather than fill our descriptor table. The kernel passes at most 253 with one send.
TEST(BusSocketTransport, CapsDescriptorsPiledUpAcrossReads) {
        struct rlimit rl;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
        if (rl.rlim_max < 4096)
                GTEST_SKIP() << "the descriptor limit is too low";
        // The test holds over a thousand descriptors at once, which an ordinary soft limit may not
        // allow. A process may raise its soft limit up to the hard one without privileges.
        struct rlimit raised = {rl.rlim_max, rl.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

        {
                RawClient c(true);
                size_t baseline = count_fds();
                // The announced 4096 bytes are never completed: each send carries one byte of the
                // header, so the message stays unfinished while its descriptors pile up.
                std::string h = header_announcing(4096);
                // Repeating one number is enough, since the receiver gets a separate descriptor
                // for each entry.
                std::vector<int> fds(253, STDERR_FILENO);
                size_t sent = 0;
                for (size_t i = 0; i < 4; i++) {
                        send_with_fds(c.pair.b.get(), h.data() + i, 1, fds.data(), fds.size());
                        ASSERT_EQ(bus_socket_read_message(c.server.get()), 1);
                        sent += fds.size();
                }
                // Four sends of 253 make 1012, still within what one message may carry.
                EXPECT_EQ(c.server.get()->n_pending_fds, sent);

                send_with_fds(c.pair.b.get(), h.data() + 4, 1, fds.data(), fds.size());
                // The fifth batch would make 1265 and goes over the limit.
                EXPECT_EQ(bus_socket_read_message(c.server.get()), -ECHRNG);
                EXPECT_EQ(c.server.get()->state, BUS_CLOSING);
                // The refused batch is closed at once, while the 1012 accepted before stay with
                // the connection until it is freed.
                EXPECT_EQ(count_fds(), baseline + sent);
                // Freeing the connection closes what it received, with its socket and peer pidfd.
                size_t own = 1 + (c.server.get()->peer_pidfd >= 0);
                c.server.reset();
                // The baseline was taken with the connection open, so the count ends below it: by
                // one for the socket, and by one more if the connection held a pidfd of its peer.
                EXPECT_EQ(count_fds(), baseline - own);
        }
        // Restored after the block, when the connection and its descriptors are gone.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
}

// The path with its terminating NUL must fit sun_path. Clients can connect before anyone accepts,
// because the kernel completes the connection through the backlog.
std::string listen_at(const std::string &path, OwnedFd &listener) {
        listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_un sa = {.sun_family = AF_UNIX};
        strcpy(sa.sun_path, path.c_str());
        EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(listen(listener.get(), 4), 0);
        return path;
}

// Starting succeeds although nothing exists at the path yet; the connection then waits in
// BUS_WATCH_BIND. Watching has to be enabled before the start, which otherwise reports the failed
// connect.
OwnedBus watching_bus(const std::string &path) {
        OwnedBus b;
        EXPECT_EQ(vx_bus_new(b.put()), 0);
        EXPECT_EQ(vx_bus_set_address(b.get(), ("unix:path=" + path).c_str()), 1);
        EXPECT_EQ(vx_bus_set_watch_bind(b.get(), 1), 0);
        EXPECT_EQ(vx_bus_start(b.get()), 0);
        return b;
}

// Waits for the inotify event and lets the connection react to it.
void react(vx_bus *b) {
        struct pollfd p = {b->inotify_fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 10000), 0);
        // One step may end in a connection or in another round of watching, so the caller checks
        // the state.
        ASSERT_GE(bus_socket_process_watch_bind(b), 0);
}

TEST(BusSocketWatchBind, ConnectsWhenDirectoriesAndSocketAppear) {
        vxtest::TempDir dir("vx-bus-watch");
        OwnedBus b = watching_bus(dir / "a/b/sock");
        ASSERT_EQ(b.get()->state, BUS_WATCH_BIND);
        // An event loop has to poll the inotify descriptor during this time, as there is no socket
        // yet.
        EXPECT_EQ(vx_bus_get_fd(b.get()), b.get()->inotify_fd);
        // Directories further up the path are watched too, not just the one nearest to the socket.
        EXPECT_GE(b.get()->n_inotify_wds, 2u);

        // The path appears one component at a time. After each directory the watches have to move
        // further down, and the state does not change until the socket itself is there.
        ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
        react(b.get());
        EXPECT_EQ(b.get()->state, BUS_WATCH_BIND);
        ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0755), 0);
        react(b.get());
        EXPECT_EQ(b.get()->state, BUS_WATCH_BIND);

        OwnedFd listener;
        listen_at(dir / "a/b/sock", listener);
        // The socket is already listening when the event is handled, so the connect finds someone
        // to answer.
        react(b.get());
        EXPECT_EQ(b.get()->state, BUS_AUTHENTICATING);
        // The watches have done their work and are closed when the connection moves on.
        EXPECT_LT(b.get()->inotify_fd, 0);
        EXPECT_GE(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
}

TEST(BusSocketWatchBind, FollowsASymbolicLinkThatAppears) {
        vxtest::TempDir dir("vx-bus-watch");
        ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
        OwnedFd listener;
        // The socket exists from the start and just the link to it is missing, so one event is
        // enough to connect.
        listen_at(dir / "real/sock", listener);
        // The "." component has to be passed over while the path is followed.
        OwnedBus b = watching_bus(dir / "./link/sock");
        ASSERT_EQ(b.get()->state, BUS_WATCH_BIND);

        // The target is relative and is resolved from the directory that holds the link, not from
        // the working directory.
        ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
        react(b.get());
        EXPECT_EQ(b.get()->state, BUS_AUTHENTICATING);
}

TEST(BusSocketWatchBind, RefusesATrailingSlash) {
        vxtest::TempDir dir("vx-bus-watch");
        ASSERT_EQ(mkdir((dir / "x").c_str(), 0755), 0);
        OwnedBus b;
        ASSERT_EQ(vx_bus_new(b.put()), 0);
        // The address is accepted as it stands; the path is judged when the connection starts.
        ASSERT_EQ(vx_bus_set_address(b.get(), ("unix:path=" + dir / "x/").c_str()), 1);
        ASSERT_EQ(vx_bus_set_watch_bind(b.get(), 1), 0);
        // A path with a trailing slash names a directory, where no socket can ever appear. The
        // start has to fail instead of watching forever.
        EXPECT_EQ(vx_bus_start(b.get()), -EISDIR);
        EXPECT_EQ(b.get()->state, BUS_CLOSED);
}

TEST(BusSocketTransport, ConnectsAsTheAddressIdentity) {
        vxtest::TempDir dir("vx-bus-uid");
        // The connect runs as another user, who has to be able to search this directory and,
        // further down, to write to the socket. Taking on a foreign uid and gid needs privileges.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        OwnedFd listener;
        listen_at(dir / "sock", listener);
        ASSERT_EQ(chmod((dir / "sock").c_str(), 0777), 0);
        OwnedBus b;
        ASSERT_EQ(vx_bus_new(b.put()), 0);
        // The uid and gid differ from each other, so mixing them up would be noticed.
        ASSERT_EQ(vx_bus_set_address(b.get(), ("unix:path=" + dir / "sock" + ",uid=65534,gid=65533").c_str()), 1);
        ASSERT_EQ(vx_bus_start(b.get()), 0);
        ASSERT_EQ(b.get()->state, BUS_AUTHENTICATING);

        OwnedFd conn{accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        ASSERT_TRUE(conn);
        int on = 1;
        // Asks the kernel to hand over the sender's credentials with the data it receives.
        ASSERT_EQ(setsockopt(conn.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
        struct ucred peer;
        socklen_t l = sizeof(peer);
        // SO_PEERCRED is recorded when the peer connects and says nothing about later writes,
        // which is why the request is checked separately.
        ASSERT_EQ(getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &l), 0);
        EXPECT_EQ(peer.uid, 65534u);
        EXPECT_EQ(peer.gid, 65533u);

        // The request carries the same identity.
        char buf[256];
        union {
                struct cmsghdr h;
                uint8_t b[CMSG_SPACE(sizeof(struct ucred))];
        } control;
        struct iovec iov = {buf, sizeof(buf)};
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = &control;
        mh.msg_controllen = sizeof(control);
        ASSERT_GT(recvmsg(conn.get(), &mh, 0), 0);
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        ASSERT_TRUE(c);
        // The control message carries credentials and not descriptors, so its data is one struct
        // ucred.
        ASSERT_EQ(c->cmsg_type, SCM_CREDENTIALS);
        struct ucred sent;
        memcpy(&sent, CMSG_DATA(c), sizeof(sent));
        EXPECT_EQ(sent.uid, 65534u);
        EXPECT_EQ(sent.gid, 65533u);
}

// A transport program speaks for the server on its standard input and output; without argv0 in the
// address it runs under its path.
TEST(BusSocketTransport, RunsATransportProgram) {
        vxtest::TempDir dir("vx-bus-exec");
        // The script saves its own command line first and then prints the three replies without
        // reading the request. ok_line is cut to 35 characters because printf writes the line end
        // from its own escapes. The final exec keeps the process ID and lets cat swallow the input
        // until the connection closes it.
        std::string script = dir.file("server.sh", "cat /proc/$$/cmdline > " + dir / "cmdline" +
                                                           "\nprintf 'DATA\\r\\n" + ok_line.substr(0, 35) +
                                                           "\\r\\nAGREE_UNIX_FD\\r\\n'\nexec cat > /dev/null\n");
        OwnedBus b;
        ASSERT_EQ(vx_bus_new(b.put()), 0);
        ASSERT_EQ(vx_bus_set_address(b.get(), ("unixexec:path=/bin/sh,argv1=" + script).c_str()), 1);
        ASSERT_EQ(vx_bus_start(b.get()), 0);
        EXPECT_GT(b.get()->busexec_pid, 0);
        ASSERT_EQ(authenticate(b.get()), 0);
        EXPECT_EQ(b.get()->state, BUS_RUNNING);
        // Arguments in /proc are each ended by a NUL. The file is complete by now, since the
        // script wrote it before the replies that authentication waited for.
        EXPECT_EQ(vxtest::read_file(dir / "cmdline"), "/bin/sh" + std::string(1, '\0') + script + std::string(1, '\0'));

        // Saved first, because closing resets the field.
        pid_t pid = b.get()->busexec_pid;
        vx_bus_close(b.get());
        EXPECT_EQ(b.get()->busexec_pid, 0);
        // Signal 0 just tests whether the process exists. It would still succeed for a zombie, so
        // the failure shows that the program has ended and has been reaped.
        EXPECT_EQ(kill(pid, 0), -1);
}

// A TCP port on loopback: listening, or bound without listening so that connecting is refused.
uint16_t tcp_port(OwnedFd &fd, bool do_listen) {
        fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        if (do_listen) {
                EXPECT_EQ(listen(fd.get(), 4), 0);
        }
        socklen_t l = sizeof(sa);
        EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr *>(&sa), &l), 0);
        return ntohs(sa.sin_port);
}

// A connect that completes in the background and is refused moves on to the next address.
TEST(BusSocketTransport, FinishesBackgroundConnects) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                OwnedFd refusing, listening;
                // Addresses are separated by semicolons and tried in order, so the refusing port
                // comes first.
                std::string address = "tcp:host=127.0.0.1,port=" + std::to_string(tcp_port(refusing, false)) +
                                      ";tcp:host=127.0.0.1,port=" + std::to_string(tcp_port(listening, true));
                OwnedBus b;
                ASSERT_EQ(vx_bus_new(b.put()), 0);
                ASSERT_EQ(vx_bus_set_address(b.get(), address.c_str()), 1);
                ASSERT_EQ(vx_bus_start(b.get()), 0);
                while (b.get()->state == BUS_OPENING) {
                        // Built anew in each round, as moving on to the next address may change
                        // the descriptor. POLLOUT reports the end of a background connect whether
                        // it succeeded or failed.
                        struct pollfd p = {b.get()->output_fd, POLLOUT, 0};
                        ASSERT_GT(poll(&p, 1, 10000), 0);
                        ASSERT_GE(bus_socket_process_opening(b.get()), 0);
                }
                EXPECT_EQ(b.get()->state, BUS_AUTHENTICATING);
                // The error of the first address is kept although the second one worked.
                EXPECT_EQ(b.get()->connect_error, ECONNREFUSED);
                // TCP cannot carry descriptors, so they are not offered, and the peer does not
                // count as local even on loopback.
                EXPECT_FALSE(b.get()->accept_fds);
                EXPECT_FALSE(b.get()->local_transport);
                EXPECT_GE(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
        });
}

} // namespace

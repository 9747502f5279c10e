// Socket addresses, AF_UNIX connections and buffer sizes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <linux/vm_sockets.h>
#include <mqueue.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>

#include "alloc-util.h"
#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "pidref.h"
#include "poisoned.h"
#include "sandbox.h"
#include "socket-util.h"
#include "string-util.h"
#include "temp-dir.h"

namespace {

// sizeof does not evaluate its operand, so the null pointer is not dereferenced. The value is 108
// on Linux, and the length limits below are built from it.
constexpr size_t SUN_PATH_SIZE = sizeof(((struct sockaddr_un *) nullptr)->sun_path);

TEST(SockaddrUnSetPath, FileSystemAndAbstractForms) {
        struct sockaddr_un sa;

        // The result is the address length to hand to bind() or connect(). sun_path starts at byte
        // 2 on Linux, so 6 characters and the NUL give 9.
        EXPECT_EQ(sockaddr_un_set_path(&sa, "/run/x"), (int) (offsetof(struct sockaddr_un, sun_path) + 7));
        EXPECT_EQ(sa.sun_family, AF_UNIX);
        EXPECT_STREQ(sa.sun_path, "/run/x");

        // The '@' becomes a leading NUL and counts, but no terminator does: 4 bytes here. In an
        // abstract name a trailing NUL would be part of the name.
        EXPECT_EQ(sockaddr_un_set_path(&sa, "@foo"), (int) (offsetof(struct sockaddr_un, sun_path) + 4));
        EXPECT_EQ(sa.sun_path[0], 0);
        EXPECT_EQ(std::string(sa.sun_path + 1, 3), "foo");
        // The first call left "/run/x" in the same structure, so a '/' would still stand at index
        // 4 if just the new name had been written.
        EXPECT_EQ(sa.sun_path[4], 0); // the rest is zeroed, no stale bytes of the previous path
}

TEST(SockaddrUnSetPath, LengthLimitsAndRefusals) {
        // 107 characters and a NUL fill sun_path exactly, so the whole structure is the length,
        // 110. At 108 characters the NUL no longer fits.
        const std::string fs_fit = "/" + std::string(SUN_PATH_SIZE - 2, 'a');  // 107 characters
        const std::string fs_long = "/" + std::string(SUN_PATH_SIZE - 1, 'a'); // 108
        // The abstract form of the same length has no terminator to count and ends one byte short
        // of the structure. When too long it gives -EINVAL, not the -ENAMETOOLONG of the file
        // system form.
        const std::string abs_fit = "@" + std::string(SUN_PATH_SIZE - 2, 'a');
        const std::string abs_long = "@" + std::string(SUN_PATH_SIZE - 1, 'a');

        struct {
                const char *path;
                int expected;
        } const cases[] = {
                {fs_fit.c_str(), (int) sizeof(struct sockaddr_un)},
                {fs_long.c_str(), -ENAMETOOLONG},
                {abs_fit.c_str(), (int) sizeof(struct sockaddr_un) - 1},
                {abs_long.c_str(), -EINVAL},
                {"/", -EINVAL},
                {"@", -EINVAL},
                {"", -EINVAL},
                {"run/x", -EINVAL},
        };
        for (const auto &c : cases) {
                struct sockaddr_un sa;
                // sun_family is two bytes wide, so an untouched structure reads 0x5555 below. The
                // call must check the path before it writes anything.
                memset(&sa, 0x55, sizeof sa);
                EXPECT_EQ(sockaddr_un_set_path(&sa, c.path), c.expected) << c.path;
                if (c.expected < 0) {
                        EXPECT_EQ(sa.sun_family, 0x5555) << "output touched on failure: " << c.path;
                }
        }
}

// A listening socket in a private temporary directory.
class UnixListener : public ::testing::Test {
      protected:
        // Binds a listener at dir_/rel (creating the directories in between) through a short
        // relative path, so that the full path may exceed what fits into an address.
        OwnedFd listen_at(const std::string &rel, int type = SOCK_STREAM) {
                // For "sub/sock" the loop creates dir_/sub and leaves cur at that directory and
                // rest at "sock". mkdir() must succeed, so two calls in one test cannot share a
                // subdirectory.
                std::string cur = dir_;
                std::string rest = rel;
                for (size_t slash; (slash = rest.find('/')) != std::string::npos;) {
                        cur += "/" + rest.substr(0, slash);
                        rest.erase(0, slash + 1);
                        EXPECT_EQ(mkdir(cur.c_str(), 0700), 0);
                }
                // Created before the fork, the socket is shared with the child. What the child
                // does with bind() and listen() thus holds for the descriptor returned here.
                OwnedFd s(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
                EXPECT_TRUE(s);

                // Bind relative to the socket's directory from a child, so the test's own working
                // directory stays put.
                EXPECT_EQ(vxtest::in_fork([&] {
                                  struct sockaddr_un sa = {};
                                  sa.sun_family = AF_UNIX;
                                  // The address carries just the last component, which must fit
                                  // into sun_path. getsockname() will report this relative name
                                  // and not the full path.
                                  strcpy(sa.sun_path, rest.c_str());
                                  // This has to precede bind(), which resolves the relative name
                                  // against the working directory.
                                  FORK_CHECK(chdir(cur.c_str()) == 0);
                                  FORK_CHECK(bind(s.get(), (struct sockaddr *) &sa, sizeof sa) == 0);
                                  // type must be one that takes connections, SOCK_STREAM or
                                  // SOCK_SEQPACKET, as a datagram socket cannot listen. The
                                  // backlog lets clients connect without an accept().
                                  FORK_CHECK(listen(s.get(), 8) == 0);
                                  return std::string();
                          }),
                          "");
                return s;
        }

        vxtest::TempDir tmp{"test-socket-util"};
        // Initialised from tmp, and members are set up in the order of declaration, so tmp has to
        // stay in front.
        const std::string &dir_ = tmp.path();
};

TEST_F(UnixListener, ConnectsThroughShortAndLongPaths) {
        OwnedFd l1 = listen_at("s");
        OwnedFd c1(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The connection completes as soon as it enters the backlog, so the test can run in one
        // thread without accepting it.
        EXPECT_EQ(connect_unix_path(c1.get(), AT_FDCWD, (dir_ + "/s").c_str()), 0);

        // Two directories of 100 characters and "/sock" make 206, well past the 107 an address
        // holds, while each component stays within the file name limit.
        const std::string deep = std::string(100, 'd') + "/" + std::string(100, 'e') + "/sock";
        OwnedFd l2 = listen_at(deep);
        const std::string full = dir_ + "/" + deep;
        ASSERT_GT(full.size(), 200u);
        struct sockaddr_un sa;
        // Shows that the path really cannot be used as a plain address. Otherwise the connect
        // below could succeed without the long-path handling being tested.
        ASSERT_EQ(sockaddr_un_set_path(&sa, full.c_str()), -ENAMETOOLONG);

        OwnedFd c2(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect_unix_path(c2.get(), AT_FDCWD, full.c_str()), 0);
        // Accepting from l2 shows that the connection reached this very listener.
        OwnedFd accepted(accept4(l2.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted);
}

TEST_F(UnixListener, ConnectsRelativeToDirectoryAndThroughInode) {
        OwnedFd l = listen_at("sub/sock");
        OwnedFd dir(open((dir_ + "/sub").c_str(), O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);

        OwnedFd c1(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect_unix_path(c1.get(), dir.get(), "sock"), 0);

        // A socket file cannot be opened for reading or writing; O_PATH gives a descriptor that
        // merely refers to the inode.
        OwnedFd inode(openat(dir.get(), "sock", O_PATH | O_CLOEXEC));
        ASSERT_TRUE(inode);
        OwnedFd c2(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // With a null path the descriptor stands for the socket file itself and not for a
        // directory.
        EXPECT_EQ(connect_unix_path(c2.get(), inode.get(), nullptr), 0);
}

TEST_F(UnixListener, Errors) {
        OwnedFd l = listen_at("stream");
        OwnedFd c(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect_unix_path(c.get(), AT_FDCWD, ""), -EINVAL);
        // The failed attempts leave c unconnected, so one socket serves several cases. A missing
        // file gives the same error by full path and relative to a directory.
        EXPECT_EQ(connect_unix_path(c.get(), AT_FDCWD, (dir_ + "/missing").c_str()), -ENOENT);

        OwnedFd dir(open(dir_.c_str(), O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(connect_unix_path(c.get(), dir.get(), "missing"), -ENOENT);

        OwnedFd dgram(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // The listener is a stream socket. The type mismatch must come through unchanged on both
        // ways of naming the file.
        EXPECT_EQ(connect_unix_path(dgram.get(), AT_FDCWD, (dir_ + "/stream").c_str()), -EPROTOTYPE);
        EXPECT_EQ(connect_unix_path(dgram.get(), dir.get(), "stream"), -EPROTOTYPE);
}

TEST(ConnectUnixPathDeathTest, AtFdcwdWithoutPath) {
        OwnedFd c(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // A null path requires a descriptor for the socket's inode, and AT_FDCWD is negative. The
        // second call passes another negative number, which is neither AT_FDCWD nor a descriptor.
        // The bars are escaped because the text is a regular expression.
        EXPECT_DEATH(connect_unix_path(c.get(), AT_FDCWD, nullptr), "Assertion 'inode_fd >= 0' failed");
        EXPECT_DEATH(connect_unix_path(c.get(), -5, "x"), "Assertion 'dir_fd == AT_FDCWD \\|\\| dir_fd >= 0' failed");
}

// Reads the size as the kernel keeps it. Linux doubles what SO_SNDBUF is given to allow for
// bookkeeping, hence the factor 2 in the expectations.
int sndbuf(int fd) {
        int v;
        socklen_t l = sizeof v;
        EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &l), 0);
        return v;
}

TEST(FdSetSndbuf, SetsKeepsAndRefuses) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        OwnedFd a(pair[0]), b(pair[1]);

        // The cast comes before the addition, which would overflow an int. The socket option takes
        // an int, so a larger size must be refused and not cut.
        EXPECT_EQ(fd_set_sndbuf(a.get(), (size_t) INT_MAX + 1, false), -ERANGE);

        // The result is 1 when the size was changed and 0 when there was nothing to do. 65536 is
        // stored as 131072, and the repeated request has to recognise the doubled value.
        EXPECT_EQ(fd_set_sndbuf(a.get(), 65536, false), 1);
        EXPECT_EQ(sndbuf(a.get()), 2 * 65536);
        EXPECT_EQ(fd_set_sndbuf(a.get(), 65536, false), 0);

        // increase only: a larger buffer is kept, a smaller one replaced.
        EXPECT_EQ(fd_set_sndbuf(a.get(), 16384, true), 0);
        EXPECT_EQ(sndbuf(a.get()), 2 * 65536);
        // The same request that was ignored with increase set shrinks the buffer without it, from
        // 131072 to 32768.
        EXPECT_EQ(fd_set_sndbuf(a.get(), 16384, false), 1);
        EXPECT_EQ(sndbuf(a.get()), 2 * 16384);
        EXPECT_EQ(fd_set_sndbuf(a.get(), 65536, true), 1);
        EXPECT_EQ(sndbuf(a.get()), 2 * 65536);
}

TEST(FdSetSndbuf, ForcesPastTheKernelLimit) {
        // As root, the forcing option goes beyond net.core.wmem_max.
        if (geteuid() != 0)
                GTEST_SKIP() << "needs CAP_NET_ADMIN";
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        OwnedFd a(pair[0]), b(pair[1]);

        // 64 MiB, doubled to 128 MiB by the kernel, which still fits the int that sndbuf()
        // returns.
        const size_t big = 64U * 1024U * 1024U;
        EXPECT_EQ(fd_set_sndbuf(a.get(), big, false), 1);
        EXPECT_EQ((size_t) sndbuf(a.get()), 2 * big);
}

TEST(FdSetSndbuf, NotASocket) {
        OwnedFd f(open("/dev/null", O_RDWR | O_CLOEXEC));
        EXPECT_EQ(fd_set_sndbuf(f.get(), 4096, false), -ENOTSOCK);
}

// ---- Address records ----

std::string printed(const SocketAddress &a) {
        // A failure becomes text, such as "error -22" for -EINVAL, so that one string comparison
        // covers both the result code and the output.
        OwnedStr s;
        int r = socket_address_print(&a, s.put());
        return r < 0 ? "error " + std::to_string(r) : std::string(s.get());
}

TEST(SocketAddressParse, UnixForms) {
        struct {
                const char *text;
                int expected;
                socklen_t size;
        } const cases[] = {
                {"@", -EINVAL, 0},         {"/", -EINVAL, 0}, {"foo", -EPROTO, 0},
                {"vsock:1:2", -EPROTO, 0}, {"@foo", 0, 6},    {"/run/foo", 0, 2 + 9},
        };
        for (const auto &c : cases) {
                // A fresh record for each case, so that a write made for one text cannot hide what
                // happens with the next.
                vxtest::Poisoned<SocketAddress> a;
                int r = socket_address_parse_unix(a.put(), c.text);
                EXPECT_EQ(r, c.expected) << c.text;
                if (r < 0) {
                        EXPECT_TRUE(a.untouched()) << c.text;
                        continue;
                }
                // The size follows sockaddr_un_set_path(): 2 + 4 = 6 for "@foo" without a
                // terminator, and 2 + 9 = 11 for "/run/foo" with its NUL.
                EXPECT_EQ(a.get().size, c.size) << c.text;
                // The text names an address but no socket type. Callers set the type afterwards,
                // and verification accepts 0 until then.
                EXPECT_EQ(a.get().type, 0);
                EXPECT_EQ(a.get().protocol, 0);
                EXPECT_EQ(socket_address_verify(&a.get(), true), 0) << c.text;
                EXPECT_EQ(printed(a.get()), c.text);
        }
}

TEST(SocketAddressParse, VsockForms) {
        // An empty CID means any, and the names stand for numbers: hypervisor 0, local 1, host 2.
        // The port may be hexadecimal, so 0x10 is 16, but 4294967295 is refused because it is the
        // wildcard VMADDR_PORT_ANY. A CID of 2^32 gives -ERANGE where a bad port gives -EINVAL.
        // The printer writes numbers and drops the type suffix, so the printed text differs from
        // the parsed one.
        struct {
                const char *text;
                int expected;
                unsigned cid, port;
                int type;
                const char *print; // NULL: refused by the printer
        } const cases[] = {
                {"vsock::1234", 0, VMADDR_CID_ANY, 1234, 0, "vsock::1234"},
                {"vsock:host:1", 0, VMADDR_CID_HOST, 1, 0, "vsock:2:1"},
                {"vsock-dgram:local:0x10", 0, VMADDR_CID_LOCAL, 16, SOCK_DGRAM, "vsock:1:16"},
                {"vsock-stream:hypervisor:7", 0, VMADDR_CID_HYPERVISOR, 7, SOCK_STREAM, "vsock:0:7"},
                {"vsock-seqpacket:2:3", 0, 2, 3, SOCK_SEQPACKET, nullptr},
                {"vsock:2", -EINVAL, 0, 0, 0, nullptr},
                {"vsock:2:4294967295", -EINVAL, 0, 0, 0, nullptr},
                {"vsock:2:", -EINVAL, 0, 0, 0, nullptr},
                {"vsock:guest:1", -EINVAL, 0, 0, 0, nullptr},
                {"vsock:4294967296:1", -ERANGE, 0, 0, 0, nullptr},
                {"vsockx:1:2", -EPROTO, 0, 0, 0, nullptr},
                {"/run/x", -EPROTO, 0, 0, 0, nullptr},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<SocketAddress> a;
                int r = socket_address_parse_vsock(a.put(), c.text);
                EXPECT_EQ(r, c.expected) << c.text;
                if (r < 0) {
                        EXPECT_TRUE(a.untouched()) << c.text;
                        continue;
                }
                const SocketAddress &v = a.get();
                EXPECT_EQ(v.sockaddr.vm.svm_family, AF_VSOCK);
                EXPECT_EQ(v.sockaddr.vm.svm_cid, c.cid) << c.text;
                EXPECT_EQ(v.sockaddr.vm.svm_port, c.port) << c.text;
                EXPECT_EQ(v.type, c.type) << c.text;
                EXPECT_EQ(v.size, sizeof(struct sockaddr_vm));
                // A seqpacket vsock address parses but is no address a socket can be made for.
                EXPECT_EQ(socket_address_verify(&v, false), c.print ? 0 : -EINVAL) << c.text;
                // The printer refuses what the verification above refuses, so the seqpacket case
                // is expected as the text "error -22".
                EXPECT_EQ(printed(v), c.print ? c.print : "error " + std::to_string(-EINVAL)) << c.text;
        }
}

// The size is passed apart from the path, so that records whose size does not match their content
// can be built.
SocketAddress unix_record(const char *path, socklen_t size, int type = SOCK_STREAM) {
        SocketAddress a = {};
        a.sockaddr.un.sun_family = AF_UNIX;
        // The terminator is not copied. A shorter path gets one from the zeroed record, while a
        // path of 108 bytes fills sun_path and has none.
        memcpy(a.sockaddr.un.sun_path, path, std::min(strlen(path), SUN_PATH_SIZE));
        a.size = size;
        a.type = type;
        return a;
}

TEST(SocketAddressVerify, StrictAndLenient) {
        constexpr socklen_t off = offsetof(struct sockaddr_un, sun_path);
        const std::string full(SUN_PATH_SIZE, 'p'); // fills sun_path, no NUL

        // The type stays 0, which verification lets pass. The variants below are copies that
        // differ in one field, so a refusal can be put down to that field.
        SocketAddress in4 = {};
        in4.sockaddr.in.sin_family = AF_INET;
        in4.sockaddr.in.sin_port = htobe16(80);
        in4.size = sizeof(struct sockaddr_in);
        SocketAddress in4_port0 = in4;
        in4_port0.sockaddr.in.sin_port = 0;
        SocketAddress in4_seqpacket = in4;
        in4_seqpacket.type = SOCK_SEQPACKET;
        // One byte short of sockaddr_in, to show that a size below the family's structure is
        // refused even with valid content.
        SocketAddress in4_short = in4;
        in4_short.size = sizeof(struct sockaddr_in) - 1;

        SocketAddress in6 = {};
        in6.sockaddr.in6.sin6_family = AF_INET6;
        in6.sockaddr.in6.sin6_port = htobe16(22);
        in6.size = sizeof(struct sockaddr_in6);
        in6.type = SOCK_DGRAM;

        SocketAddress nl = {};
        nl.sockaddr.nl.nl_family = AF_NETLINK;
        nl.size = sizeof(struct sockaddr_nl);
        nl.type = SOCK_RAW;
        SocketAddress nl_stream = nl;
        nl_stream.type = SOCK_STREAM;

        SocketAddress vm = {};
        vm.sockaddr.vm.svm_family = AF_VSOCK;
        vm.size = sizeof(struct sockaddr_vm);

        SocketAddress packet = {};
        packet.sockaddr.sa.sa_family = AF_PACKET;
        packet.size = 20;

        // With off = 2, "/run/x" has its exact size at 9. Sizes 8 and 10 pass only leniently. A
        // path filling sun_path ends at 110; 111, with a NUL counted past the structure, is
        // lenient only, and 112 is refused both ways. A size of 1 does not even cover the family.
        // An abstract name begins with a NUL and may have any length within the structure.
        struct {
                const char *what;
                SocketAddress a;
                int strict, lenient;
        } const cases[] = {
                {"inet", in4, 0, 0},
                {"inet port 0", in4_port0, -EINVAL, -EINVAL},
                {"inet seqpacket", in4_seqpacket, -EINVAL, -EINVAL},
                {"inet short", in4_short, -EINVAL, -EINVAL},
                {"inet6", in6, 0, 0},
                {"path with its NUL", unix_record("/run/x", off + 7), 0, 0},
                {"path and a byte more", unix_record("/run/x", off + 8), -EINVAL, 0},
                {"path without its NUL", unix_record("/run/x", off + 6), -EINVAL, 0},
                {"path filling sun_path", unix_record(full.c_str(), off + SUN_PATH_SIZE), 0, 0},
                {"full path and an appended NUL", unix_record(full.c_str(), off + SUN_PATH_SIZE + 1), -EINVAL, 0},
                {"two bytes past the structure", unix_record(full.c_str(), off + SUN_PATH_SIZE + 2), -EINVAL, -EINVAL},
                {"unnamed", unix_record("", off), 0, 0},
                {"shorter than the family", unix_record("", off - 1), -EINVAL, -EINVAL},
                {"abstract, any length", unix_record("", off + 40, SOCK_SEQPACKET), 0, 0},
                {"unix raw", unix_record("/run/x", off + 7, SOCK_RAW), -EINVAL, -EINVAL},
                {"netlink raw", nl, 0, 0},
                {"netlink stream", nl_stream, -EINVAL, -EINVAL},
                {"vsock", vm, 0, 0},
                {"packet", packet, -EAFNOSUPPORT, -EAFNOSUPPORT},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(socket_address_verify(&c.a, true), c.strict) << c.what;
                EXPECT_EQ(socket_address_verify(&c.a, false), c.lenient) << c.what;
        }
}

TEST(SocketAddress, PathAcceptAndNetlinkPrint) {
        SocketAddress a;
        ASSERT_EQ(socket_address_parse_unix(&a, "/run/sock"), 0);
        EXPECT_STREQ(socket_address_get_path(&a), "/run/sock");
        // Accepting depends on the type, and the parser leaves that at 0, so a freshly parsed
        // address does not count as accepting.
        EXPECT_FALSE(socket_address_can_accept(&a)); // no type yet
        a.type = SOCK_SEQPACKET;
        EXPECT_TRUE(socket_address_can_accept(&a));
        a.type = SOCK_DGRAM;
        EXPECT_FALSE(socket_address_can_accept(&a));

        ASSERT_EQ(socket_address_parse_unix(&a, "@sock"), 0);
        // An abstract name has no file behind it, so there is no path to return.
        EXPECT_EQ(socket_address_get_path(&a), nullptr);

        SocketAddress nl = {};
        nl.sockaddr.nl.nl_family = AF_NETLINK;
        nl.sockaddr.nl.nl_groups = 1;
        nl.size = sizeof(struct sockaddr_nl);
        nl.protocol = NETLINK_KOBJECT_UEVENT;
        EXPECT_EQ(socket_address_get_path(&nl), nullptr);
        // The text is the protocol's name followed by the group mask. Protocol 17 has no name, so
        // its number is printed in that place.
        EXPECT_EQ(printed(nl), "kobject-uevent 1");
        nl.protocol = 17;
        EXPECT_EQ(printed(nl), "17 1");
}

class BoundAddress : public UnixListener {};

TEST_F(BoundAddress, EqualAndMatchesFd) {
        // Bound by its full name, which is what the socket reports.
        const std::string path = dir_ + "/s";
        // listen_at() will not do here: it binds the relative name "s", which getsockname() would
        // report, and that does not equal the path in the record.
        OwnedFd l(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_un un;
        int len = sockaddr_un_set_path(&un, path.c_str());
        ASSERT_GT(len, 0);
        ASSERT_EQ(bind(l.get(), (struct sockaddr *) &un, len), 0);
        ASSERT_EQ(listen(l.get(), 1), 0);
        // The link has to exist before the comparisons, which recognise it by the inode it leads
        // to.
        ASSERT_EQ(symlink(path.c_str(), (dir_ + "/link").c_str()), 0);

        SocketAddress a, via_link, other, abstract;
        ASSERT_EQ(socket_address_parse_unix(&a, path.c_str()), 0);
        ASSERT_EQ(socket_address_parse_unix(&via_link, (dir_ + "/link").c_str()), 0);
        ASSERT_EQ(socket_address_parse_unix(&other, (dir_ + "/other").c_str()), 0);
        ASSERT_EQ(socket_address_parse_unix(&abstract, "@s"), 0);
        // The parser left the types at 0. Giving them one type makes sure that the inequalities
        // below come from the names.
        a.type = via_link.type = other.type = abstract.type = SOCK_STREAM;

        EXPECT_TRUE(socket_address_equal(&a, &a));
        EXPECT_TRUE(socket_address_equal(&a, &via_link)); // the same inode
        // Nothing exists at this path, so there is no inode that could make the two equal.
        EXPECT_FALSE(socket_address_equal(&a, &other));
        EXPECT_FALSE(socket_address_equal(&a, &abstract));
        SocketAddress dgram = a;
        dgram.type = SOCK_DGRAM;
        EXPECT_FALSE(socket_address_equal(&a, &dgram));

        EXPECT_TRUE(socket_address_matches_fd(&a, l.get()));
        EXPECT_TRUE(socket_address_matches_fd(&via_link, l.get()));
        // The path is right but the socket is a stream socket, so the type must be compared as
        // well.
        EXPECT_FALSE(socket_address_matches_fd(&dgram, l.get()));
        EXPECT_FALSE(socket_address_matches_fd(&other, l.get()));

        OwnedFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
        // A descriptor that is not a socket counts as no match; the function has no way to report
        // an error.
        EXPECT_FALSE(socket_address_matches_fd(&a, null.get()));
}

TEST(SocketAddress, AbstractEqualityCountsEveryByte) {
        SocketAddress a, b, c;
        ASSERT_EQ(socket_address_parse_unix(&a, "@name"), 0);
        ASSERT_EQ(socket_address_parse_unix(&b, "@name"), 0);
        ASSERT_EQ(socket_address_parse_unix(&c, "@name2"), 0);
        EXPECT_TRUE(socket_address_equal(&a, &b));
        EXPECT_FALSE(socket_address_equal(&a, &c));
        b.size++; // the same bytes and a NUL more are another name
        EXPECT_FALSE(socket_address_equal(&a, &b));
}

TEST(SocketAddress, MatchesNetlinkFdByProtocol) {
        OwnedFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        ASSERT_TRUE(fd);
        struct sockaddr_nl sa = {};
        sa.nl_family = AF_NETLINK;
        // With nl_pid 0 the kernel picks a port id, so the bound address differs from the record
        // below. The match must not depend on that id.
        ASSERT_EQ(bind(fd.get(), (struct sockaddr *) &sa, sizeof(sa)), 0);

        SocketAddress a = {};
        a.sockaddr.nl.nl_family = AF_NETLINK;
        a.size = sizeof(struct sockaddr_nl);
        a.type = SOCK_RAW;
        a.protocol = NETLINK_ROUTE;
        EXPECT_TRUE(socket_address_matches_fd(&a, fd.get()));
        // The address stays the same and just the protocol changes, which must be enough to refuse
        // the match.
        a.protocol = NETLINK_GENERIC;
        EXPECT_FALSE(socket_address_matches_fd(&a, fd.get()));
}

// ---- Text forms ----

std::string pretty(const union sockaddr_union &u, socklen_t len, bool translate, bool port) {
        // Turns an error into text in the way printed() does, so the tables below can hold
        // refusals as strings.
        OwnedStr s;
        int r = sockaddr_pretty(&u.sa, len, translate, port, s.put());
        return r < 0 ? "error " + std::to_string(r) : std::string(s.get());
}

// Builds an IPv6 address from text. The port is converted to network byte order, while the scope
// id is an interface index and stays in host order.
union sockaddr_union in6_addr_of(const char *text, uint16_t port, uint32_t scope) {
        union sockaddr_union u = {};
        u.in6.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &u.in6.sin6_addr), 1);
        u.in6.sin6_port = htobe16(port);
        u.in6.sin6_scope_id = scope;
        return u;
}

TEST(SockaddrPretty, InetAndVsock) {
        union sockaddr_union in4 = {};
        in4.in.sin_family = AF_INET;
        in4.in.sin_port = htobe16(80);
        ASSERT_EQ(inet_pton(AF_INET, "1.2.3.4", &in4.in.sin_addr), 1);
        // An IPv4 address mapped into IPv6. With translate set it prints like the plain IPv4 one,
        // without it in brackets as IPv6.
        const union sockaddr_union mapped = in6_addr_of("::ffff:1.2.3.4", 80, 0);
        const union sockaddr_union plain6 = in6_addr_of("2001:db8::1", 443, 0);

        union sockaddr_union vm = {};
        vm.vm.svm_family = AF_VSOCK;
        vm.vm.svm_cid = 3;
        vm.vm.svm_port = 1024;
        union sockaddr_union vm_any = vm;
        vm_any.vm.svm_cid = VMADDR_CID_ANY;

        union sockaddr_union packet = {};
        packet.sa.sa_family = AF_PACKET;

        // Brackets appear around an IPv6 address just when a port follows, to keep the colons
        // apart. A CID of VMADDR_CID_ANY prints as nothing, giving "vsock::1024". In the generic
        // Linux numbering, -95 is -EOPNOTSUPP.
        struct {
                const union sockaddr_union *u;
                bool translate, port;
                const char *expected;
        } const cases[] = {
                {&in4, false, true, "1.2.3.4:80"},     {&in4, false, false, "1.2.3.4"},
                {&mapped, true, true, "1.2.3.4:80"},   {&mapped, false, true, "[::ffff:1.2.3.4]:80"},
                {&mapped, true, false, "1.2.3.4"},     {&plain6, true, true, "[2001:db8::1]:443"},
                {&plain6, true, false, "2001:db8::1"}, {&vm, false, true, "vsock:3:1024"},
                {&vm, false, false, "vsock:3"},        {&vm_any, false, true, "vsock::1024"},
                {&packet, false, true, "error -95"},
        };
        for (const auto &c : cases)
                EXPECT_EQ(pretty(*c.u, sizeof(*c.u), c.translate, c.port), c.expected) << c.expected;
}

TEST(SockaddrPretty, ScopeIdNamesTheInterfaceOrItsNumber) {
        // A fresh network namespace has lo as index 1, and no interface at a high index.
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // The scope comes after the port. Index 99999 has no interface, so the number
                // itself is printed and the call does not fail.
                EXPECT_EQ(pretty(in6_addr_of("fe80::1", 22, 99999), sizeof(struct sockaddr_in6), false, true),
                          "[fe80::1]:22%99999");
                EXPECT_EQ(pretty(in6_addr_of("fe80::1", 22, 1), sizeof(struct sockaddr_in6), false, true),
                          "[fe80::1]:22%lo");
                // Leaving out the port drops the brackets but keeps the scope.
                EXPECT_EQ(pretty(in6_addr_of("fe80::1", 22, 99999), sizeof(struct sockaddr_in6), false, false),
                          "fe80::1%99999");
        });
}

TEST(SockaddrPretty, UnixNames) {
        constexpr socklen_t off = offsetof(struct sockaddr_un, sun_path);
        union sockaddr_union u = {};
        u.un.sun_family = AF_UNIX;

        // The length alone tells an unnamed socket: it ends right after the family. One more byte,
        // a single NUL, is an abstract name of no characters and prints the same.
        EXPECT_EQ(pretty(u, off, false, true), "<unnamed>");
        EXPECT_EQ(pretty(u, off + 1, false, true), "<unnamed>");

        // memcpy() with an explicit length, because string functions would stop at the first NUL.
        // The five bytes are a NUL, "ab", a NUL and "c".
        memcpy(u.un.sun_path, "\0ab\0c", 5); // abstract, with an embedded NUL
        // The leading NUL prints as '@'. The inner one belongs to the name and is shown as an
        // octal escape, so it does not end the text.
        EXPECT_EQ(pretty(u, off + 5, false, true), "@ab\\000c");

        // Cleared so that no byte of the abstract name remains behind the shorter contents written
        // next.
        u = {};
        u.un.sun_family = AF_UNIX;
        strcpy(u.un.sun_path, "/run/a\nb");
        // The path has 8 characters, so a length of off + 9 counts the terminator and off + 8 does
        // not. Both must print alike.
        EXPECT_EQ(pretty(u, off + 9, false, true), "/run/a\\nb"); // the NUL dropped, the newline escaped
        EXPECT_EQ(pretty(u, off + 8, false, true), "/run/a\\nb");
}

TEST(SockaddrPretty, PeerAndOwnNames) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        OwnedFd a(pair[0]), b(pair[1]);

        OwnedStr s;
        ASSERT_EQ(getpeername_pretty(a.get(), true, s.put()), 0);
        // The peer has no name to show, so its credentials stand in. This process created the pair
        // and is its own peer.
        EXPECT_EQ(std::string(s.get()), "PID " + std::to_string(getpid()) + "/UID " + std::to_string(getuid()));

        // The sandbox has a network namespace of its own, so port 4711 cannot collide with a
        // listener of the machine.
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                OwnedFd l(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                union sockaddr_union sa = {};
                sa.in.sin_family = AF_INET;
                sa.in.sin_addr.s_addr = htobe32(INADDR_LOOPBACK);
                sa.in.sin_port = htobe16(4711);
                ASSERT_EQ(bind(l.get(), &sa.sa, sizeof(sa.in)), 0);
                ASSERT_EQ(listen(l.get(), 1), 0);

                OwnedStr name;
                ASSERT_EQ(getsockname_pretty(l.get(), name.put()), 0);
                EXPECT_STREQ(name.get(), "127.0.0.1:4711");

                OwnedFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                // The listener's backlog completes the connection, so no accept() is needed before
                // asking for the peer's name.
                ASSERT_EQ(connect(c.get(), &sa.sa, sizeof(sa.in)), 0);
                OwnedStr peer;
                ASSERT_EQ(getpeername_pretty(c.get(), false, peer.put()), 0);
                EXPECT_STREQ(peer.get(), "127.0.0.1");

                // No resolver is reachable here for the name; the text form stands in.
                OwnedStr host;
                ASSERT_EQ(socknameinfo_pretty(&sa.sa, sizeof(sa.in), host.put()), 0);
                // A hosts file may still supply the name "localhost", so both outcomes are
                // accepted.
                EXPECT_TRUE(streq(host.get(), "localhost") || streq(host.get(), "127.0.0.1:4711")) << host.get();
        });
}

TEST(Sockaddr, PortsAddressesAndEquality) {
        InAddrUnion addr;
        ASSERT_EQ(in_addr_from_string(AF_INET6, "2001:db8::5", &addr), 0);
        union sockaddr_union u;
        // The pattern makes the zero checks on scope id and flow info meaningful, since they hold
        // only if the setter writes those fields too.
        memset(&u, 0x55, sizeof(u));
        ASSERT_EQ(sockaddr_set_in_addr(&u, AF_INET6, &addr, 8080), 0);
        EXPECT_EQ(u.in6.sin6_scope_id, 0u);
        EXPECT_EQ(u.in6.sin6_flowinfo, 0u);
        unsigned port;
        ASSERT_EQ(sockaddr_port(&u.sa, &port), 0);
        EXPECT_EQ(port, 8080u);
        EXPECT_EQ(memcmp(sockaddr_in_addr(&u.sa), &addr.in6, 16), 0);
        // A refused family must leave the address as it was: u is compared again below and still
        // has to equal v.
        EXPECT_EQ(sockaddr_set_in_addr(&u, AF_UNIX, &addr, 1), -EAFNOSUPPORT);

        union sockaddr_union v;
        ASSERT_EQ(sockaddr_set_in_addr(&v, AF_INET6, &addr, 1), 0);
        EXPECT_TRUE(sockaddr_equal(&u, &v)); // ports are not compared
        // v now has the same port as u but another address, so the difference found is in the
        // address.
        ASSERT_EQ(in_addr_from_string(AF_INET6, "2001:db8::6", &addr), 0);
        ASSERT_EQ(sockaddr_set_in_addr(&v, AF_INET6, &addr, 8080), 0);
        EXPECT_FALSE(sockaddr_equal(&u, &v));

        union sockaddr_union un = {};
        un.un.sun_family = AF_UNIX;
        EXPECT_EQ(sockaddr_port(&un.sa, &port), -EAFNOSUPPORT);
        EXPECT_EQ(sockaddr_in_addr(&un.sa), nullptr);
        EXPECT_EQ(sockaddr_in_addr(nullptr), nullptr);
        EXPECT_FALSE(sockaddr_equal(&un, &un)); // no family but the IP ones and vsock compares
}

TEST_F(BoundAddress, UnlinkRemovesOnlyFileSystemSockets) {
        OwnedFd l = listen_at("gone");
        struct sockaddr_un sa;
        ASSERT_GT(sockaddr_un_set_path(&sa, (dir_ + "/gone").c_str()), 0);
        // The result is 1 for a file removed. The listener stays open, as unlinking takes away the
        // name and not the socket; the second attempt finds no file.
        EXPECT_EQ(sockaddr_un_unlink(&sa), 1);
        EXPECT_FALSE(vxtest::exists(dir_ + "/gone"));
        EXPECT_EQ(sockaddr_un_unlink(&sa), -ENOENT);

        ASSERT_GT(sockaddr_un_set_path(&sa, "@abstract"), 0);
        // An abstract name leaves nothing to remove, so the result is 0 and not an error. A family
        // other than AF_UNIX is an error.
        EXPECT_EQ(sockaddr_un_unlink(&sa), 0);
        sa.sun_family = AF_INET;
        EXPECT_EQ(sockaddr_un_unlink(&sa), -EPROTOTYPE);
}

// ---- Name tables and interface names ----

TEST(SocketTables, NamesAndNumbers) {
        // The names are matched with their exact spelling, so "stream" in lower case is refused
        // further down. Numbers without a type give null.
        EXPECT_STREQ(socket_address_type_to_string(SOCK_SEQPACKET), "SequentialPacket");
        EXPECT_EQ(socket_address_type_to_string(0), nullptr);
        EXPECT_EQ(socket_address_type_to_string(7), nullptr);
        EXPECT_EQ(socket_address_type_from_string("DatagramCongestionControl"), SOCK_DCCP);
        EXPECT_EQ(socket_address_type_from_string("stream"), -EINVAL);

        // Boolean words are accepted beside the names. Yes means IPv6 only, and no means both
        // families, not the default.
        struct {
                const char *text;
                int expected;
        } const ipv6_only[] = {
                {"yes", SOCKET_ADDRESS_IPV6_ONLY},       {"off", SOCKET_ADDRESS_BOTH},
                {"default", SOCKET_ADDRESS_DEFAULT},     {"both", SOCKET_ADDRESS_BOTH},
                {"ipv6-only", SOCKET_ADDRESS_IPV6_ONLY}, {"maybe", -EINVAL},
        };
        for (const auto &c : ipv6_only)
                EXPECT_EQ(socket_address_bind_ipv6_only_or_bool_from_string(c.text), c.expected) << c.text;

        // Numbers without a name, such as 17 in a gap or 300 beyond the named ones, are written in
        // decimal. Each text must parse back to the number it came from.
        struct {
                int value;
                const char *name;
        } const netlink[] = {{0, "route"}, {15, "kobject-uevent"}, {17, "17"}, {20, "rdma"}, {300, "300"}};
        for (const auto &c : netlink) {
                OwnedStr s;
                ASSERT_EQ(netlink_family_to_string_alloc(c.value, s.put()), 0);
                EXPECT_STREQ(s.get(), c.name);
                EXPECT_EQ(netlink_family_from_string(c.name), c.value) << c.name;
        }
        // One slot serves the three refused calls, so finding it untouched at the end shows that
        // none of them wrote to it.
        vxtest::Poisoned<char *, free> s;
        EXPECT_EQ(netlink_family_to_string_alloc(-1, s.put()), -ERANGE);
        EXPECT_EQ(ip_tos_to_string_alloc(256, s.put()), -ERANGE);
        EXPECT_EQ(ip_tos_to_string_alloc(-1, s.put()), -ERANGE);
        EXPECT_TRUE(s.untouched());
        EXPECT_EQ(netlink_family_from_string(nullptr), -EINVAL);
        // This is INT_MAX + 1, so it must be refused and not wrap to a negative number.
        EXPECT_EQ(netlink_family_from_string("2147483648"), -EINVAL);
        EXPECT_EQ(netlink_family_from_string("-1"), -EINVAL);

        OwnedStr t;
        ASSERT_EQ(ip_tos_to_string_alloc(16, t.put()), 0);
        EXPECT_STREQ(t.get(), "low-delay");
        // 3 has no name and is printed as a number. Parsing takes names, decimal and hexadecimal,
        // within the one byte the field has: 255 passes and 256 does not.
        ASSERT_EQ(ip_tos_to_string_alloc(3, t.put()), 0);
        EXPECT_STREQ(t.get(), "3");
        EXPECT_EQ(ip_tos_from_string("throughput"), 8);
        EXPECT_EQ(ip_tos_from_string("0x10"), 16);
        EXPECT_EQ(ip_tos_from_string("255"), 255);
        EXPECT_EQ(ip_tos_from_string("256"), -EINVAL);
        EXPECT_EQ(ip_tos_from_string(nullptr), -EINVAL);
}

TEST(Ifname, ValidityUnderFlags) {
        // An ordinary interface name has 15 characters at most, as the limit of 16 includes the
        // NUL. Alternative names have a limit of 128, again with the NUL, so 128 characters are
        // one too many.
        const std::string sixteen(16, 'e'), long128(128, 'e');
        constexpr auto ALT = IFNAME_VALID_ALTNAME, IDX = IFNAME_VALID_IFINDEX, RES = IFNAME_VALID_RESERVED;
        // A name of digits alone would read as an interface index, so "1" passes just with IDX.
        // "0" is no index and 99999999999 exceeds an int, so both fail even with all flags set.
        // "all" and "default" need RES; other flags do not help them.
        struct {
                const char *name;
                IfnameValidFlags flags;
                bool expected;
        } const cases[] = {
                {"eth0", IfnameValidFlags(0), true},
                {"1", IfnameValidFlags(0), false},
                {"1", IDX, true},
                {"0", _IFNAME_VALID_ALL, false},
                {"99999999999", _IFNAME_VALID_ALL, false},
                {"eth0:1", _IFNAME_VALID_ALL, false},
                {"a/b", _IFNAME_VALID_ALL, false},
                {"a b", _IFNAME_VALID_ALL, false},
                {"%x", _IFNAME_VALID_ALL, false},
                {"caf\xc3\xa9", _IFNAME_VALID_ALL, false},
                {sixteen.c_str(), IfnameValidFlags(0), false},
                {sixteen.c_str(), ALT, true},
                {long128.c_str(), ALT, false},
                {"all", IfnameValidFlags(0), false},
                {"default", ALT | IDX, false},
                {"all", RES, true},
                {".", _IFNAME_VALID_ALL, false},
                {"..", _IFNAME_VALID_ALL, false},
                {"", _IFNAME_VALID_ALL, false},
                {nullptr, _IFNAME_VALID_ALL, false},
                {"eth0.1", IfnameValidFlags(0), true},
        };
        for (const auto &c : cases)
                EXPECT_EQ(ifname_valid_full(c.name, c.flags), c.expected)
                        << (c.name ? c.name : "(null)") << " flags " << (unsigned) c.flags;

        // An address label has the same limit of 15 characters, but is freer in content: a space
        // is accepted, while a control character such as the tab is not.
        EXPECT_TRUE(address_label_valid(std::string(15, 'l').c_str()));
        EXPECT_FALSE(address_label_valid(std::string(16, 'l').c_str()));
        EXPECT_TRUE(address_label_valid("with space"));
        EXPECT_FALSE(address_label_valid("tab\t"));
        EXPECT_FALSE(address_label_valid(""));
        EXPECT_FALSE(address_label_valid(nullptr));
}

TEST(IfnameDeathTest, UnknownFlags) {
        // The result is kept: a call to a pure function whose result goes unused may be left out.
        volatile bool b = false;
        // The value 8 lies outside _IFNAME_VALID_ALL, and an unknown bit must stop the program and
        // not be ignored.
        EXPECT_DEATH(b = ifname_valid_full("eth0", IfnameValidFlags(8)),
                     vxtest::assertion_failed("!(flags & ~_IFNAME_VALID_ALL)"));
        // The statement runs in a child process, so b keeps its value here. Reading it also counts
        // as a use of the variable.
        EXPECT_FALSE(b);
}

// ---- Socket options ----

int rcvbuf(int fd) {
        // SO_RCVBUF is doubled by the kernel like SO_SNDBUF, so 32768 reads back as 65536.
        int v;
        socklen_t l = sizeof v;
        EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &l), 0);
        return v;
}

TEST(FdSetRcvbuf, SetsKeepsAndRefuses) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
        OwnedFd a(pair[0]), b(pair[1]);

        EXPECT_EQ(fd_set_rcvbuf(a.get(), (size_t) INT_MAX + 1, false), -ERANGE);
        EXPECT_EQ(fd_set_rcvbuf(a.get(), 32768, false), 1);
        EXPECT_EQ(rcvbuf(a.get()), 2 * 32768);
        EXPECT_EQ(fd_set_rcvbuf(a.get(), 32768, false), 0);
        // A buffer already twice as large as asked for is kept only with increase.
        EXPECT_EQ(fd_set_rcvbuf(a.get(), 8192, true), 0);
        EXPECT_EQ(rcvbuf(a.get()), 2 * 32768);
        // Without increase the buffer shrinks to what was asked for, from 65536 down to 16384
        // after doubling.
        EXPECT_EQ(fd_set_rcvbuf(a.get(), 8192, false), 1);
        EXPECT_EQ(rcvbuf(a.get()), 2 * 8192);
}

TEST(NextDatagramSize, DatagramsAndStreams) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
        OwnedFd a(pair[0]), b(pair[1]);
        ASSERT_EQ(send(a.get(), "0123456789", 10, 0), 10);
        // An empty datagram is a message of its own. Its size of 0, seen once the first one is
        // taken, is a valid result and not an error.
        ASSERT_EQ(send(a.get(), "", 0, 0), 0);
        EXPECT_EQ(next_datagram_size_fd(b.get()), 10);
        EXPECT_EQ(next_datagram_size_fd(b.get()), 10); // only peeked
        char buf[16];
        // This takes the first datagram off the queue. The size query does not do so, which is why
        // it gave 10 twice.
        ASSERT_EQ(recv(b.get(), buf, sizeof buf, 0), 10);
        EXPECT_EQ(next_datagram_size_fd(b.get()), 0);

        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        OwnedFd c(pair[0]), d(pair[1]);
        ASSERT_EQ(send(c.get(), "abc", 3, 0), 3);
        ASSERT_EQ(send(c.get(), "de", 2, 0), 2);
        // A stream has no message boundaries, so both writes count together: 3 + 2 = 5.
        EXPECT_EQ(next_datagram_size_fd(d.get()), 5);
}

int getsockopt_int(int fd, int level, int opt) {
        // If the call fails, the -1 stays in place and does not match the values expected by the
        // callers, so the comparison fails as well.
        int v = -1;
        socklen_t l = sizeof v;
        EXPECT_EQ(getsockopt(fd, level, opt, &v, &l), 0) << strerror(errno);
        return v;
}

TEST(SocketFamilyOptions, ChosenByTheSocketsFamily) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                OwnedFd u4(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                OwnedFd u6(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                OwnedFd nl(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
                OwnedFd un(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                ASSERT_TRUE(u4 && u6 && nl && un);

                EXPECT_EQ(socket_get_family(u6.get()), AF_INET6);
                EXPECT_EQ(socket_get_family(un.get()), AF_UNIX);

                // AF_UNSPEC makes the function ask the socket for its family, while a given family
                // is used as passed. Both ways must end in the refusal for AF_UNIX below.
                EXPECT_EQ(socket_set_recvpktinfo(u4.get(), AF_UNSPEC, true), 0);
                EXPECT_EQ(getsockopt_int(u4.get(), IPPROTO_IP, IP_PKTINFO), 1);
                EXPECT_EQ(socket_set_recvpktinfo(u6.get(), AF_UNSPEC, true), 0);
                EXPECT_EQ(getsockopt_int(u6.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
                EXPECT_EQ(socket_set_recvpktinfo(nl.get(), AF_UNSPEC, true), 0);
                EXPECT_EQ(socket_set_recvpktinfo(un.get(), AF_UNSPEC, true), -EAFNOSUPPORT);
                EXPECT_EQ(socket_set_recvpktinfo(un.get(), AF_UNIX, true), -EAFNOSUPPORT);

                // The caller passes the option numbers for IPv4 and IPv6, and the family picks one
                // together with its level. The read-back at that level shows that the right one
                // was set.
                EXPECT_EQ(socket_set_option(u4.get(), AF_UNSPEC, IP_TTL, IPV6_UNICAST_HOPS, 7), 0);
                EXPECT_EQ(getsockopt_int(u4.get(), IPPROTO_IP, IP_TTL), 7);
                EXPECT_EQ(socket_set_option(u6.get(), AF_INET6, IP_TTL, IPV6_UNICAST_HOPS, 9), 0);
                EXPECT_EQ(getsockopt_int(u6.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS), 9);
                EXPECT_EQ(socket_set_option(un.get(), AF_UNSPEC, IP_TTL, IPV6_UNICAST_HOPS, 7), -EAFNOSUPPORT);

                // The index travels in network byte order for both families.
                EXPECT_EQ(socket_set_unicast_if(u4.get(), AF_UNSPEC, 1), 0);
                // On a little-endian machine htobe32(1) is 16777216, so an index passed in host
                // order would show up here as 1.
                EXPECT_EQ(getsockopt_int(u4.get(), IPPROTO_IP, IP_UNICAST_IF), (int) htobe32(1));
                EXPECT_EQ(socket_set_unicast_if(un.get(), AF_UNSPEC, 1), -EAFNOSUPPORT);
        });
}

TEST(SocketGetMtu, OfAConnectedSocket) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                OwnedFd u(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                size_t mtu = 0;
                // The MTU belongs to the route of a connection, so a socket without a peer has
                // none to report.
                EXPECT_EQ(socket_get_mtu(u.get(), AF_INET, &mtu), -ENOTCONN);

                union sockaddr_union sa = {};
                sa.in.sin_family = AF_INET;
                sa.in.sin_addr.s_addr = htobe32(INADDR_LOOPBACK);
                // Connecting a UDP socket sends nothing, so no one has to listen on this port.
                sa.in.sin_port = htobe16(9);
                struct ifreq ifr = {};
                strcpy(ifr.ifr_name, "lo");
                // An unusual value for lo, so that the result must come from this interface and
                // not from a default. The change stays inside the sandbox's network namespace.
                ifr.ifr_mtu = 9000;
                OwnedFd ioctl_fd(socket_ioctl_fd());
                ASSERT_EQ(ioctl(ioctl_fd.get(), SIOCSIFMTU, &ifr), 0) << strerror(errno);

                ASSERT_EQ(connect(u.get(), &sa.sa, sizeof(sa.in)), 0);
                ASSERT_EQ(socket_get_mtu(u.get(), AF_UNSPEC, &mtu), 0);
                EXPECT_EQ(mtu, 9000u);

                OwnedFd un(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                EXPECT_EQ(socket_get_mtu(un.get(), AF_UNSPEC, &mtu), -EAFNOSUPPORT);
        });
}

TEST(SocketBind, ToInterfaceAndBack) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                OwnedFd u(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                // In a fresh network namespace lo has index 1. An index of 0, like a null name
                // further down, removes the binding.
                ASSERT_EQ(socket_bind_to_ifindex(u.get(), 1), 0);
                EXPECT_EQ(getsockopt_int(u.get(), SOL_SOCKET, SO_BINDTOIFINDEX), 1);
                ASSERT_EQ(socket_bind_to_ifindex(u.get(), 0), 0);
                EXPECT_EQ(getsockopt_int(u.get(), SOL_SOCKET, SO_BINDTOIFINDEX), 0);

                ASSERT_EQ(socket_bind_to_ifname(u.get(), "lo"), 0);
                EXPECT_EQ(getsockopt_int(u.get(), SOL_SOCKET, SO_BINDTOIFINDEX), 1);
                // An unknown name is an error and must not be taken for a request to unbind, which
                // is what the null name in the next call means.
                EXPECT_EQ(socket_bind_to_ifname(u.get(), "nosuchif"), -ENODEV);
                ASSERT_EQ(socket_bind_to_ifname(u.get(), nullptr), 0);
                EXPECT_EQ(getsockopt_int(u.get(), SOL_SOCKET, SO_BINDTOIFINDEX), 0);
        });

        int fd = socket_ioctl_fd();
        ASSERT_GE(fd, 0);
        OwnedFd owned(fd);
        EXPECT_EQ(socket_get_family(fd), AF_INET);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// ---- Peer identity ----

class PeerPair : public ::testing::Test {
      protected:
        // Both ends belong to this process, so whatever is reported about the peer can be compared
        // with the process's own identity.
        void SetUp() override {
                int pair[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
                a.reset(pair[0]);
                b.reset(pair[1]);
        }
        OwnedFd a, b;
};

TEST_F(PeerPair, CredentialsGroupsAndPidfd) {
        struct ucred uc;
        ASSERT_EQ(getpeercred(a.get(), &uc), 0);
        EXPECT_EQ(uc.pid, getpid());
        EXPECT_EQ(uc.uid, getuid());
        EXPECT_EQ(uc.gid, getgid());

        OwnedFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
        vxtest::Poisoned<struct ucred> untouched;
        // A failed call must leave the output alone, so that a caller cannot mistake a half-filled
        // record for credentials.
        EXPECT_EQ(getpeercred(null.get(), untouched.put()), -ENOTSOCK);
        EXPECT_TRUE(untouched.untouched());

        // A size of 0 asks getgroups() for the number of groups alone, which sizes the vector for
        // the second call.
        std::vector<gid_t> mine(getgroups(0, nullptr));
        ASSERT_EQ(getgroups((int) mine.size(), mine.data()), (int) mine.size());
        Owned<gid_t, free> groups;
        // The number of groups is the result, and the array is allocated by the call and freed
        // here with free().
        int n = getpeergroups(a.get(), groups.put());
        ASSERT_EQ(n, (int) mine.size());
        for (int i = 0; i < n; i++)
                EXPECT_EQ(groups.get()[i], mine[i]);

        int pidfd = getpeerpidfd(a.get());
        // Some kernels do not know the option. The check stands last so that credentials and
        // groups are tested before the skip.
        if (pidfd == -ENOPROTOOPT)
                GTEST_SKIP() << "the kernel hands out no peer pidfds";
        ASSERT_GE(pidfd, 0);
        OwnedFd owned(pidfd);
        pid_t pid;
        ASSERT_EQ(pidfd_get_pid(pidfd, &pid), 0);
        EXPECT_EQ(pid, getpid());
}

TEST(NetlinkGroups, MembershipBitmap) {
        OwnedFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        ASSERT_TRUE(fd);

        // Starts at 1 and the array starts poisoned, so the checks show that both outputs are
        // written even when the socket is in no group.
        size_t len = 1;
        vxtest::Poisoned<uint32_t *, free> groups;
        ASSERT_EQ(netlink_socket_get_multicast_groups(fd.get(), &len, groups.put()), 0);
        EXPECT_EQ(groups.get(), nullptr);
        EXPECT_EQ(len, 0u);

        for (int group : {(int) RTNLGRP_LINK, (int) RTNLGRP_IPV4_IFADDR, 34})
                ASSERT_EQ(setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)), 0);

        ASSERT_EQ(netlink_socket_get_multicast_groups(fd.get(), &len, groups.put()), 0);
        // The length counts bytes, not words, so two 32-bit words make 8. More may follow,
        // depending on how many groups the kernel has.
        ASSERT_GE(len, 8u); // group 34 is in the second word
        const uint32_t *g = groups.get();
        // Group n is bit n - 1 of the bitmap. Groups 1 and 5 give 0x11 in the first word, and
        // group 34 is bit 33, which is bit 1 of the second word, so 2.
        EXPECT_EQ(g[0], (1u << (RTNLGRP_LINK - 1)) | (1u << (RTNLGRP_IPV4_IFADDR - 1)));
        EXPECT_EQ(g[1], 1u << (34 - 33));

        // Both outputs are optional, so a null pointer for either must not be written through.
        EXPECT_EQ(netlink_socket_get_multicast_groups(fd.get(), nullptr, nullptr), 0);
}

// ---- Draining ----

TEST_F(UnixListener, FlushAcceptDropsPendingConnections) {
        OwnedFd l = listen_at("flush");
        EXPECT_EQ(flush_accept(l.get()), 0); // nothing pending: at once

        std::vector<OwnedFd> clients;
        for (int i = 0; i < 3; i++) {
                clients.emplace_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                // The three connections wait in the listener's backlog of 8, so connecting does
                // not block although nothing accepts them.
                ASSERT_EQ(connect_unix_path(clients.back().get(), AT_FDCWD, (dir_ + "/flush").c_str()), 0);
        }
        // Taken with the clients' ends open. Flushing opens a descriptor for each connection it
        // accepts and has to close it again.
        size_t before = vxtest::count_open_fds();
        EXPECT_EQ(flush_accept(l.get()), 0);
        EXPECT_EQ(vxtest::count_open_fds(), before);
        struct pollfd p = {l.get(), POLLIN, 0};
        // A timeout of 0 makes this a plain question: no connection may be left waiting.
        EXPECT_EQ(poll(&p, 1, 0), 0);
        // The clients see their connections closed.
        char c;
        // 0 is the end of the stream. Were the connection still open, MSG_DONTWAIT would turn the
        // wait into an error and so fail the test without hanging it.
        EXPECT_EQ(recv(clients[0].get(), &c, 1, MSG_DONTWAIT), 0);

        OwnedFd unlistening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // A socket that does not listen has no connections to drop, and this has to be told apart
        // from an empty backlog, which gives 0.
        EXPECT_EQ(flush_accept(unlistening.get()), -ENOTTY);
}

TEST(FlushMqueue, CountsWhatItDrops) {
        // Run in a child because unshare() moves the calling process into the new namespace for
        // good, which would affect later tests.
        vxtest::run_in_child([] {
                // A private IPC namespace keeps the queue off the machine's.
                if (unshare(CLONE_NEWIPC) < 0)
                        GTEST_SKIP() << "no IPC namespace: " << strerror(errno);
                struct mq_attr attr = {};
                attr.mq_maxmsg = 4;
                attr.mq_msgsize = 16;
                mqd_t q = mq_open("/flush", O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600, &attr);
                ASSERT_GE(q, 0) << strerror(errno);
                EXPECT_EQ(flush_mqueue(q), 0);
                ASSERT_EQ(mq_send(q, "hello", 5, 0), 0);
                ASSERT_EQ(mq_send(q, "longer!", 7, 1), 0);
                // The result counts bytes and not messages: 5 + 7 = 12. The two messages have
                // different priorities, and both must go.
                EXPECT_EQ(flush_mqueue(q), 12);
                struct mq_attr now;
                ASSERT_EQ(mq_getattr(q, &now), 0);
                EXPECT_EQ(now.mq_curmsgs, 0);
                mq_close(q);
        });
}

// The CID as the kernel reports it, through the machine's /dev/vsock; with none there, the open's error.
TEST(Vsock, LocalCid) {
        OwnedFd dev{open("/dev/vsock", O_RDONLY | O_CLOEXEC)};
        if (!dev)
                GTEST_SKIP() << "no /dev/vsock here: " << strerror(errno);
        unsigned want = 0;
        // The expected value comes straight from the kernel and is not fixed, since the CID
        // depends on the machine the test runs on.
        ASSERT_EQ(ioctl(dev.get(), IOCTL_VM_SOCKETS_GET_LOCAL_CID, &want), 0) << strerror(errno);

        vxtest::Poisoned<unsigned> cid;
        ASSERT_EQ(vsock_get_local_cid(cid.put()), 0);
        EXPECT_EQ(cid.get(), want);
        // The output is optional: a null pointer merely asks whether the CID can be read.
        EXPECT_EQ(vsock_get_local_cid(nullptr), 0);

        // The private /dev has no vsock device, so the open fails. Its error must come back
        // unchanged and the output stay unwritten.
        vxtest::run_in_sandbox({.private_dev = true}, [](vxtest::Sandbox &) {
                vxtest::Poisoned<unsigned> none;
                EXPECT_EQ(vsock_get_local_cid(none.put()), -ENOENT);
                EXPECT_TRUE(none.untouched());
        });
}

} // namespace

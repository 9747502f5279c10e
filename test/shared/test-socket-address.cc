// Socket address texts (AF_UNIX, vsock, ports, IP with interface, netlink) in a private network namespace
// whose links resolve by name; server addresses and their records; listening sockets read back with
// getsockopt(), `ss` and a python3 client; the identifier `ip netns set` gives a namespace.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "fd-util.h"
#include "files.h"
#include "log-listeners.h"
#include "poisoned.h"
#include "sandbox.h"
#include "socket-address.h"

namespace {

// A sandbox whose network namespace has the veth pair vxv0/vxv1; body gets vxv0's index.
void with_link(const std::function<void(int ifindex)> &body) {
        // ASSERT_NO_FATAL_FAILURE returns from this function alone, not from the test that called
        // it. The tests therefore make with_link their whole body, so nothing runs on after a
        // failed sandbox.
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                vxtest::run_command("ip link add vxv0 type veth peer name vxv1");
                // The index exists only once the link does, so the lookup follows the ip command.
                // if_nametoindex answers 0 for an unknown name, which the next check turns into a
                // failure instead of letting the tables compare scope ids with 0.
                int ifindex = if_nametoindex("vxv0");
                ASSERT_GT(ifindex, 0);
                body(ifindex);
        }));
}

// Gives the address as text for comparison. A print failure becomes a marker that matches no
// expected text, so the caller's EXPECT_EQ fails and shows it, without a separate check of the
// result.
std::string printed(const SocketAddress &a) {
        OwnedStr s;
        if (socket_address_print(&a, s.put()) < 0)
                return "(unprintable)";
        return s.get();
}

std::string repeated(char c, size_t n) {
        return std::string(n, c);
}

// Runs a table of texts through socket_address_parse inside the sandbox, since the rows with an
// interface need vxv0 to resolve. Each row gives the result and, on success, the address printed
// back and its length. The printed form is normalized: "0x50" comes back as "[::]:80", and an
// interface given by index comes back by name.
TEST(SocketAddressParse, Table) {
        with_link([](int ifindex) {
                // sun_path holds 108 bytes. A slash and 106 letters make 107 characters, which
                // with the closing NUL just fit, and the expected length is 2 (family) + 107 + 1 =
                // 110. One letter more leaves no room for the NUL, hence -ENAMETOOLONG.
                const std::string path107 = "/" + repeated('p', 106), path108 = "/" + repeated('p', 107);
                const struct {
                        std::string text;
                        int result;
                        std::string printed; // on success
                        // The length to hand to bind(): 16 for sockaddr_in and sockaddr_vm, 28 for
                        // sockaddr_in6. An abstract name is counted without a closing NUL, so
                        // "@vx-abstract" gives 2 + 12 = 14, with the '@' standing for the leading
                        // zero byte. Rows that fail carry 0 here, which is not compared.
                        socklen_t size;
                } cases[] = {
                        {"80", 0, "[::]:80", 28},
                        {"65535", 0, "[::]:65535", 28},
                        {"0x50", 0, "[::]:80", 28},
                        {"0", -EINVAL, "", 0},
                        {"65536", -ERANGE, "", 0},
                        {"127.0.0.1:53", 0, "127.0.0.1:53", 16},
                        {"127.0.0.1:53%vxv0", 0, "127.0.0.1:53", 16},
                        {"127.0.0.1", -EINVAL, "", 0},
                        {"127.0.0.1:0", -EINVAL, "", 0},
                        {"127.0.0.1:", -EINVAL, "", 0},
                        {"127.0.0.1:65536", -ERANGE, "", 0},
                        {"[::1]:53", 0, "[::1]:53", 28},
                        {"[fe80::1]:53%vxv0", 0, "[fe80::1]:53%vxv0", 28},
                        {"[fe80::1]:53%" + std::to_string(ifindex), 0, "[fe80::1]:53%vxv0", 28},
                        {"[fe80::1%vxv0]:53", -EINVAL, "", 0},
                        {"[fe80::1]:53%vxnone", -ENODEV, "", 0},
                        {"[fe80::1]:53%", -EINVAL, "", 0},
                        {"fe80::1%vxv0", -EINVAL, "", 0},
                        {"::1", -EINVAL, "", 0},
                        {"[::1]", -EINVAL, "", 0},
                        {"[::1]:", -EINVAL, "", 0},
                        {"[1.2.3.4]:53", -EINVAL, "", 0},
                        {"192.0.2.1:53#dns.example", -EINVAL, "", 0},
                        {"", -EINVAL, "", 0},
                        {"localhost:53", -EINVAL, "", 0},
                        {path107, 0, path107, 110},
                        {path108, -ENAMETOOLONG, "", 0},
                        {"/", -EINVAL, "", 0},
                        {"@vx-abstract", 0, "@vx-abstract", 14},
                        {"vsock:2:1234", 0, "vsock:2:1234", 16},
                        {"vsock:2", -EINVAL, "", 0},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.text);
                        vxtest::Poisoned<SocketAddress> a;
                        int r = socket_address_parse(a.put(), c.text.c_str());
                        EXPECT_EQ(r, c.result);
                        if (r < 0) {
                                // A failed parse must leave the caller's record exactly as it was,
                                // so nobody can pick up a half-filled address.
                                EXPECT_TRUE(a.untouched());
                                continue;
                        }
                        EXPECT_EQ(printed(a.get()), c.printed);
                        EXPECT_EQ(a.get().size, c.size);
                        // The text says nothing about the socket type, so the parser sets type and
                        // protocol to 0 and the caller fills in the type before listening, as
                        // parsed() does below.
                        EXPECT_EQ(a.get().type, 0);
                        EXPECT_EQ(a.get().protocol, 0);
                        if (a.get().sockaddr.sa.sa_family == AF_INET6) {
                                // The expected scope is read off the printed text: with a '%' in
                                // it the scope must be vxv0's index, without one it must be 0. So
                                // "[fe80::1]:53%vxv0" wants ifindex and "[::1]:53" wants 0.
                                EXPECT_EQ(a.get().sockaddr.in6.sin6_scope_id,
                                          c.printed.find('%') == std::string::npos ? 0U : unsigned(ifindex));
                        }
                }

                SocketAddress a;
                // The warning variant must hand back the same results as the plain parser while
                // the kernel has IPv6. What it does without IPv6 is covered by the helper below.
                ASSERT_EQ(socket_address_parse_and_warn(&a, "[::1]:53"), 0);
                EXPECT_EQ(a.sockaddr.sa.sa_family, AF_INET6);
                EXPECT_EQ(socket_address_parse_and_warn(&a, "[::1]"), -EINVAL);
        });
}

// Without IPv6 a bare port means 0.0.0.0, and IPv6 addresses are refused for binding. The answer whether the
// kernel has IPv6 is cached per process, so a fresh image of this program gives it, in a sandbox where
// /proc/net/if_inet6 is hidden from that image alone.
constexpr char kNoIPv6HelperArg[] = "--without-ipv6-helper";

// Runs in the fresh image and reports through stdout, one line per question, which the WithoutIPv6
// test compares as a whole. Exit codes 2 and 3 tell which of the two plain parses failed
// unexpectedly.
int without_ipv6_helper() {
        SocketAddress a;
        if (socket_address_parse(&a, "80") < 0)
                return 2;
        printf("%s %u\n", printed(a).c_str(), unsigned(a.size));
        printf("%d\n", socket_address_parse_and_warn(&a, "[::1]:53"));
        // The plain parser still takes IPv6 text here, unlike the warning variant just before.
        // That leaves a well-formed IPv6 record with which to show that socket_address_listen
        // refuses it by itself.
        if (socket_address_parse(&a, "[::1]:53") < 0)
                return 3;
        a.type = SOCK_STREAM;
        printf("%d\n", socket_address_listen(&a, SOCK_CLOEXEC, 1, SOCKET_ADDRESS_DEFAULT, nullptr, false, false, false,
                                             0755, 0644, nullptr));
        return 0;
}

// Turns this program into the helper when it is started with the helper argument. The constructor
// of the global object runs before main(), so gtest never starts in that image. Whatever the
// helper calls therefore runs during static initialization and must not depend on globals that
// another source file constructs dynamically.
struct HelperMode {
        HelperMode() {
                std::vector<std::string> argv;
                // A constructor gets no argv, so the arguments are read from /proc, where each one
                // ends in a NUL. "prog\0--without-ipv6-helper\0" splits into two entries.
                std::ifstream in("/proc/self/cmdline", std::ios::binary);
                for (std::string s; std::getline(in, s, '\0');)
                        argv.push_back(s);
                // Exactly one argument, equal to the helper's, selects helper mode. A run with
                // gtest flags, or with none, falls through to the tests.
                if (argv.size() == 2 && argv[1] == kNoIPv6HelperArg) {
                        int r = without_ipv6_helper();
                        // _exit() does not flush stdio, and stdout is a pipe here and so fully
                        // buffered. Without this flush the printed answers would be lost.
                        fflush(stdout);
                        _exit(r);
                }
        }
} helper_mode;

TEST(SocketAddressParse, WithoutIPv6) {
        // The path is resolved while /proc/self is still this program. Inside the shell command
        // the same link would name whichever program read it.
        std::string exe = vxtest::read_link("/proc/self/exe");
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                // The shell's own /proc/<pid>/net, which the image it becomes keeps.
                std::string out =
                        vxtest::run_command("mount -t tmpfs none /proc/$$/net && test ! -e /proc/net/if_inet6 "
                                            "&& exec " +
                                            exe + " " + kNoIPv6HelperArg);
                // The three lines of without_ipv6_helper: the bare port as an IPv4 wildcard with
                // the 16 bytes of a sockaddr_in, then the refusals of the parser and of the
                // listener. If the mount or the test command fails, exec is not reached and these
                // lines do not appear.
                EXPECT_EQ(out, "0.0.0.0:80 16\n" + std::to_string(-EAFNOSUPPORT) + "\n" +
                                       std::to_string(-EAFNOSUPPORT) + "\n");
        }));
}

TEST(InAddrPortIfindexName, Table) {
        with_link([](int ifindex) {
                // Which outputs the caller gives.
                constexpr unsigned PORT = 1, IFINDEX = 2, NAME = 4, ALL = 7;
                const struct {
                        const char *text;
                        unsigned wanted;
                        int result;
                        int family;
                        const char *address;
                        uint16_t port;
                        bool has_ifindex;
                        const char *name;
                } cases[] = {
                        {"127.0.0.1", 0, 0, AF_INET, "127.0.0.1", 0, false, nullptr},
                        {"192.0.2.1:53#dns.example", ALL, 0, AF_INET, "192.0.2.1", 53, false, "dns.example"},
                        {"192.0.2.1:53#dns.example", PORT | IFINDEX, -EINVAL, 0, nullptr, 0, false, nullptr},
                        {"192.0.2.1:53#", ALL, -EINVAL, 0, nullptr, 0, false, nullptr},
                        {"192.0.2.1#a#b%c", ALL, 0, AF_INET, "192.0.2.1", 0, false, "a#b%c"},
                        {"192.0.2.1:53", IFINDEX | NAME, -EINVAL, 0, nullptr, 0, false, nullptr},
                        {"fe80::1%vxv0", IFINDEX, 0, AF_INET6, "fe80::1", 0, true, nullptr},
                        {"fe80::1%vxv0", PORT, -EINVAL, 0, nullptr, 0, false, nullptr},
                        {"[fe80::1]:853%vxv0#ns", ALL, 0, AF_INET6, "fe80::1", 853, true, "ns"},
                        {"[fe80::1%vxv0]:53", ALL, -EINVAL, 0, nullptr, 0, false, nullptr},
                        {"[::1]:53", IFINDEX | NAME, -EINVAL, 0, nullptr, 0, false, nullptr},
                        {"[::1]:0", ALL, -EINVAL, 0, nullptr, 0, false, nullptr},
                        {"[::1]:65536", ALL, -ERANGE, 0, nullptr, 0, false, nullptr},
                        {"::ffff:1.2.3.4", 0, 0, AF_INET6, "::ffff:1.2.3.4", 0, false, nullptr},
                        {"1.2.3.4%", ALL, -EINVAL, 0, nullptr, 0, false, nullptr},
                        {"1.2.3.4%a/b", ALL, -EINVAL, 0, nullptr, 0, false, nullptr},
                        {"1.2.3.4%vxnone", ALL, -ENODEV, 0, nullptr, 0, false, nullptr},
                        {"1.2.3.4.5", ALL, -EINVAL, 0, nullptr, 0, false, nullptr},
                        {"#name", ALL, -EINVAL, 0, nullptr, 0, false, nullptr},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.wanted));
                        // Declared inside the loop so that every row starts with fresh outputs and
                        // a value left by the row before cannot pass for this one's.
                        vxtest::Poisoned<int> family, index;
                        vxtest::Poisoned<InAddrUnion> address;
                        vxtest::Poisoned<uint16_t> port;
                        // The name is a heap string that the caller owns, hence free as the second
                        // argument.
                        vxtest::Poisoned<char *, free> name;
                        int r = in_addr_port_ifindex_name_from_string_auto(
                                c.text, family.put(), address.put(), c.wanted & PORT ? port.put() : nullptr,
                                c.wanted & IFINDEX ? index.put() : nullptr, c.wanted & NAME ? name.put() : nullptr);
                        EXPECT_EQ(r, c.result);
                        if (r < 0) {
                                EXPECT_TRUE(family.untouched());
                                EXPECT_TRUE(address.untouched());
                                EXPECT_TRUE(port.untouched());
                                EXPECT_TRUE(index.untouched());
                                EXPECT_TRUE(name.untouched());
                                continue;
                        }
                        EXPECT_EQ(family.get(), c.family);
                        InAddrUnion want = {};
                        ASSERT_EQ(in_addr_from_string(c.family, c.address, &want), 0);
                        // Comparing with 1 rather than testing for truth keeps a negative result
                        // from passing as equal.
                        EXPECT_EQ(in_addr_equal(c.family, &address.get(), &want), 1);
                        if (c.wanted & PORT) {
                                EXPECT_EQ(port.get(), c.port);
                        }
                        if (c.wanted & IFINDEX) {
                                // The index is known only at run time, so the table just says
                                // whether there is one; without an interface the output must be 0,
                                // not left alone.
                                EXPECT_EQ(index.get(), c.has_ifindex ? ifindex : 0);
                        }
                        if (c.wanted & NAME) {
                                // EXPECT_STREQ treats null as equal to null only, so the rows that
                                // expect no name also prove that the output was set to null and
                                // not to an empty string.
                                EXPECT_STREQ(name.get(), c.name);
                        }
                }
        });
}

TEST(InAddrFull, RecordsAndTheirText) {
        with_link([](int ifindex) {
                // The printed column is itself a format for snprintf, so a literal '%' is doubled.
                // If vxv0 has index 2, "fe80::1%%%i" expects "fe80::1%2". The interface shows up
                // as a number, and for the fe80:: addresses only; the IPv4 row and the 2001:db8::
                // row lose it in the text.
                const struct {
                        const char *text;
                        const char *printed; // "%i": vxv0's index
                } cases[] = {
                        {"127.0.0.1", "127.0.0.1"},
                        {"192.0.2.1:53#dns.example", "192.0.2.1:53#dns.example"},
                        {"192.0.2.1:53%vxv0", "192.0.2.1:53"},
                        {"[fe80::1]:853%vxv0#ns", "[fe80::1]:853%%%i#ns"},
                        {"fe80::1%vxv0", "fe80::1%%%i"},
                        {"[2001:db8::1]:53%vxv0", "[2001:db8::1]:53"},
                };
                std::vector<InAddrFull *> records;
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.text);
                        InAddrFull *x = nullptr;
                        ASSERT_EQ(in_addr_full_new_from_string(c.text, &x), 0);
                        records.push_back(x);
                        // Nothing is formatted when the record is made; the first call of
                        // in_addr_full_to_string does it.
                        EXPECT_EQ(x->cached_address_string, nullptr);
                        char want[128];
                        snprintf(want, sizeof(want), c.printed, ifindex);
                        const char *s = in_addr_full_to_string(x);
                        EXPECT_STREQ(s, want);
                        // Pointers are compared here, not text. The string stays with the record,
                        // so callers must not free it and must not use it after the record is
                        // gone.
                        EXPECT_EQ(in_addr_full_to_string(x), s) << "the text is made once";
                }
                EXPECT_EQ(records[0]->port, 0);
                EXPECT_EQ(records[0]->server_name, nullptr);
                EXPECT_EQ(records[2]->ifindex, ifindex);

                // in_addr_full_array_free releases the records and the array itself, so the array
                // has to come from malloc and the vector's own storage cannot be passed. The
                // pointers left in records dangle afterwards, which is why the checks on them come
                // first.
                auto *array = static_cast<InAddrFull **>(malloc(sizeof(InAddrFull *) * records.size()));
                ASSERT_NE(array, nullptr);
                memcpy(array, records.data(), sizeof(InAddrFull *) * records.size());
                in_addr_full_array_free(array, records.size());
                in_addr_full_array_free(nullptr, 0);

                InAddrUnion a = {};
                a.in.s_addr = htobe32(0xc0000201);
                InAddrFull *x = nullptr;
                ASSERT_EQ(in_addr_full_new(AF_INET, &a, 53, 0, "", &x), 0);
                // From here the record is released on every way out of the body, so x is only
                // borrowed by the checks below.
                OwnedInAddrFull owned{x};
                EXPECT_EQ(x->server_name, nullptr) << "an empty name is none";
                EXPECT_STREQ(in_addr_full_to_string(x), "192.0.2.1:53");
                EXPECT_EQ(in_addr_full_free(nullptr), nullptr);

                vxtest::Poisoned<InAddrFull *> p;
                EXPECT_EQ(in_addr_full_new_from_string("192.0.2.1#", p.put()), -EINVAL);
                EXPECT_TRUE(p.untouched());
        });
}

TEST(SocketAddressParseNetlink, Table) {
        // Each text is a family, by name or number, and an optional group that defaults to 0.
        // Numbers take C prefixes: "0x10" is 16 and "010" is octal 8. Groups must fit 32 bits, so
        // 4294967296, which is 2^32, gives -ERANGE, as does -1. Blanks and tabs around the words
        // are skipped, but quotes are not removed, so "'route'" is an unknown family.
        const struct {
                const char *text;
                int result;
                int protocol;
                unsigned group;
        } cases[] = {
                {"route 1", 0, 0, 1},
                {"kobject-uevent", 0, 15, 0},
                {"  audit\t0x10", 0, 9, 16},
                {"16 010", 0, 16, 8},
                {"rdma", 0, 20, 0},
                {"nosuch 1", -EINVAL, 0, 0},
                {"", -EINVAL, 0, 0},
                {"   ", -EINVAL, 0, 0},
                {"route x", -EINVAL, 0, 0},
                {"route 1 2", -EINVAL, 0, 0},
                {"route 4294967296", -ERANGE, 0, 0},
                {"route -1", -ERANGE, 0, 0},
                {"'route' 1", -EINVAL, 0, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                vxtest::Poisoned<SocketAddress> a;
                int r = socket_address_parse_netlink(a.put(), c.text);
                EXPECT_EQ(r, c.result);
                if (r < 0) {
                        EXPECT_TRUE(a.untouched());
                        continue;
                }
                EXPECT_EQ(a.get().sockaddr.nl.nl_family, AF_NETLINK);
                EXPECT_EQ(a.get().sockaddr.nl.nl_groups, c.group);
                // Port id 0 leaves it to the kernel to pick a unique one at bind.
                EXPECT_EQ(a.get().sockaddr.nl.nl_pid, 0U);
                // The size of a sockaddr_nl: family 2, padding 2, port id 4, groups 4.
                EXPECT_EQ(a.get().size, 12U);
                EXPECT_EQ(a.get().type, SOCK_RAW);
                EXPECT_EQ(a.get().protocol, c.protocol);
                // The record must match the very text it came from, whatever its spacing or number
                // base.
                EXPECT_TRUE(socket_address_is_netlink(&a.get(), c.text));
        }

        SocketAddress a;
        ASSERT_EQ(socket_address_parse_netlink(&a, "route 1"), 0);
        // The comparison is by value, not by spelling: "route 1" and "0 0x1" both mean protocol 0
        // with group 1. Text that does not parse simply does not match, as "nosuch" shows below.
        EXPECT_TRUE(socket_address_is_netlink(&a, "0 0x1"));
        EXPECT_FALSE(socket_address_is_netlink(&a, "route 2"));
        EXPECT_FALSE(socket_address_is_netlink(&a, "audit 1"));
        EXPECT_FALSE(socket_address_is_netlink(&a, "nosuch"));
}

TEST(SocketAddressIs, ParsedTextOfTheType) {
        SocketAddress a;
        ASSERT_EQ(socket_address_parse(&a, "127.0.0.1:53"), 0);
        // The parser left type at 0, and socket_address_is compares the type as well, so it must
        // be set before the address can match.
        a.type = SOCK_DGRAM;
        EXPECT_TRUE(socket_address_is(&a, "127.0.0.1:53", SOCK_DGRAM));
        EXPECT_FALSE(socket_address_is(&a, "127.0.0.1:53", SOCK_STREAM));
        EXPECT_FALSE(socket_address_is(&a, "127.0.0.1:54", SOCK_DGRAM));
        // Without a port the text does not parse, and that counts as no match rather than as an
        // error.
        EXPECT_FALSE(socket_address_is(&a, "127.0.0.1", SOCK_DGRAM));
        ASSERT_EQ(socket_address_parse(&a, "@vx-abstract"), 0);
        a.type = SOCK_SEQPACKET;
        EXPECT_TRUE(socket_address_is(&a, "@vx-abstract", SOCK_SEQPACKET));
        EXPECT_FALSE(socket_address_is(&a, "@vx-other", SOCK_SEQPACKET));
}

// Returns the option's value or a negative errno in one int, so callers can compare it directly
// with the value they expect. This works for the options asked here, whose values are 0 or above:
// a failed getsockopt() can then match neither 0 nor 1.
int sockopt(int fd, int level, int name) {
        int v = -1;
        socklen_t len = sizeof(v);
        if (getsockopt(fd, level, name, &v, &len) < 0)
                return -errno;
        return v;
}

// Parses text that is expected to be good and adds the type the parser does not set. EXPECT is
// used because ASSERT needs a function returning void; after a failure the caller carries on with
// a zeroed address, which the initializer provides.
SocketAddress parsed(const std::string &text, int type) {
        SocketAddress a = {};
        EXPECT_EQ(socket_address_parse(&a, text.c_str()), 0) << text;
        a.type = type;
        return a;
}

// Listens with plain defaults: backlog 16, no device, no extra IP options, no label. Returns a
// descriptor the caller owns or a negative errno, so success is wrapped in OwnedFd and failures
// are compared directly.
int listen_on(const SocketAddress &a, mode_t directory_mode = 0755, mode_t socket_mode = 0666) {
        return socket_address_listen(&a, SOCK_CLOEXEC, 16, SOCKET_ADDRESS_DEFAULT, nullptr, false, false, false,
                                     directory_mode, socket_mode, nullptr);
}

// Whether a python3 client connects: "connected", or what python said. target is a path or "host port".
std::string python_connects(const std::string &family, const std::string &target) {
        vxtest::write_file("/tmp/connect.py", "import socket, sys\n"
                                              "family, target = getattr(socket, sys.argv[1]), sys.argv[2:]\n"
                                              "s = socket.socket(family, socket.SOCK_STREAM)\n"
                                              "s.connect(target[0] if len(target) == 1 else (target[0], "
                                              "int(target[1])))\n"
                                              "print('connected')\n");
        // A refused connection makes python exit with an error. The status is collected for that
        // case, but the answer is taken from the text: stderr is merged in, so a failure's first
        // line is the start of the traceback and differs from "connected". The shell splits target
        // into words, which is how "host port" becomes two arguments and a path stays one.
        int status;
        std::string out = vxtest::run_command("python3 /tmp/connect.py " + family + " " + target + " 2>&1", &status);
        return out.substr(0, out.find('\n'));
}

// The state `ss -l` gives the socket at local address (ss's form), or "" when it lists none there.
std::string ss_state(const std::string &options, const std::string &local) {
        // -H drops the header and -l keeps sockets that listen or are unconnected. The letters in
        // options select the kind of socket; an 'x' among them means unix, whose lines have a
        // different column order.
        std::string listed = vxtest::run_command("ss -Hl" + options);
        for (size_t at = 0; at < listed.size();) {
                size_t end = listed.find('\n', at);
                // On a last line without a newline, end is npos; end - at is then still huge and
                // substr cuts it to the rest of the text.
                std::string line = listed.substr(at, end - at);
                at = end == std::string::npos ? listed.size() : end + 1;
                std::vector<std::string> words;
                // Splits on runs of blanks, because ss pads its columns. Trailing padding finds no
                // further word and ends the loop.
                for (size_t w = 0; w < line.size();) {
                        size_t b = line.find_first_not_of(' ', w);
                        if (b == std::string::npos)
                                break;
                        size_t e = line.find(' ', b);
                        words.push_back(line.substr(b, e - b));
                        w = e == std::string::npos ? line.size() : e;
                }
                // unix: type state recv send local inode peer...; inet: state recv send local peer
                if (options.find('x') != std::string::npos && words.size() >= 5 && words[4] == local)
                        return words[1];
                if (options.find('x') == std::string::npos && words.size() >= 4 && words[3] == local)
                        return words[0];
        }
        return "";
}

TEST(SocketAddressListen, UnixPaths) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // A known umask makes the mode checks mean something: with 0022 in force a socket
                // asked for with 0660 would come out as 0640. Finding 0660 shows that the listener
                // set the umask aside, and the later umask checks show that it put it back.
                umask(0022);

                // Missing parents get the directory mode, the socket its own mode; the umask is ours again.
                SocketAddress a = parsed("/run/vx/deep/stream", SOCK_STREAM);
                OwnedFd fd{listen_on(a, 0710, 0660)};
                ASSERT_GE(fd.get(), 0);
                EXPECT_EQ(vxtest::mode_of("/run/vx"), 0710U);
                EXPECT_EQ(vxtest::mode_of("/run/vx/deep"), 0710U);
                struct stat st = vxtest::lstat_of("/run/vx/deep/stream");
                EXPECT_TRUE(S_ISSOCK(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0660U);
                EXPECT_EQ(vxtest::current_umask(), 0022U);
                EXPECT_EQ(sockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN), 1);
                EXPECT_EQ(sockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);
                EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);

                // A socket inode left by a listener that is gone is replaced.
                {
                        // bind() creates the inode and close() does not remove it, so leaving this
                        // block produces a path with no listener behind it. Only the address part
                        // of the record is used, hence type 0.
                        OwnedFd stale{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                        SocketAddress s = parsed("/run/vx/stale", 0);
                        ASSERT_EQ(bind(stale.get(), &s.sockaddr.sa, s.size), 0);
                }
                // Makes sure the leftover is really there, or the next call would merely create a
                // new socket and prove nothing.
                ASSERT_TRUE(S_ISSOCK(vxtest::lstat_of("/run/vx/stale").st_mode));
                OwnedFd replaced{listen_on(parsed("/run/vx/stale", SOCK_STREAM))};
                // A bare bind() on an existing path fails with EADDRINUSE, so a valid descriptor
                // means the old inode was removed first.
                ASSERT_GE(replaced.get(), 0);

                // A datagram socket is bound, and never listens.
                OwnedFd dgram{listen_on(parsed("/run/vx/dgram", SOCK_DGRAM))};
                ASSERT_GE(dgram.get(), 0);
                EXPECT_EQ(sockopt(dgram.get(), SOL_SOCKET, SO_ACCEPTCONN), 0);
                EXPECT_TRUE(S_ISSOCK(vxtest::lstat_of("/run/vx/dgram").st_mode));

                // Without SELinux a label asks for nothing.
                SocketAddress labelled = parsed("@vx-listen-seqpacket", SOCK_SEQPACKET);
                OwnedFd seqpacket{socket_address_listen(&labelled, SOCK_CLOEXEC, 16, SOCKET_ADDRESS_DEFAULT, nullptr,
                                                        false, false, false, 0755, 0666,
                                                        "system_u:object_r:vx_socket_t:s0")};
                ASSERT_GE(seqpacket.get(), 0);
                EXPECT_EQ(sockopt(seqpacket.get(), SOL_SOCKET, SO_ACCEPTCONN), 1);

                // Anything but a socket at the path stays, and the bind's error is returned.
                vxtest::write_file("/run/vx/config", "keep me\n");
                // EADDRINUSE is what bind() gives for an existing path of any kind. Reading the
                // content back shows that the file was neither deleted nor created anew.
                EXPECT_EQ(listen_on(parsed("/run/vx/config", SOCK_STREAM)), -EADDRINUSE);
                EXPECT_EQ(vxtest::read_file("/run/vx/config"), "keep me\n");
                ASSERT_EQ(mkdir("/run/vx/dir", 0755), 0);
                EXPECT_EQ(listen_on(parsed("/run/vx/dir", SOCK_STREAM)), -EADDRINUSE);
                EXPECT_TRUE(vxtest::exists("/run/vx/dir"));
                // The link's target does not exist, so this also shows that the link itself is
                // what counts: it is not followed to create a socket at the target, and it is not
                // removed.
                ASSERT_EQ(symlink("/run/vx/stream-target", "/run/vx/link"), 0);
                EXPECT_EQ(listen_on(parsed("/run/vx/link", SOCK_STREAM)), -EADDRINUSE);
                EXPECT_EQ(vxtest::read_link("/run/vx/link"), "/run/vx/stream-target");
                // The umask has to be restored on the failing paths as well as on success.
                EXPECT_EQ(vxtest::current_umask(), 0022U);

                // ss and the clients need the sockets open, and the OwnedFds above last until the
                // end of the body. No accept() is needed: the kernel completes a connection as
                // soon as there is room in the backlog.
                EXPECT_EQ(ss_state("x", "/run/vx/deep/stream"), "LISTEN");
                EXPECT_EQ(ss_state("x", "/run/vx/stale"), "LISTEN");
                EXPECT_EQ(ss_state("x", "@vx-listen-seqpacket"), "LISTEN");
                EXPECT_EQ(ss_state("x", "/run/vx/dgram"), "UNCONN");
                EXPECT_EQ(python_connects("AF_UNIX", "/run/vx/deep/stream"), "connected");
                EXPECT_EQ(python_connects("AF_UNIX", "/run/vx/stale"), "connected");

                // A record the kernel could not bind is refused before a socket is made.
                SocketAddress bad = a;
                // For a path the length must be exactly 2 + characters + 1. "/run/vx/deep/stream"
                // has 19 characters and so 22 bytes; 23 does not agree with the text.
                bad.size += 1;
                EXPECT_EQ(listen_on(bad), -EINVAL);
        }));
}

// Names the interface a socket is bound to, or "" when it is bound to none, in which case the
// kernel reports length 0. strnlen bounded by len handles both that and a name that comes back
// with its NUL.
std::string bound_device(int fd) {
        char name[IF_NAMESIZE + 1] = "";
        socklen_t len = sizeof(name);
        if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) < 0)
                return "error";
        return std::string(name, strnlen(name, len));
}

TEST(SocketAddressListen, IPOptionsReadBack) {
        with_link([](int) {
                // A veth end has a carrier only while both ends are up.
                vxtest::run_command("ip link set vxv0 up");
                vxtest::run_command("ip link set vxv1 up");
                const struct {
                        const char *text;
                        int type;
                        SocketAddressBindIPv6Only only;
                        const char *device;
                        bool reuse_port, free_bind, transparent;
                        int v6only; // -1: not asked
                } cases[] = {
                        {"[::]:7001", SOCK_STREAM, SOCKET_ADDRESS_IPV6_ONLY, nullptr, false, false, false, 1},
                        {"[::]:7002", SOCK_STREAM, SOCKET_ADDRESS_BOTH, nullptr, true, false, false, 0},
                        {"[::]:7006", SOCK_STREAM, SOCKET_ADDRESS_DEFAULT, "vxv0", false, false, false, -1},
                        {"127.0.0.1:7003", SOCK_STREAM, SOCKET_ADDRESS_DEFAULT, nullptr, true, true, true, -1},
                        {"[::1]:7004", SOCK_DGRAM, SOCKET_ADDRESS_DEFAULT, "vxv0", false, true, true, -1},
                        {"192.0.2.77:7005", SOCK_STREAM, SOCKET_ADDRESS_DEFAULT, nullptr, false, true, false, -1},
                };
                // Keeps the listeners open past the loop for ss, the clients and the address
                // conflict below.
                std::vector<OwnedFd> fds;
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.text);
                        SocketAddress a = parsed(c.text, c.type);
                        int family = a.sockaddr.sa.sa_family;
                        OwnedFd fd{socket_address_listen(&a, SOCK_CLOEXEC | SOCK_NONBLOCK, 8, c.only, c.device,
                                                         c.reuse_port, c.free_bind, c.transparent, 0755, 0644,
                                                         nullptr)};
                        ASSERT_GE(fd.get(), 0) << c.text;
                        if (c.v6only >= 0) {
                                EXPECT_EQ(sockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY), c.v6only);
                        }
                        EXPECT_EQ(bound_device(fd.get()), c.device ? c.device : "");
                        // The bool converts to 0 or 1, so a negative errno from sockopt() fails
                        // the check in either case.
                        EXPECT_EQ(sockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT), c.reuse_port);
                        EXPECT_EQ(sockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);
                        // The same switch has a separate level and name for each family, so both
                        // are chosen by the family of the parsed address.
                        EXPECT_EQ(sockopt(fd.get(), family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
                                          family == AF_INET ? IP_FREEBIND : IPV6_FREEBIND),
                                  c.free_bind);
                        EXPECT_EQ(sockopt(fd.get(), family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
                                          family == AF_INET ? IP_TRANSPARENT : IPV6_TRANSPARENT),
                                  c.transparent);
                        EXPECT_EQ(sockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN), c.type == SOCK_STREAM);
                        // Shows that the flags argument reaches the socket: SOCK_NONBLOCK at
                        // creation appears as O_NONBLOCK on the file.
                        EXPECT_TRUE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
                        fds.push_back(std::move(fd));
                }

                // ss writes the wildcard as "[::]" for an IPv6-only socket and as "*" for one that
                // takes both families, so the local address also confirms IPV6_V6ONLY. For port
                // 7006 the "*" relies on the kernel's default of both families.
                EXPECT_EQ(ss_state("tn", "[::]:7001"), "LISTEN");
                EXPECT_EQ(ss_state("tn", "*:7002"), "LISTEN");
                EXPECT_EQ(ss_state("tn", "*%vxv0:7006"), "LISTEN");
                EXPECT_EQ(ss_state("tn", "127.0.0.1:7003"), "LISTEN");
                EXPECT_EQ(ss_state("tn", "192.0.2.77:7005"), "LISTEN");
                EXPECT_EQ(ss_state("un", "[::1]%vxv0:7004"), "UNCONN");
                EXPECT_EQ(python_connects("AF_INET6", "::1 7001"), "connected");
                EXPECT_EQ(python_connects("AF_INET", "127.0.0.1 7003"), "connected");
                // IPv4 reaches the socket that asked for both families, never the IPv6-only one.
                EXPECT_EQ(python_connects("AF_INET", "127.0.0.1 7002"), "connected");
                EXPECT_NE(python_connects("AF_INET", "127.0.0.1 7001"), "connected");
                // Bound to vxv0, the socket hears nothing that arrives through lo.
                EXPECT_NE(python_connects("AF_INET6", "::1 7006"), "connected");

                // The address is taken: the second listener's bind fails, SO_REUSEADDR notwithstanding.
                SocketAddress a = parsed("127.0.0.1:7003", SOCK_STREAM);
                // The first listener has SO_REUSEPORT, but sharing a port needs it on both sockets
                // and listen_on() does not ask for it.
                EXPECT_EQ(listen_on(a), -EADDRINUSE);
                // The address is still taken, yet the error is -ENODEV and not -EADDRINUSE, so the
                // device is set before the bind.
                EXPECT_EQ(socket_address_listen(&a, SOCK_CLOEXEC, 8, SOCKET_ADDRESS_DEFAULT, "vxnone", false, false,
                                                false, 0755, 0644, nullptr),
                          -ENODEV);
        });
}

TEST(MakeSocketFd, ListensAndLogs) {
        // make_socket_fd does parsing, listening and logging in one call. The journal checks use
        // syslog numbers: 6 is LOG_INFO, 7 is LOG_DEBUG and 3 is LOG_ERR.
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                OwnedFd fd{make_socket_fd(LOG_INFO, "/run/vx-make/socket", SOCK_STREAM, SOCK_CLOEXEC)};
                ASSERT_GE(fd.get(), 0);
                EXPECT_TRUE(vxtest::logged(journal, "Listening on /run/vx-make/socket", {{"PRIORITY", "6"}}));
                EXPECT_EQ(sockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN), 1);
                EXPECT_EQ(vxtest::mode_of("/run/vx-make/socket"), 0644U);
                // Connecting needs write permission on the socket file, which mode 0644 leaves to
                // the owner, and root may connect regardless.
                EXPECT_EQ(python_connects("AF_UNIX", "/run/vx-make/socket"), "connected");

                OwnedFd dgram{make_socket_fd(LOG_DEBUG, "127.0.0.1:7010", SOCK_DGRAM, SOCK_CLOEXEC)};
                ASSERT_GE(dgram.get(), 0);
                EXPECT_EQ(sockopt(dgram.get(), SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
                EXPECT_TRUE(vxtest::logged(journal, "Listening on 127.0.0.1:7010", {{"PRIORITY", "7"}}));

                // The level passed in applies to the success message. Failures are logged with
                // priority 3 although LOG_INFO was given, and the errno is returned as well.
                EXPECT_EQ(make_socket_fd(LOG_INFO, "127.0.0.1", SOCK_STREAM, 0), -EINVAL);
                EXPECT_TRUE(vxtest::logged(journal, "Failed to parse socket address \"127.0.0.1\": Invalid argument",
                                           {{"PRIORITY", "3"}}));
                // Datagram sockets with SO_REUSEADDR share a port; listening ones do not.
                OwnedFd stream{make_socket_fd(LOG_DEBUG, "127.0.0.1:7010", SOCK_STREAM, SOCK_CLOEXEC)};
                // The datagram socket on 7010 is still open; TCP and UDP have separate port
                // spaces, so the stream socket can take the same number.
                ASSERT_GE(stream.get(), 0);
                EXPECT_TRUE(vxtest::logged(journal, "Listening on 127.0.0.1:7010", {{"PRIORITY", "7"}}));
                EXPECT_EQ(make_socket_fd(LOG_INFO, "127.0.0.1:7010", SOCK_STREAM, 0), -EADDRINUSE);
                EXPECT_TRUE(vxtest::logged(journal, "Failed to listen on 127.0.0.1:7010: Address already in use",
                                           {{"PRIORITY", "3"}}));
        });
}

TEST(NetnsGetNsid, AssignedOrNot) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::run_command("ip netns add vxns-set");
                vxtest::run_command("ip netns add vxns-unset");
                // Ids are relative: this one is the number by which the current namespace knows
                // vxns-set. vxns-unset gets none, which gives the -ENODATA case below.
                vxtest::run_command("ip netns set vxns-set 7");
                OwnedFd set{open("/run/netns/vxns-set", O_RDONLY | O_CLOEXEC)},
                        unset{open("/run/netns/vxns-unset", O_RDONLY | O_CLOEXEC)};
                ASSERT_GE(set.get(), 0);
                ASSERT_GE(unset.get(), 0);

                vxtest::Poisoned<uint32_t> id;
                // The id goes through the pointer and the return value carries just success or an
                // errno, since 0 is itself a valid id.
                EXPECT_EQ(netns_get_nsid(set.get(), id.put()), 0);
                EXPECT_EQ(id.get(), 7U);
                // With a null output the call only asks whether an id is assigned.
                EXPECT_EQ(netns_get_nsid(set.get(), nullptr), 0);
                // Cross-checks with ip's own listing. Exactly one entry also confirms that
                // vxns-unset has no id.
                EXPECT_EQ(vxtest::run_command("ip -j netns list-id | python3 -c 'import json, sys; "
                                              "print([n[\"nsid\"] for n in json.load(sys.stdin)])'"),
                          "[7]\n");

                vxtest::Poisoned<uint32_t> none;
                // -ENODATA means a valid namespace without an id, as opposed to -EINVAL below for
                // a descriptor that is no namespace at all. In both cases the output stays as it
                // was.
                EXPECT_EQ(netns_get_nsid(unset.get(), none.put()), -ENODATA);
                EXPECT_EQ(netns_get_nsid(-1, none.put()), -ENODATA) << "our own namespace has no id of its own";
                EXPECT_TRUE(none.untouched());

                OwnedFd file{open("/proc/self/status", O_RDONLY | O_CLOEXEC)};
                EXPECT_EQ(netns_get_nsid(file.get(), none.put()), -EINVAL);
                EXPECT_TRUE(none.untouched());
        }));
}

} // namespace

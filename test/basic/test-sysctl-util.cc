// Kernel parameters: names, reading, writing with a record of what was written.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "fileio.h"
#include "hashmap.h"
#include "poisoned.h"
#include "sandbox.h"
#include "sysctl-util.h"

namespace {

// The first separator in a name decides how the rest is read. In "net.ipv4.conf.eth0/1.forwarding"
// a dot comes first, so dots become slashes and the slash in eth0/1 becomes a dot; in the second
// row a slash comes first, so the dot in eth0.1 stays. Doubled, leading and trailing separators
// vanish, except that a lone "/" is kept.
TEST(SysctlNormalize, DotsAndSlashes) {
        struct {
                const char *in, *out;
        } const cases[] = {
                {"net.ipv4.conf.eth0/1.forwarding", "net/ipv4/conf/eth0.1/forwarding"},
                {"net/ipv4/conf/eth0.1/forwarding", "net/ipv4/conf/eth0.1/forwarding"},
                {"kernel.pid_max", "kernel/pid_max"},
                {"/kernel//pid_max/", "kernel/pid_max"},
                {"/", "/"},
                {"kernel", "kernel"},
                {".kernel.", "kernel"},
        };
        for (const auto &c : cases) {
                // The function takes a writable buffer, so the literal is copied first.
                std::string s = c.in;
                EXPECT_STREQ(sysctl_normalize(s.data()), c.out) << c.in;
        }
}

TEST(SysctlRead, StaysBelowProcSys) {
        vxtest::Poisoned<char *, free> v;
        EXPECT_EQ(sysctl_read("../../etc/passwd", v.put()), -EINVAL);
        // Climbing from /proc/sys/kernel, three ".." steps reach the root, so this path would name
        // /etc/passwd even though it starts with a valid component.
        EXPECT_EQ(sysctl_read("kernel/../../../etc/passwd", v.put()), -EINVAL);
        EXPECT_TRUE(v.untouched());
        EXPECT_EQ(sysctl_write_full("../../etc/passwd", "x", nullptr), -EINVAL);

        OwnedStr pid_max;
        ASSERT_GE(sysctl_read("kernel/pid_max", pid_max.put()), 0);
        // strcspn() stops at the first CR or LF, or at the end of the string; equality with
        // strlen() means there is none.
        EXPECT_EQ(strcspn(pid_max.get(), "\r\n"), strlen(pid_max.get())); // line end cut
        EXPECT_GT(atoi(pid_max.get()), 0);
        EXPECT_GE(sysctl_read("kernel/pid_max", nullptr), 0);
        EXPECT_EQ(sysctl_read("kernel/no_such_sysctl", v.put()), -ENOENT);
}

// A missing entry becomes "(none)" because building a std::string from a null pointer is
// undefined.
std::string shadowed(Hashmap *shadow, const char *path) {
        const char *v = static_cast<const char *>(hashmap_get(shadow, path));
        return v ? v : "(none)";
}

// A private network namespace has its own net sysctls to change.
TEST(SysctlWrite, ShadowRecordsOnlyWhatWasWritten) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // The record is keyed by the full path, although some calls below pass names
                // relative to /proc/sys.
                const char *path = "/proc/sys/net/ipv4/conf/lo/forwarding";
                Hashmap *shadow = nullptr;

                ASSERT_EQ(sysctl_write_ip_property(AF_INET, "lo", "forwarding", "1", &shadow), 0);
                EXPECT_EQ(shadowed(shadow, path), "1");
                OwnedStr v;
                ASSERT_GE(sysctl_read("net/ipv4/conf/lo/forwarding", v.put()), 0);
                EXPECT_STREQ(v.get(), "1");

                // The kernel refuses the text: the record keeps what the kernel holds.
                EXPECT_EQ(sysctl_write_full("net/ipv4/conf/lo/forwarding", "bogus", &shadow), -EINVAL);
                EXPECT_EQ(shadowed(shadow, path), "1");
                EXPECT_EQ(sysctl_write_full("net/ipv4/conf/lo/no_such_setting", "1", &shadow), -ENOENT);
                EXPECT_EQ(shadowed(shadow, "/proc/sys/net/ipv4/conf/lo/no_such_setting"), "(none)");

                // The name is cleaned up before it becomes a key: the doubled and trailing slashes
                // lead to the entry written above, so its value turns from 1 to 0 and the size
                // stays 1.
                ASSERT_EQ(sysctl_write_full("net//ipv4/conf/lo/forwarding/", "0", &shadow), 0);
                EXPECT_EQ(shadowed(shadow, path), "0");
                EXPECT_EQ(hashmap_size(shadow), 1u);
                hashmap_free(shadow);

                // Neither 0 nor 1, so the result must come from the call.
                int i = -1;
                ASSERT_EQ(sysctl_read_ip_property_int(AF_INET, "lo", "forwarding", &i), 0);
                EXPECT_EQ(i, 0);

                ASSERT_EQ(sysctl_writef("net/ipv4/conf/lo/forwarding", "%i", 1), 0);
                ASSERT_EQ(sysctl_read_ip_property_int(AF_INET, "lo", "forwarding", &i), 0);
                EXPECT_EQ(i, 1);
        });
}

TEST(SysctlWrite, IpPropertiesAndNames) {
        EXPECT_EQ(sysctl_write_ip_property(AF_PACKET, "lo", "forwarding", "1", nullptr), -EAFNOSUPPORT);
        // An interface name becomes one path component. "a/b" would add a level, and ".." would
        // turn conf/../forwarding into a file outside conf.
        EXPECT_EQ(sysctl_write_ip_property(AF_INET, "a/b", "forwarding", "1", nullptr), -EINVAL);
        EXPECT_EQ(sysctl_write_ip_property(AF_INET, "..", "forwarding", "1", nullptr), -EINVAL);
        EXPECT_EQ(sysctl_write_ip_neighbor_property(AF_INET6, "", "retrans_time_ms", "1", nullptr), -EINVAL);
        uint32_t u;
        EXPECT_EQ(sysctl_read_ip_property_uint32(AF_UNIX, "lo", "mtu", &u), -EAFNOSUPPORT);

        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                ASSERT_EQ(sysctl_write_ip_property(AF_INET, "all", "forwarding", "1", nullptr), 0);
                // Without an interface the conf level and the interface name are left out, which
                // gives net/ipv4/ip_default_ttl.
                ASSERT_EQ(sysctl_write_ip_property(AF_INET, nullptr, "ip_default_ttl", "33", nullptr), 0);
                uint32_t ttl;
                ASSERT_EQ(sysctl_read_ip_property_uint32(AF_INET, nullptr, "ip_default_ttl", &ttl), 0);
                EXPECT_EQ(ttl, 33u);

                // The skip returns from the lambda; the IPv4 checks above have run by then.
                if (access("/proc/sys/net/ipv6", F_OK) < 0)
                        GTEST_SKIP() << "no IPv6";
                ASSERT_EQ(sysctl_write_ip_neighbor_property(AF_INET6, "lo", "retrans_time_ms", "2000", nullptr), 0);
                OwnedStr v;
                ASSERT_GE(sysctl_read("net/ipv6/neigh/lo/retrans_time_ms", v.put()), 0);
                EXPECT_STREQ(v.get(), "2000");

                EXPECT_TRUE(socket_ipv6_is_enabled());
                // The helper must notice a change within one process: it answers true before this
                // write and false after it, so an answer cached by the first call would fail here.
                ASSERT_EQ(sysctl_write_ip_property(AF_INET6, "all", "disable_ipv6", "1", nullptr), 0);
                EXPECT_FALSE(socket_ipv6_is_enabled());
        });
}

} // namespace

// Device node names: escaping text into a name and comparing nodes made in a private /dev.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "device-nodes.h"
#include "files.h"
#include "sandbox.h"

namespace {

TEST(EncodeDevnodeName, Escapes) {
        struct Case {
                const char *in, *out;
        } cases[] = {
                {"my disk", "my\\x20disk"},
                {"a\\b", "a\\x5cb"},
                {"caf\xc3\xa9", "caf\xc3\xa9"},
                {"x\xffy", "x\\xffy"},
                {"#+-.:=@_Az09", "#+-.:=@_Az09"},
                {"a/b", "a\\x2fb"},
                {"", ""},
        };
        for (const auto &c : cases) {
                char buf[64];
                ASSERT_EQ(encode_devnode_name(c.in, buf, sizeof buf), 0) << c.in;
                EXPECT_STREQ(buf, c.out) << c.in;
        }
}

TEST(EncodeDevnodeName, NeedsRoomForTheNul) {
        for (const char *in : {"my disk", "caf\xc3\xa9", "\xff", "plain"}) {
                char big[64];
                ASSERT_EQ(encode_devnode_name(in, big, sizeof big), 0);
                size_t n = strlen(big);
                char buf[64];
                EXPECT_EQ(encode_devnode_name(in, buf, n), -EINVAL) << in;
                EXPECT_EQ(encode_devnode_name(in, buf, n + 1), 0) << in;
                EXPECT_STREQ(buf, big);
        }
        char b;
        EXPECT_EQ(encode_devnode_name("", &b, 0), -EINVAL);
        EXPECT_EQ(encode_devnode_name(nullptr, &b, 1), -EINVAL);
        EXPECT_EQ(encode_devnode_name("x", nullptr, 1), -EINVAL);
}

TEST(DevnodeSame, NodesLinksAndFiles) {
        vxtest::run_in_sandbox({.private_dev = true}, [](vxtest::Sandbox &) {
                ASSERT_EQ(mknod("/dev/blk0", S_IFBLK | 0600, makedev(7, 0)), 0);
                ASSERT_EQ(mknod("/dev/blk1", S_IFBLK | 0600, makedev(7, 1)), 0);
                ASSERT_EQ(mknod("/dev/chr0", S_IFCHR | 0600, makedev(7, 0)), 0);
                vxtest::make_dirs("/dev/disk/by-label");
                ASSERT_EQ(symlink("../../blk0", "/dev/disk/by-label/root"), 0);
                vxtest::write_file("/dev/plain", "x");

                struct Case {
                        const char *a, *b;
                        int r;
                } cases[] = {
                        {"/dev/disk/by-label/root", "/dev/blk0", 1},
                        {"/dev/blk0", "/dev/blk1", 0},
                        {"/dev/chr0", "/dev/blk0", 0}, // same numbers, other kind
                        {"/dev/null", "/dev/blk0", 0},
                        {"/dev/plain", "/dev/blk0", -ENODEV},
                        {"/dev/blk0", "/dev/missing", -ENOENT},
                        {"/sys/dev/block/7:0", "/dev/blk0", -EINVAL},
                        {"/dev/../dev/blk0", "/dev/blk0", -EINVAL},
                };
                for (const auto &c : cases)
                        EXPECT_EQ(devnode_same(c.a, c.b), c.r) << c.a << " " << c.b;
        });
}

} // namespace

// Device numbers and the /dev/char and /dev/block paths.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "death-text.h"
#include "devnum-util.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::assertion_failed;

// Each text is parsed twice, once into a slot and once with a null output, and both calls must
// return the same code. The checks on the text therefore may not depend on whether the caller
// wants the result.
TEST(DevnumUtil, ParseDevnum) {
        // The largest accepted pair is 4095:1048575, that is 12 bits of major and 20 bits of
        // minor; one more on either side gives -ERANGE, while malformed text gives -EINVAL. A
        // leading zero means octal on both sides, so "010:1" has major 8. Hexadecimal is taken
        // only for the minor: "8:0x10" gives 16, but "0x8:1" is refused.
        struct Case {
                // A std::string, because two rows build their text: 20 zeros and a 7 make 21
                // digits and still parse as 7, and one more zero is refused.
                std::string s;
                int ret;
                unsigned major, minor;
        } cases[] = {
                {"8:1", 0, 8, 1},
                {"0:0", 0, 0, 0},
                {"4095:1048575", 0, 4095, 1048575},
                {"010:1", 0, 8, 1},   // octal
                {"8:0x10", 0, 8, 16}, // the minor may be hexadecimal
                {"8:010", 0, 8, 8},
                {std::string(20, '0') + "7:1", 0, 7, 1}, // 21 digits
                {std::string(21, '0') + "7:1", -EINVAL, 0, 0},
                {"4096:0", -ERANGE, 0, 0},
                {"0:1048576", -ERANGE, 0, 0},
                {"99999999999:1", -ERANGE, 0, 0},
                {":1", -EINVAL, 0, 0},
                {"a:1", -EINVAL, 0, 0},
                {"0x8:1", -EINVAL, 0, 0},
                {"-1:1", -EINVAL, 0, 0},
                {" 8:1", -EINVAL, 0, 0},
                {"09:1", -EINVAL, 0, 0}, // not octal
                {"8", -EINVAL, 0, 0},
                {"8:", -EINVAL, 0, 0},
                {"8:1:2", -EINVAL, 0, 0},
                {"8:1x", -EINVAL, 0, 0},
                {"", -EINVAL, 0, 0},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.s);
                vxtest::Poisoned<dev_t> d;
                EXPECT_EQ(parse_devnum(c.s.c_str(), d.put()), c.ret);
                // A failed parse must leave the slot alone. The zeros in the failing rows are
                // fillers and are not compared.
                if (c.ret == 0)
                        EXPECT_EQ(d.get(), makedev(c.major, c.minor));
                else
                        EXPECT_TRUE(d.untouched());
                EXPECT_EQ(parse_devnum(c.s.c_str(), nullptr), c.ret);
        }
}

TEST(DevnumUtil, MakePaths) {
        // One expected code serves both functions, since they refuse the same modes. Only the file
        // type bits count: S_IFCHR | 0644 is handled as a character device, and a type that is
        // neither character nor block gives -ENODEV.
        struct Case {
                mode_t mode;
                dev_t devnum;
                int ret;
                const char *path, *inaccessible;
        } cases[] = {
                {S_IFCHR | 0644, makedev(1, 3), 0, "/dev/char/1:3", "/run/vexmora/inaccessible/chr"},
                {S_IFBLK, makedev(259, 1048575), 0, "/dev/block/259:1048575", "/run/vexmora/inaccessible/blk"},
                {S_IFBLK, makedev(4095, 0), 0, "/dev/block/4095:0", "/run/vexmora/inaccessible/blk"},
                {S_IFREG | 0644, makedev(1, 3), -ENODEV, nullptr, nullptr},
                {S_IFDIR, makedev(1, 3), -ENODEV, nullptr, nullptr},
                {S_IFIFO, 0, -ENODEV, nullptr, nullptr},
                {0, 0, -ENODEV, nullptr, nullptr},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.mode);
                // Starting from null lets the failing rows use the same comparison: EXPECT_STREQ
                // treats two null pointers as equal, so it passes only if no string came back.
                char *s = nullptr;
                EXPECT_EQ(device_path_make_major_minor(c.mode, c.devnum, &s), c.ret);
                OwnedStr guard{s};
                EXPECT_STREQ(s, c.path);

                char *t = nullptr;
                EXPECT_EQ(device_path_make_inaccessible(c.mode, &t), c.ret);
                OwnedStr guard2{t};
                EXPECT_STREQ(t, c.inaccessible);
        }
}

TEST(DevnumUtil, ParsePaths) {
        // The /dev/block/ and /dev/char/ prefixes must match literally, so "/dev//block/8:1" is
        // -ENODEV, while the inaccessible paths may carry extra slashes and "." parts. Once the
        // prefix has matched, the rest follows the number rules: "/dev/block/8" is -EINVAL and
        // "/dev/char/4096:1" is -ERANGE. An inaccessible path has no number of its own and yields
        // 0.
        struct Case {
                const char *path;
                int ret;
                mode_t mode;
                dev_t devnum;
        } cases[] = {
                {"/dev/block/8:1", 0, S_IFBLK, makedev(8, 1)},
                {"/dev/char/1:3", 0, S_IFCHR, makedev(1, 3)},
                {"/dev/char/010:0x10", 0, S_IFCHR, makedev(8, 16)},
                {"/run/vexmora/inaccessible/chr", 0, S_IFCHR, 0},
                {"/run/vexmora/inaccessible/blk", 0, S_IFBLK, 0},
                {"//run/vexmora/./inaccessible//blk/", 0, S_IFBLK, 0},
                {"/dev/sda", -ENODEV, 0, 0},
                {"/dev/block", -ENODEV, 0, 0},
                {"/dev//block/8:1", -ENODEV, 0, 0},
                {"dev/block/8:1", -ENODEV, 0, 0},
                {"/run/vexmora/inaccessible/reg", -ENODEV, 0, 0},
                {"run/vexmora/inaccessible/chr", -ENODEV, 0, 0},
                {"/dev/block/", -EINVAL, 0, 0},
                {"/dev/block/8", -EINVAL, 0, 0},
                {"/dev/block/8:1/", -EINVAL, 0, 0},
                {"/dev/char/4096:1", -ERANGE, 0, 0},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                vxtest::Poisoned<mode_t> mode;
                vxtest::Poisoned<dev_t> d;
                EXPECT_EQ(device_path_parse_major_minor(c.path, mode.put(), d.put()), c.ret);
                if (c.ret == 0) {
                        EXPECT_EQ(mode.get(), c.mode);
                        EXPECT_EQ(d.get(), c.devnum);
                } else {
                        // The prefix already settles the type before the number is found to be
                        // bad, as in "/dev/char/4096:1", yet the mode must not have been written
                        // either.
                        EXPECT_TRUE(mode.untouched());
                        EXPECT_TRUE(d.untouched());
                }
                EXPECT_EQ(device_path_parse_major_minor(c.path, nullptr, nullptr), c.ret);
        }
}

TEST(DevnumUtil, RoundTripOfARealDevice) {
        struct stat st;
        ASSERT_EQ(stat("/dev/null", &st), 0);
        ASSERT_TRUE(S_ISCHR(st.st_mode));

        char *s = nullptr;
        ASSERT_EQ(device_path_make_major_minor(st.st_mode, st.st_rdev, &s), 0);
        OwnedStr guard{s};
        mode_t mode;
        dev_t d;
        ASSERT_EQ(device_path_parse_major_minor(s, &mode, &d), 0);
        // st_mode also holds permission bits, but the path keeps only the type, so the result is
        // compared with bare S_IFCHR.
        EXPECT_EQ(mode, S_IFCHR);
        EXPECT_EQ(d, st.st_rdev);
}

TEST(DevnumUtil, MakeCanonical) {
        vxtest::SandboxOptions o;
        o.pid_ns = o.net_ns = o.uts_ns = o.private_run = false;
        // The test creates a directory and a symlink under /dev, so it needs a /dev of its own.
        o.private_dev = true;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                struct stat st;
                ASSERT_EQ(stat("/dev/null", &st), 0);
                ASSERT_EQ(mkdir("/dev/char", 0755), 0);
                std::string link =
                        "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
                // The target is relative to /dev/char, so "../null" leads to /dev/null.
                ASSERT_EQ(symlink("../null", link.c_str()), 0);

                struct Case {
                        mode_t mode;
                        dev_t devnum;
                        // 1 stands for a path found by following the symlink, 0 for device number
                        // 0, which maps to the inaccessible node of that type without a lookup in
                        // /dev/char or /dev/block.
                        int r;
                        const char *path;
                } cases[] = {
                        {S_IFCHR, st.st_rdev, 1, "/dev/null"},   {S_IFCHR, 0, 0, INACCESSIBLE_CHR_PATH},
                        {S_IFBLK, 0, 0, INACCESSIBLE_BLK_PATH},  {S_IFCHR, makedev(4095, 4711), -ENOENT, nullptr},
                        {S_IFBLK, st.st_rdev, -ENOENT, nullptr}, // no /dev/block here
                        {S_IFIFO, st.st_rdev, -ENODEV, nullptr},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.devnum));
                        vxtest::Poisoned<char *, free> p;
                        EXPECT_EQ(device_path_make_canonical(c.mode, c.devnum, p.put()), c.r);
                        // A null path marks the rows that must fail, and there the output pointer
                        // has to stay as it was.
                        if (c.path)
                                EXPECT_STREQ(p.get(), c.path);
                        else
                                EXPECT_TRUE(p.untouched());
                }
        });
}

// Unlike the outputs of the parsing functions, the returned path is not optional here: a null
// pointer trips the assertion on ret.
TEST(DevnumUtilDeathTest, NullArguments) {
        EXPECT_DEATH(device_path_make_inaccessible(S_IFCHR, nullptr), assertion_failed("ret"));
        EXPECT_DEATH(device_path_make_canonical(S_IFCHR, makedev(1, 3), nullptr), assertion_failed("ret"));
}

} // namespace

// Extended attributes through paths, descriptors and O_PATH descriptors, cross-checked with getfattr/setfattr.
#include <gtest/gtest.h>

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "death-text.h"
#include "fd-util.h"
#include "hex.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"
#include "time-util.h"
#include "xattr-util.h"

namespace {

// Hex passes through the shell unharmed and setfattr turns a 0x value back into bytes, so spaces,
// quotes and NUL bytes can all be stored: "1" becomes 0x31.
std::string hex(const std::string &s) {
        return "0x" + vxtest::to_hex(s);
}

// A scratch directory holding a file "f", a directory "d" and a symlink "l" -> "f".
class Xattr : public testing::Test {
      public:
        void SetUp() override {
                if (system("command -v getfattr >/dev/null && command -v setfattr >/dev/null") != 0)
                        VX_SKIP_MISSING_PEER() << "getfattr/setfattr missing (Debian package attr)";
                vxtest::make_file(path("f"));
                vxtest::make_dir(path("d"));
                ASSERT_EQ(symlink("f", path("l").c_str()), 0);
                // Tried on a real file because support depends on the file system below the
                // scratch directory. The probe is removed again so that no later listing shows it.
                if (setxattr(path("f").c_str(), "user.probe", "", 0, 0) < 0)
                        GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
                ASSERT_EQ(removexattr(path("f").c_str(), "user.probe"), 0);
                dir_fd.reset(open(dir.c_str(), O_DIRECTORY | O_CLOEXEC));
                ASSERT_TRUE(dir_fd);
        }
        std::string path(const char *name) const { return dir + "/" + name; }
        // Standard error is folded into the output, so a complaint from setfattr fails the
        // comparison with "". ASSERT_EQ only returns from this helper, hence the
        // ASSERT_NO_FATAL_FAILURE around the calls.
        void set_with_tool(const char *name, const std::string &value, const char *file = "f") {
                ASSERT_EQ(vxtest::run_command("setfattr -n " + std::string(name) + " -v " + hex(value) + " " +
                                              path(file) + " 2>&1"),
                          "");
        }
        // Prints the raw value without a name or an added newline, so NUL bytes survive. Errors
        // are dropped: a missing attribute reads as "", just as an empty value does.
        std::string get_with_tool(const char *name, const char *file = "f", int *status = nullptr) {
                return vxtest::run_command("getfattr -h --only-values -n " + std::string(name) + " " + path(file) +
                                                   " 2>/dev/null",
                                           status);
        }

        vxtest::TempDir tmp{"test-xattr"};
        // Refers into tmp, so tmp has to be declared, and thus constructed, first. Destruction
        // runs the other way: dir_fd closes before tmp goes.
        const std::string &dir = tmp.path();
        OwnedFd dir_fd;
};

// Every way of naming the file, for reading and for writing.
struct Way {
        const char *what;
        enum { CWD_PATH, DIR_AND_NAME, OPATH_NULL, OPATH_EMPTY, PLAIN_EMPTY } kind;
};
constexpr Way ways[] = {
        {"AT_FDCWD with an absolute path", Way::CWD_PATH},
        {"directory descriptor and a name", Way::DIR_AND_NAME},
        {"O_PATH descriptor, NULL path", Way::OPATH_NULL},
        {"O_PATH descriptor, empty path with AT_EMPTY_PATH", Way::OPATH_EMPTY},
        {"plain descriptor, empty path with AT_EMPTY_PATH", Way::PLAIN_EMPTY},
};

// Arguments for one call. A descriptor opened just for this target sits in owned and closes with
// it; fd only borrows one, or is AT_FDCWD.
struct Target {
        OwnedFd owned;
        int fd;
        std::string path_storage;
        const char *path;
        int at_flags;
};

Target target_for(const Way &w, const Xattr &x, int dir_fd, const char *name) {
        Target t;
        t.fd = AT_FDCWD;
        t.path = nullptr;
        t.at_flags = 0;
        switch (w.kind) {
        case Way::CWD_PATH:
                t.path_storage = x.path(name);
                t.path = t.path_storage.c_str();
                break;
        case Way::DIR_AND_NAME:
                t.fd = dir_fd;
                t.path = name;
                break;
        case Way::OPATH_NULL:
        case Way::OPATH_EMPTY:
        case Way::PLAIN_EMPTY:
                // An O_PATH descriptor names the file without opening it for reading, so a plain
                // fgetxattr() refuses it. A failed open is left for the caller to notice in fd.
                t.owned.reset(openat(dir_fd, name, (w.kind == Way::PLAIN_EMPTY ? O_RDONLY : O_PATH) | O_CLOEXEC));
                t.fd = t.owned.get();
                // A null path alone means the descriptor itself. An empty one needs AT_EMPTY_PATH
                // beside it; without the flag it is refused, as the -EINVAL cases in Errors show.
                if (w.kind != Way::OPATH_NULL) {
                        t.path = "";
                        t.at_flags = AT_EMPTY_PATH;
                }
                break;
        }
        return t;
}

TEST_F(Xattr, ReadsEveryWayAndGrowsTheBuffer) {
        // 300 bytes: past the first guess of 100, so the size is asked once; a NUL byte inside is kept.
        std::string big(300, 'x');
        big[150] = '\0';
        ASSERT_NO_FATAL_FAILURE(set_with_tool("user.big", big));
        ASSERT_NO_FATAL_FAILURE(set_with_tool("user.small", "ok"));

        for (const Way &w : ways) {
                SCOPED_TRACE(w.what);
                Target t = target_for(w, *this, dir_fd.get(), "f");
                // AT_FDCWD is itself negative, so it is mapped to 0 and only a failed openat() in
                // target_for trips the check.
                ASSERT_GE(t.fd == AT_FDCWD ? 0 : t.fd, 0);
                for (const std::string &want : {big, std::string("ok")}) {
                        char *v = nullptr;
                        const char *name = want.size() == 2 ? "user.small" : "user.big";
                        ASSERT_EQ(getxattr_at_malloc(t.fd, t.path, name, t.at_flags, &v), (int) want.size());
                        EXPECT_EQ(std::string(v, want.size()), want);
                        // The buffer holds one byte more than the returned size: for "ok" the
                        // result is 2 and v[2] is the NUL.
                        EXPECT_EQ(v[want.size()], '\0');
                        free(v);
                }

                char *list = nullptr;
                // Names come back to back, each with its own NUL, and n counts those: "user.big"
                // and "user.small" take 9 + 11 = 20 bytes. The byte at list[n] is one more
                // terminator.
                int n = listxattr_at_malloc(t.fd, t.path, t.at_flags, &list);
                ASSERT_GT(n, 0);
                EXPECT_EQ(list[n], '\0');
                std::set<std::string> names;
                for (const char *p = list; p < list + n; p += strlen(p) + 1)
                        names.insert(p);
                free(list);
                EXPECT_TRUE(names.count("user.big") && names.count("user.small"));
        }
}

TEST_F(Xattr, WritesEveryWay) {
        for (const Way &w : ways) {
                SCOPED_TRACE(w.what);
                Target t = target_for(w, *this, dir_fd.get(), "f");
                // Each way writes its own text to the same attribute, so a call that did nothing
                // would leave an older value and fail the comparison.
                std::string value = std::string("via ") + w.what;
                ASSERT_EQ(xsetxattr(t.fd, t.path, "user.w", value.c_str(), SIZE_MAX, t.at_flags), 0);
                // SIZE_MAX: the string's length, without its NUL.
                EXPECT_EQ(get_with_tool("user.w"), value);

                // Replaces, with an explicit size that may hold NUL bytes.
                ASSERT_EQ(xsetxattr(t.fd, t.path, "user.w", "a\0b", 3, t.at_flags), 0);
                EXPECT_EQ(get_with_tool("user.w"), std::string("a\0b", 3));
        }
}

TEST_F(Xattr, SymlinksFollowedOnlyWhenAsked) {
        ASSERT_NO_FATAL_FAILURE(set_with_tool("user.target", "t"));
        vxtest::Poisoned<char *> failed;
        // User attributes never sit on a symlink itself.
        EXPECT_EQ(getxattr_at_malloc(dir_fd.get(), "l", "user.target", 0, failed.put()), -ENODATA);
        EXPECT_EQ(getxattr_at_malloc(AT_FDCWD, path("l").c_str(), "user.target", 0, failed.put()), -ENODATA);
        EXPECT_TRUE(failed.untouched());
        EXPECT_EQ(xsetxattr(dir_fd.get(), "l", "user.x", "1", SIZE_MAX, 0), -EPERM);

        for (int fd : {(int) AT_FDCWD, dir_fd.get()}) {
                std::string p = fd == AT_FDCWD ? path("l") : "l";
                char *v = nullptr;
                ASSERT_EQ(getxattr_at_malloc(fd, p.c_str(), "user.target", AT_SYMLINK_FOLLOW, &v), 1);
                EXPECT_STREQ(v, "t");
                free(v);
        }
        ASSERT_EQ(xsetxattr(dir_fd.get(), "l", "user.via-link", "1", SIZE_MAX, AT_SYMLINK_FOLLOW), 0);
        EXPECT_EQ(get_with_tool("user.via-link"), "1");
}

TEST_F(Xattr, Errors) {
        vxtest::Poisoned<char *> v;
        // An empty path without AT_EMPTY_PATH is -EINVAL for a real descriptor and for AT_FDCWD
        // alike, and AT_SYMLINK_FOLLOW does not change that.
        struct Case {
                int fd;
                const char *path;
                const char *name;
                int at_flags;
                int want;
        } cases[] = {
                {dir_fd.get(), "f", "user.missing", 0, -ENODATA},       {dir_fd.get(), "nope", "user.x", 0, -ENOENT},
                {AT_FDCWD, "/nonexistent-dir/x", "user.x", 0, -ENOENT}, {dir_fd.get(), "", "user.x", 0, -EINVAL},
                {AT_FDCWD, "", "user.x", AT_SYMLINK_FOLLOW, -EINVAL},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.path) + " " + c.name);
                EXPECT_EQ(getxattr_at_malloc(c.fd, c.path, c.name, c.at_flags, v.put()), c.want);
                EXPECT_EQ(getxattr_at_bool(c.fd, c.path, c.name, c.at_flags), c.want);
                // Where only the attribute is missing, listing and writing would succeed, and the
                // write would create user.missing. They are compared only where the path is the
                // trouble.
                if (c.want != -ENODATA) {
                        EXPECT_EQ(listxattr_at_malloc(c.fd, c.path, c.at_flags, v.put()), c.want);
                        EXPECT_EQ(xsetxattr(c.fd, c.path, c.name, "v", SIZE_MAX, c.at_flags), c.want);
                }
                EXPECT_TRUE(v.untouched());
        }
}

TEST_F(Xattr, Booleans) {
        struct {
                std::string value;
                int want;
        } cases[] = {
                {"1", 1}, {"yes", 1}, {"no", 0}, {"0", 0}, {std::string("ye\0s", 4), -EINVAL}, {"maybe", -EINVAL},
        };
        // The value "ye", NUL, "s" has to be refused as a whole. Cut at its NUL it would be a
        // different, shorter string.
        for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                ASSERT_NO_FATAL_FAILURE(set_with_tool("user.b", c.value));
                EXPECT_EQ(getxattr_at_bool(dir_fd.get(), "f", "user.b", 0), c.want);
        }
}

// The attribute holds eight little-endian bytes whatever the host: e8 03 and six zero bytes are
// 1000. EXPECT is used since ASSERT cannot return a value.
uint64_t stored_crtime(const std::string &raw) {
        uint64_t le;
        EXPECT_EQ(raw.size(), sizeof(le));
        memcpy(&le, raw.data(), std::min(raw.size(), sizeof(le)));
        return le64toh(le);
}

// Inverse of stored_crtime, for planting values that fd_setcrtime would replace by the current
// time, such as 0 and infinity.
std::string crtime_bytes(uint64_t usec) {
        uint64_t le = htole64(usec);
        return std::string(reinterpret_cast<const char *>(&le), sizeof(le));
}

TEST_F(Xattr, CreationTime) {
        OwnedFd f{open(path("f").c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(f);

        // 0 and infinity mean "now".
        for (usec_t invalid : {(usec_t) 0, USEC_INFINITY}) {
                usec_t before = now(CLOCK_REALTIME);
                ASSERT_EQ(fd_setcrtime(f.get(), invalid), 0);
                usec_t stored = stored_crtime(get_with_tool("user.crtime_usec"));
                EXPECT_GE(stored, before);
                EXPECT_LE(stored, now(CLOCK_REALTIME));
        }

        struct statx sx;
        ASSERT_EQ(statx(AT_FDCWD, path("f").c_str(), 0, STATX_BTIME, &sx), 0);
        // A file system without birth times may leave the mask bit clear or report zero seconds.
        if (!(sx.stx_mask & STATX_BTIME) || sx.stx_btime.tv_sec == 0)
                GTEST_SKIP() << "no birth time on this file system";
        // Nanoseconds are cut to whole microseconds: 10 s and 2500 ns give 10000002.
        usec_t birth = (usec_t) sx.stx_btime.tv_sec * USEC_PER_SEC + sx.stx_btime.tv_nsec / NSEC_PER_USEC;

        // The earlier of the two wins.
        usec_t got = 0;
        ASSERT_EQ(fd_setcrtime(f.get(), birth + USEC_PER_SEC), 0);
        ASSERT_EQ(fd_getcrtime_at(f.get(), nullptr, 0, &got), 0);
        EXPECT_EQ(got, birth);
        // 1000 microseconds after the epoch is earlier than the birth time, so now the attribute
        // wins.
        ASSERT_EQ(fd_setcrtime(f.get(), 1000), 0);
        got = 0;
        ASSERT_EQ(fd_getcrtime_at(dir_fd.get(), "f", 0, &got), 0);
        EXPECT_EQ(got, 1000u);

        // A malformed attribute or none at all: the birth time.
        for (const std::string &raw : {std::string("1234"), crtime_bytes(0)}) {
                // "1234" is four bytes instead of eight; eight zero bytes have the right size but
                // no valid time. Both are passed over without an error while a birth time is
                // known.
                ASSERT_NO_FATAL_FAILURE(set_with_tool("user.crtime_usec", raw));
                got = 0;
                ASSERT_EQ(fd_getcrtime_at(AT_FDCWD, path("f").c_str(), 0, &got), 0);
                EXPECT_EQ(got, birth);
        }
        ASSERT_EQ(removexattr(path("f").c_str(), "user.crtime_usec"), 0);
        got = 0;
        ASSERT_EQ(fd_getcrtime_at(f.get(), "", AT_EMPTY_PATH, &got), 0);
        EXPECT_EQ(got, birth);
}

// Without the kernel's birth time (statx refused), only the attribute counts.
TEST_F(Xattr, CreationTimeWithoutBirthTime) {
        // A seccomp filter cannot be taken off again, so it is installed in a child process and
        // the other tests keep a working statx.
        vxtest::run_in_child([&] {
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_statx, ENOSYS}}), 0);
                usec_t got = 7;
                ASSERT_EQ(fd_getcrtime_at(dir_fd.get(), "f", 0, &got), -ENODATA);
                ASSERT_NO_FATAL_FAILURE(set_with_tool("user.crtime_usec", "1234"));
                // -EIO reports an attribute that is there but unusable, of the wrong size or
                // infinite, while -ENODATA above meant there was none.
                EXPECT_EQ(fd_getcrtime_at(dir_fd.get(), "f", 0, &got), -EIO);
                ASSERT_NO_FATAL_FAILURE(set_with_tool("user.crtime_usec", crtime_bytes(USEC_INFINITY)));
                EXPECT_EQ(fd_getcrtime_at(dir_fd.get(), "f", 0, &got), -EIO);
                EXPECT_EQ(got, 7u);
                ASSERT_NO_FATAL_FAILURE(set_with_tool("user.crtime_usec", crtime_bytes(123456789)));
                ASSERT_EQ(fd_getcrtime_at(dir_fd.get(), "f", 0, &got), 0);
                EXPECT_EQ(got, 123456789u);
        });
}

TEST(XattrDeathTest, Preconditions) {
        char *v;
        // -5 is negative and not AT_FDCWD. Each call here breaks one precondition and keeps the
        // others, so the expected text can come from one assertion only.
        EXPECT_DEATH(getxattr_at_malloc(-5, "x", "user.x", 0, &v),
                     vxtest::assertion_failed("fd >= 0 || fd == AT_FDCWD"));
        EXPECT_DEATH(getxattr_at_malloc(AT_FDCWD, "x", "user.x", AT_REMOVEDIR, &v),
                     vxtest::assertion_failed("(at_flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) == 0"));
        EXPECT_DEATH(xsetxattr(AT_FDCWD, "x", "user.x", nullptr, 0, 0), vxtest::assertion_failed("value"));
}

} // namespace

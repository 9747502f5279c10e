// The file systems at the end of the system, in a private mount namespace: unmounted deepest first, the
// API file systems kept, a busy one made read-only and unmounted once it is free.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "log-capture.h"
#include "sandbox.h"
#include "shutdown.h"

namespace {

// Each test mounts tmpfs instances in a sandbox, calls init::unmount_file_systems or
// init::remount_read_only on a path prefix, and reads the outcome back from the mount table and
// from statvfs. The captured log supplies what the final state can't show, namely the order of the
// unmounts. The steps of a test build on one another, since a later call finds the mounts that the
// earlier one left.
bool mounted(const std::string &path) {
        return !vxtest::mountinfo_line(path).empty();
}

// The flag is that of whichever mount holds the path, and a failing statvfs counts as writable;
// mounted() has to tell whether the path is itself a mount point.
bool read_only(const std::string &path) {
        struct statvfs st;
        return statvfs(path.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY);
}

// An ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// the test as well.
void tmpfs(const std::string &path) {
        vxtest::make_dirs(path);
        ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755"), 0) << path << ": " << strerror(errno);
}

TEST(InitShutdown, UnmountsDeepestFirstAndMakesTheBusyReadOnly) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                const std::string t = "/tmp/down";
                ASSERT_NO_FATAL_FAILURE(tmpfs(t + "/a"));
                ASSERT_NO_FATAL_FAILURE(tmpfs(t + "/a/b"));
                ASSERT_NO_FATAL_FAILURE(tmpfs(t + "/a/b")); // over-mounted
                ASSERT_NO_FATAL_FAILURE(tmpfs(t + "/c"));
                vxtest::write_file(t + "/c/open", "held");
                // The open descriptor keeps the tmpfs busy. It is read-only because a writable one
                // would also block the read-only remount.
                int held = open((t + "/c/open").c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(held, 0);

                int r = 0;
                std::string log = vxtest::capture_log([&] { r = init::unmount_file_systems(t.c_str()); });
                // The result is no count: three mounts go and a fourth is remounted, yet it is 1.
                EXPECT_EQ(r, 1);
                const std::string b = "Unmounted " + t + "/a/b.", a = "Unmounted " + t + "/a.";
                // If the first search fails, first + 1 wraps to 0 and the second fails too, so
                // checking second covers both. The full stop in each message keeps the one for /a
                // from matching /a/b.
                size_t first = log.find(b), second = log.find(b, first + 1), parent = log.find(a);
                ASSERT_NE(second, std::string::npos) << log;
                EXPECT_LT(second, parent) << log;
                EXPECT_FALSE(mounted(t + "/a"));
                // Busy, it stays but can lose nothing more.
                EXPECT_TRUE(mounted(t + "/c"));
                EXPECT_TRUE(read_only(t + "/c"));
                EXPECT_LOGGED(log, "Remounted " + t + "/c read-only.");

                // The mount on /c is still busy and already read-only, so this pass has nothing
                // left to do.
                EXPECT_EQ(init::unmount_file_systems(t.c_str()), 0) << "nothing changed";
                close(held);
                EXPECT_EQ(init::unmount_file_systems(t.c_str()), 1);
                EXPECT_FALSE(mounted(t + "/c"));
                EXPECT_EQ(init::unmount_file_systems(t.c_str()), 0);
        });
}

TEST(InitShutdown, KeepsTheApiFileSystems) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                ASSERT_TRUE(mounted("/run"));
                ASSERT_NO_FATAL_FAILURE(tmpfs("/run/extra"));
                // The 1 comes from /run/extra alone; /run itself matches the prefix but stays.
                EXPECT_EQ(init::unmount_file_systems("/run"), 1);
                EXPECT_FALSE(mounted("/run/extra"));
                EXPECT_TRUE(mounted("/run"));
                EXPECT_EQ(init::remount_read_only("/run"), 0);
                EXPECT_FALSE(read_only("/run"));
        });
}

TEST(InitShutdown, WhatIsLeftGoesReadOnly) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/left/x"));
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/left/y"));
                EXPECT_EQ(init::remount_read_only("/tmp/left"), 0);
                EXPECT_TRUE(read_only("/tmp/left/x"));
                EXPECT_TRUE(read_only("/tmp/left/y"));
        });
}

} // namespace

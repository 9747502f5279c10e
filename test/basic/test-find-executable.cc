// Finding programs along search paths, the built-in search path, timestamps and checker probes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "fd-util.h"
#include "files.h"
#include "find-executable.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::TempDir;

// A shell script at path, its directories made as needed.
void make_script(const std::string &path, mode_t mode) {
        // Parents are made first because an absent directory would make creating the file fail.
        // The fsck test writes straight into its existing temporary directory, so make_dirs is
        // also called for directories that are already there.
        vxtest::make_dirs(std::filesystem::path(path).parent_path());
        // The tests look programs up without running them, so a bare shebang line is content
        // enough and the mode is what counts.
        vxtest::write_file(path, "#!/bin/sh\n", mode);
}

// Search directories a, b, c and d: "prog" is not executable in a, a directory in b, executable in c.
class SearchTest : public ::testing::Test {
      protected:
        // gtest builds a new fixture and calls this before each test, so a test may add to the
        // tree, as UnderRoot does, without disturbing the others.
        void SetUp() override {
                // With no execute bit set for anyone, an execute permission check fails even for
                // root, so the result does not depend on who runs the test.
                make_script(dir / "a/prog", 0644);
                // Directories normally carry execute bits, so a permission check alone would
                // accept this entry. It takes a check of the file type to get -EISDIR.
                std::filesystem::create_directories(dir / "b/prog");
                make_script(dir / "c/prog", 0755);
                std::filesystem::create_directories(dir / "d");
        }

        // Searches for "prog" in entries and returns the raw result; *found is written on success
        // and left alone on failure. The entries come by value because the list needs mutable char
        // pointers, which point into these strings and stay valid until the return.
        int find(std::vector<std::string> entries, std::string *found = nullptr) {
                std::vector<char *> v;
                for (auto &e : entries)
                        v.push_back(e.data());
                // The terminator also makes an empty list a valid one: v.data() then points at a
                // lone null. That differs from passing a null list, which selects $PATH or the
                // built-in path.
                v.push_back(nullptr);
                vxtest::Poisoned<char *> pfn;
                int r = find_executable_full("prog", nullptr, v.data(), false, pfn.put(), nullptr);
                if (r < 0) {
                        // A failed search must not write its output, not even a null pointer.
                        EXPECT_TRUE(pfn.untouched());
                        return r;
                }
                char *fn = pfn.take();
                // On success the string belongs to the caller. Assigning to *found copies the
                // characters, so the copy outlives owned.
                OwnedStr owned{fn};
                if (found)
                        *found = fn;
                return r;
        }

        // Constructed with the fixture object, before SetUp runs, so the tree can be laid out
        // under it.
        TempDir dir{"find-executable"};
};

// The error starts as -ENOENT, and an -EACCES leaves it as it was. For b then a, b sets -EISDIR
// and a's -EACCES does not replace it; for d then b, the -ENOENT from d gives way to the -EISDIR
// from b.
TEST_F(SearchTest, ExplicitSearchList) {
        struct Case {
                std::vector<std::string> entries;
                int result;
                // Directory under dir whose prog should be returned, or null where the search must
                // fail.
                const char *found_in;
        } cases[] = {
                // Not executable, then executable: the later one.
                {{dir / "a", dir / "c"}, 0, "c"},
                // Only a file we may not execute: not found rather than -EACCES.
                {{dir / "a"}, -ENOENT, nullptr},
                // A directory does not stop the search.
                {{dir / "b", dir / "c"}, 0, "c"},
                // The last failure other than -EACCES is reported.
                {{dir / "d", dir / "b"}, -EISDIR, nullptr},
                {{dir / "b", dir / "d"}, -ENOENT, nullptr},
                {{dir / "b", dir / "a"}, -EISDIR, nullptr},
                // Relative and empty entries are skipped.
                {{"c", "", dir / "c"}, 0, "c"},
                {{"c"}, -ENOENT, nullptr},
                {{}, -ENOENT, nullptr},
        };
        for (const auto &c : cases) {
                std::string found;
                std::string label;
                for (auto &e : c.entries)
                        label += e + ":";
                EXPECT_EQ(find(c.entries, &found), c.result) << label;
                // After a failed search found is still empty, so there is no path to compare.
                if (c.found_in) {
                        EXPECT_EQ(found, dir / c.found_in + "/prog") << label;
                }
        }
}

TEST_F(SearchTest, SearchListPathIsSimplified) {
        std::string found;
        // The entry holds a double slash, a "." component and a trailing slash. All three must be
        // gone from the result, not merely joined with the name.
        ASSERT_EQ(find({dir.path() + "//./c/"}, &found), 0);
        EXPECT_EQ(found, dir / "c/prog");
}

// A name with a slash is taken as a path, and its own error comes back unfiltered: a/prog gives
// -EACCES here, while searching directory a for "prog" gives -ENOENT.
TEST_F(SearchTest, NameWithSlashIsNotSearched) {
        struct Case {
                std::string name;
                int result;
        } cases[] = {
                {dir / "c/prog", 0},
                {dir / "a/prog", -EACCES},
                {dir / "b/prog", -EISDIR},
                {dir / "d/prog", -ENOENT},
        };
        // A search list that would find something must not be consulted.
        std::string c = dir / "c";
        char *list[] = {c.data(), nullptr};
        for (const auto &k : cases) {
                char *fn = nullptr;
                // A recognisable invalid descriptor, so that the failing cases can check that the
                // call left it alone.
                int fd = -EBADF;
                int r = find_executable_full(k.name.c_str(), nullptr, list, false, &fn, &fd);
                EXPECT_EQ(r, k.result) << k.name;
                // Both owners are set up before any ASSERT that could return early, so neither the
                // string nor the descriptor leaks. In the failing cases they hold null and -EBADF.
                OwnedStr owned{fn};
                OwnedFd owned_fd{fd};
                if (r < 0) {
                        EXPECT_EQ(fn, nullptr);
                        EXPECT_EQ(fd, -EBADF);
                        continue;
                }
                EXPECT_EQ(std::string(fn), k.name);
                ASSERT_GE(fd, 0);
                // An O_PATH descriptor refers to the file without opening it for reading, so it
                // needs no read permission on the program. Close-on-exec keeps it from leaking
                // into programs started later.
                EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH);
                EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
                struct stat st_fd, st_path;
                ASSERT_EQ(fstat(fd, &st_fd), 0);
                ASSERT_EQ(stat(k.name.c_str(), &st_path), 0);
                // Equal inode numbers show that the descriptor refers to the file named by the
                // path, not just to some valid file.
                EXPECT_EQ(st_fd.st_ino, st_path.st_ino);
        }
}

TEST_F(SearchTest, RelativeNameIsMadeAbsolute) {
        // The working directory belongs to the whole process, so the change is confined to a
        // child.
        vxtest::run_in_child([&] {
                ASSERT_EQ(chdir(dir.path().c_str()), 0);
                char *fn = nullptr;
                // The slash in "./c/prog" makes it a path, so $PATH plays no part although its
                // flag is set. The result is the working directory joined with the name, without
                // the "./".
                ASSERT_EQ(find_executable_full("./c/prog", nullptr, nullptr, true, &fn, nullptr), 0);
                OwnedStr owned{fn};
                EXPECT_EQ(std::string(fn), dir / "c/prog");
        });
}

TEST_F(SearchTest, UnderRoot) {
        // An image tree whose absolute links must resolve inside it, never on the host.
        make_script(dir / "root/usr/bin/tool", 0755);
        std::filesystem::create_directories(dir / "root/bin");
        std::filesystem::create_symlink("/usr/bin/tool", dir / "root/bin/tool");
        std::filesystem::create_symlink("/usr/bin/env", dir / "root/bin/env");
        std::string root = dir / "root";

        struct Case {
                // The list entries and found are paths as seen inside the root, while the returned
                // path has the root in front.
                const char *name;
                std::vector<std::string> list;
                int result;
                const char *found;
        } cases[] = {
                {"/bin/tool", {}, 0, "/usr/bin/tool"},
                {"bin/tool", {}, 0, "/usr/bin/tool"},
                {"tool", {"/bin"}, 0, "/usr/bin/tool"},
                {"tool", {"/sbin", "/usr/bin"}, 0, "/usr/bin/tool"},
                // Exists on the host, not in the image.
                {"/bin/env", {}, -ENOENT, nullptr},
                {"env", {"/bin"}, -ENOENT, nullptr},
        };
        for (const auto &c : cases) {
                std::vector<std::string> entries = c.list;
                std::vector<char *> v;
                for (auto &e : entries)
                        v.push_back(e.data());
                v.push_back(nullptr);
                char *fn = nullptr;
                // The cases with no list have a slash in their name, so passing null does not
                // start a search of the built-in path. "bin/tool" is then taken from the root, not
                // from the working directory.
                int r = find_executable_full(c.name, root.c_str(), entries.empty() ? nullptr : v.data(), false, &fn,
                                             nullptr);
                OwnedStr owned{fn};
                EXPECT_EQ(r, c.result) << c.name;
                // Checking r as well keeps a case that fails unexpectedly from building a
                // std::string from a null pointer, which is undefined.
                if (c.found && r == 0) {
                        // The path is that of the link's target, not of the link: /bin/tool comes
                        // back as the root followed by /usr/bin/tool.
                        EXPECT_EQ(std::string(fn), root + c.found) << c.name;
                }
        }
}

TEST_F(SearchTest, PathEnvironment) {
        // The environment is shared by the whole process, so $PATH is changed in a child.
        vxtest::run_in_child([&] {
                char *fn = nullptr;

                // Empty and relative entries are skipped.
                std::string path = ":c:" + dir / "a" + "::" + dir / "c";
                ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
                ASSERT_EQ(find_executable_full("prog", nullptr, nullptr, true, &fn, nullptr), 0);
                EXPECT_EQ(std::string(fn), dir / "c/prog");
                // Freed by hand because fn is used again for the "env" lookup below.
                free(fn);

                // An empty $PATH searches nothing.
                ASSERT_EQ(setenv("PATH", "", 1), 0);
                // The host's sh is normally in the built-in path, so -ENOENT shows that an empty
                // $PATH is not treated like an unset one. With both outputs null, the call just
                // tests for existence.
                EXPECT_EQ(find_executable_full("sh", nullptr, nullptr, true, nullptr, nullptr), -ENOENT);

                // A directory in the last entry is the error to report.
                path = dir / "a" + ":" + dir / "b";
                ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
                EXPECT_EQ(find_executable_full("prog", nullptr, nullptr, true, nullptr, nullptr), -EISDIR);

                // Without use_path_envvar (or without $PATH) the built-in path is searched.
                path = dir / "c";
                ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
                // c/prog is on $PATH here, so finding nothing proves that the variable was
                // ignored.
                EXPECT_EQ(find_executable_full("prog", nullptr, nullptr, false, nullptr, nullptr), -ENOENT);
                ASSERT_EQ(find_executable_full("env", nullptr, nullptr, false, &fn, nullptr), 0);
                // The built-in directories all lie below /usr, but which of them holds env depends
                // on the host.
                EXPECT_TRUE(std::string(fn).starts_with("/usr/")) << fn;
                free(fn);
                ASSERT_EQ(unsetenv("PATH"), 0);
                EXPECT_EQ(find_executable_full("env", nullptr, nullptr, true, nullptr, nullptr), 0);
        });
}

// What the built-in path should be on the host we run on.
std::string expected_default_path() {
        // Compares device and inode after following links, so a symlinked sbin and a bind-mounted
        // one both count as the same directory. A pair with either side missing counts as the same
        // too, since there are no two directories to tell apart.
        auto same_or_missing = [](const char *a, const char *b) {
                struct stat sa, sb;
                if (stat(a, &sa) < 0 || stat(b, &sb) < 0)
                        return true;
                return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
        };
        // Both pairs must be merged for the short form; one split pair is enough to bring back all
        // four entries.
        if (same_or_missing("/usr/bin", "/usr/sbin") && same_or_missing("/usr/local/bin", "/usr/local/sbin"))
                return "/usr/local/bin:/usr/bin";
        return "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin";
}

TEST(DefaultPath, ThisHost) {
        // The choice is cached per process: ask in a fresh child.
        vxtest::run_in_child([] {
                const char *p = default_PATH();
                EXPECT_EQ(std::string(p), expected_default_path());
                // Compares pointers, not text: the second call must return the cached string,
                // which is therefore not the caller's to free.
                EXPECT_EQ(default_PATH(), p);
        });
}

TEST(DefaultPath, MergedAndSplitLayouts) {
        struct Case {
                bool usr_merged; // /usr/sbin is /usr/bin
                bool local_sbin; // /usr/local/sbin is a directory of its own
                const char *expected;
        } cases[] = {
                {true, false, "/usr/local/bin:/usr/bin"},
                {true, true, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"},
                {false, false, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"},
        };
        // The cases expect different answers while the choice is cached per process, so each
        // sandbox body has to run in a process that has not asked yet.
        for (const auto &c : cases) {
                vxtest::SandboxOptions opts;
                ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &sb) {
                        // An empty directory mounted over /usr/sbin has a different inode from
                        // /usr/bin, which makes the layout split. Mounting /usr/bin there instead
                        // gives both paths one inode, whatever the host's own layout is.
                        std::string scratch = sb.root + "/usr-sbin";
                        ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
                        if (c.usr_merged)
                                vxtest::bind_mount_plain("/usr/bin", "/usr/sbin");
                        else
                                vxtest::bind_mount_plain(scratch, "/usr/sbin");
                        // The tmpfs hides the host's /usr/local, so its sbin exists just when the
                        // case creates it. It must be mounted before the directories are made, or
                        // it would cover them.
                        ASSERT_EQ(mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755"), 0);
                        ASSERT_EQ(mkdir("/usr/local/bin", 0755), 0);
                        if (c.local_sbin) {
                                ASSERT_EQ(mkdir("/usr/local/sbin", 0755), 0);
                        }
                        EXPECT_STREQ(default_PATH(), c.expected);
                }));
        }
}

TEST(PathsCheckTimestamp, LoadsAndCompares) {
        TempDir dir{"paths-timestamp"};
        // The strings are not const because the path list takes mutable char pointers. The third
        // path is never created and must be passed over without an error or a change.
        std::string a = dir / "a", b = dir / "b", missing = dir / "missing";
        ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
        auto set_mtime = [](const std::string &p, time_t sec) {
                struct timespec ts[2] = {{sec, 0}, {sec, 0}};
                ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
        };
        // Fixed times replace the current ones that mkdir leaves, so the results do not depend on
        // the clock.
        set_mtime(a, 1000);
        set_mtime(b, 2000);
        char *paths[] = {missing.data(), a.data(), b.data(), nullptr};

        usec_t ts = 0;
        // Both directories are newer than 0, so a change is reported, but without the update flag
        // ts must keep its value.
        EXPECT_TRUE(paths_check_timestamp(paths, &ts, false));
        EXPECT_EQ(ts, 0u) << "changed without update";

        EXPECT_TRUE(paths_check_timestamp(paths, &ts, true));
        EXPECT_EQ(ts, 2000 * USEC_PER_SEC);
        // The comparison is strict: ts now equals the newest time, 2000 seconds in microseconds,
        // and equal does not count as changed.
        EXPECT_FALSE(paths_check_timestamp(paths, &ts, true));
        EXPECT_FALSE(paths_check_timestamp(paths, &ts, false));

        // Only the newest later time is kept.
        ts = 1500 * USEC_PER_SEC;
        // Now a is at 3000 and b at 2000, both later than 1500. Since b comes after a in the list,
        // a loop that stored each later time against the old ts would end at 2000 instead of 3000.
        set_mtime(a, 3000);
        EXPECT_TRUE(paths_check_timestamp(paths, &ts, true));
        EXPECT_EQ(ts, 3000 * USEC_PER_SEC);

        // A null list and an empty one both mean that nothing changed, and ts is kept even with
        // the update flag set.
        EXPECT_FALSE(paths_check_timestamp(nullptr, &ts, true));
        char *empty[] = {nullptr};
        EXPECT_FALSE(paths_check_timestamp(empty, &ts, true));
        EXPECT_EQ(ts, 3000 * USEC_PER_SEC);
}

TEST(FsckExists, PlaceholdersAreNotCheckers) {
        TempDir dir{"fsck-exists"};
        make_script(dir / "fsck", 0755);
        make_script(dir / "fsck.xfs", 0755);
        std::filesystem::create_symlink("/bin/true", dir / "fsck.ext4");
        std::filesystem::create_symlink("/dev/null", dir / "fsck.vfat");
        // A link to a real checker still counts, so it is the target that decides and not the fact
        // that the entry is a link.
        std::filesystem::create_symlink(dir / "fsck.xfs", dir / "fsck.btrfs");
        // A relative link to a real program named "true" is a placeholder all the same.
        make_script(dir / "true", 0755);
        std::filesystem::create_symlink("true", dir / "fsck.ext2");

        vxtest::run_in_child([&] {
                // $PATH holds just this directory, so checkers installed on the host cannot affect
                // the results.
                ASSERT_EQ(setenv("PATH", dir.path().c_str(), 1), 0);
                struct Case {
                        const char *fstype;
                        int result;
                } cases[] = {
                        {"xfs", 1}, {"btrfs", 1}, {"ext4", 0}, {"vfat", 0}, {"ext2", 0}, {"nfs", 0}, {"auto", -EINVAL},
                };
                EXPECT_EQ(fsck_exists(), 1);
                for (const auto &c : cases)
                        EXPECT_EQ(fsck_exists_for_fstype(c.fstype), c.result) << c.fstype;

                // Without fsck itself, no type has a checker.
                std::filesystem::remove(dir / "fsck");
                EXPECT_EQ(fsck_exists(), 0);
                EXPECT_EQ(fsck_exists_for_fstype("xfs"), 0);
        });
}

} // namespace

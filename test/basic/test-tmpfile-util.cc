// Temporary names and files: forms and length limits, exact modes under any umask, unnamed files with and
// without O_TMPFILE, linking into place, label hooks and clean-up of what failed half-way.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "label.h"
#include "log.h"
#include "malloc-string.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"
#include "tmpfile-util.h"

namespace {

using vxtest::assertion_failed;
using vxtest::current_umask;
using vxtest::entries;
using vxtest::install_seccomp_faults;
using vxtest::mode_of;
using vxtest::run_in_child;
using vxtest::take_string;
using vxtest::TempDir;

// prefix followed by 16 lowercase hex digits.
bool is_random_name(const std::string &s, const std::string &prefix) {
        // The length is checked first because the search for a foreign character also finds
        // nothing in an empty or short tail. Upper-case digits count as foreign.
        return s.size() == prefix.size() + 16 && s.starts_with(prefix) &&
               s.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

TEST(TempfnBuild, Forms) {
        struct Case {
                const char *path, *extra, *suffix;
                // Decides how path is read: as a file, whose directory gets the temporary name and
                // whose own name becomes part of it, or as the directory itself, in which case no
                // file name goes in.
                bool child;
                const char *expected;
        } cases[] = {
                {"/a/b/file", nullptr, nullptr, false, "/a/b/.#file"},
                {"file", nullptr, nullptr, false, ".#file"},
                {"file", "x", ".s", false, ".#xfile.s"},
                {"a//b/./file", "", "", false, "a/b/.#file"},
                {"../file", nullptr, "~", false, "../.#file~"},
                {"/a/b", "x", "XXXXXX", true, "/a/b/.#xXXXXXX"},
                {"/a/b/", nullptr, nullptr, true, "/a/b/.#"},
        };
        // The table also settles how paths are cleaned: doubled slashes, "." components and a
        // trailing slash go, while a leading ".." stays. An empty extra or suffix counts the same
        // as none.
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                char *s = nullptr;
                ASSERT_EQ(tempfn_build(c.path, c.extra, c.suffix, c.child, &s), 0);
                EXPECT_EQ(take_string(s), c.expected);
        }
}

TEST(TempfnBuild, LongNamesAreCutToTheLongestFileName) {
        // 255 bytes is the longest file name on Linux. The marker .# takes 2 of them and the
        // suffix 6, which leaves 247 for the original name. Only that part is cut: the suffix must
        // stay whole, or mkostemp() would not find its six X.
        std::string fn(255, 'f');
        char *s = nullptr;
        ASSERT_EQ(tempfn_build(("/d/" + fn).c_str(), nullptr, "XXXXXX", false, &s), 0);
        EXPECT_EQ(take_string(s), "/d/.#" + std::string(247, 'f') + "XXXXXX");

        // extra and suffix filling all the room leave no room for the file name.
        std::string extra(200, 'e'), suffix(53, 's');
        // 2 + 200 + 53 is exactly 255, so the call succeeds with the file name dropped altogether.
        // One more byte is an error, as the next test shows.
        ASSERT_EQ(tempfn_build("file", extra.c_str(), suffix.c_str(), false, &s), 0);
        EXPECT_EQ(take_string(s), ".#" + extra + suffix);
}

TEST(TempfnBuild, RefusedInputsLeaveTheOutputAlone) {
        // 2 + 200 + 54 makes 256, one byte too many even without any file name.
        std::string extra(200, 'e'), suffix(54, 's');
        // A slash in extra or suffix would move the result into another directory, so it is
        // refused. The root directory has no file name to build on and gets an error of its own,
        // apart from the one for an empty path or one ending in "..".
        struct Case {
                const char *path, *extra, *suffix;
                int error;
        } cases[] = {
                {"/a/file", "x/y", nullptr, -EINVAL},
                {"/a/file", nullptr, "s/", -EINVAL},
                {"/a/file", extra.c_str(), suffix.c_str(), -EINVAL},
                {"", nullptr, nullptr, -EINVAL},
                {"/", nullptr, nullptr, -EADDRNOTAVAIL},
                {"/a/..", nullptr, nullptr, -EINVAL},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                // The pointer starts out with a marked value, so the test sees if a refused call
                // writes to it at all, even if only null.
                vxtest::Poisoned<char *> s;
                EXPECT_EQ(tempfn_build(c.path, c.extra, c.suffix, false, s.put()), c.error);
                EXPECT_TRUE(s.untouched());
        }
}

TEST(TempfnRandom, SixteenHexDigits) {
        struct Case {
                const char *path, *extra, *prefix;
        } cases[] = {
                {"/a/b/file", nullptr, "/a/b/.#file"},
                {"file", nullptr, ".#file"},
                {"file", "x", ".#xfile"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                char *a = nullptr, *b = nullptr;
                ASSERT_EQ(tempfn_random(c.path, c.extra, &a), 0);
                ASSERT_EQ(tempfn_random(c.path, c.extra, &b), 0);
                std::string sa = take_string(a), sb = take_string(b);
                EXPECT_TRUE(is_random_name(sa, c.prefix)) << sa;
                // Same arguments, different names: 16 hex digits are 64 random bits, so a chance
                // match is not a practical concern.
                EXPECT_NE(sa, sb);
        }

        vxtest::Poisoned<char *> s;
        EXPECT_EQ(tempfn_random("/a/file", "x/", s.put()), -EINVAL);
        EXPECT_TRUE(s.untouched());
}

TEST(TempfnXxxxxx, TemplateForms) {
        struct Case {
                std::string path;
                const char *extra;
                std::string expected;
        } cases[] = {
                {"/a/b/file", nullptr, "/a/b/.#fileXXXXXX"},
                {"file", "x", ".#xfileXXXXXX"},
                // The file name is cut so that the temporary name is the longest file name there is.
                {"/d/" + std::string(255, 'f'), nullptr, "/d/.#" + std::string(247, 'f') + "XXXXXX"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                char *s = nullptr;
                ASSERT_EQ(tempfn_xxxxxx(c.path.c_str(), c.extra, &s), 0);
                std::string r = take_string(s);
                EXPECT_EQ(r, c.expected);
                // For a name without a slash rfind() gives npos, and adding 1 wraps that to 0, so
                // the whole string is measured. The limit applies to the last component and not to
                // the whole path.
                EXPECT_LE(r.substr(r.rfind('/') + 1).size(), 255u);
        }
        vxtest::Poisoned<char *> s;
        EXPECT_EQ(tempfn_xxxxxx("/a/file", "x/", s.put()), -EINVAL);
        EXPECT_TRUE(s.untouched());
}

TEST(TempfnRandomChild, FormsAndTheTemporaryDirectory) {
        // TMPDIR is changed for the null directory in the table, and the child keeps that change
        // from the other tests. The other directories need not exist, since only names are built
        // here and nothing is created.
        run_in_child([] {
                setenv("TMPDIR", "/var/tmp", 1);
                struct Case {
                        const char *dir, *extra, *prefix;
                } cases[] = {
                        {"/a/b", nullptr, "/a/b/.#"},
                        {"/a/b/", "x", "/a/b/.#x"},
                        {"sub", nullptr, "sub/.#"},
                        {nullptr, "y", "/var/tmp/.#y"},
                };
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.prefix);
                        char *s = nullptr;
                        ASSERT_EQ(tempfn_random_child(c.dir, c.extra, &s), 0);
                        std::string r = take_string(s);
                        EXPECT_TRUE(is_random_name(r, c.prefix)) << r;
                }
                vxtest::Poisoned<char *> s;
                EXPECT_EQ(tempfn_random_child("/a", "x/y", s.put()), -EINVAL);
                EXPECT_TRUE(s.untouched());
        });
}

TEST(TempfnRandomChildDeathTest, NullOutput) {
        EXPECT_DEATH(tempfn_random_child("/a", nullptr, nullptr), assertion_failed("ret"));
}

// Joins the helper of the same name that takes a path, so that a file can be checked through its
// descriptor and through its name. The mask drops the file type and keeps the permission, set-id
// and sticky bits.
mode_t mode_of(int fd) {
        struct stat st = {};
        EXPECT_EQ(fstat(fd, &st), 0);
        return st.st_mode & 07777;
}

// Duplicating a descriptor gives the lowest free number from 0 upwards, and closing it frees that
// number again. If a call between two uses leaks a descriptor the number goes up, say from 5 to 6.
// Descriptor 0 must be open for this.
int next_fd() {
        int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        close(fd);
        return fd;
}

// Every test runs in a child under a known umask and checks that nothing changed it.
class Tmpfiles : public ::testing::Test {
      protected:
        void in_child(const std::function<void()> &body, vxtest::Location where = vxtest::Location::current()) {
                run_in_child(
                        [&] {
                                // The mode checks in the tests count on this mask, and the child
                                // sets it for itself so that the mask of whoever started the tests
                                // plays no part.
                                umask(022);
                                body();
                                EXPECT_EQ(current_umask(), 022u) << "the process umask was changed";
                        },
                        std::chrono::seconds(120), where);
        }

        // Runs fn under each umask in turn, checking it is unchanged afterwards.
        template <class F>
        void with_umasks(std::initializer_list<mode_t> masks, F fn) {
                for (mode_t m : masks) {
                        SCOPED_TRACE(m);
                        umask(m);
                        fn(m);
                        // umask() returns the mask it replaces, so one call both checks that fn
                        // left m alone and restores the 022 that in_child() expects at the end.
                        EXPECT_EQ(umask(022), m) << "the process umask was changed";
                }
        }

        // gtest builds a new fixture for each test, so each has a directory of its own. It is made
        // before the child starts, and what the child creates in it is visible on both sides.
        TempDir tmp{"test-tmpfile-util"};
};

TEST_F(Tmpfiles, MkostempSafeMakesMode0600WithoutTouchingTheUmask) {
        in_child([&] {
                // Mode 0600 must come out whatever the mask: an ordinary creation would leave 0400
                // under 0277 and nothing under 0777.
                with_umasks({0, 022, 0277, 0777}, [&](mode_t) {
                        std::string t = tmp / "x.XXXXXX";
                        // The X in the string are replaced in place, so t holds the real name
                        // afterwards. The check of the mode by path at the end confirms that this
                        // name belongs to the new file.
                        int fd = mkostemp_safe(t.data());
                        ASSERT_GE(fd, 0) << strerror(-fd);
                        OwnedFd owned{fd};
                        EXPECT_EQ(mode_of(fd), 0600u);
                        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
                        EXPECT_FALSE(t.ends_with("XXXXXX"));
                        EXPECT_EQ(mode_of(t), 0600u);
                });
        });
}

TEST_F(Tmpfiles, MkostempSafeFailureLeavesTheTemplateUnfilled) {
        in_child([&] {
                // Three ways to fail: a directory that does not exist, five X where six are
                // needed, and a string shorter than the six. UnlinkTempfile depends on the
                // template staying unfilled, as that is how it knows there is nothing to remove.
                struct Case {
                        std::string pattern;
                        int error;
                } cases[] = {
                        {tmp / "missing/x.XXXXXX", -ENOENT},
                        {tmp / "x.XXXXX", -EINVAL},
                        {"XX", -EINVAL},
                };
                for (Case &c : cases) {
                        SCOPED_TRACE(c.pattern);
                        // The call writes into its argument, so it gets a copy and c.pattern stays
                        // for the comparison.
                        std::string t = c.pattern;
                        EXPECT_EQ(mkostemp_safe(t.data()), c.error);
                        EXPECT_EQ(t, c.pattern);
                }
        });
}

TEST_F(Tmpfiles, FmkostempSafe) {
        in_child([&] {
                std::string t = tmp / "x.XXXXXX";
                FILE *f = nullptr;
                ASSERT_EQ(fmkostemp_safe(t.data(), "w+", &f), 0);
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(fputs("data", f), 1);
                // Closing flushes the stream. Until then the text may sit in its buffer, and
                // reading the file by name would find it empty.
                EXPECT_EQ(fclose(f), 0);
                EXPECT_EQ(vxtest::read_file(t), "data");

                // A refused stream mode closes the descriptor.
                int before = next_fd();
                std::string u = tmp / "y.XXXXXX";
                vxtest::Poisoned<FILE *> failed;
                // The bad mode is noticed only when the stream is made, after the file has been
                // opened. That makes it the case in which a descriptor could be left behind.
                EXPECT_EQ(fmkostemp_safe(u.data(), "q", failed.put()), -EINVAL);
                EXPECT_TRUE(failed.untouched());
                EXPECT_EQ(next_fd(), before);

                std::string v = tmp / "missing/z.XXXXXX";
                // Here the creation itself fails, and the output is as untouched as after the
                // later failure.
                EXPECT_EQ(fmkostemp_safe(v.data(), "w", failed.put()), -ENOENT);
                EXPECT_TRUE(failed.untouched());
        });
}

TEST_F(Tmpfiles, UnlinkTempfilep) {
        in_child([&] {
                // Files literally named like unfilled templates must survive.
                vxtest::write_file(tmp / "keep.XXXXXX", "");
                vxtest::write_file(tmp / "gone.abcdef", "");
                struct Case {
                        const char *name;
                        bool removed;
                } cases[] = {{"keep.XXXXXX", false}, {"gone.abcdef", true}, {"missing.abcdef", false}};
                for (const Case &c : cases) {
                        SCOPED_TRACE(c.name);
                        std::string path = tmp / c.name;
                        // Recorded before the call, because the third name does not exist and
                        // would otherwise look as if it had been removed.
                        bool existed = access(path.c_str(), F_OK) == 0;
                        char buf[PATH_MAX];
                        snprintf(buf, sizeof(buf), "%s", path.c_str());
                        // A clean-up function often runs while an error is on its way to the
                        // caller, so it must not disturb errno. The case of the missing file tests
                        // this hardest, as its unlink() fails and sets errno itself.
                        errno = 42;
                        unlink_tempfilep(&buf);
                        EXPECT_EQ(errno, 42);
                        EXPECT_EQ(access(path.c_str(), F_OK) != 0, c.removed || !existed);
                }
        });
}

TEST_F(Tmpfiles, UnlinkTempfileGuard) {
        in_child([&] {
                std::string made;
                {
                        char name[PATH_MAX];
                        snprintf(name, sizeof(name), "%s", (tmp / "x.XXXXXX").c_str());
                        // The guard is set up while the name is still a template and looks at the
                        // buffer only when the block ends. By then mkostemp_safe() has filled in
                        // the real name. The buffer is declared before the guard because locals
                        // are destroyed in reverse order and the guard still needs it.
                        UnlinkTempfile guard{name};
                        OwnedFd fd{mkostemp_safe(name)};
                        ASSERT_TRUE(fd);
                        // Copied out because the buffer ends with the block, while the check that
                        // the file is gone comes after it.
                        made = name;
                        ASSERT_EQ(access(made.c_str(), F_OK), 0);
                }
                EXPECT_NE(access(made.c_str(), F_OK), 0);

                {
                        char name[PATH_MAX];
                        snprintf(name, sizeof(name), "%s", (tmp / "y.XXXXXX").c_str());
                        UnlinkTempfile guard{name};
                        OwnedFd fd{mkostemp_safe(name)};
                        ASSERT_TRUE(fd);
                        made = name;
                        // After this the file belongs to the caller, and leaving the block must
                        // not remove it.
                        guard.disarm();
                }
                EXPECT_EQ(access(made.c_str(), F_OK), 0);

                // A failed creation leaves the template unfilled, so the guard removes nothing.
                {
                        char name[PATH_MAX];
                        snprintf(name, sizeof(name), "%s", (tmp / "missing/x.XXXXXX").c_str());
                        UnlinkTempfile guard{name};
                        EXPECT_EQ(mkostemp_safe(name), -ENOENT);
                        EXPECT_TRUE(std::string(name).ends_with("/x.XXXXXX")) << name;
                }
        });
}

TEST_F(Tmpfiles, FopenTemporaryAt) {
        in_child([&] {
                with_umasks({022, 077, 0277}, [&](mode_t m) {
                        FILE *f = nullptr;
                        char *p = nullptr;
                        std::string target = tmp / "target";
                        ASSERT_EQ(fopen_temporary_at(AT_FDCWD, target.c_str(), &f, &p), 0);
                        std::string path = take_string(p);
                        EXPECT_TRUE(is_random_name(path, tmp / ".#target")) << path;
                        // Unlike mkostemp_safe() this function lets the umask take away from 0600:
                        // under 0277 only 0400 is left. Writing still works, because permissions
                        // are checked on opening and the stream is already open.
                        EXPECT_EQ(mode_of(fileno(f)), 0600u & ~m);
                        EXPECT_EQ(fputs("text", f), 1);
                        EXPECT_EQ(fclose(f), 0);
                        EXPECT_EQ(vxtest::read_file(path), "text");
                        EXPECT_EQ(unlink(path.c_str()), 0);
                });

                // Relative to a directory, with and without outputs.
                OwnedFd dir{open(tmp.path().c_str(), O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(dir);
                ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
                char *p = nullptr;
                // The stream may be left out, and the file is created all the same. The path comes
                // back relative to the directory descriptor, so the test has to put tmp in front
                // to find the file.
                ASSERT_EQ(fopen_temporary_at(dir.get(), "sub/t", nullptr, &p), 0);
                std::string path = take_string(p);
                EXPECT_TRUE(is_random_name(path, "sub/.#t")) << path;
                EXPECT_EQ(access((tmp / path).c_str(), F_OK), 0);
                // With neither output the file is still created, which the count of two entries
                // confirms.
                ASSERT_EQ(fopen_temporary_at(dir.get(), "sub/t", nullptr, nullptr), 0);
                EXPECT_EQ(entries(tmp / "sub").size(), 2u);

                vxtest::Poisoned<FILE *> f;
                vxtest::Poisoned<char *> failed;
                EXPECT_EQ(fopen_temporary_at(dir.get(), "missing/t", f.put(), failed.put()), -ENOENT);
                // The root has no file name, so the error of tempfn_build() for that case is
                // passed on.
                EXPECT_EQ(fopen_temporary_at(dir.get(), "/", f.put(), failed.put()), -EADDRNOTAVAIL);
                EXPECT_TRUE(f.untouched());
                EXPECT_TRUE(failed.untouched());
        });
}

TEST_F(Tmpfiles, FopenTemporaryChildAt) {
        in_child([&] {
                ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
                FILE *f = nullptr;
                char *p = nullptr;
                ASSERT_EQ(fopen_temporary_child_at(AT_FDCWD, (tmp / "sub").c_str(), &f, &p), 0);
                std::string path = take_string(p);
                EXPECT_TRUE(is_random_name(path, tmp / "sub/.#")) << path;
                EXPECT_EQ(fclose(f), 0);

                // A further child confines the change of TMPDIR. With a null directory the
                // temporary file goes where that variable points.
                run_in_child([&] {
                        setenv("TMPDIR", (tmp / "sub").c_str(), 1);
                        FILE *g = nullptr;
                        char *q = nullptr;
                        ASSERT_EQ(fopen_temporary_child_at(AT_FDCWD, nullptr, &g, &q), 0);
                        EXPECT_TRUE(is_random_name(take_string(q), tmp / "sub/.#"));
                        EXPECT_EQ(fclose(g), 0);
                });
                // One file from this process and one from the inner child, whose variables are
                // gone but whose file remains.
                EXPECT_EQ(entries(tmp / "sub").size(), 2u);
        });
}

// The label hooks around fopen_temporary_at_label(): what they are given, and what their failures undo.
struct LabelCall {
        std::string hook;
        int fd;
        std::string path;
        // The file type for the "pre" hook, and for "post" whether the file was created, as 1 or
        // 0.
        long arg;
};
// The hooks are plain function pointers and can't carry any state, so what they record and what
// they are to answer has to be global.
std::vector<LabelCall> label_calls;
int label_pre_result, label_post_result;

const LabelOps recording_ops = {
        [](int dir_fd, const char *path, mode_t mode) {
                label_calls.push_back({"pre", dir_fd, path ?: "(null)", (long) mode});
                return label_pre_result;
        },
        [](int fd, const char *path, bool created) {
                struct stat st;
                // The number of a newly opened descriptor can't be foretold, so a regular file is
                // recorded as -1 and other descriptors, such as the directory's, under their own
                // number. This must be found out inside the hook, while the descriptor is certain
                // to be open.
                label_calls.push_back({"post", fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? -1 : fd, path ?: "(null)",
                                       (long) created});
                return label_post_result;
        },
};

class TmpfileLabel : public Tmpfiles {
      protected:
        // This runs in the test process before in_child() starts the child, which inherits the
        // hooks, the empty list and the open directory. The calls are recorded in the child's
        // copy, so they must be checked there as well.
        void SetUp() override {
                label_calls.clear();
                label_pre_result = label_post_result = 0;
                ASSERT_EQ(label_ops_set(&recording_ops), 0);
                dir = OwnedFd{open(tmp.path().c_str(), O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(dir);
        }
        void TearDown() override {
                // The hooks are set for the whole process and would otherwise stay in force for
                // the tests that follow.
                label_ops_reset();
                Tmpfiles::TearDown();
        }
        OwnedFd dir;
};

TEST_F(TmpfileLabel, PreparedForTheTargetAndFinishedOnTheNewFile) {
        in_child([&] {
                FILE *f = nullptr;
                char *p = nullptr;
                // Two paths with different jobs: the first is the final place, for which the label
                // is chosen, and the second gives the name and location of the temporary file. The
                // first is only handed to the hook, so /final need not exist.
                ASSERT_EQ(fopen_temporary_at_label(dir.get(), "/final/target", "t", &f, &p), 0);
                std::string path = take_string(p);
                EXPECT_TRUE(is_random_name(path, ".#t")) << path;
                EXPECT_EQ(fclose(f), 0);
                ASSERT_EQ(label_calls.size(), 2u);
                EXPECT_EQ(label_calls[0].hook, "pre");
                EXPECT_EQ(label_calls[0].fd, dir.get());
                EXPECT_EQ(label_calls[0].path, "/final/target");
                EXPECT_EQ(label_calls[0].arg, (long) S_IFREG);
                // The new regular file's descriptor (recorded as -1), no path, created.
                EXPECT_EQ(label_calls[1].hook, "post");
                EXPECT_EQ(label_calls[1].fd, -1);
                EXPECT_EQ(label_calls[1].path, "(null)");
                EXPECT_EQ(label_calls[1].arg, 1);
        });
}

TEST_F(TmpfileLabel, FailuresUndoWhatWasMade) {
        in_child([&] {
                vxtest::Poisoned<FILE *> f;
                vxtest::Poisoned<char *> p;

                label_pre_result = -EPERM;
                EXPECT_EQ(fopen_temporary_at_label(dir.get(), "target", "t", f.put(), p.put()), -EPERM);
                // The refusal comes before anything is created, so the "post" hook is not called.
                EXPECT_EQ(label_calls.size(), 1u);

                label_calls.clear();
                label_pre_result = 0;
                label_post_result = -EACCES;
                EXPECT_EQ(fopen_temporary_at_label(dir.get(), "target", "t", f.put(), p.put()), -EACCES);
                // By now both hooks have run and the file exists. It has to be removed again,
                // which the check for an empty directory at the end covers.
                EXPECT_EQ(label_calls.size(), 2u);

                // A failed creation ends the labelling for the target; the hook's answer no longer matters.
                label_calls.clear();
                // label_post_result is still -EACCES, yet the caller must get -ENOENT, the reason
                // why there is no file. The "post" hook is given the directory and the target path
                // here, since there is no new descriptor to hand over.
                EXPECT_EQ(fopen_temporary_at_label(dir.get(), "target", "missing/t", f.put(), p.put()), -ENOENT);
                ASSERT_EQ(label_calls.size(), 2u);
                EXPECT_EQ(label_calls[1].fd, dir.get());
                EXPECT_EQ(label_calls[1].path, "target");
                EXPECT_EQ(label_calls[1].arg, 0);

                EXPECT_TRUE(f.untouched());
                EXPECT_TRUE(p.untouched());
                // One check for all three failures: no temporary file was left behind by any of
                // them.
                EXPECT_TRUE(entries(tmp.path()).empty());
        });
}

// The kernel's O_TMPFILE refused, as by a file system without it.
void refuse_o_tmpfile() {
        // The number after the error is the position of the flags argument: 1 for open and 2 for
        // openat, which has the directory in front. O_TMPFILE contains the O_DIRECTORY bit, so all
        // its bits must be matched, or opening an ordinary directory would fail too. Some
        // architectures have no open system call, hence the condition around the first entry.
        ASSERT_EQ(install_seccomp_faults({
#ifdef SYS_open
                          {SYS_open, EOPNOTSUPP, 1, O_TMPFILE, O_TMPFILE},
#endif
                          {SYS_openat, EOPNOTSUPP, 2, O_TMPFILE, O_TMPFILE},
                  }),
                  0);
}

// Runs fn as it is and again with O_TMPFILE refused.
template <class F>
void with_and_without_o_tmpfile(F fn) {
        {
                SCOPED_TRACE("with O_TMPFILE");
                // Each way gets its own child because the filter can't be removed again. fn is
                // told which way it runs, as the two may differ in whether a temporary name
                // exists. The first way needs a file system that supports O_TMPFILE.
                run_in_child([&] { fn(true); });
        }
        SCOPED_TRACE("without O_TMPFILE");
        run_in_child([&] {
                refuse_o_tmpfile();
                fn(false);
        });
}

TEST_F(Tmpfiles, OpenTmpfileUnlinkableLeavesNoName) {
        in_child([&] {
                ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
                with_and_without_o_tmpfile([&](bool) {
                        // 0277 takes away the owner's write permission. Writing must work even so,
                        // as the descriptor is opened for it at the moment the file is created.
                        for (mode_t m : {022, 0277}) {
                                umask(m);
                                int fd = open_tmpfile_unlinkable((tmp / "d").c_str(), O_RDWR | O_CLOEXEC);
                                // Restored before the first check that can leave the function, so
                                // that a failure does not carry the mask along.
                                umask(022);
                                ASSERT_GE(fd, 0) << strerror(-fd);
                                OwnedFd owned{fd};
                                struct stat st;
                                ASSERT_EQ(fstat(fd, &st), 0);
                                // A link count of 0 means that no name leads to the file, and it
                                // disappears when the descriptor is closed. Without O_TMPFILE this
                                // takes a file that is created under a name and then unlinked.
                                EXPECT_EQ(st.st_nlink, 0u);
                                EXPECT_TRUE(S_ISREG(st.st_mode));
                                EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
                                EXPECT_EQ(write(fd, "abc", 3), 3);
                                EXPECT_TRUE(entries(tmp / "d").empty());
                        }

                        setenv("TMPDIR", (tmp / "d").c_str(), 1);
                        OwnedFd fd{open_tmpfile_unlinkable(nullptr, O_RDWR)};
                        EXPECT_TRUE(fd);
                        struct stat st, dst;
                        ASSERT_EQ(fstat(fd.get(), &st), 0);
                        ASSERT_EQ(stat((tmp / "d").c_str(), &dst), 0);
                        // A file without a name can't be looked up in the directory. That it lies
                        // on the same device is what can be checked of its place.
                        EXPECT_EQ(st.st_dev, dst.st_dev);
                        EXPECT_TRUE(entries(tmp / "d").empty());

                        // Null stands for the temporary directory, but an empty string does not
                        // and is refused. This and the missing directory must give the same errors
                        // with and without O_TMPFILE.
                        EXPECT_EQ(open_tmpfile_unlinkable("", O_RDWR), -EINVAL);
                        EXPECT_EQ(open_tmpfile_unlinkable((tmp / "missing").c_str(), O_RDWR), -ENOENT);
                });
        });
}

struct LinkCase {
        bool existing;
        LinkTmpfileFlags flags;
        int result;
        // What the target holds after the call: the new text if linking worked, and the old one if
        // the existing file was kept.
        const char *final_text;
};
// Only overwriting decides whether an existing target is an error. Asking for a sync changes
// neither the result nor the content, with or without a target in the way.
const LinkCase link_cases[] = {
        {false, (LinkTmpfileFlags) 0, 0, "new"},      {false, LINK_TMPFILE_FSYNC, 0, "new"},
        {true, (LinkTmpfileFlags) 0, -EEXIST, "old"}, {true, LINK_TMPFILE_FSYNC, -EEXIST, "old"},
        {true, LINK_TMPFILE_OVERWRITE, 0, "new"},     {true, LINK_TMPFILE_OVERWRITE | LINK_TMPFILE_FSYNC, 0, "new"},
};

TEST_F(Tmpfiles, LinkableFilesBehaveTheSameWithAndWithoutOTmpfile) {
        in_child([&] {
                OwnedFd dir{open(tmp.path().c_str(), O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(dir);
                ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
                with_and_without_o_tmpfile([&](bool o_tmpfile) {
                        for (const LinkCase &c : link_cases) {
                                SCOPED_TRACE(testing::Message() << "existing=" << c.existing << " flags=" << c.flags);
                                // Clears what the case before left, and what the first run left
                                // for the second, as both work in the same directory. Removing a
                                // file that does not exist is not an error here.
                                std::filesystem::remove(tmp / "sub/target");
                                if (c.existing)
                                        vxtest::write_file(tmp / "sub/target", "old");

                                vxtest::Poisoned<char *> pp;
                                int fd = open_tmpfile_linkable_at(dir.get(), "sub/target", O_WRONLY | O_CLOEXEC,
                                                                  pp.put());
                                ASSERT_GE(fd, 0) << strerror(-fd);
                                OwnedFd owned{fd};
                                // Null means that the file has no name yet. Otherwise this is the
                                // temporary name, allocated for the caller, who must free it.
                                char *p = pp.take();
                                std::string path = p ?: "";
                                free(p);
                                if (o_tmpfile)
                                        EXPECT_TRUE(path.empty());
                                else
                                        EXPECT_TRUE(is_random_name(path, "sub/.#target")) << path;
                                // Linkable files start out with 0640 less the umask, and not with
                                // 0600 like the other temporary files here. 022 takes nothing from
                                // 0640, so the result is 0640.
                                EXPECT_EQ(mode_of(fd), 0640u & ~022u);
                                ASSERT_EQ(write(fd, "new", 3), 3);

                                // The path from the opening call is handed back, and null tells
                                // the function that it has to link a file without a name. Both
                                // paths are relative to the same directory descriptor.
                                EXPECT_EQ(link_tmpfile_at(fd, dir.get(), p ? path.c_str() : nullptr, "sub/target",
                                                          c.flags),
                                          c.result);
                                EXPECT_EQ(vxtest::read_file(tmp / "sub/target"), c.final_text);
                                // After a failure a temporary name is the caller's to remove.
                                if (c.result < 0 && !path.empty()) {
                                        EXPECT_EQ(unlinkat(dir.get(), path.c_str(), 0), 0);
                                }
                                // On success the temporary name must be gone as well, having
                                // become the target, so a single entry is right for every case.
                                EXPECT_EQ(entries(tmp / "sub"), std::vector<std::string>{"target"});
                        }
                });
        });
}

TEST_F(Tmpfiles, FallbackIsLoggedAndRelativeToTheDirectory) {
        in_child([&] {
                // The filter, the log settings and the working directory all change for the
                // process, so they are left to a child of their own.
                run_in_child([&] {
                        refuse_o_tmpfile();
                        log_set_target(LOG_TARGET_CONSOLE);
                        // The message is looked for at the most detailed level, so that it is not
                        // filtered out whatever level it is logged at.
                        log_set_max_level(LOG_DEBUG);
                        log_open();
                        // Away from the temporary directory, a path wrongly resolved against the
                        // working directory would not find its place. That shows whether the
                        // fallback really uses the descriptor.
                        ASSERT_EQ(chdir("/"), 0);
                        OwnedFd dir{open(tmp.path().c_str(), O_DIRECTORY | O_CLOEXEC)};
                        char *p = nullptr;
                        testing::internal::CaptureStderr();
                        OwnedFd fd{open_tmpfile_linkable_at(dir.get(), "t", O_RDWR | O_CLOEXEC, &p)};
                        // The wording at the end is the system's text for EOPNOTSUPP, the error
                        // the filter injects. Fetching the text also ends the capture, so later
                        // failures reach the terminal again.
                        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                                    testing::HasSubstr("Failed to use O_TMPFILE for t: Operation not supported"));
                        ASSERT_TRUE(fd);
                        std::string path = take_string(p);
                        EXPECT_TRUE(is_random_name(path, ".#t")) << path;
                        EXPECT_EQ(access((tmp / path).c_str(), F_OK), 0);

                        // The fallback's own failure is the one reported.
                        EXPECT_EQ(open_tmpfile_linkable_at(dir.get(), "missing/t", O_RDWR | O_CLOEXEC, &p), -ENOENT);
                });
        });
}

using TmpfilesDeathTest = Tmpfiles;
TEST_F(TmpfilesDeathTest, OpenTmpfileLinkableRefusesOExcl) {
        char *p = nullptr;
        // Together with O_TMPFILE the kernel takes O_EXCL to mean that the file may never be
        // linked, which contradicts the purpose of this function. The flag is therefore treated as
        // a caller's mistake and not as a run-time error.
        EXPECT_DEATH(open_tmpfile_linkable_at(AT_FDCWD, (tmp / "t").c_str(), O_RDWR | O_EXCL, &p),
                     assertion_failed("(flags & O_EXCL) == 0"));
}

TEST_F(Tmpfiles, StreamsAreFlushedBeforeLinking) {
        in_child([&] {
                std::string target = tmp / "target";
                with_and_without_o_tmpfile([&](bool) {
                        std::filesystem::remove(target);
                        char *p = nullptr;
                        FILE *f = nullptr;
                        ASSERT_EQ(fopen_tmpfile_linkable(target.c_str(), O_WRONLY | O_CLOEXEC, &p, &f), 0);
                        // This short text stays in the stream's buffer, so the file itself is
                        // still empty when flink_tmpfile() is called.
                        EXPECT_EQ(fputs("buffered", f), 1);
                        EXPECT_EQ(flink_tmpfile(f, p, target.c_str(), LINK_TMPFILE_FSYNC), 0);
                        EXPECT_EQ(fclose(f), 0);
                        // p is null when O_TMPFILE was used, and free() accepts that, so both ways
                        // share this line.
                        free(p);
                        EXPECT_EQ(vxtest::read_file(target), "buffered");
                        EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"target"});
                });

                vxtest::Poisoned<char *> p;
                vxtest::Poisoned<FILE *> f;
                EXPECT_EQ(fopen_tmpfile_linkable((tmp / "missing/t").c_str(), O_WRONLY | O_CLOEXEC, p.put(), f.put()),
                          -ENOENT);
                // Neither output may be set on failure: a caller that cleans up whatever it finds
                // in them must find nothing new.
                EXPECT_TRUE(p.untouched());
                EXPECT_TRUE(f.untouched());
        });
}

TEST_F(Tmpfiles, Mkdtemp) {
        in_child([&] {
                char *p = nullptr;
                // The template is passed as a constant and stays unchanged. The finished name
                // comes back in a new string.
                ASSERT_EQ(mkdtemp_malloc((tmp / "d-XXXXXX").c_str(), &p), 0);
                std::string path = take_string(p);
                EXPECT_TRUE(path.starts_with(tmp / "d-") && !path.ends_with("XXXXXX")) << path;
                EXPECT_EQ(mode_of(path), 0700u);

                run_in_child([&] {
                        setenv("TMPDIR", tmp.path().c_str(), 1);
                        char *q = nullptr;
                        ASSERT_EQ(mkdtemp_malloc(nullptr, &q), 0);
                        std::string r = take_string(q);
                        EXPECT_EQ(r.rfind('/'), tmp.path().size());
                        // The default name is the temporary directory, a slash and six random
                        // characters, so it is 7 longer than the directory's path.
                        EXPECT_EQ(r.size(), tmp.path().size() + 7);
                });

                vxtest::Poisoned<char *> failed;
                // This name has no X to replace, which is refused before the directory is even
                // looked at. The next call has a proper template but no parent directory.
                EXPECT_EQ(mkdtemp_malloc((tmp / "bad").c_str(), failed.put()), -EINVAL);
                EXPECT_EQ(mkdtemp_malloc((tmp / "missing/d-XXXXXX").c_str(), failed.put()), -ENOENT);
                EXPECT_TRUE(failed.untouched());

                // With flags of 0 the result must still be a directory opened close-on-exec, so
                // the function adds what is needed for that itself.
                int fd = mkdtemp_open((tmp / "o-XXXXXX").c_str(), 0, &p);
                ASSERT_GE(fd, 0);
                OwnedFd owned{fd};
                path = take_string(p);
                struct stat a, b;
                ASSERT_EQ(fstat(fd, &a), 0);
                ASSERT_EQ(stat(path.c_str(), &b), 0);
                // The same inode number shows that the descriptor and the returned path mean the
                // same directory.
                EXPECT_TRUE(a.st_ino == b.st_ino && S_ISDIR(a.st_mode));
                EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
                // The path may be left out by a caller content with the descriptor. The directory
                // is created all the same.
                OwnedFd other{mkdtemp_open((tmp / "n-XXXXXX").c_str(), 0, nullptr)};
                EXPECT_TRUE(other);
        });
}

TEST_F(Tmpfiles, MkdtempOpenRemovesTheDirectoryWhenTheOpenFails) {
        in_child([&] {
                ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
                vxtest::Poisoned<char *> p;
                // A directory can't be opened for writing.
                EXPECT_EQ(mkdtemp_open((tmp / "d/x-XXXXXX").c_str(), O_WRONLY, p.put()), -EISDIR);
                EXPECT_TRUE(p.untouched());
                // The directory was created before the open failed, so an empty parent shows that
                // it was removed again. The caller got no path and could not have done so.
                EXPECT_TRUE(entries(tmp / "d").empty());
        });
}

} // namespace

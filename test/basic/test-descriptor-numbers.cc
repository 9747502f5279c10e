// Descriptors handed out by the file, lock, stream and carrier helpers never take 0, 1 or 2, even
// when those are free, and carry close-on-exec.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "chase.h"
#include "data-fd.h"
#include "fd-util.h"
#include "fdset.h"
#include "fileio.h"
#include "files.h"
#include "fs-atomic.h"
#include "lock-util.h"
#include "memfd-util.h"
#include "sandbox.h"
#include "serialize.h"
#include "temp-dir.h"
#include "terminal-util.h"
#include "time-util.h"
#include "tmpfile-util.h"

namespace {

using vxtest::fd_is_open;

// Prepared before the fork, so all of these sit on 3 or above.
struct Scratch {
        std::string dir; // holds "file" (a few bytes), "sub/" and the listening socket "sock"
        // The three descriptor fields are borrowed numbers. The fixture's OwnedFd members own and
        // close them, so a case may read or duplicate these but must not close them.
        int dir_fd;      // the directory, O_RDONLY|O_DIRECTORY
        int file_fd;     // "file", O_RDWR, positioned after its first byte
        int opath_fd;    // "file", O_PATH
        std::string pty; // the terminal side of a pseudo-terminal we hold the other side of
        // Builds a new string on every call, so a pointer from file().c_str() lasts only to the
        // end of the full expression it appears in. The cases use it directly inside a call's
        // argument list for that reason; storing the pointer in a variable first would leave it
        // dangling.
        std::string file() const { return dir + "/file"; }
        std::string sock() const { return dir + "/sock"; }
};

// Calls one function; appends every descriptor it handed out (streams: their descriptor). Returns
// the call's result.
using Call = std::function<int(const Scratch &, std::vector<int> &)>;

// One row of the table. The name also becomes part of the gtest test name, so it has to be unique
// in the table and made of letters, digits and underscores.
struct Case {
        const char *name;
        Call call;
};

// Expects an open stream: fileno() is called without a null check, so callers test the result of
// the opening call first. The stream stays open, because check() examines its descriptor after the
// case has returned.
int stream(FILE *f, std::vector<int> &fds) {
        fds.push_back(fileno(f));
        return 0;
}

// The directory streams a case opened, closed by check() once their descriptors were looked at.
std::vector<DIR *> open_dirs;

// Takes the result of an opendir-like call that reports failure as null plus errno. errno is read
// before anything else runs here, so no later call can overwrite it.
int directory(DIR *d, std::vector<int> &fds) {
        if (!d)
                return -errno;
        open_dirs.push_back(d);
        fds.push_back(dirfd(d));
        return 0;
}

// A result that is a descriptor.
int handed(int r, std::vector<int> &fds) {
        // Zero counts as a descriptor, not as plain success. A helper that returns 0 therefore
        // gets it recorded, and check() fails the case with "handed out 0". Negative results are
        // passed on unrecorded.
        if (r >= 0)
                fds.push_back(r);
        return r;
}

// By reference: the call that fills them is another argument of the same call.
int via_stream(int r, FILE *const &f, std::vector<int> &fds) {
        // The result is tested before the stream is touched, since f may still be null after a
        // failure. C++ leaves the evaluation order of arguments open, so with f passed by value
        // the null from before the opening call could be what arrives here.
        return r < 0 ? r : stream(f, fds);
}

// For helpers that return a status and deliver the descriptor through a pointer. A positive status
// is not mistaken for a descriptor; it becomes 0. Callers start fd at -EBADF, so a success that
// never stored anything records -9 on Linux, and check() reports "handed out -9".
int via_fd(int r, const int &fd, std::vector<int> &fds) {
        if (r < 0)
                return r;
        fds.push_back(fd);
        return 0;
}

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// Case. Failure messages then show the case name instead of a dump of the object's bytes.
void PrintTo(const Case &c, std::ostream *os) {
        *os << c.name;
}

// A function-local static is built on the first call, so the table is complete whenever gtest asks
// for the parameters, whatever the order of static initialisation.
const std::vector<Case> &cases() {
        // To add a case, write a lambda whose return statements all have type int, since the
        // return type is deduced. It should record what it opened through one of the helpers above
        // and leave that open. Every case runs against its own directory, so file names may repeat
        // between rows.
        static const std::vector<Case> table = {
                {"fd_reopen_file", [](auto &s, auto &v) { return handed(fd_reopen(s.opath_fd, O_RDONLY | O_CLOEXEC), v); }},
                {"fd_reopen_directory",
                 [](auto &s, auto &v) { return handed(fd_reopen(s.dir_fd, O_RDONLY | O_DIRECTORY | O_CLOEXEC), v); }},
                {"fd_reopen_cwd", [](auto &, auto &v) { return handed(fd_reopen(AT_FDCWD, O_PATH | O_CLOEXEC), v); }},
                {"fd_reopen_propagate_append_and_position",
                 [](auto &s, auto &v) {
                         // The source descriptor stands at offset 1, so there is a position other
                         // than zero to carry over.
                         return handed(fd_reopen_propagate_append_and_position(s.file_fd, O_RDONLY | O_CLOEXEC), v);
                 }},
                {"fd_reopen_condition",
                 [](auto &s, auto &v) {
                         int out_fd = -EBADF;
                         // file_fd was opened O_RDWR, which differs from the requested O_RDONLY in
                         // the O_ACCMODE bits, so the existing descriptor does not already match
                         // the request.
                         int r = fd_reopen_condition(s.file_fd, O_RDONLY | O_CLOEXEC, O_ACCMODE, &out_fd);
                         // On success the return value and out_fd must name the same descriptor.
                         // If out_fd were left at -EBADF while some other number came back, the
                         // case would fail with -EUCLEAN instead of judging a descriptor that was
                         // not newly opened.
                         if (r >= 0 && r != out_fd)
                                 return -EUCLEAN;
                         return handed(r, v);
                 }},
                {"openat_report_new_existing",
                 [](auto &s, auto &v) {
                         // SetUp has already created "file", so this takes the path without
                         // creation. The pointer for the created flag is null here, while the next
                         // case passes a real one.
                         return handed(openat_report_new(s.dir_fd, "file", O_RDONLY | O_CLOEXEC, 0, nullptr), v);
                 }},
                {"openat_report_new_created",
                 [](auto &s, auto &v) {
                         bool created = false;
                         int r = openat_report_new(s.dir_fd, "new", O_RDWR | O_CREAT | O_CLOEXEC, 0600, &created);
                         // The condition groups as (created || r < 0). An error goes through
                         // handed() unchanged, and a success that did not set created turns into
                         // -EUCLEAN, because "new" cannot have existed in this test's directory.
                         return created || r < 0 ? handed(r, v) : -EUCLEAN;
                 }},
                {"openat_report_new_exclusive",
                 [](auto &s, auto &v) {
                         // O_EXCL fails if the name exists. The previous case also creates "new",
                         // but in a different temporary directory.
                         return handed(
                                 openat_report_new(s.dir_fd, "new", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, nullptr),
                                 v);
                 }},
                {"xopenat_full_file",
                 [](auto &s, auto &v) {
                         return handed(xopenat_full(s.dir_fd, "file", O_RDONLY | O_CLOEXEC, XOpenFlags(0), 0), v);
                 }},
                {"xopenat_full_reopen",
                 [](auto &s, auto &v) {
                         // The path is null, so the directory is identified by dir_fd alone.
                         return handed(xopenat_full(s.dir_fd, nullptr, O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                                                    XOpenFlags(0), 0),
                                       v);
                 }},
                {"xopenat_full_new_directory",
                 [](auto &s, auto &v) {
                         return handed(xopenat_full(s.dir_fd, "made", O_CREAT | O_DIRECTORY | O_RDONLY | O_CLOEXEC,
                                                    XOpenFlags(0), 0755),
                                       v);
                 }},
                {"xopenat", [](auto &s, auto &v) { return handed(xopenat(s.dir_fd, "sub", O_PATH | O_CLOEXEC), v); }},
                {"open_parent_at",
                 [](auto &s, auto &v) { return handed(open_parent_at(s.dir_fd, "sub/x", O_PATH | O_CLOEXEC, 0), v); }},
                {"open_parent_at_tmpfile",
                 [](auto &s, auto &v) {
                         // With O_TMPFILE the result is an unnamed file inside "sub". The last
                         // component "x" does not exist and is not created; it only makes "sub"
                         // the parent.
                         return handed(open_parent_at(s.dir_fd, "sub/x", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), v);
                 }},
                {"open_mkdir_at_full",
                 [](auto &s, auto &v) {
                         return handed(open_mkdir_at_full(s.dir_fd, "sub/made", O_CLOEXEC, XOpenFlags(0), 0755), v);
                 }},
                {"xopenat_lock_full",
                 [](auto &s, auto &v) {
                         // The lock file is new in this directory, so nobody else holds a lock on
                         // it and the exclusive request has nothing to wait for.
                         return handed(xopenat_lock_full(s.dir_fd, "lock", O_CREAT | O_RDWR | O_CLOEXEC, XOpenFlags(0),
                                                         0600, LOCK_TYPE_BSD, LOCK_EX),
                                       v);
                 }},
                {"chaseat_kernel_shortcut",
                 [](auto &s, auto &v) {
                         int fd = -EBADF;
                         return via_fd(chaseat(s.dir_fd, "file", ChaseFlags(0), nullptr, &fd), fd, v);
                 }},
                {"chaseat_walk",
                 [](auto &s, auto &v) {
                         int fd = -EBADF;
                         // The path enters "sub" and comes back, so it names the same file as the
                         // case above but has more than one component to resolve, and it needs
                         // "sub" to exist.
                         return via_fd(chaseat(s.dir_fd, "sub/../file", CHASE_MUST_BE_REGULAR, nullptr, &fd), fd, v);
                 }},
                {"chase_below_root",
                 [](auto &s, auto &v) {
                         int fd = -EBADF;
                         // The path passed in already starts with the root: with root "/tmp/d" it
                         // is "/tmp/d/file", not "/file".
                         return via_fd(chase(s.file().c_str(), s.dir.c_str(), ChaseFlags(0), nullptr, &fd), fd, v);
                 }},
                {"chase_and_open_shortcut",
                 [](auto &s, auto &v) {
                         return handed(
                                 chase_and_open(s.file().c_str(), nullptr, ChaseFlags(0), O_RDONLY | O_CLOEXEC, nullptr),
                                 v);
                 }},
                {"chase_and_openat",
                 [](auto &s, auto &v) {
                         return handed(chase_and_openat(s.dir_fd, "file", ChaseFlags(0), O_RDONLY | O_CLOEXEC, nullptr),
                                       v);
                 }},
                {"chase_and_opendir_shortcut",
                 [](auto &s, auto &v) {
                         DIR *d = nullptr;
                         int r = chase_and_opendir(s.dir.c_str(), nullptr, ChaseFlags(0), nullptr, &d);
                         // This helper reports errors through r, not errno, so r is tested before
                         // directory() gets to see d.
                         return r < 0 ? r : directory(d, v);
                 }},
                {"chase_and_opendirat",
                 [](auto &s, auto &v) {
                         DIR *d = nullptr;
                         int r = chase_and_opendirat(s.dir_fd, "sub", ChaseFlags(0), nullptr, &d);
                         return r < 0 ? r : directory(d, v);
                 }},
                {"chase_and_fopen_unlocked",
                 [](auto &s, auto &v) {
                         FILE *f = nullptr;
                         return via_stream(
                                 chase_and_fopen_unlocked(s.file().c_str(), s.dir.c_str(), ChaseFlags(0), "re", nullptr, &f), f,
                                 v);
                 }},
                {"chase_and_open_parent_at",
                 [](auto &s, auto &v) {
                         char *fn = nullptr;
                         int r = chase_and_open_parent_at(s.dir_fd, "sub/x", ChaseFlags(0), &fn);
                         // The name is not needed. Freeing it before looking at r covers both
                         // outcomes, because free() accepts the null that fn starts with.
                         free(fn);
                         return handed(r, v);
                 }},
                {"mkostemp_safe",
                 [](auto &s, auto &v) {
                         // The template must be a writable buffer, since the X characters are
                         // replaced in place. A string literal would not do, hence the local copy
                         // and data().
                         std::string t = s.dir + "/t-XXXXXX";
                         return handed(mkostemp_safe(t.data()), v);
                 }},
                {"fmkostemp_safe",
                 [](auto &s, auto &v) {
                         std::string t = s.dir + "/t-XXXXXX";
                         FILE *f = nullptr;
                         // The mode has no "e", so close-on-exec has to come from the helper
                         // itself for check() to pass.
                         return via_stream(fmkostemp_safe(t.data(), "w+", &f), f, v);
                 }},
                {"fopen_temporary_at",
                 [](auto &s, auto &v) {
                         FILE *f = nullptr;
                         return via_stream(fopen_temporary_at(s.dir_fd, "target", &f, nullptr), f, v);
                 }},
                {"fopen_temporary_child_at",
                 [](auto &s, auto &v) {
                         FILE *f = nullptr;
                         return via_stream(fopen_temporary_child_at(AT_FDCWD, s.dir.c_str(), &f, nullptr), f, v);
                 }},
                {"open_tmpfile_unlinkable",
                 [](auto &s, auto &v) { return handed(open_tmpfile_unlinkable(s.dir.c_str(), O_RDWR | O_CLOEXEC), v); }},
                {"open_tmpfile_linkable_at",
                 [](auto &s, auto &v) {
                         char *p = nullptr;
                         int r = open_tmpfile_linkable_at(s.dir_fd, "target", O_RDWR | O_CLOEXEC, &p);
                         free(p);
                         return handed(r, v);
                 }},
                {"fopen_tmpfile_linkable",
                 [](auto &s, auto &v) {
                         char *p = nullptr;
                         FILE *f = nullptr;
                         int r = fopen_tmpfile_linkable((s.dir + "/target").c_str(), O_RDWR | O_CLOEXEC, &p, &f);
                         free(p);
                         // r was stored first so that p could be freed in between. f is already
                         // set by now, so the order of argument evaluation does not matter here.
                         return via_stream(r, f, v);
                 }},
                {"mkdtemp_open",
                 [](auto &s, auto &v) { return handed(mkdtemp_open((s.dir + "/d-XXXXXX").c_str(), 0, nullptr), v); }},
                {"xfopenat_full_fopen",
                 [](auto &s, auto &v) {
                         // The "e" in the mode is the glibc extension that requests close-on-exec,
                         // which check() demands of every recorded descriptor.
                         FILE *f = nullptr;
                         return via_stream(
                                 xfopenat_full(AT_FDCWD, s.file().c_str(), "re", 0, XFopenFlags(0), nullptr, &f), f, v);
                 }},
                {"xfopenat_full_fopen_creating",
                 [](auto &s, auto &v) {
                         // The write below needs fflush() as well as fputs(): fputs() may only
                         // fill the stream's buffer, and a bad descriptor underneath would then
                         // show up no earlier than the flush.
                         FILE *f = nullptr;
                         int r = xfopenat_full(AT_FDCWD, (s.dir + "/written").c_str(), "we", 0, XFOPEN_UNLOCKED,
                                               nullptr, &f);
                         if (r < 0)
                                 return r;
                         // The stream must still write to the file it opened.
                         if (fputs("x", f) < 0 || fflush(f) != 0)
                                 return -EIO;
                         return stream(f, v);
                 }},
                {"xfopenat_full_openat",
                 [](auto &s, auto &v) {
                         FILE *f = nullptr;
                         return via_stream(xfopenat_full(s.dir_fd, "file", "re", 0, XFopenFlags(0), nullptr, &f), f, v);
                 }},
                {"xfopenat_full_socket",
                 [](auto &s, auto &v) {
                         FILE *f = nullptr;
                         // A plain open() of a socket node fails with ENXIO, so this stream has to
                         // come from a connection. The peer is the fixture's listener, which the
                         // child inherits across the fork.
                         return via_stream(
                                 xfopenat_full(AT_FDCWD, s.sock().c_str(), "re", 0, XFOPEN_SOCKET, nullptr, &f), f, v);
                 }},
                {"xopendirat_opendir",
                 [](auto &s, auto &v) { return directory(xopendirat(AT_FDCWD, s.dir.c_str(), 0), v); }},
                {"xopendirat_openat", [](auto &s, auto &v) { return directory(xopendirat(s.dir_fd, "sub", 0), v); }},
                {"fdopen_independent",
                 [](auto &s, auto &v) {
                         FILE *f = nullptr;
                         return via_stream(fdopen_independent(s.file_fd, "re", &f), f, v);
                 }},
                {"search_and_open_absolute",
                 [](auto &s, auto &v) {
                         int fd = -EBADF;
                         // The search list holds just its null terminator. The path is absolute,
                         // so no directory is needed to find the file.
                         const char *dirs[] = {nullptr};
                         return via_fd(search_and_open(s.file().c_str(), O_RDONLY | O_CLOEXEC, nullptr, dirs, &fd,
                                                       nullptr),
                                       fd, v);
                 }},
                {"search_and_open_relative",
                 [](auto &s, auto &v) {
                         int fd = -EBADF;
                         // The array borrows the pointer from s.dir, which outlives the call, and
                         // ends with a null entry that marks the end of the list.
                         const char *dirs[] = {s.dir.c_str(), nullptr};
                         return via_fd(search_and_open("file", O_RDONLY | O_CLOEXEC, nullptr, dirs, &fd, nullptr), fd,
                                       v);
                 }},
                {"search_and_fopen",
                 [](auto &s, auto &v) {
                         FILE *f = nullptr;
                         const char *dirs[] = {s.dir.c_str(), nullptr};
                         return via_stream(search_and_fopen("file", "re", nullptr, dirs, &f, nullptr), f, v);
                 }},
                {"make_lock_file_at",
                 [](auto &s, auto &v) {
                         LockFile l = LOCK_FILE_INIT;
                         int r = make_lock_file_at(s.dir_fd, "lk", LOCK_EX, &l);
                         if (r < 0)
                                 return r;
                         // A lock file carries two descriptors, one for the directory and one for
                         // the file itself. Both are recorded, so both have to meet the same
                         // rules.
                         v.push_back(l.dir_fd);
                         v.push_back(l.fd);
                         // Only the path is released. The two descriptors stay open because
                         // check() has yet to inspect them; they go away when the child exits.
                         free(l.path);
                         return 0;
                 }},
                {"make_lock_file_for",
                 [](auto &s, auto &v) {
                         LockFile l = LOCK_FILE_INIT;
                         int r = make_lock_file_for(s.file().c_str(), LOCK_SH, &l);
                         if (r < 0)
                                 return r;
                         v.push_back(l.dir_fd);
                         v.push_back(l.fd);
                         free(l.path);
                         return 0;
                 }},
                {"memfd_create_wrapper",
                 [](auto &, auto &v) { return handed(memfd_create_wrapper("test", MFD_CLOEXEC), v); }},
                {"memfd_new", [](auto &, auto &v) { return handed(memfd_new("test"), v); }},
                {"acquire_data_fd_full_memfd",
                 [](auto &, auto &v) { return handed(acquire_data_fd_full("data", 4, AcquireDataFdFlags(0)), v); }},
                {"acquire_data_fd_full_pipe",
                 [](auto &, auto &v) { return handed(acquire_data_fd_full("data", 4, DATA_FD_NO_MEMFD), v); }},
                {"copy_data_fd", [](auto &s, auto &v) { return handed(copy_data_fd(s.file_fd), v); }},
                {"memfd_clone_fd",
                 [](auto &, auto &v) {
                         int m = memfd_new("test");
                         if (m < 0)
                                 return m;
                         // The source memfd is still open during the clone, so the two cannot
                         // share a number. It is closed afterwards and not recorded, as memfd_new
                         // has its own case.
                         int r = memfd_clone_fd(m, "clone", O_RDONLY | O_CLOEXEC);
                         close(m);
                         return handed(r, v);
                 }},
                {"open_serialization_fd", [](auto &, auto &v) { return handed(open_serialization_fd("vx-test"), v); }},
                {"open_serialization_file",
                 [](auto &, auto &v) {
                         FILE *f = nullptr;
                         return via_stream(open_serialization_file("vx-test", &f), f, v);
                 }},
                {"fdset_put_dup",
                 [](auto &s, auto &v) {
                         // The set keeps the copy; the process ends before it would be closed.
                         FDSet *set = fdset_new();
                         if (!set)
                                 return -ENOMEM;
                         return handed(fdset_put_dup(set, s.file_fd), v);
                 }},
                {"time_change_fd", [](auto &, auto &v) { return handed(time_change_fd(), v); }},
                {"open_terminal",
                 [](auto &s, auto &v) {
                         // O_NOCTTY keeps the terminal from becoming the controlling terminal of
                         // the child. The open works because SetUp has unlocked the pair and still
                         // holds the master side.
                         return handed(open_terminal(s.pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC), v);
                 }},
        };
        return table;
}

// Runs the case in a child whose 0, 1 and 2 are closed, so the kernel's next number is 0.
std::string check(const Case &c, const Scratch &s) {
        // The fork keeps the closing of 0, 1 and 2 away from the test process, whose own output
        // needs them. Additions to open_dirs also happen in the child's copy of memory, so nothing
        // piles up in the parent between cases.
        return vxtest::in_fork([&]() -> std::string {
                // The result is ignored because a number that was already closed is just as good
                // here.
                for (int fd = 0; fd <= 2; fd++)
                        (void) close(fd);

                std::vector<int> fds;
                // Only negative results are failures; a missing file, for instance, is reported as
                // "returned -2". A case that returns a descriptor yields a positive number and
                // goes on.
                if (int r = c.call(s, fds); r < 0)
                        return "returned " + std::to_string(r);
                // Without this, a case that recorded nothing would skip the loop and pass
                // unexamined.
                FORK_CHECK(!fds.empty());
                for (int fd : fds) {
                        // Also catches negative placeholders, before they reach fcntl().
                        if (fd < 3)
                                return "handed out " + std::to_string(fd);
                        // Close-on-exec is a flag of the descriptor, so it is read with F_GETFD;
                        // F_GETFL would return the file status flags instead. A failure means the
                        // helper handed out a number it had already closed.
                        int flags = fcntl(fd, F_GETFD);
                        if (flags < 0)
                                return std::to_string(fd) + " is not open";
                        if (!(flags & FD_CLOEXEC))
                                return std::to_string(fd) + " lacks close-on-exec";
                }
                // Nothing made on the way was left behind on the low numbers either.
                FORK_CHECK(!fd_is_open(0));
                // Example: a helper opens a file on 0, duplicates it to 5, returns 5 and forgets
                // 0. The loop above accepts 5, and it is these checks that notice the leftover.
                FORK_CHECK(!fd_is_open(1));
                FORK_CHECK(!fd_is_open(2));
                for (DIR *d : open_dirs)
                        closedir(d);
                return "";
        });
}

// gtest builds a new fixture object for every case, so each one gets its own directory,
// descriptors, listener and pseudo-terminal.
class DescriptorNumbers : public testing::TestWithParam<Case> {
      protected:
        // A failed ASSERT leaves SetUp at once, and gtest then skips the test body, so no case
        // runs on a half-filled Scratch.
        void SetUp() override {
                s_.dir = tmp_.path();
                ASSERT_EQ(mkdir((tmp_ / "sub").c_str(), 0755), 0);
                file_fd_ = OwnedFd{open((tmp_ / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
                ASSERT_TRUE(file_fd_) << strerror(errno);
                ASSERT_EQ(write(file_fd_.get(), "abc", 3), 3);
                // The write left the offset at 3. Moving it to 1 means a read from the current
                // position sees "bc" rather than "abc".
                ASSERT_EQ(lseek(file_fd_.get(), 1, SEEK_SET), 1);
                dir_fd_ = OwnedFd{open(s_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(dir_fd_) << strerror(errno);
                // An O_PATH descriptor cannot be read from, so getting a readable one out of it
                // requires a real reopen.
                opath_fd_ = OwnedFd{open((tmp_ / "file").c_str(), O_PATH | O_CLOEXEC)};
                ASSERT_TRUE(opath_fd_) << strerror(errno);

                // A listening stream socket: connecting completes through the backlog, no accept needed.
                listener_ = OwnedFd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                ASSERT_TRUE(listener_) << strerror(errno);
                struct sockaddr_un sa = {};
                sa.sun_family = AF_UNIX;
                // The strict comparison leaves room for the terminating NUL. With the 108 bytes
                // that Linux gives sun_path, a path of 107 characters fits and one of 108 is
                // refused.
                ASSERT_LT(s_.sock().size(), sizeof(sa.sun_path));
                // string::copy() adds no terminator. The NUL comes from the zero-initialised sa,
                // and the limit of size minus one keeps the last byte untouched.
                s_.sock().copy(sa.sun_path, sizeof(sa.sun_path) - 1);
                ASSERT_EQ(bind(listener_.get(), (struct sockaddr *) &sa, sizeof(sa)), 0);
                // Binding creates the socket node, but a connect would still be refused until the
                // socket listens, so this has to happen before the child runs.
                ASSERT_EQ(listen(listener_.get(), 4), 0);

                // get() leaves ownership with the OwnedFd members. The numbers stay valid in the
                // child, since fork() copies the descriptor table as it is.
                s_.dir_fd = dir_fd_.get();
                s_.file_fd = file_fd_.get();
                s_.opath_fd = opath_fd_.get();

                pty_master_ = OwnedFd{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
                ASSERT_TRUE(pty_master_) << strerror(errno);
                ASSERT_EQ(grantpt(pty_master_.get()), 0);
                // The other side cannot be opened while the pair is locked, so granting and
                // unlocking come before its path is handed to a case.
                ASSERT_EQ(unlockpt(pty_master_.get()), 0);
                // ptsname() returns a pointer to a static buffer; the assignment copies the text
                // into the string.
                s_.pty = ptsname(pty_master_.get());
        }

        // Members are destroyed in reverse order of declaration, so with tmp_ first the
        // descriptors below are closed before the directory object goes.
        vxtest::TempDir tmp_{"descriptor-numbers"};
        OwnedFd dir_fd_, file_fd_, opath_fd_, listener_, pty_master_;
        Scratch s_{};
};

TEST_P(DescriptorNumbers, HandedOutAboveStdio) {
        // Comparing the text, rather than a bool, puts the child's explanation into the failure
        // output, such as "7 lacks close-on-exec".
        EXPECT_EQ(check(GetParam(), s_), "");
}

// The name generator makes the tests selectable by case, for example
// All/DescriptorNumbers.HandedOutAboveStdio/memfd_new, where the default would be a bare index
// that shifts when rows are added.
INSTANTIATE_TEST_SUITE_P(All, DescriptorNumbers, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

} // namespace

// Tests of mounting into running processes' namespaces, on targets started in their own mount and PID
// namespaces inside sandboxes, and of telling network file systems apart.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "fd-util.h"
#include "files.h"
#include "log-capture.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "pidref.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"

using vxtest::capture_log;
using vxtest::entries;
using vxtest::exists;
using vxtest::FsImage;
using vxtest::install_seccomp_faults;
using vxtest::make_dirs;
using vxtest::make_fs_image;
using vxtest::mode_of;
using vxtest::mountinfo_line;
using vxtest::read_file;
using vxtest::run_command;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::TempDir;
using vxtest::write_file;

namespace {

// The first two paths are the two ends of one channel. make_propagation_directory() makes the
// first a shared mount, Target binds it onto the second as a slave, and the calls under test get
// both as arguments.
constexpr const char *kPropagate = "/run/vexmora/propagate/test.service";
constexpr const char *kIncoming = "/run/vexmora/incoming";
constexpr const char *kInside = "/tmp/inside"; // a tmpfs only the target sees

// The manager's set-up on our side: the propagation directory is a shared mount, so what is mounted
// below it reaches the target's incoming directory.
void make_propagation_directory() {
        // All three directories are made before a Target forks, because its child only mounts onto
        // kIncoming and kInside and does not create them. On our side kInside stays a plain
        // directory, so what the target mounts or creates there can be looked for separately in
        // both views.
        make_dirs(kPropagate);
        make_dirs(kIncoming);
        make_dirs(kInside);
        // Propagation is a property of a mount, not of a directory, so the path is bound onto
        // itself first; MS_SHARED on a directory that is no mount point fails with EINVAL. A
        // failed ASSERT leaves just this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(mount(kPropagate, kPropagate, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        // This has to happen before a Target unshares its mount namespace: the copy made there
        // then joins the same peer group, and mounts made here later show up in it.
        ASSERT_EQ(mount(nullptr, kPropagate, nullptr, MS_SHARED, nullptr), 0) << strerror(errno);
}

// A running process in a mount and PID namespace of its own, with a private tmpfs on kInside and the
// incoming directory fed from the propagation directory. Until it is stopped, it keeps trying to write
// below each of writers (a directory gets a file "w", a file gets appended to).
class Target {
      public:
        // Two forks are needed. The outer child unshares and mounts, but unshare(CLONE_NEWPID)
        // moves only its later children into the new PID namespace, so the inner child is the real
        // target. The outer child stays in our PID namespace, so the PID that its fork() returns
        // is valid for us too, and it comes back over the pipe.
        explicit Target(std::vector<std::string> writers = {}, const std::function<void()> &setup = {}) {
                int p[2];
                if (pipe2(p, O_CLOEXEC) < 0)
                        throw std::runtime_error("pipe2");
                // Owned descriptors close on the throwing paths as well. Both sides drop the end
                // they do not use, so a child that dies early shows up as end of file instead of a
                // read that hangs.
                OwnedFd rd{p[0]}, wr{p[1]};
                outer_ = fork();
                if (outer_ < 0)
                        throw std::runtime_error("fork");
                if (outer_ == 0) {
                        rd.reset();
                        // The order matters: after the unshare the mounts go into the child's own
                        // copy of the mount table, and the bind of kPropagate must exist before
                        // kIncoming can be turned into a slave. As a slave it receives what is
                        // mounted on the shared side and sends nothing back.
                        if (unshare(CLONE_NEWNS | CLONE_NEWPID) < 0 ||
                            mount("tmpfs", kInside, "tmpfs", 0, "mode=0755") < 0 ||
                            mount(kPropagate, kIncoming, nullptr, MS_BIND, nullptr) < 0 ||
                            mount(nullptr, kIncoming, nullptr, MS_SLAVE, nullptr) < 0)
                                vxtest::exit_child(2);
                        // setup runs inside the target's mount namespace with the private tmpfs
                        // already in place, and before the inner fork. What it creates below
                        // kInside is therefore hidden from us and complete by the time the
                        // constructor returns.
                        if (setup)
                                setup();
                        // The writer says when it is at work; only then is its PID handed on.
                        int q[2];
                        if (pipe2(q, O_CLOEXEC) < 0)
                                vxtest::exit_child(3);
                        OwnedFd ready_rd{q[0]}, ready_wr{q[1]};
                        // The first child after unshare(CLONE_NEWPID) is PID 1 of the new
                        // namespace. It inherits the mount namespace prepared above, so its /proc
                        // entry leads to exactly these mounts.
                        pid_t inner = fork();
                        if (inner < 0)
                                vxtest::exit_child(3);
                        if (inner == 0)
                                write_forever(writers, ready_wr.get());
                        // The outer child gives up its copy of the write end, so that the read
                        // below ends with zero bytes if the inner child dies before reporting.
                        // Otherwise it would wait for itself.
                        ready_wr.reset();
                        char ready;
                        if (read(ready_rd.get(), &ready, 1) != 1)
                                vxtest::exit_child(4);
                        (void) !write(wr.get(), &inner, sizeof inner);
                        wr.reset();
                        int status;
                        (void) waitpid(inner, &status, 0);
                        // The outer child lives as long as the inner one and reaps it. Waiting for
                        // outer_ in the destructor is thus enough to know that both are gone.
                        vxtest::exit_child(0);
                }
                wr.reset();
                // If the child exits with 2, 3 or 4, nothing is written and the last write end
                // closes, so the read returns 0 and the constructor throws. A full pid_t means the
                // mounts, the setup and the writer's first round are done.
                if (read(rd.get(), &pid_, sizeof pid_) != sizeof pid_)
                        throw std::runtime_error("target did not start");
                if (pidref_set_pid(&ref_, pid_) < 0)
                        throw std::runtime_error("pidref_set_pid");
        }
        ~Target() {
                // The PID reference is dropped first, then the inner process is killed. That ends
                // the outer child's waitpid(), and the outer child can be reaped here without
                // leaving a zombie.
                pidref_done(&ref_);
                (void) kill(pid_, SIGKILL);
                int status;
                (void) waitpid(outer_, &status, 0);
        }
        // The destructor kills and reaps by stored PID, so a copy would do both twice.
        Target(const Target &) = delete;
        Target &operator=(const Target &) = delete;

        const PidRef *ref() const { return &ref_; }
        // path as the target sees it.
        std::string at(const std::string &path) const { return "/proc/" + std::to_string(pid_) + "/root" + path; }
        // The file-system types mounted at path in the target, bottom first.
        std::vector<std::string> mounts_at(const std::string &path) const {
                // Reading the target's own mountinfo shows its mount table without entering the
                // namespace. The file lists stacked mounts as separate lines, which is how a
                // replaced mount can be told from a covered one.
                std::istringstream in(read_file("/proc/" + std::to_string(pid_) + "/mountinfo"));
                std::vector<std::string> types;
                for (std::string line; std::getline(in, line);) {
                        std::istringstream f(line);
                        std::string id, parent, dev, root, where, word;
                        f >> id >> parent >> dev >> root >> where;
                        if (where != path)
                                continue;
                        // The number of optional fields such as "shared:5" varies, so fields are
                        // skipped up to the lone "-". For "36 35 0:40 / /tmp/inside rw,relatime
                        // shared:5 - tmpfs tmpfs rw", where is the fifth word, the loop eats
                        // "rw,relatime", "shared:5" and "-", and the next word is the type
                        // "tmpfs".
                        while (f >> word && word != "-") {
                        }
                        f >> word;
                        types.push_back(word);
                }
                return types;
        }
        // Unmounts path in the target, lazily. Returns 0 or an errno.
        int unmount(const std::string &path) const {
                // A child does the work, because setns() would move the caller itself into the
                // target's mount namespace and the rest of the test would run there.
                pid_t c = fork();
                if (c == 0) {
                        // The namespace file is opened through our /proc before the switch.
                        // setns() to a mount namespace also resets root and working directory, so
                        // path is resolved as the target sees it. The || chain stops at the first
                        // failing step, whose errno becomes the exit status; Linux error numbers
                        // fit its 8 bits.
                        int fd = open(("/proc/" + std::to_string(pid_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
                        vxtest::exit_child(fd < 0 || setns(fd, CLONE_NEWNS) < 0 || umount2(path.c_str(), MNT_DETACH) < 0
                                                   ? errno
                                                   : 0);
                }
                int status = 0;
                (void) waitpid(c, &status, 0);
                // A child that ended by a signal gives -1, which callers comparing with 0 take as
                // a failure too.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }

      private:
        [[noreturn]] static void write_forever(const std::vector<std::string> &writers, int ready_fd) {
                // The loop has no exit; the process runs until the destructor kills it. The first
                // round covers all writers before the ready byte goes out, so the constructor
                // returns only after each path has been tried once. With no writers the process
                // reports at once and merely keeps the namespaces alive.
                for (bool first = true;; first = false) {
                        for (const std::string &w : writers) {
                                // A path that does not exist yet is skipped and tried again in the
                                // next round. A destination that the call under test creates later
                                // is thus picked up by itself, as soon as it appears.
                                struct stat st;
                                if (stat(w.c_str(), &st) < 0)
                                        continue;
                                // O_CREAT is used only for the "w" below a directory. A missing
                                // file destination must not be created by the writer, or the
                                // -ENOENT case would find it. O_APPEND keeps the original text at
                                // the front, which the test relies on when it cuts it off. On a
                                // read-only mount the open fails and the round goes on.
                                int fd = S_ISDIR(st.st_mode)
                                                 ? open((w + "/w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)
                                                 : open(w.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                                if (fd >= 0) {
                                        (void) !write(fd, "w", 1);
                                        close(fd);
                                }
                        }
                        // Reporting once is enough: the outer child reads a single byte, and the
                        // descriptor is closed right after.
                        if (first) {
                                (void) !write(ready_fd, "r", 1);
                                close(ready_fd);
                        }
                        sched_yield();
                }
        }

        // outer_ is our direct child and the one we can wait for; pid_ is the grandchild that the
        // /proc paths, the signal and ref_ refer to.
        pid_t outer_ = -1, pid_ = -1;
        PidRef ref_ = PIDREF_NULL;
};

// The flag is set when either the mount or its superblock is read-only, so this tells what a
// writer would meet, not which of the two refuses it.
bool read_only(const std::string &path) {
        struct statvfs st;
        EXPECT_EQ(statvfs(path.c_str(), &st), 0) << path << ": " << strerror(errno);
        return st.f_flag & ST_RDONLY;
}

// Without the new mount interface: its calls fail as on a kernel that lacks them.
void force_classic_mounts() {
        // A seccomp filter stays for the life of the process and passes to its children, so this
        // is called inside a sandbox and the helpers forked by the call under test are bound by it
        // too. Targets are started before it and keep running without it.
        ASSERT_EQ(install_seccomp_faults({{SYS_mount_setattr, ENOSYS},
                                          {SYS_open_tree, ENOSYS},
                                          {SYS_move_mount, ENOSYS},
                                          {SYS_fsopen, ENOSYS},
                                          {SYS_fsmount, ENOSYS},
                                          {SYS_fsconfig, ENOSYS},
                                          {SYS_fspick, ENOSYS}}),
                  0);
        // The choice between the two paths hangs on this probe. Were it still true, a "classic"
        // row would exercise something else, so the test stops here.
        ASSERT_FALSE(mount_new_api_supported());
}

// Nothing of the classic path's temporary chain is left.
void expect_no_leftovers(const Sandbox &sb) {
        // Two places are looked at: the shared directory must be empty again, and /tmp must hold
        // no "propagate." entry except those that the sandbox declares as its own.
        EXPECT_EQ(entries(kPropagate), std::vector<std::string>{});
        for (const std::string &e : entries("/tmp"))
                EXPECT_FALSE(e.starts_with("propagate.") && !sb.is_harness_path("/tmp/" + e)) << e;
}

const char *path_name(bool classic) {
        return classic ? "classic" : "new API";
}

// body in a sandbox with loop devices at hand and the propagation directory made; skipped without loop devices.
void in_image_sandbox(const std::function<void(Sandbox &)> &body,
                      vxtest::Location where = vxtest::Location::current()) {
        // The sandbox is given the caller's location, so that failures point at the test and not
        // at this wrapper.
        run_in_sandbox(
                {},
                [&](Sandbox &sb) {
                        // GTEST_SKIP() returns from the lambda, so body does not run. The check is
                        // made inside the sandbox because its /dev is the one the mount code will
                        // use.
                        if (access("/dev/loop-control", F_OK) < 0)
                                GTEST_SKIP() << "no loop devices";
                        ASSERT_NO_FATAL_FAILURE(make_propagation_directory());
                        body(sb);
                },
                where);
}

// Every row runs on both paths. The outcome is judged from three sides: the target's view through
// /proc, our own mount table, and the source, where a writer in the target leaves traces if it
// gets through.
TEST(BindMountInNamespace, DirectoriesAndFiles) {
        // The destination's last component names what is expected to exist: with the MAKE flag the
        // missing inodes are created, "existing" is made by the target's setup, and "missing/file"
        // has neither, which gives -ENOENT.
        struct Row {
                const char *what;
                bool directory;
                MountInNamespaceFlags flags;
                const char *dest;
                int result;
        } const rows[] = {
                {"directory, read-only, created", true,
                 MOUNT_IN_NAMESPACE_READ_ONLY | MOUNT_IN_NAMESPACE_MAKE_FILE_OR_DIRECTORY, "/tmp/inside/a/b/dir", 0},
                {"file, read-only, created", false,
                 MOUNT_IN_NAMESPACE_READ_ONLY | MOUNT_IN_NAMESPACE_MAKE_FILE_OR_DIRECTORY, "/tmp/inside/c/file", 0},
                {"directory, writable, existing", true, static_cast<MountInNamespaceFlags>(0), "/tmp/inside/existing",
                 0},
                {"file, missing destination", false, MOUNT_IN_NAMESPACE_READ_ONLY, "/tmp/inside/missing/file", -ENOENT},
        };
        // Each combination gets a fresh sandbox, since the fault filter cannot be removed and
        // leftover mounts would spoil the next row.
        for (bool classic : {false, true})
                for (const Row &row : rows) {
                        SCOPED_TRACE(std::string(path_name(classic)) + ": " + row.what);
                        run_in_sandbox({}, [&](Sandbox &sb) {
                                ASSERT_NO_FATAL_FAILURE(make_propagation_directory());
                                TempDir d("vx-mns");
                                const std::string src = row.directory ? d / "srcdir" : d / "srcfile";
                                if (row.directory) {
                                        make_dirs(src);
                                        write_file(src + "/content", "from the host");
                                } else
                                        write_file(src, "from the host");

                                // The writer is aimed at the destination before the call starts. A
                                // mount that became visible writable for a moment and turned
                                // read-only afterwards would give it a chance to leave a mark in
                                // the source.
                                Target target({row.dest}, [] { make_dirs("/tmp/inside/existing"); });
                                if (classic) {
                                        ASSERT_NO_FATAL_FAILURE(force_classic_mounts());
                                }

                                // r is set inside the lambda, so the captured log can be attached
                                // to whichever assertion fails.
                                int r = 0;
                                std::string log = capture_log([&] {
                                        r = bind_mount_in_namespace(target.ref(), kPropagate, kIncoming, src.c_str(),
                                                                    row.dest, row.flags);
                                });
                                ASSERT_EQ(r, row.result) << log;
                                if (classic)
                                        expect_no_leftovers(sb);
                                // A failure must be reported with the prefix of the path taken and
                                // the text of the same error: -ENOENT in the row becomes
                                // strerror(ENOENT). The return leaves the sandbox lambda, because
                                // nothing after it applies when no mount was made.
                                if (r < 0) {
                                        EXPECT_NE(log.find(std::string(classic ? "Failed to mount: "
                                                                               : "Failed to mount into namespace: ") +
                                                           strerror(-row.result)),
                                                  std::string::npos)
                                                << log;
                                        EXPECT_FALSE(exists(target.at(row.dest)));
                                        return;
                                }

                                const std::string seen = target.at(row.dest);
                                // The source's text, read through the target's root, proves that
                                // the mount is in its namespace and is the right one.
                                EXPECT_EQ(read_file(row.directory ? seen + "/content" : seen), "from the host");
                                const bool ro = row.flags & MOUNT_IN_NAMESPACE_READ_ONLY;
                                EXPECT_EQ(read_only(seen), ro);
                                // Nothing is mounted on our side, and our source never met a write from inside
                                // while read-only; writable, the writer reaches it.
                                EXPECT_TRUE(mountinfo_line(row.dest).empty());
                                // The writer is another process, so a writable mount is polled for
                                // up to 100000 rounds. For a file, "from the host" is 13
                                // characters long: substr(13) is "" while nothing was appended and
                                // "w" or more afterwards. For a directory the new file "w" is the
                                // sign. A read-only row skips the loop.
                                std::string wrote;
                                for (int i = 0; !ro && i < 100000 && wrote.empty(); i++)
                                        wrote = row.directory ? (exists(src + "/w") ? "w" : "")
                                                              : read_file(src).substr(13);
                                if (ro)
                                        EXPECT_TRUE(row.directory ? !exists(src + "/w")
                                                                  : read_file(src) == "from the host");
                                else
                                        EXPECT_FALSE(wrote.empty());

                                if (row.flags & MOUNT_IN_NAMESPACE_MAKE_FILE_OR_DIRECTORY) {
                                        // Cutting at the last slash turns "/tmp/inside/a/b/dir"
                                        // into "/tmp/inside/a/b", a parent that the call had to
                                        // create with 0755.
                                        std::string parent = row.dest;
                                        parent.resize(parent.rfind('/'));
                                        EXPECT_EQ(mode_of(target.at(parent)) & 07777, 0755u);
                                        // The inode made to mount on, seen once the mount is gone.
                                        ASSERT_EQ(target.unmount(row.dest), 0);
                                        // While mounted, the path shows the mode of the source's
                                        // inode. Only after the unmount can the mount point itself
                                        // be checked: 0700 for a directory, 0600 for a file.
                                        EXPECT_EQ(mode_of(target.at(row.dest)) & 07777, row.directory ? 0700u : 0600u);
                                }
                        });
                }
}

// Each row sets up one reason to refuse and expects its error code and message. Whatever the
// reason, no destination may appear in the target and no temporary directory may stay behind,
// although creating the destination was asked for.
TEST(BindMountInNamespace, Refusals) {
        struct Row {
                const char *what;
                // This chooses the process reference that is passed: ourselves, an empty one, or
                // the started target.
                enum { SELF, NO_PID, TARGET } target;
                bool loop_source;
                bool classic;
                bool no_propagation;
                bool helper_dies;
                int result;
                // A null message means that the row checks just the error code.
                const char *message;
        } const rows[] = {
                {"our own namespace", Row::SELF, false, false, false, false, -EINVAL,
                 "Failed to activate bind mount in target, not running in a mount namespace."},
                {"no PID", Row::NO_PID, false, false, false, false, -ESRCH, nullptr},
                {"symbolic link loop", Row::TARGET, true, false, false, false, -ELOOP, "Failed to resolve source path"},
                {"helper dies without a report", Row::TARGET, false, false, false, true, -EPROTO, "Child failed."},
                {"classic, helper dies without a report", Row::TARGET, false, true, false, true, -EPROTO,
                 "Child failed."},
                {"classic, no propagation directory", Row::TARGET, false, true, true, false, -EOPNOTSUPP,
                 "Target does not allow propagation of mount points"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                run_in_sandbox({}, [&](Sandbox &sb) {
                        ASSERT_NO_FATAL_FAILURE(make_propagation_directory());
                        TempDir d("vx-mns");
                        std::string src = d / "src";
                        make_dirs(src);
                        // The link points to its own path, so resolving it can only end in ELOOP.
                        // src is reassigned first, because the call has to get the link and not
                        // the directory made above.
                        if (row.loop_source) {
                                src = d / "loop";
                                ASSERT_EQ(symlink(src.c_str(), src.c_str()), 0);
                        }
                        // A target runs in every row, even where its reference is not used, so
                        // that the final check for a stray destination has a namespace to look
                        // into.
                        Target target;
                        PidRef self = PIDREF_NULL;
                        // PID 0 means the calling process, so the reference leads to the mount
                        // namespace the test itself is in.
                        ASSERT_EQ(pidref_set_pid(&self, 0), 0);
                        const PidRef none = PIDREF_NULL;
                        const PidRef *ref = row.target == Row::SELF     ? &self
                                            : row.target == Row::NO_PID ? &none
                                                                        : target.ref();
                        if (row.classic) {
                                ASSERT_NO_FATAL_FAILURE(force_classic_mounts());
                        }
                        // The sibling directory is never created, so the classic path finds no
                        // shared directory to pass a mount through.
                        const char *propagate =
                                row.no_propagation ? "/run/vexmora/propagate/other.service" : kPropagate;
                        // The helper cannot join the target and ends before it could report anything.
                        if (row.helper_dies) {
                                // The filter comes after the target has started and binds the
                                // helpers forked by the call. The checks further down still work,
                                // since they go through /proc/PID/root and need no setns().
                                ASSERT_EQ(install_seccomp_faults({{SYS_setns, EPERM}}), 0);
                        }

                        int r = 0;
                        std::string log = capture_log([&] {
                                r = bind_mount_in_namespace(ref, propagate, kIncoming, src.c_str(), "/tmp/inside/dest",
                                                            MOUNT_IN_NAMESPACE_MAKE_FILE_OR_DIRECTORY);
                        });
                        EXPECT_EQ(r, row.result) << log;
                        if (row.message) {
                                EXPECT_NE(log.find(row.message), std::string::npos) << log;
                        }
                        EXPECT_FALSE(exists(target.at("/tmp/inside/dest")));
                        expect_no_leftovers(sb);
                        pidref_done(&self);
                });
        }
}

// The name (cut to 15 characters) and parent of a process from its /proc stat line; false once it is gone.
bool process_name_and_parent(const std::string &pid, std::string &ret_comm, pid_t &ret_ppid) {
        // A process can end between the listing of /proc and this read, so a failing read is an
        // ordinary answer here and not an error of the test.
        std::string stat;
        try {
                stat = read_file("/proc/" + pid + "/stat");
        } catch (...) {
                return false;
        }
        // The name stands in parentheses and may contain parentheses itself, so the first "(" and
        // the last ")" delimit it. From "42 ((vx-bindmnt-inn) S 41 ..." this takes
        // "(vx-bindmnt-inn"; close + 2 skips ") ", leaving state "S" and parent 41.
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
                return false;
        ret_comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        return static_cast<bool>(rest >> state >> ret_ppid);
}

// The PID of a grandchild of ours named comm, or -1.
pid_t find_grandchild(const std::string &comm) {
        // Names made of digits alone are PIDs. The conditions rely on left-to-right evaluation:
        // the first lookup fills ppid, which the second then uses. Asking for our PID as the
        // grandparent picks the helper's helper and leaves out equally named processes elsewhere.
        for (const std::string &e : entries("/proc")) {
                std::string name, parent_name;
                pid_t ppid, grandparent;
                if (e.find_first_not_of("0123456789") == std::string::npos && process_name_and_parent(e, name, ppid) &&
                    name == comm && process_name_and_parent(std::to_string(ppid), parent_name, grandparent) &&
                    grandparent == getpid())
                        return std::stoi(e);
        }
        return -1;
}

// The main thread makes the call while a second thread answers the held system call. That gives a
// fixed moment to kill the inner helper: it has reached the attaching step but cannot have
// reported success.
TEST(BindMountInNamespace, HelperKilledBeforeReporting) {
        run_in_sandbox({}, [&](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(make_propagation_directory());
                TempDir d("vx-mns");
                make_dirs(d / "src");
                Target target;

                // The inner helper's attaching call is held; the helper is killed while it waits.
                int p[2];
                // The pipe carries the listener's number to the thread, which starts first and
                // blocks until it gets it. The number alone is enough, as threads share the
                // descriptor table.
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                OwnedFd rd{p[0]}, wr{p[1]};
                pid_t killed = -1;
                std::thread server([&] {
                        int listener;
                        // A closed pipe without data means that no listener could be installed,
                        // and the thread ends without serving anything.
                        if (read(rd.get(), &listener, sizeof listener) != sizeof listener)
                                return;
                        (void) vxtest::serve_seccomp_call(listener, [&](const vxtest::SeccompCall &) {
                                // The kernel cuts process names to 15 characters, so the wanted
                                // name is given in its cut form.
                                killed = find_grandchild("(vx-bindmnt-inn");
                                // The test for a positive PID is essential: kill() with -1, the
                                // "not found" value, would signal every process it may reach.
                                if (killed > 0)
                                        (void) kill(killed, SIGKILL);
                                return vxtest::kSeccompCallContinue;
                        });
                });
                // move_mount() with MOVE_MOUNT_F_EMPTY_PATH|MOVE_MOUNT_BENEATH.
                int listener = vxtest::install_seccomp_listener(SYS_move_mount, 4, 0x204);
                // The write end must close before the join. The thread is blocked in read() and
                // would otherwise never finish, and destroying a std::thread that was not joined
                // ends the program.
                if (listener < 0) {
                        wr.reset();
                        server.join();
                        GTEST_SKIP() << "no seccomp listener: " << strerror(-listener);
                }
                OwnedFd l{listener};
                // The listener is handed over before the call under test starts, because the held
                // system call waits until somebody answers it.
                EXPECT_EQ(write(wr.get(), &listener, sizeof listener), static_cast<ssize_t>(sizeof listener));

                int r = 0;
                std::string log = capture_log([&] {
                        r = bind_mount_in_namespace(target.ref(), kPropagate, kIncoming, (d / "src").c_str(),
                                                    "/tmp/inside/dest", MOUNT_IN_NAMESPACE_MAKE_FILE_OR_DIRECTORY);
                });
                // The join orders the thread's write to killed before the reads below, and makes a
                // missed kill visible as a value that is not positive.
                server.join();
                EXPECT_GT(killed, 0);
                EXPECT_EQ(r, -EPROTO) << log;
                EXPECT_NE(log.find("Child failed."), std::string::npos) << log;
                // The empty list shows that the interrupted attach left no half-done mount in the
                // target.
                EXPECT_TRUE(target.mounts_at("/tmp/inside/dest").empty());
        });
}

// A writable tmpfs already sits at the destination and is being written to while the image goes
// there. The target's list of mounts then tells whether the old one was exchanged or covered.
TEST(MountImageInNamespace, ReplacesWhatIsMounted) {
        struct Row {
                const char *fstype;
                bool classic;
        } const rows[] = {{"ext4", false}, {"erofs", false}, {"ext4", true}, {"erofs", true}};
        for (const Row &row : rows) {
                SCOPED_TRACE(std::string(row.fstype) + ", " + path_name(row.classic));
                in_image_sandbox([&](Sandbox &sb) {
                        TempDir d("vx-mns");
                        make_dirs(d / "tree");
                        write_file(d / "tree/hello", "from the image");
                        const std::string image = d / "fs.raw";
                        // The two images are filled from the same tree by different means:
                        // mkfs.erofs takes the directory directly, ext4 gets it through "-d". A
                        // missing or failing tool skips the row, as it says nothing about the code
                        // under test.
                        if (std::string(row.fstype) == "erofs") {
                                int status = 0;
                                run_command("mkfs.erofs --quiet '" + image + "' '" + (d / "tree") + "' >/dev/null 2>&1",
                                            &status);
                                if (status != 0)
                                        VX_SKIP_MISSING_PEER() << "mkfs.erofs failed or is not installed";
                        } else {
                                FsImage img;
                                if (std::string why = make_fs_image(image, "ext4", 8 * 1024 * 1024, img,
                                                                    "-d '" + (d / "tree") + "'");
                                    !why.empty())
                                        VX_SKIP_MISSING_PEER() << why;
                        }

                        // Something is mounted where the image goes, and something is written below it.
                        Target target({"/tmp/inside/img"}, [] {
                                // This runs in the target's namespace, so the tmpfs at the image's
                                // place is unknown to us. The writer begins after it and puts its
                                // "w" into that tmpfs.
                                make_dirs("/tmp/inside/img");
                                (void) mount("tmpfs", "/tmp/inside/img", "tmpfs", 0, "mode=0755");
                        });
                        // The later comparison needs this starting point. It also catches a failed
                        // mount in the setup, whose result is discarded there.
                        ASSERT_EQ(target.mounts_at("/tmp/inside/img"), std::vector<std::string>{"tmpfs"});
                        if (row.classic) {
                                ASSERT_NO_FATAL_FAILURE(force_classic_mounts());
                        }

                        int r = 0;
                        std::string log = capture_log([&] {
                                r = mount_image_in_namespace(target.ref(), kPropagate, kIncoming, image.c_str(),
                                                             "/tmp/inside/img", MOUNT_IN_NAMESPACE_READ_ONLY, nullptr,
                                                             nullptr);
                        });
                        ASSERT_EQ(r, 0) << log;
                        EXPECT_EQ(read_file(target.at("/tmp/inside/img/hello")), "from the image");
                        EXPECT_TRUE(read_only(target.at("/tmp/inside/img")));
                        // The writer goes on trying. Its old "w" belongs to the tmpfs that is no
                        // longer on top, and the read-only image accepts no new one.
                        EXPECT_FALSE(exists(target.at("/tmp/inside/img/w")));
                        // The new API exchanges the mounts; the classic path can only stack on top.
                        std::vector<std::string> want{row.fstype};
                        // For ext4 the expected list is {"ext4"} with the new interface and
                        // {"tmpfs", "ext4"} on the classic path, the lower mount first as in
                        // mounts_at().
                        if (row.classic)
                                want.insert(want.begin(), "tmpfs");
                        EXPECT_EQ(target.mounts_at("/tmp/inside/img"), want);
                        EXPECT_TRUE(mountinfo_line("/tmp/inside/img").empty());
                        if (row.classic)
                                expect_no_leftovers(sb);
                });
        }
}

// Neither "new" nor "new/img" exists in the target, and no read-only flag is passed, so this
// covers creating the path and a writable image mount together.
TEST(MountImageInNamespace, CreatesTheDestination) {
        for (bool classic : {false, true}) {
                SCOPED_TRACE(path_name(classic));
                in_image_sandbox([&](Sandbox &sb) {
                        TempDir d("vx-mns");
                        make_dirs(d / "tree");
                        // The tree is complete before the image is built, because its content is
                        // copied in at that time.
                        write_file(d / "tree/hello", "from the image");
                        FsImage img;
                        if (std::string why = make_fs_image(d / "fs.raw", "ext4", 8 * 1024 * 1024, img,
                                                            "-d '" + (d / "tree") + "'");
                            !why.empty())
                                VX_SKIP_MISSING_PEER() << why;
                        Target target;
                        // The filter goes on after the image is built and the target runs, so it
                        // affects just the mounting itself.
                        if (classic) {
                                ASSERT_NO_FATAL_FAILURE(force_classic_mounts());
                        }

                        const std::string image = d / "fs.raw";
                        int r = 0;
                        std::string log = capture_log([&] {
                                r = mount_image_in_namespace(
                                        target.ref(), kPropagate, kIncoming, image.c_str(), "/tmp/inside/new/img",
                                        MOUNT_IN_NAMESPACE_MAKE_FILE_OR_DIRECTORY, nullptr, nullptr);
                        });
                        ASSERT_EQ(r, 0) << log;
                        EXPECT_EQ(read_file(target.at("/tmp/inside/new/img/hello")), "from the image");
                        EXPECT_FALSE(read_only(target.at("/tmp/inside/new/img")));
                        EXPECT_EQ(mode_of(target.at("/tmp/inside/new")) & 07777, 0755u);
                        if (classic)
                                expect_no_leftovers(sb);
                });
        }
}

// The kernel's tmpfs does not know "_netdev"; the mount command keeps it in its own user-space
// table. The function has to look there, since by type both mounts are plain local tmpfs.
TEST(PathIsNetworkFsHarderAt, NetdevOption) {
        run_in_sandbox({}, [&](Sandbox &) {
                make_dirs("/tmp/plain");
                make_dirs("/tmp/net");
                ASSERT_EQ(mount("tmpfs", "/tmp/plain", "tmpfs", 0, "mode=0755"), 0);
                int status = 0;
                // The mount command is used instead of mount(2), as a direct system call would not
                // record the option.
                run_command("mount -t tmpfs -o _netdev tmpfs /tmp/net 2>&1", &status);
                ASSERT_EQ(status, 0);
                // The directory is made after the mount, so that it lies on the marked file system
                // and not below it.
                make_dirs("/tmp/net/sub");

                EXPECT_EQ(path_is_network_fs_harder_at(AT_FDCWD, "/tmp/plain"), 0);
                EXPECT_EQ(path_is_network_fs_harder_at(AT_FDCWD, "/tmp/net"), 1);
                // With a descriptor the name is relative. "sub" is no mount point itself, so the
                // answer has to come from the mount that contains it.
                OwnedFd dir{open("/tmp/net", O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(dir);
                EXPECT_EQ(path_is_network_fs_harder_at(dir.get(), "sub"), 1);
                EXPECT_EQ(path_is_network_fs_harder_at(AT_FDCWD, "/tmp/plain/missing"), -ENOENT);
        });
}

// The content is checked on both paths before the target is touched: the destination stays absent
// although its creation was requested.
TEST(MountImageInNamespace, NotAnImage) {
        for (bool classic : {false, true}) {
                SCOPED_TRACE(path_name(classic));
                in_image_sandbox([&](Sandbox &sb) {
                        TempDir d("vx-mns");
                        // A megabyte of the letter x is large enough to be attached as an image
                        // and carries no file system signature, so the probe finds nothing and the
                        // result is -ENOPKG.
                        const std::string image = d.file("text.raw", std::string(1024 * 1024, 'x'));
                        Target target;
                        if (classic) {
                                ASSERT_NO_FATAL_FAILURE(force_classic_mounts());
                        }
                        int r = 0;
                        std::string log = capture_log([&] {
                                r = mount_image_in_namespace(
                                        target.ref(), kPropagate, kIncoming, image.c_str(), "/tmp/inside/img",
                                        MOUNT_IN_NAMESPACE_MAKE_FILE_OR_DIRECTORY, nullptr, nullptr);
                        });
                        EXPECT_EQ(r, -ENOPKG) << log;
                        EXPECT_FALSE(exists(target.at("/tmp/inside/img")));
                        expect_no_leftovers(sb);
                });
        }
}

} // namespace

// Applying mount lists in sandboxes over tmpfs trees: symlinks in entry paths, the modes, the
// remount passes, the private /dev and the fresh API file systems.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "log-capture.h"
#include "namespace-apply.h"
#include "namespace.h"
#include "sandbox.h"
#include "seccomp-fault.h"

using namespace vxtest;

namespace {

// A mount list built entry by entry; the paths are owned by the entries.
struct List {
        // Value-initialised so that the first mount_list_extend() starts from an empty list; the
        // destructor hands whatever was added back to mount_list_done().
        MountList ml{};
        ~List() { mount_list_done(&ml); }

        // The reference points into the list's array, which another add() may move, so fill in one
        // entry completely before adding the next, as the tests here do.
        MountEntry &add(const std::string &path, MountMode mode) {
                MountEntry *m = mount_list_extend(&ml);
                if (!m)
                        throw std::bad_alloc();
                // The entry gets a heap copy of its own, because callers pass temporaries such as
                // root + "/a" that are gone after the call.
                m->path_malloc = strdup(path.c_str());
                m->mode = mode;
                // Marks the path as complete: callers write the root into it themselves. The
                // extension test depends on this too, since its staging directory lies outside the
                // root and must not have the root put in front.
                m->prefixed = true;
                return *m;
        }
        MountEntry &at(size_t i) { return ml.mounts[i]; }
};

// Everything not named here is zero, false or null, so a test sees only the settings it turns on
// itself, such as mount_nosuid or protect_proc.
NamespaceParameters params() {
        NamespaceParameters p{};
        p.runtime_scope = RUNTIME_SCOPE_SYSTEM;
        return p;
}

// Runs of blanks count as one separator. A blank inside a mount path does no harm, as the kernel
// writes it as \040 in mountinfo.
std::vector<std::string> fields(const std::string &line) {
        std::istringstream in(line);
        std::vector<std::string> v;
        for (std::string w; in >> w;)
                v.push_back(w);
        return v;
}

// The per-mount options of the mount at path, then its super options, each a set of words.
std::set<std::string> words(const std::string &csv) {
        // An empty string gives an empty set, as the first getline() already fails.
        std::set<std::string> s;
        std::istringstream in(csv);
        for (std::string w; std::getline(in, w, ',');)
                s.insert(w);
        return s;
}

// For "41 30 0:52 / /r/opt rw,noexec shared:7 - tmpfs tmpfs rw" index 5 is "rw,noexec". A path
// that is no mount point gives an empty set, so a check that an option is absent passes there as
// well; pair it with a check that something is present.
std::set<std::string> mount_options(const std::string &path) {
        auto f = fields(mountinfo_line(path));
        return f.size() > 5 ? words(f[5]) : std::set<std::string>{};
}

// The number of optional fields after index 5 varies, so the "-" that ends them has to be searched
// for: at index 6 when there are none, at 7 after a single "shared:7". The type is the field right
// after it. No mount gives "".
std::string fstype(const std::string &path) {
        auto f = fields(mountinfo_line(path));
        for (size_t i = 6; i + 1 < f.size(); i++)
                if (f[i] == "-")
                        return f[i + 1];
        return "";
}

// Three fields after the "-" (type, source, super options). Options of the file system itself,
// such as hidepid= and subset= of proc, show up here, while ro, nosuid and the like of one mount
// are in mount_options(). Writing the bound as i + 3 < size() keeps an empty line from wrapping
// around, as size() - 3 would.
std::set<std::string> super_options(const std::string &path) {
        auto f = fields(mountinfo_line(path));
        for (size_t i = 6; i + 3 < f.size(); i++)
                if (f[i] == "-")
                        return words(f[i + 3]);
        return {};
}

// Counts on mountinfo_line() giving an empty string when nothing is mounted exactly at path; a
// directory merely inside some mount is not a mount point.
bool is_mount_point(const std::string &path) {
        return !mountinfo_line(path).empty();
}

// A fresh tmpfs tree to apply lists under, with the inaccessible nodes the manager keeps in /run.
std::string make_root() {
        // The path is the same for all tests. Mounting a new tmpfs on it gives an empty tree, so
        // tests looping over rows can create the same names again.
        std::string root = "/tmp/ns-root";
        mkdir_mount_tmpfs(root);
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // cannot be used in a function that returns a string.
        EXPECT_EQ(system("mkdir -p /run/vexmora/inaccessible/dir && touch /run/vexmora/inaccessible/reg && "
                         "chmod 0 /run/vexmora/inaccessible/dir /run/vexmora/inaccessible/reg"),
                  0);
        return root;
}

// A failed ASSERT leaves only this helper, and the calling test carries on. The path is put in
// single quotes for the shell, so it must not contain one.
void mkdirs(const std::string &p) {
        ASSERT_EQ(system(("mkdir -p '" + p + "'").c_str()), 0);
}

// Gives 0 or a negative errno. No data is written: opening for writing is enough to meet -EROFS on
// a read-only mount. On success a file that was not there before stays behind, empty.
int try_write(const std::string &path) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
                return -errno;
        close(fd);
        return 0;
}

} // namespace

TEST(ApplyMountsTest, EmptyListNeedsNoMountinfo) {
        run_in_sandbox({}, [](Sandbox &) {
                std::string root = make_root();
                mkdirs(root + "/a");
                // Below the sandbox's own /proc there may be more.
                ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
                // Mounts can be stacked on /proc, and each call takes off just the top one. The
                // loop stops at the first failure, when nothing is left to detach, and the
                // access() check below confirms that mountinfo is really out of reach.
                while (umount2("/proc", MNT_DETACH) == 0)
                        ;
                ASSERT_NE(access("/proc/self/mountinfo", F_OK), 0);

                NamespaceParameters p = params();
                List empty;
                // Starts out null so that the test can tell whether it was set. After a failure it
                // holds a string that the caller must free; tests not interested in it pass a null
                // pointer instead.
                char *error_path = nullptr;
                // 0 means there was nothing to do; a list that was applied gives 1 in the other
                // tests.
                EXPECT_EQ(apply_mounts(&empty.ml, root.c_str(), &p, &error_path), 0);
                EXPECT_EQ(error_path, nullptr);

                // The counterpart to the empty list: with a single entry the same call does need
                // mountinfo and fails. Without this, the result above would not prove that the
                // file was left unread.
                List one;
                one.add(root + "/a", MOUNT_READ_ONLY);
                EXPECT_EQ(apply_mounts(&one.ml, root.c_str(), &p, &error_path), -ENOENT);
                ASSERT_NE(error_path, nullptr);
                EXPECT_STREQ(error_path, "/proc/self/mountinfo");
                free(error_path);
        });
}

TEST(ApplyMountsTest, SymlinkedPathIsFollowedInsideTheRoot) {
        struct Row {
                int links;
                int want;
        };
        // The limit lies between the last two rows. With 33 links, l0 to l32, following 32 of them
        // leads to l32, which is still a symlink, so the result is -ELOOP and the path reported is
        // "/l32", without the root.
        for (Row row : {Row{1, 1}, Row{32, 1}, Row{33, -ELOOP}}) {
                SCOPED_TRACE(row.links);
                run_in_sandbox({}, [row](Sandbox &) {
                        std::string root = make_root();
                        mkdirs(root + "/data");
                        // l0 → l1 → … → data, the last one absolute: it is resolved inside the root.
                        for (int i = 0; i < row.links; i++) {
                                // With 3 links this makes l0 → l1, l1 → l2 and l2 → /data; with
                                // one link, l0 points straight at /data. Taken literally, /data
                                // would be a path outside the test tree, so a mount at root/data
                                // shows that the root was applied to the target.
                                std::string target = i + 1 == row.links ? "/data" : "l" + std::to_string(i + 1);
                                ASSERT_EQ(symlink(target.c_str(), (root + "/l" + std::to_string(i)).c_str()), 0);
                        }
                        List l;
                        l.add(root + "/l0", MOUNT_READ_ONLY);
                        NamespaceParameters p = params();
                        char *error_path = nullptr;
                        ASSERT_EQ(apply_mounts(&l.ml, root.c_str(), &p, &error_path), row.want);
                        if (row.want < 0) {
                                ASSERT_NE(error_path, nullptr);
                                EXPECT_STREQ(error_path, "/l32");
                                free(error_path);
                                // The failure comes while paths are being resolved, so the end of
                                // the chain must not have been mounted on.
                                EXPECT_FALSE(is_mount_point(root + "/data"));
                                return;
                        }
                        EXPECT_EQ(l.ml.n_mounts, 1U);
                        // Resolving rewrites the entry itself: it now names the directory, not the
                        // link, and keeps the number of links it took to get there.
                        EXPECT_STREQ(mount_entry_path(&l.at(0)), (root + "/data").c_str());
                        EXPECT_EQ(l.at(0).symlinks_followed, static_cast<unsigned>(row.links));
                        EXPECT_TRUE(mount_options(root + "/data").contains("ro"));
                        EXPECT_EQ(try_write(root + "/data/x"), -EROFS);
                });
        }
}

TEST(ApplyMountsTest, BindSourcesAndDestinations) {
        run_in_sandbox({}, [](Sandbox &) {
                std::string root = make_root();
                mkdirs(root + "/dst");
                write_file("/tmp/src-file", "hello");

                List l;
                MountEntry &missing = l.add(root + "/dst", MOUNT_BIND);
                missing.source_const = "/tmp/no-such-source";
                // Turns a missing source from an error into a skipped entry. read_only is set
                // along with it on purpose: if a later pass still handled the entry, the write to
                // /dst/x below would fail.
                missing.ignore = true;
                missing.read_only = true;
                // Neither /new nor /new/dir exists, so the parents have to be created as well. The
                // source is a regular file, so the mount point has to be one too.
                MountEntry &file = l.add(root + "/new/dir/file", MOUNT_BIND);
                file.source_const = "/tmp/src-file";

                NamespaceParameters p = params();
                char *error_path = nullptr;
                ASSERT_EQ(apply_mounts(&l.ml, root.c_str(), &p, &error_path), 1);
                // Skipped: nothing mounted, and the read-only pass never saw it.
                EXPECT_EQ(l.at(0).state, MOUNT_SKIPPED);
                EXPECT_FALSE(is_mount_point(root + "/dst"));
                EXPECT_EQ(try_write(root + "/dst/x"), 0);
                // The missing destination became an empty file to mount on.
                EXPECT_EQ(l.at(1).state, MOUNT_APPLIED);
                EXPECT_TRUE(is_mount_point(root + "/new/dir/file"));
                EXPECT_EQ(read_file(root + "/new/dir/file"), "hello");

                // The same missing source without ignore is fatal. The path reported is the
                // destination, relative to the root, and not the source that could not be found.
                List strict;
                MountEntry &m = strict.add(root + "/dst", MOUNT_BIND);
                m.source_const = "/tmp/no-such-source";
                EXPECT_EQ(apply_mounts(&strict.ml, root.c_str(), &p, &error_path), -ENOENT);
                ASSERT_NE(error_path, nullptr);
                EXPECT_STREQ(error_path, "/dst");
                free(error_path);
        });
}

TEST(ApplyMountsTest, RunAlreadyMountedIsKept) {
        run_in_sandbox({}, [](Sandbox &) {
                std::string root = make_root();
                mkdir_mount_tmpfs(root + "/run");
                // Tells the old tmpfs from a new one: another tmpfs mounted on top would hide this
                // file, though the type of the mount would look the same.
                write_file(root + "/run/marker", "");
                mkdirs(root + "/run2");

                List l;
                // Both entries are identical apart from the path, so the different outcomes can
                // only come from /run being a mount point already and /run2 a plain directory.
                for (const char *d : {"/run", "/run2"}) {
                        MountEntry &m = l.add(root + d, MOUNT_RUN);
                        m.options_const = "mode=0755,size=1m";
                        m.flags = MS_NOSUID | MS_NODEV | MS_STRICTATIME;
                }
                NamespaceParameters p = params();
                ASSERT_EQ(apply_mounts(&l.ml, root.c_str(), &p, nullptr), 1);
                EXPECT_EQ(l.at(0).state, MOUNT_SKIPPED);
                EXPECT_EQ(access((root + "/run/marker").c_str(), F_OK), 0);
                EXPECT_EQ(l.at(1).state, MOUNT_APPLIED);
                EXPECT_EQ(fstype(root + "/run2"), "tmpfs");
                EXPECT_TRUE(mount_options(root + "/run2").contains("nosuid"));
        });
}

TEST(ApplyMountsTest, RemountPassesKeepOtherEntriesFlags) {
        for (bool mount_nosuid : {false, true}) {
                SCOPED_TRACE(mount_nosuid);
                run_in_sandbox({}, [mount_nosuid](Sandbox &) {
                        std::string root = make_root();
                        mkdirs(root + "/usr/share");
                        mkdirs(root + "/opt");
                        mkdirs(root + "/secret/inner");
                        mkdirs(root + "/bsrc");
                        // Not an entry: goes read-only with its parent.
                        mkdir_mount_tmpfs(root + "/usr/lib");

                        List l;
                        l.add(root + "/usr", MOUNT_READ_ONLY);
                        MountEntry &share = l.add(root + "/usr/share", MOUNT_TMPFS);
                        share.options_const = "mode=0755";
                        l.add(root + "/opt", MOUNT_NOEXEC);
                        MountEntry &b = l.add(root + "/b", MOUNT_BIND);
                        std::string bsrc = root + "/bsrc";
                        // This path is put together at run time, so the entry is given a heap copy
                        // to own; string literals go into source_const instead.
                        b.source_malloc = strdup(bsrc.c_str());
                        b.flags = MS_NODEV; // BindPaths= with nodev
                        l.add(root + "/secret", MOUNT_INACCESSIBLE);
                        // Sorting may move entries, so from here on neither the references taken
                        // above nor the order of the add() calls says which entry is which. The
                        // checks below go by path.
                        sort_and_drop_unused_mounts(&l.ml, root.c_str());

                        NamespaceParameters p = params();
                        p.mount_nosuid = mount_nosuid;
                        ASSERT_EQ(apply_mounts(&l.ml, root.c_str(), &p, nullptr), 1);

                        // Read-only on /usr reaches the mount below it that has no entry,
                        // /usr/lib, but has to stop at /usr/share, which has an entry of its own
                        // and must stay writable.
                        EXPECT_TRUE(mount_options(root + "/usr").contains("ro"));
                        EXPECT_TRUE(mount_options(root + "/usr/lib").contains("ro"));
                        EXPECT_TRUE(mount_options(root + "/usr/share").contains("rw"));
                        EXPECT_EQ(try_write(root + "/usr/share/x"), 0);
                        EXPECT_EQ(try_write(root + "/usr/x"), -EROFS);
                        EXPECT_TRUE(mount_options(root + "/opt").contains("noexec"));
                        EXPECT_FALSE(mount_options(root + "/usr").contains("noexec"));
                        // The flag set when /b was mounted has to outlive the later passes. With
                        // mount_nosuid on, /b must end up with nodev and nosuid together; a
                        // remount that set nosuid alone would lose nodev.
                        EXPECT_TRUE(mount_options(root + "/b").contains("nodev"));
                        EXPECT_FALSE(mount_options(root + "/b").contains("ro"));
                        EXPECT_EQ(access((root + "/secret/inner").c_str(), F_OK), -1);
                        EXPECT_TRUE(mount_options(root + "/secret").contains("ro"));
                        // Comparing with mount_nosuid checks both directions: present on all four
                        // when asked for, and absent otherwise. The second case needs the test's
                        // own tmpfs to be mounted without nosuid, since a bind mount takes over
                        // the flags of its source.
                        for (const char *d : {"/usr", "/usr/share", "/opt", "/b"})
                                EXPECT_EQ(mount_options(root + d).contains("nosuid"), mount_nosuid) << d;
                });
        }
}

TEST(ApplyMountsTest, SymlinksAreCreatedInsideTheRoot) {
        run_in_sandbox({}, [](Sandbox &) {
                std::string root = make_root();
                mkdirs(root + "/target");
                List l;
                l.add(root + "/target", MOUNT_READ_WRITE);
                // Pairs of target and link path, ended by a null pointer. The target is given as
                // an absolute path but stored relative to the link: from /x/y two steps up reach
                // the root, hence "../../target". The parents /x and /x/y are created on the way.
                char *links[] = {const_cast<char *>("/target"), const_cast<char *>("/x/y/link"), nullptr};
                NamespaceParameters p = params();
                p.symlinks = links;
                ASSERT_EQ(apply_mounts(&l.ml, root.c_str(), &p, nullptr), 1);
                EXPECT_EQ(read_link(root + "/x/y/link"), "../../target");
        });
}

namespace {

// With nodes true, the devices are expected to be nodes made in the new /dev; with false, each is
// a bind mount of its own. Either way the type and device number must match those of the sandbox's
// /dev.
void check_private_dev(const std::string &dev, bool nodes) {
        for (const char *n : {"null", "zero", "full", "random", "urandom", "tty"}) {
                struct stat host, ours;
                ASSERT_EQ(stat((std::string("/dev/") + n).c_str(), &host), 0) << n;
                ASSERT_EQ(stat((dev + "/" + n).c_str(), &ours), 0) << n;
                EXPECT_TRUE(S_ISCHR(ours.st_mode)) << n;
                EXPECT_EQ(ours.st_rdev, host.st_rdev) << n;
                // Without mknod, each is the host's node bound onto an empty file.
                EXPECT_EQ(is_mount_point(dev + "/" + n), !nodes) << n;
                // The name is built from the device number: null is 1:3, so /dev/char/1:3 has to
                // be a link to "../null".
                std::string link = dev + "/char/" + std::to_string(major(host.st_rdev)) + ":" +
                                   std::to_string(minor(host.st_rdev));
                EXPECT_EQ(read_link(link), std::string("../") + n);
        }
        EXPECT_EQ(fstype(dev), "tmpfs");
        EXPECT_TRUE(mount_options(dev).contains("ro"));
        EXPECT_EQ(fstype(dev + "/pts"), "devpts");
        EXPECT_TRUE(is_mount_point(dev + "/shm"));
        // Relative, so it leads to the ptmx of the devpts mounted beside it from wherever this
        // /dev is looked at. The links for log and fd are absolute and are only compared as text.
        EXPECT_EQ(read_link(dev + "/ptmx"), "pts/ptmx");
        EXPECT_EQ(read_link(dev + "/log"), "/run/vexmora/journal/dev-log");
        EXPECT_EQ(read_link(dev + "/fd"), "/proc/self/fd");
}

void run_private_dev(bool user_ns) {
        SandboxOptions o;
        o.private_dev = true;
        // Device nodes cannot be made with mknod inside a user namespace, which is why
        // check_private_dev() below is passed the opposite of this flag.
        o.user_ns = user_ns;
        run_in_sandbox(o, [user_ns](Sandbox &) {
                mkdir_mount_tmpfs("/dev/shm");
                std::string root = make_root();
                List l;
                MountEntry &m = l.add(root + "/dev", MOUNT_PRIVATE_DEV);
                // MS_NODEV is left out, as the device nodes would not open with it. MS_RDONLY is
                // not among the flags either, yet check_private_dev() expects "ro": that has to be
                // added once /dev has been filled.
                m.flags = MS_NOSUID | MS_NOEXEC | MS_STRICTATIME;
                NamespaceParameters p = params();
                ASSERT_EQ(apply_mounts(&l.ml, root.c_str(), &p, nullptr), 1);
                check_private_dev(root + "/dev", !user_ns);
                // Nothing is left of the staging directory.
                EXPECT_EQ(run_command("ls -A /run/vexmora | grep namespace- || true"), "");
        });
}

// Mounts a proc at root/proc that asks for ProtectProc=invisible and ProcSubset=pid: apply_mounts()'s
// result, with what it logged in *log.
int apply_hidden_proc(const std::string &root, std::string *log) {
        List l;
        l.add(root + "/proc", MOUNT_PROCFS);
        NamespaceParameters p = params();
        p.protect_proc = PROTECT_PROC_INVISIBLE;
        p.proc_subset = PROC_SUBSET_PID;
        // Kept outside the lambda because capture_log() returns the log text, not the result of
        // the call. Nothing is asserted here; callers compare the result themselves and can print
        // the log when it is wrong.
        int r = 0;
        *log = capture_log([&] { r = apply_mounts(&l.ml, root.c_str(), &p, nullptr); });
        return r;
}

} // namespace

TEST(PrivateDevTest, NodesPtsShmAndLinks) {
        run_private_dev(false);
}

TEST(PrivateDevTest, UserNamespaceBindsNodesOntoEmptyFiles) {
        run_private_dev(true);
}

TEST(ApiFileSystemTest, ProcWithHidepidAndSubset) {
        run_in_sandbox({}, [](Sandbox &) {
                std::string root = make_root();
                std::string log;
                ASSERT_EQ(apply_hidden_proc(root, &log), 1) << log;
                EXPECT_EQ(fstype(root + "/proc"), "proc");
                // These two belong to the proc instance and so appear among the super options,
                // whereas nosuid, nodev and noexec further down belong to the mount. The entry
                // sets no flags, so those three come with MOUNT_PROCFS itself.
                auto o = super_options(root + "/proc");
                EXPECT_TRUE(o.contains("hidepid=invisible")) << mountinfo_line(root + "/proc");
                EXPECT_TRUE(o.contains("subset=pid")) << mountinfo_line(root + "/proc");
                auto m = mount_options(root + "/proc");
                EXPECT_TRUE(m.contains("nosuid") && m.contains("nodev") && m.contains("noexec"));
                // subset=pid leaves only the process directories.
                EXPECT_NE(access((root + "/proc/self").c_str(), F_OK), -1);
                EXPECT_EQ(access((root + "/proc/sys").c_str(), F_OK), -1);
        });
}

TEST(ApiFileSystemTest, ProcOptionsRefusedGivePlainProcAndWarning) {
        run_in_sandbox({}, [](Sandbox &) {
                std::string root = make_root();
                // The server thread runs before the listener exists, so its own calls are never held.
                std::promise<int> listener;
                // The thread has to exist before there is a descriptor to give it, so it waits on
                // the future for one. The lambda is mutable because get() changes the captured
                // future.
                std::thread server([f = listener.get_future()]() mutable {
                        int fd = f.get();
                        // Exactly two calls are expected: the mount with options, which is
                        // refused, and the retry without them. The number has to follow any change
                        // in how many matching mounts are tried, since the thread waits for both
                        // and answers no more.
                        for (int i = 0; i < 2; i++)
                                (void) serve_seccomp_call(fd, [](const SeccompCall &c) -> int64_t {
                                        // Argument 4 of mount() is the data pointer. It is only
                                        // tested for null: with option data the call fails with
                                        // -EINVAL, without it the kernel carries the call out as
                                        // usual.
                                        return c.args[4] != 0 ? -EINVAL : kSeccompCallContinue;
                                });
                });
                // Holds only mount() calls whose flags, argument 3, are exactly these three; other
                // mounts are not stopped.
                int fd = install_seccomp_listener(SYS_mount, 3, MS_NOSUID | MS_NODEV | MS_NOEXEC);
                ASSERT_GE(fd, 0);
                listener.set_value(fd);

                std::string log;
                int r = apply_hidden_proc(root, &log);
                // Joined before anything is asserted: a failing ASSERT returns from the lambda,
                // and destroying a thread that is still joinable ends the process.
                server.join();
                ASSERT_EQ(r, 1);
                EXPECT_EQ(fstype(root + "/proc"), "proc");
                EXPECT_FALSE(super_options(root + "/proc").contains("subset=pid"));
                EXPECT_LOGGED(log, "ProtectProc= and ProcSubset= are not in force");
        });
}

// Each way the unit ends up with a proc that lacks what ProtectProc= and ProcSubset= ask for is a
// warning naming them: options the kernel does not know (told by fsconfig) and no right to mount.
TEST(ApiFileSystemTest, ProcFallbacksWarnNamingTheSettings) {
        // A fault makes system call nr fail with error when its argument number arg, under mask,
        // equals value. The first row hits fsconfig() by its command, the second mount() by its
        // flags. Refused options give one warning per setting, a refused mount a single one for
        // both.
        struct Row {
                const char *name;
                SyscallFault fault;
                std::vector<const char *> warnings;
        } const rows[] = {
                {"options unknown",
                 {.nr = SYS_fsconfig,
                  .error = EINVAL,
                  .arg = 1,
                  .mask = 0xffffffff,
                  .value = 1 /* FSCONFIG_SET_STRING */},
                 {"ProtectProc=invisible is not in force.", "ProcSubset=pid is not in force."}},
                {"no right to mount",
                 {.nr = SYS_mount,
                  .error = EPERM,
                  .arg = 3,
                  .mask = 0xffffffff,
                  .value = MS_NOSUID | MS_NODEV | MS_NOEXEC},
                 {"Not allowed to mount a new proc instance, using the host's: ProtectProc= and ProcSubset= are not "
                  "in force."}},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                run_in_sandbox({}, [&](Sandbox &) {
                        std::string root = make_root();
                        // Comes after make_root() so that setting up the tree is not touched by
                        // the fault.
                        ASSERT_EQ(install_seccomp_faults({row.fault}), 0);
                        std::string log;
                        ASSERT_EQ(apply_hidden_proc(root, &log), 1) << log;
                        EXPECT_EQ(fstype(root + "/proc"), "proc");
                        for (const char *w : row.warnings)
                                EXPECT_LOGGED(log, w);
                });
        }
}

TEST(ApiFileSystemTest, RefusedFreshInstanceKeepsExistingMountAndItsPasses) {
        run_in_sandbox({}, [](Sandbox &) {
                std::string root = make_root();
                // A tmpfs takes the place of a proc, and below of a cgroup tree, so that the type
                // tells at the end whether the earlier mount was kept or something else was put
                // over it.
                mkdir_mount_tmpfs(root + "/proc");
                mkdirs(root + "/sys/fs");
                mkdir_mount_tmpfs(root + "/sys/fs/cgroup");
                mkdirs(root + "/fresh");
                // Fresh instances (and only they) are mounted with exactly these flags.
                ASSERT_EQ(install_seccomp_faults({{.nr = SYS_mount,
                                                   .error = EPERM,
                                                   .arg = 3,
                                                   .mask = 0xffffffff,
                                                   .value = MS_NOSUID | MS_NODEV | MS_NOEXEC}}),
                          0);

                List l;
                l.add(root + "/proc", MOUNT_PROCFS);
                // ProtectControlGroups=strict: nsdelegate, read-only, nosuid, noexec.
                MountEntry &cg = l.add(root + "/sys/fs/cgroup", MOUNT_PRIVATE_CGROUP2FS);
                cg.options_const = "nsdelegate";
                // None of these three is passed as a mount flag, so they can only be found on the
                // kept mount if the later passes handle this entry too.
                cg.read_only = cg.nosuid = cg.noexec = true;
                l.add(root + "/fresh", MOUNT_PRIVATE_SYSFS);
                NamespaceParameters p = params();
                ASSERT_EQ(apply_mounts(&l.ml, root.c_str(), &p, nullptr), 1);

                EXPECT_EQ(fstype(root + "/proc"), "tmpfs");
                EXPECT_EQ(fstype(root + "/sys/fs/cgroup"), "tmpfs");
                // Keeping what was there counts as applied, unlike for MOUNT_RUN, where the entry
                // is marked as skipped; being applied is what takes it on to the passes checked
                // next.
                for (size_t i = 0; i < l.ml.n_mounts; i++)
                        EXPECT_EQ(l.at(i).state, MOUNT_APPLIED) << mount_entry_path(&l.at(i));
                // The kept mount still went through the passes.
                auto o = mount_options(root + "/sys/fs/cgroup");
                EXPECT_TRUE(o.contains("ro") && o.contains("nosuid") && o.contains("noexec"));
                EXPECT_EQ(try_write(root + "/sys/fs/cgroup/x"), -EROFS);
                // Nothing mounted there before: the host's /sys is bound instead.
                EXPECT_EQ(fstype(root + "/fresh"), "sysfs");
                EXPECT_TRUE(mount_options(root + "/fresh").contains("noexec"));
        });
}

// BindPaths= with an ID mapping: what the source stores as 65534 shows as the target ID, root stays
// root, anything else is unmapped; the clone is nosuid, nodev and noexec.
TEST(ApplyMountsTest, IdMappedBind) {
        run_in_sandbox({}, [](Sandbox &) {
                std::string root = make_root();
                // A file system of its own for the source, because an ID-mapped mount works only
                // on types that support it, and tmpfs is asked to here.
                mkdir_mount_tmpfs("/tmp/idsrc");
                // One file for each case: 65534 is shown as 1000 and 1001, 0 stays 0, and 5 has no
                // mapping.
                for (auto [name, owner] : {std::pair{"nobody", 65534}, std::pair{"root", 0}, std::pair{"other", 5}}) {
                        write_file(std::string("/tmp/idsrc/") + name, "");
                        ASSERT_EQ(chown((std::string("/tmp/idsrc/") + name).c_str(), owner, owner), 0);
                }
                List l;
                MountEntry &m = l.add(root + "/mapped", MOUNT_BIND);
                m.source_const = "/tmp/idsrc";
                m.idmapped = true;
                // User and group get different targets so that mixing up the two would be noticed.
                m.idmap_uid = 1000;
                m.idmap_gid = 1001;
                NamespaceParameters p = params();
                ASSERT_EQ(apply_mounts(&l.ml, root.c_str(), &p, nullptr), 1);
                struct stat st;
                ASSERT_EQ(stat((root + "/mapped/nobody").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 1000U);
                EXPECT_EQ(st.st_gid, 1001U);
                ASSERT_EQ(stat((root + "/mapped/root").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 0U);
                ASSERT_EQ(stat((root + "/mapped/other").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 65534U); // the overflow ID
                auto o = mount_options(root + "/mapped");
                EXPECT_TRUE(o.contains("idmapped") && o.contains("nosuid") && o.contains("nodev") &&
                            o.contains("noexec"))
                        << mountinfo_line(root + "/mapped");
        });
}

// An extension directory is checked against the root's os-release, staged read-only and overlaid on its
// hierarchy (the hierarchy itself the lowest layer).
TEST(ApplyMountsTest, ExtensionDirectoryOverlaid) {
        struct Row {
                const char *id;
                int want;
        };
        // The ID goes into the extension's release file: "_any" fits whatever the root is, while
        // the other name does not match and makes the whole call fail with -EUCLEAN.
        for (Row row : {Row{"_any", 1}, Row{"no-such-os", -EUCLEAN}}) {
                SCOPED_TRACE(row.id);
                run_in_sandbox({}, [row](Sandbox &) {
                        std::string root = make_root();
                        mkdirs(root + "/usr/lib");
                        write_file(root + "/usr/lower", "lower");
                        mkdirs("/tmp/ext1/usr/lib/extension-release.d");
                        // The suffix of the file name, ext1, repeats the name of the extension
                        // directory, so the two have to be changed together.
                        write_file("/tmp/ext1/usr/lib/extension-release.d/extension-release.ext1",
                                   std::string("ID=") + row.id + "\n");
                        write_file("/tmp/ext1/usr/upper", "upper");
                        mkdirs("/run/ns-private/unit-extensions/0");

                        List l;
                        MountEntry &e = l.add("/run/ns-private/unit-extensions/0", MOUNT_EXTENSION_DIRECTORY);
                        e.source_const = "/tmp/ext1";
                        e.read_only = true;
                        MountEntry &o = l.add(root + "/usr", MOUNT_OVERLAY);
                        // Two layers and the null pointer that ends the list, which calloc()
                        // already supplies. Array and strings are on the heap because the entry
                        // owns them.
                        o.overlay_layers = static_cast<char **>(calloc(3, sizeof(char *)));
                        // This path has contents only once the extension entry has been mounted on
                        // the staging directory, so that entry must be applied before the overlay.
                        o.overlay_layers[0] = strdup("/run/ns-private/unit-extensions/0/usr");
                        o.overlay_layers[1] = strdup("/run/ns-private/unit-extensions/1/usr"); // missing: left out
                        sort_and_drop_unused_mounts(&l.ml, root.c_str());
                        NamespaceParameters p = params();
                        char *error_path = nullptr;
                        ASSERT_EQ(apply_mounts(&l.ml, root.c_str(), &p, &error_path), row.want);
                        if (row.want < 0) {
                                ASSERT_NE(error_path, nullptr);
                                // Reported in full, because the staging directory is not below the
                                // root; compare "/dst" in the bind test, where the root is cut
                                // off.
                                EXPECT_STREQ(error_path, "/run/ns-private/unit-extensions/0");
                                free(error_path);
                                return;
                        }
                        EXPECT_EQ(fstype(root + "/usr"), "overlay");
                        // The overlay entry does not ask for this: unlike the extension entry, it
                        // leaves read_only unset. Reading both files then shows that the layers
                        // were merged and that neither hides the other.
                        EXPECT_TRUE(mount_options(root + "/usr").contains("ro"));
                        EXPECT_EQ(read_file(root + "/usr/upper"), "upper");
                        EXPECT_EQ(read_file(root + "/usr/lower"), "lower");
                        EXPECT_TRUE(mount_options("/run/ns-private/unit-extensions/0").contains("ro"));
                });
        }
}

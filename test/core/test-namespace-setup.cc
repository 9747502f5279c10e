// Setting up a unit's mount namespace, its private temporary directories and shared network and
// IPC namespaces, each in sandboxes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "namespace.h"
#include "sandbox.h"
#include "seccomp-fault.h"

using namespace vxtest;

namespace {

// The kernel prints the boot ID as a UUID with dashes and a trailing newline. Keeping the
// hexadecimal digits alone turns "1b4e28ba-2fa1-..." into "1b4e28ba2fa1...", 32 characters without
// a separator, which is the form the directory names below are compared with.
std::string boot_id() {
        std::string s = read_file("/proc/sys/kernel/random/boot_id");
        std::string id;
        for (char c : s)
                if (isxdigit(static_cast<unsigned char>(c)))
                        id += c;
        return id;
}

// The links in /proc/self/ns lead to the namespaces of the calling process, and stat() follows
// them, so two processes that get the same inode number here are in the same namespace. 0 stands
// for a failed stat.
ino_t ns_inode(const char *name) {
        struct stat st;
        if (stat((std::string("/proc/self/ns/") + name).c_str(), &st) < 0)
                return 0;
        return st.st_ino;
}

// Reads the optional fields of the root's mountinfo line. "shared:" is looked for first, so a
// mount that is both a slave and shared again is reported as "shared"; a line with neither tag
// counts as "private".
std::string root_propagation() {
        std::string l = mountinfo_line("/");
        if (l.find(" shared:") != std::string::npos)
                return "shared";
        if (l.find(" master:") != std::string::npos)
                return "slave";
        return "private";
}

// The error comes back negated, so that a caller compares with -EROFS as it would for the
// functions under test. On success the created file stays behind, since nothing here unlinks it.
int try_write_errno(const char *path) {
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
                return -errno;
        close(fd);
        return 0;
}

// The braces zero every field, so a test turns on no more than the settings it is about and the
// rest stay at their zero value.
NamespaceParameters params() {
        NamespaceParameters p{};
        p.runtime_scope = RUNTIME_SCOPE_SYSTEM;
        return p;
}

// Runs fn in a forked child and returns its exit status (fn's result), or 255 for a signal.
int in_child(const std::function<int()> &fn) {
        pid_t pid = fork();
        // exit_child ends the forked process here, so what follows runs in the parent alone and no
        // child goes on through the rest of the test.
        if (pid == 0)
                vxtest::exit_child(fn());
        int status = 0;
        if (waitpid(pid, &status, 0) < 0)
                return -1;
        // An exit status keeps eight bits of fn's result, so the callers below return small codes
        // such as 0, 1 and 2. A negative result would come out as something else: -1 as 255, the
        // same as a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

} // namespace

TEST(TmpDirsTest, NamesAndModes) {
        run_in_sandbox({}, [](Sandbox &) {
                mount_tmpfs("/var/tmp");
                char *tmp = nullptr, *var_tmp = nullptr;
                ASSERT_EQ(setup_tmp_dirs("foo.service", &tmp, &var_tmp), 0);
                std::string t = tmp, v = var_tmp;
                // The expected name has a fixed start, the boot ID and the unit's name, each
                // followed by a dash. What comes after the last dash differs between calls and is
                // checked by its length alone.
                std::string prefix = "vexmora-private-" + boot_id() + "-foo.service-";
                EXPECT_EQ(t.rfind("/tmp/" + prefix, 0), 0U) << t;
                EXPECT_EQ(v.rfind("/var/tmp/" + prefix, 0), 0U) << v;
                // Six characters are left after the prefix, as many as mkdtemp() fills in for the
                // XXXXXX of a template.
                EXPECT_EQ(t.size(), strlen("/tmp/") + prefix.size() + 6);
                for (const std::string &d : {t, v}) {
                        // The outer directory is closed to other users, while the "tmp" inside it
                        // has the sticky, world-writable mode of an ordinary /tmp. The inner one
                        // can then be used as /tmp without opening the outer one to the host.
                        EXPECT_EQ(mode_of(d), 0700U) << d;
                        EXPECT_EQ(mode_of(d + "/tmp"), 01777U) << d;
                }
                // The cleanup call takes the string over and hands back null, so a caller can
                // overwrite its own pointer with the result. var_tmp does not go through it and is
                // freed by hand.
                EXPECT_EQ(namespace_cleanup_tmpdir(tmp), nullptr);
                free(var_tmp);
        });
}

TEST(TmpDirsTest, ReadOnlyVarTmpGivesTheEmptyDirectory) {
        run_in_sandbox({}, [](Sandbox &) {
                mount_tmpfs("/var/tmp");
                // Without MS_BIND the remount changes the tmpfs itself, which stays mounted but
                // refuses a new directory with EROFS. That is the error for which setup_tmp_dirs
                // has a fallback instead of failing.
                ASSERT_EQ(mount(nullptr, "/var/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
                char *tmp = nullptr, *var_tmp = nullptr;
                ASSERT_EQ(setup_tmp_dirs("ro.service", &tmp, &var_tmp), 0);
                EXPECT_STREQ(var_tmp, "/run/vexmora/empty");
                // With mode 0500 the owner can list the directory but has no write bit, so the
                // unit sees an empty /var/tmp that does not fill up. The /tmp side is not affected
                // and still gets its own directory, as the next check shows.
                EXPECT_EQ(mode_of("/run/vexmora/empty"), 0500U);
                EXPECT_EQ(mode_of(std::string(tmp) + "/tmp"), 01777U);
                // The shared empty directory is never removed.
                errno = EBUSY;
                EXPECT_EQ(namespace_cleanup_tmpdir(var_tmp), nullptr);
                // errno was set to EBUSY before the call and must still hold it, so that a caller
                // on an error path can clean up first and report its own error afterwards.
                EXPECT_EQ(errno, EBUSY);
                EXPECT_EQ(mode_of("/run/vexmora/empty"), 0500U);
                free(tmp);
        });
}

TEST(TmpDirsTest, FailureLeavesNothingBehind) {
        run_in_sandbox({}, [](Sandbox &sb) {
                // A /var/tmp that cannot take a directory, for a reason that has no fallback.
                mount_tmpfs("/var");
                // A regular file where the directory should be makes any path below /var/tmp fail
                // with ENOTDIR. Unlike the read-only case above this has no fallback, so the whole
                // call has to fail.
                write_file("/var/tmp", "");
                char *tmp = nullptr, *var_tmp = nullptr;
                EXPECT_EQ(setup_tmp_dirs("gone.service", &tmp, &var_tmp), -ENOTDIR);
                // Both results stay null on failure, even though /tmp itself could take a
                // directory. The caller therefore has nothing to free or to remove.
                EXPECT_EQ(tmp, nullptr);
                EXPECT_EQ(var_tmp, nullptr);
                // The listing would show a directory made in /tmp before the /var/tmp half failed.
                std::string left = run_command("ls -A /tmp");
                for (std::string line; !left.empty();) {
                        // Takes one name off the front per turn: "a\nb\n" gives "a", then "b", and
                        // then left is empty and the loop ends. Without a newline n is npos,
                        // substr takes the whole rest, and left is emptied.
                        size_t n = left.find('\n');
                        line = left.substr(0, n);
                        left = n == std::string::npos ? "" : left.substr(n + 1);
                        // The sandbox may keep files of its own in /tmp, so a name counts as a
                        // leftover only if the harness does not claim it.
                        EXPECT_TRUE(sb.is_harness_path("/tmp/" + line)) << line;
                }
        });
}

TEST(TmpDirsTest, MissingPrefixIsCreatedOnceByRacingProcesses) {
        run_in_sandbox({}, [](Sandbox &) {
                std::vector<pid_t> pids;
                // All eight children ask for a directory under the same prefix, which does not
                // exist yet. Several of them can find it missing at the same moment, and each must
                // still succeed, whoever creates it.
                for (int i = 0; i < 8; i++) {
                        pid_t pid = fork();
                        if (pid == 0) {
                                char *d = nullptr;
                                vxtest::exit_child(setup_one_tmp_dir("race", "/run/newtmp", &d, nullptr) == 0 ? 0 : 1);
                        }
                        pids.push_back(pid);
                }
                for (pid_t pid : pids) {
                        int status = 0;
                        // Every child is reaped before the directory is looked at, so the count
                        // below is the final one and not a snapshot taken in the middle of the
                        // race.
                        ASSERT_EQ(waitpid(pid, &status, 0), pid);
                        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                }
                // The prefix has to end up sticky and world-writable whichever child created it.
                EXPECT_EQ(mode_of("/run/newtmp"), 01777U);
                // Eight private directories, and no sibling left from a lost race.
                EXPECT_EQ(run_command("ls -A /run/newtmp | wc -l"), "8\n");
                // grep matches part of a name, so a leftover such as "newtmp" with a suffix would
                // add a second line and fail the comparison.
                EXPECT_EQ(run_command("ls -A /run | grep newtmp"), "newtmp\n");
        });
}

TEST(ShareableNsTest, RacingChildrenShareOneNetworkNamespace) {
        run_in_sandbox({}, [](Sandbox &) {
                int pair[2];
                // The children inherit the pair through fork and agree on a namespace over it. It
                // is of type AF_UNIX because such sockets can carry file descriptors, and
                // SOCK_DGRAM keeps one message apart from the next.
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
                int report[2];
                ASSERT_EQ(pipe(report), 0);

                std::vector<pid_t> pids;
                for (int i = 0; i < 3; i++) {
                        pid_t pid = fork();
                        if (pid == 0) {
                                int r = setup_shareable_ns(pair, CLONE_NEWNET);
                                struct {
                                        int r;
                                        ino_t ino;
                                } m = {r, ns_inode("net")};
                                // The record is far smaller than PIPE_BUF, so the kernel writes it
                                // in one piece and the records of two children cannot mix in the
                                // pipe.
                                vxtest::exit_child(write(report[1], &m, sizeof m) == sizeof m ? 0 : 1);
                        }
                        pids.push_back(pid);
                        // The third starts only after the first two are done.
                        if (i == 1) {
                                // Both processes are gone after this. A network namespace without
                                // processes lives on only through a reference such as an open
                                // descriptor, so the third child can join the same one only if the
                                // pair still holds it.
                                for (pid_t p : pids)
                                        ASSERT_EQ(waitpid(p, nullptr, 0), p);
                        }
                }
                // The first two were reaped inside the loop; waiting for them again would fail
                // with ECHILD.
                ASSERT_EQ(waitpid(pids[2], nullptr, 0), pids[2]);
                // With the parent's write end closed, a missing record makes read() return 0,
                // which fails the size check, instead of blocking forever.
                close(report[1]);

                int created = 0;
                std::vector<ino_t> inodes;
                for (int i = 0; i < 3; i++) {
                        struct {
                                int r;
                                ino_t ino;
                        } m;
                        ASSERT_EQ(read(report[0], &m, sizeof m), static_cast<ssize_t>(sizeof m));
                        ASSERT_GE(m.r, 0);
                        // The result is 1 for the process that created the namespace and 0 for one
                        // that joined it. Three children must therefore add up to 1 + 0 + 0, in
                        // whatever order their records arrive.
                        created += m.r;
                        inodes.push_back(m.ino);
                }
                EXPECT_EQ(created, 1);
                EXPECT_EQ(inodes[0], inodes[1]);
                EXPECT_EQ(inodes[1], inodes[2]);
                // The parent never called setup_shareable_ns, so it is still in its old namespace
                // and the shared one must differ from it.
                EXPECT_NE(inodes[0], ns_inode("net"));
        });
}

TEST(ShareableNsTest, OpenPathChecksTheType) {
        run_in_sandbox({}, [](Sandbox &) {
                int pair[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
                // The path is a valid namespace, but an IPC one where a network one is asked for.
                // It has to be refused before anything is put into the pair.
                EXPECT_EQ(open_shareable_ns_path(pair, "/proc/self/ns/ipc", CLONE_NEWNET), -EINVAL);
                char c;
                // MSG_PEEK leaves a message where it is and MSG_DONTWAIT keeps an empty socket
                // from blocking. EAGAIN thus means that the refused call stored nothing.
                EXPECT_EQ(recv(pair[0], &c, 1, MSG_PEEK | MSG_DONTWAIT), -1);
                EXPECT_EQ(errno, EAGAIN);
                EXPECT_EQ(open_shareable_ns_path(pair, "/no/such/ns", CLONE_NEWNET), -ENOENT);

                EXPECT_EQ(open_shareable_ns_path(pair, "/proc/self/ns/net", CLONE_NEWNET), 1);
                // 1 says that this call filled the pair and 0 that it was filled already, so a
                // second open changes nothing and is no error.
                EXPECT_EQ(open_shareable_ns_path(pair, "/proc/self/ns/net", CLONE_NEWNET), 0);
                ino_t ours = ns_inode("net");
                // Joining a namespace changes the calling process, hence the child. The stored
                // namespace is the one the test is in already, so setup returns 0 and the inode
                // stays the same. Exit code 1 means a wrong return value and 2 the wrong
                // namespace.
                EXPECT_EQ(in_child([&] {
                                  if (setup_shareable_ns(pair, CLONE_NEWNET) != 0)
                                          return 1;
                                  return ns_inode("net") == ours ? 0 : 2;
                          }),
                          0);
        });
}

TEST(NameTablesTest, ParsingRules) {
        // The two settings treat booleans differently: private tmp maps "true" to the connected
        // mode, while the proc setting accepts its own names only and refuses "yes".
        EXPECT_EQ(private_tmp_from_string("true"), PRIVATE_TMP_CONNECTED);
        EXPECT_EQ(protect_proc_from_string("yes"), -EINVAL);
        // Support for time namespaces depends on the running kernel, so the expected value is
        // taken from /proc instead of being fixed.
        EXPECT_EQ(ns_type_supported(NAMESPACE_TIME), access("/proc/self/ns/time", F_OK) == 0);
        // The value that ends the enumeration is not a type itself and is answered with false.
        EXPECT_FALSE(ns_type_supported(_NAMESPACE_TYPE_MAX));
}

TEST(SetupNamespaceTest, StrictSystemOnTheStagedRoot) {
        // A flag of 0 leaves the propagation to setup_namespace, which is expected to end with a
        // shared root; MS_PRIVATE must give a private one.
        for (unsigned long flag : {0UL, static_cast<unsigned long>(MS_PRIVATE)}) {
                SCOPED_TRACE(flag);
                run_in_sandbox({}, [flag](Sandbox &) {
                        mkdir_mount_tmpfs("/run/prop");
                        // Mounts made below a directory later on reach another mount namespace
                        // only if the mount they are made on is shared, so this has to come before
                        // the child sets up its namespace.
                        ASSERT_EQ(mount(nullptr, "/run/prop", nullptr, MS_SHARED, nullptr), 0);
                        int go[2], done[2];
                        // The two pipes order the steps: the child reports over done that its
                        // namespace stands, and the parent answers over go once it has made the
                        // later mount.
                        ASSERT_EQ(pipe(go), 0);
                        ASSERT_EQ(pipe(done), 0);

                        pid_t pid = fork();
                        if (pid == 0) {
                                NamespaceParameters p = params();
                                p.protect_system = PROTECT_SYSTEM_STRICT;
                                p.mount_propagation_flag = flag;
                                p.propagate_dir = "/run/prop";
                                p.incoming_dir = "/run/host/incoming";
                                char *error_path = nullptr;
                                int r = setup_namespace(&p, &error_path);
                                // Stays empty while all is well. The checks form one else-if
                                // chain, so the text names the first that failed, and none of them
                                // runs after a failed set-up.
                                std::string what;
                                if (r != 0)
                                        what = "setup_namespace " + std::to_string(r);
                                else if (try_write_errno("/usr/vx-test") != -EROFS)
                                        what = "/usr writable";
                                else if (mountinfo_line("/run/host/incoming").empty())
                                        what = "no incoming directory";
                                else if (root_propagation() != (flag == MS_PRIVATE ? "private" : "shared"))
                                        what = "propagation " + root_propagation();
                                // The child writes its first byte even when a check has failed
                                // already; otherwise the parent would wait for it and never get to
                                // the message.
                                char c = 0;
                                (void) !write(done[1], "x", 1);
                                (void) !read(go[0], &c, 1);
                                // A private root cuts the incoming directory off as well.
                                if (what.empty() && flag != MS_PRIVATE &&
                                    mountinfo_line("/run/host/incoming/later").empty())
                                        what = "later mount did not arrive";
                                (void) !write(done[1], what.c_str(), what.size());
                                vxtest::exit_child(0);
                        }
                        // On success the child writes zero bytes, which puts nothing into the
                        // pipe. The read below then returns 0 when the child exits, but only
                        // because the parent has closed its own write end here.
                        close(done[1]);
                        char c;
                        // Blocks until the namespace stands, so the mount that follows is certain
                        // to be a later one.
                        ASSERT_EQ(read(done[0], &c, 1), 1);
                        // Mounted on the host side after the set-up: it shows up inside.
                        mkdir_mount_tmpfs("/run/prop/later");
                        ASSERT_EQ(write(go[1], "x", 1), 1);
                        char buf[256];
                        ssize_t n = read(done[0], buf, sizeof buf);
                        ASSERT_GE(n, 0);
                        EXPECT_EQ(std::string(buf, n), "");
                        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
                        // The staging root and its directory stay on the host side only.
                        EXPECT_EQ(mode_of("/run/vexmora/mount-rootfs"), 0555U);
                        // This reads the table of the outer mount namespace: the directory exists
                        // there, but the root assembled on it in the child has not leaked out.
                        EXPECT_TRUE(mountinfo_line("/run/vexmora/mount-rootfs").empty());
                });
        }
}

TEST(SetupNamespaceTest, RefusedUnshareIsNoAnode) {
        run_in_sandbox({}, [](Sandbox &) {
                // The rule applies only where argument 0 of unshare has the CLONE_NEWNS bit set,
                // so asking for other kinds of namespace still works.
                ASSERT_EQ(install_seccomp_faults({{.nr = SYS_unshare,
                                                   .error = EPERM,
                                                   .arg = 0,
                                                   .mask = CLONE_NEWNS,
                                                   .value = CLONE_NEWNS}}),
                          0);
                NamespaceParameters p = params();
                p.protect_system = PROTECT_SYSTEM_STRICT;
                char *error_path = nullptr;
                // The EPERM from unshare comes back as -ENOANO, a code of its own, which lets a
                // caller tell "no mount namespace to be had here" from a failure in the middle of
                // the set-up.
                EXPECT_EQ(setup_namespace(&p, &error_path), -ENOANO);
                EXPECT_EQ(error_path, nullptr);
        });
}

TEST(SetupNamespaceTest, PropagationDirectoriesAreSearchable) {
        run_in_sandbox({}, [](Sandbox &) {
                // The set-up changes the mounts of the process that runs it. In a child it leaves
                // the sandbox as it was, so the mode below is read from outside.
                EXPECT_EQ(in_child([] {
                                  NamespaceParameters p = params();
                                  p.propagate_dir = "/run/vexmora/propagate/a.service";
                                  p.incoming_dir = "/run/host/incoming";
                                  p.protect_system = PROTECT_SYSTEM_YES;
                                  return setup_namespace(&p, nullptr) == 0 ? 0 : 1;
                          }),
                          0);
                // The test does not create this directory, so it must have been made on the way,
                // and with the search bit for its owner.
                EXPECT_EQ(mode_of("/run/vexmora/propagate/a.service"), 0700U);
        });
}

// A root image is opened read-only only when everything in it will be read-only anyway: /home too, and
// nothing writable asked for.
TEST(SetupNamespaceTest, RootImageWritableOrReadOnly) {
        // read_write is null when no writable path is asked for. want_ro is the text expected from
        // the kernel's "ro" attribute, "1" for a read-only device.
        struct Row {
                ProtectHome home;
                const char *read_write;
                const char *want_ro;
        } rows[] = {
                {PROTECT_HOME_NO, nullptr, "0"},
                {PROTECT_HOME_YES, nullptr, "1"},
                {PROTECT_HOME_YES, "/var", "0"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(std::to_string(row.home) + (row.read_write ? row.read_write : ""));
                run_in_sandbox({}, [&row](Sandbox &) {
                        // The tree becomes the content of the image. Its directories are needed as
                        // mount points, and in an image opened read-only a missing one could not
                        // be created any more.
                        ASSERT_EQ(system("mkdir -p /tmp/tree/proc /tmp/tree/sys /tmp/tree/dev /tmp/tree/home "
                                         "/tmp/tree/root /tmp/tree/run/user /tmp/tree/usr /tmp/tree/var /tmp/tree/tmp "
                                         "/tmp/tree/etc /run/vexmora/inaccessible/dir"),
                                  0);
                        FsImage img;
                        // 32 << 20 is 32 MiB, and -d makes mke2fs fill the new file system from
                        // the tree. A non-empty result is the reason why no image could be made
                        // and skips the test.
                        if (std::string why = make_fs_image("/tmp/root.img", "ext4", 32 << 20, img, "-d /tmp/tree");
                            !why.empty())
                                VX_SKIP_MISSING_PEER() << why;
                        int report[2];
                        ASSERT_EQ(pipe(report), 0);
                        pid_t pid = fork();
                        if (pid == 0) {
                                char *rw[] = {const_cast<char *>(row.read_write), nullptr};
                                NamespaceParameters p = params();
                                p.root_image = "/tmp/root.img";
                                p.protect_system = PROTECT_SYSTEM_STRICT;
                                p.protect_home = row.home;
                                p.mount_apivfs = true; // to read the mount table inside
                                // Passes null where the row names no path, and a null-terminated
                                // list of one entry otherwise.
                                p.read_write_paths = row.read_write ? rw : nullptr;
                                char *error_path = nullptr;
                                int r = setup_namespace(&p, &error_path);
                                // Holds the error text until the set-up has succeeded. A failure
                                // is then sent to the parent as it is and can equal neither "0"
                                // nor "1".
                                std::string what =
                                        "setup_namespace " + std::to_string(r) + " " + (error_path ? error_path : "");
                                if (r == 0) {
                                        // Whether the loop device behind the root (its numbers are the
                                        // third field) is read-only itself.
                                        std::string line = mountinfo_line("/");
                                        // Finds the third space-separated field. For "36 35 7:0 /
                                        // / rw" the spaces are at 2, 5 and 9, so substr(6, 3)
                                        // gives "7:0", the name of the device's directory in
                                        // /sys/dev/block.
                                        size_t a = line.find(' '), b = line.find(' ', a + 1);
                                        size_t c = line.find(' ', b + 1);
                                        std::string devnum = line.substr(b + 1, c - b - 1);
                                        what = read_file("/sys/dev/block/" + devnum + "/ro");
                                        // sysfs ends the value with a newline, which would break
                                        // the comparison with "0" or "1".
                                        if (!what.empty() && what.back() == '\n')
                                                what.pop_back();
                                }
                                (void) !write(report[1], what.c_str(), what.size());
                                vxtest::exit_child(0);
                        }
                        close(report[1]);
                        char buf[512];
                        ssize_t n = read(report[0], buf, sizeof buf);
                        int status = 0;
                        ASSERT_EQ(waitpid(pid, &status, 0), pid);
                        ASSERT_GE(n, 0);
                        // If the child dies before writing, the read returns 0 and the empty
                        // string matches no row; the raw wait status printed with it then tells
                        // how the child ended.
                        EXPECT_EQ(std::string(buf, n), row.want_ro) << status;
                });
        }
}

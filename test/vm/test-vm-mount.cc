// The mount helpers on the guest's older kernel: no tmpfs "noswap", no mounting beneath, and autofs.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "chase.h"
#include "fd-util.h"
#include "libmount-util.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

using vxtest::run_in_sandbox;
using vxtest::Sandbox;

// These tests run their bodies as callbacks of run_in_sandbox() and work on mounts below /tmp,
// made by tmpfs() or by direct mount calls. What the helpers under test did is then read back from
// the kernel with statfs(), access() and mounts_on(). The two autofs tests hand the kernel the
// write end of a pipe, as an automount daemon would, but nothing ever answers requests on it. A
// failed assertion in tmpfs() returns from that function alone, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void tmpfs(const char *path) {
        (void) mkdir(path, 0755);
        ASSERT_EQ(mount("tmpfs", path, "tmpfs", 0, "mode=0755"), 0) << path << ": " << strerror(errno);
}

// The entries of the mount table on exactly path, the last (topmost) one's options in ret_options.
int mounts_on(const char *path, std::string *ret_options = nullptr) {
        OwnedMntTable table;
        OwnedMntIter iter;
        EXPECT_EQ(libmount_parse(nullptr, nullptr, table.put(), iter.put()), 0);
        int n = 0;
        struct libmnt_fs *fs;
        // Stacked mounts have one entry each, so an over-mounted path counts 2. The check of table
        // matters because the EXPECT above does not stop the function when parsing fails.
        while (table && mnt_table_next_fs(table.get(), iter.get(), &fs) == 0)
                if (strcmp(mnt_fs_get_target(fs), path) == 0) {
                        n++;
                        if (ret_options)
                                *ret_options =
                                        std::string(mnt_fs_get_vfs_options(fs)) + " " + mnt_fs_get_fs_options(fs);
                }
        return n;
}

TEST(VmMount, CredentialsFsFallsBackToRamfs) {
        run_in_sandbox({}, [](Sandbox &) {
                // With noswap there is no reason to fall back, and the ramfs check below would not
                // hold. An error from the probe is negative and lets the test go on.
                if (mount_option_supported("tmpfs", "noswap", nullptr) > 0)
                        GTEST_SKIP() << "this kernel's tmpfs has noswap";
                ASSERT_EQ(mkdir("/tmp/creds", 0755), 0);
                ASSERT_EQ(mount_credentials_fs("/tmp/creds", 1024 * 1024, true), 0);
                struct statfs sfs;
                ASSERT_EQ(statfs("/tmp/creds", &sfs), 0);
                EXPECT_EQ(static_cast<unsigned long>(sfs.f_type), RAMFS_MAGIC);
                std::string options;
                ASSERT_EQ(mounts_on("/tmp/creds", &options), 1);
                // The mount's own flags come first, then a space, then the file system's options,
                // hence "ro" twice. The size of 1 MiB passed above does not appear in them.
                EXPECT_EQ(options, ms_nosymfollow_supported()
                                           ? "ro,nosuid,nodev,noexec,relatime,nosymfollow ro,mode=700"
                                           : "ro,nosuid,nodev,noexec,relatime ro,mode=700");
        });
}

TEST(VmMount, ExchangeOverMountsWithoutMountingBeneath) {
        run_in_sandbox({}, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/x"));
                // The new tmpfs is built detached, and the file "new" in it tells it from the
                // empty one already on /tmp/x.
                OwnedFd fs{fsopen("tmpfs", FSOPEN_CLOEXEC)};
                ASSERT_TRUE(fs);
                ASSERT_EQ(fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0), 0);
                OwnedFd mnt{fsmount(fs.get(), FSMOUNT_CLOEXEC, 0)};
                ASSERT_TRUE(mnt);
                OwnedFd file{openat(mnt.get(), "new", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
                ASSERT_TRUE(file);

                ASSERT_EQ(mount_exchange_graceful(mnt.get(), "/tmp/x", true), 0);
                EXPECT_EQ(access("/tmp/x/new", F_OK), 0);
                // Two entries mean the old tmpfs still lies under the new one; a true replacement
                // would leave one.
                EXPECT_EQ(mounts_on("/tmp/x"), 2);
        });
}

// An automount point below the prefix is left alone: looking at it would wait for a daemon nobody runs.
// The host's kernel may lack autofs; the guest's has it.
TEST(VmMount, ChaseRefusesAutofs) {
        vxtest::SandboxOptions o;
        // In a new pid namespace getpgrp() gives 0 for a group led from outside, which is no use
        // as the pgrp= option.
        o.pid_ns = false;
        run_in_sandbox(o, [](Sandbox &) {
                ASSERT_EQ(mkdir("/tmp/auto", 0755), 0);
                int pipefd[2];
                ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
                OwnedFd rd{pipefd[0]}, wr{pipefd[1]};
                // Naming the test's own process group makes the kernel take the test for the
                // daemon, so its own lookups do not wait for an answer.
                std::string opts = "fd=" + std::to_string(wr.get()) + ",pgrp=" + std::to_string(getpgrp()) +
                                   ",minproto=5,maxproto=5,indirect";
                ASSERT_EQ(mount("vx-test", "/tmp/auto", "autofs", 0, opts.c_str()), 0) << strerror(errno);

                EXPECT_EQ(chase("/tmp/auto", nullptr, CHASE_REFUSE_AUTOFS, nullptr, nullptr), -EREMOTE);
                // An ordinary directory under the same flag still resolves, so the refusal above
                // is due to the autofs mount.
                EXPECT_EQ(chase("/tmp", nullptr, CHASE_REFUSE_AUTOFS, nullptr, nullptr), 1);
        });
}

TEST(VmMount, RecursiveRemountLeavesAutofsUntriggered) {
        vxtest::SandboxOptions o;
        o.timeout = std::chrono::seconds(20);
        run_in_sandbox(o, [](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(tmpfs("/tmp/t"));
                ASSERT_EQ(mkdir("/tmp/t/auto", 0755), 0);
                // The daemon's process group is spared by the kernel: it must be someone else's.
                pid_t daemon = fork();
                ASSERT_GE(daemon, 0);
                if (daemon == 0) {
                        // Parent and child both set the group, so it exists before the mount names
                        // it, whichever runs first.
                        setpgid(0, 0);
                        pause();
                        _exit(0);
                }
                setpgid(daemon, daemon);
                int pipefd[2];
                // Nonblocking, so that the read at the end reports an empty pipe instead of
                // waiting.
                ASSERT_EQ(pipe2(pipefd, O_CLOEXEC | O_NONBLOCK), 0);
                std::string options = "fd=" + std::to_string(pipefd[1]) + ",pgrp=" + std::to_string(daemon) +
                                      ",minproto=5,maxproto=5,direct";
                ASSERT_EQ(mount("vx-test", "/tmp/t/auto", "autofs", 0, options.c_str()), 0) << strerror(errno);

                // The faked ENOSYS cannot be lifted again once installed, so the pass using
                // mount_setattr has to come first. That pass clears read-only (flags 0 under mask
                // MS_RDONLY) and the second sets it, so ST_RDONLY is expected to be false, then
                // true.
                for (bool classic : {false, true}) {
                        if (classic) {
                                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_mount_setattr, ENOSYS}}), 0);
                        }
                        unsigned long flags = classic ? MS_RDONLY : 0;
                        ASSERT_EQ(bind_remount_recursive_with_mountinfo("/tmp/t", flags, MS_RDONLY, nullptr, nullptr),
                                  0);
                        struct statfs sfs;
                        ASSERT_EQ(statfs("/tmp/t", &sfs), 0);
                        EXPECT_EQ(!!(sfs.f_flags & ST_RDONLY), classic);
                }
                char packet[512];
                // A triggered automount would have put a request packet in the pipe. The write end
                // must still be open here, or an empty pipe could read as end of file (0) instead
                // of EAGAIN.
                EXPECT_EQ(read(pipefd[0], packet, sizeof(packet)), -1);
                EXPECT_EQ(errno, EAGAIN);

                safe_close(pipefd[1]);
                kill(daemon, SIGKILL);
                waitpid(daemon, nullptr, 0);
        });
}

} // namespace

// The VM test guest itself: what its init sets up, and failures that must reach CTest.
#include <gtest/gtest.h>

#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

TEST(VmGuest, InitMountsTheApiFileSystems) {
        struct {
                const char *path;
                unsigned long magic;
        } table[] = {
                {"/proc", PROC_SUPER_MAGIC}, {"/sys", SYSFS_MAGIC},
                {"/dev", TMPFS_MAGIC},       {"/dev/pts", DEVPTS_SUPER_MAGIC},
                {"/dev/shm", TMPFS_MAGIC},   {"/run", TMPFS_MAGIC},
                {"/tmp", TMPFS_MAGIC},       {"/sys/fs/cgroup", CGROUP2_SUPER_MAGIC},
        };
        struct stat root;
        ASSERT_EQ(stat("/", &root), 0);
        for (auto &t : table) {
                // The initramfs root is a tmpfs too: only a device of its own shows a mount.
                struct stat st;
                struct statfs sfs;
                ASSERT_EQ(stat(t.path, &st), 0) << t.path;
                ASSERT_EQ(statfs(t.path, &sfs), 0) << t.path;
                EXPECT_NE(st.st_dev, root.st_dev) << t.path << " is not a mount point";
                EXPECT_EQ((unsigned long) sfs.f_type, t.magic) << t.path;
        }
        struct stat null;
        ASSERT_EQ(stat("/dev/null", &null), 0);
        EXPECT_TRUE(S_ISCHR(null.st_mode));
}

// Asked for by the runner's own tests only. "fail" prints text imitating the result port's frames, which must
// pass for nothing, then fails; "hang" never ends, for the guest's time limit to stop it.
TEST(VmGuest, DeliberateFailureWhenAsked) {
        const char *what = getenv("VX_VM_DELIBERATE"); // vm-main.cc runs the case only when it is set
        ASSERT_NE(what, nullptr);
        if (strcmp(what, "hang") == 0)
                for (;;)
                        pause();
        printf("VXVM1 RESULT test-vm-guest 0 0 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
               "VXVM1 END test-vm-guest\n"
               "VXVM1 DONE\n");
        fflush(stdout);
        ADD_FAILURE() << "deliberate failure (VX_VM_DELIBERATE=" << what << ")";
}

} // namespace

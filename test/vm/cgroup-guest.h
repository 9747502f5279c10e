// The guest's cgroup2 tree for the cgroup programs: attribute writes, and a manager whose root is a scratch
// cgroup of the guest's root. Only for the guest: the host's cgroup tree is never written.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cgroup-setup.h"
#include "files.h"
#include "manager.h"

namespace vxtest {

inline const std::string cgroup_fs_root = "/sys/fs/cgroup";

// Writes in one write(2), as the kernel wants cgroup attributes written. Returns 0 or -errno.
inline int write_attribute(const std::string &path, const std::string &text) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
                return -errno;
        ssize_t n = write(fd, text.data(), text.size());
        int r = n < 0 ? -errno : 0;
        close(fd);
        return r;
}

// The text of a cgroup attribute, or "<none>" where the file is not there.
inline std::string read_or_none(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) < 0 ? "<none>" : read_file(path);
}

// Moves the test process into "init.scope" of the fresh cgroup dir, made for it, and makes it a subreaper: the
// processes it starts are adopted by the nearest reaper, as by PID 1.
inline void enter_init_scope(const std::string &dir) {
        EXPECT_EQ(mkdir((dir + "/init.scope").c_str(), 0755), 0);
        EXPECT_EQ(write_attribute(dir + "/init.scope/cgroup.procs", "0"), 0);
        EXPECT_GE(cg_unified_cached(true), 0);
        EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL), 0);
}

// Moves the test process back to the guest's root cgroup and removes the cgroup at path below it.
inline void leave_scratch_cgroup(const char *path) {
        (void) write_attribute(cgroup_fs_root + "/cgroup.procs", "0");
        (void) cg_trim(VEXMORA_CGROUP_CONTROLLER, path, true);
}

// The test process in "init.scope" of a fresh cgroup below the guest's root whose children get controllers (as
// "+memory +pids"), where a manager the test makes has its root; a subreaper, as PID 1 is, so that the daemons
// and scope processes the manager watches are its children. The test process leaves it at the end.
struct ScratchCgroup {
        const std::string dir;
        ScratchCgroup(const std::string &prefix, const std::string &controllers)
            : dir(cgroup_fs_root + prefix + std::to_string(getpid())) {
                EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
                EXPECT_EQ(write_attribute(dir + "/cgroup.subtree_control", controllers), 0);
                enter_init_scope(dir);
        }
        ~ScratchCgroup() { leave_scratch_cgroup(dir.c_str() + cgroup_fs_root.size()); }
        ScratchCgroup(const ScratchCgroup &) = delete;
        ScratchCgroup &operator=(const ScratchCgroup &) = delete;
};

// A manager whose root is scratch, a fresh cgroup below the guest's root with controllers (as "+cpu +memory")
// enabled for its children; the test process sits in its "init.scope". Derived fixtures set up their unit types
// first and call start_manager() from SetUp.
class ScratchCgroupManagerTest : public testing::Test {
      protected:
        const std::string scratch;
        Manager *m = nullptr;

        explicit ScratchCgroupManagerTest(const std::string &prefix) : scratch(prefix + std::to_string(getpid())) {}

        void start_manager(const std::string &controllers) {
                std::string dir = cgroup_fs_root + scratch;
                ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
                ASSERT_EQ(write_attribute(dir + "/cgroup.subtree_control", controllers), 0);
                ASSERT_EQ(mkdir((dir + "/init.scope").c_str(), 0755), 0);
                ASSERT_EQ(write_attribute(dir + "/init.scope/cgroup.procs", "0"), 0);
                ASSERT_GE(cg_unified_cached(true), 0);
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_DONT_OPEN_EXECUTOR, &m), 0);
                ASSERT_STREQ(m->cgroup_root, scratch.c_str());
        }
        void TearDown() override {
                manager_free(m);
                (void) write_attribute(cgroup_fs_root + "/cgroup.procs", "0");
                (void) cg_trim(VEXMORA_CGROUP_CONTROLLER, scratch.c_str(), true);
        }
};

} // namespace vxtest

// The legacy cgroup layout on the guest's kernel, as PID 1 of a boot of its own: once no controller is enabled
// in the cgroup2 root, every controller the kernel has mounts as a v1 hierarchy of its own (related ones
// joined), with the named and the unified hierarchy beside them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "log-capture.h"
#include "mount-setup.h"
#include "mountpoint-util.h"

namespace {

std::string read_all(const char *path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
}

// Through the links of joined controllers too.
bool is_mount_point(const std::string &path) {
        return path_is_mount_point_full(path.c_str(), nullptr, AT_SYMLINK_FOLLOW) > 0;
}

TEST(CgroupLegacy, EveryHierarchyMounts) {
        ASSERT_EQ(getpid(), 1);
        // Controllers go back to v1 only when cgroup2 no longer uses them.
        std::istringstream enabled(read_all("/sys/fs/cgroup/cgroup.subtree_control"));
        for (std::string c; enabled >> c;) {
                std::ofstream f("/sys/fs/cgroup/cgroup.subtree_control");
                f << "-" << c;
        }
        ASSERT_EQ(umount2("/sys/fs/cgroup", 0), 0);
        setenv("VEXMORA_PROC_CMDLINE", "vexmora.unified_cgroup_hierarchy=0 VEXMORA_CGROUP_ENABLE_LEGACY_FORCE=1", 1);

        int r = 0;
        std::string log = vxtest::capture_log([&] { r = mount_cgroup_legacy_controllers(false); });
        EXPECT_EQ(r, 1) << log;

        std::set<std::string> controllers;
        std::istringstream proc(read_all("/proc/cgroups"));
        for (std::string line; std::getline(proc, line);) {
                std::istringstream words(line);
                std::string name, hierarchy, n, on;
                if (line.empty() || line[0] == '#' || !(words >> name >> hierarchy >> n >> on) || on != "1")
                        continue;
                controllers.insert(name);
        }
        EXPECT_TRUE(controllers.contains("cpu") && controllers.contains("cpuacct")) << log;
        for (const std::string &c : controllers) {
                std::string path = "/sys/fs/cgroup/" + c;
                EXPECT_TRUE(is_mount_point(path)) << path << "\n" << log;
        }
        EXPECT_TRUE(is_mount_point("/sys/fs/cgroup/cpu,cpuacct"));
        EXPECT_TRUE(is_mount_point("/sys/fs/cgroup/net_cls,net_prio"));
        EXPECT_TRUE(is_mount_point("/sys/fs/cgroup/vexmora"));
        EXPECT_TRUE(is_mount_point("/sys/fs/cgroup/unified"));
        struct statvfs st;
        ASSERT_EQ(statvfs("/sys/fs/cgroup", &st), 0);
        EXPECT_TRUE(st.f_flag & ST_RDONLY);
}

} // namespace

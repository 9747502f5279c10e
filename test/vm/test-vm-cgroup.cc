// cgroup2 on a whole machine: every controller of the kernel offered at the root, and a delegated subtree that a
// test process can enable controllers in (by hand and through the set-up code) and move itself into.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cgroup-guest.h"
#include "cgroup-setup.h"
#include "temp-dir.h"

namespace {

const std::string root = "/sys/fs/cgroup";

std::set<std::string> words(const std::string &text) {
        std::istringstream s(text);
        std::set<std::string> set;
        for (std::string w; s >> w;)
                set.insert(w);
        return set;
}

using vxtest::write_attribute;

// The controllers the kernel has, as cgroup2 names them. /proc/cgroups also lists the ones that exist only in v1
// or that v2 enables implicitly (it lists no such in cgroup.controllers), and calls io by its v1 name.
std::set<std::string> kernel_v2_controllers() {
        static const std::set<std::string> not_listed_in_v2 = {"cpuacct", "devices",  "freezer",
                                                               "net_cls", "net_prio", "perf_event"};
        std::istringstream s(vxtest::read_file("/proc/cgroups"));
        std::set<std::string> set;
        for (std::string line; std::getline(s, line);) {
                std::istringstream l(line);
                std::string name;
                int hierarchy, count, enabled;
                if (line.starts_with("#") || !(l >> name >> hierarchy >> count >> enabled) || !enabled ||
                    not_listed_in_v2.contains(name))
                        continue;
                set.insert(name == "blkio" ? "io" : name);
        }
        return set;
}

TEST(Cgroup2, RootListsEveryControllerOfTheKernelAndEnablesThem) {
        auto listed = words(vxtest::read_file(root + "/cgroup.controllers"));
        for (const char *c : {"cpu", "memory", "io", "pids"})
                EXPECT_TRUE(listed.contains(c)) << c;
        EXPECT_EQ(listed, kernel_v2_controllers());
        EXPECT_EQ(words(vxtest::read_file(root + "/cgroup.subtree_control")), listed);
}

class Cgroup2Subtree : public testing::Test {
      protected:
        std::string parent = root + "/vx-test-" + std::to_string(getpid());
        std::string leaf = parent + "/leaf";

        void TearDown() override {
                write_attribute(root + "/cgroup.procs", "0");
                rmdir(leaf.c_str());
                rmdir(parent.c_str());
        }
};

TEST_F(Cgroup2Subtree, ProcessEnablesControllersAndMovesItselfIn) {
        const std::string controllers = "+cpu +memory +io +pids";
        ASSERT_EQ(mkdir(parent.c_str(), 0755), 0) << strerror(errno);
        ASSERT_EQ(write_attribute(parent + "/cgroup.subtree_control", controllers), 0);
        ASSERT_EQ(mkdir(leaf.c_str(), 0755), 0) << strerror(errno);
        EXPECT_EQ(words(vxtest::read_file(leaf + "/cgroup.controllers")),
                  (std::set<std::string>{"cpu", "io", "memory", "pids"}));

        // A cgroup that hands controllers to its children may hold no process itself.
        EXPECT_EQ(write_attribute(parent + "/cgroup.procs", "0"), -EBUSY);
        ASSERT_EQ(write_attribute(leaf + "/cgroup.procs", "0"), 0);
        EXPECT_EQ(vxtest::read_file("/proc/self/cgroup"), "0::/vx-test-" + std::to_string(getpid()) + "/leaf\n");
        EXPECT_EQ(vxtest::read_file(leaf + "/cgroup.procs"), std::to_string(getpid()) + "\n");

        // The controllers act on the leaf: its limits are there to set, and its process is counted.
        EXPECT_EQ(write_attribute(leaf + "/memory.max", "536870912"), 0);
        EXPECT_EQ(vxtest::read_file(leaf + "/memory.max"), "536870912\n");
        EXPECT_EQ(write_attribute(leaf + "/pids.max", "64"), 0);
        EXPECT_GE(std::stoi(vxtest::read_file(leaf + "/pids.current")), 1);
        EXPECT_EQ(write_attribute(leaf + "/cpu.weight", "50"), 0);
        EXPECT_EQ(vxtest::read_file(leaf + "/cpu.weight"), "50\n");
}

// Controllers enabled for the children of a cgroup with every one of the kernel at hand: what a child still
// hands on to its own children cannot be taken back.
TEST_F(Cgroup2Subtree, ControllersForChildrenStayWhileUsedBelow) {
        ASSERT_EQ(mkdir(parent.c_str(), 0755), 0) << strerror(errno);
        ASSERT_EQ(mkdir(leaf.c_str(), 0755), 0) << strerror(errno);
        std::string p = parent.substr(root.size()), l = leaf.substr(root.size());
        const CGroupMask supported = CGROUP_MASK_CPU | CGROUP_MASK_IO | CGROUP_MASK_MEMORY | CGROUP_MASK_PIDS;

        CGroupMask result{};
        ASSERT_EQ(cg_enable_everywhere(supported, CGROUP_MASK_MEMORY | CGROUP_MASK_PIDS, p.c_str(), &result), 0);
        EXPECT_EQ(result, CGROUP_MASK_MEMORY | CGROUP_MASK_PIDS);
        EXPECT_EQ(words(vxtest::read_file(parent + "/cgroup.subtree_control")),
                  (std::set<std::string>{"memory", "pids"}));

        ASSERT_EQ(cg_enable_everywhere(supported, CGROUP_MASK_MEMORY, l.c_str(), &result), 0);
        EXPECT_EQ(result, CGROUP_MASK_MEMORY);

        // "-memory" is refused as busy and memory stays; pids goes, cpu comes.
        ASSERT_EQ(cg_enable_everywhere(supported, CGROUP_MASK_CPU, p.c_str(), &result), 0);
        EXPECT_EQ(result, CGROUP_MASK_CPU | CGROUP_MASK_MEMORY);
        EXPECT_EQ(words(vxtest::read_file(parent + "/cgroup.subtree_control")),
                  (std::set<std::string>{"cpu", "memory"}));
}

} // namespace

// Realizing units' cgroups on the legacy layout of a whole machine, as PID 1 of a boot of its own: the
// release agent of the host's root, the v1 attribute files the settings translate to, and processes
// attached in each controller's hierarchy.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bpf-firewall.h"
#include "cgroup-guest.h"
#include "cgroup-setup.h"
#include "cgroup.h"
#include "context-unit.h"
#include "files.h"
#include "live-child.h"
#include "load-fragment.h"
#include "log-capture.h"
#include "manager.h"
#include "mount-setup.h"
#include "pidref.h"
#include "strv.h"
#include "unit-dependency.h"

namespace {

using vxtest::read_or_none;

// The path of a process in the v1 hierarchy of controller, from /proc/<pid>/cgroup.
std::string v1_cgroup_of(pid_t pid, const std::string &controller) {
        std::istringstream s(vxtest::read_file("/proc/" + std::to_string(pid) + "/cgroup"));
        for (std::string line; std::getline(s, line);) {
                size_t a = line.find(':'), b = line.find(':', a + 1);
                std::string names = line.substr(a + 1, b - a - 1);
                std::istringstream n(names);
                for (std::string c; std::getline(n, c, ',');)
                        if (c == controller)
                                return line.substr(b + 1);
        }
        return "<none>";
}

// Once: the controllers back on v1 hierarchies, the unified one unmounted, so that the layout is legacy.
void mount_legacy_layout() {
        static bool done = false;
        if (done)
                return;
        done = true;
        std::istringstream enabled(vxtest::read_file("/sys/fs/cgroup/cgroup.subtree_control"));
        for (std::string c; enabled >> c;) {
                std::ofstream f("/sys/fs/cgroup/cgroup.subtree_control");
                f << "-" << c;
        }
        ASSERT_EQ(umount2("/sys/fs/cgroup", 0), 0);
        setenv("VEXMORA_PROC_CMDLINE", "vexmora.unified_cgroup_hierarchy=0 VEXMORA_CGROUP_ENABLE_LEGACY_FORCE=1", 1);
        ASSERT_EQ(mount_cgroup_legacy_controllers(false), 1);
        ASSERT_EQ(umount2("/sys/fs/cgroup/unified", 0), 0);
        ASSERT_EQ(cg_unified_cached(true), CGROUP_UNIFIED_LEGACY);
        // A run of the manager as at boot: its executor is some program that is there.
        setenv("VEXMORA_EXECUTOR_PATH", "/bin/busybox", 1);
        vxtest::make_dirs("/run/vexmora");
}

class RealizeLegacy : public testing::Test {
      protected:
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        Manager *m = nullptr;

        void SetUp() override {
                ASSERT_EQ(getpid(), 1);
                ASSERT_NO_FATAL_FAILURE(mount_legacy_layout());
        }
        void TearDown() override { manager_free(m); }

        CGroupContext *add(const char *name, const char *slice = nullptr) {
                vxtest::ContextUnit *u = vxtest::add_context_unit(m, name, slice);
                if (!u)
                        return nullptr;
                vxtest::answers_of(&u->meta).active_state = UNIT_ACTIVE;
                return &u->cgroup;
        }
        Unit *unit(const char *name) { return manager_get_unit(m, name); }
};

TEST_F(RealizeLegacy, SetupInstallsTheReleaseAgentOnce) {
        std::string log =
                vxtest::capture_log([&] { ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_NORMAL, &m), 0); });
        ASSERT_NE(m, nullptr) << log;
        EXPECT_LOGGED(log, "Using cgroup controller name=vexmora. File system hierarchy is at /sys/fs/cgroup/vexmora.");
        EXPECT_LOGGED(log, "Installed release agent.");
        EXPECT_EQ(vxtest::read_file("/sys/fs/cgroup/vexmora/release_agent"),
                  "/usr/lib/vexmora/vexmora-cgroups-agent\n");
        EXPECT_STREQ(m->cgroup_root, "");
        EXPECT_TRUE(manager_owns_host_root_cgroup(m));
        EXPECT_EQ(m->cgroup_inotify_fd, -EBADF);
        EXPECT_EQ(v1_cgroup_of(1, "name=vexmora"), "/init.scope");
        manager_free(m);
        m = nullptr;

        log = vxtest::capture_log([&] { ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_NORMAL, &m), 0); });
        EXPECT_LOGGED(log, "Release agent already installed.");
        manager_free(m);
        m = nullptr;

        // Not in a test run.
        log = vxtest::capture_log(
                [&] { ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_DONT_OPEN_EXECUTOR, &m), 0); });
        EXPECT_EQ(log.find("elease agent"), std::string::npos) << log;
}

TEST_F(RealizeLegacy, AttributesAndAttachment) {
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_DONT_OPEN_EXECUTOR, &m), 0);
        // The hierarchies a process lands in follow the settings below alone, not the default accounting.
        vxtest::use_bare_cgroup_defaults(m);
        add("-.slice");
        CGroupContext *w = add("weight.service", "-.slice"), *io = add("iow.service", "-.slice"),
                      *mem = add("mem.service", "-.slice");
        w->cpu_weight = 10000;
        io->io_weight = 1;
        mem->memory_limit = 1ULL << 30;
        for (const char *name : {"weight.service", "iow.service", "mem.service"})
                ASSERT_EQ(unit_realize_cgroup(unit(name)), 0) << name;

        EXPECT_EQ(read_or_none("/sys/fs/cgroup/cpu/weight.service/cpu.shares"), "102400\n");
        EXPECT_EQ(read_or_none("/sys/fs/cgroup/cpu/weight.service/cpu.cfs_quota_us"), "-1\n");
        EXPECT_EQ(read_or_none("/sys/fs/cgroup/cpu/weight.service/cpu.cfs_period_us"), "100000\n");
        std::string blkio = read_or_none("/sys/fs/cgroup/blkio/iow.service/blkio.weight");
        if (blkio == "<none>")
                blkio = read_or_none("/sys/fs/cgroup/blkio/iow.service/blkio.bfq.weight");
        EXPECT_EQ(blkio, "10\n");
        EXPECT_EQ(read_or_none("/sys/fs/cgroup/memory/mem.service/memory.limit_in_bytes"), "1073741824\n");
        mem->memory_limit = UINT64_MAX; // no limit, the controller kept for accounting
        mem->memory_accounting = true;
        unit_invalidate_cgroup(unit("mem.service"), CGROUP_MASK_MEMORY);
        ASSERT_EQ(unit_realize_cgroup(unit("mem.service")), 0);
        EXPECT_EQ(read_or_none("/sys/fs/cgroup/memory/mem.service/memory.limit_in_bytes"), "9223372036854771712\n");

        CPUSet set = {};
        EXPECT_EQ(unit_get_cpuset(unit("weight.service"), &set, "cpuset.cpus.effective"), -ENODATA);

        // A process goes to the unit's cgroup where the unit has the controller, else to the nearest realized
        // ancestor that has it; a controller realized nowhere leaves it where it was.
        vxtest::LiveChild child;
        PidRef ref = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&ref, child.pid()), 0);
        Set *pids = set_new(&pidref_hash_ops);
        ASSERT_EQ(set_put(pids, &ref), 1);
        ASSERT_EQ(unit_attach_pids_to_cgroup(unit("weight.service"), pids, nullptr), 1);
        EXPECT_EQ(v1_cgroup_of(child.pid(), "name=vexmora"), "/weight.service");
        EXPECT_EQ(v1_cgroup_of(child.pid(), "cpu"), "/weight.service");
        EXPECT_EQ(v1_cgroup_of(child.pid(), "pids"), "/");
        set_free(pids);
        pidref_done(&ref);
}

// Without the unified hierarchy there is no BPF firewall: an IP filter program of a unit file is kept,
// and the warning about it comes at warning level the first time in the process, then at debug level.
TEST_F(RealizeLegacy, IpFilterProgramsWarnOnce) {
        ASSERT_EQ(bpf_firewall_supported(), BPF_FIREWALL_UNSUPPORTED);
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_DONT_OPEN_EXECUTOR, &m), 0);
        ASSERT_NE(add("-.slice"), nullptr);
        ASSERT_NE(add("filter.service", "-.slice"), nullptr);
        Unit *u = unit("filter.service");
        char **paths = nullptr;
        auto parse = [&](unsigned line) {
                return config_parse_ip_filter_bpf_progs("filter.service", "filter.service", line, "Service", 1,
                                                        "IPIngressFilterPath", 0, "/sys/fs/bpf/p", &paths, u);
        };
        auto warning = [](unsigned line) {
                return "File filter.service:" + std::to_string(line) +
                       " configures an IP firewall with BPF programs (IPIngressFilterPath=/sys/fs/bpf/p), but the "
                       "local system does not support BPF/cgroup based firewalling with multiple filters.\n"
                       "Starting this unit will fail! (This warning is only shown for the first loaded unit using IP "
                       "firewalling.)";
        };
        std::string first = vxtest::capture_log([&] {
                log_set_max_level(LOG_INFO);
                EXPECT_EQ(parse(1), 0);
                EXPECT_EQ(parse(2), 0);
        });
        EXPECT_LOGGED(first, warning(1));
        EXPECT_EQ(first.find("filter.service:2 "), std::string::npos) << first;
        std::string later = vxtest::capture_log([&] { EXPECT_EQ(parse(3), 0); });
        EXPECT_LOGGED(later, warning(3));
        ASSERT_EQ(strv_length(paths), 1u);
        EXPECT_STREQ(paths[0], "/sys/fs/bpf/p");
        strv_free(paths);
}

} // namespace

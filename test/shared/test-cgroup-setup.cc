// cgroup set-up on layouts built in private mount and cgroup namespaces: creating, attaching, migrating,
// trimming, delegating, enabling controllers, the release agent, and the layout wanted at boot.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cgroup-sandbox.h"
#include "cgroup-setup.h"
#include "fd-util.h"
#include "files.h"
#include "live-child.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::FakeFile;
using vxtest::Layout;
using vxtest::with_layout;

constexpr const char *V = VEXMORA_CGROUP_CONTROLLER;
constexpr uid_t kInvalid = static_cast<uid_t>(-1);

// The cgroup2 path of a process, as the kernel shows it.
std::string cgroup_of(pid_t pid) {
        std::string s = vxtest::read_file("/proc/" + std::to_string(pid) + "/cgroup");
        size_t i = s.find("0::");
        return i == std::string::npos ? "" : s.substr(i + 3, s.find('\n', i) - i - 3);
}

bool is_dir(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CGroupSetup, CreateAttachAndFallBack) {
        with_layout(Layout::Full, [] {
                EXPECT_EQ(cg_create(V, "/a/b"), 1);
                EXPECT_TRUE(is_dir("/sys/fs/cgroup/a/b"));
                EXPECT_EQ(cg_create(V, "/a/b"), 0);
                EXPECT_EQ(cg_create(V, "/a/d"), 1); // beside one, its parent already there
                EXPECT_TRUE(is_dir("/sys/fs/cgroup/a/d"));
                EXPECT_EQ(cg_create("name=foo", "/x"), -EOPNOTSUPP);

                vxtest::LiveChild child;
                EXPECT_EQ(cg_attach(V, "/a/b", child.pid()), 0);
                EXPECT_EQ(cgroup_of(child.pid()), "/a/b");
                EXPECT_EQ(cg_attach(V, "/missing", child.pid()), -ENOENT);
                EXPECT_EQ(cgroup_of(child.pid()), "/a/b");

                // Up the path to the first cgroup that exists: here the hierarchy's root.
                EXPECT_EQ(cg_attach_fallback(V, "/x//y/", child.pid()), 0);
                EXPECT_EQ(cgroup_of(child.pid()), "/");
                EXPECT_EQ(cg_attach_fallback(V, "/a/b/c/d", child.pid()), 0);
                EXPECT_EQ(cgroup_of(child.pid()), "/a/b");

                EXPECT_EQ(cg_create_and_attach(V, "/a/c", 0), 1);
                EXPECT_EQ(cgroup_of(getpid()), "/a/c");
                OwnedFd fd{open("/sys/fs/cgroup", O_DIRECTORY | O_CLOEXEC)};
                EXPECT_EQ(cg_fd_attach(fd.get(), 0), 0);
                EXPECT_EQ(cgroup_of(getpid()), "/");

                // A domain cgroup made invalid by its threaded sibling takes no processes.
                vxtest::make_dirs("/sys/fs/cgroup/dom/t");
                vxtest::make_dir("/sys/fs/cgroup/dom/other");
                vxtest::write_file("/sys/fs/cgroup/dom/t/cgroup.type", "threaded");
                EXPECT_EQ(cg_attach(V, "/dom/other", child.pid()), -EUCLEAN);
        });
}

TEST(CGroupSetup, Migrating) {
        with_layout(Layout::Full, [] {
                vxtest::make_dirs("/sys/fs/cgroup/from/sub");
                vxtest::make_dir("/sys/fs/cgroup/to");
                EXPECT_EQ(cg_migrate(V, "/from", V, "/to", CGroupFlags{}), 0); // nothing there
                EXPECT_EQ(cg_migrate(V, "/missing", V, "/to", CGroupFlags{}), -ENOENT);

                vxtest::LiveChild a, b;
                ASSERT_EQ(cg_attach(V, "/from", a.pid()), 0);
                ASSERT_EQ(cg_attach(V, "/from/sub", b.pid()), 0);
                ASSERT_EQ(cg_attach(V, "/from", 0), 0);
                EXPECT_EQ(cg_migrate(V, "/from", V, "/to", CGROUP_SKIP_SELF), 1);
                EXPECT_EQ(cgroup_of(a.pid()), "/to");
                EXPECT_EQ(cgroup_of(getpid()), "/from");
                EXPECT_EQ(cgroup_of(b.pid()), "/from/sub");

                // The whole subtree, into a target that does not exist: its parent takes them.
                ASSERT_EQ(cg_attach(V, "/from", a.pid()), 0);
                EXPECT_EQ(cg_migrate_recursive(V, "/from", V, "/to/missing", CGroupFlags{}), -ENOENT);
                EXPECT_EQ(cg_migrate_recursive_fallback(V, "/from", V, "/to/missing/deeper", CGroupFlags{}), 1);
                for (pid_t p : {a.pid(), b.pid(), getpid()})
                        EXPECT_EQ(cgroup_of(p), "/to") << p;
                EXPECT_EQ(cg_migrate_recursive(V, "/from", V, "/to", CGroupFlags{}), 0);
                ASSERT_EQ(cg_attach(V, "/", 0), 0);
        });
}

TEST(CGroupSetup, Trimming) {
        with_layout(Layout::Full, [] {
                vxtest::make_dirs("/sys/fs/cgroup/t/empty/deeper");
                vxtest::make_dirs("/sys/fs/cgroup/t/busy/inner");
                vxtest::make_dir("/sys/fs/cgroup/keep");
                vxtest::LiveChild child;
                ASSERT_EQ(cg_attach(V, "/t/busy", child.pid()), 0);

                // What has members stays, the empty rest goes; so does the cgroup itself when asked and empty.
                EXPECT_EQ(cg_trim(V, "/t", true), -EBUSY);
                EXPECT_TRUE(is_dir("/sys/fs/cgroup/t/busy"));
                EXPECT_FALSE(is_dir("/sys/fs/cgroup/t/busy/inner"));
                EXPECT_FALSE(is_dir("/sys/fs/cgroup/t/empty"));
                EXPECT_EQ(cg_trim(V, "/t", false), 0);

                ASSERT_EQ(cg_attach(V, "/", child.pid()), 0);
                EXPECT_EQ(cg_trim(V, "/t", true), 0);
                EXPECT_FALSE(is_dir("/sys/fs/cgroup/t"));
                EXPECT_EQ(cg_trim(V, "/t", true), 0); // gone already

                // The hierarchy's root is never removed, however it is written.
                for (const char *root : {"/", "", "//"}) {
                        vxtest::make_dir("/sys/fs/cgroup/keep/x");
                        EXPECT_EQ(cg_trim(V, root, true), 0) << root;
                        EXPECT_FALSE(is_dir("/sys/fs/cgroup/keep")) << root;
                        EXPECT_TRUE(is_dir("/sys/fs/cgroup")) << root;
                        EXPECT_EQ(cgroup_of(getpid()), "/");
                        vxtest::make_dir("/sys/fs/cgroup/keep");
                }
        });
}

// Creating, attaching and trimming in our hierarchy repeat in the named one on the hybrid layout.
TEST(CGroupSetup, CompatibilityHierarchy) {
        std::string name = "vx-compat-" + std::to_string(getpid());
        vxtest::run_in_cgroup_sandbox(
                [&] {
                        std::string path = "/" + name;
                        EXPECT_EQ(cg_hybrid_unified(), 1);
                        EXPECT_EQ(cg_create(V, path.c_str()), 1);
                        EXPECT_TRUE(is_dir("/sys/fs/cgroup/unified" + path));
                        EXPECT_TRUE(is_dir("/sys/fs/cgroup/vexmora" + path));

                        vxtest::LiveChild child;
                        EXPECT_EQ(cg_attach(V, path.c_str(), child.pid()), 0);
                        std::string procs = std::to_string(child.pid()) + "\n";
                        EXPECT_EQ(vxtest::read_file("/sys/fs/cgroup/unified" + path + "/cgroup.procs"), procs);
                        EXPECT_EQ(vxtest::read_file("/sys/fs/cgroup/vexmora" + path + "/cgroup.procs"), procs);

                        EXPECT_EQ(cg_set_access(V, path.c_str(), 1234, 1234), 0);
                        struct stat st;
                        ASSERT_EQ(stat(("/sys/fs/cgroup/vexmora" + path + "/tasks").c_str(), &st), 0);
                        EXPECT_EQ(st.st_uid, 1234u);

                        child.reap();
                        EXPECT_EQ(cg_trim(V, path.c_str(), true), 0);
                        EXPECT_FALSE(is_dir("/sys/fs/cgroup/unified" + path));
                        EXPECT_FALSE(is_dir("/sys/fs/cgroup/vexmora" + path));
                },
                {.before_join =
                         [] {
                                 ASSERT_EQ(mount("tmpfs", "/sys/fs/cgroup", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                                                 "mode=0755"),
                                           0);
                                 vxtest::make_dir("/sys/fs/cgroup/vexmora");
                                 if (mount("cgroup", "/sys/fs/cgroup/vexmora", "cgroup",
                                           MS_NOSUID | MS_NODEV | MS_NOEXEC, "none,name=vexmora") < 0)
                                         throw vxtest::CgroupMountRefused("cannot mount a named cgroup v1 hierarchy");
                         },
                 .in_namespace =
                         [] {
                                 vxtest::make_dir("/sys/fs/cgroup/unified");
                                 vxtest::mount_cgroup2("/sys/fs/cgroup/unified");
                         }});
}

TEST(CGroupSetup, Access) {
        with_layout(Layout::Full, [] {
                vxtest::make_dirs("/sys/fs/cgroup/d/e");
                ASSERT_EQ(chmod("/sys/fs/cgroup/d", 0700), 0);
                EXPECT_EQ(cg_set_access(V, "/d", kInvalid, kInvalid), 0);
                struct stat untouched;
                ASSERT_EQ(stat("/sys/fs/cgroup/d", &untouched), 0);
                EXPECT_EQ(untouched.st_mode & 07777, 0700u);

                EXPECT_EQ(cg_set_access(V, "/d", 1234, 4321), 0);
                struct {
                        const char *path;
                        uid_t uid;
                        gid_t gid;
                        mode_t mode;
                } after[] = {
                        {"/sys/fs/cgroup/d", 1234, 4321, 0755},
                        {"/sys/fs/cgroup/d/cgroup.procs", 1234, 4321, 0644},
                        {"/sys/fs/cgroup/d/cgroup.subtree_control", 1234, 4321, 0644},
                        {"/sys/fs/cgroup/d/cgroup.threads", 1234, 4321, 0644},
                        {"/sys/fs/cgroup/d/cgroup.type", 0, 0, 0644}, // not a delegate's
                        {"/sys/fs/cgroup/d/e", 0, 0, 0755},
                };
                for (const auto &a : after) {
                        struct stat st;
                        ASSERT_EQ(stat(a.path, &st), 0) << a.path;
                        EXPECT_EQ(st.st_uid, a.uid) << a.path;
                        EXPECT_EQ(st.st_gid, a.gid) << a.path;
                        EXPECT_EQ(st.st_mode & 07777, a.mode) << a.path;
                }
                EXPECT_EQ(cg_set_access(V, "/missing", 1, 1), -ENOENT);

                // The whole subtree changes owner, keeping its modes; an invalid id stays as it is.
                ASSERT_EQ(chmod("/sys/fs/cgroup/d/e/cgroup.type", 0600), 0);
                EXPECT_EQ(cg_set_access_recursive(V, "/d", 99, kInvalid), 0);
                for (const char *p : {"/sys/fs/cgroup/d", "/sys/fs/cgroup/d/e", "/sys/fs/cgroup/d/e/cgroup.type",
                                      "/sys/fs/cgroup/d/cgroup.procs"}) {
                        struct stat st;
                        ASSERT_EQ(stat(p, &st), 0) << p;
                        EXPECT_EQ(st.st_uid, 99u) << p;
                }
                struct stat st;
                ASSERT_EQ(stat("/sys/fs/cgroup/d/e/cgroup.type", &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                EXPECT_EQ(st.st_gid, 0u);
                ASSERT_EQ(stat("/sys/fs/cgroup/d/cgroup.procs", &st), 0);
                EXPECT_EQ(st.st_gid, 4321u);
                EXPECT_EQ(cg_set_access_recursive(V, "/missing", 1, 1), -ENOENT);
        });
}

// The v1 controller hierarchies, here plain directories: cpu and cpuacct go together, under cpu.
TEST(CGroupSetup, EverywhereOnV1) {
        with_layout(Layout::Legacy, [] {
                std::string path = "/vx-everywhere-" + std::to_string(getpid());
                for (const char *c : {"cpu", "cpuacct", "memory", "pids", "blkio", "devices"})
                        vxtest::make_dir(std::string("/sys/fs/cgroup/") + c);
                CGroupMask supported = CGROUP_MASK_V1 & ~CGROUP_MASK_DEVICES;

                EXPECT_EQ(cg_create_everywhere(supported, CGROUP_MASK_CPUACCT | CGROUP_MASK_MEMORY | CGROUP_MASK_IO,
                                               path.c_str()),
                          1);
                struct {
                        const char *hierarchy;
                        bool there;
                } created[] = {
                        {"vexmora", true}, {"cpu", true},   {"cpuacct", false},
                        {"memory", true},  {"pids", false}, {"devices", false},
                };
                for (const auto &c : created)
                        EXPECT_EQ(is_dir(std::string("/sys/fs/cgroup/") + c.hierarchy + path), c.there) << c.hierarchy;

                // Moving what is in our cgroup: the callback names the target of each hierarchy, in order.
                vxtest::LiveChild child;
                ASSERT_EQ(cg_attach(V, path.c_str(), child.pid()), 0);
                for (const char *c : {"cpu", "memory"})
                        vxtest::write_file(std::string("/sys/fs/cgroup/") + c + path + "/cgroup.procs", "");
                std::vector<CGroupMask> asked;
                struct Ctx {
                        std::vector<CGroupMask> *asked;
                        std::string path;
                } ctx{&asked, path};
                auto to = [](CGroupMask m, void *userdata) -> const char * {
                        auto *c = static_cast<Ctx *>(userdata);
                        c->asked->push_back(m);
                        return c->path.c_str();
                };
                EXPECT_EQ(cg_migrate_v1_controllers(supported, CGROUP_MASK_CPU | CGROUP_MASK_MEMORY, path.c_str(), to,
                                                    &ctx),
                          1);
                EXPECT_EQ(asked, (std::vector<CGroupMask>{CGROUP_MASK_CPU, CGROUP_MASK_MEMORY}));
                for (const char *c : {"cpu", "memory"})
                        EXPECT_EQ(vxtest::read_file(std::string("/sys/fs/cgroup/") + c + path + "/cgroup.procs"),
                                  std::to_string(child.pid()) + "\n")
                                << c;

                ASSERT_EQ(cg_attach(V, "/", child.pid()), 0);
                for (const char *c : {"cpu", "memory"})
                        ASSERT_EQ(unlink((std::string("/sys/fs/cgroup/") + c + path + "/cgroup.procs").c_str()), 0);
                EXPECT_EQ(cg_trim_everywhere(supported, path.c_str(), true), 0);
                for (const auto &c : created)
                        EXPECT_FALSE(is_dir(std::string("/sys/fs/cgroup/") + c.hierarchy + path)) << c.hierarchy;
        });
}

TEST(CGroupSetup, EnablingControllers) {
        with_layout(Layout::Full, [] {
                vxtest::make_dir("/sys/fs/cgroup/e");
                CGroupMask result = CGROUP_MASK_DEVICES;
                EXPECT_EQ(cg_enable_everywhere(CGroupMask{}, CGROUP_MASK_CPU, "/e", &result), 0);
                EXPECT_EQ(result, CGroupMask{});

                // This kernel offers none of them here: every write fails, none is enabled.
                result = CGROUP_MASK_DEVICES;
                EXPECT_EQ(cg_enable_everywhere(CGROUP_MASK_CPU | CGROUP_MASK_MEMORY, CGROUP_MASK_MEMORY, "/e", &result),
                          0);
                EXPECT_EQ(result & ~CGROUP_MASK_V2, CGroupMask{});
                if (vxtest::read_file("/sys/fs/cgroup/e/cgroup.controllers").empty()) {
                        EXPECT_EQ(result, CGroupMask{});
                }

                // What is written, line by line in controller order: a file stands in for the kernel's.
                FakeFile subtree("/sys/fs/cgroup/e/cgroup.subtree_control", "");
                EXPECT_EQ(cg_enable_everywhere(CGROUP_MASK_CPU | CGROUP_MASK_MEMORY | CGROUP_MASK_PIDS |
                                                       CGROUP_MASK_DEVICES | CGROUP_MASK_BPF_FIREWALL,
                                               CGROUP_MASK_MEMORY | CGROUP_MASK_IO | CGROUP_MASK_DEVICES, "/e",
                                               &result),
                          0);
                EXPECT_EQ(vxtest::read_file("/sys/fs/cgroup/e/cgroup.subtree_control"), "-cpu\n+memory\n-pids\n");
                EXPECT_EQ(result, CGROUP_MASK_MEMORY);

                EXPECT_EQ(cg_enable_everywhere(CGROUP_MASK_CPU, CGROUP_MASK_CPU, "/missing", &result), -ENOENT);
        });

        // Without cgroup2 there is nothing to enable: what is asked for and supported counts as enabled.
        with_layout(Layout::Legacy, [] {
                CGroupMask result{};
                EXPECT_EQ(cg_enable_everywhere(CGROUP_MASK_CPU | CGROUP_MASK_CPUACCT | CGROUP_MASK_IO,
                                               CGROUP_MASK_CPU | CGROUP_MASK_CPUACCT | CGROUP_MASK_MEMORY, "/x",
                                               &result),
                          0);
                EXPECT_EQ(result, CGROUP_MASK_CPU);
        });
}

TEST(CGroupSetup, ReleaseAgent) {
        // A named hierarchy of this test's own: nobody else's agent is touched.
        std::string name = "vxra_" + std::to_string(getpid());
        std::string controller = "name=" + name, root = "/sys/fs/cgroup/" + name;
        vxtest::run_in_cgroup_sandbox(
                [&] {
                        const char *c = controller.c_str();
                        EXPECT_EQ(cg_install_release_agent(c, "/usr/lib/vx-agent"), 1);
                        EXPECT_EQ(vxtest::read_file(root + "/release_agent"), "/usr/lib/vx-agent\n");
                        EXPECT_EQ(vxtest::read_file(root + "/notify_on_release"), "1\n");
                        EXPECT_EQ(cg_install_release_agent(c, "/usr/lib//vx-agent/"), 0);
                        EXPECT_EQ(cg_install_release_agent(c, "/usr/lib/other"), -EEXIST);

                        EXPECT_EQ(cg_uninstall_release_agent(c), 0);
                        EXPECT_EQ(vxtest::read_file(root + "/release_agent"), "\n");
                        EXPECT_EQ(vxtest::read_file(root + "/notify_on_release"), "0\n");

                        EXPECT_EQ(cg_install_release_agent("name=missing_x", "/a"), -ENOENT);
                },
                {.before_join =
                         [&] {
                                 ASSERT_EQ(mount("tmpfs", "/sys/fs/cgroup", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                                                 "mode=0755"),
                                           0);
                                 vxtest::make_dir("/sys/fs/cgroup/vexmora");
                                 vxtest::make_dir(root);
                                 if (mount("cgroup", root.c_str(), "cgroup", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                                           ("none,name=" + name).c_str()) < 0)
                                         throw vxtest::CgroupMountRefused("cannot mount a named cgroup v1 hierarchy");
                         },
                 .in_namespace = [] {}});

        with_layout(Layout::Full, [] {
                EXPECT_EQ(cg_install_release_agent(V, "/a"), -EOPNOTSUPP);
                EXPECT_EQ(cg_uninstall_release_agent(V), -EOPNOTSUPP);
        });
}

TEST(CGroupSetup, WeightsAndShares) {
        using Parse = int (*)(const char *, uint64_t *);
        constexpr uint64_t unset = UINT64_MAX;
        struct {
                Parse parse;
                const char *text;
                int r;
                uint64_t value;
        } cases[] = {
                {cg_weight_parse, "", 0, unset},
                {cg_weight_parse, "1", 0, 1},
                {cg_weight_parse, "10000", 0, 10000},
                {cg_weight_parse, "0x10", 0, 16},
                {cg_weight_parse, "0", -ERANGE, 0},
                {cg_weight_parse, "10001", -ERANGE, 0},
                {cg_weight_parse, "idle", -EINVAL, 0},
                {cg_weight_parse, "-1", -ERANGE, 0},
                {cg_cpu_weight_parse, "idle", 0, 0},
                {cg_cpu_weight_parse, "", 0, unset},
                {cg_cpu_weight_parse, "100", 0, 100},
                {cg_cpu_weight_parse, "0", -ERANGE, 0},
                {cg_cpu_shares_parse, "", 0, unset},
                {cg_cpu_shares_parse, "2", 0, 2},
                {cg_cpu_shares_parse, "262144", 0, 262144},
                {cg_cpu_shares_parse, "1", -ERANGE, 0},
                {cg_cpu_shares_parse, "262145", -ERANGE, 0},
                {cg_blkio_weight_parse, "", 0, unset},
                {cg_blkio_weight_parse, "10", 0, 10},
                {cg_blkio_weight_parse, "1000", 0, 1000},
                {cg_blkio_weight_parse, "9", -ERANGE, 0},
                {cg_blkio_weight_parse, "1001", -ERANGE, 0},
                {cg_blkio_weight_parse, "x", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<uint64_t> v;
                EXPECT_EQ(c.parse(c.text, v.put()), c.r) << c.text;
                EXPECT_TRUE(v.after(c.r, c.value)) << c.text;
        }
}

// The layout wanted at boot: the running one decides when there is one, else the kernel command line and the
// controllers v1 hierarchies already hold. Each question is asked in a new thread: the answers are kept per thread.
TEST(CGroupSetup, LayoutWanted) {
        const char *in_use = "#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpu\t3\t1\t1\nmemory\t0\t5\t1\n";
        const char *free_ = "#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpu\t0\t1\t1\nmemory\t0\t5\t1\n";
        struct {
                Layout layout;
                const char *cmdline, *cgroups;
                bool unified, hybrid, legacy, legacy_enabled, legacy_forced;
        } cases[] = {
                {Layout::Full, "vexmora.unified_cgroup_hierarchy=0", in_use, true, false, false, true, false},
                {Layout::Hybrid, "vexmora.unified_cgroup_hierarchy=1", free_, false, true, true, false, false},
                {Layout::TmpfsOnly, "", free_, true, true, true, false, false},
                {Layout::TmpfsOnly, "", in_use, false, true, true, false, false},
                {Layout::TmpfsOnly, "vexmora.unified_cgroup_hierarchy=0", free_, true, true, true, true, false},
                {Layout::TmpfsOnly, "vexmora.unified_cgroup_hierarchy=0 VEXMORA_CGROUP_ENABLE_LEGACY_FORCE", free_,
                 false, true, true, true, true},
                {Layout::TmpfsOnly, "vexmora.unified_cgroup_hierarchy=0 VEXMORA_CGROUP_ENABLE_LEGACY_FORCE=no", free_,
                 true, true, true, true, false},
                {Layout::TmpfsOnly, "vexmora.unified-cgroup-hierarchy", in_use, true, true, true, false, false},
                {Layout::TmpfsOnly, "cgroup_no_v1=all", in_use, true, true, true, false, false},
                {Layout::TmpfsOnly, "cgroup_no_v1=memory", in_use, false, true, true, false, false},
                {Layout::TmpfsOnly, "vexmora.legacy_vexmora_cgroup_controller", free_, true, false, true, false, false},
                {Layout::TmpfsOnly, "vexmora.legacy_vexmora_cgroup_controller=0", free_, true, true, true, false,
                 false},
                // Lines that say nothing: disabled, unknown to us, too short, a comment.
                {Layout::TmpfsOnly, "", "cpu\t3\t1\t0\nnet_cls\t5\t1\t1\ncpu 3\n#cpu\t3\t1\t1\n", true, true, true,
                 false, false},
        };
        for (Layout layout : {Layout::Full, Layout::Hybrid, Layout::TmpfsOnly})
                with_layout(layout, [&] {
                        for (const auto &c : cases) {
                                if (c.layout != layout)
                                        continue;
                                SCOPED_TRACE(std::string(c.cmdline) + " / " + c.cgroups);
                                ASSERT_EQ(setenv("VEXMORA_PROC_CMDLINE", c.cmdline, 1), 0);
                                FakeFile cgroups("/proc/cgroups", c.cgroups);
                                std::thread([&] {
                                        EXPECT_EQ(cg_is_unified_wanted(), c.unified);
                                        EXPECT_EQ(cg_is_hybrid_wanted(), c.hybrid);
                                        EXPECT_EQ(cg_is_legacy_wanted(), c.legacy);
                                        EXPECT_EQ(cg_is_legacy_enabled(), c.legacy_enabled);
                                        EXPECT_EQ(cg_is_legacy_force_enabled(), c.legacy_forced);

                                        // The first answers stay for the thread's life.
                                        ASSERT_EQ(setenv("VEXMORA_PROC_CMDLINE",
                                                         c.unified ? "VEXMORA_CGROUP_ENABLE_LEGACY_FORCE "
                                                                     "vexmora.unified_cgroup_hierarchy=0 "
                                                                     "vexmora.legacy_vexmora_cgroup_controller=1"
                                                                   : "vexmora.unified_cgroup_hierarchy",
                                                         1),
                                                  0);
                                        EXPECT_EQ(cg_is_unified_wanted(), c.unified);
                                        EXPECT_EQ(cg_is_hybrid_wanted(), c.hybrid);
                                }).join();
                        }
                });
}

} // namespace

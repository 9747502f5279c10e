// The file-system restriction on a whole machine, whose kernel runs the BPF LSM: file opens of processes in a
// cgroup against its entry of the LSM program's map, on local file systems and on qemu's 9p export.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/landlock.h>

#include <string>
#include <vector>

#include "bpf-restrict-fs.h"
#include "cgroup-child.h"
#include "cgroup.h"
#include "context-unit.h"
#include "log-capture.h"
#include "manager.h"
#include "mount-util.h"
#include "sandbox.h"
#include "set.h"
#include "stat-util.h"
#include "temp-dir.h"

namespace {

constexpr ManagerTestRunFlags kMinimal =
        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// 0 or the errno of opening path from the cgroup, as an exit status (255: could not run). With landlocked, the
// opening process first gives up reading files through Landlock (254, 253: could not).
int open_from(const std::string &cgroup, const std::string &path, bool landlocked = false) {
        return vxtest::run_in_cgroup(cgroup, [&] {
                if (landlocked) {
                        struct landlock_ruleset_attr attr = {};
                        attr.handled_access_fs = LANDLOCK_ACCESS_FS_READ_FILE;
                        int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
                        if (ruleset < 0)
                                return 254;
                        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
                            syscall(SYS_landlock_restrict_self, ruleset, 0) < 0)
                                return 253;
                        close(ruleset);
                }
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                        return errno;
                close(fd);
                return 0;
        });
}

// In a sandbox: a manager with the restriction's program attached, a unit whose cgroup gets an entry, and a
// cgroup without one.
struct Restriction {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        Unit *u = nullptr;
        int map = -1;
        uint64_t id = 0;
        const std::string cgroup = "/sys/fs/cgroup/vx-restrict-fs", other = "/sys/fs/cgroup/vx-restrict-fs-other";

        void set_up() {
                // The guest's init leaves securityfs unmounted: mount it in the sandbox's own mount namespace.
                if (access("/sys/kernel/security/lsm", F_OK) < 0) {
                        ASSERT_EQ(mount("securityfs", "/sys/kernel/security", "securityfs", 0, nullptr), 0)
                                << strerror(errno);
                }
                bool supported = false;
                std::string probe = vxtest::capture_log([&] { supported = bpf_restrict_fs_supported(true); });
                ASSERT_TRUE(supported) << probe;

                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kMinimal, &m), 0);
                vxtest::ContextUnit *cu = vxtest::make_context_unit(m, "fs.service");
                ASSERT_NE(cu, nullptr);
                u = &cu->meta;
                EXPECT_EQ(bpf_restrict_fs_map_fd(u), -ENOMEDIUM);
                ASSERT_EQ(bpf_restrict_fs_setup(m), 0);
                map = bpf_restrict_fs_map_fd(u);
                ASSERT_GE(map, 0);

                ASSERT_EQ(mkdir(cgroup.c_str(), 0755), 0);
                ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
                ASSERT_GE(unit_set_cgroup_path(u, "/vx-restrict-fs"), 0);
                struct stat st;
                ASSERT_EQ(stat(cgroup.c_str(), &st), 0);
                id = st.st_ino;
        }
        ~Restriction() {
                manager_free(m);
                (void) rmdir(cgroup.c_str());
                (void) rmdir(other.c_str());
        }
};

TEST(VmBpfRestrictFs, OpensFollowTheCgroupEntry) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                Restriction rf;
                ASSERT_NO_FATAL_FAILURE(rf.set_up());
                const std::string &cgroup = rf.cgroup, &other = rf.other;
                Unit *u = rf.u;
                const int map = rf.map;
                const uint64_t id = rf.id;

                vxtest::TempDir dir{"vm-restrict-fs"};
                std::string shm = dir / "shm";
                ASSERT_EQ(mkdir(shm.c_str(), 0755), 0);
                ASSERT_EQ(mount("tmpfs", shm.c_str(), "tmpfs", 0, nullptr), 0);
                std::string on_tmpfs = shm + "/f";
                ASSERT_EQ(close(open(on_tmpfs.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
                const std::string on_proc = "/proc/self/stat", on_sysfs = "/sys/kernel/uevent_seqnum";

                struct Case {
                        const char *what;
                        bool allow;
                        std::vector<const char *> names;
                        int tmpfs, sysfs, proc;
                };
                const Case cases[] = {
                        {"allow tmpfs sysfs", true, {"tmpfs", "sysfs"}, 0, 0, EPERM},
                        {"allow tmpfs", true, {"tmpfs"}, 0, EPERM, EPERM},
                        {"deny proc", false, {"proc"}, 0, 0, EPERM},
                        {"unknown name skipped", false, {"nosuchfs", "tmpfs"}, EPERM, 0, 0},
                        {"empty allow list", true, {}, EPERM, EPERM, EPERM},
                };
                for (const Case &c : cases) {
                        Set *names = nullptr;
                        for (const char *n : c.names)
                                ASSERT_GE(set_put_strdup(&names, n), 0);
                        int r = -1;
                        std::string log =
                                vxtest::capture_log([&] { r = bpf_restrict_fs_update(names, id, map, c.allow); });
                        set_free_free(names);
                        EXPECT_EQ(r, 0) << c.what;
                        if (std::string(c.what) == "unknown name skipped") {
                                EXPECT_LOGGED(log, "bpf-restrict-fs: Invalid filesystem name 'nosuchfs', ignoring.");
                        }
                        EXPECT_EQ(open_from(cgroup, on_tmpfs), c.tmpfs) << c.what;
                        EXPECT_EQ(open_from(cgroup, on_sysfs), c.sysfs) << c.what;
                        EXPECT_EQ(open_from(cgroup, on_proc), c.proc) << c.what;
                        // A cgroup without entry opens everything.
                        EXPECT_EQ(open_from(other, on_proc), 0) << c.what;
                }

                // A failed update leaves the entry as it was.
                Set *names = nullptr;
                ASSERT_GE(set_put_strdup(&names, "proc"), 0);
                std::string log =
                        vxtest::capture_log([&] { EXPECT_LT(bpf_restrict_fs_update(names, id, -1, false), 0); });
                set_free_free(names);
                EXPECT_LOGGED(log, "bpf-restrict-fs: Error populating BPF map");
                EXPECT_EQ(open_from(cgroup, on_tmpfs), EPERM);

                // A refusal by a security module that runs before this one (Landlock, first in the kernel's
                // order) comes back unchanged, whether the entry would let the open pass or refuse it itself.
                Set *deny_proc = nullptr;
                ASSERT_GE(set_put_strdup(&deny_proc, "proc"), 0);
                EXPECT_EQ(bpf_restrict_fs_update(deny_proc, id, map, false), 0);
                set_free_free(deny_proc);
                EXPECT_EQ(open_from(cgroup, on_tmpfs), 0);
                EXPECT_EQ(open_from(cgroup, on_proc), EPERM);
                EXPECT_EQ(open_from(cgroup, on_tmpfs, true), EACCES);
                EXPECT_EQ(open_from(cgroup, on_proc, true), EACCES);

                // Pruning removes the entry.
                unit_get_cgroup_runtime(u)->cgroup_id = id;
                EXPECT_EQ(bpf_restrict_fs_cleanup(u), 0);
                EXPECT_EQ(open_from(cgroup, on_proc), 0);
                EXPECT_EQ(bpf_restrict_fs_cleanup(u), 0);

                ASSERT_EQ(umount2(shm.c_str(), MNT_DETACH), 0);
        });
}

// qemu's 9p export, a host directory reached through the machine's transport: the restriction knows it by its
// own name, "@network" (the well-known network file systems) does not hold it, and the checks for a network file
// system do not count it as one either.
TEST(VmBpfRestrictFs, NinePExportByItsNameNotAsNetwork) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::make_dir("/tmp/share");
                ASSERT_EQ(mount("vx.share", "/tmp/share", "9p", MS_RDONLY, "trans=virtio,version=9p2000.L"), 0)
                        << strerror(errno);
                const std::string on_9p = "/tmp/share/hello";
                EXPECT_EQ(vxtest::read_file(on_9p), "shared\n");
                OwnedFd fd{open(on_9p.c_str(), O_RDONLY | O_CLOEXEC)};
                ASSERT_TRUE(fd) << strerror(errno);
                EXPECT_EQ(fd_is_network_fs(fd.get()), 0);
                EXPECT_EQ(path_is_network_fs_harder_at(AT_FDCWD, "/tmp/share"), 0);

                Restriction rf;
                ASSERT_NO_FATAL_FAILURE(rf.set_up());
                // RestrictFileSystems= as a deny list ("~…") or an allow list of its words.
                const struct {
                        const char *setting;
                        bool deny;
                        std::vector<const char *> words;
                        int open;
                } rows[] = {
                        {"~@network", true, {"@network"}, 0},
                        {"@network", false, {"@network"}, EPERM},
                        // The dictionary names it as the kernel's magic numbers do, not by its mount type "9p".
                        {"~v9fs", true, {"v9fs"}, EPERM},
                        {"v9fs @network", false, {"v9fs", "@network"}, 0},
                };
                for (const auto &row : rows) {
                        SCOPED_TRACE(row.setting);
                        const bool deny = row.deny;
                        Set *names = nullptr;
                        for (const char *word : row.words)
                                ASSERT_EQ(bpf_restrict_fs_parse_filesystem(word, &names,
                                                                           deny ? FILESYSTEM_PARSE_INVERT
                                                                                : FILESYSTEM_PARSE_ALLOW_LIST,
                                                                           "fs.service", "fs.service", 1),
                                          0);
                        EXPECT_EQ(bpf_restrict_fs_update(names, rf.id, rf.map, !deny), 0);
                        set_free_free(names);
                        EXPECT_EQ(open_from(rf.cgroup, on_9p), row.open);
                        EXPECT_EQ(open_from(rf.other, on_9p), 0);
                }
                ASSERT_EQ(umount2("/tmp/share", MNT_DETACH), 0);
        });
}

} // namespace

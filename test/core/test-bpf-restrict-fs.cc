// The file-system restriction: the words of the setting, and file opens of processes in a scratch cgroup
// against its entry of the LSM program's map.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bpf-restrict-fs.h"
#include "cgroup-child.h"
#include "cgroup-sandbox.h"
#include "cgroup.h"
#include "context-unit.h"
#include "log-capture.h"
#include "manager.h"
#include "set.h"
#include "temp-dir.h"

namespace {

using vxtest::Layout;

std::vector<std::string> sorted(Set *s) {
        std::vector<std::string> v;
        for (const char *n : set_items<const char *>(s))
                v.emplace_back(n);
        std::sort(v.begin(), v.end());
        return v;
}

TEST(BpfRestrictFsParse, WordsBuildTheSet) {
        constexpr auto allow = FILESYSTEM_PARSE_ALLOW_LIST, invert = FILESYSTEM_PARSE_INVERT;
        Set *s = nullptr;
        ASSERT_EQ(bpf_restrict_fs_parse_filesystem("ext4", &s, allow, "u.service", "f", 1), 0);
        ASSERT_EQ(bpf_restrict_fs_parse_filesystem("tmpfs", &s, allow, "u.service", "f", 1), 0);
        ASSERT_EQ(bpf_restrict_fs_parse_filesystem("tmpfs", &s, allow, "u.service", "f", 1), 0);
        EXPECT_EQ(sorted(s), (std::vector<std::string>{"ext4", "tmpfs"}));
        // "~ext4" for an allow list takes it out again.
        ASSERT_EQ(bpf_restrict_fs_parse_filesystem("ext4", &s, allow | invert, "u.service", "f", 1), 0);
        EXPECT_EQ(sorted(s), (std::vector<std::string>{"tmpfs"}));
        set_free_free(s);

        // A deny list ("~@network") takes a group's members; a plain word there takes one out again.
        s = nullptr;
        ASSERT_EQ(bpf_restrict_fs_parse_filesystem("@network", &s, invert, "u.service", "f", 1), 0);
        EXPECT_TRUE(set_contains(s, "nfs4"));
        EXPECT_TRUE(set_contains(s, "cifs"));
        ASSERT_EQ(bpf_restrict_fs_parse_filesystem("nfs4", &s, FilesystemParseFlags(0), "u.service", "f", 1), 0);
        EXPECT_FALSE(set_contains(s, "nfs4"));
        EXPECT_TRUE(set_contains(s, "cifs"));
        set_free_free(s);
}

TEST(BpfRestrictFsParse, UnknownGroupLevel) {
        for (bool log : {true, false}) {
                Set *s = nullptr;
                int r = -1;
                std::string out = vxtest::capture_log([&] {
                        log_set_max_level(LOG_INFO);
                        r = bpf_restrict_fs_parse_filesystem("@nosuchgroup", &s,
                                                             log ? FILESYSTEM_PARSE_LOG : FilesystemParseFlags(0),
                                                             "u.service", "u.service", 7);
                });
                EXPECT_EQ(r, 0);
                EXPECT_EQ(s, nullptr);
                EXPECT_EQ(out.find("bpf-restrict-fs: Unknown filesystem group, ignoring: @nosuchgroup") !=
                                  std::string::npos,
                          log)
                        << out;
        }
}

constexpr ManagerTestRunFlags kMinimal =
        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// 0 or the errno of opening path from the cgroup, as an exit status (255: could not run).
int open_from(const std::string &cgroup, const std::string &path) {
        return vxtest::run_in_cgroup(cgroup, [&] {
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                        return errno;
                close(fd);
                return 0;
        });
}

struct BpfRestrictFsTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        ~BpfRestrictFsTest() override { manager_free(m); }
};

TEST_F(BpfRestrictFsTest, OpensFollowTheCgroupEntry) {
        vxtest::with_layout(Layout::Full, [&] {
                if (mount("securityfs", "/sys/kernel/security", "securityfs", 0, nullptr) < 0)
                        GTEST_SKIP() << "no securityfs: " << strerror(errno);
                bool supported = false;
                std::string probe = vxtest::capture_log([&] { supported = bpf_restrict_fs_supported(true); });
                if (!supported)
                        GTEST_SKIP() << "BPF LSM not usable here: " << probe;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kMinimal, &m), 0);
                vxtest::ContextUnit *cu = vxtest::make_context_unit(m, "fs.service");
                ASSERT_NE(cu, nullptr);
                Unit *u = &cu->meta;
                EXPECT_EQ(bpf_restrict_fs_map_fd(u), -ENOMEDIUM);
                ASSERT_EQ(bpf_restrict_fs_setup(m), 0);
                int map = bpf_restrict_fs_map_fd(u);
                ASSERT_GE(map, 0);

                ASSERT_GE(unit_set_cgroup_path(u, "/fs.service"), 0);
                std::string cgroup = "/sys/fs/cgroup/fs.service", other = "/sys/fs/cgroup/other";
                ASSERT_EQ(mkdir(cgroup.c_str(), 0755), 0);
                ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
                struct stat st;
                ASSERT_EQ(stat(cgroup.c_str(), &st), 0);
                uint64_t id = st.st_ino;

                vxtest::TempDir dir{"bpf-restrict-fs"}; // on the machine's ext4
                std::string on_ext4 = dir.file("f", "x"), shm = dir / "shm";
                ASSERT_EQ(mkdir(shm.c_str(), 0755), 0);
                ASSERT_EQ(mount("tmpfs", shm.c_str(), "tmpfs", 0, nullptr), 0);
                std::string on_tmpfs = shm + "/f";
                ASSERT_EQ(close(open(on_tmpfs.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
                const std::string on_proc = "/proc/self/stat";

                struct Case {
                        const char *what;
                        bool allow;
                        std::vector<const char *> names;
                        int ext4, tmpfs, proc;
                };
                const Case cases[] = {
                        {"allow ext4 tmpfs", true, {"ext4", "tmpfs"}, 0, 0, EPERM},
                        {"allow tmpfs", true, {"tmpfs"}, EPERM, 0, EPERM},
                        {"deny proc", false, {"proc"}, 0, 0, EPERM},
                        {"unknown name skipped", false, {"nosuchfs", "tmpfs"}, 0, EPERM, 0},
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
                        EXPECT_EQ(open_from(cgroup, on_ext4), c.ext4) << c.what;
                        EXPECT_EQ(open_from(cgroup, on_tmpfs), c.tmpfs) << c.what;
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

                // Pruning removes the entry.
                unit_get_cgroup_runtime(u)->cgroup_id = id;
                EXPECT_EQ(bpf_restrict_fs_cleanup(u), 0);
                EXPECT_EQ(open_from(cgroup, on_proc), 0);
                EXPECT_EQ(bpf_restrict_fs_cleanup(u), 0);
                ASSERT_EQ(umount2(shm.c_str(), MNT_DETACH), 0);
        });
}

} // namespace

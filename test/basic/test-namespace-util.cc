// Namespaces: the name and flag table, opening, comparing and entering namespaces of real processes,
// making user and network namespaces without leaving a child behind, forking into another
// namespace, ID-mapped mounts, and the user-namespace helpers.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "fd-util.h"
#include "files.h"
#include "live-child.h"
#include "namespace-util.h"
#include "pidref.h"
#include "poisoned.h"
#include "process-util.h"
#include "sandbox.h"

namespace {

ino_t ns_inode(const std::string &path) {
        struct stat st = {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_ino;
}

ino_t fd_inode(int fd) {
        struct stat st = {};
        EXPECT_EQ(fstat(fd, &st), 0);
        return st.st_ino;
}

bool no_children_left() {
        return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

void skip_unless_root() {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
}

} // namespace

TEST(NamespaceInfo, TableNamesAndFlags) {
        struct {
                NamespaceType type;
                const char *name, *path;
                unsigned flag;
                uint64_t inode;
        } rows[] = {
                {NAMESPACE_CGROUP, "cgroup", "ns/cgroup", CLONE_NEWCGROUP, 0xEFFFFFFB},
                {NAMESPACE_IPC, "ipc", "ns/ipc", CLONE_NEWIPC, 0xEFFFFFFF},
                {NAMESPACE_NET, "net", "ns/net", CLONE_NEWNET, 0},
                {NAMESPACE_MOUNT, "mnt", "ns/mnt", CLONE_NEWNS, 0},
                {NAMESPACE_PID, "pid", "ns/pid", CLONE_NEWPID, 0xEFFFFFFC},
                {NAMESPACE_USER, "user", "ns/user", CLONE_NEWUSER, 0xEFFFFFFD},
                {NAMESPACE_UTS, "uts", "ns/uts", CLONE_NEWUTS, 0xEFFFFFFE},
                {NAMESPACE_TIME, "time", "ns/time", CLONE_NEWTIME, 0xEFFFFFFA},
        };
        static_assert(ELEMENTSOF(rows) == _NAMESPACE_TYPE_MAX);
        for (auto r : rows) {
                const NamespaceInfo &i = namespace_info[r.type];
                EXPECT_STREQ(i.proc_name, r.name);
                EXPECT_STREQ(i.proc_path, r.path);
                EXPECT_EQ(i.clone_flag, r.flag);
                EXPECT_EQ(i.root_inode, r.inode);
                EXPECT_STREQ(namespace_single_flag_to_string(r.flag), r.name);
        }
        EXPECT_EQ(namespace_info[_NAMESPACE_TYPE_MAX].proc_name, nullptr);
        EXPECT_EQ(namespace_single_flag_to_string(CLONE_NEWNS | CLONE_NEWNET), nullptr);
        EXPECT_EQ(namespace_single_flag_to_string(0), nullptr);
}

TEST(NamespaceFlags, FromAndToNameLists) {
        struct {
                const char *text;
                int result;
                unsigned long flags;
        } from[] = {
                {"mnt net", 0, CLONE_NEWNS | CLONE_NEWNET},
                {"  time\tcgroup  ", 0, CLONE_NEWTIME | CLONE_NEWCGROUP},
                {"", 0, 0},
                {"mount", -EINVAL, 0},
                {"net bogus", -EINVAL, 0},
        };
        for (auto f : from) {
                unsigned long got = 0xdead;
                EXPECT_EQ(namespace_flags_from_string(f.text, &got), f.result) << f.text;
                EXPECT_EQ(got, f.result == 0 ? f.flags : 0xdead) << f.text;
        }

        struct {
                unsigned long flags;
                const char *text;
        } to[] = {
                {CLONE_NEWPID | CLONE_NEWCGROUP, "cgroup pid"},
                {0x7E020080UL, "cgroup ipc net mnt pid user uts time"},
                {CLONE_NEWNS | CLONE_VM, "mnt"},
                {0, nullptr},
        };
        for (auto t : to) {
                OwnedStr s;
                ASSERT_EQ(namespace_flags_to_string(t.flags, s.put()), 0);
                EXPECT_STREQ(s.get(), t.text);
        }
}

TEST(Namespace, OpenCompareAndInit) {
        OwnedFd uts{namespace_open_by_type(NAMESPACE_UTS)};
        ASSERT_TRUE(uts) << strerror(-uts.get());
        EXPECT_EQ(is_our_namespace(uts.get(), NAMESPACE_UTS), 1);
        EXPECT_EQ(is_our_namespace(uts.get(), _NAMESPACE_TYPE_INVALID), 1);
        EXPECT_EQ(is_our_namespace(uts.get(), NAMESPACE_IPC), -EUCLEAN);
        OwnedFd file{open("/proc/self/status", O_RDONLY | O_CLOEXEC)};
        EXPECT_LT(is_our_namespace(file.get(), NAMESPACE_UTS), 0);

        EXPECT_EQ(in_same_namespace(0, 0, NAMESPACE_NET), 1);
        EXPECT_EQ(namespace_is_init(NAMESPACE_NET), -EBADR);
        EXPECT_EQ(namespace_is_init(NAMESPACE_MOUNT), -EBADR);

        // A process in a network namespace of its own differs in that one only.
        vxtest::LiveChild child([] {
                if (unshare(CLONE_NEWNET) < 0)
                        _exit(1);
        });
        EXPECT_EQ(in_same_namespace(0, child.pid(), NAMESPACE_NET), 0);
        EXPECT_EQ(in_same_namespace(child.pid(), 0, NAMESPACE_UTS), 1);

        int pidns = -1, mntns = -1, netns = -1, userns = -1, root = -1;
        ASSERT_EQ(namespace_open(child.pid(), &pidns, &mntns, &netns, &userns, &root), 0);
        OwnedFd a{pidns}, b{mntns}, c{netns}, d{userns}, e{root};
        std::string proc = "/proc/" + std::to_string(child.pid()) + "/";
        EXPECT_EQ(fd_inode(netns), ns_inode(proc + "ns/net"));
        EXPECT_EQ(fd_inode(mntns), ns_inode(proc + "ns/mnt"));
        EXPECT_EQ(is_our_namespace(netns, NAMESPACE_NET), 0);
        EXPECT_EQ(is_our_namespace(userns, NAMESPACE_USER), 1);
        EXPECT_EQ(fd_inode(root), ns_inode("/"));

        // A process gone by then: nothing is handed out.
        PidRef gone = PIDREF_NULL;
        ASSERT_EQ(pidref_set_pid(&gone, child.pid()), 0);
        PidRefGuard g{&gone};
        child.reap();
        vxtest::Poisoned<int> p;
        EXPECT_LT(pidref_namespace_open(&gone, p.put(), nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_TRUE(p.untouched());
}

TEST(Namespace, InitialUserNamespaceAndSingleUser) {
        skip_unless_root();
        if (ns_inode("/proc/self/ns/user") != 0xEFFFFFFD)
                GTEST_SKIP() << "not in the initial user namespace";
        EXPECT_EQ(namespace_is_init(NAMESPACE_USER), 1);
        EXPECT_FALSE(userns_has_single_user());

        std::string r = vxtest::in_fork([] {
                FORK_CHECK(unshare(CLONE_NEWUSER) == 0);
                FORK_CHECK(namespace_is_init(NAMESPACE_USER) == 0);
                FORK_CHECK(!userns_has_single_user()); // nothing mapped yet
                return std::string();
        });
        EXPECT_EQ(r, "");
        r = vxtest::in_fork([] {
                FORK_CHECK(detach_mount_namespace_harder(0, 0) == 0);
                OwnedFd userns{userns_acquire("0 0 1\n", "0 0 1\n")};
                FORK_CHECK(userns.get() >= 0);
                FORK_CHECK(setns(userns.get(), CLONE_NEWUSER) == 0);
                FORK_CHECK(userns_has_single_user());
                return std::string();
        });
        EXPECT_EQ(r, "");
}

TEST(Namespace, AcquireLeavesNoChildBehind) {
        skip_unless_root();
        OwnedFd userns{userns_acquire("0 100000 1000\n", "0 200000 10\n")};
        ASSERT_TRUE(userns) << strerror(-userns.get());
        EXPECT_TRUE(no_children_left());
        EXPECT_EQ(is_our_namespace(userns.get(), NAMESPACE_USER), 0);
        EXPECT_EQ(is_our_namespace(userns.get(), NAMESPACE_NET), -EUCLEAN);

        OwnedFd empty{userns_acquire_empty()}, net{netns_acquire()};
        ASSERT_TRUE(empty);
        ASSERT_TRUE(net);
        EXPECT_TRUE(no_children_left());
        EXPECT_EQ(is_our_namespace(net.get(), NAMESPACE_NET), 0);
        EXPECT_NE(fd_inode(empty.get()), fd_inode(userns.get()));

        // A map the kernel refuses: the helper is still reaped.
        OwnedFd bad{userns_acquire("not a map\n", "0 0 1\n")};
        EXPECT_FALSE(bad);
        EXPECT_TRUE(no_children_left());
}

TEST(Namespace, EnterOwnUserNamespaceAndDetach) {
        skip_unless_root();
        std::string r = vxtest::in_fork([] {
                OwnedFd userns{namespace_open_by_type(NAMESPACE_USER)};
                FORK_CHECK(userns.get() >= 0);
                // Joining our own user namespace would be refused: the step is skipped.
                FORK_CHECK(namespace_enter(-1, -1, -1, userns.get(), -1) == 0);
                ino_t before = ns_inode("/proc/self/ns/mnt");
                FORK_CHECK(detach_mount_namespace() == 0);
                FORK_CHECK(ns_inode("/proc/self/ns/mnt") != before);
                return std::string();
        });
        EXPECT_EQ(r, "");
        EXPECT_EQ(detach_mount_namespace_harder((uid_t) -1, 0), -EINVAL);
}

TEST(Namespace, ForkIntoAnotherNamespacePassesTheInnerStatus) {
        skip_unless_root();
        vxtest::LiveChild holder([] {
                if (unshare(CLONE_NEWNET | CLONE_NEWUTS) < 0 || sethostname("vx-inner", 8) < 0)
                        _exit(1);
        });
        int netns = -1;
        ASSERT_EQ(namespace_open(holder.pid(), nullptr, nullptr, &netns, nullptr, nullptr), 0);
        OwnedFd net{netns};
        ino_t want = fd_inode(net.get());

        for (int status : {0, 7}) {
                pid_t pid = 0;
                int r = namespace_fork("(test-outer)", "(test-inner)", nullptr, 0, (ForkFlags) 0, -1, -1, net.get(), -1,
                                       -1, &pid);
                if (r == 0) {
                        struct stat st;
                        bool inside = stat("/proc/self/ns/net", &st) == 0 && st.st_ino == want;
                        _exit(inside ? status : 99);
                }
                ASSERT_EQ(r, 1);
                EXPECT_EQ(wait_for_terminate_and_check("(test-outer)", pid, (WaitFlags) 0), status);
        }
}

TEST(Namespace, LeaderOfANamespace) {
        skip_unless_root();
        vxtest::run_in_child([] {
                ASSERT_EQ(unshare(CLONE_NEWNET), 0);
                vxtest::LiveChild grandchild;
                pid_t leader = 0;
                EXPECT_EQ(namespace_get_leader(grandchild.pid(), NAMESPACE_NET, &leader), 0);
                EXPECT_EQ(leader, getpid());
        });
}

TEST(Namespace, IdmappingOnTmpfs) {
        skip_unless_root();
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::mkdir_mount_tmpfs("/tmp/idmap");
                EXPECT_EQ(is_idmapping_supported("/tmp/idmap"), 1);
                EXPECT_EQ(is_idmapping_supported("/tmp/idmap/missing"), -ENOENT);
                EXPECT_TRUE(no_children_left());
        });
}

TEST(ParseUsernsUidRange, Table) {
        struct {
                const char *text;
                int result;
                uid_t shift, range;
        } cases[] = {
                {"1000", 0, 1000, 65536},
                {"1000:10", 0, 1000, 10},
                {"4294901760:65535", 0, 4294901760U, 65535},
                {"4294901760:65536", -EINVAL, 0, 0},
                {"1000:0", -EINVAL, 0, 0},
                {"1000:x", -EINVAL, 0, 0},
                {"x:10", -EINVAL, 0, 0},
                {"4294967295", -ENXIO, 0, 0},
        };
        for (auto c : cases) {
                vxtest::Poisoned<uid_t> shift, range;
                int r = parse_userns_uid_range(c.text, shift.put(), range.put());
                EXPECT_EQ(r, c.result) << c.text;
                if (c.result == 0) {
                        EXPECT_EQ(shift.get(), c.shift) << c.text;
                        EXPECT_EQ(range.get(), c.range) << c.text;
                } else {
                        EXPECT_TRUE(shift.untouched() && range.untouched()) << c.text;
                }
        }
        EXPECT_EQ(parse_userns_uid_range("5", nullptr, nullptr), 0);
}

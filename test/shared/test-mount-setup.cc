// Tests of the API file system mounts.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fd-util.h"
#include "files.h"
#include "log-capture.h"
#include "mount-setup.h"
#include "mountpoint-util.h"
#include "sandbox.h"
#include "seccomp-fault.h"

namespace {

// Checks which paths count as API mount points, then runs the mounting code in sandboxes and
// compares the mounts, links, modes and log lines it leaves. Where a test has to steer the
// kernel's answers, MountServer catches mount calls carrying these flags and a helper thread
// decides each one by a policy. with_empty_cgroup_dir() and with_legacy_layout() prepare the
// environment and then run the test's own code inside it. What the helper thread records is read
// only once the server's scope has closed, because its destructor joins the thread.
constexpr unsigned long kApiFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

TEST(MountPointIsApi, Table) {
        // The rows come in near pairs that pin how far a match reaches. /sys/fs/cgroup covers what
        // is below it but not /sys/fs/cgroupfoo, and /run/host covers /run/host/incoming but not
        // /run/hostname, so a match has to end at a slash. /run is matched alone, as /run/user is
        // neither kind. Doubled and trailing slashes make no difference.
        const struct {
                const char *path;
                bool api, ignore;
        } cases[] = {
                {"/proc", true, false},
                {"/proc/", true, false},
                {"//sys//", true, false},
                {"/dev/shm", true, false},
                {"/sys/fs/cgroup", true, false},
                {"/sys/fs/cgroup/memory", true, false},
                {"/sys/fs/cgroupfoo", false, false},
                {"/sys/firmware/efi/efivars", true, false},
                {"/run", true, false},
                {"/run/user", false, false},
                {"/home", false, false},
                {"/sys/fs/selinux", false, true},
                {"/proc/sys/kernel/random/boot_id", false, true},
                {"/proc/sys/kernel", false, false},
                {"/dev/console", false, true},
                {"/run/host", false, true},
                {"/run/host/incoming", false, true},
                {"/run/hostname", false, false},
        };
        for (const auto &c : cases) {
                // Both functions are asked about each path, so a row also proves that the other
                // one does not claim it.
                EXPECT_EQ(mount_point_is_api(c.path), c.api) << c.path;
                EXPECT_EQ(mount_point_ignore(c.path), c.ignore) << c.path;
        }
}

// How the kernel is made to treat cgroup2 mounts: take them as they are, reject one option with
// EINVAL, or succeed with a mount that cannot be written to.
enum class Cgroup2 { Pass, RefuseRecursiveProt, RefuseNsdelegate, ReadOnly };

// Holds every mount(2) with the API flags for a thread that gives each to answer() (its type, its options)
// and lets the call run when the answer is kSeccompCallContinue.
class MountServer {
      public:
        using Answer = std::function<int64_t(const vxtest::SeccompCall &, const std::string &, const std::string &)>;
        // Starts the thread first and installs the filter second, then hands the listener's number
        // over through a pipe, as it is not known before. A caller has to check error() before
        // relying on the server: after a failure no mount is held.
        explicit MountServer(Answer answer) : answer_(std::move(answer)) {
                int p[2];
                EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
                start_rd_.reset(p[0]);
                start_wr_.reset(p[1]);
                // A seccomp filter is inherited by threads created after it is installed. Started
                // here, the thread stays outside it, so a mount made by answer() cannot end up
                // waiting for the very thread that should answer it.
                thread_ = std::thread([this] { serve(); });
                // Argument 3 of mount(2) is its flags word.
                int l = vxtest::install_seccomp_listener(SYS_mount, 3, kApiFlags);
                if (l < 0) {
                        error_ = -l;
                        // Closing the write end makes the read in serve() return 0 bytes, so the
                        // thread ends and the join below cannot hang.
                        start_wr_.reset();
                        thread_.join();
                        return;
                }
                // The thread uses the bare number; ownership stays here, and the descriptor is
                // closed only after the destructor has joined the thread.
                listener_.reset(l);
                EXPECT_EQ(write(start_wr_.get(), &l, sizeof l), static_cast<ssize_t>(sizeof l));
        }
        // Ends the thread by a mount call that serve() recognizes by its type. The call has to
        // carry kApiFlags and come from a thread under the filter, otherwise it never reaches
        // serve() and the join waits forever; so destroy the server on the thread that built it.
        ~MountServer() {
                if (!thread_.joinable())
                        return;
                (void) mount(nullptr, "/", "vx-stop", kApiFlags, nullptr);
                // From here on nobody answers for the listener, while a seccomp filter cannot be
                // removed again. Mounts with these flags belong inside the server's lifetime.
                thread_.join();
        }
        // A positive errno value, or 0 when the listener is in place.
        int error() const { return error_; }

      private:
        // Thread body: waits for the listener's number, then answers one call per round until the
        // stop call arrives or serving fails.
        void serve() {
                int l;
                if (read(start_rd_.get(), &l, sizeof l) != sizeof l)
                        return;
                for (bool stop = false; !stop;)
                        if (vxtest::serve_seccomp_call(l, [&](const vxtest::SeccompCall &c) {
                                    // The arguments are addresses in the caller's memory. They can
                                    // be read directly because this thread shares its address
                                    // space, and they stay valid because the caller is blocked in
                                    // mount(2) until it gets its answer.
                                    const char *type = reinterpret_cast<const char *>(c.args[2]);
                                    const char *data = reinterpret_cast<const char *>(c.args[4]);
                                    if (type && strcmp(type, "vx-stop") == 0) {
                                            stop = true;
                                            // The stop call fails with an error instead of
                                            // running, so it leaves no mount behind on /.
                                            return int64_t{-ENOENT};
                                    }
                                    // mount(2) allows a null type and null options; answer() takes
                                    // strings, which must not be built from a null pointer.
                                    return answer_(c, type ?: "", data ?: "");
                            }) < 0)
                                return;
        }

        Answer answer_;
        int error_ = 0;
        OwnedFd start_rd_, start_wr_, listener_;
        std::thread thread_;
};

// Answers cgroup2 mounts by the policy and records their options in seen; the others run.
MountServer::Answer cgroup2_policy(Cgroup2 policy, std::vector<std::string> &seen) {
        // seen is held by reference and filled on the server's thread, so it has to be declared
        // before the server and outlive it.
        return [policy, &seen](const vxtest::SeccompCall &c, const std::string &type,
                               const std::string &options) -> int64_t {
                if (type != "cgroup2")
                        return vxtest::kSeccompCallContinue;
                // Recorded before the decision, so refused attempts show up in the list as well.
                seen.push_back(options);
                switch (policy) {
                case Cgroup2::Pass:
                        return vxtest::kSeccompCallContinue;
                case Cgroup2::RefuseRecursiveProt:
                        // Only the attempt naming memory_recursiveprot fails; one with nsdelegate
                        // alone goes through.
                        return options.find("memory_recursiveprot") != std::string::npos ? -EINVAL
                                                                                         : vxtest::kSeccompCallContinue;
                case Cgroup2::RefuseNsdelegate:
                        return options.find("nsdelegate") != std::string::npos ? -EINVAL : vxtest::kSeccompCallContinue;
                case Cgroup2::ReadOnly:
                        // The mount happens, but read-only, as on a kernel that hands out a read-only view.
                        if (mount(reinterpret_cast<const char *>(c.args[0]), reinterpret_cast<const char *>(c.args[1]),
                                  type.c_str(), c.args[3] | MS_RDONLY, options.c_str()) < 0)
                                return -errno;
                        // The held call is not run: the caller is told 0 and finds the mount made
                        // by this thread, which is in the same mount namespace.
                        return 0;
                }
                return vxtest::kSeccompCallContinue;
        };
}

// The result is positive for a mount point; a negative error, such as for a path that does not
// exist, counts as not mounted.
bool is_mount_point(const char *path) {
        return path_is_mount_point_full(path, nullptr, 0) > 0;
}

// A sandbox with private /dev and /run and a cgroup namespace of its own whose /sys/fs/cgroup holds nothing,
// on a machine that boots with the unified hierarchy and is no container unless container names one.
void with_empty_cgroup_dir(const char *container, const std::function<void()> &body) {
        vxtest::SandboxOptions opts;
        // The mounting code creates links, nodes and directories under /dev and /run, so these
        // have to be the sandbox's own.
        opts.private_dev = true;
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                // Options of a cgroup2 mount made in the initial cgroup namespace change the machine's hierarchy.
                if (unshare(CLONE_NEWCGROUP) < 0)
                        GTEST_SKIP() << "no cgroup namespace: " << strerror(errno);
                setenv("VEXMORA_PROC_CMDLINE", "vexmora.unified_cgroup_hierarchy=1", 1);
                setenv("container", container, 1);
                // A mount that is already there would be kept, and the test would see that one
                // instead of what the code under test does.
                if (is_mount_point("/sys/fs/cgroup")) {
                        ASSERT_EQ(umount2("/sys/fs/cgroup", MNT_DETACH), 0) << strerror(errno);
                }
                body();
        });
}

// Each refusal moves the code to a row with fewer options. With nsdelegate refused, the first two
// attempts fail and the third, naming neither option, is mounted. The read-only policy lets each
// attempt succeed, yet each is undone by the writability check, so all three are tried and nothing
// stays.
TEST(MountSetup, Cgroup2FallsBackRowByRow) {
        const struct {
                Cgroup2 policy;
                std::vector<std::string> seen;
                bool mounted;
        } cases[] = {
                {Cgroup2::Pass, {"nsdelegate,memory_recursiveprot"}, true},
                {Cgroup2::RefuseRecursiveProt, {"nsdelegate,memory_recursiveprot", "nsdelegate"}, true},
                {Cgroup2::RefuseNsdelegate, {"nsdelegate,memory_recursiveprot", "nsdelegate", ""}, true},
                {Cgroup2::ReadOnly, {"nsdelegate,memory_recursiveprot", "nsdelegate", ""}, false},
        };
        for (const auto &c : cases) {
                with_empty_cgroup_dir("", [&c] {
                        std::string log;
                        std::vector<std::string> seen;
                        {
                                // The inner scope ends the server before seen is compared. The
                                // thread is joined by then, so the vector is complete and no
                                // longer shared.
                                MountServer server(cgroup2_policy(c.policy, seen));
                                if (server.error())
                                        GTEST_SKIP() << "no seccomp listener: " << strerror(server.error());
                                // Expected to return 0 in each row, even where no cgroup2 mount
                                // survives.
                                log = vxtest::capture_log([] { EXPECT_EQ(mount_setup(false, true), 0); });
                        }
                        EXPECT_EQ(seen, c.seen);
                        EXPECT_EQ(is_mount_point("/sys/fs/cgroup"), c.mounted);
                        if (c.mounted) {
                                // Shows that a real cgroup2 file system is there, not just some
                                // mount.
                                EXPECT_EQ(access("/sys/fs/cgroup/cgroup.procs", F_OK), 0);
                        } else {
                                EXPECT_LOGGED(log, "Mount point '/sys/fs/cgroup' not writable after mounting, undoing");
                        }
                        // What follows the mounts is done too.
                        EXPECT_EQ(vxtest::read_link("/dev/fd"), "/proc/self/fd");
                        EXPECT_EQ(vxtest::mode_of("/run/vexmora/mount-rootfs"), 0555u);
                        EXPECT_EQ(vxtest::mode_of("/run/vexmora/inaccessible/chr"), 0u);
                        EXPECT_TRUE(is_mount_point("/dev/shm"));
                });
        }
}

// The trees of the API mount points as findmnt reads them back.
std::string api_mounts() {
        // One findmnt tree per root, joined in a fixed order, so two results can be compared as
        // plain strings; changed options or an added mount on top show up too.
        std::string all;
        for (const char *p : {"/proc", "/sys", "/dev", "/run"})
                all += vxtest::run_command(std::string("findmnt -J -R -o TARGET,SOURCE,FSTYPE,OPTIONS -M ") + p);
        return all;
}

// The early and the full setup are both repeated on a finished system. A row that mounted again
// over its own mount would add an entry to the tree.
TEST(MountSetup, SecondRunChangesNothing) {
        with_empty_cgroup_dir("", [] {
                ASSERT_EQ(mount_setup(false, true), 0);
                std::string before = api_mounts();
                ASSERT_EQ(mount_setup_early(), 0);
                ASSERT_EQ(mount_setup(false, true), 0);
                EXPECT_EQ(api_mounts(), before);
                // Guards the comparison above: two empty outputs, as from a failing findmnt, would
                // be equal as well.
                EXPECT_NE(before.find("\"/sys/fs/cgroup\""), std::string::npos) << before;
        });
}

// A true first argument makes mount_setup() relabel and report it. The message mentions additional
// files only if a list named some, so a missing directory and one without lists read the same.
TEST(MountSetup, RelabelReportsExtraFiles) {
        const struct {
                const char *list; // NULL: no relabel-extra.d; "": an empty one
                const char *logged;
        } cases[] = {
                {nullptr, "Relabeled /dev/, /dev/shm/, /run/ in "},
                {"", "Relabeled /dev/, /dev/shm/, /run/ in "},
                {"/run/vexmora\n", "Relabeled /dev/, /dev/shm/, /run/, and additional files in "},
        };
        for (const auto &c : cases) {
                with_empty_cgroup_dir("", [&c] {
                        if (c.list)
                                vxtest::make_dirs("/run/vexmora/relabel-extra.d");
                        if (c.list && *c.list)
                                vxtest::write_file("/run/vexmora/relabel-extra.d/a.relabel", c.list);
                        std::string log = vxtest::capture_log([] { EXPECT_EQ(mount_setup(true, true), 0); });
                        EXPECT_LOGGED(log, c.logged);
                        // Holds for each row: the directory was never made, or it is removed once
                        // no list is left in it.
                        EXPECT_FALSE(vxtest::exists("/run/vexmora/relabel-extra.d"));
                });
        }
}

TEST(MountSetup, ContainerSkipsHostOnlyRows) {
        with_empty_cgroup_dir("docker", [] {
                // Cleared first, so that its absence afterwards says something about mount_setup()
                // and not about what the sandbox came with.
                if (is_mount_point("/sys/fs/bpf")) {
                        ASSERT_EQ(umount2("/sys/fs/bpf", MNT_DETACH), 0);
                }
                ASSERT_EQ(mount_setup(false, false), 0);
                EXPECT_FALSE(is_mount_point("/sys/fs/bpf")); // no in-container bit
                // The container still gets its cgroup mount, so the missing bpf mount is a skipped
                // row and not a setup that stopped early.
                EXPECT_TRUE(is_mount_point("/sys/fs/cgroup"));
                // No shared propagation in a container: / stays private as the sandbox made it.
                std::string root = vxtest::run_command("findmnt -n -o PROPAGATION /");
                EXPECT_EQ(root, "private\n");
        });
}

// The counterpart of the container test: the same arguments without a container name turn / from
// private to shared.
TEST(MountSetup, HostMakesRootShared) {
        with_empty_cgroup_dir("", [] {
                ASSERT_EQ(mount_setup(false, false), 0);
                EXPECT_EQ(vxtest::run_command("findmnt -n -o PROPAGATION /"), "shared\n");
        });
}

// Pins the results of mount_one(): 1 for a new mount, a negative errno for a failed row with
// MNT_FATAL, and 0 for a failed row without it, a target already mounted and a row whose condition
// is false. So 0 does not mean that something is mounted.
TEST(MountOne, FatalRowReportsAndOthersDoNot) {
        vxtest::run_in_private_tmp([] {
                vxtest::make_dir("/tmp/target");
                MountPoint fatal = {
                        "tmpfs", "/tmp/target/a", "vx-no-such-fs", nullptr, 0, nullptr, MNT_FATAL | MNT_IN_CONTAINER};
                MountPoint quiet = fatal;
                quiet.mode = MNT_IN_CONTAINER;
                // The kernel answers ENODEV to a file system type it does not know.
                EXPECT_EQ(mount_one(&fatal, false), -ENODEV);
                EXPECT_EQ(mount_one(&quiet, false), 0);
                MountPoint ok = {"tmpfs",
                                 "/tmp/target/b",
                                 "tmpfs",
                                 "mode=0700",
                                 MS_NOSUID,
                                 nullptr,
                                 MNT_IN_CONTAINER | MNT_CHECK_WRITABLE};
                EXPECT_EQ(mount_one(&ok, false), 1);
                EXPECT_EQ(vxtest::mode_of("/tmp/target/b"), 0700u);
                EXPECT_EQ(mount_one(&ok, false), 0); // already there
                MountPoint skipped = ok;
                skipped.where = "/tmp/target/c";
                skipped.condition = [] { return false; };
                EXPECT_EQ(mount_one(&skipped, false), 0);
                // The target directory is not created either, so the condition is evaluated before
                // anything is touched.
                EXPECT_FALSE(vxtest::exists("/tmp/target/c"));
        });
}

// A sandbox whose /sys/fs/cgroup holds nothing and whose kernel lists the controllers of proc_cgroups, in a
// cgroup namespace of its own, booted with cmdline in a container named by container ("" for none). Every
// cgroup and cgroup2 mount gets a tmpfs in its place (the host's controllers are taken by its own
// hierarchies), unless refuse() names an error for its options; mounted() gets "<type> <options>" of each.
void with_legacy_layout(
        const char *container, const char *cmdline, const std::string &proc_cgroups,
        const std::function<int(const std::string &)> &refuse,
        const std::function<void(const std::vector<std::string> &mounted, const std::string &log, int r)> &check,
        bool sleeps_pass_at_once = false) {
        vxtest::SandboxOptions opts;
        // The code under test learns of the controllers from this file, so the layout does not
        // depend on the host's kernel.
        opts.files = {{"/proc/cgroups", proc_cgroups}};
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                if (unshare(CLONE_NEWCGROUP) < 0)
                        GTEST_SKIP() << "no cgroup namespace: " << strerror(errno);
                setenv("VEXMORA_PROC_CMDLINE", cmdline, 1);
                setenv("container", container, 1);
                if (is_mount_point("/sys/fs/cgroup")) {
                        ASSERT_EQ(umount2("/sys/fs/cgroup", MNT_DETACH), 0) << strerror(errno);
                }
                std::vector<std::string> mounted;
                std::string log;
                int r = 0;
                {
                        MountServer server([&](const vxtest::SeccompCall &c, const std::string &type,
                                               const std::string &options) -> int64_t {
                                if (type != "cgroup" && type != "cgroup2")
                                        return vxtest::kSeccompCallContinue;
                                // Noted before refuse() is asked, so a refused mount is listed as
                                // well. A retry with other options makes a second entry.
                                mounted.push_back(type + " " + options);
                                // refuse() returns a positive errno value, or 0 to let the mount
                                // happen; the held call wants it negative.
                                if (int e = refuse(options))
                                        return -e;
                                const char *where = reinterpret_cast<const char *>(c.args[1]);
                                // Mounted by the server's thread at the path the caller asked for.
                                // The caller gets 0 and goes on as if the controller's hierarchy
                                // were there.
                                return mount("tmpfs", where, "tmpfs", 0, "mode=0755") < 0 ? -errno : 0;
                        });
                        if (server.error())
                                GTEST_SKIP() << "no seccomp listener: " << strerror(server.error());
                        // A sleep on the monotonic clock returns at once, having done nothing.
                        if (sleeps_pass_at_once) {
                                ASSERT_EQ(vxtest::install_seccomp_faults(
                                                  {{SYS_clock_nanosleep, 0, 0, UINT64_MAX, CLOCK_MONOTONIC, true}}),
                                          0);
                        }
                        log = vxtest::capture_log([&] { r = mount_cgroup_legacy_controllers(false); });
                }
                // Runs after the server is gone, so the list is final, but still inside the
                // sandbox, where the mounts can be inspected.
                check(mounted, log, r);
        });
}

// Builds the text of /proc/cgroups with tab-separated columns. pids is listed with 0 in its
// enabled column, so each test also has a controller that must be left out; the named ones get 1,
// for example "cpu\t0\t1\t1".
std::string proc_cgroups(std::initializer_list<const char *> enabled) {
        std::string s = "#subsys_name\thierarchy\tnum_cgroups\tenabled\npids\t0\t1\t0\n";
        for (const char *c : enabled)
                s += std::string(c) + "\t0\t1\t1\n";
        return s;
}

// A path that cannot be queried counts as not read-only, so an expectation of true also fails when
// the mount is missing.
bool is_read_only(const char *path) {
        struct statvfs st;
        return statvfs(path, &st) == 0 && (st.f_flag & ST_RDONLY);
}

// The kernel's list has cpuacct before cpu with net_cls between them, yet both must end up in one
// hierarchy named cpu,cpuacct. Refusing xattr forces a second try of the named hierarchy without
// it, and the EBUSY for memory must cost that controller alone.
TEST(CgroupLegacy, ForcedLayoutJoinsPairsAndOutlivesARefusedController) {
        with_legacy_layout(
                "", "vexmora.unified_cgroup_hierarchy=0 VEXMORA_CGROUP_ENABLE_LEGACY_FORCE=1",
                proc_cgroups({"memory", "cpuacct", "net_cls", "cpu"}),
                [](const std::string &options) {
                        if (options == "none,name=vexmora,xattr")
                                return EINVAL;
                        return options == "memory" ? EBUSY : 0;
                },
                [](const std::vector<std::string> &mounted, const std::string &log, int r) {
                        // Still 1 although memory could not be mounted.
                        EXPECT_EQ(r, 1);
                        EXPECT_LOGGED(log,
                                      "Legacy support for cgroup v1 enabled via VEXMORA_CGROUP_ENABLE_LEGACY_FORCE=1.");
                        // Compared as a set, since the order of the mounts is not part of the
                        // contract; the size check below catches a mount attempted twice, which a
                        // set would hide.
                        std::set<std::string> got(mounted.begin(), mounted.end());
                        EXPECT_EQ(got, (std::set<std::string>{"cgroup2 nsdelegate", "cgroup none,name=vexmora,xattr",
                                                              "cgroup none,name=vexmora", "cgroup cpu,cpuacct",
                                                              "cgroup net_cls", "cgroup memory"}));
                        EXPECT_EQ(mounted.size(), got.size());
                        EXPECT_TRUE(is_mount_point("/sys/fs/cgroup/vexmora"));
                        EXPECT_TRUE(is_mount_point("/sys/fs/cgroup/unified"));
                        EXPECT_TRUE(is_mount_point("/sys/fs/cgroup/cpu,cpuacct"));
                        // It was attempted, as the set above shows, but refused.
                        EXPECT_FALSE(is_mount_point("/sys/fs/cgroup/memory"));
                        EXPECT_EQ(vxtest::read_link("/sys/fs/cgroup/cpu"), "cpu,cpuacct");
                        EXPECT_EQ(vxtest::read_link("/sys/fs/cgroup/cpuacct"), "cpu,cpuacct");
                        // net_prio is not in the kernel's list, but its partner is, so its name is
                        // linked to net_cls.
                        EXPECT_EQ(vxtest::read_link("/sys/fs/cgroup/net_prio"), "net_cls");
                        EXPECT_FALSE(vxtest::exists("/sys/fs/cgroup/pids"));
                        // The links are made inside this tmpfs, so it can turn read-only only
                        // after they exist.
                        EXPECT_TRUE(is_read_only("/sys/fs/cgroup"));
                        EXPECT_EQ(vxtest::run_command("findmnt -n -o FSTYPE /sys/fs/cgroup"), "tmpfs\n");
                });
}

// Inside a container the legacy layout is mounted without the force switch and without the message
// about it. Here each pair has one member present, once the first (cpu) and once the second
// (net_prio), and the link goes from the absent name to the present one.
TEST(CgroupLegacy, ContainerMountsWithoutTheForceAndLinksALonePartner) {
        with_legacy_layout(
                "docker", "vexmora.unified_cgroup_hierarchy=0 vexmora.legacy_vexmora_cgroup_controller=1",
                proc_cgroups({"cpu", "net_prio"}), [](const std::string &) { return 0; },
                [](const std::vector<std::string> &mounted, const std::string &log, int r) {
                        EXPECT_EQ(r, 1);
                        EXPECT_EQ(log.find("Legacy"), std::string::npos) << log;
                        std::set<std::string> got(mounted.begin(), mounted.end());
                        // No hybrid layout: the named hierarchy is the service manager's.
                        EXPECT_EQ(got, (std::set<std::string>{"cgroup none,name=vexmora,xattr", "cgroup cpu",
                                                              "cgroup net_prio"}));
                        EXPECT_EQ(vxtest::read_link("/sys/fs/cgroup/cpuacct"), "cpu");
                        EXPECT_EQ(vxtest::read_link("/sys/fs/cgroup/net_cls"), "net_prio");
                        EXPECT_TRUE(is_read_only("/sys/fs/cgroup"));
                });
}

// Its 30 s wait passes at once here.
TEST(CgroupLegacy, AskedForWithoutTheForceOnlyWarnsAndWaits) {
        with_legacy_layout(
                "", "vexmora.unified_cgroup_hierarchy=0", proc_cgroups({"cpu"}), [](const std::string &) { return 0; },
                [](const std::vector<std::string> &mounted, const std::string &log, int r) {
                        // Neither a failure nor a mounted layout: 0 comes with an untouched
                        // /sys/fs/cgroup.
                        EXPECT_EQ(r, 0);
                        EXPECT_LOGGED(log, "Legacy cgroup v1 configured. This will stop being supported soon.\n"
                                           "Will proceed with cgroup v2 after 30 s.\n");
                        EXPECT_TRUE(mounted.empty());
                        EXPECT_FALSE(is_mount_point("/sys/fs/cgroup"));
                },
                true);
}

TEST(RelabelExtra, ListsAreConsumed) {
        vxtest::SandboxOptions opts;
        opts.pid_ns = false;
        vxtest::run_in_sandbox(opts, [](vxtest::Sandbox &) {
                EXPECT_EQ(relabel_extra(), 0); // no directory: nothing
                vxtest::make_dirs("/run/vexmora/relabel-extra.d");
                vxtest::make_dirs("/run/a/b");
                // Of these three lines only /run/a counts: the second contains "..", the third is
                // not absolute. Each bad line is logged and skipped without ending the list.
                vxtest::write_file("/run/vexmora/relabel-extra.d/10-x.relabel", "/run/a\n/run/../etc\nrelative\n");
                // Doubled and trailing slashes are cleaned up, not rejected: the log below shows
                // this path as /run/a/b.
                vxtest::write_file("/run/vexmora/relabel-extra.d/20-y.relabel", "//run//a/b/\n");
                vxtest::write_file("/run/vexmora/relabel-extra.d/ignored.conf", "/run/a\n");
                std::string log;
                int n = 0;
                log = vxtest::capture_log([&] { n = relabel_extra(); });
                // One path from each .relabel file. The /run/a in ignored.conf would make it 3 if
                // files with another suffix were read.
                EXPECT_EQ(n, 2);
                EXPECT_LOGGED(log, "Path to relabel is not normalized, ignoring: /run/../etc");
                EXPECT_LOGGED(log, "Path to relabel is not absolute, ignoring: relative");
                EXPECT_LOGGED(log, "Relabelling additional file/directory '/run/a/b'.");
                // The lists are gone; the directory stays as long as something else is in it.
                EXPECT_EQ(vxtest::entries("/run/vexmora/relabel-extra.d"), std::vector<std::string>{"ignored.conf"});
                unlink("/run/vexmora/relabel-extra.d/ignored.conf");
                // Nothing is left to relabel, hence 0, but the call still removes the directory,
                // which is empty now.
                EXPECT_EQ(relabel_extra(), 0);
                EXPECT_FALSE(vxtest::exists("/run/vexmora/relabel-extra.d"));
        });
}

} // namespace

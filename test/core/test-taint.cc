// The taint words read from a made-up host: a scratch root with its own /bin, /var/run, /etc and cgroup
// mounts, /proc/sys files bound over, an old kernel's personality and user namespaces with short maps.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup-util.h"
#include "files.h"
#include "log-listeners.h"
#include "malloc-string.h"
#include "manager.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "strv.h"
#include "taint.h"

namespace {

// Shared by the manager of the logging test, which lifts these flags for a single call and puts
// them back.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// What the made-up host looks like; the defaults taint nothing.
struct Host {
        // A relative target counts from the link's own directory, so /bin leads to /usr/bin here
        // just as the absolute "/usr/bin" does.
        const char *bin = "usr/bin";    // the link's target; NULL: a real directory; "": nothing there
        const char *var_run = "../run"; // the same for /var/run
        bool hybrid = false;            // cgroup2 on /sys/fs/cgroup/unified under a tmpfs, not on /sys/fs/cgroup
        // The rows give three lines, and the last one, LOCAL or UTC, decides the taint word.
        const char *adjtime = nullptr;  // the file's text, or none
        const char *support_end = nullptr;
        bool old_kernel = false; // the personality that makes uname() say 2.6
        const char *overflowuid = "65534", *overflowgid = "65534";
        // The highest id mapped is one less than this: 65535 reaches 65534 and is long enough,
        // while 65534 stops at 65533 and counts as short for both uids and gids.
        unsigned map_ids = 0; // a user namespace mapping 0 … map_ids − 1 (both maps); 0: the full map
};

// The parent directory must exist before a link is placed, which is why build_host() makes /var
// first. A failed assertion returns from this helper alone, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void place_link(const char *path, const char *target) {
        if (!target)
                vxtest::make_dirs(path);
        else if (*target) {
                // A symlink may dangle: "/usr/local/bin" is never created, and the link text alone
                // makes /bin lead elsewhere.
                ASSERT_EQ(symlink(target, path), 0) << path << ": " << strerror(errno);
        }
}

// A skip returns from this helper alone and is no fatal failure, so callers have to ask
// IsSkipped() themselves before going on.
void mount_cgroup2_read_only(const std::string &where) {
        vxtest::make_dirs(where);
        // Read-only, so that nothing can change the machine's cgroup tree through this mount.
        if (mount("cgroup2", where.c_str(), "cgroup2", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
                GTEST_SKIP() << "the kernel refuses a cgroup2 mount: " << strerror(errno);
}

// Builds the host in the scratch root the sandbox pivoted into.
void build_host(const Host &h) {
        vxtest::make_dirs("/usr/bin");
        vxtest::make_dirs("/var");
        vxtest::make_dirs("/etc");
        ASSERT_NO_FATAL_FAILURE(place_link("/bin", h.bin));
        ASSERT_NO_FATAL_FAILURE(place_link("/var/run", h.var_run));
        if (h.adjtime)
                vxtest::write_file("/etc/adjtime", h.adjtime);
        // The file is written for each host, so a row without support_end tests a missing
        // SUPPORT_END field and not a missing file.
        std::string os_release = "ID=made-up\n";
        if (h.support_end)
                os_release += "SUPPORT_END=" + std::string(h.support_end) + "\n";
        vxtest::write_file("/etc/os-release", os_release);
        // A value inherited from the environment of the test run must not reach the code under
        // test.
        unsetenv("VEXMORA_OS_RELEASE");

        if (h.hybrid) {
                vxtest::make_dirs("/sys/fs/cgroup");
                // The tmpfs has to come before the cgroup2 mount: the directory "unified" is made
                // on it, and a tmpfs mounted later would hide both.
                vxtest::mount_tmpfs("/sys/fs/cgroup");
                ASSERT_NO_FATAL_FAILURE(mount_cgroup2_read_only("/sys/fs/cgroup/unified"));
        } else
                ASSERT_NO_FATAL_FAILURE(mount_cgroup2_read_only("/sys/fs/cgroup"));
        // ASSERT_NO_FATAL_FAILURE lets a skip through, so without this check the set-up would go
        // on without its cgroup mount.
        if (testing::Test::IsSkipped())
                return;
        (void) cg_unified_cached(/* flush= */ true);

        for (auto [name, value] : {std::pair{"overflowuid", h.overflowuid}, std::pair{"overflowgid", h.overflowgid}}) {
                vxtest::write_file(std::string("/tmp/") + name, std::string(value) + "\n");
                // Bound over and not written through, because these two settings belong to the
                // whole kernel and a write would change them for the machine.
                vxtest::bind_mount_plain(std::string("/tmp/") + name, std::string("/proc/sys/kernel/") + name);
        }
        if (h.old_kernel) {
                // personality() returns the previous persona, hence the test for >= 0. The setting
                // survives fork(), so the child in taint_in_user_namespace() sees the 2.6 release
                // too.
                ASSERT_GE(personality(static_cast<unsigned long>(PER_LINUX) | UNAME26), 0);
        }
}

// taint_string() as a process whose user namespace maps ids 0 … ids − 1 sees it.
std::string taint_in_user_namespace(unsigned ids) {
        // The two pipes order the steps: the child enters its namespace and sends "u", the parent
        // writes the maps and answers "g", and then the child computes the string and sends it
        // back on the first pipe.
        int to_parent[2], to_child[2];
        EXPECT_EQ(pipe2(to_parent, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
        // A child is needed because unshare() moves the calling process for good, and because a
        // map of many ids has to be written by a privileged process outside the new namespace.
        pid_t pid = fork();
        EXPECT_GE(pid, 0);
        if (pid == 0) {
                char c;
                // Waiting for the answer matters: before the maps are written the namespace has no
                // ids mapped at all. If unshare() fails, the child exits with 1 and the parent
                // reads end of file in place of "u".
                if (unshare(CLONE_NEWUSER) < 0 || write(to_parent[1], "u", 1) != 1 || read(to_child[0], &c, 1) != 1)
                        vxtest::exit_child(1);
                char *t = taint_string();
                // The marker keeps a null result apart from the empty string, which is a valid
                // answer meaning no taint.
                std::string s = t ? t : "<oom>";
                free(t);
                vxtest::exit_child(write(to_parent[1], s.data(), s.size()) == static_cast<ssize_t>(s.size()) ? 0 : 1);
        }
        // While the parent held its own copy of the write end, the pipe would never report end of
        // file, even after the child's exit.
        close(to_parent[1]);
        close(to_child[0]);
        char c;
        // Takes exactly the "u", so it does not end up in front of the taint string.
        EXPECT_EQ(read(to_parent[0], &c, 1), 1);
        // The fields are first id inside, first id outside and count: "0 0 1000" maps 0 to 999
        // onto themselves.
        std::string map = "0 0 " + std::to_string(ids) + "\n";
        for (const char *file : {"uid_map", "gid_map"}) {
                std::string path = "/proc/" + std::to_string(pid) + "/" + file;
                int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
                // The kernel accepts a map file once and in one write, so the whole text goes out
                // in a single call.
                EXPECT_EQ(write(fd, map.data(), map.size()), static_cast<ssize_t>(map.size())) << path;
                close(fd);
        }
        EXPECT_EQ(write(to_child[1], "g", 1), 1);
        close(to_child[1]);
        // Read before waitpid(), so that the child cannot block on a full pipe while the parent
        // waits for its exit.
        std::string got = vxtest::read_fd(to_parent[0]);
        close(to_parent[0]);
        int status;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return got;
}

// The taint records among what arrived.
std::vector<vxtest::JournalRecord> taint_records(vxtest::JournalListener &journal) {
        std::vector<vxtest::JournalRecord> found;
        // Draining uses the records up, so each call sees what arrived since the one before.
        for (auto &r : journal.drain())
                if (r.get("MESSAGE_ID") == "50876a9db00f4c40bde1a2ad381c3a1b")
                        found.push_back(r);
        return found;
}

// Runs body inside the finished host, or not at all when building it failed or was skipped.
void on_host(const Host &h, const std::function<void()> &body) {
        vxtest::SandboxOptions o;
        // build_host() writes to absolute paths such as /etc/os-release, which have to lie in the
        // scratch root.
        o.pivot_root = true;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(build_host(h));
                if (!testing::Test::IsSkipped())
                        body();
        });
}

// Fields a row leaves out keep their harmless defaults, so each word is tested on its own before
// the last row checks their order.
TEST(Taint, WordsOfTheHost) {
        struct Row {
                const char *what;
                Host host;
                const char *taint;
        } rows[] = {
                {"as expected", {}, ""},
                {"absolute links", {.bin = "/usr/bin", .var_run = "/run"}, ""},
                {"/bin a real directory", {.bin = nullptr}, "unmerged-usr"},
                {"/bin elsewhere", {.bin = "/usr/local/bin"}, "unmerged-usr"},
                {"no links to read", {.bin = "", .var_run = ""}, "unmerged-usr:var-run-bad"},
                {"/var/run a real directory", {.var_run = nullptr}, "var-run-bad"},
                {"hybrid cgroups", {.hybrid = true}, "cgroupsv1"},
                {"local hardware clock", {.adjtime = "0.0 0 0\n0\nLOCAL\n"}, "local-hwclock"},
                {"hardware clock in UTC", {.adjtime = "0.0 0 0\n0\nUTC\n"}, ""},
                {"support ended", {.support_end = "2001-01-01"}, "support-ended"},
                {"support goes on", {.support_end = "9999-12-31"}, ""},
                {"a 2.6 kernel", {.old_kernel = true}, "old-kernel"},
                {"overflow ids",
                 {.overflowuid = "65533", .overflowgid = "65535"},
                 "overflowuid-not-65534:overflowgid-not-65534"},
                {"short id maps", {.map_ids = 1000}, "short-uid-range:short-gid-range"},
                {"maps up to nobody", {.map_ids = 65535}, ""},
                {"everything, in order",
                 {.bin = nullptr,
                  .var_run = nullptr,
                  .hybrid = true,
                  .adjtime = "0.0 0 0\n0\nLOCAL\n",
                  .support_end = "2001-01-01",
                  .old_kernel = true,
                  .overflowuid = "1",
                  .overflowgid = "2",
                  .map_ids = 65534},
                 "unmerged-usr:var-run-bad:cgroupsv1:local-hwclock:support-ended:old-kernel:overflowuid-not-65534:"
                 "overflowgid-not-65534:short-uid-range:short-gid-range"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                on_host(row.host, [&] {
                        // The map applies to the child alone, so such a row is judged by the
                        // child's string. The return leaves the lambda, and the loop goes on with
                        // the next row.
                        if (row.host.map_ids > 0) {
                                EXPECT_EQ(taint_in_user_namespace(row.host.map_ids), row.taint);
                                return;
                        }
                        EXPECT_EQ(vxtest::take_string(taint_string()), row.taint);
                        // The list must hold the same words in the same order as the string:
                        // "unmerged-usr" and "var-run-bad" join to "unmerged-usr:var-run-bad".
                        // With no taint it is an empty list, not null.
                        OwnedStrv words{taint_strv()};
                        ASSERT_NE(words.get(), nullptr);
                        std::string joined;
                        for (char **w = words.get(); *w; w++)
                                joined += (joined.empty() ? "" : ":") + std::string(*w);
                        EXPECT_EQ(joined, row.taint);
                });
        }
}

TEST(Taint, ShortRangeOfTheOwnNamespace) {
        // The sandbox shares the machine's user namespace, whose maps cover every id.
        on_host({}, [] {
                // Comparing with 0 also catches a negative error, not just a range reported as
                // short.
                EXPECT_EQ(short_uid_gid_range(UID_RANGE_USERNS_INSIDE), 0);
                EXPECT_EQ(short_uid_gid_range(GID_RANGE_USERNS_INSIDE), 0);
                // Without /proc there is no map to read: not short.
                ASSERT_EQ(umount2("/proc", MNT_DETACH), 0);
                // The missing map has to give 0 as well, not an error.
                EXPECT_EQ(short_uid_gid_range(UID_RANGE_USERNS_INSIDE), 0);
        });
}

// The record comes once per boot and only from the system manager: at basic.target, and not again at the
// end of start-up or after a reload has carried the flag over.
TEST(Taint, LoggedOnceBySystemManager) {
        // on_host() has no journal to hand over, so this test repeats its options, set-up and skip
        // check under with_journal().
        vxtest::SandboxOptions o;
        o.pivot_root = true;
        o.net_ns = false;
        vxtest::with_journal(
                [](vxtest::JournalListener &journal) {
                        // One deviation from the defaults gives one known word to look for in the
                        // record.
                        ASSERT_NO_FATAL_FAILURE(build_host({.adjtime = "0.0 0 0\n0\nLOCAL\n"}));
                        if (testing::Test::IsSkipped())
                                return;
                        vxtest::ScriptedUnitType targets{UNIT_TARGET};
                        Manager *m = nullptr;
                        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                        m->objective = MANAGER_OK;
                        m->taint_logged = false;
                        // The scripted answer makes basic.target count as reached without starting
                        // anything.
                        vxtest::answers_of(vxtest::make_unit(m, "basic.target")).active_state = UNIT_ACTIVE;

                        // The user manager never tells.
                        m->scope = RUNTIME_SCOPE_USER;
                        // The flag must stay unset here, or the system manager's record further
                        // down would be suppressed.
                        log_taint_string(m);
                        EXPECT_FALSE(m->taint_logged);
                        m->scope = RUNTIME_SCOPE_SYSTEM;
                        (void) journal.drain();

                        manager_check_finished(m);
                        EXPECT_TRUE(m->taint_logged);
                        auto records = taint_records(journal);
                        ASSERT_EQ(records.size(), 1u);
                        EXPECT_EQ(records[0].get("MESSAGE"), "System is tainted: local-hwclock");
                        EXPECT_EQ(records[0].get("TAINT"), "local-hwclock");
                        // Priority 5 is the syslog level notice.
                        EXPECT_EQ(records[0].get("PRIORITY"), "5");

                        // Start-up ends; a later instance was handed the flag.
                        ManagerTestRunFlags saved = m->test_run;
                        // manager_notify_finished() is to see an ordinary run; the saved flags
                        // return before the manager is used again and freed.
                        m->test_run = ManagerTestRunFlags(0);
                        manager_notify_finished(m);
                        m->test_run = saved;
                        log_taint_string(m);
                        // One check covers both calls above, the end of start-up and the direct
                        // one with the flag already set.
                        EXPECT_TRUE(taint_records(journal).empty());
                        manager_free(m);
                        // The answers are not owned by the manager and would outlast it, so they
                        // are cleared once it is gone.
                        vxtest::scripted_answers().clear();
                },
                o);
}

} // namespace

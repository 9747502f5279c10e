// vexmora-init as the first process of fresh PID and mount namespaces, as a kernel or a container manager
// starts it: a root of its own with nothing mounted on /proc, /sys or /run (only /dev is there, with the log
// and the console going to a file). It mounts what it needs itself, reaches its loop and tells its supervisor;
// an early step it cannot do is named on the console, and PID 1 stays, frozen.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "cgroup-sandbox.h"
#include "files.h"
#include "temp-dir.h"
#include "time-util.h"

namespace {

[[noreturn]] void die(const char *what) {
        fprintf(stderr, "test PID 1: %s: %s\n", what, strerror(errno));
        _exit(127);
}

void must(int r, const char *what) {
        if (r < 0)
                die(what);
}

void bind_into(const std::string &source, const std::string &target, unsigned long extra = 0) {
        must(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), target.c_str());
        if (extra)
                must(mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | extra, nullptr), target.c_str());
}

// The host's directory as it is, read-only, or its symbolic link where /usr is merged.
void carry(const std::string &root, const char *path) {
        char link[256];
        ssize_t n = readlink(path, link, sizeof link - 1);
        if (n > 0) {
                link[n] = 0;
                must(symlink(link, (root + path).c_str()), path);
                return;
        }
        if (access(path, F_OK) < 0)
                return;
        vxtest::make_dirs(root + path);
        bind_into(path, root + path, MS_RDONLY);
}

// What a case changes in the new root before vexmora-init starts.
using Prepare = std::function<void(const std::string &root)>;

// The child that becomes PID 1: a tmpfs root holding the host's programs and libraries, the build tree,
// an /etc of its own and a /dev whose console and kernel log are the log file; then vexmora-init.
[[noreturn]] void pid1(const std::string &dir, int log_fd, const Prepare &prepare) {
        const std::string root = dir + "/root";
        vxtest::make_dirs(root);
        must(mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID, "mode=0755"), "tmpfs root");
        for (const char *d : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/lib32"})
                carry(root, d);
        vxtest::make_dirs(root + VX_TEST_BINARY_DIR);
        bind_into(VX_TEST_BINARY_DIR, root + VX_TEST_BINARY_DIR, MS_RDONLY);
        for (const char *d : {"/proc", "/sys", "/run", "/etc", "/tmp", "/var", "/notify", "/dev"})
                vxtest::make_dirs(root + d);
        bind_into(dir + "/notify", root + "/notify");
        must(mount("tmpfs", (root + "/dev").c_str(), "tmpfs", MS_NOSUID, "mode=0755"), "tmpfs /dev");
        for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"}) {
                vxtest::write_file(root + "/dev/" + node, "");
                bind_into(std::string("/dev/") + node, root + "/dev/" + node);
        }
        for (const char *node : {"console", "kmsg"}) {
                vxtest::write_file(root + "/dev/" + node, "");
                bind_into(dir + "/log", root + "/dev/" + node);
        }
        prepare(root);

        must(chdir(root.c_str()), "chdir");
        vxtest::make_dirs(root + "/.old");
        must(static_cast<int>(syscall(SYS_pivot_root, ".", ".old")), "pivot_root");
        must(umount2("/.old", MNT_DETACH), "umount the old root");
        must(rmdir("/.old"), "rmdir the old root");
        must(chdir("/"), "chdir /");

        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(log_fd, STDOUT_FILENO) < 0 ||
            dup2(log_fd, STDERR_FILENO) < 0)
                die("stdio");
        // The loader finds the build tree's libraries by "$ORIGIN", which it takes from /proc: not mounted yet.
        const std::string libraries = std::string("LD_LIBRARY_PATH=") + VX_TEST_BINARY_DIR + "/src";
        // The machine's own command line is not this system's: the unified cgroup hierarchy, where the
        // machine may use another, as a kernel command line would ask for it.
        const char *env[] = {"NOTIFY_SOCKET=/notify/socket", "PATH=/usr/bin:/bin", libraries.c_str(),
                             "VEXMORA_PROC_CMDLINE=vexmora.unified_cgroup_hierarchy=1", nullptr};
        execle(VX_INIT_PROGRAM, VX_INIT_PROGRAM, static_cast<char *>(nullptr), env);
        die("exec " VX_INIT_PROGRAM);
}

// vexmora-init as PID 1 of new PID and mount namespaces below the test's cgroup sandbox, with the test as
// its supervisor on a datagram socket.
class FreshPid1 {
      public:
        explicit FreshPid1(const Prepare &prepare = [](const std::string &) {}) {
                vxtest::make_dirs(dir_ / "notify");
                notify_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                struct sockaddr_un sa = {.sun_family = AF_UNIX, .sun_path = {}};
                const std::string path = dir_ / "notify/socket";
                snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
                if (notify_ < 0 || bind(notify_, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0)
                        throw std::runtime_error(std::string("notify socket: ") + strerror(errno));
                int log_fd = open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                int report[2];
                if (log_fd < 0 || pipe2(report, O_CLOEXEC) < 0)
                        throw std::runtime_error(strerror(errno));
                waiter_ = fork();
                if (waiter_ == 0) {
                        close(report[0]);
                        if (unshare(CLONE_NEWNS | CLONE_NEWPID) < 0)
                                die("unshare");
                        pid_t child = fork();
                        if (child == 0)
                                pid1(dir_.path(), log_fd, prepare);
                        (void) !write(report[1], &child, sizeof child);
                        int status;
                        while (waitpid(child, &status, 0) < 0 && errno == EINTR)
                                ;
                        _exit(0);
                }
                close(log_fd);
                close(report[1]);
                if (read(report[0], &pid_, sizeof pid_) != sizeof pid_ || pid_ <= 0)
                        pid_ = 0;
                close(report[0]);
        }
        ~FreshPid1() {
                // PID 1 is frozen or looping: its end takes the namespace's other processes with it.
                if (pid_ > 0)
                        (void) kill(pid_, SIGKILL);
                if (waiter_ > 0)
                        (void) waitpid(waiter_, nullptr, 0);
                if (notify_ >= 0)
                        close(notify_);
        }

        pid_t pid() const { return pid_; }
        std::string log() const { return vxtest::read_file(dir_ / "log"); }
        // Whether the log came to hold text within a minute.
        bool logged(const std::string &text) const {
                for (usec_t end = now(CLOCK_MONOTONIC) + 60 * USEC_PER_SEC; now(CLOCK_MONOTONIC) < end;) {
                        if (log().find(text) != std::string::npos)
                                return true;
                        usleep(20 * 1000);
                }
                return log().find(text) != std::string::npos;
        }
        // The next notification that starts with prefix, "" when none came within a minute.
        std::string notified(const std::string &prefix) {
                for (;;) {
                        struct pollfd p = {.fd = notify_, .events = POLLIN, .revents = 0};
                        if (poll(&p, 1, 60 * 1000) <= 0)
                                return "";
                        char buf[4096];
                        ssize_t n = recv(notify_, buf, sizeof buf, 0);
                        if (n < 0)
                                return "";
                        std::string msg(buf, static_cast<size_t>(n));
                        if (msg.starts_with(prefix))
                                return msg;
                }
        }
        // Whether PID 1 is still there (not ended, which would have ended its namespace).
        bool running() const {
                siginfo_t info = {};
                return waitid(P_PID, waiter_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
        }
        // The file systems PID 1 has: "<mount point> <type>" each line.
        std::string mounts() const { return vxtest::mounts_of(pid_); }

      private:
        vxtest::TempDir dir_{"init-pid1"};
        int notify_ = -1;
        pid_t waiter_ = 0, pid_ = 0;
};

TEST(InitPid1, MountsWhatItNeedsAndReachesItsLoop) {
        vxtest::run_in_cgroup_sandbox([] {
                FreshPid1 init;
                ASSERT_GT(init.pid(), 0);
                EXPECT_EQ(init.notified("READY=1"), "READY=1\nSTATUS=Ready.") << init.log();
                EXPECT_TRUE(init.logged("Manager started:")) << init.log();
                const std::string mounts = init.mounts();
                for (const char *m : {"/proc proc\n", "/sys sysfs\n", "/run tmpfs\n", "/sys/fs/cgroup cgroup2\n",
                                      "/dev/shm tmpfs\n", "/dev/pts devpts\n"})
                        EXPECT_NE(mounts.find(m), std::string::npos) << m << "in\n" << mounts;
                // The machine ID made at this first boot, where /etc had none.
                EXPECT_TRUE(init.logged("Initializing machine ID from ")) << init.log();

                // A reload, told to the supervisor, and readiness again once the loop runs.
                ASSERT_EQ(kill(init.pid(), SIGHUP), 0);
                const std::string reloading = init.notified("RELOADING=1");
                EXPECT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reloading;
                EXPECT_EQ(init.notified("READY=1"), "READY=1\nSTATUS=Ready.") << init.log();
                EXPECT_TRUE(init.running());
        });
}

// An early step that fails is named on the console, and PID 1 stays: its end would panic the kernel.
TEST(InitPid1, EarlyStepThatFailsIsNamedAndFreezes) {
        const struct {
                const char *name;
                Prepare prepare;
                const char *line;
        } cases[] = {
                {"/proc cannot be mounted",
                 [](const std::string &root) {
                         must(rmdir((root + "/proc").c_str()), "rmdir /proc");
                         vxtest::write_file(root + "/proc", "");
                 },
                 "Failed to mount API filesystems: Not a directory. Freezing execution."},
                {"no machine ID on a read-only /etc",
                 [](const std::string &root) {
                         must(mount("tmpfs", (root + "/etc").c_str(), "tmpfs", MS_RDONLY, "mode=0755"), "/etc");
                 },
                 "Failed to set up the machine ID: No such file or directory. Freezing execution."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                vxtest::run_in_cgroup_sandbox([&] {
                        FreshPid1 init(c.prepare);
                        ASSERT_GT(init.pid(), 0);
                        ASSERT_TRUE(init.logged(c.line)) << init.log();
                        EXPECT_EQ(init.log().find("Manager started"), std::string::npos) << init.log();
                        usleep(200 * 1000);
                        EXPECT_TRUE(init.running()) << init.log();
                });
        }
}

} // namespace

// A real manager as PID 1 of its own namespaces: the processes, namespaces and mounts around it.
//
// The caller (inside a cgroup sandbox) forks a waiter that joins the cgroup "manager" of the sandbox's
// tree and unshares the mount, PID and cgroup namespaces; its child is PID 1 there. PID 1 mounts what a
// system manager writes to as its own: /proc, cgroup2 on /sys/fs/cgroup (rooted at "manager"), the
// caller's tmpfs dir/run on /run, tmpfs on /dev (the host's null, zero, full, random, urandom and tty, a private
// devpts, and /dev/null over /dev/console and /dev/kmsg: no host console, kernel log or /dev/tty0), overlays on /etc
// and /var whose changes stay in the scratch directory, and tmpfs on /etc/vexmora. Then it runs the manager,
// which starts the bus daemon as its own units.
#include "manager-pid1.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "dbus-broker.h"
#include "files.h"
#include "manager-bus-client.h"
#include "sandbox.h"
#include "time-util.h"
#include "vexmora/vx-bus.h"

namespace vxtest {

namespace {

constexpr usec_t kTimeout = 60 * USEC_PER_SEC;

void check(int r, const std::string &what) {
        if (r < 0)
                throw std::system_error(errno, std::generic_category(), what);
}

void mount_or_throw(const char *source, const std::string &target, const char *type, unsigned long flags,
                    const std::string &data) {
        check(mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()), "mount " + target);
}

// Changes to dir stay in changes/: the host's directory is never written.
void overlay(const std::string &dir, const std::string &changes) {
        make_dirs(changes + "/upper");
        make_dirs(changes + "/work");
        mount_or_throw("overlay", dir, "overlay", 0,
                       "lowerdir=" + dir + ",upperdir=" + changes + "/upper,workdir=" + changes + "/work");
}

void bind_node(int fd, const std::string &target) {
        write_file(target, "");
        std::string source = "/proc/self/fd/" + std::to_string(fd);
        mount_or_throw(source.c_str(), target, nullptr, MS_BIND, "");
}

void setup_pid1_mounts(const std::string &scratch) {
        mount_or_throw(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
        // Opened before the tmpfs hides them.
        std::vector<std::pair<std::string, int>> nodes;
        for (const char *name : {"null", "zero", "full", "random", "urandom", "tty"}) {
                int fd = open((std::string("/dev/") + name).c_str(), O_PATH | O_CLOEXEC);
                check(fd, std::string("open /dev/") + name);
                nodes.emplace_back(name, fd);
        }
        mount_or_throw("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
        // The caller's cgroup2 mount is of the sandbox's root: this one is of the manager's.
        check(umount2("/sys/fs/cgroup", MNT_DETACH), "umount /sys/fs/cgroup");
        mount_or_throw("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
        // The caller's tmpfs, so that it sees the manager's /run too.
        mount_or_throw((scratch + "/run").c_str(), "/run", nullptr, MS_BIND, "");

        mount_or_throw("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
        for (const auto &[name, fd] : nodes)
                bind_node(fd, "/dev/" + name);
        // Whatever the manager writes to its console or the kernel log goes nowhere.
        for (const char *name : {"console", "kmsg"})
                bind_node(nodes[0].second, std::string("/dev/") + name);
        for (const auto &[name, fd] : nodes)
                close(fd);
        make_dirs("/dev/pts");
        mount_or_throw("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
        check(symlink("pts/ptmx", "/dev/ptmx"), "symlink /dev/ptmx");
        make_dirs("/dev/shm");
        mount_or_throw("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
        check(symlink("/proc/self/fd", "/dev/fd"), "symlink /dev/fd");

        overlay("/etc", scratch + "/etc");
        overlay("/var", scratch + "/var");
        make_dirs("/etc/vexmora");
        mount_or_throw("tmpfs", "/etc/vexmora", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
}

[[noreturn]] void pid1(const ManagerPid1Options &o, const std::string &scratch, int control, int answer,
                       int (*main)(const ManagerPid1Child &)) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        try {
                setup_pid1_mounts(scratch);
        } catch (const std::exception &e) {
                fprintf(stderr, "manager-pid1: %s\n", e.what());
                _exit(10);
        }
        std::string units = o.units.empty() ? scratch + "/units" : o.units + ":" + scratch + "/units";
        if (o.default_search_path)
                units += ":"; // the configuration directories too, as in production, after the test's
        if (o.unit_path)
                units = *o.unit_path;
        setenv("VEXMORA_UNIT_PATH", units.c_str(), 1);
        setenv("VEXMORA_EXECUTOR_PATH", o.executor.c_str(), 1);
        // The bus is the manager's own dbus.socket and dbus.service, as in production: the daemon runs in
        // the PID namespace of the manager and its clients, so that the PIDs it reports are theirs, and
        // listens where the bus is in production, on the /run that the caller sees too.
        std::string bus = o.user ? "/run/user/0/bus" : "/run/dbus/system_bus_socket";
        try {
                make_dirs(bus.substr(0, bus.rfind('/')));
                if (o.user)
                        check(chmod("/run/user/0", 0700), "chmod");
        } catch (const std::exception &e) {
                fprintf(stderr, "manager-pid1: %s\n", e.what());
                _exit(12);
        }
        std::string address = "unix:path=" + bus;
        if (o.user) {
                setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
                setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
                unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        } else {
                setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
                unsetenv("XDG_RUNTIME_DIR");
        }
        // The daemon goes with the namespace when PID 1 ends.
        _exit(main(ManagerPid1Child{&o, control, answer}));
}

// Whether pid has ended, leaving it to be waited for.
bool ended(pid_t pid) {
        siginfo_t info = {};
        return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) < 0 || info.si_pid != 0;
}

std::string read_all(const std::string &path) {
        try {
                return read_file(path);
        } catch (const std::exception &) {
                return "";
        }
}

} // namespace

ManagerPid1::ManagerPid1(ManagerPid1Options options, int (*main)(const ManagerPid1Child &))
    : options_(std::move(options)) {
        // Clients of other users reach the broker and the private socket through here.
        check(chmod(dir_.path().c_str(), 0755), "chmod");
        make_dirs(dir_ / "broker");

        // The bus daemon as the manager's units: Debian's dbus-daemon, listening on its own socket (which
        // it makes 0777, for clients of other users) and telling its readiness, which the manager waits for
        // before it uses the bus. The manager counts the bus as up only while dbus.socket runs too: that
        // socket listens beside the bus, where no client connects, so that none ends up in a backlog the
        // daemon never reads.
        make_dirs(dir_ / "units");
        std::string bus = options_.user ? "/run/user/0/bus" : "/run/dbus/system_bus_socket";
        write_file(dir_ / "broker/bus.conf", DbusBroker::configuration("unix:path=" + bus));
        write_file(dir_ / "units/dbus.socket",
                   "[Unit]\nDefaultDependencies=no\n[Socket]\nListenStream=" + bus + ".unit\n");
        write_file(dir_ / "units/dbus.service",
                   "[Unit]\nDefaultDependencies=no\nRequires=dbus.socket\nAfter=dbus.socket\n"
                   "[Service]\nType=notify\nExecStart=/usr/bin/dbus-daemon --nofork --nopidfile --nosyslog "
                   "--config-file=" +
                           (dir_ / "broker/bus.conf") + "\n");

        // The manager's /run: mounted here, bound there.
        make_dirs(dir_ / "run");
        check(mount("tmpfs", (dir_ / "run").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), "mount tmpfs");
        // As the main program's early set-up leaves it.
        make_dirs(dir_ / "run/vexmora");

        cgroup_ = "/sys/fs/cgroup/manager";
        if (mkdir(cgroup_.c_str(), 0755) < 0 && errno != EEXIST)
                throw std::system_error(errno, std::generic_category(), "mkdir " + cgroup_);

        int control[2], answer[2], report[2];
        check(pipe2(control, O_CLOEXEC), "pipe2");
        check(pipe2(answer, O_CLOEXEC), "pipe2");
        check(pipe2(report, O_CLOEXEC), "pipe2");
        int log_fd = open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        check(log_fd, "open log");

        std::string scratch = dir_.path();
        pid_t waiter = fork();
        check(waiter, "fork");
        if (waiter == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                close(control[1]);
                close(answer[0]);
                close(report[0]);
                int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(log_fd, STDOUT_FILENO) < 0 ||
                    dup2(log_fd, STDERR_FILENO) < 0)
                        vxtest::exit_child(11);
                try {
                        write_file(cgroup_ + "/cgroup.procs", "0");
                } catch (const std::exception &e) {
                        fprintf(stderr, "manager-pid1: joining %s: %s\n", cgroup_.c_str(), e.what());
                        vxtest::exit_child(11);
                }
                if (unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWCGROUP) < 0) {
                        fprintf(stderr, "manager-pid1: unshare: %m\n");
                        vxtest::exit_child(11);
                }
                pid_t child = fork();
                if (child == 0)
                        pid1(options_, scratch, control[0], answer[1], main);
                pid_t outside = child;
                (void) !write(report[1], &outside, sizeof outside);
                if (child < 0)
                        vxtest::exit_child(11);
                close(control[0]);
                close(answer[1]);
                int status;
                while (waitpid(child, &status, 0) < 0)
                        if (errno != EINTR)
                                vxtest::exit_child(11);
                vxtest::exit_child(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        waiter_ = waiter;
        close(control[0]);
        close(answer[1]);
        close(report[1]);
        close(log_fd);
        control_fd_ = control[1];
        answer_fd_ = answer[0];
        pid_t pid = -1;
        ssize_t n = read(report[0], &pid, sizeof pid);
        close(report[0]);
        if (n != sizeof pid || pid <= 0) {
                stop();
                throw std::runtime_error("PID 1 did not start: " + log());
        }
        pid_ = pid;
}

ManagerPid1::~ManagerPid1() {
        if (waiter_ > 0) {
                int status = stop();
                if (status != 0)
                        ADD_FAILURE() << "PID 1 ended with status " << status << "\n" << log();
        }
        (void) umount2((dir_ / "run").c_str(), MNT_DETACH);
        if (answer_fd_ >= 0)
                close(answer_fd_);
}

void ManagerPid1::kill_namespace() {
        if (pid_ > 0)
                (void) kill(pid_, SIGKILL);
}

std::string ManagerPid1::log() const {
        return read_all(dir_ / "log");
}

bool ManagerPid1::wait_for_log(const std::string &text) {
        usec_t deadline = now(CLOCK_MONOTONIC) + kTimeout;
        while (log().find(text) == std::string::npos) {
                if (now(CLOCK_MONOTONIC) >= deadline || ended(waiter_))
                        return log().find(text) != std::string::npos;
                usleep(10 * 1000);
        }
        return true;
}

bool ManagerPid1::wait_ready() {
        std::string socket = dir_ / (options_.user ? "run/user/0/vexmora/private" : "run/vexmora/private");
        vx_bus *bus = nullptr;
        usec_t deadline = now(CLOCK_MONOTONIC) + kTimeout;
        bool ready = false;
        while (!ready && now(CLOCK_MONOTONIC) < deadline && !ended(waiter_)) {
                // The bus's socket exists once the manager listens on it.
                if (!bus && access(bus_address().substr(strlen("unix:path=")).c_str(), F_OK) == 0 &&
                    (vx_bus_new(&bus) < 0 || vx_bus_set_address(bus, bus_address().c_str()) < 0 ||
                     vx_bus_set_bus_client(bus, 1) < 0 || vx_bus_start(bus) < 0))
                        bus = vx_bus_unref(bus);
                int owned = 0;
                vx_bus_message *reply = nullptr;
                vx_bus_error error = {};
                if (bus && access(socket.c_str(), F_OK) == 0) {
                        if (vx_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                               "org.freedesktop.vexmora1") >= 0)
                                (void) vx_bus_message_read(reply, "b", &owned);
                        else // a connection made before the socket listened: anew
                                bus = vx_bus_flush_close_unref(bus);
                }
                vx_bus_message_unref(reply);
                vx_bus_error_free(&error);
                ready = owned;
                if (!ready)
                        usleep(20 * 1000);
        }
        vx_bus_flush_close_unref(bus);
        if (ready)
                private_socket_ = socket;
        return ready;
}

bool ManagerPid1::wait_private_socket() {
        std::string socket = dir_ / (options_.user ? "run/user/0/vexmora/private" : "run/vexmora/private");
        usec_t deadline = now(CLOCK_MONOTONIC) + kTimeout;
        while (access(socket.c_str(), F_OK) < 0) {
                if (now(CLOCK_MONOTONIC) >= deadline || ended(waiter_))
                        return false;
                usleep(10 * 1000);
        }
        private_socket_ = socket;
        return true;
}

std::string ManagerPid1::client_command(const std::string &args, const std::string &as_uid) const {
        // Inside PID 1's PID namespace: the manager refuses a private peer whose PID it cannot see, and
        // the broker reports the PIDs of its own namespace.
        return "nsenter --target " + std::to_string(pid_) + " --pid --mount -- " + manager_bus_client(as_uid) + " " +
               args;
}

std::string ManagerPid1::client(const std::string &args, const std::string &as_uid) const {
        int status;
        return run_command(client_command(args, as_uid) + " 2>&1", &status);
}

int ManagerPid1::run_inside(const std::function<void()> &body) const {
        pid_t pid = fork();
        check(pid, "fork");
        if (pid == 0) {
                for (const char *ns : {"pid", "mnt"}) {
                        int fd = open(("/proc/" + std::to_string(pid_) + "/ns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                        if (fd < 0 || setns(fd, 0) < 0)
                                _exit(1);
                        close(fd);
                }
                // Only a child enters the PID namespace.
                pid_t child = fork();
                if (child == 0) {
                        body();
                        vxtest::exit_child(0);
                }
                // Its /proc is the namespace's, where it is not: _exit(), which skips the leak check that
                // could not run (it allocated nothing since the fork).
                int status = 0;
                _exit(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid)
                return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ManagerPid1::command(const std::string &line) {
        if (control_fd_ < 0)
                return "";
        std::string out = line + "\n";
        if (write(control_fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
                return "";
        std::string answer;
        usec_t deadline = now(CLOCK_MONOTONIC) + kTimeout;
        for (;;) {
                usec_t left = deadline - std::min(deadline, now(CLOCK_MONOTONIC));
                struct pollfd p = {.fd = answer_fd_, .events = POLLIN, .revents = 0};
                int r = poll(&p, 1, static_cast<int>(left / USEC_PER_MSEC));
                if (r < 0 && errno == EINTR)
                        continue;
                if (r <= 0)
                        return "";
                char c;
                if (read(answer_fd_, &c, 1) != 1)
                        return "";
                if (c == '\n')
                        return answer;
                answer += c;
        }
}

bool ManagerPid1::reload() {
        if (kill(pid_, SIGHUP) < 0)
                return false;
        // The harness logs one line after each reload it ran.
        std::string done = "manager-pid1: reloaded " + std::to_string(++reloads_) + "\n";
        return wait_for_log(done);
}

int ManagerPid1::stop() {
        if (waiter_ <= 0)
                return status_;
        if (control_fd_ >= 0) {
                close(control_fd_);
                control_fd_ = -1;
        }
        usec_t deadline = now(CLOCK_MONOTONIC) + kTimeout;
        int status = 0;
        pid_t r;
        while ((r = waitpid(waiter_, &status, WNOHANG)) == 0) {
                if (now(CLOCK_MONOTONIC) >= deadline) {
                        kill_namespace();
                        r = waitpid(waiter_, &status, 0);
                        break;
                }
                usleep(10 * 1000);
        }
        waiter_ = 0;
        pid_ = 0;
        if (r < 0)
                return status_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
}

} // namespace vxtest

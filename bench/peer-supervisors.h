// What the start benchmarks share: the sandbox they run in, the FIFO the started programs report
// through, and the peer supervisors (runsvdir, s6-svscan, dinit where packaged) started over service
// directories or files, each as PID 1 of its own PID namespace so that killing it takes its whole tree.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "cpu-load.h"
#include "scratch-cgroup.h"
#include "short-mode.h"

namespace bench {

// The environment variable naming the FIFO the started program writes its one byte to.
inline constexpr const char *REPORT_FIFO_VARIABLE = "VX_REPORT_FIFO";

inline double now_ms() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

[[noreturn]] inline void die(const char *what) {
        fprintf(stderr, "%s: %s\n", what, strerror(errno));
        exit(EXIT_FAILURE);
}

// The calling thread's CPU time so far in milliseconds, in user space and in the kernel.
struct ThreadCpu {
        double user, system;
};

inline ThreadCpu thread_cpu() {
        rusage ru;
        if (getrusage(RUSAGE_THREAD, &ru) < 0)
                return {-1, -1};
        auto ms = [](const timeval &tv) {
                return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
        };
        return {ms(ru.ru_utime), ms(ru.ru_stime)};
}

// The timed part of a run for a profiler: with $VX_BENCH_PERF_CONTROL naming the control FIFO of
// "perf record --control=fifo:FIFO -D -1", the profile holds only what happens between the two calls.
inline void profile_window(bool open) {
        static int fd = -2;
        if (fd == -2) {
                const char *path = getenv("VX_BENCH_PERF_CONTROL");
                fd = path ? ::open(path, O_WRONLY | O_CLOEXEC) : -1;
        }
        if (fd >= 0) {
                const char *command = open ? "enable\n" : "disable\n";
                (void) !write(fd, command, strlen(command));
        }
}

// The runs hold a descriptor per watched process and socket.
inline void raise_nofile_limit() {
        rlimit rl;
        if (FILE *f = fopen("/proc/sys/fs/nr_open", "re")) {
                unsigned long n = 0;
                if (fscanf(f, "%lu", &n) == 1) {
                        rl.rlim_cur = rl.rlim_max = n;
                        (void) setrlimit(RLIMIT_NOFILE, &rl);
                }
                fclose(f);
        }
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
                rl.rlim_cur = rl.rlim_max;
                (void) setrlimit(RLIMIT_NOFILE, &rl);
        }
}

// Makes the FIFO at path, opened for reading and writing so that it never reads as ended while
// programs come and go; the descriptor is non-blocking.
inline int open_report_fifo(const std::string &path) {
        if (mkfifo(path.c_str(), 0600) < 0)
                die("mkfifo");
        int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
                die("open fifo");
        return fd;
}

// Waits until n bytes came through the FIFO; false after 60 s.
inline bool read_reports(int fd, int n) {
        char buf[4096];
        double deadline = now_ms() + 60000;
        while (n > 0) {
                pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
                if (poll(&p, 1, 1000) < 0 && errno != EINTR)
                        die("poll");
                ssize_t k = read(fd, buf, sizeof buf);
                if (k > 0)
                        n -= static_cast<int>(k);
                else if (k < 0 && errno != EAGAIN && errno != EINTR)
                        die("read");
                if (now_ms() > deadline)
                        return false;
        }
        return true;
}

// Runs child() as PID 1 of a new PID namespace, with no signal blocked; it never returns.
inline pid_t start_pid_namespace(void (*child)(void *), void *userdata) {
        pid_t pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD | CLONE_NEWPID, nullptr, nullptr, nullptr, nullptr));
        if (pid < 0)
                die("clone");
        if (pid == 0) {
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                child(userdata);
                _exit(127);
        }
        return pid;
}

// Times a run whose processes report through a FIFO: from the start of spawn(), which makes the PID
// namespace the run lives in, until n bytes came, or a negative value when they never did. Then the
// namespace is killed.
inline double time_reports(const std::string &fifo, int n, pid_t (*spawn)(void *), void *userdata) {
        int fd = open_report_fifo(fifo);
        setenv(REPORT_FIFO_VARIABLE, fifo.c_str(), 1);
        double t0 = now_ms();
        pid_t pid = spawn(userdata);
        bool ok = read_reports(fd, n);
        double t = now_ms() - t0;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        unsetenv(REPORT_FIFO_VARIABLE);
        close(fd);
        return ok ? t : -1;
}

struct PeerSupervisor {
        const char *path;
        const char *option, *value; // an option with its value, or none
        std::string dir;
};

// One peer supervisor over n service directories whose run file is program itself: the time from its
// start until every service has reported, or a negative value when it never got there.
inline double run_peer(const char *supervisor, const char *option, const char *value, const std::string &dir,
                       const char *program, int n) {
        if (mkdir(dir.c_str(), 0755) < 0)
                die("mkdir");
        for (int i = 0; i < n; i++) {
                std::string s = dir + "/s" + std::to_string(i);
                if (mkdir(s.c_str(), 0755) < 0 || symlink(program, (s + "/run").c_str()) < 0)
                        die("service directory");
        }
        PeerSupervisor peer = {supervisor, option, value, dir};
        return time_reports(
                dir + ".fifo", n,
                [](void *p) {
                        return start_pid_namespace(
                                [](void *q) {
                                        auto *s = static_cast<PeerSupervisor *>(q);
                                        if (s->option)
                                                execl(s->path, s->path, s->option, s->value, s->dir.c_str(),
                                                      static_cast<char *>(nullptr));
                                        else
                                                execl(s->path, s->path, s->dir.c_str(), static_cast<char *>(nullptr));
                                },
                                p);
                },
                &peer);
}

inline double run_runsvdir(const char *program, int n) {
        return run_peer("/usr/bin/runsvdir", nullptr, nullptr, "/run/bench-runit", program, n);
}

// s6-svscan supervises at most 500 services unless told more.
inline double run_s6_svscan(const char *program, int n) {
        std::string most = std::to_string(n < 1000 ? 2000 : 2 * n);
        return run_peer("/usr/bin/s6-svscan", "-c", most.c_str(), "/run/bench-s6", program, n);
}

// dinit's own package, where the system has one.
inline const char *find_dinit() {
        for (const char *path : {"/usr/sbin/dinit", "/sbin/dinit", "/usr/bin/dinit"})
                if (access(path, X_OK) == 0)
                        return path;
        return nullptr;
}

// dinit in container mode (no machine set-up or shutdown of its own) over n process services and a
// "boot" service that waits for them all, as the other peers run: the time from its start until every
// service has reported, or a negative value when it never got there.
inline double run_dinit(const char *dinit, const char *program, int n) {
        const std::string dir = "/run/bench-dinit";
        if (mkdir(dir.c_str(), 0755) < 0)
                die("mkdir");
        std::string boot = "type = internal\n";
        for (int i = 0; i < n; i++) {
                std::string name = "s" + std::to_string(i);
                std::string text = std::string("type = process\ncommand = ") + program + "\n";
                int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) < 0)
                        die("dinit service file");
                boot += "waits-for = " + name + "\n";
        }
        int fd = open((dir + "/boot").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, boot.data(), boot.size()) != static_cast<ssize_t>(boot.size()) || close(fd) < 0)
                die("dinit boot service");
        PeerSupervisor peer = {dinit, nullptr, nullptr, dir};
        return time_reports(
                dir + ".fifo", n,
                [](void *p) {
                        return start_pid_namespace(
                                [](void *q) {
                                        auto *s = static_cast<PeerSupervisor *>(q);
                                        execl(s->path, s->path, "--container", "--quiet", "--services-dir",
                                              s->dir.c_str(), "--socket-path", "/run/bench-dinit.socket", "boot",
                                              static_cast<char *>(nullptr));
                                },
                                p);
                },
                &peer);
}

// missing_peer()'s status with the reason when a peer supervisor or root is missing, else 0.
inline int check_peers_present() {
        if (geteuid() != 0) {
                fprintf(stderr, "needs root for the namespaces and a scratch cgroup\n");
                return missing_peer();
        }
        for (const char *peer : {"/usr/bin/runsvdir", "/usr/bin/s6-svscan"})
                if (access(peer, X_OK) < 0) {
                        fprintf(stderr, "%s is missing (the runit and s6 packages)\n", peer);
                        return missing_peer();
                }
        return 0;
}

// A private mount namespace with its own /run, and a scratch cgroup "<name>-<pid>" of the machine's
// hierarchy seen through a private cgroup namespace on a private /sys/fs/cgroup, removed afterwards.
inline int in_sandbox(const char *name, int (*body)(), unsigned deadline_s = 600) {
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") < 0)
                die("mount namespace");
        const char *top = "/run/cg";
        if (mkdir(top, 0755) < 0 || mount("cgroup2", top, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
                die("cgroup2");
        return run_in_scratch_cgroup(top, name, body, deadline_s);
}

// One round in a child with a /run of its own, so that each round starts from nothing, beside the program's
// own load when `loaded`. `run` fills in the figures, which come back through shared memory; `failed` marks
// them where the child did not end cleanly. T is trivially copyable and has the machine's load_avg.
template <typename T, typename Run, typename Failed>
T run_forked_round(const T &initial, bool loaded, Run run, Failed failed) {
        void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
                die("mmap");
        auto *shared = new (p) T(initial);
        (void) getloadavg(&shared->load_avg, 1);
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0)
                die("fork");
        if (pid == 0) {
                if (unshare(CLONE_NEWNS) < 0 || mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") < 0)
                        die("round /run");
                CpuLoad load;
                if (loaded)
                        load.start(work_count(0, 1));
                run(*shared);
                load.stop();
                fflush(stdout);
                _exit(EXIT_SUCCESS);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != EXIT_SUCCESS)
                failed(*shared);
        T r = *shared;
        (void) munmap(p, sizeof(T));
        return r;
}

} // namespace bench

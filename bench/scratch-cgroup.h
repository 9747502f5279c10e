// A cgroup2 tree of a benchmark's own: a scratch cgroup of the machine's hierarchy, seen through a
// private cgroup namespace on a private /sys/fs/cgroup.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Removes the cgroup at path with every cgroup below it, deepest first.
inline void remove_cgroup_tree(const std::string &path) {
        if (DIR *d = opendir(path.c_str())) {
                while (dirent *e = readdir(d))
                        if (e->d_type == DT_DIR && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                                remove_cgroup_tree(path + "/" + e->d_name);
                closedir(d);
        }
        (void) rmdir(path.c_str());
}

// Kills what is left in the cgroup at path and waits (up to 10 s) until it is empty: cgroup.events
// wakes its pollers on each change.
inline void kill_cgroup(const std::string &path) {
        FILE *f = fopen((path + "/cgroup.kill").c_str(), "we");
        if (!f)
                return;
        (void) fputs("1", f);
        (void) fclose(f);
        int fd = open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
                return;
        for (int i = 0; i < 100; i++) {
                char buf[256];
                ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
                if (n < 0)
                        break;
                buf[n] = 0;
                if (!strstr(buf, "populated 1"))
                        break;
                pollfd p = {.fd = fd, .events = POLLPRI, .revents = 0};
                (void) poll(&p, 1, 100);
        }
        close(fd);
}

// Runs body in a child moved into a new scratch cgroup "<name>-<pid>" below top, a cgroup2 mount the
// caller made in its private mount namespace; then kills what body left running there, removes the
// scratch cgroup with every cgroup body made below it, and top. Returns body's exit status, or a failure
// when body has not ended after deadline_s seconds (then what it printed so far is out, and it is killed).
inline int run_in_scratch_cgroup(const char *top, const char *name, int (*body)(), unsigned deadline_s = 600) {
        std::string scratch = std::string(top) + "/" + name + "-" + std::to_string(getpid());
        if (mkdir(scratch.c_str(), 0755) < 0) {
                perror("mkdir");
                return EXIT_FAILURE;
        }

        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
                FILE *f = fopen((scratch + "/cgroup.procs").c_str(), "we");
                if (!f || fputs("0", f) < 0 || fclose(f) != 0 || unshare(CLONE_NEWCGROUP) < 0 ||
                    mount("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
                        perror("scratch cgroup");
                        _exit(EXIT_FAILURE);
                }
                int status = body();
                // _exit() flushes nothing: a failed run keeps what it printed.
                fflush(stdout);
                _exit(status);
        }
        // The alarm interrupts the wait (no SA_RESTART), so that a run that hangs fails instead.
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, nullptr);
        alarm(deadline_s);
        int status = EXIT_FAILURE;
        bool ended = waitpid(child, &status, 0) == child;
        alarm(0);
        if (!ended) {
                fprintf(stderr, "%s: no end after %u s, killed\n", name, deadline_s);
                status = EXIT_FAILURE << 8;
        }
        kill_cgroup(scratch);
        if (!ended)
                waitpid(child, nullptr, 0);
        remove_cgroup_tree(scratch);
        (void) umount2(top, MNT_DETACH);
        (void) rmdir(top);
        return WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FAILURE;
}

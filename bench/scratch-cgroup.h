// A cgroup2 tree of a benchmark's own: a scratch cgroup of the machine's hierarchy, seen through a
// private cgroup namespace on a private /sys/fs/cgroup.
#pragma once

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Runs body in a child moved into a new scratch cgroup "<name>-<pid>" below top, a cgroup2 mount the
// caller made in its private mount namespace; then removes the scratch cgroup with the children
// "u0" … "u<n_children - 1>" body made, and top. Returns body's exit status.
inline int run_in_scratch_cgroup(const char *top, const char *name, int n_children, int (*body)()) {
        std::string scratch = std::string(top) + "/" + name + "-" + std::to_string(getpid());
        if (mkdir(scratch.c_str(), 0755) < 0) {
                perror("mkdir");
                return EXIT_FAILURE;
        }

        pid_t child = fork();
        if (child == 0) {
                FILE *f = fopen((scratch + "/cgroup.procs").c_str(), "we");
                if (!f || fputs("0", f) < 0 || fclose(f) != 0 || unshare(CLONE_NEWCGROUP) < 0 ||
                    mount("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
                        perror("scratch cgroup");
                        _exit(EXIT_FAILURE);
                }
                _exit(body());
        }
        int status = EXIT_FAILURE;
        waitpid(child, &status, 0);
        for (int i = 0; i < n_children; i++)
                (void) rmdir((scratch + "/u" + std::to_string(i)).c_str());
        (void) rmdir(scratch.c_str());
        (void) umount2(top, MNT_DETACH);
        (void) rmdir(top);
        return WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FAILURE;
}

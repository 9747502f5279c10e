// cgroups: the processes and sub-cgroups of a cgroup, whether it is empty, and killing its members.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "dirent-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "path-util.h"
#include "process-util.h"
#include "string-util.h"

// Lists the processes, threads and sub-cgroups of a cgroup, tells whether it is empty, and signals
// its members. The enumerate functions open a stream the caller then owns, and the read functions
// return 1 for an entry, 0 at the end and a negative errno on failure. Killing is layered:
// cg_kill_items() goes over one list until nobody new appears, cg_kill() chooses the lists of one
// cgroup, and cg_kill_recursive() descends the tree. A set of pids already handled, passed down or
// made on the spot, is what ends the repeated passes. cg_kill_kernel_sigkill() instead leaves the
// whole job to the kernel.
int cg_enumerate_items(const char *controller, const char *path, FILE **ret, const char *item) {
        assert_se(ret);
        assert_se(item);

        OwnedStr fs;
        if (int r = cg_get_path(controller, path, item, fs.put()); r < 0)
                return r;
        FILE *f = fopen(fs.get(), "re");
        if (!f)
                return -errno;
        *ret = f;
        return 0;
}

int cg_enumerate_processes(const char *controller, const char *path, FILE **ret) {
        return cg_enumerate_items(controller, path, ret, "cgroup.procs");
}

// Tell the end by the return value, not by *ret: with CGROUP_KEEP_UNMAPPED a pid of 0 is also
// delivered as an entry, with result 1.
int cg_read_pid(FILE *f, pid_t *ret, CGroupFlags flags) {
        assert_se(f);
        assert_se(ret);

        for (;;) {
                unsigned long ul;
                // fscanf() leaves errno alone when the text is no number, so a stale value would
                // be reported instead of EIO.
                errno = 0;
                if (fscanf(f, "%lu", &ul) != 1) {
                        if (feof(f)) {
                                *ret = 0;
                                return 0;
                        }
                        return errno_or_else(EIO);
                }
                // pid_t is a signed int, and a larger number would not survive the cast below.
                if (ul > INT_MAX)
                        return -EIO;
                // The kernel lists processes of other pid namespaces as 0.
                if (ul == 0 && !(flags & CGROUP_KEEP_UNMAPPED))
                        continue;
                *ret = static_cast<pid_t>(ul);
                return 1;
        }
}

// Like cg_read_pid(), but yields a reference to the process and silently moves on to the next
// entry when that process has already exited.
int cg_read_pidref(FILE *f, PidRef *ret, CGroupFlags flags) {
        assert_se(f);
        assert_se(ret);

        for (;;) {
                pid_t pid;
                int r = cg_read_pid(f, &pid, flags);
                if (r < 0)
                        return log_debug_errno(r, "Failed to read pid from cgroup item: %m");
                if (r == 0) {
                        *ret = PIDREF_NULL;
                        return 0;
                }
                // Zero gets this far only with CGROUP_KEEP_UNMAPPED, and there is no process it
                // could refer to.
                if (pid == 0)
                        return -EREMOTE;
                if (flags & CGROUP_WITHOUT_PIDFD) {
                        *ret = PIDREF_NULL;
                        // Only the number is filled in, with no check that it still exists; the
                        // caller learns that when it uses it.
                        ret->pid = pid;
                        return 1;
                }
                r = pidref_set_pid(ret, pid);
                if (r >= 0)
                        return 1;
                if (r != -ESRCH)
                        return r;
                // Gone since the kernel listed it.
        }
}

int cg_enumerate_subgroups(const char *controller, const char *path, DIR **ret) {
        assert_se(ret);

        OwnedStr fs;
        if (int r = cg_get_path(controller, path, nullptr, fs.put()); r < 0)
                return r;
        DIR *d = opendir(fs.get());
        if (!d)
                return -errno;
        *ret = d;
        return 0;
}

int cg_read_subgroup(DIR *d, char **ret) {
        assert_se(d);
        assert_se(ret);

        for (;;) {
                // readdir() returns NULL both at the end and on failure, and only errno tells them
                // apart.
                errno = 0;
                struct dirent *de = readdir_no_dot(d);
                if (!de) {
                        if (errno != 0)
                                return -errno;
                        *ret = nullptr;
                        return 0;
                }
                // The attribute files of the cgroup lie in the same directory; its sub-cgroups are
                // the directories.
                if (de->d_type != DT_DIR)
                        continue;
                // The entry's buffer may be reused by the next read, so the caller gets a copy to
                // free.
                char *name = strdup(de->d_name);
                if (!name)
                        return -ENOMEM;
                *ret = name;
                return 1;
        }
}

// Looks at this cgroup alone, not at its sub-cgroups. Returns 1 when it is empty or gone, 0 when
// it has a process, or a negative errno.
int cg_is_empty(const char *controller, const char *path) {
        OwnedFile f;
        int r = cg_enumerate_processes(controller, path, f.put());
        if (r == -ENOENT)
                return 1;
        if (r < 0)
                return r;
        pid_t pid;
        // A process of another pid namespace, listed as 0, still occupies the cgroup. Without
        // CGROUP_KEEP_UNMAPPED it would be skipped and the cgroup would look empty.
        r = cg_read_pid(f.get(), &pid, CGROUP_KEEP_UNMAPPED);
        if (r < 0)
                return r;
        return r == 0;
}

int cg_is_empty_recursive(const char *controller, const char *path) {
        // Whatever runs, something always sits in a hierarchy's root.
        if (controller && empty_or_root(path))
                return 0;

        int r = cg_unified_controller(controller ?: VEXMORA_CGROUP_CONTROLLER);
        if (r < 0)
                return r;
        // In the unified hierarchy the kernel's "populated" covers the whole subtree, so one read
        // replaces the walk below.
        if (r > 0) {
                OwnedStr populated;
                r = cg_read_event(controller, path, "populated", populated.put());
                if (r == -ENOENT)
                        return 1;
                if (r < 0)
                        return r;
                return streq(populated.get(), "0");
        }

        // Here the tree must be walked. Both 0, a process found, and an error settle the answer at
        // once; only 1 leads on to the sub-cgroups.
        r = cg_is_empty(controller, path);
        if (r <= 0)
                return r;

        OwnedDir d;
        r = cg_enumerate_subgroups(controller, path, d.put());
        if (r == -ENOENT)
                return 1;
        if (r < 0)
                return r;
        for (;;) {
                OwnedStr name;
                r = cg_read_subgroup(d.get(), name.put());
                // Reaching the end of the directory means each sub-cgroup was empty, as the first
                // one that is not returns from the loop.
                if (r <= 0)
                        return r < 0 ? r : 1;
                // An empty path stands for the root, so "/" takes its place to keep the child's
                // path absolute.
                OwnedStr sub{path_join(isempty(path) ? "/" : path, name.get())};
                if (!sub)
                        return -ENOMEM;
                r = cg_is_empty_recursive(controller, sub.get());
                if (r <= 0)
                        return r;
        }
}

namespace {

// The caller's set of pids already handled, or one of our own.
struct SeenSet {
        // Points at the caller's set or at own, and only own is freed here. It is null if the
        // allocation failed, so check it before calling contains() or add().
        Set *set;
        OwnedSet own;

        explicit SeenSet(Set *s) : set(s) {
                if (!set) {
                        own.reset(set_new(nullptr));
                        set = own.get();
                }
        }
        bool contains(pid_t pid) const { return set_contains(set, INT_TO_PTR(pid)); }
        int add(pid_t pid) {
                int r = set_put(set, INT_TO_PTR(pid));
                return r < 0 ? r : 0;
        }
};

} // namespace

// Signals the members listed in item. Returns the first error met, else the first non-zero value
// log_kill gave for a process signalled (1 without a callback), or 0 if nobody was. One failed
// kill does not stop the others, and a cgroup that is gone is no error.
int cg_kill_items(const char *path, const char *item, int sig, CGroupFlags flags, Set *s,
                  CGroupKillLogCallback log_kill, void *userdata) {
        assert_se(path);
        assert_se(item);
        assert_se(sig >= 0);

        // Both continue the process anyway.
        if (IN_SET(sig, SIGCONT, SIGKILL))
                flags &= ~CGROUP_SEND_SIGCONT;

        SeenSet seen(s);
        if (!seen.set)
                return -ENOMEM;

        int ret = 0;
        // Members may fork while we signal them: go over the list until it shows nobody new.
        for (bool found = true; found;) {
                // Pass one may signal 10 and 11 while 11 forks 12; pass two signals only 12; pass
                // three sees nobody new, leaves found false and ends the loop.
                found = false;

                OwnedFile f;
                int r = cg_enumerate_items(VEXMORA_CGROUP_CONTROLLER, path, f.put(), item);
                if (r == -ENOENT)
                        break;
                if (r < 0) {
                        log_debug_errno(r, "Failed to enumerate cgroup items: %m");
                        return ret < 0 ? ret : r;
                }

                for (;;) {
                        PidRef pidref = PIDREF_NULL;
                        r = cg_read_pidref(f.get(), &pidref, flags);
                        if (r < 0) {
                                log_debug_errno(r, "Failed to read pidref from cgroup '%s': %m", path);
                                return ret < 0 ? ret : r;
                        }
                        if (r == 0)
                                break;
                        // Set up before the checks below, so the reference is released on each
                        // continue and return as well.
                        PidRefGuard release{&pidref};

                        // We neither count as found nor enter the set; otherwise our own entry
                        // would cause another pass each time.
                        if ((flags & CGROUP_SKIP_SELF) && pidref_is_self(&pidref))
                                continue;
                        if (seen.contains(pidref.pid))
                                continue;
                        // Kernel threads sit in the root cgroup and cannot be signalled anyway.
                        if (pidref_is_kernel_thread(&pidref) > 0) {
                                log_debug("Ignoring kernel thread with pid %i in cgroup '%s'", pidref.pid, path);
                                continue;
                        }

                        // Called before the signal goes out, because afterwards the process may be
                        // gone and there would be nothing left to describe.
                        int value = log_kill ? log_kill(&pidref, sig, userdata) : 1;

                        r = pidref_kill(&pidref, sig);
                        if (r < 0) {
                                // A process that exited in the meantime is neither a failure nor a
                                // success, so ret stays as it is.
                                if (r != -ESRCH) {
                                        log_debug_errno(r, "Failed to kill process with pid %i from cgroup '%s': %m",
                                                        pidref.pid, path);
                                        if (ret >= 0)
                                                ret = r;
                                }
                        } else {
                                // Sent second, so that a stopped process wakes up with the signal
                                // already pending.
                                if (flags & CGROUP_SEND_SIGCONT)
                                        (void) pidref_kill(&pidref, SIGCONT);
                                if (ret == 0)
                                        ret = value;
                        }

                        // Reached after a failed kill too. Together with the entry in the set this
                        // means a process we may not signal is tried once and does not keep the
                        // loop going.
                        found = true;
                        r = seen.add(pidref.pid);
                        if (r < 0)
                                return ret < 0 ? ret : r;
                }
        }

        return ret;
}

// Signals one cgroup without its children. Other signals return the result of cg_kill_items();
// SIGKILL in the unified hierarchy also goes over the threads and returns just 0 or 1.
int cg_kill(const char *path, int sig, CGroupFlags flags, Set *s, CGroupKillLogCallback log_kill, void *userdata) {
        int r = cg_kill_items(path, "cgroup.procs", sig, flags, s, log_kill, userdata);
        // The kernel refuses to list the processes of a threaded cgroup, which has only threads of its own:
        // those SIGKILL reaches below.
        if (r == -EOPNOTSUPP && sig == SIGKILL && cg_is_threaded(path) > 0)
                r = 0;
        if (r < 0)
                return log_debug_errno(r, "Failed to kill processes in cgroup '%s' item cgroup.procs: %m", path);
        // Signalling by thread id reaches the whole process, so another signal could arrive once
        // per thread. For SIGKILL the repetition does not matter.
        if (sig != SIGKILL)
                return r;

        int unified = cg_unified_controller(VEXMORA_CGROUP_CONTROLLER);
        // cgroup.threads exists only in the unified hierarchy; elsewhere the process list was all
        // there is.
        if (unified <= 0)
                return unified < 0 ? unified : r;

        // Threads of threaded sub-cgroups show up only here; thread ids cannot be opened as pidfds.
        int t = cg_kill_items(path, "cgroup.threads", sig, flags | CGROUP_WITHOUT_PIDFD, s, log_kill, userdata);
        if (t < 0)
                return log_debug_errno(t, "Failed to kill processes in cgroup '%s' item cgroup.threads: %m", path);
        return r > 0 || t > 0;
}

// Handles the cgroup itself first, then its sub-cgroups depth first. A failure in one branch is
// remembered but does not spare the others.
int cg_kill_recursive(const char *path, int sig, CGroupFlags flags, Set *s, CGroupKillLogCallback log_kill,
                      void *userdata) {
        assert_se(path);
        assert_se(sig >= 0);

        SeenSet seen(s);
        if (!seen.set)
                return -ENOMEM;

        // The same set goes to each level, so a process that moves to a sub-cgroup during the walk
        // is not signalled again.
        int ret = cg_kill(path, sig, flags, seen.set, log_kill, userdata);

        OwnedDir d;
        int r = cg_enumerate_subgroups(VEXMORA_CGROUP_CONTROLLER, path, d.put());
        if (r < 0) {
                // A cgroup that vanished has no children left to visit, so the result so far
                // stands.
                if (r != -ENOENT) {
                        log_debug_errno(r, "Failed to enumerate cgroup '%s' subgroups: %m", path);
                        if (ret >= 0)
                                ret = r;
                }
                return ret;
        }

        for (;;) {
                OwnedStr name;
                r = cg_read_subgroup(d.get(), name.put());
                if (r < 0) {
                        log_debug_errno(r, "Failed to read subgroup from cgroup '%s': %m", path);
                        if (ret >= 0)
                                ret = r;
                        break;
                }
                if (r == 0)
                        break;

                OwnedStr sub{path_join(isempty(path) ? "/" : path, name.get())};
                if (!sub)
                        return -ENOMEM;
                r = cg_kill_recursive(sub.get(), sig, flags, seen.set, log_kill, userdata);
                if (r < 0)
                        log_debug_errno(r, "Failed to recursively kill processes in cgroup '%s': %m", sub.get());
                // A zero changes nothing, a positive result replaces an earlier non-negative one,
                // and the first error stays: starting from 1, children giving 0, -EPERM and 1 end
                // in -EPERM.
                if (r != 0 && ret >= 0)
                        ret = r;
        }

        return ret;
}

// The kernel kills the entire subtree on this one write, processes being forked included, so no
// passes are needed. There is no set, callback or flag here: a caller that sits in the subtree
// dies too.
int cg_kill_kernel_sigkill(const char *path) {
        assert_se(path);

        // Tested first, so a kernel without cgroup.kill gives a distinct -EOPNOTSUPP, on which a
        // caller can turn to cg_kill_recursive().
        if (!cg_kill_supported())
                return -EOPNOTSUPP;

        OwnedStr fs;
        if (int r = cg_get_path(VEXMORA_CGROUP_CONTROLLER, path, "cgroup.kill", fs.put()); r < 0)
                return r;
        if (int r = write_string_file(fs.get(), "1", WRITE_STRING_FILE_UNBUFFERED); r < 0)
                return log_debug_errno(r, "Failed to write to cgroup.kill for cgroup '%s': %m", path);
        return 0;
}

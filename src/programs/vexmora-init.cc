// The system's PID 1: imports the system credentials, runs the service manager and carries out the
// objective that ends its loop: a reload in place, a re-execution (also for switch-root and soft-reboot)
// with the state handed to the next instance, or the end of the system.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <vector>

#include "alloc-util.h"
#include "fd-util.h"
#include "fdset.h"
#include "fileio.h"
#include "fs-util.h"
#include "import-creds.h"
#include "log.h"
#include "manager.h"
#include "mount-setup.h"
#include "parse-util.h"
#include "process-util.h"
#include "string-util.h"
#include "switch-root.h"
#include "virt.h"

namespace {

constexpr char kNewRoot[] = "/sysroot";

struct Arguments {
        int deserialize_fd = -EBADF;
        bool switched_root = false;
};

int parse_argv(int argc, char *argv[], Arguments *a) {
        enum { ARG_DESERIALIZE = 0x100, ARG_SWITCHED_ROOT };
        static const struct option options[] = {
                {"deserialize", required_argument, nullptr, ARG_DESERIALIZE},
                {"switched-root", no_argument, nullptr, ARG_SWITCHED_ROOT},
                {},
        };
        // As PID 1 the kernel hands over its own words too: unknown ones are not ours to refuse.
        opterr = 0;
        int c;
        while ((c = getopt_long(argc, argv, "", options, nullptr)) >= 0)
                switch (c) {
                case ARG_DESERIALIZE: {
                        int fd;
                        if (safe_atoi(optarg, &fd) < 0 || fd < 3)
                                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid serialization fd: %s", optarg);
                        if (fcntl(fd, F_GETFD) < 0)
                                return log_error_errno(errno, "Serialization fd %d is not open: %m", fd);
                        a->deserialize_fd = fd;
                        break;
                }
                case ARG_SWITCHED_ROOT:
                        a->switched_root = true;
                        break;
                default:
                        break;
                }
        return 0;
}

// The stream of the previous instance and the set of every other descriptor it left us, all
// close-on-exec from here on, so that nothing leaks to the processes we start.
int collect_inherited(const Arguments &a, FILE **ret_f, FDSet **ret_fds) {
        OwnedFDSet fds;
        if (int r = fdset_new_fill(-1, fds.put()); r < 0)
                return log_error_errno(r, "Failed to allocate fd set: %m");
        FILE *f = nullptr;
        if (a.deserialize_fd >= 0) {
                (void) fdset_remove(fds.get(), a.deserialize_fd);
                (void) fd_cloexec(a.deserialize_fd, true);
                f = fdopen(a.deserialize_fd, "re");
                if (!f)
                        return log_error_errno(errno, "Failed to open serialization fd %d: %m", a.deserialize_fd);
        }
        *ret_f = f;
        *ret_fds = fds.release();
        return 0;
}

void configure(Manager *m, bool deserializing) {
        // Pressing Ctrl-Alt-Del over and over while the orderly path hangs reboots without it.
        m->ctrl_alt_del_burst_action = EMERGENCY_ACTION_REBOOT_FORCE;
        // A machine whose ID was never committed boots for the first time; after a hand-over the
        // previous instance's answer stands.
        if (deserializing)
                return;
        OwnedStr id;
        int r = read_one_line_file("/etc/machine-id", id.put());
        manager_set_first_boot(m, r == -ENOENT || (r >= 0 && (isempty(id.get()) || streq(id.get(), "uninitialized"))));
}

// Writes the state for the next instance and executes it with exactly the stream and the state's
// descriptors open. Returns only when the manager is still intact (nothing was closed yet).
int reexecute(Manager *m, ManagerObjective objective, char *self) {
        bool switching_root = objective == MANAGER_SWITCH_ROOT;
        FILE *raw = nullptr;
        if (int r = manager_open_serialization(m, &raw); r < 0)
                return log_error_errno(r, "Failed to create serialization file: %m");
        Owned<FILE, fclose> f{raw};
        OwnedFDSet fds{fdset_new()};
        if (!fds)
                return log_oom();
        if (int r = manager_serialize(m, f.get(), fds.get(), switching_root); r < 0)
                return log_error_errno(r, "Failed to serialize state: %m");
        if (fflush(f.get()) != 0 || fseeko(f.get(), 0, SEEK_SET) < 0)
                return log_error_errno(errno, "Failed to rewind serialization fd: %m");

        if (switching_root) {
                log_info("Switching root to %s.", kNewRoot);
                if (int r = switch_root(kNewRoot, "/mnt", SWITCH_ROOT_DESTROY_OLD_ROOT); r < 0)
                        return log_error_errno(r, "Failed to switch root, trying to continue: %m");
        }

        int sfd = fileno(f.get());
        char opt[STRLEN("--deserialize=") + DECIMAL_STR_MAX(int)];
        snprintf(opt, sizeof opt, "--deserialize=%d", sfd);
        std::vector<char *> args = {self, opt};
        if (switching_root)
                args.push_back(const_cast<char *>("--switched-root"));
        args.push_back(nullptr);

        if (int r = fdset_put(fds.get(), sfd); r < 0)
                return log_error_errno(r, "Failed to keep serialization fd: %m");
        (void) f.release(); // the set owns the descriptor now; the FILE goes with the process image

        // Only the stream and the state's descriptors cross the exec: everything else of this
        // instance (its loop, sockets and logs) is closed first, so nothing stray lives on. There is
        // no way back from here.
        log_close();
        int r = fdset_close_others(fds.get());
        if (r >= 0)
                r = fdset_cloexec(fds.get(), false);
        if (r >= 0) {
                execv(self, args.data());
                r = -errno;
        }
        (void) log_open();
        log_emergency_errno(r, "Failed to execute %s: %m", self);
        if (getpid_cached() == 1)
                freeze();
        _exit(EXIT_FAILURE);
}

_noreturn_ void end_system(ManagerObjective objective, int exit_code) {
        if (getpid_cached() != 1)
                exit(exit_code);
        // PID 1 in a container hands its exit code to the container manager.
        if (objective == MANAGER_EXIT && detect_container() > 0)
                exit(exit_code);
        int cmd = RB_POWER_OFF;
        if (objective == MANAGER_REBOOT)
                cmd = RB_AUTOBOOT;
        else if (objective == MANAGER_HALT)
                cmd = RB_HALT_SYSTEM;
        else if (objective == MANAGER_KEXEC)
                cmd = RB_KEXEC;
        sync();
        (void) reboot(cmd);
        if (cmd == RB_KEXEC) {
                log_warning_errno(errno, "Failed to execute kexec, rebooting: %m");
                (void) reboot(RB_AUTOBOOT);
        }
        log_emergency_errno(errno, "Failed to end the system: %m");
        freeze();
}

// PID 1 must never end: the kernel would panic. It stays, reaping nothing, for the operator to see.
int fail(void) {
        if (getpid_cached() == 1)
                freeze();
        return EXIT_FAILURE;
}

} // namespace

int main(int argc, char *argv[]) {
        if (getpid() == 1)
                log_set_target(LOG_TARGET_KMSG);
        log_parse_environment();
        (void) log_open();

        Arguments a;
        if (parse_argv(argc, argv, &a) < 0)
                return fail();

        // Our own log descriptor must not pass for an inherited one.
        log_close();
        FILE *raw = nullptr;
        FDSet *rawfds = nullptr;
        int k = collect_inherited(a, &raw, &rawfds);
        (void) log_open();
        if (k < 0)
                return fail();
        Owned<FILE, fclose> serialization{raw};
        OwnedFDSet fds{rawfds};

        // Where to execute ourselves again: the same file, under the same path after a root switch.
        OwnedStr self;
        (void) readlinkat_malloc(AT_FDCWD, "/proc/self/exe", self.put());

        if (getpid() == 1) {
                // The API file systems and run-time directories, once per boot.
                if (!serialization) {
                        int q = mount_setup_early();
                        if (q >= 0)
                                q = mount_setup(/* relabel= */ false, /* leave_propagation= */ false);
                        if (q < 0) {
                                log_emergency_errno(q, "Failed to mount API filesystems: %m");
                                return fail();
                        }
                }
                (void) import_credentials();
                lock_down_efi_variables();
        }

        Manager *m = nullptr;
        if (int r = manager_new(RUNTIME_SCOPE_SYSTEM, ManagerTestRunFlags(0), &m); r < 0) {
                log_emergency_errno(r, "Failed to allocate manager object: %m");
                return fail();
        }
        configure(m, serialization != nullptr);
        if (a.switched_root)
                manager_set_switching_root(m, true);

        if (int r = manager_startup(m, serialization.get(), fds.get()); r < 0) {
                log_emergency_errno(r, "Failed to start up manager: %m");
                manager_free(m);
                return fail();
        }
        bool fresh = !serialization;
        serialization.reset();
        fds.reset();
        // A fresh boot heads for the default target; after a hand-over the jobs came with the state.
        if (fresh)
                (void) manager_add_job_by_name_and_warn(m, JOB_START, "default.target", JOB_REPLACE, nullptr, nullptr);
        log_info("Manager started: last transaction %" PRIu64 ", notification socket %s.", m->last_transaction_id,
                 m->notify_socket ? m->notify_socket : "n/a");

        for (;;) {
                int r = manager_loop(m);
                if (r < 0) {
                        log_emergency_errno(r, "Failed to run main loop: %m");
                        break;
                }
                ManagerObjective objective = static_cast<ManagerObjective>(r);
                if (objective == MANAGER_RELOAD) {
                        log_info("Reloading.");
                        // The supervisor hears RELOADING=1 now and READY=1 from the loop's next pass.
                        manager_send_reloading(m);
                        if (int q = manager_reload(m); q < 0)
                                log_warning_errno(q, "Failed to reload, continuing: %m");
                        m->objective = MANAGER_OK;
                        log_info("Reloaded: last transaction %" PRIu64 ".", m->last_transaction_id);
                        continue;
                }
                if (IN_SET(objective, MANAGER_REEXECUTE, MANAGER_SWITCH_ROOT, MANAGER_SOFT_REBOOT)) {
                        log_info("%s.", objective == MANAGER_REEXECUTE     ? "Re-executing"
                                        : objective == MANAGER_SWITCH_ROOT ? "Switching root"
                                                                           : "Rebooting userspace");
                        (void) reexecute(m, objective, self.get() ?: argv[0]);
                        // The exec failed: the manager goes on where it can.
                        m->objective = MANAGER_OK;
                        continue;
                }
                int exit_code = m->exit_code;
                manager_free(m);
                end_system(objective, exit_code);
        }
        manager_free(m);
        return fail();
}

// The system's PID 1 (or a user's manager with --user): sets the machine up, reads its configuration,
// runs the service manager and carries out the objective that ends its loop: a reload in place, a
// re-execution (also for switch-root and soft-reboot) with the state handed to the next instance, or the
// end of the system. The concerns live in init/ (init/README.md).
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "alloc-util.h"
#include "boot.h"
#include "command-line.h"
#include "configuration.h"
#include "crash.h"
#include "fd-util.h"
#include "fdset.h"
#include "fs-util.h"
#include "log.h"
#include "manager.h"
#include "process-util.h"
#include "reexecute.h"
#include "shutdown.h"
#include "special.h"

namespace {

// The stream of the previous instance and the set of every other descriptor it left us, all
// close-on-exec from here on, so that nothing leaks to the processes we start.
int collect_inherited(const init::Arguments &a, FILE **ret_f, FDSet **ret_fds) {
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

// The configuration file, and for the system manager the kernel command line over it; null when memory
// ran out.
std::unique_ptr<init::Settings> read_settings(RuntimeScope scope) {
        std::unique_ptr<init::Settings> s{new (std::nothrow) init::Settings(scope)};
        if (!s)
                return nullptr;
        (void) init::parse_configuration(s.get(), nullptr);
        if (scope == RUNTIME_SCOPE_SYSTEM)
                (void) init::parse_kernel_command_line(&s->show_status);
        (void) init::apply_process_settings(*s);
        init::install_crash_handler(*s);
        return s;
}

int fail(int r, const char *what) {
        char reason[256];
        errno = -r;
        snprintf(reason, sizeof reason, "%s: %m", what);
        return init::freeze_or_fail(reason);
}

// A reload in place: the configuration is read anew and handed over before the units are.
void reload(Manager *m, std::unique_ptr<init::Settings> &settings) {
        log_info("Reloading.");
        // The supervisor hears RELOADING=1 now and READY=1 from the loop's next pass.
        manager_send_reloading(m);
        if (std::unique_ptr<init::Settings> fresh = read_settings(m->scope))
                settings = std::move(fresh);
        else
                log_warning_errno(SYNTHETIC_ERRNO(ENOMEM),
                                  "Failed to read the configuration, keeping the one read before: %m");
        if (int r = init::apply_settings(m, *settings); r < 0)
                log_warning_errno(r, "Failed to apply the configuration, continuing: %m");
        if (int r = manager_reload(m); r < 0)
                log_warning_errno(r, "Failed to reload, continuing: %m");
        m->objective = MANAGER_OK;
        log_info("Reloaded: last transaction %" PRIu64 ".", m->last_transaction_id);
}

} // namespace

int main(int argc, char *argv[]) {
        DualTimestamp started;
        dual_timestamp_now(&started);
        const bool pid1 = getpid() == 1;
        // Started by the kernel nothing is mounted yet: no /dev/kmsg (the log falls back to the console) and
        // no /proc/cmdline, so only the environment's log settings count until the API file systems are there.
        if (pid1) {
                // What PID 1 creates gets the mode it asks for less 022, whatever the kernel left it.
                umask(0022);
                log_set_target(LOG_TARGET_KMSG);
        }
        log_parse_environment_variables();
        (void) log_open();

        init::Arguments a;
        if (int r = init::parse_argv(argc, argv, &a); r < 0)
                return fail(r, "Invalid arguments");
        const bool taking_over = a.deserialize_fd >= 0;
        if (pid1 && a.scope == RUNTIME_SCOPE_SYSTEM)
                if (int r = init::mount_api_filesystems(/* booting= */ !taking_over); r < 0)
                        return fail(r, "Failed to mount API filesystems");
        log_parse_environment();
        (void) log_open();
        const init::BootStamps stamps = init::take_boot_stamps(a.scope, started);

        // Our own log descriptor must not pass for an inherited one.
        log_close();
        FILE *raw = nullptr;
        FDSet *rawfds = nullptr;
        int k = collect_inherited(a, &raw, &rawfds);
        (void) log_open();
        if (k < 0)
                return fail(k, taking_over ? "Failed to take over the previous instance's state"
                                           : "Failed to collect the inherited descriptors");
        Owned<FILE, fclose> serialization{raw};
        OwnedFDSet fds{rawfds};
        const bool fresh = !serialization;

        // Where to execute ourselves again: the same file, under the same path after a root switch.
        OwnedStr self;
        (void) readlinkat_malloc(AT_FDCWD, "/proc/self/exe", self.put());

        // The real root the initrd switched into is set up as a boot: its own /etc.
        const bool booting = fresh || a.switched_root;
        bool first_boot = false;
        if (pid1 && booting) {
                if (int r = init::early_setup(/* switched_root= */ !fresh, &first_boot); r < 0)
                        return fail(r, "Failed to set up the machine ID");
        } else if (fresh)
                first_boot = init::machine_id_missing();

        std::unique_ptr<init::Settings> settings = read_settings(a.scope);
        if (!settings)
                return fail(-ENOMEM, "Failed to read the configuration");
        // The manager keeps only a pointer to the confirmation console, and only while it boots.
        OwnedStr confirm_console{settings->confirm_spawn};
        settings->confirm_spawn = nullptr;

        // The manager cannot start a unit without the executor: better one clear line than a hang.
        OwnedStr executor;
        if (int r = init::find_executor(executor.put()); r < 0) {
                char what[256];
                snprintf(what, sizeof what, "Cannot find the executor program %s", strempty(executor.get()));
                return fail(r, what);
        }

        Manager *m = nullptr;
        if (int r = manager_new(a.scope, ManagerTestRunFlags(0), &m); r < 0)
                return fail(r, "Failed to allocate manager object");
        init::hand_over_boot_stamps(m, stamps);
        if (int r = init::apply_settings(m, *settings); r < 0) {
                manager_free(m);
                return fail(r, "Failed to apply the configuration");
        }
        if (fresh)
                m->confirm_spawn = confirm_console.get();
        if (booting)
                manager_set_first_boot(m, first_boot);
        if (a.switched_root)
                manager_set_switching_root(m, true);

        if (int r = manager_startup(m, serialization.get(), fds.get()); r < 0) {
                manager_free(m);
                return fail(r, "Failed to start up manager");
        }
        serialization.reset();
        fds.reset();
        // A boot heads for the default target, and so does user space after a soft reboot and the real root
        // after the switch from the initrd, whose jobs stayed behind; after any other hand-over the jobs came
        // with the state.
        if (fresh || m->previous_objective == MANAGER_SOFT_REBOOT || a.switched_root)
                (void) manager_add_job_by_name_and_warn(m, JOB_START, SPECIAL_DEFAULT_TARGET, JOB_REPLACE, nullptr,
                                                        nullptr);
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
                        reload(m, settings);
                        continue;
                }
                if (IN_SET(objective, MANAGER_REEXECUTE, MANAGER_SWITCH_ROOT, MANAGER_SOFT_REBOOT)) {
                        log_info("%s.", objective == MANAGER_REEXECUTE     ? "Re-executing"
                                        : objective == MANAGER_SWITCH_ROOT ? "Switching root"
                                                                           : "Rebooting userspace");
                        (void) init::reexecute(m, objective, self.get() ?: argv[0]);
                        // The exec failed: the manager goes on where it can.
                        m->objective = MANAGER_OK;
                        continue;
                }
                const init::Ending e = {
                        .objective = objective,
                        .exit_code = m->exit_code,
                        .stop_timeout = m->unit_defaults.timeout_stop_usec,
                        .watchdog =
                                manager_get_watchdog(m, objective == MANAGER_KEXEC ? WATCHDOG_KEXEC : WATCHDOG_REBOOT),
                };
                manager_free(m);
                init::end_system(e);
        }
        manager_free(m);
        return init::freeze_or_fail("The main loop failed");
}

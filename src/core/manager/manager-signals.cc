// The signals the manager acts on: all blocked and read one at a time from a signalfd on its event
// loop, so no asynchronous handler ever runs.
#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <initializer_list>

#include "alloc-util.h"
#include "common-signal.h"
#include "fd-util.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "signal-util.h"
#include "special.h"
#include "terminal-util.h"
#include "vexmora/vx-daemon.h"

namespace {

// One row of special_targets. The row's index is the signal's offset from SIGRTMIN, so reordering
// or inserting rows changes which signal starts which unit.
struct Special {
        const char *unit;
        JobMode mode;
};

// SIGRTMIN+0 … +7 of a system manager.
constexpr Special special_targets[] = {
        {SPECIAL_DEFAULT_TARGET, JOB_ISOLATE},
        {SPECIAL_RESCUE_TARGET, JOB_ISOLATE},
        {SPECIAL_EMERGENCY_TARGET, JOB_ISOLATE},
        {SPECIAL_HALT_TARGET, JOB_REPLACE_IRREVERSIBLY},
        {SPECIAL_POWEROFF_TARGET, JOB_REPLACE_IRREVERSIBLY},
        {SPECIAL_REBOOT_TARGET, JOB_REPLACE_IRREVERSIBLY},
        {SPECIAL_KEXEC_TARGET, JOB_REPLACE_IRREVERSIBLY},
        {SPECIAL_SOFT_REBOOT_TARGET, JOB_REPLACE_IRREVERSIBLY},
};

// A command of SIGRTMIN+18 only the manager knows.
constexpr uint32_t kDumpJobsCommand = 0x500;

// SIGRTMIN+13 … +17 of a system manager: objectives at once, without a job.
constexpr ManagerObjective immediate_objectives[] = {
        MANAGER_HALT, MANAGER_POWEROFF, MANAGER_REBOOT, MANAGER_KEXEC, MANAGER_SOFT_REBOOT,
};

// The same set becomes the process mask and the signalfd's filter in manager_setup_signals. A
// signal that manager_dispatch_signal_fd is to act on must therefore be added here as well, or it
// never reaches the switch there.
void manager_signal_set(sigset_t *ss) {
        sigemptyset(ss);
        for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGWINCH, SIGPWR})
                sigaddset(ss, sig);
        // Both ends of a range are inclusive; offsets 8 to 12 and 19 are left out, so they stay
        // unblocked and keep their ordinary delivery.
        static constexpr struct { int from, to; } ranges[] = {{0, 7}, {13, 18}, {20, 25}, {26, 29}};
        // The C library fixes SIGRTMIN and SIGRTMAX at run time, so each offset is checked against
        // the upper bound. With 34 and 64, the usual values under glibc, offset 29 gives 63 and
        // everything fits; on a shorter range the high offsets are dropped.
        for (const auto &range : ranges)
                for (int i = range.from; i <= range.to; i++)
                        if (SIGRTMIN + i <= SIGRTMAX)
                                sigaddset(ss, SIGRTMIN + i);
}

// Makes the kernel turn two console key combinations into signals for this process: Ctrl-Alt-Del
// becomes SIGINT instead of an immediate reboot, and the keyboard request key becomes SIGWINCH.
// Failure of either step is not reported to the caller, since the manager can run without them.
void enable_console_signals(void) {
        if (reboot(RB_DISABLE_CAD) < 0 && !IN_SET(errno, EPERM, EINVAL))
                log_warning_errno(errno, "Failed to enable ctrl-alt-del handling, ignoring: %m");

        // O_NOCTTY keeps the console from becoming the manager's controlling terminal.
        int fd = open_terminal("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
                // A machine without virtual consoles has no /dev/tty0, so -ENOENT is an expected
                // result and logged at debug level only.
                log_full_errno(fd == -ENOENT ? LOG_DEBUG : LOG_WARNING, fd, "Failed to open /dev/tty0, ignoring: %m");
                return;
        }
        OwnedFd tty{fd};
        // The kernel remembers the calling process and the signal number itself, so the
        // registration outlasts the descriptor, which is closed on return.
        if (ioctl(tty.get(), KDSIGACCEPT, SIGWINCH) < 0)
                log_warning_errno(errno, "Failed to enable kbrequest handling, ignoring: %m");
}

// Handles SIGRTMIN+18, whose meaning lies in the integer queued along with it. A signal sent by
// plain kill carries no such value, and a value not matched here may be a command common to other
// daemons; both cases go on to sigrtmin18_handler.
int dispatch_control_command(Manager *m, const struct signalfd_siginfo *si) {
        if (si->ssi_code == SI_QUEUE) {
                uint32_t c = static_cast<uint32_t>(si->ssi_int);
                // Eight consecutive values map onto the syslog levels 0 to 7: base + 3, for
                // instance, gives 3, which is LOG_ERR.
                if (c >= COMMON_SIGNAL_COMMAND_LOG_LEVEL_BASE && c <= COMMON_SIGNAL_COMMAND_LOG_LEVEL_BASE + 7) {
                        manager_override_log_level(m, static_cast<int>(c - COMMON_SIGNAL_COMMAND_LOG_LEVEL_BASE));
                        return 0;
                }
                switch (c) {
                case COMMON_SIGNAL_COMMAND_CONSOLE:
                        manager_override_log_target(m, LOG_TARGET_CONSOLE);
                        return 0;
                case COMMON_SIGNAL_COMMAND_JOURNAL:
                        manager_override_log_target(m, LOG_TARGET_JOURNAL);
                        return 0;
                case COMMON_SIGNAL_COMMAND_KMSG:
                        manager_override_log_target(m, LOG_TARGET_KMSG);
                        return 0;
                case COMMON_SIGNAL_COMMAND_NULL:
                        manager_override_log_target(m, LOG_TARGET_NULL);
                        return 0;
                case kDumpJobsCommand: {
                        OwnedStr dump;
                        if (int r = manager_get_dump_jobs_string(m, nullptr, "  ", dump.put()); r < 0) {
                                log_warning_errno(r, "Failed to acquire manager jobs dump: %m");
                                return 0;
                        }
                        log_info("%s", dump.get());
                        return 0;
                }
                default:
                        break;
                }
        }
        return sigrtmin18_handler(m->signal_event_source, si, nullptr);
}

// Either starts the bus service or reconnects to it, never both in one call: when the bus is not
// running only the start job is requested, and no connection is attempted.
void manager_handle_usr1(Manager *m) {
        if (!manager_dbus_is_running(m, /* deserialized= */ false)) {
                manager_start_special(m, SPECIAL_DBUS_SERVICE, JOB_REPLACE);
                return;
        }
        log_info("Trying to reconnect to bus...");
        (void) bus_init_api(m);
        if (MANAGER_IS_SYSTEM(m))
                (void) bus_init_system(m);
}

} // namespace

int manager_setup_signals(Manager *m) {
        assert(m);

        // Stopped or continued children raise nothing: only exits are collected.
        struct sigaction sa = {};
        // The default action rather than SIG_IGN matters here: with SIGCHLD ignored, the kernel
        // would discard exited children by itself and their exit status would be lost.
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
        assert_se(sigaction(SIGCHLD, &sa, nullptr) == 0);

        sigset_t ss;
        manager_signal_set(&ss);
        // SIG_SETMASK replaces the inherited mask instead of adding to it, so a signal the parent
        // had blocked but which is not in the set becomes deliverable again. Blocking has to come
        // first, because an unblocked signal takes its normal action instead of waiting for the
        // signalfd.
        assert_se(sigprocmask(SIG_SETMASK, &ss, nullptr) == 0);

        // Non-blocking, so that a wakeup with nothing to read gives EAGAIN in the dispatcher
        // rather than stalling the whole event loop.
        m->signal_fd = signalfd(-1, &ss, SFD_NONBLOCK | SFD_CLOEXEC);
        if (m->signal_fd < 0)
                return -errno;
        if (int r = vx_event_add_io(m->event_loop, &m->signal_event_source, m->signal_fd, EPOLLIN,
                                    manager_dispatch_signal_fd, m);
            r < 0)
                return r;
        (void) vx_event_source_set_description(m->signal_event_source, "manager-signal");
        // After notifications (-5) and child collection (-4): a unit learns of its child's exit first.
        if (int r = vx_event_source_set_priority(m->signal_event_source, -3); r < 0)
                return r;

        (void) vx_notify(/* unset_environment= */ false, "X_VEXMORA_SIGNALS_LEVEL=2");

        // User managers and test runs must not claim the machine's Ctrl-Alt-Del and console keys.
        if (MANAGER_IS_SYSTEM(m) && !MANAGER_IS_TEST_RUN(m))
                enable_console_signals();
        return 0;
}

// Reads a single signal per wakeup. The descriptor is polled level-triggered, so further pending
// signals wake the loop again, and sources of higher priority get their turn in between. Only a
// real read error is returned; failures while acting on a signal are logged at most.
int manager_dispatch_signal_fd(vx_event_source *, [[maybe_unused]] int fd, uint32_t revents, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        assert(m);
        assert(m->signal_fd == fd);

        if (revents != EPOLLIN) {
                log_warning("Got unexpected events from signal file descriptor.");
                return 0;
        }

        struct signalfd_siginfo si;
        ssize_t n = read(m->signal_fd, &si, sizeof si);
        if (n < 0) {
                if (IN_SET(errno, EAGAIN, EINTR))
                        return 0;
                return log_error_errno(errno, "Reading from signal fd failed: %m");
        }
        if (static_cast<size_t>(n) != sizeof si) {
                log_warning("Truncated read from signal fd (%zi bytes), ignoring!", n);
                return 0;
        }

        int sig = static_cast<int>(si.ssi_signo);
        bool system = MANAGER_IS_SYSTEM(m);
        // Child exits are routine, and so is SIGTERM as the way to end a user manager; both are
        // kept out of the normal log.
        log_received_signal(sig == SIGCHLD || (sig == SIGTERM && !system) ? LOG_DEBUG : LOG_INFO, &si);

        switch (sig) {
        case SIGCHLD:
                // Nothing is reaped here. Pending SIGCHLDs merge, so three exits may show up as
                // one signal, and the details in si describe at most one of them; the separate
                // source does the collecting.
                if (int r = vx_event_source_set_enabled(m->sigchld_event_source, VX_EVENT_ON); r < 0)
                        log_warning_errno(r, "Failed to enable SIGCHLD event source, ignoring: %m");
                return 0;
        case SIGTERM:
                // For a user manager SIGTERM means exit, for the system manager re-execution. If
                // the space check fails, the objective stays as it was.
                if (!system)
                        manager_start_special(m, SPECIAL_EXIT_TARGET, JOB_REPLACE_IRREVERSIBLY);
                else if (verify_run_space_and_log("Refusing to reexecute") >= 0)
                        m->objective = MANAGER_REEXECUTE;
                return 0;
        case SIGINT:
                // The rate limit is tested before the configured action, so it is consulted on
                // each press even when the action is none. The target is started while presses
                // stay below the limit, and beyond it too if no burst action is set.
                if (!system)
                        manager_start_special(m, SPECIAL_EXIT_TARGET, JOB_REPLACE_IRREVERSIBLY);
                else if (!ratelimit_below(&m->ctrl_alt_del_rate) &&
                         m->ctrl_alt_del_burst_action != EMERGENCY_ACTION_NONE)
                        emergency_action(m, m->ctrl_alt_del_burst_action, EMERGENCY_ACTION_WARN, nullptr, -1,
                                         "Ctrl-Alt-Del was pressed more than 7 times within 2s");
                else
                        manager_start_special(m, SPECIAL_CTRL_ALT_DEL_TARGET, JOB_REPLACE_IRREVERSIBLY);
                return 0;
        case SIGWINCH:
                if (system)
                        manager_start_special(m, SPECIAL_KBREQUEST_TARGET, JOB_REPLACE);
                return 0;
        case SIGPWR:
                if (system)
                        manager_start_special(m, SPECIAL_SIGPWR_TARGET, JOB_REPLACE);
                return 0;
        case SIGUSR1:
                manager_handle_usr1(m);
                return 0;
        case SIGUSR2: {
                OwnedStr dump;
                if (int r = manager_get_dump_string(m, nullptr, dump.put()); r < 0) {
                        log_warning_errno(r, "Failed to acquire manager dump: %m");
                        return 0;
                }
                log_info("%s", dump.get());
                return 0;
        }
        case SIGHUP:
                if (verify_run_space_and_log("Refusing to reload") >= 0)
                        m->objective = MANAGER_RELOAD;
                return 0;
        default:
                break;
        }

        // SIGRTMIN need not be a compile-time constant and so cannot appear in a case label; the
        // offset can. Classic signals give a negative offset and match nothing below.
        int rt = sig - SIGRTMIN;
        // SIGRTMIN+5 picks row 5, the reboot target. In a user manager these offsets fall through
        // to the warning at the end.
        if (system && rt >= 0 && rt <= 7) {
                manager_start_special(m, special_targets[rt].unit, special_targets[rt].mode);
                return 0;
        }
        // SIGRTMIN+15 gives index 2, MANAGER_REBOOT. No units are stopped by a job first; only the
        // objective changes.
        if (system && rt >= 13 && rt <= 17) {
                m->objective = immediate_objectives[rt - 13];
                return 0;
        }
        switch (rt) {
        case 18:
                return dispatch_control_command(m, &si);
        case 20:
        case 21:
                // Console status output is switched with its own subsystem.
                return 0;
        case 22:
                manager_override_log_level(m, LOG_DEBUG);
                return 0;
        case 23:
                manager_restore_original_log_level(m);
                return 0;
        case 24:
                // The system manager accepts the signal without effect, as it has no session to
                // exit from.
                if (!system)
                        m->objective = MANAGER_EXIT;
                return 0;
        case 25:
                // Asked for explicitly: no space check.
                m->objective = MANAGER_REEXECUTE;
                return 0;
        case 26:
        case 29:
                manager_restore_original_log_target(m);
                return 0;
        case 27:
                manager_override_log_target(m, LOG_TARGET_CONSOLE);
                return 0;
        case 28:
                manager_override_log_target(m, LOG_TARGET_KMSG);
                return 0;
        default:
                log_warning("Got unhandled signal <%s>.", signal_to_string(sig));
                return 0;
        }
}

// Queues a start job for a unit and announces it in the log and as status text. Callers get no
// result: manager_add_job_by_name_and_warn reports failures itself.
void manager_start_special(Manager *m, const char *name, JobMode mode) {
        assert(m);
        assert(name);

        Job *job = nullptr;
        // A successful call may still leave job null, and the messages below need job->unit.
        if (manager_add_job_by_name_and_warn(m, JOB_START, name, mode, nullptr, &job) < 0 || !job)
                return;
        const char *s = unit_status_string(job->unit, nullptr);
        log_info("Activating special unit %s...", s);
        (void) vx_notifyf(/* unset_environment= */ false, "STATUS=Activating special unit %s...", s);
        // The status text just sent supersedes the previous one, so the ready status no longer
        // counts as announced.
        m->ready_status_sent = false;
}

// What PID 1 does when it crashes.
#include "crash.h"

#include <errno.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"
#include "process-util.h"
#include "signal-util.h"
#include "terminal-util.h"

namespace init {

namespace {

// Read in the handler: plain values, set before the handler is installed.
int crash_chvt = -1;
bool crash_shell = false;
CrashAction crash_action = CrashAction::Freeze;

// A child with the signal's default action dumps the core PID 1 cannot dump itself.
void dump_core(int sig) {
        // The child is a copy of the crashed process, handler frames included, so its core still
        // shows where the fault happened.
        pid_t pid = fork();
        if (pid < 0) {
                log_emergency_errno(errno, "Caught <%s>, cannot fork for core dump: %m", signal_to_string(sig));
                return;
        }
        if (pid == 0) {
                (void) signal(sig, SIG_DFL);
                // A signal that is still blocked would stay pending after raise(), and the child
                // would exit without a dump.
                sigset_t mask;
                sigemptyset(&mask);
                sigaddset(&mask, sig);
                (void) sigprocmask(SIG_UNBLOCK, &mask, nullptr);
                (void) raise(sig);
                _exit(EXIT_FAILURE);
        }
        // Zeroed, so that a failed waitid() reads as a failed dump and not as stack garbage.
        siginfo_t status = {};
        (void) waitid(P_PID, pid, &status, WEXITED);
        // With a core size limit of 0, for example, a SIGSEGV child ends as CLD_KILLED with status
        // 11 and takes the other branch.
        if (status.si_code == CLD_DUMPED)
                log_emergency("Caught <%s>, dumped core as pid %i.", signal_to_string(sig), pid);
        else
                log_emergency("Caught <%s>, core dump failed (child %i, code=%i, status=%i).", signal_to_string(sig),
                              pid, status.si_code, status.si_status);
}

// A shell on the console for whoever is there; PID 1 waits for it to end.
void spawn_shell() {
        pid_t pid = fork();
        if (pid < 0) {
                log_emergency_errno(errno, "Failed to fork off crash shell: %m");
                return;
        }
        if (pid == 0) {
                (void) setsid();
                (void) make_console_stdio();
                (void) reset_signal_mask();
                execl("/bin/sh", "/bin/sh", static_cast<char *>(nullptr));
                // Reached only when execl() fails; the child must not return into the handler as a
                // second copy of PID 1.
                _exit(EXIT_FAILURE);
        }
        log_emergency("Spawned crash shell as PID %i.", pid);
        (void) waitid(P_PID, pid, nullptr, WEXITED);
}

[[noreturn]] void on_crash(int sig) {
        // A forked child keeps this handler until it executes something; its crash ends that child
        // alone, by the default action.
        if (getpid_cached() != 1) {
                (void) signal(sig, SIG_DFL);
                (void) raise(sig);
                _exit(EXIT_FAILURE);
        }
        // A second crash while handling the first leaves nothing to try.
        static bool crashed = false;
        if (crashed)
                freeze();
        // Set before the first step, so that a fault in any later one ends in freeze() instead of
        // starting over.
        crashed = true;

        dump_core(sig);
        if (crash_chvt >= 0)
                (void) chvt(crash_chvt);
        if (crash_shell)
                spawn_shell();
        switch (crash_action) {
        case CrashAction::Reboot:
                log_emergency("Rebooting after crash.");
                // reboot() itself does not sync, so unwritten data would be lost.
                sync();
                (void) reboot(RB_AUTOBOOT);
                // Reached only when reboot() failed; freezing is then what keeps PID 1 from
                // ending.
                break;
        case CrashAction::PowerOff:
                log_emergency("Powering off after crash.");
                sync();
                (void) reboot(RB_POWER_OFF);
                break;
        case CrashAction::Freeze:
                break;
        }
        log_emergency("Freezing execution.");
        freeze();
}

} // namespace

void install_crash_handler(const Settings &s) {
        crash_chvt = s.crash_chvt;
        crash_shell = s.crash_shell;
        crash_action = s.crash_action;
        if (getpid_cached() != 1)
                return;
        struct sigaction sa = {};
        sa.sa_handler = on_crash;
        // Without SA_NODEFER the signal would be blocked inside its own handler, and a second
        // fault of that kind would kill PID 1 before the check of crashed could run.
        sa.sa_flags = SA_NODEFER;
        (void) sigaction_many(&sa, SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGABRT);
}

} // namespace init

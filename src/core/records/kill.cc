// The kill settings' defaults, names and dump.
#include "kill.h"

#include <signal.h>

#include "signal-util.h"
#include "string-table.h"
#include "string-util.h"

namespace {

// Indexed by the enum's value, so the names must stay in KillMode's order; a zeroed context, with
// kill_mode 0, reads as "control-group".
constexpr const char *kill_mode_table[_KILL_MODE_MAX] = {"control-group", "process", "mixed", "none"};

// A value added before _KILL_WHOM_MAX needs its name here too, or its slot is a null pointer.
constexpr const char *kill_whom_table[_KILL_WHOM_MAX] = {
        "main", "control", "all", "main-fail", "control-fail", "all-fail",
};

} // namespace

DEFINE_STRING_TABLE_LOOKUP(kill_mode, KillMode, kill_mode_table)
DEFINE_STRING_TABLE_LOOKUP(kill_whom, KillWhom, kill_whom_table)

void kill_context_init(KillContext *c) {
        assert(c);
        // Two fields are not written here, so the caller must pass zeroed memory.
        c->kill_signal = SIGTERM;
        // restart_kill_signal stays 0: it follows kill_signal.
        c->final_kill_signal = SIGKILL;
        c->send_sigkill = true;
        c->send_sighup = false;
        c->watchdog_signal = SIGABRT;
}

void kill_context_dump(KillContext *c, FILE *f, const char *prefix) {
        assert(c);
        assert(f);
        // Passing NULL to %s is undefined.
        if (!prefix)
                prefix = "";
        // Resolved for printing only: with 0 stored and kill_signal SIGTERM, the restart line
        // shows SIGTERM while the field stays 0.
        int restart = c->restart_kill_signal != 0 ? c->restart_kill_signal : c->kill_signal;
        // One line each: a real-time signal's name lives only until the next lookup.
        fprintf(f, "%sKillMode: %s\n", prefix, kill_mode_to_string(c->kill_mode));
        fprintf(f, "%sKillSignal: SIG%s\n", prefix, signal_to_string(c->kill_signal));
        fprintf(f, "%sRestartKillSignal: SIG%s\n", prefix, signal_to_string(restart));
        fprintf(f, "%sFinalKillSignal: SIG%s\n", prefix, signal_to_string(c->final_kill_signal));
        // These two can share a call, as neither looks up a signal name.
        fprintf(f, "%sSendSIGKILL: %s\n%sSendSIGHUP: %s\n", prefix, yes_no(c->send_sigkill), prefix,
                yes_no(c->send_sighup));
}

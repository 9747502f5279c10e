// The control signal SIGRTMIN+18: commands that change a running daemon's logging or trim its memory.
#include "common-signal.h"

#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "alloc-util.h"
#include "log.h"
#include "memstream-util.h"
#include "process-util.h"
#include "signal-util.h"

namespace {

// Handles a queued signal whose integer value names a command. The handler first checks the
// sender's UID, then that the signal came with a value, and only then switches on that value to
// change the log level or target, trim memory or log allocator statistics. No state is kept here
// between calls; the effects land in the logging and allocator state of the process.
void set_target(LogTarget target) {
        log_set_target_and_open(target);
}

void log_malloc_info(void) {
        MemStream m{};
        MemStreamGuard m_guard{&m};
        FILE *f = memstream_init(&m);
        if (!f) {
                log_oom();
                return;
        }
        // The options argument of malloc_info() must be 0; the report is written to f as XML.
        if (malloc_info(0, f) < 0) {
                log_error_errno(errno, "Failed to invoke malloc_info(): %m");
                return;
        }
        (void) memstream_dump(LOG_INFO, &m);
}

} // namespace

int sigrtmin18_handler(vx_event_source *s, const struct signalfd_siginfo *si, void *userdata) {
        assert_se(s);
        assert_se(si);

        // Used for log text only. The sender may already have exited, so a failed lookup just
        // shows "n/a".
        OwnedStr comm;
        (void) pid_get_comm(static_cast<pid_t>(si->ssi_pid), comm.put());
        const char *name = comm ? comm.get() : "n/a";
        pid_t pid = static_cast<pid_t>(si->ssi_pid);
        const char *sig = signal_to_string(static_cast<int>(si->ssi_signo));

        // The kernel lets anyone with the right to signal us through; the commands are for root and us.
        if (si->ssi_uid != 0 && si->ssi_uid != getuid() && si->ssi_uid != geteuid()) {
                log_debug("Received control signal %s from process %i (%s) of UID %u, ignoring.", sig, pid, name,
                          si->ssi_uid);
                return 0;
        }

        // sigqueue() sets SI_QUEUE and carries a value; a plain kill() does not, and ssi_int would
        // then mean nothing.
        if (si->ssi_code != SI_QUEUE) {
                log_notice("Received control signal %s from process %i (%s) without command value, ignoring.", sig, pid,
                           name);
                return 0;
        }

        int command = si->ssi_int;
        log_debug("Received control signal %s from process %i (%s) with command 0x%08x.", sig, pid, name,
                  static_cast<unsigned>(command));

        switch (command) {
        // The range covers 0x100 to 0x107, so 0x107 sets level 7, debug.
        case COMMON_SIGNAL_COMMAND_LOG_LEVEL_BASE + LOG_EMERG... COMMON_SIGNAL_COMMAND_LOG_LEVEL_BASE + LOG_DEBUG:
                log_set_max_level(command - COMMON_SIGNAL_COMMAND_LOG_LEVEL_BASE);
                break;
        case COMMON_SIGNAL_COMMAND_CONSOLE:
                set_target(LOG_TARGET_CONSOLE);
                break;
        case COMMON_SIGNAL_COMMAND_JOURNAL:
                set_target(LOG_TARGET_JOURNAL);
                break;
        case COMMON_SIGNAL_COMMAND_KMSG:
                set_target(LOG_TARGET_KMSG);
                break;
        case COMMON_SIGNAL_COMMAND_NULL:
                set_target(LOG_TARGET_NULL);
                break;
        case COMMON_SIGNAL_COMMAND_MALLOC_TRIM: {
                // With a hook, the callback's result becomes the handler's; otherwise the event
                // loop's own trimming runs and 0 is returned.
                auto *hooks = static_cast<ControlSignalHooks *>(userdata);
                if (hooks && hooks->trim_callback)
                        return hooks->trim_callback(s, hooks->trim_userdata);
                (void) vx_event_trim_memory();
                break;
        }
        case COMMON_SIGNAL_COMMAND_MALLOC_INFO:
                log_malloc_info();
                break;
        // An unknown command still returns 0, so the event loop does not see it as a failed
        // handler.
        default:
                log_notice("Received control signal %s with unknown command 0x%08x, ignoring.", sig,
                           static_cast<unsigned>(command));
        }
        return 0;
}

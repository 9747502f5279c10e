// Standard output and error as log records: a stream to the log receiver with the unit's header, the
// kernel log in its place when nothing listens.
#include "log-stream.h"

#include <fcntl.h>
#include <syslog.h>

#include "journal-send.h"
#include "log.h"
#include "path-util.h"

namespace executor {

int open_log_output(const Invocation &inv, ExecOutput o) {
        const ExecContext &c = inv.context;
        const JournalStreamHeader h = {
                .identifier = c.syslog_identifier ?: last_path_component(inv.command.path),
                .unit = inv.params.unit_id,
                .priority = LOG_PRI(c.syslog_priority),
                .level_prefix = c.syslog_level_prefix,
                .forward_to_syslog = false,
                .forward_to_kmsg = o == EXEC_OUTPUT_KMSG || o == EXEC_OUTPUT_KMSG_AND_CONSOLE,
                .forward_to_console = o == EXEC_OUTPUT_KMSG_AND_CONSOLE || o == EXEC_OUTPUT_JOURNAL_AND_CONSOLE,
        };
        int fd = journal_stream_fd_full(c.log_namespace, &h);
        if (fd >= 0)
                return fd;
        // Never the manager's own output: the kernel log keeps the lines apart from the console's.
        log_debug_errno(fd, "No log stream to connect to, writing to the kernel log: %m");
        fd = open("/dev/kmsg", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0)
                return fd;
        log_warning_errno(-errno, "Neither a log stream nor the kernel log can be opened, the output is discarded: %m");
        fd = open("/dev/null", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
}

} // namespace executor

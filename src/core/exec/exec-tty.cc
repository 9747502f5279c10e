// The terminal of a unit's processes: which one a context uses, whether it may be the console, its
// preparation (reset, size, hang-up, deallocation) and its hand-back when the unit goes dead.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "exec-context.h"
#include "execute.h"
#include "fd-util.h"
#include "fs-util.h"
#include "log.h"
#include "path-util.h"
#include "string-util.h"
#include "terminal-util.h"

namespace {

constexpr uid_t kTtyOwner = 0;
constexpr gid_t kTtyGroup = 5;
constexpr mode_t kTtyMode = 0620;

const char *without_dev(const char *p) {
        const char *e = startswith(p, "/dev/");
        return e ? e : p;
}

bool exec_input_is_terminal(ExecInput i) {
        return i == EXEC_INPUT_TTY || i == EXEC_INPUT_TTY_FORCE || i == EXEC_INPUT_TTY_FAIL;
}

bool exec_output_is_terminal(ExecOutput o) {
        return o == EXEC_OUTPUT_TTY || o == EXEC_OUTPUT_KMSG_AND_CONSOLE || o == EXEC_OUTPUT_JOURNAL_AND_CONSOLE;
}

bool exec_context_streams_use_terminal(const ExecContext *c) {
        return exec_input_is_terminal(c->std_input) || exec_output_is_terminal(c->std_output) ||
               exec_output_is_terminal(c->std_error);
}

// The console lock of a reset; the work goes on without it, only the reason is logged.
OwnedFd lock_console_for_reset() {
        int fd = lock_dev_console();
        if (fd >= 0)
                return OwnedFd(fd);
        if (ERRNO_IS_PRIVILEGE(fd))
                log_debug_errno(fd, "No privileges to lock /dev/console, proceeding without lock: %m");
        else if (fd == -ENODEV || fd == -ENXIO || fd == -ENOENT)
                log_debug_errno(fd, "Device /dev/console does not exist, proceeding without lock: %m");
        else
                log_warning_errno(fd, "Failed to lock /dev/console, proceeding without lock: %m");
        return OwnedFd();
}

// Whether the inode behind an O_PATH descriptor is a terminal; opening it without becoming its
// controlling process and without waiting is the only way to ask.
bool terminal_inode(int path_fd) {
        int fd = fd_reopen(path_fd, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
                return false;
        OwnedFd opened(fd);
        return isatty_safe(opened.get());
}

} // namespace

const char *exec_context_tty_path(const ExecContext *c) {
        assert_se(c);
        if (c->stdio_as_fds)
                return nullptr;
        return c->tty_path ?: "/dev/console";
}

bool exec_context_may_touch_tty(const ExecContext *c) {
        assert_se(c);
        return c->tty_reset || c->tty_vhangup || c->tty_vt_disallocate || exec_context_streams_use_terminal(c);
}

bool exec_context_may_touch_console(const ExecContext *c) {
        assert_se(c);
        if (!exec_context_may_touch_tty(c))
                return false;

        const char *path = exec_context_tty_path(c);
        if (!path)
                return true; // the descriptors came from elsewhere: they may well be the console
        if (tty_is_console(path))
                return true;
        const char *tty = without_dev(path);

        OwnedStr active;
        if (resolve_dev_console(active.put()) < 0)
                return true;
        // A symlinked /dev/console resolves to a full path; compare the names below /dev either way.
        const char *console = without_dev(active.get());
        if (path_compare(console, tty) == 0)
                return true;
        return streq(console, "tty0") && tty_is_vc(tty);
}

int exec_context_apply_tty_size(const ExecContext *c, int input_fd, int output_fd, const char *tty_path) {
        assert_se(c);

        if (!isatty_safe(output_fd))
                return 0;
        if (!tty_path)
                tty_path = exec_context_tty_path(c);

        unsigned rows = c->tty_rows, cols = c->tty_cols;
        if (tty_path && (rows == UINT_MAX || cols == UINT_MAX))
                (void) proc_cmdline_tty_size(tty_path, rows == UINT_MAX ? &rows : nullptr,
                                             cols == UINT_MAX ? &cols : nullptr);

        // Only a real terminal answers the query sensibly; a pseudo-terminal's size is its master's.
        if (rows == UINT_MAX && cols == UINT_MAX && c->tty_reset && terminal_is_pty_fd(output_fd) == 0 &&
            isatty_safe(input_fd))
                if (int r = terminal_get_size_by_dsr(input_fd, output_fd, &rows, &cols); r < 0)
                        log_debug_errno(r, "Failed to get terminal size by DSR, ignoring: %m");

        return terminal_set_size_fd(output_fd, tty_path, rows, cols);
}

void exec_context_tty_reset(const ExecContext *c, const ExecParameters *p) {
        assert_se(c);

        const char *path = exec_context_tty_path(c);
        OwnedFd opened;
        int fd;
        if (p && p->stdout_fd >= 0 && isatty_safe(p->stdout_fd))
                fd = p->stdout_fd;
        else if (path && (c->tty_path || exec_context_streams_use_terminal(c))) {
                fd = open_terminal(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) {
                        log_debug_errno(fd, "Failed to open terminal '%s', ignoring: %m", path);
                        return;
                }
                opened.reset(fd);
        } else
                return;

        OwnedFd lock = lock_console_for_reset();

        if (c->tty_reset)
                (void) terminal_reset_defensive(fd, /* switch_to_text= */ true);

        if (int r = exec_context_apply_tty_size(c, fd, fd, path); r < 0)
                log_debug_errno(r, "Failed to configure TTY dimensions, ignoring: %m");

        if (c->tty_vhangup)
                (void) terminal_vhangup_fd(fd);

        // After a hang-up the descriptor leads nowhere; the deallocation opens the path afresh.
        opened.reset();

        if (c->tty_vt_disallocate && path)
                (void) vt_disallocate(path);
}

void exec_context_revert_tty(ExecContext *c) {
        assert_se(c);

        exec_context_tty_reset(c, nullptr);

        const char *path = exec_context_tty_path(c);
        if (!exec_context_may_touch_tty(c) || !path)
                return;

        OwnedFd fd(open(path, O_PATH | O_CLOEXEC));
        if (!fd) {
                int r = -errno;
                log_full_errno(r == -ENOENT ? LOG_DEBUG : LOG_WARNING, r,
                               "Failed to open TTY inode of '%s' to adjust ownership/access mode, ignoring: %m", path);
                return;
        }

        struct stat st;
        if (fstat(fd.get(), &st) < 0) {
                log_warning_errno(-errno, "Failed to stat TTY '%s', ignoring: %m", path);
                return;
        }
        if (!S_ISCHR(st.st_mode)) {
                log_warning("Configured TTY '%s' is not actually a character device, ignoring.", path);
                return;
        }
        // /dev/null and other devices are character devices too: only a terminal is given back as one.
        if (!terminal_inode(fd.get())) {
                log_warning("Configured TTY '%s' is not a terminal, ignoring.", path);
                return;
        }

        if (int r = fchmod_and_chown_with_fallback(fd.get(), path, kTtyMode, kTtyOwner, kTtyGroup); r < 0)
                log_warning_errno(r, "Failed to reset TTY ownership/access mode of %s to %u:%u, ignoring: %m", path,
                                  kTtyOwner, kTtyGroup);
}

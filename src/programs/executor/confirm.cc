// ConfirmSpawn=: the command line shown on the confirm-spawn console and one key read back. The console
// is opened without becoming the controlling terminal, so that a unit whose own terminal it is still
// finds it free, and is closed before the set-up goes on.
#include "confirm.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "alloc-util.h"
#include "escape.h"
#include "fileio.h"
#include "fs-util.h"
#include "log.h"
#include "string-util.h"
#include "terminal-util.h"
#include "user-util.h"

namespace executor {
namespace {

constexpr const char *kHelp = "  y  run it\n"
                              "  n  do not run it: the start fails\n"
                              "  s  skip it: the start succeeds without it\n"
                              "  c  run it and ask nothing more until the next boot\n"
                              "  i  show what runs\n";

void show_info(int fd, const Invocation &inv, const char *line) {
        const ExecContext &c = inv.context;
        OwnedStr path{shell_maybe_quote(inv.command.path, SHELL_QUOTE_EMPTY)};
        OwnedStr user{c.user ? shell_maybe_quote(c.user, SHELL_QUOTE_EMPTY) : nullptr};
        OwnedStr wd{c.working_directory ? shell_maybe_quote(c.working_directory, SHELL_QUOTE_EMPTY) : nullptr};
        dprintf(fd, "  Unit: %s\n  Executable: %s\n  Command line: %s\n  User: %s\n  Working directory: %s\n",
                strna(inv.params.unit_id), strna(path.get()), strna(line), c.user ? strna(user.get()) : "root",
                c.working_directory ? strna(wd.get()) : "/");
}

// Reads the answer. Returns the key, or -errno when the console cannot be read.
int ask(int fd, FILE *in, const Invocation &inv, const char *line) {
        dprintf(fd, "\n%s wants to run: %s\n", strna(inv.params.unit_id), strna(line));
        for (;;) {
                dprintf(fd, "Run it? [y,n,s,c,i] ");
                char key = 0;
                bool need_newline = false;
                // No time-out of its own: the start's time-out ends the wait.
                if (int r = read_one_char(in, &key, USEC_INFINITY, &need_newline); r < 0 && r != -EBADMSG)
                        return r;
                if (need_newline)
                        dprintf(fd, "\n");
                switch (key) {
                case 'y':
                case 'n':
                case 's':
                case 'c':
                        return key;
                case 'i':
                        show_info(fd, inv, line);
                        break;
                default:
                        dprintf(fd, "%s", kHelp);
                }
        }
}

} // namespace

bool confirm_spawn(const Invocation &inv, int *ret_status) {
        const char *console = inv.params.confirm_spawn;
        if (!inv.params.shall_confirm_spawn || !console || access(kConfirmSpawnDisabled, F_OK) >= 0)
                return true;

        OwnedStr line{quote_command_line(inv.command.argv, SHELL_QUOTE_EMPTY)};
        if (!line) {
                *ret_status = EXIT_MEMORY;
                return log_oom(), false;
        }
        int key = open_terminal(console, O_RDWR | O_NOCTTY | O_CLOEXEC);
        OwnedFd fd;
        if (key >= 0) {
                fd.reset(key);
                OwnedFd dup_fd{fcntl(fd.get(), F_DUPFD_CLOEXEC, 3)};
                OwnedFile in{dup_fd ? take_fdopen(dup_fd, "r") : nullptr};
                key = in ? ask(fd.get(), in.get(), inv, line.get()) : -errno;
        }
        if (key < 0) {
                log_warning_errno(key, "ConfirmSpawn=: cannot ask on %s, running %s without confirmation: %m", console,
                                  inv.command.path);
                return true;
        }
        switch (key) {
        case 'n':
                dprintf(fd.get(), "Not running it.\n");
                log_info("%s: %s not run, as answered on %s.", strna(inv.params.unit_id), inv.command.path, console);
                *ret_status = EXIT_CONFIRM;
                return false;
        case 's':
                dprintf(fd.get(), "Skipping it.\n");
                log_info("%s: %s skipped, as answered on %s.", strna(inv.params.unit_id), inv.command.path, console);
                *ret_status = EXIT_SUCCESS;
                return false;
        case 'c':
                if (int r = touch_file(kConfirmSpawnDisabled, /* parents= */ true, USEC_INFINITY, UID_INVALID,
                                       GID_INVALID, 0644);
                    r < 0)
                        log_warning_errno(r, "Failed to create %s, the next commands are asked again: %m",
                                          kConfirmSpawnDisabled);
                dprintf(fd.get(), "Running it; nothing more is asked.\n");
                return true;
        default:
                return true;
        }
}

} // namespace executor

// Standard streams and passed descriptors: each stream opened as its setting says (the terminal and
// the log stream in files of their own), every passed descriptor renumbered from 3 on.
#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>

#include "data-fd.h"
#include "fd-util.h"
#include "log.h"
#include "log-stream.h"
#include "string-util.h"
#include "terminal.h"

namespace executor {
namespace {

// A close-on-exec copy of fd numbered min or above; the original is closed.
int move_above(int fd, int min) {
        if (fd < 0)
                return fd;
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, min);
        if (copy < 0)
                return -errno;
        safe_close(fd);
        return copy;
}

int open_file(const char *path, int flags) {
        if (!path)
                return -EINVAL;
        int fd = open(path, flags | O_CLOEXEC | O_NOCTTY, 0644);
        return fd < 0 ? -errno : fd;
}

int dup_above(int fd) {
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        return copy < 0 ? -errno : copy;
}

bool output_goes_to_log(ExecOutput o) {
        return o == EXEC_OUTPUT_KMSG || o == EXEC_OUTPUT_KMSG_AND_CONSOLE || o == EXEC_OUTPUT_JOURNAL ||
               o == EXEC_OUTPUT_JOURNAL_AND_CONSOLE;
}

// The one socket passed in: an Accept=yes connection, or the unit's only listening socket.
int socket_stream(const Invocation &inv, const char *setting) {
        const ExecParameters &p = inv.params;
        if (p.n_socket_fds != 1)
                return log_error_errno(-ENOTSOCK, "%s=socket needs exactly one socket passed in, the unit has %zu.",
                                       setting, p.n_socket_fds);
        return dup_above(p.fds[0]);
}

// The passed descriptor of the stream's fd name (socket, store or extra descriptor).
int named_stream(const Invocation &inv, int stream, const char *setting) {
        const ExecParameters &p = inv.params;
        const char *name = exec_context_fdname(&inv.context, stream);
        size_t n = inv.n_fds();
        for (size_t i = 0; name && i < n && p.fd_names && p.fd_names[i]; i++)
                if (streq(p.fd_names[i], name))
                        return dup_above(p.fds[i]);
        return log_error_errno(-EBADF, "%s=fd:%s names no descriptor passed to the unit.", setting, strna(name));
}

int stdin_source(const Invocation &inv) {
        const ExecParameters &p = inv.params;
        if (p.stdin_fd >= 0)
                return dup_above(p.stdin_fd);
        if (input_takes_terminal(inv))
                return acquire_input_terminal(inv);
        switch (inv.context.std_input) {
        case EXEC_INPUT_SOCKET:
                return socket_stream(inv, "StandardInput");
        case EXEC_INPUT_NAMED_FD:
                return named_stream(inv, STDIN_FILENO, "StandardInput");
        case EXEC_INPUT_FILE:
                return open_file(inv.context.stdio_file[STDIN_FILENO], O_RDONLY);
        case EXEC_INPUT_DATA:
                return acquire_data_fd_full(inv.context.stdin_data, inv.context.stdin_data_size, AcquireDataFdFlags(0));
        default:
                // Null, and a terminal for a command that is not to read it.
                return open_file("/dev/null", O_RDONLY);
        }
}

// Whether standard input is a descriptor an inheriting output can write to.
bool input_is_writable(const Invocation &inv) {
        if (inv.params.stdin_fd >= 0 || input_takes_terminal(inv))
                return true;
        ExecInput i = inv.context.std_input;
        return i == EXEC_INPUT_SOCKET || i == EXEC_INPUT_NAMED_FD;
}

// Standard error goes where standard output goes, on the same descriptor, when both name the same
// place: two streams to the log would split one command's lines, two opens of one file overwrite.
bool error_shares_output(const Invocation &inv) {
        const ExecContext &c = inv.context;
        if (inv.params.stdout_fd >= 0 || inv.params.stderr_fd >= 0 || c.std_error != c.std_output)
                return false;
        switch (c.std_output) {
        case EXEC_OUTPUT_NAMED_FD:
                return streq_ptr(exec_context_fdname(&c, STDOUT_FILENO), exec_context_fdname(&c, STDERR_FILENO));
        case EXEC_OUTPUT_FILE:
        case EXEC_OUTPUT_FILE_APPEND:
        case EXEC_OUTPUT_FILE_TRUNCATE:
                return streq_ptr(c.stdio_file[STDOUT_FILENO], c.stdio_file[STDERR_FILENO]);
        default:
                return output_goes_to_log(c.std_output);
        }
}

// in is the descriptor chosen for standard input, out the one for output when fd is 2.
int output_source(const Invocation &inv, int fd, int in, int out) {
        const ExecParameters &p = inv.params;
        const int given = fd == STDOUT_FILENO ? p.stdout_fd : p.stderr_fd;
        if (given >= 0)
                return dup_above(given);
        if (fd == STDERR_FILENO && error_shares_output(inv))
                return dup_above(out);

        const char *setting = fd == STDOUT_FILENO ? "StandardOutput" : "StandardError";
        ExecOutput o = fd == STDOUT_FILENO ? inv.context.std_output : inv.context.std_error;
        switch (o) {
        case EXEC_OUTPUT_INHERIT:
                if (fd == STDERR_FILENO)
                        return dup_above(out);
                // Input read from nowhere, a file or data gives the output nowhere to go.
                return input_is_writable(inv) ? dup_above(in) : open_file("/dev/null", O_WRONLY);
        case EXEC_OUTPUT_NULL:
                return open_file("/dev/null", O_WRONLY);
        case EXEC_OUTPUT_TTY:
                return input_takes_terminal(inv) ? dup_above(in) : open_output_terminal(inv);
        case EXEC_OUTPUT_KMSG:
        case EXEC_OUTPUT_KMSG_AND_CONSOLE:
        case EXEC_OUTPUT_JOURNAL:
        case EXEC_OUTPUT_JOURNAL_AND_CONSOLE:
                return open_log_output(inv, o);
        case EXEC_OUTPUT_SOCKET:
                return socket_stream(inv, setting);
        case EXEC_OUTPUT_NAMED_FD:
                return named_stream(inv, fd, setting);
        case EXEC_OUTPUT_FILE:
                return open_file(inv.context.stdio_file[fd], O_WRONLY | O_CREAT);
        case EXEC_OUTPUT_FILE_APPEND:
                return open_file(inv.context.stdio_file[fd], O_WRONLY | O_CREAT | O_APPEND);
        case EXEC_OUTPUT_FILE_TRUNCATE:
                return open_file(inv.context.stdio_file[fd], O_WRONLY | O_CREAT | O_TRUNC);
        default:
                return log_error_errno(-EINVAL, "%s= has an unknown kind %i.", setting, static_cast<int>(o));
        }
}

// A dynamic user's storage descriptor, or NULL.
int *dynamic_storage(DynamicUser *d, int i) {
        return d ? &d->storage_socket[i] : nullptr;
}

} // namespace

int setup_descriptors(Invocation &inv) {
        ExecParameters &p = inv.params;
        const size_t n = inv.n_fds();
        const int base = static_cast<int>(3 + n);

        if (int r = become_session_leader(inv); r < 0)
                return log_error_errno(r, "Failed to create a new session: %m"), EXIT_SETSID;

        // Out of the way of the numbers the passed descriptors take.
        ExecSharedRuntime &s = inv.shared;
        for (int *fd : {&p.user_lookup_fd, &p.handoff_timestamp_fd, &p.pidref_transport_fd, &p.stdin_fd, &p.stdout_fd,
                        &p.stderr_fd, &p.exec_fd, &p.bpf_outer_map_fd, &s.netns_storage_socket[0],
                        &s.netns_storage_socket[1], &s.ipcns_storage_socket[0], &s.ipcns_storage_socket[1],
                        &inv.runtime.ephemeral_storage_socket[0], &inv.runtime.ephemeral_storage_socket[1],
                        dynamic_storage(inv.dynamic_creds.user, 0), dynamic_storage(inv.dynamic_creds.user, 1),
                        dynamic_storage(inv.dynamic_creds.group, 0), dynamic_storage(inv.dynamic_creds.group, 1)}) {
                if (!fd)
                        continue;
                if (*fd < 0)
                        continue;
                if ((*fd = move_above(*fd, base)) < 0)
                        return log_error_errno(*fd, "Failed to move descriptor: %m"), EXIT_FDS;
        }
        for (size_t i = 0; i < n; i++)
                if ((p.fds[i] = move_above(p.fds[i], base)) < 0)
                        return log_error_errno(p.fds[i], "Failed to move passed descriptor: %m"), EXIT_FDS;

        int r = move_above(stdin_source(inv), base);
        if (r < 0)
                return log_error_errno(r, "Failed to set up standard input: %m"), EXIT_STDIN;
        OwnedFd in{r};
        if (r = move_above(output_source(inv, STDOUT_FILENO, in.get(), -EBADF), base); r < 0)
                return log_error_errno(r, "Failed to set up standard output: %m"), EXIT_STDOUT;
        OwnedFd out{r};
        int err = move_above(output_source(inv, STDERR_FILENO, in.get(), out.get()), base);
        if (err < 0)
                return log_error_errno(err, "Failed to set up standard error: %m"), EXIT_STDERR;
        // The log's own descriptor could sit where a passed one goes, and standard error changes: it is
        // opened again once everything is in place.
        log_close();
        r = rearrange_stdio(in.release(), out.release(), err);
        int status = r < 0 ? EXIT_STDIN : 0;
        if (status == 0 && n > 0 && (r = pack_fds(p.fds, n)) < 0)
                status = EXIT_FDS;
        for (size_t i = 0; status == 0 && i < n; i++)
                if ((r = fd_cloexec(p.fds[i], false)) < 0)
                        status = EXIT_FDS;
        log_open();
        if (status != 0)
                return log_error_errno(r, status == EXIT_STDIN ? "Failed to set up standard streams: %m"
                                                               : "Failed to pass descriptors: %m"),
                       status;
        return 0;
}

} // namespace executor

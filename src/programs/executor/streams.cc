// Standard streams and passed descriptors: each stream opened as its setting says, every passed
// descriptor renumbered from 3 on.
#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>

#include "data-fd.h"
#include "fd-util.h"
#include "log.h"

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

int stdin_source(const Invocation &inv) {
        const ExecParameters &p = inv.params;
        if (p.stdin_fd >= 0)
                return fcntl(p.stdin_fd, F_DUPFD_CLOEXEC, 3);
        switch (inv.context.std_input) {
        case EXEC_INPUT_FILE:
                return open_file(inv.context.stdio_file[STDIN_FILENO], O_RDONLY);
        case EXEC_INPUT_DATA:
                return acquire_data_fd_full(inv.context.stdin_data, inv.context.stdin_data_size, AcquireDataFdFlags(0));
        default:
                // Terminals come with their own set-up; until then they read nothing.
                return open_file("/dev/null", O_RDONLY);
        }
}

// in is the descriptor chosen for standard input, out the one for output when fd is 2.
int output_source(const Invocation &inv, int fd, int in, int out) {
        const ExecParameters &p = inv.params;
        const int given = fd == STDOUT_FILENO ? p.stdout_fd : p.stderr_fd;
        if (given >= 0)
                return fcntl(given, F_DUPFD_CLOEXEC, 3);

        ExecOutput o = fd == STDOUT_FILENO ? inv.context.std_output : inv.context.std_error;
        switch (o) {
        case EXEC_OUTPUT_INHERIT:
                return fcntl(fd == STDOUT_FILENO ? in : out, F_DUPFD_CLOEXEC, 3);
        case EXEC_OUTPUT_NULL:
                return open_file("/dev/null", O_WRONLY);
        case EXEC_OUTPUT_FILE:
                return open_file(inv.context.stdio_file[fd], O_WRONLY | O_CREAT);
        case EXEC_OUTPUT_FILE_APPEND:
                return open_file(inv.context.stdio_file[fd], O_WRONLY | O_CREAT | O_APPEND);
        case EXEC_OUTPUT_FILE_TRUNCATE:
                return open_file(inv.context.stdio_file[fd], O_WRONLY | O_CREAT | O_TRUNC);
        default:
                // The log and terminal streams come with their own set-up; until then the command
                // writes where the executor does.
                return fcntl(fd, F_DUPFD_CLOEXEC, 3);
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

        // The log's own descriptor (the kernel log, a socket) could sit where a passed one goes, and
        // standard error changes: it is opened again once everything is in place.
        log_close();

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

        int in = move_above(stdin_source(inv), base);
        if (in < 0)
                return log_error_errno(in, "Failed to set up standard input: %m"), EXIT_STDIN;
        int out = move_above(output_source(inv, STDOUT_FILENO, in, -EBADF), base);
        if (out < 0) {
                safe_close(in);
                return log_error_errno(out, "Failed to set up standard output: %m"), EXIT_STDOUT;
        }
        int err = move_above(output_source(inv, STDERR_FILENO, in, out), base);
        if (err < 0) {
                safe_close(in);
                safe_close(out);
                return log_error_errno(err, "Failed to set up standard error: %m"), EXIT_STDERR;
        }
        if (int r = rearrange_stdio(in, out, err); r < 0)
                return log_error_errno(r, "Failed to set up standard streams: %m"), EXIT_STDIN;

        if (n > 0) {
                if (int r = pack_fds(p.fds, n); r < 0)
                        return log_error_errno(r, "Failed to renumber passed descriptors: %m"), EXIT_FDS;
                for (size_t i = 0; i < n; i++)
                        if (int r = fd_cloexec(p.fds[i], false); r < 0)
                                return log_error_errno(r, "Failed to pass descriptor: %m"), EXIT_FDS;
        }
        log_open();
        return 0;
}

} // namespace executor

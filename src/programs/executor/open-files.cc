// OpenFile= and NonBlocking=: the files opened for the command and the passed sockets' blocking mode.
#include "open-files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <utility>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "open-file.h"
#include "strv.h"

namespace executor {
namespace {

int open_flags(OpenFileFlags f) {
        int mode = f & OPEN_FILE_READ_ONLY  ? O_RDONLY
                   : f & OPEN_FILE_APPEND   ? O_WRONLY | O_APPEND
                   : f & OPEN_FILE_TRUNCATE ? O_WRONLY | O_TRUNC
                                            : O_RDWR;
        return mode | O_CLOEXEC | O_NOCTTY;
}

// Appends fd under name to the extra descriptors; the parameters own it from here on.
int pass_descriptor(ExecParameters &p, OwnedFd fd, const char *name) {
        size_t n = p.n_socket_fds + p.n_storage_fds + p.n_extra_fds;
        auto fds = static_cast<int *>(reallocarray(p.fds, n + 1, sizeof(int)));
        if (!fds)
                return -ENOMEM;
        p.fds = fds;
        // Every descriptor before has its name, so the new one's lines up.
        for (size_t have = strv_length(p.fd_names); have < n; have++)
                if (strv_extend(&p.fd_names, "unknown") < 0)
                        return -ENOMEM;
        if (strv_extend(&p.fd_names, name) < 0)
                return -ENOMEM;
        p.fds[n] = fd.release();
        p.n_extra_fds++;
        return 0;
}

} // namespace

int prepare_passed_descriptors(Invocation &inv) {
        ExecParameters &p = inv.params;
        for (const OpenFile *of = p.open_files; of; of = of->next) {
                OwnedFd fd{open(of->path, open_flags(of->flags))};
                if (!fd) {
                        if (of->flags & OPEN_FILE_GRACEFUL) {
                                log_notice_errno(-errno, "Failed to open OpenFile= file '%s', ignoring: %m", of->path);
                                continue;
                        }
                        return log_error_errno(-errno, "Failed to open OpenFile= file '%s': %m", of->path), EXIT_FDS;
                }
                if (pass_descriptor(p, std::move(fd), of->fdname) < 0)
                        return log_oom(), EXIT_MEMORY;
        }
        for (size_t i = 0; i < p.n_socket_fds; i++)
                if (int r = fd_nonblock(p.fds[i], inv.context.non_blocking); r < 0)
                        return log_error_errno(r, "Failed to set the blocking mode of a passed socket: %m"), EXIT_FDS;
        return 0;
}

} // namespace executor

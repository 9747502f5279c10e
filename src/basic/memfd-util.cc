// Memory-backed files: creating memfds with the flags the running kernel understands.
#include "memfd-util.h"

#include <errno.h>

#include "fd-util.h"

int memfd_create_wrapper(const char *name, unsigned mode) {
        int fd = memfd_create(name, mode);
        if (fd < 0 && errno == EINVAL && (mode & (MFD_EXEC | MFD_NOEXEC_SEAL)) != 0)
                fd = memfd_create(name, mode & ~(MFD_EXEC | MFD_NOEXEC_SEAL));
        if (fd < 0)
                return -errno;
        return fd_move_above_stdio(fd);
}

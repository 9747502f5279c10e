// 128-bit identifiers inside the library: reading ID files.
#include "id128-util.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "fd-util.h"
#include "io-util.h"
#include "log.h"
#include "stat-util.h"

int id128_read_fd(int fd, Id128Flag f, vx_id128_t *ret) {
        assert_return(fd >= 0, -EBADF);

        // The longest valid content is the UUID form and a newline; one byte more tells "too long".
        char buffer[38];
        ssize_t l = loop_read(fd, buffer, sizeof buffer, false);
        if (l < 0)
                return static_cast<int>(l);

        switch (l) {
        case 0:
                return -ENOMEDIUM;
        case 13:
        case 14:
                // A machine-ID file that first boot has not filled in yet.
                return memcmp(buffer, "uninitialized\n", l) == 0 ? -ENOPKG : -EINVAL;
        case 33:
                if (buffer[32] != '\n')
                        return -EUCLEAN;
                [[fallthrough]];
        case 32:
                if (!FLAGS_SET(f, ID128_FORMAT_PLAIN))
                        return -EUCLEAN;
                buffer[32] = 0;
                break;
        case 37:
                if (buffer[36] != '\n')
                        return -EUCLEAN;
                [[fallthrough]];
        case 36:
                if (!FLAGS_SET(f, ID128_FORMAT_UUID))
                        return -EUCLEAN;
                buffer[36] = 0;
                break;
        default:
                return -EUCLEAN;
        }

        vx_id128_t id;
        if (vx_id128_from_string(buffer, &id) < 0)
                return -EUCLEAN;
        if (FLAGS_SET(f, ID128_FORBID_NULL) && vx_id128_is_null(id))
                return -ENOMEDIUM;

        if (ret)
                *ret = id;
        return 0;
}

int id128_read_at(int dir_fd, const char *path, Id128Flag f, vx_id128_t *ret) {
        assert_return(dir_fd >= 0 || dir_fd == AT_FDCWD, -EBADF);
        assert_return(path, -EINVAL);

        OwnedFd fd{openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY)};
        if (!fd)
                return -errno;
        return id128_read_fd(fd.get(), f, ret);
}

int id128_get_boot(vx_id128_t *ret) {
        int r = id128_read_at(AT_FDCWD, "/proc/sys/kernel/random/boot_id", ID128_FORMAT_UUID | ID128_FORBID_NULL, ret);
        if (r == -ENOENT && proc_mounted() == 0)
                return -ENOSYS;
        return r;
}

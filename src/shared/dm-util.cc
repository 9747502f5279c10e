// Device-mapper removal, target messages and deferred removal.
#include "dm-util.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include <cstddef>

#include "cryptsetup-util.h"
#include "fd-util.h"

namespace {

int real_ioctl(int fd, unsigned long request, void *arg) {
        return ioctl(fd, request, arg);
}

dm_ioctl_t dm_ioctl_fn = real_ioctl;

constexpr char cancel_message[] = "@cancel_deferred_remove";

// The header, then the target message (struct dm_target_msg: its sector, then the text); data_size covers
// both, the kernel reads the text up to its NUL.
struct CancelMessage {
        struct dm_ioctl header;
        uint64_t sector;
        char text[sizeof(cancel_message)];
};
static_assert(sizeof(struct dm_ioctl) == 312);
static_assert(offsetof(struct dm_target_msg, message) == sizeof(uint64_t));
static_assert(offsetof(CancelMessage, sector) == 312);
static_assert(offsetof(CancelMessage, text) == 320);
static_assert(sizeof(CancelMessage) == 344);

// The control device, for a request about name: 0, -EINVAL without a name, -ENODEV for a name no device
// can have, or the error of opening it.
int open_control(const char *name, OwnedFd &ret) {
        if (!name)
                return -EINVAL;
        if (strlen(name) >= DM_NAME_LEN)
                return -ENODEV;
        ret.reset(open("/dev/mapper/control", O_RDWR | O_CLOEXEC));
        return ret ? 0 : -errno;
}

} // namespace

void dm_set_ioctl(dm_ioctl_t f) {
        dm_ioctl_fn = f ?: real_ioctl;
}

int dm_device_remove(const char *name) {
        OwnedFd fd;
        if (int r = open_control(name, fd); r < 0)
                return r;

        // Removal needs nothing of the interface beyond its first version.
        struct dm_ioctl m {};
        m.version[0] = 4;
        m.data_size = sizeof(m);
        m.data_start = sizeof(m);
        strncpy(m.name, name, sizeof(m.name) - 1);
        if (dm_ioctl_fn(fd.get(), DM_DEV_REMOVE, &m) < 0)
                return -errno;
        return 0;
}

int dm_deferred_remove_cancel(const char *name) {
        OwnedFd fd;
        if (int r = open_control(name, fd); r < 0)
                return r;

        // Only a removal that is pending may be scheduled again later: the device may be another owner's.
        struct dm_ioctl status {};
        status.version[0] = 4;
        status.version[1] = 27;
        status.data_size = sizeof(status);
        strncpy(status.name, name, sizeof(status.name) - 1);
        if (dm_ioctl_fn(fd.get(), DM_DEV_STATUS, &status) < 0)
                return -errno;
        if (!(status.flags & DM_DEFERRED_REMOVE))
                return 0;

        CancelMessage m{};
        m.header.version[0] = 4;
        m.header.version[1] = 27;
        m.header.version[2] = 0;
        m.header.data_size = sizeof(m);
        m.header.data_start = offsetof(CancelMessage, sector);
        strncpy(m.header.name, name, sizeof(m.header.name) - 1);
        m.sector = 0;
        memcpy(m.text, cancel_message, sizeof(cancel_message));

        if (dm_ioctl_fn(fd.get(), DM_TARGET_MSG, &m) < 0)
                return -errno;
        return 1;
}

void dm_deferred_remove_clean(char *name) {
        if (!name)
                return;
        if (dlopen_cryptsetup() >= 0)
                (void) sym_crypt_deactivate_by_name(nullptr, name, CRYPT_DEACTIVATE_DEFERRED);
        free(name);
}

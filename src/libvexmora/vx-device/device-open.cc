// Opening the node of a device only when it still is that device, and the log fields that describe
// a device.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "device-private.h"
#include "fd-util.h"
#include "log.h"
#include "owned.h"
#include "strv.h"

namespace {

// The disk sequence number the device manager saw, unless the device asks for no check. Returns 1
// with it, 0 when there is nothing to compare.
int expected_diskseq(vx_device *device, uint64_t *ret) {
        int r = vx_device_get_is_initialized(device);
        if (r <= 0)
                return r; // not handled yet: nothing recorded to compare with
        r = device_get_property_bool(device, "ID_IGNORE_DISKSEQ");
        if (r < 0 && r != -ENOENT)
                return r;
        if (r > 0)
                return 0;
        r = vx_device_get_diskseq(device, ret);
        if (r == -ENOENT)
                return 0;
        return r < 0 ? r : 1;
}

void log_field_failure(vx_device *device, int r, const char *field) {
        if (r != -ENOENT)
                log_device_debug_errno(device, r, "Failed to get device \"%s\" property, ignoring: %m", field);
}

} // namespace

int vx_device_open(vx_device *device, int flags) {
        assert_return(device, -EINVAL);
        assert_return(FLAGS_SET(flags, O_PATH) || !FLAGS_SET(flags, O_NOFOLLOW), -EINVAL);

        const char *devname;
        int r = vx_device_get_devname(device, &devname);
        if (r == -ENOENT)
                return -ENOEXEC;
        if (r < 0)
                return r;
        dev_t devnum;
        r = vx_device_get_devnum(device, &devnum);
        if (r == -ENOENT)
                return -ENOEXEC;
        if (r < 0)
                return r;

        // Nothing is done to the device before it is known to be the one asked for.
        bool o_path = FLAGS_SET(flags, O_PATH);
        OwnedFd fd{open(devname, o_path ? flags : O_PATH | O_CLOEXEC | O_NOFOLLOW)};
        if (!fd)
                return -errno;
        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        if (st.st_rdev != devnum)
                return -ENXIO;
        if (device_in_subsystem(device, "block") ? !S_ISBLK(st.st_mode) : !S_ISCHR(st.st_mode))
                return -ENXIO;
        if (o_path)
                return TAKE_FD(fd);

        uint64_t diskseq = 0;
        int check = expected_diskseq(device, &diskseq);
        if (check < 0)
                return check;

        // Through the checked descriptor: no path lookup can be raced.
        int k = fd_reopen(fd.get(), flags);
        if (k < 0)
                return k;
        OwnedFd reopened{k};
        if (check > 0) {
                uint64_t q;
                if (r = fd_get_diskseq(reopened.get(), &q); r < 0)
                        return r;
                if (q != diskseq)
                        return -ENXIO; // another medium behind the same number
        }
        return TAKE_FD(reopened);
}

int device_open_from_devnum(mode_t mode, dev_t devnum, int flags, char **ret_devname) {
        OwnedDevice device;
        if (int r = device_new_from_mode_and_devnum(device.put(), mode, devnum); r < 0)
                return r;
        int k = vx_device_open(device.get(), flags);
        if (k < 0)
                return k;
        OwnedFd fd{k};

        if (ret_devname) {
                const char *devname;
                if (int r = vx_device_get_devname(device.get(), &devname); r < 0)
                        return r;
                char *s = strdup(devname);
                if (!s)
                        return -ENOMEM;
                *ret_devname = s;
        }
        return TAKE_FD(fd);
}

void add_string_field(vx_device *device, const char *field, int (*getter)(vx_device *, const char **), char ***strv) {
        assert_se(device);
        assert_se(field);
        assert_se(getter);
        assert_se(strv);

        const char *value;
        if (int r = getter(device, &value); r < 0) {
                log_field_failure(device, r, field);
                return;
        }
        (void) strv_extendf(strv, "%s=%s", field, value);
}

char **device_make_log_fields(vx_device *device) {
        assert_se(device);

        OwnedStrv strv;
        add_string_field(device, "SYSPATH", vx_device_get_syspath, inout(strv));
        add_string_field(device, "SUBSYSTEM", vx_device_get_subsystem, inout(strv));
        add_string_field(device, "DEVTYPE", vx_device_get_devtype, inout(strv));
        add_string_field(device, "DRIVER", vx_device_get_driver, inout(strv));
        add_string_field(device, "DEVPATH", vx_device_get_devpath, inout(strv));
        add_string_field(device, "DEVNAME", vx_device_get_devname, inout(strv));
        add_string_field(device, "SYSNAME", vx_device_get_sysname, inout(strv));
        add_string_field(device, "SYSNUM", vx_device_get_sysnum, inout(strv));

        dev_t devnum;
        if (int r = vx_device_get_devnum(device, &devnum); r < 0)
                log_field_failure(device, r, "DEVNUM");
        else
                (void) strv_extendf(inout(strv), "DEVNUM=%u:%u", major(devnum), minor(devnum));

        int ifindex;
        if (int r = vx_device_get_ifindex(device, &ifindex); r < 0)
                log_field_failure(device, r, "IFINDEX");
        else
                (void) strv_extendf(inout(strv), "IFINDEX=%i", ifindex);

        DeviceAction action;
        if (int r = vx_device_get_action(device, &action); r < 0)
                log_field_failure(device, r, "ACTION");
        else
                (void) strv_extendf(inout(strv), "ACTION=%s", device_action_to_string(action));

        uint64_t n;
        if (int r = vx_device_get_seqnum(device, &n); r < 0)
                log_field_failure(device, r, "SEQNUM");
        else
                (void) strv_extendf(inout(strv), "SEQNUM=%" PRIu64, n);

        if (int r = vx_device_get_diskseq(device, &n); r < 0)
                log_field_failure(device, r, "DISKSEQ");
        else
                (void) strv_extendf(inout(strv), "DISKSEQ=%" PRIu64, n);

        return TAKE_PTR(strv);
}

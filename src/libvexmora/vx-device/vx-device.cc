// The device object: reference counting, the property store and the constructors.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "alloc-util.h"
#include "chase.h"
#include "device-private.h"
#include "env-util.h"
#include "fd-util.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"

namespace {


// Whether the syspath's file system must be sysfs: unset or unparsable means yes.
bool verify_sysfs(void) {
        int r = secure_getenv_bool("VEXMORA_DEVICE_VERIFY_SYSFS");
        if (r < 0 && r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_DEVICE_VERIFY_SYSFS value: %m");
        return r != 0;
}

// Resolves the syspath to its canonical form below /sys and checks that it is a device directory.
int verify_syspath(const char *_syspath, char **ret) {
        OwnedStr syspath;
        OwnedFd fd;
        int r = chase(_syspath, nullptr, ChaseFlags(0), syspath.put(), fd.put());
        if (r == -ENOENT)
                return log_debug_errno(SYNTHETIC_ERRNO(ENODEV), "vx-device: Failed to chase symlinks in \"%s\".",
                                       _syspath);
        if (r < 0)
                return log_debug_errno(r, "vx-device: Failed to get target of '%s': %m", _syspath);

        if (!path_startswith(syspath.get(), "/sys")) {
                // /sys itself may be a symlink.
                OwnedStr real_sys;
                r = chase("/sys", nullptr, ChaseFlags(0), real_sys.put(), nullptr);
                if (r < 0)
                        return log_debug_errno(r, "vx-device: Failed to chase symlink /sys: %m");
                const char *p = path_startswith(syspath.get(), real_sys.get());
                if (!p)
                        return log_debug_errno(
                                SYNTHETIC_ERRNO(ENODEV),
                                "vx-device: Canonicalized path '%s' does not starts with sysfs mount point '%s'",
                                syspath.get(), real_sys.get());
                char *n = path_join("/sys", p);
                if (!n)
                        return -ENOMEM;
                syspath.reset(n);
                path_simplify(syspath.get());
        }

        if (path_startswith(syspath.get(), "/sys/devices/")) {
                if (faccessat(fd.get(), "uevent", F_OK, 0) < 0) {
                        if (errno == ENOENT)
                                return -ENODEV;
                        if (errno == ENOTDIR)
                                return log_debug_errno(SYNTHETIC_ERRNO(ENODEV),
                                                       "vx-device: the syspath \"%s\" is not a directory.",
                                                       syspath.get());
                        return log_debug_errno(errno, "vx-device: cannot find uevent file for %s: %m", syspath.get());
                }
        } else {
                struct stat st;
                if (fstat(fd.get(), &st) < 0)
                        return log_debug_errno(errno, "vx-device: failed to check if syspath \"%s\" is a directory: %m",
                                               syspath.get());
                if (!S_ISDIR(st.st_mode))
                        return log_debug_errno(SYNTHETIC_ERRNO(ENODEV),
                                               "vx-device: the syspath \"%s\" is not a directory.", syspath.get());
        }

        if (verify_sysfs()) {
                r = is_fs_type_at(fd.get(), "", SYSFS_MAGIC);
                if (r < 0)
                        return log_debug_errno(r, "vx-device: failed to check if syspath \"%s\" is backed by sysfs.",
                                               syspath.get());
                if (r == 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENODEV),
                                               "vx-device: the syspath \"%s\" is outside of sysfs, refusing.",
                                               syspath.get());
        }

        *ret = TAKE_PTR(syspath);
        return 0;
}

} // namespace

int device_new_aux(vx_device **ret) {
        auto *d = static_cast<vx_device *>(calloc(1, sizeof(vx_device)));
        if (!d)
                return -ENOMEM;
        d->n_ref = 1;
        d->devnode_mode = UINT32_MAX;
        *ret = d;
        return 0;
}

vx_device *vx_device_ref(vx_device *device) {
        if (device)
                device->n_ref++;
        return device;
}

vx_device *vx_device_unref(vx_device *device) {
        if (!device || --device->n_ref > 0)
                return nullptr;
        free(device->syspath);
        free(device->devtype);
        free(device->devname);
        free(device->subsystem);
        free(device->driver_subsystem);
        ordered_hashmap_free(device->properties);
        free(device);
        return nullptr;
}

int device_add_property_aux(vx_device *device, const char *key, const char *value, bool db) {
        assert_se(device);
        assert_se(key);
        // The database set is not kept by this object yet: saying it was stored would lose the value.
        if (db)
                return -EOPNOTSUPP;

        device->properties_generation++;
        if (!value) {
                void *k = nullptr;
                void *v = ordered_hashmap_remove2(device->properties, key, &k);
                free(k);
                free(v);
                return 0;
        }

        if (int r = ordered_hashmap_ensure_allocated(&device->properties, &string_hash_ops_free_free); r < 0)
                return r;
        OwnedStr k{strdup(key)}, v{strdup(value)};
        if (!k || !v)
                return -ENOMEM;

        void *old_key = nullptr;
        void *old_value = ordered_hashmap_get2(device->properties, key, &old_key);
        // Replacing in place keeps the name's position.
        int r = old_key ? ordered_hashmap_replace(device->properties, k.get(), v.get())
                        : ordered_hashmap_put(device->properties, k.get(), v.get());
        if (r < 0)
                return r;
        TAKE_PTR(k);
        TAKE_PTR(v);
        free(old_key);
        free(old_value);
        return 0;
}

int device_set_syspath(vx_device *device, const char *_syspath, bool verify) {
        assert_se(device);
        assert_se(_syspath);

        OwnedStr syspath;
        if (verify) {
                if (int r = verify_syspath(_syspath, syspath.put()); r < 0)
                        return r;
        } else {
                if (!path_startswith(_syspath, "/sys/"))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "vx-device: Syspath '%s' is not a subdirectory of /sys", _syspath);
                syspath.reset(strdup(_syspath));
                if (!syspath)
                        return -ENOMEM;
                path_simplify(syspath.get());
        }

        const char *devpath = syspath.get() + strlen("/sys");
        if (devpath[0] != '/')
                return log_debug_errno(SYNTHETIC_ERRNO(ENODEV),
                                       "vx-device: \"/sys\" alone is not a valid device path.");

        if (int r = device_add_property_aux(device, "DEVPATH", devpath, false); r < 0)
                return log_debug_errno(r, "vx-device: Failed to add \"DEVPATH\" property for device \"%s\": %m",
                                       syspath.get());

        free(device->syspath);
        device->syspath = TAKE_PTR(syspath);
        device->devpath = devpath;
        return 0;
}

int device_new_from_syspath(vx_device **ret, const char *syspath, bool strict) {
        assert_return(ret, -EINVAL);
        assert_return(syspath, -EINVAL);

        if (strict && !path_startswith(syspath, "/sys/"))
                return -EINVAL;

        OwnedDevice device;
        if (int r = device_new_aux(device.put()); r < 0)
                return r;
        if (int r = device_set_syspath(device.get(), syspath, true); r < 0)
                return r;
        *ret = TAKE_PTR(device);
        return 0;
}

int vx_device_new_from_syspath(vx_device **ret, const char *syspath) {
        return device_new_from_syspath(ret, syspath, true);
}

int device_new_from_mode_and_devnum(vx_device **ret, mode_t mode, dev_t devnum) {
        assert_return(ret, -EINVAL);

        bool block = S_ISBLK(mode);
        if (!block && !S_ISCHR(mode))
                return -ENOTTY;
        if (major(devnum) == 0)
                return -ENODEV;

        char syspath[64];
        if (snprintf(syspath, sizeof(syspath), "/sys/dev/%s/%u:%u", block ? "block" : "char", major(devnum),
                     minor(devnum)) >= (int) sizeof(syspath))
                return -ENOMEM;

        OwnedDevice device;
        if (int r = vx_device_new_from_syspath(device.put(), syspath); r < 0)
                return r;

        dev_t n;
        int r = vx_device_get_devnum(device.get(), &n);
        if (r == -ENOENT)
                return -ENXIO;
        if (r < 0)
                return r;
        if (n != devnum)
                return -ENXIO;
        if (device_in_subsystem(device.get(), "block") != block)
                return -ENXIO;

        *ret = TAKE_PTR(device);
        return 0;
}

int vx_device_new_from_devnum(vx_device **ret, char type, dev_t devnum) {
        assert_return(ret, -EINVAL);
        assert_return(type == 'b' || type == 'c', -EINVAL);
        return device_new_from_mode_and_devnum(ret, type == 'b' ? S_IFBLK : S_IFCHR, devnum);
}

int vx_device_get_syspath(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);
        if (ret)
                *ret = device->syspath;
        return 0;
}

int vx_device_get_devpath(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);
        if (ret)
                *ret = device->devpath;
        return 0;
}

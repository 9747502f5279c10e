// The device object: the record, reference counting, the property store, the constructors and the
// names of uevent actions.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "alloc-util.h"
#include "chase.h"
#include "device-private.h"
#include "devnum-util.h"
#include "env-util.h"
#include "fd-util.h"
#include "fs-util.h"
#include "hash-funcs.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "set.h"
#include "stat-util.h"
#include "string-table.h"
#include "string-util.h"

namespace {

// Builds device records from sysfs paths, device nodes, device numbers or subsystem and name
// pairs, and keeps their lifetime and properties. The lookups narrow down to one path: a node name
// becomes a type and number, the number becomes a link below /sys/dev, and device_new_from_syspath
// makes an empty record and has device_set_syspath fill in the path. Canonicalization and the
// sysfs checks happen there, before the record takes the path. The record owns its strings and
// maps until the last reference is dropped, and the constructors write their output only on
// success. Failures come back as negative errno values.
constexpr const char *const device_action_table[] = {
        "add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};
// Compares the counts only: an added or missing name stops the build, but two swapped names would
// compile and be looked up under each other's value. The order must follow the enum, starting with
// "add" at index 0.
static_assert(ELEMENTSOF(device_action_table) == _VX_DEVICE_ACTION_MAX);

// Whether the syspath's file system must be sysfs: unset or unparsable means yes.
bool verify_sysfs(void) {
        // Three outcomes collapse into one bool: 0 (explicitly false) turns the check off, 1 keeps
        // it on, and any negative value, whether unset (-ENXIO) or unparsable, keeps it on too.
        int r = secure_getenv_bool("VEXMORA_DEVICE_VERIFY_SYSFS");
        if (r < 0 && r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_DEVICE_VERIFY_SYSFS value: %m");
        return r != 0;
}

// The kernel resolves the whole path in one open, and names what it found through /proc, where a
// walk would take an open, a stat and a close per component. 1 on success; 0 when /proc cannot name
// it (not mounted, or a path that does not read back), for the walk to do it; -errno from the open.
int open_canonical(const char *path, char **ret_path, int *ret_fd) {
        // O_PATH gets a handle on the target without opening it for reading, so no read permission
        // on the target itself is needed. Without O_NOFOLLOW a symlink in the last component is
        // followed as well.
        OwnedFd fd{open(path, O_PATH | O_CLOEXEC)};
        if (fd.get() < 0)
                return -errno;
        OwnedStr canonical;
        // The kernel appends " (deleted)" to the link text of an unlinked file and gives non-path
        // text for objects without a path. Neither is usable as a syspath, so both yield 0 and
        // leave the outputs untouched.
        if (readlinkat_malloc(AT_FDCWD, format_proc_fd_path(fd.get()), canonical.put()) < 0 ||
            !path_is_absolute(canonical.get()) || endswith(canonical.get(), " (deleted)"))
                return 0;
        *ret_path = TAKE_PTR(canonical);
        *ret_fd = fd.release();
        // Only here do both outputs change hands: the caller now owns the string and must close
        // the descriptor.
        return 1;
}

// Resolves the syspath to its canonical form below /sys and checks that it is a device directory.
int verify_syspath(const char *_syspath, char **ret) {
        // Both owners are filled by whichever resolver succeeds. The later checks go through the
        // descriptor rather than the path, so they look at the very object that was resolved even
        // if the path changes meanwhile.
        OwnedStr syspath;
        OwnedFd fd;
        int r = open_canonical(_syspath, syspath.put(), fd.put());
        // Only 0 falls back to the walk. A negative result is a real open error, which the tests
        // below translate.
        if (r == 0)
                r = chase(_syspath, nullptr, ChaseFlags(0), syspath.put(), fd.put());
        // A missing path is reported as -ENODEV, the one code device_new_from_path_join takes to
        // mean "not here, try the next place".
        if (r == -ENOENT)
                return log_debug_errno(SYNTHETIC_ERRNO(ENODEV), "vx-device: Failed to chase symlinks in \"%s\".",
                                       _syspath);
        if (r < 0)
                return log_debug_errno(r, "vx-device: Failed to get target of '%s': %m", _syspath);

        // Symlinks are resolved by now, so a path outside /sys is either foreign or below the real
        // location of a symlinked /sys. The second case is rewritten to begin with /sys, which
        // device_set_syspath relies on when it cuts off that prefix.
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
                // If /sys points to /mnt/sysfs, "/mnt/sysfs/devices/x" leaves p as "devices/x" and
                // gives "/sys/devices/x". p points into the old string, so the join must come
                // before the reset that frees it.
                char *n = path_join("/sys", p);
                if (!n)
                        return -ENOMEM;
                syspath.reset(n);
                path_simplify(syspath.get());
        }

        // Below /sys/devices a directory counts as a device only if it has a uevent file.
        // Elsewhere, as for a bus, class or driver directory, being a directory is enough.
        if (path_startswith(syspath.get(), "/sys/devices/")) {
                if (faccessat(fd.get(), "uevent", F_OK, 0) < 0) {
                        // Returned without a log message, unlike the other failures here: a plain
                        // directory in the device tree is an ordinary negative answer.
                        if (errno == ENOENT)
                                return -ENODEV;
                        // A lookup relative to a descriptor that is not a directory fails with
                        // ENOTDIR, so this one call also covers the directory test that the other
                        // branch makes with fstat.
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

        // A path that begins with /sys may still lie on some other file system, for instance one
        // mounted over a part of it; the path tests above cannot tell.
        if (verify_sysfs()) {
                struct statfs sfs;
                // Folds three answers into r: negative for a failed call, 0 for another file
                // system, positive for sysfs.
                r = fstatfs(fd.get(), &sfs) < 0 ? -errno : is_fs_type(&sfs, SYSFS_MAGIC);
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

// Generates the lookups between action values and names from the table, with the value used as the
// index.
DEFINE_STRING_TABLE_LOOKUP(device_action, DeviceAction, device_action_table)

void dump_device_action_table(void) {
        // One lock over the whole loop keeps other threads' output from landing between the names,
        // and the unlocked calls inside depend on it being held.
        flockfile(stdout);
        for (const char *name : device_action_table) {
                fputs_unlocked(name, stdout);
                fputc_unlocked('\n', stdout);
        }
        funlockfile(stdout);
}

// Adds the device's name to a log message as the DEVICE= field. A null device is allowed, and if
// the name cannot be had the field is left out and the message is still logged.
int log_device_internal(vx_device *device, int level, int error, const char *file, int line, const char *func,
                        const char *format, ...) {
        const char *sysname = nullptr;
        // Keeps errno: %m of the message refers to the error being logged, not to this lookup.
        if (device) {
                // Restores errno when this block ends, so it has to sit inside the braces together
                // with the lookup.
                PROTECT_ERRNO;
                (void) vx_device_get_sysname(device, &sysname);
        }
        va_list ap;
        va_start(ap, format);
        int r = log_object_internalv(level, error, file, line, func, nullptr, nullptr, sysname ? "DEVICE=" : nullptr,
                                     sysname, format, ap);
        va_end(ap);
        return r;
}

// Makes an empty record with one reference, owned by the caller. It has no syspath until
// device_set_syspath succeeds.
int device_new_aux(vx_device **ret) {
        assert_se(ret);
        // Zeroed memory makes every pointer null, so vx_device_unref can release a record that was
        // only partly filled when a constructor failed.
        auto *d = static_cast<vx_device *>(calloc(1, sizeof(vx_device)));
        if (!d)
                return -ENOMEM;
        d->n_ref = 1;
        // The zero from calloc would be a valid index, that of "add", so "no action" needs its own
        // value.
        d->action = _VX_DEVICE_ACTION_INVALID;
        // Zero is a real value for these fields, with uid and gid 0 meaning root, so the largest
        // value marks them as not set.
        d->devnode_mode = UINT32_MAX;
        d->devnode_uid = UINT32_MAX;
        d->devnode_gid = UINT32_MAX;
        *ret = d;
        return 0;
}

// Takes one more reference and returns the same pointer, so it can be used within an expression.
// The count is a plain increment, so threads sharing a record need their own locking.
vx_device *vx_device_ref(vx_device *device) {
        if (device)
                device->n_ref++;
        return device;
}

// Drops one reference and frees the record with the last one. It returns null in each case, so a
// caller can write d = vx_device_unref(d) and keep no dangling pointer.
vx_device *vx_device_unref(vx_device *device) {
        if (!device || --device->n_ref > 0)
                return nullptr;
        // The record holds a reference on its parent, so dropping it here may free the parent as
        // well, and so on up the chain.
        vx_device_unref(device->parent);
        // devpath is not freed anywhere here, because it points into this string.
        free(device->syspath);
        free(device->sysname);
        free(device->devtype);
        free(device->devname);
        free(device->subsystem);
        free(device->driver_subsystem);
        free(device->driver);
        free(device->device_id);
        free(device->properties_strv); // the strings live in properties_nulstr
        free(device->properties_nulstr);
        ordered_hashmap_free(device->properties);
        ordered_hashmap_free(device->properties_db);
        hashmap_free(device->sysattr_cache);
        set_free(device->sysattr_names);
        set_free(device->all_tags);
        set_free(device->current_tags);
        set_free(device->devlinks);
        hashmap_free(device->children); // its hash operations drop the children's references
        free(device);
        return nullptr;
}

// Sets a property, or removes it when value is null; an empty string is stored like any other
// value. Key and value are copied, so the caller keeps its own. With db set the entry goes to
// properties_db instead.
int device_add_property_aux(vx_device *device, const char *key, const char *value, bool db) {
        assert_se(device);
        assert_se(key);

        OrderedHashmap **properties = db ? &device->properties_db : &device->properties;
        if (!db) {
                // Marks the buffers built from the properties as out of date. This happens before
                // the change, so it also holds when the call fails or changes nothing.
                device->properties_generation++;
                device->properties_bufs_stale = true;
        }

        if (!value) {
                // The map hands back the stored key and value without freeing them, so both are
                // released here. For an unknown name they stay null, and the call still succeeds.
                void *k = nullptr;
                void *v = ordered_hashmap_remove2(*properties, key, &k);
                free(k);
                free(v);
                return 0;
        }

        if (int r = ordered_hashmap_ensure_allocated(properties, &string_hash_ops_free_free); r < 0)
                return r;
        OwnedStr k{strdup(key)}, v{strdup(value)};
        if (!k || !v)
                return -ENOMEM;

        void *old_key = nullptr;
        // Fetches the pointers now stored, as the map forgets them once the entry is replaced.
        // They are freed only after success.
        void *old_value = ordered_hashmap_get2(*properties, key, &old_key);
        // Replacing in place keeps the name's position.
        int r = old_key ? ordered_hashmap_replace(*properties, k.get(), v.get())
                        : ordered_hashmap_put(*properties, k.get(), v.get());
        // On failure the owners free the new copies, while the old pair is still in the map and
        // must not be touched.
        if (r < 0)
                return r;
        // The map owns the new pair from here on, so the owners must let go of it or it would be
        // freed twice.
        TAKE_PTR(k);
        TAKE_PTR(v);
        free(old_key);
        free(old_value);
        return 0;
}

// Gives the record its path, or a new one. With verify the path is resolved and checked against
// the file system; without it only the text is examined, so the device need not exist. On failure
// the previous syspath, devpath and sysname stay as they were.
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
                // Unverified, the path must not climb out of /sys.
                if (!path_is_normalized(syspath.get()))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "vx-device: Syspath '%s' contains \"..\", refusing.", _syspath);
        }

        // Points into syspath rather than at a copy: "/sys/devices/x" gives "/devices/x". A path
        // of just "/sys" leaves an empty rest and is refused next.
        const char *devpath = syspath.get() + strlen("/sys");
        if (devpath[0] != '/')
                return log_debug_errno(SYNTHETIC_ERRNO(ENODEV),
                                       "vx-device: \"/sys\" alone is not a valid device path.");

        // The only step left that can fail, so it comes before the record's own fields are
        // changed.
        if (int r = device_add_property_aux(device, "DEVPATH", devpath, false); r < 0)
                return log_debug_errno(r, "vx-device: Failed to add \"DEVPATH\" property for device \"%s\": %m",
                                       syspath.get());

        // Frees the buffer that the old devpath points into, so devpath must be set again right
        // after. The new devpath stays valid because handing over the buffer does not move it.
        free(device->syspath);
        device->syspath = TAKE_PTR(syspath);
        device->devpath = devpath;
        // Derived from the old path: made again on the next request.
        device->sysnum = nullptr;
        free(device->sysname);
        device->sysname = nullptr;
        return 0;
}

// Common end of the constructors that start from a path. With strict the given text must already
// lie below /sys; otherwise only the resolved path has to.
int device_new_from_syspath(vx_device **ret, const char *syspath, bool strict) {
        assert_return(ret, -EINVAL);
        assert_return(syspath, -EINVAL);

        if (strict && !path_startswith(syspath, "/sys/"))
                return -EINVAL;

        // Drops the new record on each early return, so a failed path check leaks nothing.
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

// Paths under /dev are looked up by device node, and everything else is taken as a syspath or a
// link to one.
int vx_device_new_from_path(vx_device **ret, const char *path) {
        assert_return(ret, -EINVAL);
        assert_return(path, -EINVAL);

        if (path_startswith(path, "/dev"))
                return vx_device_new_from_devname(ret, path);
        // A symlink elsewhere that resolves into /sys is fine.
        return device_new_from_syspath(ret, path, false);
}

// Opens the /sys/dev link for a device number, then checks that the device found really has that
// number and type. A mode that is neither block nor character gives -ENOTTY.
int device_new_from_mode_and_devnum(vx_device **ret, mode_t mode, dev_t devnum) {
        assert_return(ret, -EINVAL);

        // Block and character devices number independently, so 8:0 can exist as both. The type
        // therefore picks the directory and is checked again at the end.
        bool block = S_ISBLK(mode);
        if (!block && !S_ISCHR(mode))
                return -ENOTTY;
        if (major(devnum) == 0)
                return -ENODEV;

        // The longest result is "/sys/dev/block/" with 15 characters, two numbers of up to 10
        // digits and a colon: 36 plus the terminator, so 64 bytes are enough.
        char syspath[64];
        if (snprintf(syspath, sizeof(syspath), "/sys/dev/%s/%u:%u", block ? "block" : "char", major(devnum),
                     minor(devnum)) >= static_cast<int>(sizeof(syspath)))
                return -ENOMEM;

        OwnedDevice device;
        if (int r = vx_device_new_from_syspath(device.put(), syspath); r < 0)
                return r;

        dev_t n;
        // Reads the number back from the device. None at all (-ENOENT) or a different one means
        // the path did not lead to the requested device, and both become -ENXIO.
        int r = vx_device_get_devnum(device.get(), &n);
        if (r == -ENOENT)
                return -ENXIO;
        if (r < 0)
                return r;
        if (n != devnum)
                return -ENXIO;
        // The device must be in "block" exactly when a block device was asked for, so this rejects
        // a mismatch in either direction.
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

// Uses st_rdev, the number the node stands for, not st_dev, the file system that holds it. A stat
// of a regular file ends in -ENOTTY.
int vx_device_new_from_stat_rdev(vx_device **ret, const struct stat *st) {
        assert_return(ret, -EINVAL);
        assert_return(st, -EINVAL);
        return device_new_from_mode_and_devnum(ret, st->st_mode, st->st_rdev);
}

int vx_device_new_from_devname(vx_device **ret, const char *devname) {
        assert_return(ret, -EINVAL);
        assert_return(devname, -EINVAL);

        // Refuses both a path outside /dev and "/dev" itself, where nothing remains after the
        // prefix.
        if (isempty(path_startswith(devname, "/dev")))
                return -EINVAL;

        // The number links need not exist: their names say what they point at.
        mode_t mode;
        dev_t devnum;
        // On success the answer comes from the name alone and the node is never looked at; any
        // parse error just leads on to stat.
        if (device_path_parse_major_minor(devname, &mode, &devnum) >= 0)
                return device_new_from_mode_and_devnum(ret, mode, devnum);

        struct stat st;
        // The three errors that mean no such node or no device behind it become -ENODEV; others,
        // such as -EACCES, are passed on.
        if (stat(devname, &st) < 0)
                return IN_SET(errno, ENOENT, ENODEV, ENXIO) ? -ENODEV : -errno;
        return vx_device_new_from_stat_rdev(ret, &st);
}

// Tries one candidate path for vx_device_new_from_subsystem_sysname. Returns 1 on a match and 0 if
// nothing suitable is there, so the next place can be tried; negative values end the search.
// *device carries the match from call to call and must be null or a valid record on entry.
int device_new_from_path_join(vx_device **device, const char *subsystem, const char *driver_subsystem,
                              const char *sysname, const char *a, const char *b, const char *c, const char *d) {
        assert_se(device);
        assert_se(sysname);

        OwnedStr p{path_join(a, b, c, d)};
        if (!p)
                return -ENOMEM;

        OwnedDevice found;
        int r = device_new_from_syspath(found.put(), p.get(), true);
        if (r == -ENODEV)
                return 0;
        if (r < 0)
                return r;

        if (!device_in_subsystem(found.get(), subsystem))
                return 0;
        // Stays null when the device has no driver subsystem, so a null argument matches only such
        // devices.
        const char *found_driver_subsystem = nullptr;
        (void) vx_device_get_driver_subsystem(found.get(), &found_driver_subsystem);
        if (!streq_ptr(found_driver_subsystem, driver_subsystem))
                return 0;
        const char *found_sysname;
        if (int k = vx_device_get_sysname(found.get(), &found_sysname); k < 0)
                return k;
        // Links were resolved on the way, so the directory reached may have another name than the
        // one asked for; that is no match.
        if (!streq(found_sysname, sysname))
                return 0;

        if (!*device) {
                *device = TAKE_PTR(found);
                return 1;
        }
        // Two places may lead to the same device, which is not a conflict. The second record is
        // dropped and the first one kept.
        if (streq((*device)->devpath, found->devpath))
                return 1;
        return log_debug_errno(SYNTHETIC_ERRNO(ETOOMANYREFS),
                               "vx-device: found multiple devices for subsystem=%s and sysname=%s, refusing: %s, %s",
                               subsystem ? subsystem : "(null)", sysname, (*device)->devpath, found->devpath);
}

// Looks through every place in sysfs where such a device may live, without stopping at the first
// match, so that an ambiguous name fails with -ETOOMANYREFS instead of depending on the order of
// the search.
int vx_device_new_from_subsystem_sysname(vx_device **ret, const char *subsystem, const char *sysname) {
        assert_return(ret, -EINVAL);
        assert_return(subsystem, -EINVAL);
        assert_return(sysname, -EINVAL);

        // Both strings become parts of a path, so components such as ".." must not get through.
        if (!path_is_normalized(subsystem) || !path_is_normalized(sysname))
                return -EINVAL;

        // In sysfs a "/" of the name is written "!".
        OwnedStr name{strdup(sysname)};
        if (!name)
                return -ENOMEM;
        // Only the copy used for paths is changed. The original sysname is still needed, as
        // device_new_from_path_join compares it with the name the found device reports.
        string_replace_char(name.get(), '/', '!');

        OwnedDevice device;
        // The same slot goes to every attempt and must keep its content between them, since each
        // attempt compares its find with the earlier one.
        vx_device **d = inout(device);
        int r = 0;
        if (streq(subsystem, "subsystem")) {
                r = device_new_from_path_join(d, subsystem, nullptr, sysname, "/sys/bus/", name.get(), nullptr,
                                              nullptr);
                if (r >= 0)
                        r = device_new_from_path_join(d, subsystem, nullptr, sysname, "/sys/class/", name.get(),
                                                      nullptr, nullptr);
        } else if (streq(subsystem, "module"))
                r = device_new_from_path_join(d, subsystem, nullptr, sysname, "/sys/module/", name.get(), nullptr,
                                              nullptr);
        else if (const char *sep = strchr(sysname, ':'); streq(subsystem, "drivers") && sep && sep[1]) {
                // "usb:hub": the driver hub of the subsystem usb; "usb:drivers" the directory of them all.
                size_t n = sep - sysname;
                // For "usb:hub" the colon is at offset 3, giving "usb", with rest and rest_fs both
                // starting at offset 4. Offsets found in sysname fit name too, because the
                // replacement swaps single characters and keeps the length.
                OwnedStr driver_subsystem{strndup(name.get(), n)};
                if (!driver_subsystem)
                        return -ENOMEM;
                const char *rest = sep + 1, *rest_fs = name.get() + n + 1;
                if (streq(rest, "drivers"))
                        r = device_new_from_path_join(d, subsystem, driver_subsystem.get(), "drivers", "/sys/bus/",
                                                      driver_subsystem.get(), "/drivers", nullptr);
                else
                        r = device_new_from_path_join(d, subsystem, driver_subsystem.get(), rest, "/sys/bus/",
                                                      driver_subsystem.get(), "/drivers/", rest_fs);
        }
        // Runs after the special cases as well, even when they found something. r is negative only
        // after a real error, which skips the remaining places.
        if (r >= 0)
                r = device_new_from_path_join(d, subsystem, nullptr, sysname, "/sys/bus/", subsystem, "/devices/",
                                              name.get());
        if (r >= 0)
                r = device_new_from_path_join(d, subsystem, nullptr, sysname, "/sys/class/", subsystem, name.get(),
                                              nullptr);
        // Firmware devices, such as device-tree nodes, have no subsystem.
        if (r >= 0)
                r = device_new_from_path_join(d, nullptr, nullptr, sysname, "/sys/firmware/", subsystem, name.get(),
                                              nullptr);
        if (r < 0)
                return r;
        // Every attempt ran without error but none matched, which shows only in the slot still
        // being empty.
        if (!device)
                return -ENODEV;

        *ret = TAKE_PTR(device);
        return 0;
}

// The string belongs to the record: it is valid until the path is set again or the last reference
// goes, and must not be freed. A null ret is accepted and stores nothing.
int vx_device_get_syspath(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);
        if (ret)
                *ret = device->syspath;
        return 0;
}

// Gives the path without the "/sys" prefix. It is the tail of the syspath string, so it becomes
// invalid together with it.
int vx_device_get_devpath(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);
        if (ret)
                *ret = device->devpath;
        return 0;
}

// Sysfs attributes of a device: reads through a per-object cache, writes, typed getters, the listing
// of attribute names and the "uevent" writes that make the kernel replay an event.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "device-private.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "hash-funcs.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Longest value accepted for writing, in bytes and without its newline. The check comes after
// trailing line ends are cut, so 4096 characters followed by "\n" pass while 4097 characters give
// -EINVAL. Reads are not held to this limit.
constexpr size_t SYSATTR_VALUE_MAX = 4096;

// Names are joined to the syspath: an absolute name or ".." would reach files outside the device.
bool sysattr_name_is_safe(const char *sysattr) {
        return path_is_valid_full(sysattr, false) && !path_is_absolute(sysattr);
}

// On success the caller owns the path in *ret; on -ENOMEM *ret is left alone. The name is joined
// as given, so it has to pass sysattr_name_is_safe() before it gets here.
int sysattr_path(vx_device *device, const char *sysattr, char **ret) {
        char *p = path_join(device->syspath, sysattr);
        if (!p)
                return -ENOMEM;
        *ret = p;
        return 0;
}

// The value of the attribute file, not cached.
int read_sysattr(vx_device *device, const char *sysattr, char **ret) {
        OwnedStr path;
        if (int r = sysattr_path(device, sysattr, path.put()); r < 0)
                return r;

        struct stat st;
        // lstat() describes a link itself. With stat() a "driver" link would look like the
        // directory it points at and end in -EISDIR instead of being read as a link.
        if (lstat(path.get(), &st) < 0) {
                int r = -errno;
                // A name that cannot be looked up is remembered with a NULL value, so the next
                // request is answered with -ENOENT from the cache without touching sysfs. The
                // errno of lstat() is saved first, as the caching call may change it.
                if (int k = device_cache_sysattr_value(device, sysattr, nullptr); k < 0)
                        log_device_debug_errno(device, k,
                                               "vx-device: failed to cache attribute '%s' with NULL, ignoring: %m",
                                               sysattr);
                return r;
        }

        OwnedStr value;
        // The type decides how the value is obtained. The S_IRUSR bit is tested on the mode
        // itself, since a privileged process could open a file that lacks it. Errors from here on
        // are not cached, so the next call tries again.
        if (S_ISLNK(st.st_mode)) {
                // Only these links name something; others point at directories of sysfs.
                if (!strv_contains(STRV_MAKE("driver", "subsystem", "module"), sysattr))
                        return -EINVAL;
                if (int r = readlink_value(path.get(), value.put()); r < 0)
                        return r;
        } else if (S_ISDIR(st.st_mode))
                return -EISDIR;
        else if (!(st.st_mode & S_IRUSR))
                return -EPERM; // a write-only attribute
        else {
                if (int r = read_virtual_file_at(AT_FDCWD, path.get(), SIZE_MAX, value.put(), nullptr); r < 0)
                        return r;
                // The kernel usually ends a value with a newline. "1\n" becomes "1", the form the
                // typed getters parse and the form a write leaves in the cache.
                delete_trailing_chars(value.get(), "\r\n");
        }
        *ret = TAKE_PTR(value);
        return 0;
}

// Walks the device's directories with an explicit stack instead of recursion. The first call, with
// a null subdir, covers the top directory and pushes the relative paths of its subdirectories;
// each one popped may push deeper ones, until the stack is empty.
int sysattrs_read_all(vx_device *device) {
        OwnedSet stack;
        if (int r = device_sysattrs_read_all_internal(device, nullptr, inout(stack)); r < 0)
                return r;
        for (;;) {
                OwnedStr subdir{static_cast<char *>(set_steal_first(stack.get()))};
                if (!subdir)
                        break;
                if (int r = device_sysattrs_read_all_internal(device, subdir.get(), inout(stack)); r < 0)
                        return r;
        }
        // Set only after a complete walk. After an error it stays false, so the next
        // vx_device_get_sysattr_first() walks again, on top of the names gathered so far.
        device->sysattr_names_listed = true;
        return 0;
}

// Moves the iterator stored in the device one name further. The string returned still belongs to
// the set and must not be freed by the caller.
const char *sysattr_step(vx_device *device) {
        void *v;
        if (!set_iterate(device->sysattr_names, &device->sysattr_names_iterator, &v))
                return nullptr;
        return static_cast<const char *>(v);
}

} // namespace

// Tells three cases apart: -ESTALE when there is no entry, -ENOENT when the entry records a
// missing attribute with a NULL value, and 0 when there is a value. The value alone cannot
// separate the first two, so the stored key is fetched as well.
int device_get_cached_sysattr_value(vx_device *device, const char *key, const char **ret) {
        assert_se(device);
        assert_se(key);
        void *k = nullptr;
        void *v = device->sysattr_cache ? hashmap_get2(device->sysattr_cache, key, &k) : nullptr;
        if (!k)
                return -ESTALE;
        if (!v)
                return -ENOENT;
        if (ret)
                *ret = static_cast<const char *>(v);
        return 0;
}

// On success the cache owns value, which may be NULL to record a missing attribute; on failure the
// caller still owns it. The key is copied in either case.
int device_cache_sysattr_value(vx_device *device, const char *key, char *value) {
        assert_se(device);
        assert_se(key);

        OwnedStr k{strdup(key)};
        if (!k)
                return -ENOMEM;
        // The old pair is fetched before the replacement, because afterwards no pointer to it is
        // left in the map. It is freed only once the replacement has succeeded; after a failure
        // the map still uses it.
        void *old_key = nullptr;
        void *old_value = device->sysattr_cache ? hashmap_get2(device->sysattr_cache, key, &old_key) : nullptr;
        if (int r = hashmap_ensure_replace(&device->sysattr_cache, &path_hash_ops_free_free, k.get(), value); r < 0)
                return r;
        TAKE_PTR(k);
        free(old_key);
        free(old_value);
        return 0;
}

// Frees the stored name and value, so a pointer handed out earlier for this attribute is no longer
// valid. Without an entry both pointers are NULL and free() does nothing.
void device_remove_cached_sysattr_value(vx_device *device, const char *key) {
        assert_se(device);
        assert_se(key);
        void *k = nullptr;
        void *v = device->sysattr_cache ? hashmap_remove2(device->sysattr_cache, key, &k) : nullptr;
        free(k);
        free(v);
}

void device_clear_sysattr_cache(vx_device *device) {
        assert_se(device);
        hashmap_clear(device->sysattr_cache);
}

// The string in *ret is borrowed from the cache: it lasts until the entry is replaced, removed or
// cleared, and the caller must not free it. A null ret just asks whether the attribute can be
// read.
int vx_device_get_sysattr_value(vx_device *device, const char *sysattr, const char **ret) {
        assert_return(device, -EINVAL);
        assert_return(sysattr, -EINVAL);
        if (!sysattr_name_is_safe(sysattr))
                return -EINVAL;

        // Both a cached value and a cached absence (-ENOENT) are final answers. Only -ESTALE, no
        // entry at all, leads to a read from sysfs.
        if (int r = device_get_cached_sysattr_value(device, sysattr, ret); r != -ESTALE)
                return r;

        OwnedStr value;
        if (int r = read_sysattr(device, sysattr, value.put()); r < 0)
                return r;
        // Kept apart because TAKE_PTR() below empties value, while the pointer is still needed for
        // *ret.
        const char *v = value.get();
        // If caching fails, the string is freed when this function returns, so it cannot be handed
        // out and the error is passed on. With a null ret the successful read is all that was
        // asked for, and the result is 0.
        if (int r = device_cache_sysattr_value(device, sysattr, value.get()); r < 0) {
                log_device_debug_errno(device, r, "vx-device: failed to cache attribute '%s' with '%s'%s: %m", sysattr,
                                       v, ret ? "" : ", ignoring");
                return ret ? r : 0;
        }
        TAKE_PTR(value); // the cache holds it now
        if (ret)
                *ret = v;
        return 0;
}

int vx_device_set_sysattr_value(vx_device *device, const char *sysattr, const char *_value) {
        assert_return(device, -EINVAL);
        assert_return(sysattr, -EINVAL);
        if (!sysattr_name_is_safe(sysattr))
                return -EINVAL;

        // A NULL value writes nothing to sysfs. It just drops the cache entry, so that the next
        // read fetches the attribute afresh.
        if (!_value) {
                device_remove_cached_sysattr_value(device, sysattr);
                return 0;
        }

        OwnedStr path;
        if (int r = sysattr_path(device, sysattr, path.put()); r < 0)
                return r;
        OwnedStr value{strdup(_value)};
        if (!value)
                return -ENOMEM;
        // Cutting line ends makes "on" and "on\n" the same write, and it makes the cached copy
        // equal to what read_sysattr() would produce for that text.
        delete_trailing_chars(value.get(), "\r\n");
        if (strlen(value.get()) > SYSATTR_VALUE_MAX)
                return -EINVAL;

        // One write(2) of the value and its newline: sysfs takes a store in one piece.
        int r = write_string_file_full(AT_FDCWD, path.get(), value.get(),
                                       WRITE_STRING_FILE_UNBUFFERED | WRITE_STRING_FILE_NOFOLLOW, nullptr, nullptr);
        if (r < 0) {
                // What the attribute holds now is unknown.
                device_remove_cached_sysattr_value(device, sysattr);
                return r;
        }

        // Reading "uevent" gives the device's data, not what was written to it.
        if (path_equal(sysattr, "uevent")) {
                device_remove_cached_sysattr_value(device, sysattr);
                return 0;
        }
        if (int k = device_cache_sysattr_value(device, sysattr, value.get()); k < 0)
                log_device_debug_errno(device, k, "vx-device: failed to cache attribute '%s' with '%s', ignoring: %m",
                                       sysattr, value.get());
        else
                TAKE_PTR(value);
        return 0;
}

// Formats the value and passes it on. A null format behaves like a NULL value: nothing is written
// and the cache entry is dropped.
int vx_device_set_sysattr_valuef(vx_device *device, const char *sysattr, const char *format, ...) {
        assert_return(device, -EINVAL);
        assert_return(sysattr, -EINVAL);
        if (!format)
                return vx_device_set_sysattr_value(device, sysattr, nullptr);

        char *s;
        va_list ap;
        va_start(ap, format);
        int k = vasprintf(&s, format, ap);
        va_end(ap);
        // The content of s is undefined when vasprintf() fails, so ownership is taken only after
        // this check.
        if (k < 0)
                return -ENOMEM;
        OwnedStr value{s};
        return vx_device_set_sysattr_value(device, sysattr, value.get());
}

// The return value says more than success: 1 for a positive number, 0 for zero or a negative one,
// and a negative errno on failure. An attribute of "-5" stores -5 in *ret and returns 0, so
// callers must test for r < 0.
int device_get_sysattr_int(vx_device *device, const char *sysattr, int *ret) {
        const char *value;
        if (int r = vx_device_get_sysattr_value(device, sysattr, &value); r < 0)
                return r;
        int v;
        if (int r = safe_atoi(value, &v); r < 0)
                return log_device_debug_errno(device, r, "Failed to parse '%s' attribute: %m", sysattr);
        if (ret)
                *ret = v;
        return v > 0;
}

// Same return convention as device_get_sysattr_int(): 1 for a nonzero number, 0 for zero, negative
// on failure. *ret is written only after the text has parsed.
int device_get_sysattr_unsigned_full(vx_device *device, const char *sysattr, unsigned base, unsigned *ret) {
        const char *value;
        if (int r = vx_device_get_sysattr_value(device, sysattr, &value); r < 0)
                return r;
        unsigned v;
        if (int r = safe_atou_full(value, base, &v); r < 0)
                return log_device_debug_errno(device, r, "Failed to parse '%s' attribute: %m", sysattr);
        if (ret)
                *ret = v;
        return v > 0;
}

int device_get_sysattr_u32(vx_device *device, const char *sysattr, uint32_t *ret) {
        unsigned v;
        int r = device_get_sysattr_unsigned_full(device, sysattr, 0, &v);
        if (r >= 0 && ret)
                *ret = v;
        return r;
}

// Answer and error share the return value. Used as a plain condition, a negative errno would count
// as true, so callers should test for > 0 or check for errors first.
int device_get_sysattr_bool(vx_device *device, const char *sysattr) {
        const char *value;
        if (int r = vx_device_get_sysattr_value(device, sysattr, &value); r < 0)
                return r;
        return parse_boolean(value);
}

// Opens the device's own directory, or subdir below it when one is given; the caller owns the
// stream in *ret. The attribute walk here and the child enumeration in device-tree.cc both go
// through it.
int device_opendir(vx_device *device, const char *subdir, DIR **ret) {
        assert_se(device);
        assert_se(ret);

        OwnedStr path;
        if (subdir) {
                if (!path_is_valid_full(subdir, false))
                        return -EINVAL;
                path.reset(path_join(device->syspath, subdir));
                if (!path)
                        return -ENOMEM;
        }
        DIR *d = opendir(path ? path.get() : device->syspath);
        if (!d)
                return -errno;
        *ret = d;
        return 0;
}

// Handles a single directory: attribute names go into the device's set, and subdirectories go onto
// the stack for sysattrs_read_all() to bring back as subdir.
int device_sysattrs_read_all_internal(vx_device *device, const char *subdir, Set **stack) {
        assert_se(device);
        assert_se(stack);

        OwnedDir dir;
        int r = device_opendir(device, subdir, dir.put());
        if (r == -ENOENT && subdir)
                return 0; // vanished meanwhile
        if (r < 0)
                return r;

        if (subdir) {
                // A directory with a uevent file is a child device, whose attributes are its own.
                if (faccessat(dirfd(dir.get()), "uevent", F_OK, 0) >= 0)
                        return 0;
                // Only ENOENT proves that there is no uevent file. On another error the directory
                // is skipped as well, so that attributes of a possible child device are not listed
                // under this one.
                if (errno != ENOENT) {
                        log_device_debug_errno(device, errno,
                                               "vx-device: Failed to access %s/uevent, ignoring sub-directory %s: %m",
                                               subdir, subdir);
                        return 0;
                }
        }

        DirEntries entries{dir.get()};
        for (struct dirent *de : entries) {
                if (!IN_SET(de->d_type, DT_DIR, DT_REG, DT_LNK))
                        continue;
                // Names are kept relative to the device: entry "control" in subdir "power" becomes
                // "power/control", the form vx_device_get_sysattr_value() accepts.
                OwnedStr name{subdir ? path_join(subdir, de->d_name) : strdup(de->d_name)};
                if (!name)
                        return -ENOMEM;

                if (de->d_type == DT_DIR) {
                        if (int k = set_ensure_consume(stack, &path_hash_ops_free, TAKE_PTR(name)); k < 0)
                                return k;
                        continue;
                }

                struct stat st;
                if (fstatat(dirfd(dir.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0)
                        continue;
                // Drops files whose owner may neither read nor write them. Mode 0200 stays listed
                // although reading it gives -EPERM, so a listed name is not a promise of a value.
                if (!(st.st_mode & (S_IRUSR | S_IWUSR)))
                        continue;
                if (int k = set_ensure_consume(&device->sysattr_names, &path_hash_ops_free, TAKE_PTR(name)); k < 0)
                        return k;
        }
        return entries.error();
}

// Lists the names on first use and starts the iteration. NULL means either a failed walk, with
// errno set here, or a device without listed names.
const char *vx_device_get_sysattr_first(vx_device *device) {
        assert_return(device, nullptr);
        if (!device->sysattr_names_listed)
                if (int r = sysattrs_read_all(device); r < 0) {
                        errno = -r;
                        return nullptr;
                }
        // The position is stored in the device, so two loops over the same object share it, and
        // starting one rewinds the other.
        device->sysattr_names_iterator = ITERATOR_FIRST;
        return sysattr_step(device);
}

const char *vx_device_get_sysattr_next(vx_device *device) {
        assert_return(device, nullptr);
        if (!device->sysattr_names_listed)
                return nullptr;
        return sysattr_step(device);
}

// The action's name goes through the normal attribute write, which also drops a cached "uevent"
// value.
int vx_device_trigger(vx_device *device, DeviceAction action) {
        assert_return(device, -EINVAL);
        const char *s = device_action_to_string(action);
        if (!s)
                return -EINVAL;
        return vx_device_set_sysattr_value(device, "uevent", s);
}

// Writes the action and a fresh random identifier, separated by a space. *ret_uuid is set only
// after the write has succeeded; with a null ret_uuid no identifier is made and this is a plain
// trigger.
int vx_device_trigger_with_uuid(vx_device *device, DeviceAction action, vx_id128_t *ret_uuid) {
        assert_return(device, -EINVAL);
        if (!ret_uuid)
                return vx_device_trigger(device, action);

        const char *s = device_action_to_string(action);
        if (!s)
                return -EINVAL;
        vx_id128_t id;
        if (int r = vx_id128_randomize(&id); r < 0)
                return r;

        char uuid[VX_ID128_UUID_STRING_MAX];
        OwnedStr value{strjoin(s, " ", vx_id128_to_uuid_string(id, uuid))};
        if (!value)
                return -ENOMEM;
        if (int r = vx_device_set_sysattr_value(device, "uevent", value.get()); r < 0)
                return r;
        *ret_uuid = id;
        return 0;
}

// Reads back the identifier carried by a synthetic event, so that a listener can match the event
// with its own trigger. -ENODATA separates a trigger without identifier from a lookup or parse
// error.
int vx_device_get_trigger_uuid(vx_device *device, vx_id128_t *ret) {
        assert_return(device, -EINVAL);
        const char *s;
        if (int r = vx_device_get_property_value(device, "SYNTH_UUID", &s); r < 0)
                return r;
        if (streq(s, "0"))
                return -ENODATA; // triggered without an identifier
        vx_id128_t id;
        if (int r = vx_id128_from_string(s, &id); r < 0)
                return r;
        if (ret)
                *ret = id;
        return 0;
}

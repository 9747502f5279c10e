// Parent and child devices, found in the directory tree below /sys/devices and kept in the object.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "device-private.h"
#include "alloc-util.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "hash-funcs.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"

// Finds a device's parent by shortening its path one directory at a time, and its children by
// walking the directories below it with an explicit stack. Both results are computed on first
// request and stored in the device with a flag, so that "none" is remembered too. The map using
// these operations owns its keys, the path suffixes, and one reference to each child. The first
// and next calls share one iterator inside the device, so a loop has to begin with the first call.
const HashOps children_hash_ops = {path_hash_func, typed_compare<path_compare>, typed_free<free>,
                                   typed_free<vx_device_unref>};

namespace {

// The nearest directory above the device that is a device itself; directories without a uevent
// file are stepped over.
int find_parent(vx_device *child, vx_device **ret) {
        OwnedStr path{strdup(child->syspath)};
        if (!path)
                return -ENOMEM;
        // From /sys/devices/pci0000:00/0000:00:1f.2/ata1 the first candidate is
        // /sys/devices/pci0000:00/0000:00:1f.2. Only -ENODEV moves the search one level up;
        // success or another error ends it, and reaching /sys means there is no parent.
        for (;;) {
                OwnedStr dir;
                if (int r = path_extract_directory(path.get(), dir.put()); r < 0)
                        return r;
                if (path_equal(dir.get(), "/sys"))
                        return -ENOENT;
                int r = device_new_from_syspath(ret, dir.get(), true);
                if (r != -ENODEV)
                        return r;
                path = std::move(dir);
        }
}

int enumerate_children(vx_device *device) {
        // Results are collected in locals and moved into the device only after the whole walk. An
        // error on the way frees them and leaves the device unlisted, so a later call starts
        // again.
        OwnedHashmap children;
        OwnedSet stack;
        if (int r = device_enumerate_children_internal(device, nullptr, inout(stack), inout(children)); r < 0)
                return r;
        for (;;) {
                OwnedStr subdir{static_cast<char *>(set_steal_first(stack.get()))};
                if (!subdir)
                        break;
                if (int r = device_enumerate_children_internal(device, subdir.get(), inout(stack), inout(children));
                    r < 0)
                        return r;
        }
        device->children = TAKE_PTR(children);
        device->children_listed = true;
        return 0;
}

} // namespace

int vx_device_get_parent(vx_device *child, vx_device **ret) {
        assert_return(child, -EINVAL);

        if (!child->parent_looked_up) {
                vx_device *parent = nullptr;
                int r = find_parent(child, &parent);
                if (r < 0 && r != -ENOENT)
                        return r; // searched again on the next call
                // A NULL parent is stored as well: together with the flag it means that the search
                // ran and found none.
                child->parent = parent;
                child->parent_looked_up = true;
        }
        if (!child->parent)
                return -ENOENT;
        // The reference stays with the child. A caller that keeps the parent beyond the child's
        // life has to take its own.
        if (ret)
                *ret = child->parent;
        return 0;
}

int vx_device_get_parent_with_subsystem_devtype(vx_device *child, const char *subsystem, const char *devtype,
                                                vx_device **ret) {
        assert_return(child, -EINVAL);
        assert_return(subsystem, -EINVAL);

        // The climb starts above the child, which is never tested itself. It ends at the first
        // ancestor that matches, or with the error of the lookup, -ENOENT at the top. A null
        // devtype accepts every type.
        vx_device *parent = child;
        do {
                if (int r = vx_device_get_parent(parent, &parent); r < 0)
                        return r;
        } while (!device_in_subsystem(parent, subsystem) || (devtype && !device_is_devtype(parent, devtype)));

        if (ret)
                *ret = parent;
        return 0;
}

int vx_device_new_child(vx_device **ret, vx_device *device, const char *suffix) {
        assert_return(ret, -EINVAL);
        assert_return(device, -EINVAL);
        assert_return(suffix, -EINVAL);

        if (!path_is_valid_full(suffix, false))
                return -EINVAL;

        // A known child is shared, with a new reference for the caller. A miss is no final answer:
        // devices below another child are not in this map, so the path is tried next.
        if (device->children_listed)
                if (auto *child = static_cast<vx_device *>(hashmap_get(device->children, suffix))) {
                        *ret = vx_device_ref(child);
                        return 0;
                }

        OwnedStr path{path_join(device->syspath, suffix)};
        if (!path)
                return -ENOMEM;
        return device_new_from_syspath(ret, path.get(), true);
}

int device_enumerate_children_internal(vx_device *device, const char *subdir, Set **stack, Hashmap **children) {
        assert_se(device);
        assert_se(stack);
        assert_se(children);

        OwnedDir dir;
        if (int r = device_opendir(device, subdir, dir.put()); r < 0)
                return r;

        DirEntries entries{dir.get()};
        for (struct dirent *de : entries) {
                if (!IN_SET(de->d_type, DT_DIR, DT_LNK))
                        continue;
                OwnedStr suffix{subdir ? path_join(subdir, de->d_name) : strdup(de->d_name)};
                if (!suffix)
                        return -ENOMEM;

                OwnedDevice child;
                // During the first enumeration children_listed is still false, so this builds a
                // new object from the path.
                int r = vx_device_new_child(child.put(), device, suffix.get());
                // Only directories that are not devices are pushed. One that is a device goes into
                // the map and is not descended into, which leaves its own children to its own
                // enumeration.
                if (r == -ENODEV) {
                        // A directory that is no device may hold devices; a link is never followed.
                        if (de->d_type == DT_DIR)
                                if (int k = set_ensure_consume(stack, &path_hash_ops_free, TAKE_PTR(suffix)); k < 0)
                                        return k;
                        continue;
                }
                if (r < 0)
                        return r;
                if (r = hashmap_ensure_put(children, &children_hash_ops, suffix.get(), child.get()); r < 0)
                        return r;
                // The map now owns the suffix and the reference. Keeping them here would release
                // both a second time at the end of the iteration.
                TAKE_PTR(suffix);
                TAKE_PTR(child);
        }
        return entries.error();
}

// The child and its suffix stay owned by the device. At the end of the iteration both come back as
// NULL.
vx_device *vx_device_get_child_next(vx_device *device, const char **ret_suffix) {
        assert_se(device);
        void *v = nullptr;
        const void *k = nullptr;
        if (!hashmap_iterate(device->children, &device->children_iterator, &v, &k))
                k = v = nullptr;
        if (ret_suffix)
                *ret_suffix = static_cast<const char *>(k);
        return static_cast<vx_device *>(v);
}

// NULL stands for both a failed enumeration, which is just logged, and a device without children.
vx_device *vx_device_get_child_first(vx_device *device, const char **ret_suffix) {
        assert_se(device);
        if (!device->children_listed)
                if (int r = enumerate_children(device); r < 0) {
                        log_device_debug_errno(device, r, "vx-device: failed to enumerate child devices: %m");
                        if (ret_suffix)
                                *ret_suffix = nullptr;
                        return nullptr;
                }
        device->children_iterator = ITERATOR_FIRST;
        return vx_device_get_child_next(device, ret_suffix);
}

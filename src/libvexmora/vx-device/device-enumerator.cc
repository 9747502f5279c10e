// Listing devices: the enumerator's filters, the scans of the tag index, of a parent's subtree and of
// all of sysfs, the pseudo-devices of subsystems, drivers and modules, and the order of the result.
#include "device-enumerator-private.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "device-filter.h"
#include "device-private.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "hash-funcs.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"

// The filter groups one test applies; the initialization, property and attribute filters always apply.
typedef enum MatchFlags : unsigned {
        MATCH_SYSNAME = 1 << 0,
        MATCH_SUBSYSTEM = 1 << 1,
        MATCH_PARENT = 1 << 2,
        MATCH_TAG = 1 << 3,
        MATCH_ALL = MATCH_SYSNAME | MATCH_SUBSYSTEM | MATCH_PARENT | MATCH_TAG,
} MatchFlags;
FLAGS_OPERATORS(MatchFlags)

struct vx_device_enumerator {
        uint32_t n_ref;
        DeviceEnumerationType type; // of the last scan

        Hashmap *devices_by_syspath; // keys borrowed from the devices, one reference per value
        vx_device **devices;         // the sorted result, one reference each
        size_t n_devices;
        size_t current_device_index;
        bool scan_uptodate;
        bool sorted;

        char **prioritized_subsystems;
        Set *match_subsystem, *nomatch_subsystem;
        Hashmap *match_sysattr, *nomatch_sysattr;
        Hashmap *match_property, *match_property_required;
        Set *match_sysname, *nomatch_sysname;
        Set *match_tag;
        Set *match_parent;
        MatchInitialized match_initialized;
};

namespace {

constexpr const char *TAGS_DIRECTORY = "/run/hevo/tags/";

const HashOps device_by_syspath_hash_ops = {string_hash_func, typed_compare<strcmp>, nullptr,
                                            typed_free<vx_device_unref>};

void drop_devices_array(vx_device_enumerator *e) {
        for (size_t i = 0; i < e->n_devices; i++)
                vx_device_unref(e->devices[i]);
        free(e->devices);
        e->devices = nullptr;
        e->n_devices = 0;
        e->current_device_index = 0;
}

void drop_all_devices(vx_device_enumerator *e) {
        hashmap_clear(e->devices_by_syspath);
        drop_devices_array(e);
        e->sorted = false;
}

int filter_changed(vx_device_enumerator *e, int r) {
        if (r > 0)
                e->scan_uptodate = false;
        return r;
}

// A device without subsystem counts as a name that matches no glob: only a "match" set refuses it.
bool match_subsystem(vx_device_enumerator *e, const char *subsystem) {
        if (!subsystem)
                return set_isempty(e->match_subsystem);
        return set_fnmatch(e->match_subsystem, e->nomatch_subsystem, subsystem);
}

bool match_sysname(vx_device_enumerator *e, const char *sysname) {
        return set_fnmatch(e->match_sysname, e->nomatch_sysname, sysname);
}

bool match_property_entry(vx_device *device, const char *name_glob, char **value_globs) {
        const char *value;
        for (const char *key = vx_device_get_property_first(device, &value); key;
             key = vx_device_get_property_next(device, &value))
                if (fnmatch(name_glob, key, 0) == 0 && strv_fnmatch(value_globs, value))
                        return true;
        return false;
}

bool match_properties(vx_device_enumerator *e, vx_device *device) {
        if (!hashmap_isempty(e->match_property)) {
                bool any = false;
                for (auto [name, values] : hashmap_entries<const char *, char **>(e->match_property))
                        if (match_property_entry(device, name, values)) {
                                any = true;
                                break;
                        }
                if (!any)
                        return false;
        }
        for (auto [name, values] : hashmap_entries<const char *, char **>(e->match_property_required))
                if (!match_property_entry(device, name, values))
                        return false;
        return true;
}

// 1 when the device may be listed, 0 when not, or the error of the name, subsystem or database.
int match_initialized(vx_device_enumerator *e, vx_device *device) {
        if (e->match_initialized == MATCH_INITIALIZED_ALL)
                return 1;
        int r = vx_device_get_is_initialized(device);
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return r;
        if (r == 0 && e->match_initialized == MATCH_INITIALIZED_DEFAULT)
                // The device manager never records a device without number and interface index.
                return vx_device_get_devnum(device, nullptr) < 0 && vx_device_get_ifindex(device, nullptr) < 0;
        return (e->match_initialized == MATCH_INITIALIZED_NO) == (r == 0);
}

int test_matches(vx_device_enumerator *e, vx_device *device, MatchFlags flags) {
        if (flags & MATCH_SYSNAME) {
                const char *sysname;
                if (int r = vx_device_get_sysname(device, &sysname); r < 0)
                        return r;
                if (!match_sysname(e, sysname))
                        return 0;
        }
        if (flags & MATCH_SUBSYSTEM) {
                const char *subsystem = nullptr;
                int r = vx_device_get_subsystem(device, &subsystem);
                if (r < 0 && r != -ENOENT)
                        return r;
                if (!match_subsystem(e, subsystem))
                        return 0;
        }
        if ((flags & MATCH_PARENT) && !device_match_parent(device, e->match_parent, nullptr))
                return 0;
        if (flags & MATCH_TAG)
                for (const char *tag : set_items<const char *>(e->match_tag))
                        if (vx_device_has_tag(device, tag) <= 0)
                                return 0;
        if (int r = match_initialized(e, device); r <= 0)
                return r;
        if (!match_properties(e, device))
                return 0;
        return device_match_sysattr(device, e->match_sysattr, e->nomatch_sysattr);
}

// A directory that is missing lists nothing: 1 with *ret set, 0 when missing, or -errno (logged).
int open_directory(const char *path, OwnedDir *ret) {
        DIR *d = opendir(path);
        if (!d) {
                if (errno == ENOENT)
                        return 0;
                return log_debug_errno(errno, "vx-device-enumerator: Failed to open directory '%s': %m", path);
        }
        ret->reset(d);
        return 1;
}

// Tests the device at syspath and collects it; with parents also the ancestors of a new one.
int add_device_at(vx_device_enumerator *e, const char *syspath, MatchFlags flags, bool parents) {
        OwnedDevice device;
        int r = vx_device_new_from_syspath(device.put(), syspath);
        if (r == -ENODEV)
                return 0; // vanished, or a directory that is no device
        if (r < 0)
                return r;
        if (r = test_matches(e, device.get(), flags); r <= 0)
                return r;
        if (r = device_enumerator_add_device(e, device.get()); r <= 0)
                return r;
        return parents ? device_enumerator_add_parent_devices(e, device.get()) : 0;
}

// The entries of /sys/<basedir>/<subdir1>/<subdir2> as devices.
int scan_dir_and_add_devices(vx_device_enumerator *e, const char *basedir, const char *subdir1, const char *subdir2,
                             bool parents) {
        OwnedStr path{path_join("/sys", basedir, subdir1, subdir2)};
        if (!path)
                return -ENOMEM;
        OwnedDir dir;
        if (int r = open_directory(path.get(), &dir); r <= 0)
                return r;

        int r = 0;
        DirEntries entries{dir.get()};
        for (struct dirent *de : entries) {
                if (de->d_name[0] == '.' || !IN_SET(de->d_type, DT_DIR, DT_LNK) || !match_sysname(e, de->d_name))
                        continue;
                OwnedStr syspath{path_join(path.get(), de->d_name)};
                if (!syspath)
                        return -ENOMEM;
                if (int k = add_device_at(e, syspath.get(), MATCH_SUBSYSTEM | MATCH_PARENT | MATCH_TAG, parents); k < 0)
                        r = k;
        }
        return entries.error() < 0 ? entries.error() : r;
}

// For every subsystem directory X of /sys/<basedir> whose name (or subsystem, when given) passes the
// subsystem filter, the devices listed in /sys/<basedir>/X/<subdir>.
int scan_dir(vx_device_enumerator *e, const char *basedir, const char *subdir, const char *subsystem, bool parents) {
        OwnedStr path{path_join("/sys", basedir)};
        if (!path)
                return -ENOMEM;
        OwnedDir dir;
        if (int r = open_directory(path.get(), &dir); r <= 0)
                return r;

        int r = 0;
        DirEntries entries{dir.get()};
        for (struct dirent *de : entries) {
                if (de->d_name[0] == '.' || !IN_SET(de->d_type, DT_DIR, DT_LNK) ||
                    !match_subsystem(e, subsystem ? subsystem : de->d_name))
                        continue;
                if (int k = scan_dir_and_add_devices(e, basedir, de->d_name, subdir, parents); k < 0)
                        r = k;
        }
        return entries.error() < 0 ? entries.error() : r;
}

// Tags are alternatives here: a device of any tag directory is listed.
int scan_devices_tag(vx_device_enumerator *e, const char *tag) {
        OwnedStr path{path_join(TAGS_DIRECTORY, tag)};
        if (!path)
                return -ENOMEM;
        OwnedDir dir;
        if (int r = open_directory(path.get(), &dir); r <= 0)
                return r;

        int r = 0;
        DirEntries entries{dir.get()};
        for (struct dirent *de : entries) {
                if (de->d_name[0] == '.')
                        continue;
                OwnedDevice device;
                int k = vx_device_new_from_device_id(device.put(), de->d_name);
                if (k < 0) {
                        if (k != -ENODEV)
                                r = k;
                        continue;
                }
                k = test_matches(e, device.get(), MATCH_SYSNAME | MATCH_SUBSYSTEM | MATCH_PARENT);
                if (k > 0)
                        k = device_enumerator_add_device(e, device.get());
                if (k < 0)
                        r = k;
        }
        return entries.error() < 0 ? entries.error() : r;
}

int scan_devices_tags(vx_device_enumerator *e) {
        int r = 0;
        for (const char *tag : set_items<const char *>(e->match_tag))
                if (int k = scan_devices_tag(e, tag); k < 0)
                        r = k;
        return r;
}

// One directory of a parent's subtree: its devices, and every subdirectory on the pending set (links
// are never followed).
int crawl_children(vx_device_enumerator *e, const char *path, Set **pending) {
        OwnedDir dir;
        if (int r = open_directory(path, &dir); r <= 0)
                return r;

        int r = 0;
        DirEntries entries{dir.get()};
        for (struct dirent *de : entries) {
                if (de->d_name[0] == '.' || de->d_type != DT_DIR)
                        continue;
                OwnedStr child{path_join(path, de->d_name)};
                if (!child)
                        return -ENOMEM;
                if (match_sysname(e, de->d_name))
                        if (int k = add_device_at(e, child.get(), MATCH_SUBSYSTEM | MATCH_TAG, false); k < 0)
                                r = k;
                if (int k = set_ensure_consume(pending, &path_hash_ops_free, TAKE_PTR(child)); k < 0)
                        return k;
        }
        return entries.error() < 0 ? entries.error() : r;
}

int scan_devices_children(vx_device_enumerator *e) {
        OwnedSetFree pending;
        int r = 0;
        for (const char *path : set_items<const char *>(e->match_parent)) {
                if (int k = add_device_at(e, path, MATCH_SYSNAME | MATCH_SUBSYSTEM | MATCH_TAG, false); k < 0)
                        r = k;
                if (int k = crawl_children(e, path, inout(pending)); k < 0)
                        r = k;
        }
        for (;;) {
                OwnedStr path{static_cast<char *>(set_steal_first(pending.get()))};
                if (!path)
                        return r;
                if (int k = crawl_children(e, path.get(), inout(pending)); k < 0)
                        r = k;
        }
}

int scan_devices_all(vx_device_enumerator *e) {
        int r = 0;
        if (int k = scan_dir(e, "bus", "devices", nullptr, true); k < 0)
                r = log_debug_errno(k, "vx-device-enumerator: Failed to scan /sys/bus: %m");
        if (int k = scan_dir(e, "class", nullptr, nullptr, true); k < 0)
                r = log_debug_errno(k, "vx-device-enumerator: Failed to scan /sys/class: %m");
        return r;
}

// The listed entries alone: the directories above them are no modules, buses or drivers.
int scan_subsystems_all(vx_device_enumerator *e) {
        int r = 0;
        if (match_subsystem(e, "module"))
                if (int k = scan_dir_and_add_devices(e, "module", nullptr, nullptr, false); k < 0)
                        r = log_debug_errno(k, "vx-device-enumerator: Failed to scan modules: %m");
        if (match_subsystem(e, "subsystem"))
                if (int k = scan_dir_and_add_devices(e, "bus", nullptr, nullptr, false); k < 0)
                        r = log_debug_errno(k, "vx-device-enumerator: Failed to scan subsystems: %m");
        if (match_subsystem(e, "drivers"))
                if (int k = scan_dir(e, "bus", "drivers", "drivers", false); k < 0)
                        r = log_debug_errno(k, "vx-device-enumerator: Failed to scan drivers: %m");
        return r;
}

int scan(vx_device_enumerator *e, DeviceEnumerationType type) {
        if (e->scan_uptodate && e->type == type)
                return 0;
        drop_all_devices(e);

        int r = 0;
        if (type == DEVICE_ENUMERATION_TYPE_SUBSYSTEMS)
                r = scan_subsystems_all(e);
        else if (!set_isempty(e->match_tag))
                r = scan_devices_tags(e);
        else if (!set_isempty(e->match_parent))
                r = scan_devices_children(e);
        else {
                r = scan_devices_all(e);
                if (type == DEVICE_ENUMERATION_TYPE_ALL)
                        if (int k = scan_subsystems_all(e); k < 0)
                                r = k;
        }

        // Up to date even after an error: what was found stays listed.
        e->scan_uptodate = true;
        e->type = type;
        return r;
}

// Whether the nearest device above is collected already: then the walk ends there without building
// it. Directories below /sys/devices without a uevent file are no devices and are stepped over, as
// the parent lookup does; anything else is left to that lookup.
bool nearest_ancestor_collected(vx_device_enumerator *e, vx_device *device) {
        OwnedStr path{strdup(device->syspath)};
        if (!path)
                return false;
        for (;;) {
                OwnedStr dir;
                if (path_extract_directory(path.get(), dir.put()) < 0)
                        return false;
                if (hashmap_contains(e->devices_by_syspath, dir.get()))
                        return true;
                if (isempty(path_startswith(dir.get(), "/sys/devices")))
                        return false;
                OwnedStr uevent{path_join(dir.get(), "uevent")};
                if (!uevent || access(uevent.get(), F_OK) >= 0 || errno != ENOENT)
                        return false;
                path = std::move(dir);
        }
}

bool less(vx_device *a, vx_device *b) {
        return device_compare(a, b) < 0;
}

// Appends the device and every collected device on the way up its syspath that is not placed yet.
int append_with_ancestors(vx_device_enumerator *e, vx_device *device, vx_device **array, size_t *n, Set **placed) {
        OwnedStr path{strdup(device->syspath)};
        if (!path)
                return -ENOMEM;
        for (vx_device *d = device;;) {
                if (d) {
                        if (int r = set_ensure_put(placed, nullptr, d); r < 0)
                                return r;
                        array[(*n)++] = d;
                }
                OwnedStr dir;
                int r = path_extract_directory(path.get(), dir.put());
                if (r == -EADDRNOTAVAIL)
                        return 0; // the root has been passed
                if (r < 0)
                        return r;
                d = static_cast<vx_device *>(hashmap_get(e->devices_by_syspath, dir.get()));
                if (d && set_contains(*placed, d))
                        d = nullptr;
                path = std::move(dir);
        }
}

// Prioritized blocks first, each with the ancestors of its devices, then the rest; every block in
// device order. The old result stays when this fails.
int enumerator_sort_devices(vx_device_enumerator *e) {
        if (e->sorted)
                return 0;

        size_t total = hashmap_size(e->devices_by_syspath), n = 0;
        Owned<vx_device *, free> array{static_cast<vx_device **>(calloc(total > 0 ? total : 1, sizeof(vx_device *)))};
        if (!array)
                return -ENOMEM;
        OwnedSet placed;

        for (const char *subsystem : strv_range(e->prioritized_subsystems)) {
                size_t start = n;
                for (vx_device *d : hashmap_values<vx_device *>(e->devices_by_syspath))
                        if (!set_contains(placed.get(), d) && device_in_subsystem(d, subsystem))
                                if (int r = append_with_ancestors(e, d, array.get(), &n, inout(placed)); r < 0)
                                        return r;
                std::stable_sort(array.get() + start, array.get() + n, less);
        }
        size_t start = n;
        for (vx_device *d : hashmap_values<vx_device *>(e->devices_by_syspath))
                if (!set_contains(placed.get(), d))
                        array.get()[n++] = d;
        assert_se(n == total);
        std::stable_sort(array.get() + start, array.get() + n, less);

        for (size_t i = 0; i < n; i++)
                vx_device_ref(array.get()[i]);
        drop_devices_array(e);
        e->devices = TAKE_PTR(array);
        e->n_devices = n;
        e->sorted = true;
        return 0;
}

vx_device *first_device(vx_device_enumerator *e) {
        if (enumerator_sort_devices(e) < 0)
                return nullptr;
        e->current_device_index = 0;
        return e->n_devices > 0 ? e->devices[0] : nullptr;
}

vx_device *next_device(vx_device_enumerator *e) {
        if (!e->scan_uptodate || !e->sorted || e->current_device_index + 1 >= e->n_devices)
                return nullptr;
        return e->devices[++e->current_device_index];
}

} // namespace

int device_compare(vx_device *a, vx_device *b) {
        const char *da, *db;
        assert_se(vx_device_get_devpath(a, &da) >= 0);
        assert_se(vx_device_get_devpath(b, &db) >= 0);

        // The card's control device comes last: the device manager sets up the card when it sees it.
        if (const char *s = strstr(da, "/sound/card"))
                if (const char *slash = strchr(s + strlen("/sound/card"), '/')) {
                        size_t n = slash - da;
                        // Only the same card: card1 is no prefix of card10.
                        if (strncmp(da, db, n) == 0 && IN_SET(db[n], '/', '\0')) {
                                bool a_control = startswith(da + n, "/controlC"),
                                     b_control = startswith(db + n, "/controlC");
                                if (a_control != b_control)
                                        return a_control ? 1 : -1;
                        }
                }

        // Software RAID and device-mapper devices stack on the others.
        bool a_late = strstr(da, "/block/md") || strstr(da, "/block/dm-"),
             b_late = strstr(db, "/block/md") || strstr(db, "/block/dm-");
        if (a_late != b_late)
                return a_late ? 1 : -1;

        return path_compare(da, db);
}

int vx_device_enumerator_new(vx_device_enumerator **ret) {
        assert_return(ret, -EINVAL);
        auto *e = static_cast<vx_device_enumerator *>(calloc(1, sizeof(vx_device_enumerator)));
        if (!e)
                return -ENOMEM;
        e->n_ref = 1;
        e->type = _DEVICE_ENUMERATION_TYPE_INVALID;
        e->match_initialized = MATCH_INITIALIZED_DEFAULT;
        *ret = e;
        return 0;
}

vx_device_enumerator *vx_device_enumerator_ref(vx_device_enumerator *e) {
        if (e)
                e->n_ref++;
        return e;
}

vx_device_enumerator *vx_device_enumerator_unref(vx_device_enumerator *e) {
        if (!e || --e->n_ref > 0)
                return nullptr;
        hashmap_free(e->devices_by_syspath);
        drop_devices_array(e);
        strv_free(e->prioritized_subsystems);
        set_free(e->match_subsystem);
        set_free(e->nomatch_subsystem);
        hashmap_free(e->match_sysattr);
        hashmap_free(e->nomatch_sysattr);
        hashmap_free(e->match_property);
        hashmap_free(e->match_property_required);
        set_free(e->match_sysname);
        set_free(e->nomatch_sysname);
        set_free(e->match_tag);
        set_free(e->match_parent);
        free(e);
        return nullptr;
}

int vx_device_enumerator_add_match_subsystem(vx_device_enumerator *e, const char *subsystem, int match) {
        assert_return(e, -EINVAL);
        assert_return(subsystem, -EINVAL);
        return filter_changed(e, set_put_strdup(match ? &e->match_subsystem : &e->nomatch_subsystem, subsystem));
}

int vx_device_enumerator_add_match_sysattr(vx_device_enumerator *e, const char *sysattr, const char *value, int match) {
        assert_return(e, -EINVAL);
        assert_return(sysattr, -EINVAL);
        return filter_changed(e,
                              update_match_strv(match ? &e->match_sysattr : &e->nomatch_sysattr, sysattr, value, true));
}

int vx_device_enumerator_add_match_property(vx_device_enumerator *e, const char *property, const char *value) {
        assert_return(e, -EINVAL);
        assert_return(property, -EINVAL);
        return filter_changed(e, update_match_strv(&e->match_property, property, value, false));
}

int vx_device_enumerator_add_match_property_required(vx_device_enumerator *e, const char *property, const char *value) {
        assert_return(e, -EINVAL);
        assert_return(property, -EINVAL);
        return filter_changed(e, update_match_strv(&e->match_property_required, property, value, false));
}

int vx_device_enumerator_add_match_sysname(vx_device_enumerator *e, const char *sysname) {
        assert_return(e, -EINVAL);
        assert_return(sysname, -EINVAL);
        return filter_changed(e, set_put_strdup(&e->match_sysname, sysname));
}

int vx_device_enumerator_add_nomatch_sysname(vx_device_enumerator *e, const char *sysname) {
        assert_return(e, -EINVAL);
        assert_return(sysname, -EINVAL);
        return filter_changed(e, set_put_strdup(&e->nomatch_sysname, sysname));
}

int vx_device_enumerator_add_match_tag(vx_device_enumerator *e, const char *tag) {
        assert_return(e, -EINVAL);
        assert_return(tag, -EINVAL);
        // The tag names a directory of the tag index: "../" would lead out of it.
        if (!tag_is_valid(tag))
                return -EINVAL;
        return filter_changed(e, set_put_strdup(&e->match_tag, tag));
}

int device_enumerator_add_match_parent_incremental(vx_device_enumerator *e, vx_device *parent) {
        assert_return(e, -EINVAL);
        assert_return(parent, -EINVAL);
        const char *syspath;
        if (int r = vx_device_get_syspath(parent, &syspath); r < 0)
                return r;
        return filter_changed(e, set_put_strdup(&e->match_parent, syspath));
}

int vx_device_enumerator_add_match_parent(vx_device_enumerator *e, vx_device *parent) {
        assert_return(e, -EINVAL);
        assert_return(parent, -EINVAL);
        set_clear(e->match_parent);
        e->scan_uptodate = false;
        return device_enumerator_add_match_parent_incremental(e, parent);
}

int vx_device_enumerator_allow_uninitialized(vx_device_enumerator *e) {
        assert_return(e, -EINVAL);
        e->match_initialized = MATCH_INITIALIZED_ALL;
        e->scan_uptodate = false;
        return 1;
}

int device_enumerator_add_match_is_initialized(vx_device_enumerator *e, MatchInitialized type) {
        assert_return(e, -EINVAL);
        assert_return(type >= 0 && type < _MATCH_INITIALIZED_MAX, -EINVAL);
        e->match_initialized = type;
        e->scan_uptodate = false;
        return 1;
}

int device_enumerator_add_prioritized_subsystem(vx_device_enumerator *e, const char *subsystem) {
        assert_return(e, -EINVAL);
        assert_return(subsystem, -EINVAL);
        if (strv_contains(e->prioritized_subsystems, subsystem))
                return 0;
        if (int r = strv_extend(&e->prioritized_subsystems, subsystem); r < 0)
                return r;
        e->sorted = false;
        return 1;
}

int device_enumerator_add_device(vx_device_enumerator *e, vx_device *device) {
        assert_se(e);
        assert_se(device);
        const char *syspath;
        if (int r = vx_device_get_syspath(device, &syspath); r < 0)
                return r;
        if (hashmap_contains(e->devices_by_syspath, syspath))
                return 0;
        if (int r = hashmap_ensure_put(&e->devices_by_syspath, &device_by_syspath_hash_ops, syspath, device); r < 0)
                return r;
        vx_device_ref(device);
        e->sorted = false;
        return 1;
}

int device_enumerator_add_parent_devices(vx_device_enumerator *e, vx_device *device) {
        assert_se(e);
        assert_se(device);
        int r = 0;
        for (vx_device *parent = device;;) {
                if (nearest_ancestor_collected(e, parent))
                        return r;
                int k = vx_device_get_parent(parent, &parent);
                if (k == -ENOENT)
                        return r;
                if (k < 0)
                        return k;
                k = test_matches(e, parent, MATCH_SYSNAME | MATCH_SUBSYSTEM | MATCH_TAG);
                if (k < 0)
                        r = k;
                if (k <= 0)
                        continue; // skipped, and the walk goes on above it
                k = device_enumerator_add_device(e, parent);
                if (k < 0)
                        return k;
                if (k == 0)
                        return r; // what lies above was collected with it
        }
}

int device_enumerator_scan_devices(vx_device_enumerator *e) {
        assert_return(e, -EINVAL);
        return scan(e, DEVICE_ENUMERATION_TYPE_DEVICES);
}

int device_enumerator_scan_subsystems(vx_device_enumerator *e) {
        assert_return(e, -EINVAL);
        return scan(e, DEVICE_ENUMERATION_TYPE_SUBSYSTEMS);
}

int device_enumerator_scan_devices_and_subsystems(vx_device_enumerator *e) {
        assert_return(e, -EINVAL);
        return scan(e, DEVICE_ENUMERATION_TYPE_ALL);
}

vx_device *vx_device_enumerator_get_device_first(vx_device_enumerator *e) {
        assert_return(e, nullptr);
        return scan(e, DEVICE_ENUMERATION_TYPE_DEVICES) < 0 ? nullptr : first_device(e);
}

vx_device *vx_device_enumerator_get_device_next(vx_device_enumerator *e) {
        assert_return(e, nullptr);
        return e->type == DEVICE_ENUMERATION_TYPE_DEVICES ? next_device(e) : nullptr;
}

vx_device *vx_device_enumerator_get_subsystem_first(vx_device_enumerator *e) {
        assert_return(e, nullptr);
        return scan(e, DEVICE_ENUMERATION_TYPE_SUBSYSTEMS) < 0 ? nullptr : first_device(e);
}

vx_device *vx_device_enumerator_get_subsystem_next(vx_device_enumerator *e) {
        assert_return(e, nullptr);
        return e->type == DEVICE_ENUMERATION_TYPE_SUBSYSTEMS ? next_device(e) : nullptr;
}

vx_device *device_enumerator_get_first(vx_device_enumerator *e) {
        assert_return(e, nullptr);
        if (!e->scan_uptodate)
                return nullptr;
        return first_device(e);
}

vx_device *device_enumerator_get_next(vx_device_enumerator *e) {
        assert_return(e, nullptr);
        return next_device(e);
}

vx_device **device_enumerator_get_devices(vx_device_enumerator *e, size_t *ret_n_devices) {
        assert_return(e, nullptr);
        assert_return(ret_n_devices, nullptr);
        if (!e->scan_uptodate || enumerator_sort_devices(e) < 0)
                return nullptr;
        *ret_n_devices = e->n_devices;
        return e->devices;
}

// The device record and the operations on it that the library and the device manager share; the
// device_* calls are exported for the device manager.
#pragma once

#include <dirent.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "hashmap.h"
#include "time-util.h"
#include "vexmora/vx-device.h"

// Lazily filled: each flag remembers that its source was read, so no source is read twice.
struct vx_device {
        uint32_t n_ref;
        uint32_t db_version; // 0: a record that knows no current tags apart from all tags
        vx_device *parent;

        OrderedHashmap *properties;
        Iterator properties_iterator;
        uint64_t properties_generation;
        uint64_t properties_iterator_generation;
        OrderedHashmap *properties_db; // what goes into the database record

        Hashmap *sysattr_cache; // a NULL value: the attribute is missing
        Set *sysattr_names;
        Iterator sysattr_names_iterator;

        Set *all_tags;
        Set *current_tags;
        Iterator all_tags_iterator;
        Iterator current_tags_iterator;
        uint64_t all_tags_iterator_generation;
        uint64_t current_tags_iterator_generation;
        uint64_t tags_generation;

        Set *devlinks;
        Iterator devlinks_iterator;
        uint64_t devlinks_generation;
        uint64_t devlinks_iterator_generation;
        int32_t devlink_priority;

        Hashmap *children;
        Iterator children_iterator;
        bool children_listed;

        int ifindex;
        char *devtype;
        char *devname;
        dev_t devnum;

        char **properties_strv; // points into properties_nulstr
        char *properties_nulstr;
        size_t properties_nulstr_len;

        char *syspath;
        const char *devpath; // into syspath
        const char *sysnum;  // into sysname
        char *sysname;

        char *subsystem;
        char *driver_subsystem; // only for the subsystem "drivers"
        char *driver;
        char *device_id;

        usec_t usec_initialized;
        uint32_t devnode_mode;
        uid_t devnode_uid;
        gid_t devnode_gid;
        uint64_t diskseq;
        DeviceAction action;
        uint64_t seqnum;

        bool parent_looked_up : 1;
        bool sysattr_names_listed : 1;
        bool tags_property_stale : 1;
        bool devlinks_property_stale : 1;
        bool properties_bufs_stale : 1;
        bool subsystem_known : 1;
        bool driver_known : 1;
        bool uevent_read : 1;
        bool db_read;
        bool is_initialized : 1;
        bool sealed : 1;
        bool db_persist : 1;
};

#ifdef __cplusplus
extern "C" {
#endif

// The record and its constructors. Every call asserts a non-NULL device.
int device_new_aux(vx_device **ret);
// Sets (value non-NULL) or removes a property in the property map or, with db, in the set written
// to the database. Returns 0 or -ENOMEM.
int device_add_property_aux(vx_device *device, const char *key, const char *value, bool db);
// strict: -EINVAL unless the path is below /sys/.
int device_new_from_syspath(vx_device **ret, const char *syspath, bool strict);
// The network interface of that main name, from /sys/class/net.
int device_new_from_main_ifname(vx_device **ret, const char *ifname);
// verify: resolves the path, which must be a device directory on sysfs. Returns 0; -EINVAL
// (unverified and not below /sys/), -ENODEV, -ENOMEM or the resolution's -errno.
int device_set_syspath(vx_device *device, const char *syspath, bool verify);
// -ENOTTY for a mode that is not a device type, -ENODEV for major 0, -ENXIO for another device.
int device_new_from_mode_and_devnum(vx_device **ret, mode_t mode, dev_t devnum);
// One candidate of vx_device_new_from_subsystem_sysname(): the pieces a…d (NULL ones skipped) joined
// as a path. Returns 1 with *device set (or kept when it is the same), 0 when the candidate is
// missing or does not match, -ETOOMANYREFS for a second, different device, or another error.
int device_new_from_path_join(vx_device **device, const char *subsystem, const char *driver_subsystem,
                              const char *sysname, const char *a, const char *b, const char *c, const char *d);

// NULL outside 0…7.
const char *device_action_to_string(DeviceAction action) _const_;
// -EINVAL for a name not in the table (compared exactly).
DeviceAction device_action_from_string(const char *name) _pure_;
// The names, one per line, on standard output.
void dump_device_action_table(void);

// The uevent file and the identity. Setters store the property first, then the field; parse errors
// are -EINVAL (or the number parser's -ERANGE), else -ENOMEM.
int device_read_uevent_file(vx_device *device);
int device_set_devtype(vx_device *device, const char *devtype);
int device_set_ifindex(vx_device *device, const char *name);
int device_set_devname(vx_device *device, const char *devname);
int device_set_devmode(vx_device *device, const char *devmode);
// A major of 0 sets nothing and returns 0; minor may be NULL (then 0).
int device_set_devnum(vx_device *device, const char *major, const char *minor);
int device_set_diskseq(vx_device *device, const char *str);
// NULL records that the device has none.
int device_set_subsystem(vx_device *device, const char *subsystem);
int device_set_driver(vx_device *device, const char *driver);
// For a devpath below a "drivers" directory: subsystem "drivers" and the driver's own subsystem.
// -EINVAL when the devpath has none.
int device_set_drivers_subsystem(vx_device *device);
// -EINVAL for a devpath ending in "/".
int device_set_sysname_and_sysnum(vx_device *device);
// A device whose subsystem cannot be had counts as one without (equal only to NULL).
bool device_in_subsystem(vx_device *device, const char *subsystem);
bool device_is_devtype(vx_device *device, const char *devtype);

// Properties, tags and device links.
// Completes the property map from the uevent file, the database and the tag and link sets.
int device_properties_prepare(vx_device *device);
// -ENOENT when absent, else the parser's error.
int device_get_property_int(vx_device *device, const char *key, int *ret);
// 1 or 0; -ENOENT when absent, -EINVAL when not a boolean.
int device_get_property_bool(vx_device *device, const char *key);
// both: also a current tag. -EINVAL for a tag that is not letters, digits, "-" and "_".
int device_add_tag(vx_device *device, const char *tag, bool both);
// Returns 1 when added, 0 when present; -EINVAL for a path outside /dev.
int device_add_devlink(vx_device *device, const char *devlink);
// Returns 1 when removed, 0 when absent; -EINVAL for a path outside /dev.
int device_remove_devlink(vx_device *device, const char *devlink);
// The path as given, without normalization or a database read.
bool device_has_devlink(vx_device *device, const char *devlink);
// Also the property USEC_INITIALIZED. Returns 0 or -ENOMEM.
int device_set_usec_initialized(vx_device *device, usec_t when);

// The device manager's database record (/run/hevo/data/<device id>) and tag index
// (/run/hevo/tags/<tag>/<device id>).
// Reads the record once; a sealed device only when forced. Returns 0 (also when there is none),
// the identifier's error, -ENOMEM, or the read's -errno.
int device_read_db_internal(vx_device *device, bool force);
int device_read_db_internal_filename(vx_device *device, const char *filename);
bool device_should_have_db(vx_device *device);
// Writes the record through a temporary file, or deletes it when there is nothing to record. A
// failed write leaves no record at all. Returns 0 or a negative errno.
int device_update_db(vx_device *device);
// A missing record counts as deleted.
int device_delete_db(vx_device *device);
// 1 when the record exists, else 0; the identifier's error or -ENOMEM.
int device_has_db(vx_device *device);
// add: creates the entries of the device's tags, after removing those of device_old's tags the device
// no longer carries; else removes the device's entries. Returns 0 or the first error.
int device_tag_index(vx_device *device, vx_device *device_old, bool add);
void device_set_db_persist(vx_device *device);
void device_set_devlink_priority(vx_device *device, int priority);
int device_get_devlink_priority(vx_device *device, int *ret);
void device_set_is_initialized(vx_device *device);

// Sysfs attributes.
// 0 and the cached value; -ENOENT when cached as missing, -ESTALE when not cached.
int device_get_cached_sysattr_value(vx_device *device, const char *key, const char **ret);
// value may be NULL (missing); the cache owns it only on success. Returns 0 or -ENOMEM.
int device_cache_sysattr_value(vx_device *device, const char *key, char *value);
void device_remove_cached_sysattr_value(vx_device *device, const char *key);
void device_clear_sysattr_cache(vx_device *device);
// The typed getters return 1 for a number > 0, else 0; the errors of reading, or the parser's.
int device_get_sysattr_int(vx_device *device, const char *sysattr, int *ret);
int device_get_sysattr_unsigned_full(vx_device *device, const char *sysattr, unsigned base, unsigned *ret);
int device_get_sysattr_u32(vx_device *device, const char *sysattr, uint32_t *ret);
// 1 or 0; -EINVAL when not a boolean, or the errors of reading.
int device_get_sysattr_bool(vx_device *device, const char *sysattr);
// The device directory, or subdir below it. -EINVAL for a subdir with "..", else the open's -errno.
int device_opendir(vx_device *device, const char *subdir, DIR **ret);
// One directory of the attribute listing; plain subdirectories go to *stack.
int device_sysattrs_read_all_internal(vx_device *device, const char *subdir, Set **stack);

// Parent and children. Keys: paths relative to the parent; values: one reference each.
extern const HashOps children_hash_ops;
// One directory of the child listing; directories that are no devices go to *stack.
int device_enumerate_children_internal(vx_device *device, const char *subdir, Set **stack, Hashmap **children);

// Device nodes and log fields.
// Returns the descriptor (see vx_device_open()) and, when asked, the node's path.
int device_open_from_devnum(mode_t mode, dev_t devnum, int flags, char **ret_devname);
// FIELD=value entries describing the device, as far as they could be had (NULL for none).
char **device_make_log_fields(vx_device *device);
void add_string_field(vx_device *device, const char *field, int (*getter)(vx_device *, const char **), char ***strv);

// What the device manager and the monitor do with devices. Every call asserts its pointers.
// Also into the database's set, unless the key starts with ".". NULL removes. 0 or -ENOMEM.
int device_add_property(vx_device *device, const char *key, const char *value);
int device_add_propertyf(vx_device *device, const char *key, const char *format, ...) _printf_(3, 4);
int device_set_action(vx_device *device, DeviceAction action);
// The time stamp of device_old when it has one, else now. Returns 0 or -ENOMEM.
int device_ensure_usec_initialized(vx_device *device, vx_device *device_old);
void device_cleanup_tags(vx_device *device);
void device_cleanup_devlinks(vx_device *device);
// From the current tags only.
void device_remove_tag(vx_device *device, const char *tag);
uint64_t device_get_properties_generation(vx_device *device);
uint64_t device_get_tags_generation(vx_device *device);
uint64_t device_get_devlinks_generation(vx_device *device);
// -ENOENT while unset; the errors of reading the database.
int device_get_devnode_mode(vx_device *device, mode_t *ret);
int device_get_devnode_uid(vx_device *device, uid_t *ret);
int device_get_devnode_gid(vx_device *device, gid_t *ret);
void device_seal(vx_device *device);

// The event form: "HEVO_DATABASE_VERSION=1" and every property as KEY=value, NUL-terminated, one
// more NUL after the last; the length leaves that one out. Borrowed; -ENOMEM.
int device_get_properties_nulstr(vx_device *device, const char **ret_nulstr, size_t *ret_len);
int device_get_properties_strv(vx_device *device, char ***ret_strv);
// Applies one pair of the event form. -EINVAL for a DEVPATH that is not absolute and normalized, or
// for a value its key does not accept; -ENOMEM.
int device_amend(vx_device *device, const char *key, const char *value);
// Cuts key_value at its first "=" (-EINVAL without one) and applies it; MAJOR and MINOR are only
// remembered in *major and *minor.
int device_append(vx_device *device, char *key_value, const char **major, const char **minor);
// Sealed devices from the event form, which is changed in place. -EINVAL for a malformed form or one
// that lacks DEVPATH, SUBSYSTEM, ACTION or SEQNUM; the errors of device_amend().
int device_new_from_strv(vx_device **ret, char **strv);
int device_new_from_nulstr(vx_device **ret, char *nulstr, size_t len);
// A sealed copy of syspath and properties, with the database record read.
int device_clone_with_db(vx_device *device, vx_device **ret);

#ifdef __cplusplus
}

#include "log.h"
#include "path-util.h"
#include "string-util.h"

// Turns a node name into "/dev/…" (relative names are taken below /dev), simplified. Returns 0,
// -EINVAL for a name with ".." or outside /dev, or -ENOMEM.
int mangle_devname(const char *p, char **ret);

// Letters, digits, "-" and "_": a tag names a directory of the tag index.
static inline bool tag_is_valid(const char *tag) {
        static constexpr char allowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
        return filename_is_valid(tag) && tag[strspn(tag, allowed)] == 0;
}

// Logs with DEVICE=<sysname> (when the sysname can be had) as a structured field. C linkage: the
// manager's device units log through it too.
extern "C" int log_device_internal(vx_device *device, int level, int error, const char *file, int line,
                                   const char *func, const char *format, ...) _printf_(7, 8);
#define log_device_full_errno(device, level, error, ...)                                                               \
        ({                                                                                                             \
                int _level = (level), _e = (error);                                                                    \
                (log_get_max_level() >= LOG_PRI(_level))                                                               \
                        ? log_device_internal(device, _level, _e, PROJECT_FILE, __LINE__, __func__, __VA_ARGS__)       \
                        : -ERRNO_VALUE(_e);                                                                            \
        })
#define log_device_debug_errno(device, error, ...) log_device_full_errno(device, LOG_DEBUG, error, __VA_ARGS__)
#define log_device_debug(device, ...) ((void) log_device_debug_errno(device, 0, __VA_ARGS__))
#define log_device_warning_errno(device, error, ...) log_device_full_errno(device, LOG_WARNING, error, __VA_ARGS__)
#define log_device_warning(device, ...) ((void) log_device_warning_errno(device, 0, __VA_ARGS__))
#endif

// The device manager's database: one record file per device below /run/hevo/data, written
// through a temporary file, and the tag index below /run/hevo/tags.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "alloc-util.h"
#include "device-private.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "log.h"
#include "mkdir.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"
#include "tmpfile-util.h"

namespace {

constexpr const char *DB_DIRECTORY = "/run/hevo/data/";
constexpr const char *TAGS_DIRECTORY = "/run/hevo/tags/";

int device_db_path(vx_device *device, char **ret) {
        const char *id;
        if (int r = vx_device_get_device_id(device, &id); r < 0)
                return r;
        char *p = path_join(DB_DIRECTORY, id);
        if (!p)
                return -ENOMEM;
        *ret = p;
        return 0;
}

bool device_has_info(vx_device *device) {
        return !set_isempty(device->devlinks) || device->devlink_priority != 0 ||
               !ordered_hashmap_isempty(device->properties_db) || !set_isempty(device->all_tags) ||
               !set_isempty(device->current_tags);
}

bool is_line_end(char c) {
        return c == '\n' || c == '\r';
}

int handle_db_line(vx_device *device, char key, const char *value) {
        switch (key) {
        case 'G':
        case 'Q':
                return device_add_tag(device, value, key == 'Q');
        case 'S': {
                OwnedStr path{strjoin("/dev/", value)};
                if (!path)
                        return -ENOMEM;
                int r = device_add_devlink(device, path.get());
                return r < 0 ? r : 0;
        }
        case 'E': {
                const char *eq = strchr(value, '=');
                if (!eq)
                        return -EINVAL;
                OwnedStr name{strndup(value, eq - value)};
                if (!name)
                        return -ENOMEM;
                // Nothing after "=" removes the property: an empty value does not survive a record.
                const char *v = isempty(eq + 1) ? nullptr : eq + 1;
                if (int r = device_add_property_aux(device, name.get(), v, false); r < 0)
                        return r;
                return device_add_property_aux(device, name.get(), v, true);
        }
        case 'I': {
                unsigned long long t;
                if (int r = safe_atollu_full(value, 0, &t); r < 0)
                        return r;
                return device_set_usec_initialized(device, t);
        }
        case 'L': {
                int priority;
                if (int r = safe_atoi(value, &priority); r < 0)
                        return r;
                device->devlink_priority = priority;
                return 0;
        }
        case 'V': {
                unsigned version;
                if (int r = safe_atou_full(value, 0, &version); r < 0)
                        return r;
                device->db_version = version;
                return 0;
        }
        case 'W':
                return 0;
        default:
                log_device_debug(device, "vx-device: Unknown key '%c' in device db, ignoring", key);
                return 0;
        }
}

void handle_db_line_and_log(vx_device *device, char key, const char *value) {
        if (int r = handle_db_line(device, key, value); r < 0)
                log_device_debug_errno(device, r, "vx-device: Failed to handle db entry '%c:%s', ignoring: %m", key,
                                       value);
}

// The lines of a record, cut in place: a key letter, ":", the payload. A line end ("\n" or "\r")
// always ends a line, so a broken line never takes the next one with it; a last line without its
// end is dropped.
void parse_db(vx_device *device, char *s, size_t size) {
        enum { BEFORE_KEY, AFTER_KEY, VALUE_START, IN_VALUE, SKIP_LINE } state = BEFORE_KEY;
        char key = 0;
        const char *value = nullptr;
        for (size_t i = 0; i < size; i++) {
                char *c = s + i;
                switch (state) {
                case BEFORE_KEY:
                        if (!is_line_end(*c)) {
                                key = *c;
                                state = AFTER_KEY;
                        }
                        break;
                case AFTER_KEY:
                        if (*c == ':') {
                                *c = 0;
                                state = VALUE_START;
                                break;
                        }
                        log_device_debug(device, "vx-device: Invalid db entry with key '%c', ignoring", key);
                        state = is_line_end(*c) ? BEFORE_KEY : SKIP_LINE;
                        break;
                case VALUE_START:
                        value = c;
                        if (is_line_end(*c)) {
                                *c = 0;
                                handle_db_line_and_log(device, key, value);
                                state = BEFORE_KEY;
                        } else
                                state = IN_VALUE;
                        break;
                case IN_VALUE:
                        if (is_line_end(*c)) {
                                *c = 0;
                                handle_db_line_and_log(device, key, value);
                                state = BEFORE_KEY;
                        }
                        break;
                case SKIP_LINE:
                        if (is_line_end(*c))
                                state = BEFORE_KEY;
                        break;
                }
        }
}

// One line per entry: a line end inside one would forge the lines after it.
bool holds_line_end(const char *s) {
        return strpbrk(s, "\n\r");
}

void write_db_lines(vx_device *device, FILE *f) {
        if (!device_has_info(device))
                return;

        // Links and their priority belong to a device node.
        if (major(device->devnum) != 0) {
                for (const char *link : set_items<const char *>(device->devlinks)) {
                        const char *rest = startswith(link, "/dev/");
                        assert_se(rest);
                        if (holds_line_end(rest)) {
                                log_device_debug(device, "vx-device: Link holds a line end, not recording it.");
                                continue;
                        }
                        fprintf(f, "S:%s\n", rest);
                }
                if (device->devlink_priority != 0)
                        fprintf(f, "L:%" PRIi32 "\n", device->devlink_priority);
        }
        if (device->usec_initialized > 0)
                fprintf(f, "I:%" PRIu64 "\n", device->usec_initialized);
        for (auto [name, value] : hashmap_entries<const char *, const char *>(device->properties_db)) {
                if (holds_line_end(name) || holds_line_end(value)) {
                        log_device_debug(device, "vx-device: Property '%s' holds a line end, not recording it.", name);
                        continue;
                }
                fprintf(f, "E:%s=%s\n", name, value);
        }
        for (const char *tag : set_items<const char *>(device->all_tags))
                fprintf(f, "G:%s\n", tag);
        for (const char *tag : set_items<const char *>(device->current_tags))
                fprintf(f, "Q:%s\n", tag);
        // Tells readers that the "Q:" lines are the current tags.
        fputs("V:1\n", f);
}

int device_tag(vx_device *device, const char *tag, bool add) {
        const char *id;
        if (int r = vx_device_get_device_id(device, &id); r < 0)
                return r;
        OwnedStr path{path_join(TAGS_DIRECTORY, tag, id)};
        if (!path)
                return -ENOMEM;
        if (add) {
                int r = touch_file(path.get(), true, USEC_INFINITY, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                                   0444);
                return r < 0 ? r : 0;
        }
        if (unlink(path.get()) < 0 && errno != ENOENT)
                return -errno;
        return 0;
}

} // namespace

int device_read_db_internal_filename(vx_device *device, const char *filename) {
        assert_se(device);
        assert_se(filename);

        OwnedStr data;
        size_t size;
        int r = read_full_file(filename, data.put(), &size);
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return log_device_debug_errno(device, r, "vx-device: Failed to read db '%s': %m", filename);

        // The record's existence marks the device initialized, whatever it holds.
        device->is_initialized = true;
        device->db_read = true;
        parse_db(device, data.get(), size);
        return 0;
}

int device_read_db_internal(vx_device *device, bool force) {
        assert_se(device);
        // A device from an event must not be mixed with an older record.
        if (device->db_read || (!force && device->sealed))
                return 0;
        OwnedStr path;
        if (int r = device_db_path(device, path.put()); r < 0)
                return r;
        return device_read_db_internal_filename(device, path.get());
}

bool device_should_have_db(vx_device *device) {
        assert_se(device);
        return device_has_info(device) || major(device->devnum) != 0 || device->ifindex != 0;
}

int device_update_db(vx_device *device) {
        assert_se(device);

        if (!device_should_have_db(device))
                return device_delete_db(device);

        OwnedStr path;
        if (int r = device_db_path(device, path.put()); r < 0)
                return r;

        OwnedFile f;
        OwnedStr path_tmp;
        // A failed update leaves no record rather than an old one.
        ScopeGuard cleanup{[&] {
                f.reset();
                if (path_tmp)
                        (void) unlink(path_tmp.get());
                (void) unlink(path.get());
        }};

        if (int r = mkdirat_parents(AT_FDCWD, path.get(), 0755); r < 0)
                return log_device_debug_errno(device, r, "vx-device: Failed to create parent directories of '%s': %m",
                                              path.get());
        if (int r = fopen_temporary_at(AT_FDCWD, path.get(), f.put(), path_tmp.put()); r < 0)
                return log_device_debug_errno(
                        device, r, "vx-device: Failed to create temporary file for database file '%s': %m", path.get());
        if (fchmod(fileno(f.get()), device->db_persist ? 01644 : 0644) < 0)
                return log_device_debug_errno(
                        device, errno, "vx-device: Failed to chmod temporary database file '%s': %m", path_tmp.get());

        write_db_lines(device, f.get());
        if (int r = fflush_and_check(f.get()); r < 0)
                return log_device_debug_errno(device, r, "vx-device: Failed to flush temporary database file '%s': %m",
                                              path_tmp.get());
        if (rename(path_tmp.get(), path.get()) < 0)
                return log_device_debug_errno(device, errno,
                                              "vx-device: Failed to rename temporary database file '%s' to '%s': %m",
                                              path_tmp.get(), path.get());

        cleanup.disarm();
        log_device_debug(device, "vx-device: Created database file '%s' for '%s'.", path.get(), device->devpath);
        return 0;
}

int device_delete_db(vx_device *device) {
        assert_se(device);
        OwnedStr path;
        if (int r = device_db_path(device, path.put()); r < 0)
                return r;
        if (unlink(path.get()) < 0 && errno != ENOENT)
                return -errno;
        return 0;
}

int device_has_db(vx_device *device) {
        assert_se(device);
        OwnedStr path;
        if (int r = device_db_path(device, path.put()); r < 0)
                return r;
        return access(path.get(), F_OK) >= 0;
}

int device_tag_index(vx_device *device, vx_device *device_old, bool add) {
        assert_se(device);

        int r = 0;
        if (add && device_old)
                // Entries of tags the device has lost.
                for (const char *tag = vx_device_get_tag_first(device_old); tag;
                     tag = vx_device_get_tag_next(device_old)) {
                        if (vx_device_has_tag(device, tag) > 0)
                                continue;
                        if (int k = device_tag(device_old, tag, false); k < 0 && r == 0)
                                r = k;
                }

        for (const char *tag = vx_device_get_tag_first(device); tag; tag = vx_device_get_tag_next(device))
                if (int k = device_tag(device, tag, add); k < 0 && r == 0)
                        r = k;
        return r;
}

void device_set_db_persist(vx_device *device) {
        assert_se(device);
        device->db_persist = true;
}

void device_set_devlink_priority(vx_device *device, int priority) {
        assert_se(device);
        device->devlink_priority = priority;
}

int device_get_devlink_priority(vx_device *device, int *ret) {
        assert_se(device);
        if (int r = device_read_db_internal(device, false); r < 0)
                return r;
        if (ret)
                *ret = device->devlink_priority;
        return 0;
}

void device_set_is_initialized(vx_device *device) {
        assert_se(device);
        device->is_initialized = true;
}

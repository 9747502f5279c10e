// Properties, tags and device links of a device, their iterations that end once the collection
// changed, and whether the device manager has initialized the device.
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "device-private.h"
#include "hash-funcs.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "set.h"
#include "stdio-util.h"
#include "string-util.h"
#include "time-util.h"

namespace {

// Stores the set joined as the property key. An empty set removes the property: a value left from
// links or tags that are gone would otherwise travel on in events.
int update_joined_property(vx_device *device, const char *key, Set *s, const char *separator, bool wrap) {
        OwnedStr joined;
        if (int r = set_strjoin(s, separator, wrap, joined.put()); r < 0)
                return r;
        return device_add_property_aux(device, key, isempty(joined.get()) ? nullptr : joined.get(), false);
}

const char *property_step(vx_device *device, const char **value) {
        void *v;
        const void *k;
        if (!hashmap_iterate(device->properties, &device->properties_iterator, &v, &k))
                return nullptr;
        if (value)
                *value = static_cast<const char *>(v);
        return static_cast<const char *>(k);
}

const char *set_step(Set *s, Iterator *i) {
        void *v;
        if (!set_iterate(s, i, &v))
                return nullptr;
        return static_cast<const char *>(v);
}

} // namespace

int device_properties_prepare(vx_device *device) {
        assert_se(device);

        if (int r = device_read_uevent_file(device); r < 0)
                return r;
        if (int r = device_read_db_internal(device, false); r < 0)
                return r;

        if (device->devlinks_property_stale) {
                if (int r = update_joined_property(device, "DEVLINKS", device->devlinks, " ", false); r < 0)
                        return r;
                device->devlinks_property_stale = false;
        }
        if (device->tags_property_stale) {
                if (int r = update_joined_property(device, "TAGS", device->all_tags, ":", true); r < 0)
                        return r;
                if (int r = update_joined_property(device, "CURRENT_TAGS", device->current_tags, ":", true); r < 0)
                        return r;
                device->tags_property_stale = false;
        }
        return 0;
}

const char *vx_device_get_property_first(vx_device *device, const char **value) {
        assert_return(device, nullptr);
        if (device_properties_prepare(device) < 0)
                return nullptr;
        device->properties_iterator_generation = device->properties_generation;
        device->properties_iterator = ITERATOR_FIRST;
        return property_step(device, value);
}

const char *vx_device_get_property_next(vx_device *device, const char **value) {
        assert_return(device, nullptr);
        if (device_properties_prepare(device) < 0)
                return nullptr;
        if (device->properties_iterator_generation != device->properties_generation)
                return nullptr;
        return property_step(device, value);
}

int vx_device_get_property_value(vx_device *device, const char *key, const char **ret) {
        assert_return(device, -EINVAL);
        assert_return(key, -EINVAL);
        if (int r = device_properties_prepare(device); r < 0)
                return r;
        auto *value = static_cast<const char *>(ordered_hashmap_get(device->properties, key));
        if (!value)
                return -ENOENT;
        if (ret)
                *ret = value;
        return 0;
}

int device_get_property_int(vx_device *device, const char *key, int *ret) {
        const char *value;
        if (int r = vx_device_get_property_value(device, key, &value); r < 0)
                return r;
        int v;
        if (int r = safe_atoi(value, &v); r < 0)
                return r;
        if (ret)
                *ret = v;
        return 0;
}

int device_get_property_bool(vx_device *device, const char *key) {
        const char *value;
        if (int r = vx_device_get_property_value(device, key, &value); r < 0)
                return r;
        return parse_boolean(value);
}

int device_add_tag(vx_device *device, const char *tag, bool both) {
        assert_se(device);
        assert_se(tag);
        if (!tag_is_valid(tag))
                return -EINVAL;

        int added = set_put_strdup(&device->all_tags, tag);
        if (added < 0)
                return added;
        if (both) {
                if (int r = set_put_strdup(&device->current_tags, tag); r < 0) {
                        // A current tag is always one of all tags, and never only that.
                        if (added > 0)
                                free(set_remove(device->all_tags, tag));
                        return r;
                }
        }

        device->tags_generation++;
        device->tags_property_stale = true;
        return 0;
}

const char *vx_device_get_tag_first(vx_device *device) {
        assert_return(device, nullptr);
        (void) device_read_db_internal(device, false);
        device->all_tags_iterator_generation = device->tags_generation;
        device->all_tags_iterator = ITERATOR_FIRST;
        return set_step(device->all_tags, &device->all_tags_iterator);
}

const char *vx_device_get_tag_next(vx_device *device) {
        assert_return(device, nullptr);
        (void) device_read_db_internal(device, false);
        if (device->all_tags_iterator_generation != device->tags_generation)
                return nullptr;
        return set_step(device->all_tags, &device->all_tags_iterator);
}

// A record of version 0 knows no current tags apart from all tags.
const char *vx_device_get_current_tag_first(vx_device *device) {
        assert_return(device, nullptr);
        (void) device_read_db_internal(device, false);
        if (device->db_version == 0)
                return vx_device_get_tag_first(device);
        device->current_tags_iterator_generation = device->tags_generation;
        device->current_tags_iterator = ITERATOR_FIRST;
        return set_step(device->current_tags, &device->current_tags_iterator);
}

const char *vx_device_get_current_tag_next(vx_device *device) {
        assert_return(device, nullptr);
        (void) device_read_db_internal(device, false);
        if (device->db_version == 0)
                return vx_device_get_tag_next(device);
        if (device->current_tags_iterator_generation != device->tags_generation)
                return nullptr;
        return set_step(device->current_tags, &device->current_tags_iterator);
}

int vx_device_has_tag(vx_device *device, const char *tag) {
        assert_return(device, -EINVAL);
        assert_return(tag, -EINVAL);
        (void) device_read_db_internal(device, false);
        return set_contains(device->all_tags, tag);
}

int vx_device_has_current_tag(vx_device *device, const char *tag) {
        assert_return(device, -EINVAL);
        assert_return(tag, -EINVAL);
        (void) device_read_db_internal(device, false);
        return set_contains(device->db_version == 0 ? device->all_tags : device->current_tags, tag);
}

int device_add_devlink(vx_device *device, const char *devlink) {
        assert_se(device);
        assert_se(devlink);

        OwnedStr p;
        if (int r = mangle_devname(devlink, p.put()); r < 0)
                return r;
        int r = set_ensure_consume(&device->devlinks, &path_hash_ops_free, TAKE_PTR(p));
        if (r < 0)
                return r;

        device->devlinks_generation++;
        device->devlinks_property_stale = true;
        return r;
}

int device_remove_devlink(vx_device *device, const char *devlink) {
        assert_se(device);
        assert_se(devlink);

        OwnedStr p;
        if (int r = mangle_devname(devlink, p.put()); r < 0)
                return r;
        char *s = static_cast<char *>(set_remove(device->devlinks, p.get()));
        if (!s)
                return 0;
        free(s);

        device->devlinks_generation++;
        device->devlinks_property_stale = true;
        return 1;
}

bool device_has_devlink(vx_device *device, const char *devlink) {
        assert_se(device);
        assert_se(devlink);
        return set_contains(device->devlinks, devlink);
}

const char *vx_device_get_devlink_first(vx_device *device) {
        assert_return(device, nullptr);
        (void) device_read_db_internal(device, false);
        device->devlinks_iterator_generation = device->devlinks_generation;
        device->devlinks_iterator = ITERATOR_FIRST;
        return set_step(device->devlinks, &device->devlinks_iterator);
}

const char *vx_device_get_devlink_next(vx_device *device) {
        assert_return(device, nullptr);
        (void) device_read_db_internal(device, false);
        if (device->devlinks_iterator_generation != device->devlinks_generation)
                return nullptr;
        return set_step(device->devlinks, &device->devlinks_iterator);
}

int vx_device_get_is_initialized(vx_device *device) {
        assert_return(device, -EINVAL);
        // -ENOENT: a device without identifier, which no record can name.
        int r = device_read_db_internal(device, false);
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return r;
        return device->is_initialized;
}

int vx_device_get_usec_initialized(vx_device *device, uint64_t *ret) {
        assert_return(device, -EINVAL);
        int r = vx_device_get_is_initialized(device);
        if (r < 0)
                return r;
        if (r == 0)
                return -EBUSY;
        if (device->usec_initialized == 0)
                return -ENODATA;
        if (ret)
                *ret = device->usec_initialized;
        return 0;
}

int vx_device_get_usec_since_initialized(vx_device *device, uint64_t *ret) {
        assert_return(device, -EINVAL);
        usec_t when;
        if (int r = vx_device_get_usec_initialized(device, &when); r < 0)
                return r;
        usec_t now_usec = now(CLOCK_MONOTONIC);
        if (now_usec == USEC_INFINITY) {
                if (ret)
                        *ret = USEC_INFINITY;
                return 0;
        }
        if (now_usec < when)
                return -EIO;
        if (ret)
                *ret = now_usec - when;
        return 0;
}

int device_set_usec_initialized(vx_device *device, usec_t when) {
        assert_se(device);
        char s[DECIMAL_STR_MAX(usec_t)];
        xsprintf(s, "%" PRIu64, when);
        if (int r = device_add_property_aux(device, "USEC_INITIALIZED", s, false); r < 0)
                return r;
        device->usec_initialized = when;
        return 0;
}

// The filters that the enumerator and the monitor share.
#include "device-filter.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "hash-funcs.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "set.h"
#include "strv.h"

namespace {

bool match_sysattr_value(vx_device *device, const char *sysattr, char **patterns) {
        const char *value;
        if (vx_device_get_sysattr_value(device, sysattr, &value) < 0)
                return false;
        return strv_isempty(patterns) || strv_fnmatch(patterns, value);
}

} // namespace

int update_match_strv(Hashmap **match_strv, const char *key, const char *value, bool clear_on_null) {
        assert_se(match_strv);
        assert_se(key);

        char **existing = static_cast<char **>(hashmap_get(*match_strv, key));
        if (existing || hashmap_contains(*match_strv, key)) {
                if (value) {
                        if (strv_contains(existing, value))
                                return 0;
                        if (int r = strv_extend(&existing, value); r < 0)
                                return r;
                        // The vector may have moved; the key is there, so the update cannot fail.
                        assert_se(hashmap_update(*match_strv, key, existing) == 0);
                        return 1;
                }
                if (!clear_on_null || strv_isempty(existing))
                        return 0;
                OwnedStrv empty{strv_new(nullptr)};
                if (!empty)
                        return -ENOMEM;
                assert_se(hashmap_update(*match_strv, key, TAKE_PTR(empty)) == 0);
                strv_free(existing);
                return 1;
        }

        OwnedStrv strv{value ? strv_new(value) : strv_new(nullptr)};
        OwnedStr k{strdup(key)};
        if (!strv || !k)
                return -ENOMEM;
        if (int r = hashmap_ensure_put(match_strv, &string_hash_ops_free_strv_free, k.get(), strv.get()); r < 0)
                return r;
        TAKE_PTR(k);
        TAKE_PTR(strv);
        return 1;
}

bool device_match_sysattr(vx_device *device, Hashmap *match_sysattr, Hashmap *nomatch_sysattr) {
        assert_se(device);

        for (auto [sysattr, patterns] : hashmap_entries<const char *, char **>(match_sysattr))
                if (!match_sysattr_value(device, sysattr, patterns))
                        return false;
        for (auto [sysattr, patterns] : hashmap_entries<const char *, char **>(nomatch_sysattr))
                if (match_sysattr_value(device, sysattr, patterns))
                        return false;
        return true;
}

bool device_match_parent(vx_device *device, Set *match_parent, Set *nomatch_parent) {
        assert_se(device);

        const char *syspath;
        if (vx_device_get_syspath(device, &syspath) < 0)
                return false;
        for (const char *p : set_items<const char *>(nomatch_parent))
                if (path_startswith(syspath, p))
                        return false;
        if (set_isempty(match_parent))
                return true;
        for (const char *p : set_items<const char *>(match_parent))
                if (path_startswith(syspath, p))
                        return true;
        return false;
}

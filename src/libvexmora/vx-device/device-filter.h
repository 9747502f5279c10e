// The filters that the enumerator and the monitor share: lists of value globs per name, sysfs
// attribute matching and parent matching.
#pragma once

#include <stdbool.h>

#include "hashmap.h"
#include "vexmora/vx-device.h"

#ifdef __cplusplus
extern "C" {
#endif

// Adds value to the vector stored under key in *match_strv (created as needed, string keys with
// string-vector values, both owned). A NULL value with clear_on_null empties an existing vector
// ("any value"). Returns 1 when the map changed, 0 when not, or -ENOMEM.
int update_match_strv(Hashmap **match_strv, const char *key, const char *value, bool clear_on_null);
// Every entry of match_sysattr matches and none of nomatch_sysattr does. An entry matches a
// readable attribute whose value matches one of its globs, or any value for an empty vector.
bool device_match_sysattr(vx_device *device, Hashmap *match_sysattr, Hashmap *nomatch_sysattr);
// The syspath lies at or below one of match_parent (any when empty) and below none of
// nomatch_parent, compared component by component. False when the syspath cannot be had.
bool device_match_parent(vx_device *device, Set *match_parent, Set *nomatch_parent);

#ifdef __cplusplus
}
#endif

// Filling a caller's record from a remote object's properties: a table names each property of
// interest with an offset into the record and a reader of its own or the built-in copy by type.
#pragma once

#include <stddef.h>

#include "vexmora/vx-bus.h"

typedef int (*bus_property_set_t)(vx_bus *bus, const char *member, vx_bus_message *m, vx_bus_error *error,
                                  void *userdata);

// One row; a row whose member is NULL ends the table. A row without set must name the signature
// its destination holds: a value of another type is refused rather than copied.
typedef struct BusPropertiesMap {
        const char *member;
        const char *signature;
        bus_property_set_t set;
        size_t offset;
} BusPropertiesMap;

enum {
        BUS_MAP_STRDUP = 1 << 0,          // strings are copies owned by the record, not pointers into the reply
        BUS_MAP_BOOLEAN_AS_BOOL = 1 << 1, // booleans are stored as a 1-byte bool, not an int
};

#ifdef __cplusplus
extern "C" {
#endif

// Maps the "a{sv}" at m's read position into userdata. Returns 1; -EINVAL for a value whose type
// differs from its row's, -EOPNOTSUPP for a type the copy does not know, or the error of reading, of
// a row's reader or of memory. Fields mapped before a failure stay.
int bus_message_map_all_properties(vx_bus_message *m, const BusPropertiesMap *map, unsigned flags, vx_bus_error *error,
                                   void *userdata);
// GetAll (every interface) of destination's object at path, then mapped as above. The reply is
// handed out when reply is given; it must be unless BUS_MAP_STRDUP, since mapped strings point into
// it (so it is handed out after a failed mapping too, for the fields mapped before). Returns 1, the
// call's error (in error too) or the mapping's.
int bus_map_all_properties(vx_bus *bus, const char *destination, const char *path, const BusPropertiesMap *map,
                           unsigned flags, vx_bus_error *error, vx_bus_message **reply, void *userdata);

// Row readers: a 128-bit id into the vx_id128_t at userdata; the strings of an "as" added to the
// string vector at userdata, the whole vector sorted; the job id of a "(uo)" into the uint32_t.
int bus_map_id128(vx_bus *bus, const char *member, vx_bus_message *m, vx_bus_error *error, void *userdata);
int bus_map_strv_sort(vx_bus *bus, const char *member, vx_bus_message *m, vx_bus_error *error, void *userdata);
int bus_map_job_id(vx_bus *bus, const char *member, vx_bus_message *m, vx_bus_error *error, void *userdata);

#ifdef __cplusplus
}
#endif

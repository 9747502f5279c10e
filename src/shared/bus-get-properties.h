// Ready-made getters and setters for vtable properties. Userdata points at the variable: a bool, an int
// tristate, a 128-bit id, a pointer to a resource limit (or NULL) or a pointer to a string set.
#pragma once

#include "vexmora/vx-bus.h"

#ifdef __cplusplus
extern "C" {
#endif

int bus_property_get_bool(vx_bus *bus, const char *path, const char *interface, const char *property,
                          vx_bus_message *reply, void *userdata, vx_bus_error *error);
int bus_property_set_bool(vx_bus *bus, const char *path, const char *interface, const char *property,
                          vx_bus_message *value, void *userdata, vx_bus_error *error);
// True only for a value above 0.
int bus_property_get_tristate(vx_bus *bus, const char *path, const char *interface, const char *property,
                              vx_bus_message *reply, void *userdata, vx_bus_error *error);
// The 16 bytes, or an empty array for the null id.
int bus_property_get_id128(vx_bus *bus, const char *path, const char *interface, const char *property,
                           vx_bus_message *reply, void *userdata, vx_bus_error *error);
// "Limit<RESOURCE>[Soft]": the record's hard or soft limit, or this process's own when there is none.
int bus_property_get_rlimit(vx_bus *bus, const char *path, const char *interface, const char *property,
                            vx_bus_message *reply, void *userdata, vx_bus_error *error);
int bus_property_get_string_set(vx_bus *bus, const char *path, const char *interface, const char *property,
                                vx_bus_message *reply, void *userdata, vx_bus_error *error);
// The PID of the process reference at userdata, 0 when it is unset.
int bus_property_get_pidref(vx_bus *bus, const char *path, const char *interface, const char *property,
                            vx_bus_message *reply, void *userdata, vx_bus_error *error);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// The getter of an enum stored as an int at userdata: its name by ToString, "" for a value without one.
template <class Enum, const char *(*ToString)(Enum)>
int bus_property_get_enum_name(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                               void *userdata, vx_bus_error *) {
        const char *name = ToString(static_cast<Enum>(*static_cast<const int *>(userdata)));
        return vx_bus_message_append_basic(reply, 's', name ? name : "");
}
#endif

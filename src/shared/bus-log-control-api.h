// The log-control object every daemon exports, org.freedesktop.LogControl1: its log level and target
// read and changed at run time, and the name it logs under.
#pragma once

#include "bus-object.h"
#include "vexmora/vx-bus.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const BusObjectImplementation log_control_object;

// Getters and setters of its properties. The setters answer an unknown name with InvalidArgs and
// leave the setting as it was.
int bus_property_get_log_level(vx_bus *bus, const char *path, const char *interface, const char *property,
                               vx_bus_message *reply, void *userdata, vx_bus_error *error);
int bus_property_set_log_level(vx_bus *bus, const char *path, const char *interface, const char *property,
                               vx_bus_message *value, void *userdata, vx_bus_error *error);
int bus_property_get_log_target(vx_bus *bus, const char *path, const char *interface, const char *property,
                                vx_bus_message *reply, void *userdata, vx_bus_error *error);
int bus_property_set_log_target(vx_bus *bus, const char *path, const char *interface, const char *property,
                                vx_bus_message *value, void *userdata, vx_bus_error *error);
int bus_property_get_syslog_identifier(vx_bus *bus, const char *path, const char *interface, const char *property,
                                       vx_bus_message *reply, void *userdata, vx_bus_error *error);

#ifdef __cplusplus
}
#endif

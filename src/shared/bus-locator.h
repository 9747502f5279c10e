// Well-known service objects named once (destination, path, interface), with the convenience calls
// that take such a locator in place of the three names.
#pragma once

#include <stdarg.h>

#include "vexmora/vx-bus.h"

typedef struct BusLocator {
        const char *destination;
        const char *path;
        const char *interface;
} BusLocator;

#ifdef __cplusplus
extern "C" {
#endif

extern const BusLocator *const bus_vexmora_mgr;
extern const BusLocator *const bus_home_mgr;
extern const BusLocator *const bus_hostname;
extern const BusLocator *const bus_import_mgr;
extern const BusLocator *const bus_locale;
extern const BusLocator *const bus_login_mgr;
extern const BusLocator *const bus_machine_mgr;
extern const BusLocator *const bus_network_mgr;
extern const BusLocator *const bus_oom_mgr;
extern const BusLocator *const bus_portable_mgr;
extern const BusLocator *const bus_resolve_mgr;
extern const BusLocator *const bus_refresher_mgr;
extern const BusLocator *const bus_timedate;
extern const BusLocator *const bus_timesync_mgr;

// The calls of the same name without "bus_" (vx_bus_…, the variadic ones in their va_list form),
// addressed by the locator. The signal subscriptions take its destination as the sender.
int bus_call_method(vx_bus *bus, const BusLocator *locator, const char *member, vx_bus_error *error,
                    vx_bus_message **reply, const char *types, ...);
int bus_call_method_async(vx_bus *bus, vx_bus_slot **slot, const BusLocator *locator, const char *member,
                          vx_bus_message_handler_t callback, void *userdata, const char *types, ...);
int bus_get_property(vx_bus *bus, const BusLocator *locator, const char *member, vx_bus_error *error,
                     vx_bus_message **reply, const char *type);
int bus_get_property_trivial(vx_bus *bus, const BusLocator *locator, const char *member, vx_bus_error *error, char type,
                             void *ptr);
int bus_get_property_string(vx_bus *bus, const BusLocator *locator, const char *member, vx_bus_error *error,
                            char **ret);
int bus_get_property_strv(vx_bus *bus, const BusLocator *locator, const char *member, vx_bus_error *error, char ***ret);
int bus_set_property(vx_bus *bus, const BusLocator *locator, const char *member, vx_bus_error *error, const char *type,
                     ...);
int bus_match_signal(vx_bus *bus, vx_bus_slot **ret, const BusLocator *locator, const char *member,
                     vx_bus_message_handler_t callback, void *userdata);
int bus_match_signal_async(vx_bus *bus, vx_bus_slot **ret, const BusLocator *locator, const char *member,
                           vx_bus_message_handler_t callback, vx_bus_message_handler_t install_callback,
                           void *userdata);
int bus_message_new_method_call(vx_bus *bus, vx_bus_message **m, const BusLocator *locator, const char *member);

#ifdef __cplusplus
}
#endif

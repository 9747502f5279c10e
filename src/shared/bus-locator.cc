// The well-known service objects and the calls addressed by them.
#include "bus-locator.h"

#include "log.h"

namespace {

constexpr BusLocator locators[] = {
        {"org.freedesktop.vexmora1", "/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager"},
        {"org.freedesktop.home1", "/org/freedesktop/home1", "org.freedesktop.home1.Manager"},
        {"org.freedesktop.hostname1", "/org/freedesktop/hostname1", "org.freedesktop.hostname1"},
        {"org.freedesktop.import1", "/org/freedesktop/import1", "org.freedesktop.import1.Manager"},
        {"org.freedesktop.locale1", "/org/freedesktop/locale1", "org.freedesktop.locale1"},
        {"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager"},
        {"org.freedesktop.machine1", "/org/freedesktop/machine1", "org.freedesktop.machine1.Manager"},
        {"org.freedesktop.network1", "/org/freedesktop/network1", "org.freedesktop.network1.Manager"},
        {"org.freedesktop.oom1", "/org/freedesktop/oom1", "org.freedesktop.oom1.Manager"},
        {"org.freedesktop.portable1", "/org/freedesktop/portable1", "org.freedesktop.portable1.Manager"},
        {"org.freedesktop.resolve1", "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager"},
        {"org.freedesktop.refresher1", "/org/freedesktop/refresher1", "org.freedesktop.refresher1.Manager"},
        {"org.freedesktop.timedate1", "/org/freedesktop/timedate1", "org.freedesktop.timedate1"},
        {"org.freedesktop.timesync1", "/org/freedesktop/timesync1", "org.freedesktop.timesync1.Manager"},
};

} // namespace

const BusLocator *const bus_vexmora_mgr = &locators[0];
const BusLocator *const bus_home_mgr = &locators[1];
const BusLocator *const bus_hostname = &locators[2];
const BusLocator *const bus_import_mgr = &locators[3];
const BusLocator *const bus_locale = &locators[4];
const BusLocator *const bus_login_mgr = &locators[5];
const BusLocator *const bus_machine_mgr = &locators[6];
const BusLocator *const bus_network_mgr = &locators[7];
const BusLocator *const bus_oom_mgr = &locators[8];
const BusLocator *const bus_portable_mgr = &locators[9];
const BusLocator *const bus_resolve_mgr = &locators[10];
const BusLocator *const bus_refresher_mgr = &locators[11];
const BusLocator *const bus_timedate = &locators[12];
const BusLocator *const bus_timesync_mgr = &locators[13];

int bus_call_method(vx_bus *bus, const BusLocator *locator, const char *member, vx_bus_error *error,
                    vx_bus_message **reply, const char *types, ...) {
        assert_se(locator);
        va_list ap;
        va_start(ap, types);
        int r = vx_bus_call_methodv(bus, locator->destination, locator->path, locator->interface, member, error, reply,
                                    types, ap);
        va_end(ap);
        return r;
}

int bus_call_method_async(vx_bus *bus, vx_bus_slot **slot, const BusLocator *locator, const char *member,
                          vx_bus_message_handler_t callback, void *userdata, const char *types, ...) {
        assert_se(locator);
        va_list ap;
        va_start(ap, types);
        int r = vx_bus_call_method_asyncv(bus, slot, locator->destination, locator->path, locator->interface, member,
                                          callback, userdata, types, ap);
        va_end(ap);
        return r;
}

int bus_get_property(vx_bus *bus, const BusLocator *locator, const char *member, vx_bus_error *error,
                     vx_bus_message **reply, const char *type) {
        assert_se(locator);
        return vx_bus_get_property(bus, locator->destination, locator->path, locator->interface, member, error, reply,
                                   type);
}

int bus_get_property_trivial(vx_bus *bus, const BusLocator *locator, const char *member, vx_bus_error *error, char type,
                             void *ptr) {
        assert_se(locator);
        return vx_bus_get_property_trivial(bus, locator->destination, locator->path, locator->interface, member, error,
                                           type, ptr);
}

int bus_get_property_string(vx_bus *bus, const BusLocator *locator, const char *member, vx_bus_error *error,
                            char **ret) {
        assert_se(locator);
        return vx_bus_get_property_string(bus, locator->destination, locator->path, locator->interface, member, error,
                                          ret);
}

int bus_get_property_strv(vx_bus *bus, const BusLocator *locator, const char *member, vx_bus_error *error,
                          char ***ret) {
        assert_se(locator);
        return vx_bus_get_property_strv(bus, locator->destination, locator->path, locator->interface, member, error,
                                        ret);
}

int bus_set_property(vx_bus *bus, const BusLocator *locator, const char *member, vx_bus_error *error, const char *type,
                     ...) {
        assert_se(locator);
        va_list ap;
        va_start(ap, type);
        int r = vx_bus_set_propertyv(bus, locator->destination, locator->path, locator->interface, member, error, type,
                                     ap);
        va_end(ap);
        return r;
}

int bus_match_signal(vx_bus *bus, vx_bus_slot **ret, const BusLocator *locator, const char *member,
                     vx_bus_message_handler_t callback, void *userdata) {
        assert_se(locator);
        return vx_bus_match_signal(bus, ret, locator->destination, locator->path, locator->interface, member, callback,
                                   userdata);
}

int bus_match_signal_async(vx_bus *bus, vx_bus_slot **ret, const BusLocator *locator, const char *member,
                           vx_bus_message_handler_t callback, vx_bus_message_handler_t install_callback,
                           void *userdata) {
        assert_se(locator);
        return vx_bus_match_signal_async(bus, ret, locator->destination, locator->path, locator->interface, member,
                                         callback, install_callback, userdata);
}

int bus_message_new_method_call(vx_bus *bus, vx_bus_message **m, const BusLocator *locator, const char *member) {
        assert_se(locator);
        return vx_bus_message_new_method_call(bus, m, locator->destination, locator->path, locator->interface, member);
}

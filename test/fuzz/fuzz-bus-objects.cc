// Fuzz target for method calls dispatched to an object tree: vtable methods and properties, a
// fallback, an enumerator, an object manager, and the standard interfaces reading their arguments.
#include <stdint.h>
#include <string.h>

#include "bus-fuzz.h"
#include "bus-objects.h"
#include "log.h"
#include "strv.h"
#include "vexmora/vx-bus-vtable.h"
#include "vx-bus-private.h"

namespace {

// The vtable reaches these fields by offset, so the userdata registered with it must point to an
// Object. Both instances are static, so a property written by one input is still set for the next.
struct Object {
        uint32_t count = 7;
        char *name = nullptr;
        int32_t level = 1;
};

// The string read belongs to the message, which stays referenced until the dispatch is over, so it
// is passed to the reply without a copy.
int method_echo(vx_bus_message *m, void *, vx_bus_error *) {
        const char *s;
        if (int r = vx_bus_message_read(m, "s", &s); r < 0)
                return r;
        return vx_bus_reply_method_return(m, "s", s);
}

int get_map(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *, vx_bus_error *) {
        return vx_bus_message_append(reply, "a{sv}", 1, "key", "u", 1u);
}

// The path's length decides, so both outcomes occur below the fallback prefix: "/o/f" has 4
// characters and is found, "/o/f/ab" has 7 and is not.
int find(vx_bus *, const char *path, const char *, void *userdata, void **found, vx_bus_error *) {
        if (strlen(path) % 2)
                return 0;
        *found = userdata;
        return 1;
}

// The last path lies outside "/o", where the enumerator is registered, so the caller also meets a
// node that is not below its prefix.
int enumerate(vx_bus *, const char *, void *, char ***ret, vx_bus_error *) {
        *ret = strv_new("/o/a", "/o/b/c", "/elsewhere");
        return 0;
}

// Map has offset 0 because its getter ignores userdata; Count, Name and Level have no getter and
// rely on their offsets.
const vx_bus_vtable vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_method_with_names("Echo", "s", "s", "in\0out\0", method_echo, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method("Ping", nullptr, nullptr, nullptr, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_property("Count", "u", nullptr, offsetof(Object, count), VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_writable_property("Name", "s", nullptr, nullptr, offsetof(Object, name),
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_writable_property("Level", "i", nullptr, nullptr, offsetof(Object, level),
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_property("Map", "a{sv}", get_map, 0, 0),
        vx_bus_vtable_end(),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static Object object, fallback;
        // Replies go to a socket this target empties after each call.
        static fuzz::ReplyingBus replying = [] {
                log_set_max_level(LOG_CRIT);
                fuzz::ReplyingBus r = fuzz::replying_bus();
                vx_bus *b = r.bus;
                b->trusted = true;
                // The same interface is served twice: at "/o" with a fixed object, and below
                // "/o/f" with whatever find returns.
                assert_se(vx_bus_add_object_vtable(b, nullptr, "/o", "org.example.Object1", vtable, &object) >= 0);
                assert_se(vx_bus_add_fallback_vtable(b, nullptr, "/o/f", "org.example.Object1", vtable, find,
                                                     &fallback) >= 0);
                assert_se(vx_bus_add_node_enumerator(b, nullptr, "/o", enumerate, nullptr) >= 0);
                assert_se(vx_bus_add_object_manager(b, nullptr, "/") >= 0);
                return r;
        }();

        vx_bus_message *m = fuzz::message_from_input(replying.bus, data, size);
        if (!m)
                return 0;
        // The message skips the bus's own processing loop and goes straight to the object code, so
        // the serial is advanced here to make each input a new dispatch.
        replying.bus->dispatch_serial++;
        (void) bus_process_object(replying.bus, m);
        vx_bus_message_unref(m);
        // The bus outlives the input, so replies left unread would pile up in the socket over
        // later runs.
        fuzz::drain_replies(replying.peer);
        return 0;
}

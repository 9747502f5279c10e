// Fuzz target for unit settings as Name=Value text: the first byte picks the unit type, the rest is the
// assignment. Whatever it appends completes the message's one array of "(sv)" entries.
#include <stdint.h>

#include <string>

#include "bus-fuzz.h"
#include "bus-message.h"
#include "log.h"
#include "string-util.h"
#include "unit-assignment.h"
#include "vx-bus-private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        vx_bus *bus = fuzz::unconnected_bus();
        if (size < 1)
                return 0;
        log_set_max_level(LOG_CRIT);

        UnitType t = static_cast<UnitType>(data[0] % _UNIT_TYPE_MAX);
        const std::string assignment(reinterpret_cast<const char *>(data) + 1, size - 1);

        OwnedBusMessage m;
        assert_se(vx_bus_message_new_method_call(bus, m.put(), nullptr, "/", "io.vexmora.Fuzz", "Set") == 0);
        assert_se(vx_bus_message_open_container(m.get(), 'a', "(sv)") >= 0);
        int r = bus_append_unit_property_assignment(m.get(), t, assignment.c_str());
        assert_se(r == 1 || r < 0);
        if (r < 0)
                return 0; // the message may hold half a struct: callers throw it away

        assert_se(vx_bus_message_close_container(m.get()) >= 0);
        assert_se(vx_bus_message_seal(m.get(), 1, 0) == 0);
        assert_se(streq(vx_bus_message_get_signature(m.get(), 1), "a(sv)"));
        return 0;
}

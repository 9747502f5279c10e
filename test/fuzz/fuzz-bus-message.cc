// Fuzz target for received D-Bus messages: the header check, then every value read, skipped and
// copied into a new message.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bus-fuzz.h"
#include "bus-message.h"
#include "bus-type.h"
#include "log.h"
#include "vx-bus-private.h"

// Reads every value of the current container, descending into containers; reading never changes
// the bytes and never reads outside them.
static void read_all(vx_bus_message *m, unsigned depth) {
        for (;;) {
                char type;
                const char *contents;
                if (vx_bus_message_peek_type(m, &type, &contents) <= 0)
                        return;
                if (bus_type_is_container(type)) {
                        if (vx_bus_message_enter_container(m, type, contents) <= 0)
                                return;
                        read_all(m, depth + 1);
                        if (vx_bus_message_exit_container(m) < 0)
                                return;
                } else {
                        uint64_t value[2];
                        if (vx_bus_message_read_basic(m, type, value) <= 0)
                                return;
                }
        }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        vx_bus *bus = fuzz::unconnected_bus();

        vx_bus_message *m = fuzz::message_from_input(bus, data, size);
        if (!m)
                return 0;

        // The blob of a parsed message is the input itself.
        void *blob;
        size_t blob_size;
        assert_se(bus_message_get_blob(m, &blob, &blob_size) == 0);
        assert_se(blob_size == size && memcmp(blob, data, size) == 0);
        free(blob);

        read_all(m, 0);
        (void) vx_bus_message_rewind(m, true);
        while (vx_bus_message_skip(m, nullptr) > 0)
                ;

        vx_bus_message *copy;
        if (vx_bus_message_new(bus, &copy, VX_BUS_MESSAGE_SIGNAL) >= 0) {
                (void) vx_bus_message_rewind(m, true);
                (void) vx_bus_message_copy(copy, m, true);
                vx_bus_message_unref(copy);
        }

        vx_bus_message_unref(m);
        return 0;
}

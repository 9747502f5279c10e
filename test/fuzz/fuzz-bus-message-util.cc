// Fuzz target for the readers of recurring message fields: the input's first byte picks the reader,
// the rest becomes the fields of a sealed message that the reader then takes apart.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "bus-fuzz.h"
#include "bus-message-util.h"
#include "bus-message.h"
#include "log.h"
#include "socket-address.h"
#include "vx-bus-private.h"

namespace {

// Takes bytes off the front of the input; zeros once it is used up.
struct Input {
        // The next unread byte; it moves forward exactly as n, the count of bytes left, goes down.
        const uint8_t *p;
        size_t n;

        uint8_t byte() {
                if (n == 0)
                        return 0;
                n--;
                return *p++;
        }
        int32_t i32() {
                uint32_t v = 0;
                // The first byte ends up highest: 00 00 01 02 gives 258. Input that runs out
                // midway fills the low bytes with zeros.
                for (int k = 0; k < 4; k++)
                        v = v << 8 | byte();
                return static_cast<int32_t>(v);
        }
        // Mostly the families the readers accept, sometimes the raw word.
        int32_t family() {
                uint8_t b = byte();
                // A first byte of 200 or more is dropped and four further bytes make the word.
                // Used-up input reads as 0 and so gives AF_INET.
                return b < 100 ? AF_INET : b < 200 ? AF_INET6 : i32();
        }
        // The next length-prefixed run of bytes.
        size_t take(const uint8_t **ret) {
                // std::min takes n by reference, so it compares with the count left after the
                // length byte is gone: a length of 10 with 4 bytes left yields 4. The result never
                // exceeds 255.
                size_t k = std::min<size_t>(byte(), n);
                *ret = p;
                p += k;
                n -= k;
                return k;
        }
};

// Appends one server structure: family, address bytes and, when extended, port and name. The
// address length is not matched to the family, so the reader also meets pairs that disagree.
int append_server(vx_bus_message *m, Input &in, bool extended) {
        if (int r = vx_bus_message_open_container(m, 'r', extended ? "iayqs" : "iay"); r < 0)
                return r;
        const uint8_t *a;
        size_t k;
        int32_t family = in.family();
        k = in.take(&a);
        if (int r = vx_bus_message_append_basic(m, 'i', &family); r < 0)
                return r;
        if (int r = vx_bus_message_append_array(m, 'y', a, k); r < 0)
                return r;
        if (extended) {
                uint16_t port = static_cast<uint16_t>(in.byte() << 8 | in.byte());
                k = in.take(&a);
                // A run has at most 255 bytes, which leaves room for the terminator. A zero byte
                // inside the run ends the name early.
                char name[256];
                memcpy(name, a, k);
                name[k] = 0;
                if (int r = vx_bus_message_append(m, "qs", port, name); r < 0)
                        return r;
        }
        return vx_bus_message_close_container(m);
}

// The fields for reader, or a negative errno when the input makes no valid message.
int append_fields(vx_bus_message *m, unsigned reader, Input &in) {
        int32_t i;
        switch (reader) {
        case 0:
                // The whole rest becomes one array, so its length is whatever the input has,
                // including zero.
                return vx_bus_message_append_array(m, 'y', in.p, in.n);
        case 1:
        case 2:
                // The interface index is the raw word, so zero and negative values get through as
                // well.
                i = reader == 1 ? in.i32() : in.family();
                return vx_bus_message_append_basic(m, 'i', &i);
        case 3: {
                i = in.family();
                if (int r = vx_bus_message_append_basic(m, 'i', &i); r < 0)
                        return r;
                return vx_bus_message_append_array(m, 'y', in.p, in.n);
        }
        default: {
                bool extended = reader == 5;
                if (int r = vx_bus_message_open_container(m, 'a', extended ? "(iayqs)" : "(iay)"); r < 0)
                        return r;
                // Each server uses up at least its family byte, so the loop ends even without the
                // cap, which keeps the array to 64 entries. With no input left the array stays
                // empty.
                for (unsigned count = 0; in.n > 0 && count < 64; count++)
                        if (int r = append_server(m, in, extended); r < 0)
                                return r;
                return vx_bus_message_close_container(m);
        }
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        vx_bus *bus = fuzz::unconnected_bus();

        if (size == 0)
                return 0;
        Input in{data + 1, size - 1};
        // 0 reads an ID, 1 an interface index, 2 a family, 3 an address, 4 and 5 server lists, the
        // latter extended; a first byte of 11 picks 5. The same number must select the matching
        // fields in append_fields.
        unsigned reader = data[0] % 6;

        OwnedBusMessage m;
        assert_se(vx_bus_message_new_method_call(bus, m.put(), nullptr, "/", nullptr, "Read") >= 0);
        // Fields that cannot be appended or sealed just end the run; the readers only see a sealed
        // message.
        if (append_fields(m.get(), reader, in) < 0 || vx_bus_message_seal(m.get(), 1, 0) < 0)
                return 0;

        vx_bus_error error = {};
        switch (reader) {
        case 0: {
                vx_id128_t id;
                (void) bus_message_read_id128(m.get(), &id);
                break;
        }
        case 1:
        case 2: {
                int v;
                (void) (reader == 1 ? bus_message_read_ifindex(m.get(), &error, &v)
                                    : bus_message_read_family(m.get(), &error, &v));
                break;
        }
        case 3: {
                int family;
                InAddrUnion a;
                (void) bus_message_read_in_addr_auto(m.get(), &error, &family, &a);
                break;
        }
        default: {
                InAddrFull **servers = nullptr;
                size_t n = 0;
                // The array is freed here only on success, with the count the reader returned.
                if (bus_message_read_dns_servers(m.get(), &error, reader == 5, &servers, &n) >= 0)
                        in_addr_full_array_free(servers, n);
                break;
        }
        }
        vx_bus_error_free(&error);
        return 0;
}

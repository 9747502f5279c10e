// Mapping the answer to GetAll into a caller's record.
#include "bus-map-properties.h"

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>

#include "bus-message-util.h"
#include "bus-message.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"

namespace {

int parse_error(int r) {
        return log_debug_errno(r, "Failed to parse bus message: %m");
}

// The copy by type, the message positioned inside the property's variant.
int map_basic(vx_bus_message *m, unsigned flags, void *userdata) {
        char type;
        const char *contents;
        if (int r = vx_bus_message_peek_type(m, &type, &contents); r < 0)
                return r;

        switch (type) {
        case 's':
        case 'o': {
                const char *s;
                if (int r = vx_bus_message_read_basic(m, type, &s); r < 0)
                        return r;
                if (isempty(s))
                        s = nullptr;
                if (flags & BUS_MAP_STRDUP)
                        return free_and_strdup(static_cast<char **>(userdata), s);
                *static_cast<const char **>(userdata) = s;
                return 0;
        }
        case 'a':
                if (!streq(contents, "s") && !streq(contents, "o"))
                        return -EOPNOTSUPP;
                return vx_bus_message_read_strv_extend(m, static_cast<char ***>(userdata));
        case 'b': {
                int b;
                if (int r = vx_bus_message_read_basic(m, type, &b); r < 0)
                        return r;
                if (flags & BUS_MAP_BOOLEAN_AS_BOOL)
                        *static_cast<bool *>(userdata) = b;
                else
                        *static_cast<int *>(userdata) = b;
                return 0;
        }
        case 'i':
        case 'u':
        case 't':
        case 'x':
        case 'd':
                return vx_bus_message_read_basic(m, type, userdata);
        default:
                return -EOPNOTSUPP;
        }
}

// A peer answering with another type than the row's would make the copy write a value of another
// size into the record.
int check_signature(const BusPropertiesMap *row, const char *contents) {
        if (!row->signature || streq(row->signature, contents))
                return 0;
        return log_debug_errno(-EINVAL, "Property %s has signature '%s', expected '%s', refusing.", row->member,
                               contents, row->signature);
}

} // namespace

int bus_message_map_all_properties(vx_bus_message *m, const BusPropertiesMap *map, unsigned flags, vx_bus_error *error,
                                   void *userdata) {
        assert_return(m, -EINVAL);
        assert_return(map, -EINVAL);

        if (int r = vx_bus_message_enter_container(m, 'a', "{sv}"); r < 0)
                return parse_error(r);

        for (;;) {
                int r = vx_bus_message_enter_container(m, 'e', "sv");
                if (r < 0)
                        return parse_error(r);
                if (r == 0)
                        break;

                const char *member;
                if (r = vx_bus_message_read_basic(m, 's', &member); r < 0)
                        return parse_error(r);

                const BusPropertiesMap *row = map;
                while (row->member && !streq(row->member, member))
                        row++;

                if (!row->member) {
                        if (r = vx_bus_message_skip(m, "v"); r < 0)
                                return parse_error(r);
                } else {
                        const char *contents;
                        if (r = vx_bus_message_peek_type(m, nullptr, &contents); r < 0)
                                return parse_error(r);
                        if (!row->set)
                                if (r = check_signature(row, contents); r < 0)
                                        return r;
                        if (r = vx_bus_message_enter_container(m, 'v', contents); r < 0)
                                return parse_error(r);

                        void *v = static_cast<uint8_t *>(userdata) + row->offset;
                        r = row->set ? row->set(vx_bus_message_get_bus(m), member, m, error, v)
                                     : map_basic(m, flags, v);
                        if (r < 0)
                                return parse_error(r);

                        if (r = vx_bus_message_exit_container(m); r < 0)
                                return parse_error(r);
                }

                if (r = vx_bus_message_exit_container(m); r < 0)
                        return parse_error(r);
        }

        if (int r = vx_bus_message_exit_container(m); r < 0)
                return parse_error(r);
        return 1;
}

int bus_map_all_properties(vx_bus *bus, const char *destination, const char *path, const BusPropertiesMap *map,
                           unsigned flags, vx_bus_error *error, vx_bus_message **reply, void *userdata) {
        assert_se(destination);
        assert_se(path);
        assert_se(map);
        assert_se(reply || (flags & BUS_MAP_STRDUP));

        OwnedBusMessage m;
        if (int r = vx_bus_call_method(bus, destination, path, "org.freedesktop.DBus.Properties", "GetAll", error,
                                       m.put(), "s", "");
            r < 0)
                return r;

        int r = bus_message_map_all_properties(m.get(), map, flags, error, userdata);
        // Borrowed strings mapped before a failure point into the reply: it goes to the caller all the same, or
        // they would point at freed memory.
        if (r < 0 && (!reply || (flags & BUS_MAP_STRDUP)))
                return r;
        if (reply)
                *reply = vx_bus_message_ref(m.get());
        return r;
}

int bus_map_id128(vx_bus *, const char *, vx_bus_message *m, vx_bus_error *, void *userdata) {
        if (int r = bus_message_read_id128(m, static_cast<vx_id128_t *>(userdata)); r < 0)
                return parse_error(r);
        return 0;
}

int bus_map_strv_sort(vx_bus *, const char *, vx_bus_message *m, vx_bus_error *, void *userdata) {
        char ***l = static_cast<char ***>(userdata);
        if (int r = vx_bus_message_read_strv_extend(m, l); r < 0)
                return parse_error(r);
        strv_sort(*l);
        return 0;
}

int bus_map_job_id(vx_bus *, const char *, vx_bus_message *m, vx_bus_error *, void *userdata) {
        return vx_bus_message_read(m, "(uo)", static_cast<uint32_t *>(userdata), nullptr);
}

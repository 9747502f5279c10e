// What the bus fuzz targets share: a connection that builds and reads messages without a peer, one whose
// replies go to a socket the target empties, the input taken as a message, and input taken as lines of
// tab-separated fields.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "bus-message.h"
#include "log.h"
#include "vx-bus-private.h"

namespace fuzz {

// One running connection for the whole process; nothing is ever sent on it.
inline vx_bus *unconnected_bus() {
        static vx_bus *bus = [] {
                vx_bus *b;
                assert_se(vx_bus_new(&b) >= 0);
                b->state = BUS_RUNNING;
                return b;
        }();
        return bus;
}

// A running connection on one end of a socket pair; the target reads the other end, peer, dry after each
// input, so that replies never fill it.
struct ReplyingBus {
        vx_bus *bus;
        int peer;
};

inline ReplyingBus replying_bus() {
        int s[2];
        assert_se(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s) == 0);
        vx_bus *b;
        assert_se(vx_bus_new(&b) >= 0);
        b->input_fd = b->output_fd = s[0];
        b->state = BUS_RUNNING;
        return {b, s[1]};
}

inline void drain_replies(int peer) {
        char sink[65536];
        while (read(peer, sink, sizeof(sink)) > 0)
                ;
}

// The input parsed as one received message on bus; nullptr where it is not one.
inline vx_bus_message *message_from_input(vx_bus *bus, const uint8_t *data, size_t size) {
        void *buffer = malloc(size ?: 1);
        assert_se(buffer);
        if (size > 0)
                memcpy(buffer, data, size);
        vx_bus_message *m;
        if (bus_message_from_malloc(bus, buffer, size, nullptr, 0, nullptr, &m) < 0) {
                free(buffer);
                return nullptr;
        }
        return m;
}

// s cut at every sep; empty parts stay.
inline std::vector<std::string> split(std::string_view s, char sep) {
        std::vector<std::string> v;
        for (;;) {
                size_t e = s.find(sep);
                v.emplace_back(s.substr(0, e));
                if (e == std::string_view::npos)
                        return v;
                s.remove_prefix(e + 1);
        }
}

// Field i, "" past the end.
inline const char *field(const std::vector<std::string> &fields, size_t i) {
        return i < fields.size() ? fields[i].c_str() : "";
}

} // namespace fuzz

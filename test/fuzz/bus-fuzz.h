// What the bus fuzz targets share: a connection that builds and reads messages without a peer, and
// input taken as lines of tab-separated fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

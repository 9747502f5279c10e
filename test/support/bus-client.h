// A connection of our own to a test's private dbus-daemon, started and said Hello to.
#pragma once

#include <gtest/gtest.h>

#include "dbus-broker.h"
#include "vx-bus-private.h"

namespace vxtest {

inline OwnedBus connect_to(const DbusBroker &broker) {
        OwnedBus b;
        EXPECT_EQ(vx_bus_new(b.put()), 0);
        EXPECT_GE(vx_bus_set_address(b.get(), broker.address().c_str()), 0);
        EXPECT_EQ(vx_bus_set_bus_client(b.get(), 1), 0);
        EXPECT_GE(vx_bus_start(b.get()), 0);
        const char *unique;
        EXPECT_EQ(vx_bus_get_unique_name(b.get(), &unique), 0);
        return b;
}

} // namespace vxtest

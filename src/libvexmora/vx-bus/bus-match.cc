// The match tree: the walk over its nodes and releasing it.
#include "bus-match.h"

#include "log.h"
#include "string-table.h"
#include "string-util.h"

static const char *const message_type_table[_VX_BUS_MESSAGE_TYPE_MAX] = {
        nullptr, "method_call", "method_return", "error", "signal",
};

const char *bus_message_type_to_string(uint8_t type) {
        return type < _VX_BUS_MESSAGE_TYPE_MAX ? message_type_table[type] : nullptr;
}

int bus_message_type_from_string(const char *s, uint8_t *ret) {
        for (uint8_t t = VX_BUS_MESSAGE_METHOD_CALL; t < _VX_BUS_MESSAGE_TYPE_MAX; t++)
                if (streq(s, message_type_table[t])) {
                        *ret = t;
                        return 0;
                }
        return -EINVAL;
}

int bus_match_run(vx_bus *bus, BusMatchNode *node, vx_bus_message *m) {
        if (!node)
                return 0;

        switch (node->type) {
        case BUS_MATCH_ROOT:
        case BUS_MATCH_VALUE:
                // Each node runs its own siblings, so the first child stands for all of them.
                return bus_match_run(bus, node->child, m);
        default:
                // Rules cannot be registered yet: a tree has nothing but its root.
                assert_not_reached();
        }
}

void bus_match_free(BusMatchNode *node) {
        if (!node)
                return;
        assert_se(!node->child);
        assert_se(node->type == BUS_MATCH_ROOT);
}

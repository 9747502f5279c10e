// The match tree of a connection: its nodes and the walk that offers a message to its rules.
#pragma once

#include <stdint.h>

#include "macro.h"
#include "vexmora/vx-bus.h"

typedef enum BusMatchNodeType
    : int { BUS_MATCH_ROOT,
            BUS_MATCH_VALUE,
            BUS_MATCH_LEAF,
            _BUS_MATCH_NODE_TYPE_MAX = 266,
    } BusMatchNodeType;

struct BusMatchNode {
        BusMatchNodeType type;
        BusMatchNode *parent, *next, *prev, *child;
};

#ifdef __cplusplus
extern "C" {
#endif

// "method_call", "method_return", "error", "signal"; NULL for other values.
const char *bus_message_type_to_string(uint8_t type) _const_;
// -EINVAL for an unknown name.
int bus_message_type_from_string(const char *s, uint8_t *ret);

// Offers m to the rules below node: 0 when none took it, else the first non-zero outcome.
int bus_match_run(vx_bus *bus, BusMatchNode *node, vx_bus_message *m);
// Frees the subtree below node, and node itself unless it is the root. NULL is ignored.
void bus_match_free(BusMatchNode *node);

#ifdef __cplusplus
}
#endif

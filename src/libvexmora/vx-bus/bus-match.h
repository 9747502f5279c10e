// Match rules: their text, the connection's tree of rules and the walk that offers a message to it.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "hashmap.h"
#include "macro.h"
#include "vexmora/vx-bus.h"

typedef enum BusMatchNodeType
    : int { BUS_MATCH_ROOT,
            BUS_MATCH_VALUE,
            BUS_MATCH_LEAF,
            BUS_MATCH_SENDER,
            BUS_MATCH_MESSAGE_TYPE,
            BUS_MATCH_DESTINATION,
            BUS_MATCH_INTERFACE,
            BUS_MATCH_MEMBER,
            BUS_MATCH_PATH,
            BUS_MATCH_PATH_NAMESPACE,
            BUS_MATCH_ARG,
            BUS_MATCH_ARG_LAST = BUS_MATCH_ARG + 63,
            BUS_MATCH_ARG_PATH,
            BUS_MATCH_ARG_PATH_LAST = BUS_MATCH_ARG_PATH + 63,
            BUS_MATCH_ARG_NAMESPACE,
            BUS_MATCH_ARG_NAMESPACE_LAST = BUS_MATCH_ARG_NAMESPACE + 63,
            BUS_MATCH_ARG_HAS,
            BUS_MATCH_ARG_HAS_LAST = BUS_MATCH_ARG_HAS + 63,
            _BUS_MATCH_NODE_TYPE_MAX,
            _BUS_MATCH_NODE_TYPE_INVALID = -EINVAL,
    } BusMatchNodeType;

#define BUS_MATCH_IS_COMPARE(t) ((t) >= BUS_MATCH_SENDER && (t) < _BUS_MATCH_NODE_TYPE_MAX)

typedef enum BusMatchScope
    : int { BUS_MATCH_GENERIC,
            BUS_MATCH_LOCAL,
            BUS_MATCH_DRIVER,
    } BusMatchScope;

struct BusMatchNode;
struct BusNameOwner;

// The match payload of a slot: the leaf points here and this points back to the leaf.
struct BusMatchCallback {
        vx_bus_message_handler_t callback;
        vx_bus_message_handler_t install_callback;
        vx_bus_slot *install_slot; // the AddMatch call still waiting for its answer
        unsigned last_iteration;   // the dispatch serial of its last run
        uint64_t after;            // messages read up to this sequence number are not offered
        char *match_string;
        BusMatchNode *match_node;
        BusNameOwner *sender_owner; // the owner of the well-known name the rule's sender names
};

struct BusMatchNode {
        BusMatchNodeType type;
        BusMatchNode *parent, *next, *prev, *child;
        union {
                struct {
                        char *str;
                        uint8_t u8;
                } value;
                struct {
                        BusMatchCallback *callback;
                } leaf;
                struct {
                        Hashmap *children; // hashed compare nodes: value → value node
                } compare;
        };
};

struct BusMatchComponent {
        BusMatchNodeType type;
        uint8_t value_u8;
        char *value_str;
};

#ifdef __cplusplus
extern "C" {
#endif

// "method_call", "method_return", "error", "signal"; NULL for other values.
const char *bus_message_type_to_string(uint8_t type) _const_;
// -EINVAL for an unknown name.
int bus_message_type_from_string(const char *s, uint8_t *ret);

// The key name of t; the argument forms are written into buf. NULL for values out of range.
const char *bus_match_node_type_to_string(BusMatchNodeType t, char buf[], size_t l);
// The type of the key k of length n, or -EINVAL.
BusMatchNodeType bus_match_node_type_from_string(const char *k, size_t n);

// Splits a rule into its components, sorted by type. -EINVAL for a malformed rule; on failure
// nothing is handed out.
int bus_match_parse(const char *match, BusMatchComponent **ret_components, size_t *ret_n_components);
void bus_match_parse_free(BusMatchComponent *components, size_t n_components);
int match_component_compare(const BusMatchComponent *a, const BusMatchComponent *b) _pure_;
// The rule text of the components, unescaped; NULL when memory runs out.
char *bus_match_to_string(const BusMatchComponent *components, size_t n_components);
BusMatchScope bus_match_get_scope(const BusMatchComponent *components, size_t n_components) _pure_;

// Registers callback under root for the components: 1, or -ENOMEM with the tree unchanged.
int bus_match_add(BusMatchNode *root, const BusMatchComponent *components, size_t n_components,
                  BusMatchCallback *callback);
// 1 when callback's leaf was removed, 0 when it had none.
int bus_match_remove(BusMatchNode *root, BusMatchCallback *callback);

// Offers m to the rules below node: 0 when none took it, else the first non-zero outcome.
int bus_match_run(vx_bus *bus, BusMatchNode *node, vx_bus_message *m);
// Frees the subtree below node, and node itself unless it is the root. NULL is ignored.
void bus_match_free(BusMatchNode *node);
// Unlinks a childless node from its parent and frees it.
void bus_match_node_free(BusMatchNode *node);
void bus_match_dump(FILE *f, BusMatchNode *node, unsigned level);

#ifdef __cplusplus
}
#endif

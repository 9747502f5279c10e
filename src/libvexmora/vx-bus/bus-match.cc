// Match rules: parsing and printing them, the tree that shares their common prefixes, and the walk
// that runs every rule a received message satisfies.
#include "bus-match.h"

#include <stdlib.h>

#include <algorithm>
#include <string.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-internal.h"
#include "bus-message.h"
#include "bus-slot.h"
#include "hashmap.h"
#include "log.h"
#include "owned.h"
#include "string-util.h"
#include "strv.h"
#include "vx-bus-private.h"

// Indexed by the message type byte. Slot 0 is a null entry, so type 0 has no name, and a search by
// name has to start at VX_BUS_MESSAGE_METHOD_CALL to keep the null out of streq.
static const char *const message_type_table[_VX_BUS_MESSAGE_TYPE_MAX] = {
        nullptr, "method_call", "method_return", "error", "signal",
};

// The bound check keeps an out-of-range type byte from indexing past the table; it gives NULL, as
// type 0 does.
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

// Position must equal the BusMatchNodeType value, so a new key placed before BUS_MATCH_ARG needs
// its name inserted at the same index. The first three entries name structural nodes and appear in
// dumps, not in rules.
static const char *const node_type_table[BUS_MATCH_ARG] = {
        "root", "value", "leaf", "sender", "type", "destination", "interface", "member", "path", "path_namespace",
};

// Fixed names come straight from the table and leave buf untouched, so callers must use the
// returned pointer and not buf. The argument forms subtract their range's base: BUS_MATCH_ARG_PATH
// + 3 prints as "arg3path".
const char *bus_match_node_type_to_string(BusMatchNodeType t, char buf[], size_t l) {
        if (t >= 0 && t < BUS_MATCH_ARG)
                return node_type_table[t];
        if (t >= BUS_MATCH_ARG && t <= BUS_MATCH_ARG_LAST)
                snprintf(buf, l, "arg%i", t - BUS_MATCH_ARG);
        else if (t >= BUS_MATCH_ARG_PATH && t <= BUS_MATCH_ARG_PATH_LAST)
                snprintf(buf, l, "arg%ipath", t - BUS_MATCH_ARG_PATH);
        else if (t >= BUS_MATCH_ARG_NAMESPACE && t <= BUS_MATCH_ARG_NAMESPACE_LAST)
                snprintf(buf, l, "arg%inamespace", t - BUS_MATCH_ARG_NAMESPACE);
        else if (t >= BUS_MATCH_ARG_HAS && t <= BUS_MATCH_ARG_HAS_LAST)
                snprintf(buf, l, "arg%ihas", t - BUS_MATCH_ARG_HAS);
        else
                return nullptr;
        return buf;
}

BusMatchNodeType bus_match_node_type_from_string(const char *k, size_t n) {
        // The search starts at BUS_MATCH_SENDER so that "root", "value" and "leaf" are refused as
        // rule keys. k is not terminated at n, hence the length comparison before memcmp.
        for (int t = BUS_MATCH_SENDER; t < BUS_MATCH_ARG; t++)
                if (strlen(node_type_table[t]) == n && memcmp(k, node_type_table[t], n) == 0)
                        return static_cast<BusMatchNodeType>(t);

        // At least four characters are needed before k[3] may be read, as in the shortest form,
        // "arg0".
        if (n < 4 || memcmp(k, "arg", 3) != 0 || !ascii_isdigit(k[3]))
                return _BUS_MATCH_NODE_TYPE_INVALID;
        size_t i = 3;
        int arg = k[i++] - '0';
        if (i < n && ascii_isdigit(k[i])) {
                // A second digit after 0 is refused, so an argument index has a single spelling:
                // "arg7" is accepted and "arg07" is not.
                if (arg == 0)
                        return _BUS_MATCH_NODE_TYPE_INVALID;
                arg = arg * 10 + (k[i++] - '0');
                // Each argument range holds 64 types; a larger index would run into the next
                // range, where "arg64" would become the type of "arg0path".
                if (arg > 63)
                        return _BUS_MATCH_NODE_TYPE_INVALID;
        }

        static const struct {
                const char *suffix;
                BusMatchNodeType base;
        } forms[] = {
                {"", BUS_MATCH_ARG},
                {"path", BUS_MATCH_ARG_PATH},
                {"namespace", BUS_MATCH_ARG_NAMESPACE},
                {"has", BUS_MATCH_ARG_HAS},
        };
        // What follows the digits must equal a suffix exactly. For "arg12path", arg is 12, i is 5
        // and the remaining 4 characters match "path", giving BUS_MATCH_ARG_PATH + 12. For
        // "arg123" the leftover "3" matches nothing and the key is invalid.
        for (const auto &f : forms)
                if (n - i == strlen(f.suffix) && memcmp(k + i, f.suffix, n - i) == 0)
                        return static_cast<BusMatchNodeType>(f.base + arg);
        return _BUS_MATCH_NODE_TYPE_INVALID;
}

int match_component_compare(const BusMatchComponent *a, const BusMatchComponent *b) {
        // Gives -1, 0 or 1 without subtracting the enum values. Components of equal type compare
        // equal whatever their values.
        return (a->type > b->type) - (a->type < b->type);
}

void bus_match_parse_free(BusMatchComponent *components, size_t n_components) {
        for (size_t i = 0; i < n_components; i++)
                free(components[i].value_str);
        free(components);
}

// Reads the value starting at *p, unquoting and unescaping it; *p ends behind it.
static int parse_value(const char **p, char **ret) {
        // The first character decides the mode. With 'a,b' the comma belongs to the value; with
        // a,b the value ends at the comma. A space after the equals sign counts as the start of an
        // unquoted value, so a quote behind it is plain text.
        const char *q = *p;
        bool quoted = *q == '\'';
        if (quoted)
                q++;

        // Unquoting only shortens the text.
        OwnedStr value{static_cast<char *>(malloc(strlen(q) + 1))};
        if (!value)
                return -ENOMEM;
        size_t n = 0;
        for (;;) {
                if (*q == 0) {
                        // The text ran out before the closing quote. Without an opening quote the
                        // end of the text is a normal end of the value.
                        if (quoted)
                                return -EINVAL;
                        break;
                }
                // Tested before the quote and the comma, so an escaped one of either is copied as
                // text: 'it\'s' yields it's. This holds in unquoted values too.
                if (*q == '\\') {
                        q++;
                        if (*q == 0)
                                continue; // a trailing backslash is dropped
                        value.get()[n++] = *q++;
                        continue;
                }
                // Stops right behind the closing quote without looking further; the caller checks
                // that a comma or the end follows.
                if (quoted && *q == '\'') {
                        q++;
                        break;
                }
                if (!quoted && *q == ',')
                        break;
                value.get()[n++] = *q++;
        }
        value.get()[n] = 0;

        *ret = TAKE_PTR(value);
        *p = q;
        return 0;
}

// Reads key, equals sign and value in turn, then sorts and looks for repeated keys. An empty rule
// succeeds with a NULL array and a count of 0.
int bus_match_parse(const char *match, BusMatchComponent **ret_components, size_t *ret_n_components) {
        assert_se(match);
        assert_se(ret_components);
        assert_se(ret_n_components);

        BusMatchComponent *components = nullptr;
        size_t n = 0;
        // Captures by reference, so it frees whatever components and n are at the time of a
        // failure. Both must therefore stay in step while the array grows.
        ScopeGuard free_components{[&] { bus_match_parse_free(components, n); }};

        const char *p = match;
        while (*p != 0) {
                // Spaces are skipped in front of a key and nowhere else. One before the equals
                // sign becomes part of the key, which then is not recognised.
                p += strspn(p, " ");
                const char *eq = strchr(p, '=');
                if (!eq)
                        return -EINVAL;
                BusMatchNodeType t = bus_match_node_type_from_string(p, eq - p);
                if (t < 0)
                        return -EINVAL;

                p = eq + 1;
                OwnedStr value;
                if (int r = parse_value(&p, value.put()); r < 0)
                        return r;

                uint8_t u8 = 0;
                // The type's value is kept as a number and its text is released, so this component
                // carries a NULL value_str. Code that reads components has to look at the type
                // first.
                if (t == BUS_MATCH_MESSAGE_TYPE) {
                        int r = bus_message_type_from_string(value.get(), &u8);
                        value.reset();
                        if (r < 0)
                                return r;
                }

                auto grown = static_cast<BusMatchComponent *>(reallocarray(components, n + 1, sizeof(*components)));
                if (!grown)
                        return -ENOMEM;
                // Stored before anything else can fail, because reallocarray has already given up
                // the old block and the guard must not free that one.
                components = grown;
                components[n++] = BusMatchComponent{t, u8, TAKE_PTR(value)};

                if (*p == 0)
                        break;
                if (*p != ',')
                        return -EINVAL;
                // When the comma was the last character the loop condition ends the parse, so one
                // trailing comma is accepted.
                p++;
        }

        // A fixed order makes rules with the same keys take the same path through the tree
        // whatever order they were written in, which lets them share nodes. It also puts repeated
        // keys side by side for the check below.
        std::sort(components, components + n,
                  [](const BusMatchComponent &a, const BusMatchComponent &b) { return a.type < b.type; });
        for (size_t i = 1; i < n; i++)
                if (components[i].type == components[i - 1].type)
                        return -EINVAL;

        // From here the caller owns the array and its strings and releases them with
        // bus_match_parse_free.
        free_components.disarm();
        *ret_components = components;
        *ret_n_components = n;
        return 0;
}

char *bus_match_to_string(const BusMatchComponent *components, size_t n_components) {
        // Starting from an allocated empty string gives zero components an empty text and not
        // NULL. If this allocation fails, the loop is skipped and NULL is returned.
        OwnedStr s{strdup("")};
        for (size_t i = 0; s && i < n_components; i++) {
                char buf[32];
                // Type components have no string, so their name is looked up from the byte. A
                // sender of :1.5 and a member of Changed print as sender=':1.5',member='Changed'.
                const char *value = components[i].type == BUS_MATCH_MESSAGE_TYPE
                                            ? bus_message_type_to_string(components[i].value_u8)
                                            : components[i].value_str;
                if (!strextend(inout(s), i > 0 ? "," : "",
                               bus_match_node_type_to_string(components[i].type, buf, sizeof(buf)), "='",
                               strempty(value), "'"))
                        return nullptr;
        }
        return TAKE_PTR(s);
}

BusMatchScope bus_match_get_scope(const BusMatchComponent *components, size_t n_components) {
        if (n_components == 0)
                return BUS_MATCH_GENERIC;

        // The driver's name is only noted, not returned at once, because a later component may
        // still make the rule local. A rule with the driver as sender and the Local path is
        // BUS_MATCH_LOCAL.
        bool driver = false;
        for (size_t i = 0; i < n_components; i++) {
                const BusMatchComponent *c = &components[i];
                if (IN_SET(c->type, BUS_MATCH_SENDER, BUS_MATCH_INTERFACE) &&
                    streq_ptr(c->value_str, "org.freedesktop.DBus.Local"))
                        return BUS_MATCH_LOCAL;
                if (c->type == BUS_MATCH_PATH && streq_ptr(c->value_str, "/org/freedesktop/DBus/Local"))
                        return BUS_MATCH_LOCAL;
                if (c->type == BUS_MATCH_SENDER && streq_ptr(c->value_str, "org.freedesktop.DBus"))
                        driver = true;
        }
        return driver ? BUS_MATCH_DRIVER : BUS_MATCH_GENERIC;
}

// True for keys that match by plain equality, whose value nodes live in the compare node's
// hashmap. The others (sender, path_namespace, argNpath and argNnamespace) need a test per value,
// so their value nodes form the child list. Adding, freeing and running must agree on this, so a
// change here moves where nodes are stored.
static bool node_type_is_hashed(BusMatchNodeType t) {
        return IN_SET(t, BUS_MATCH_MESSAGE_TYPE, BUS_MATCH_DESTINATION, BUS_MATCH_INTERFACE, BUS_MATCH_MEMBER,
                      BUS_MATCH_PATH) ||
               (t >= BUS_MATCH_ARG && t <= BUS_MATCH_ARG_LAST) ||
               (t >= BUS_MATCH_ARG_HAS && t <= BUS_MATCH_ARG_HAS_LAST);
}

// The "type" table is keyed by the type byte itself, every other one by the value string.
static const void *value_key(BusMatchNodeType t, uint8_t u8, const char *str) {
        return t == BUS_MATCH_MESSAGE_TYPE ? UINT_TO_PTR(u8) : str;
}

static void node_link(BusMatchNode *node, BusMatchNode *parent) {
        node->parent = parent;
        node->prev = nullptr;
        // New nodes go to the front, so among siblings the most recently added one runs first.
        node->next = parent->child;
        if (parent->child)
                parent->child->prev = node;
        parent->child = node;
}

// Takes a node out of whichever container holds it and then frees what it owns. A compare node
// must have an empty hashmap as well as no children.
void bus_match_node_free(BusMatchNode *node) {
        assert_se(node);
        assert_se(node->parent);
        assert_se(!node->child);
        assert_se(node->type != BUS_MATCH_ROOT);

        BusMatchNode *parent = node->parent;
        // A value below a hashed compare node sits in the map and not in the sibling list. The
        // lookup key is the node's own string, so the removal has to come before that string is
        // freed.
        if (node->type == BUS_MATCH_VALUE && parent->type != BUS_MATCH_ROOT && node_type_is_hashed(parent->type))
                assert_se(hashmap_remove(parent->compare.children,
                                         value_key(parent->type, node->value.u8, node->value.str)) == node);
        else {
                if (node->prev)
                        node->prev->next = node->next;
                else if (parent->child == node)
                        parent->child = node->next;
                if (node->next)
                        node->next->prev = node->prev;
        }

        if (node->type == BUS_MATCH_VALUE)
                free(node->value.str);
        else if (node->type == BUS_MATCH_LEAF) {
                // Clears the back pointer so that the callback, which outlives its leaf, does not
                // point at freed memory. bus_match_remove has already cut this link when it gets
                // here.
                if (node->leaf.callback)
                        node->leaf.callback->match_node = nullptr;
        } else if (BUS_MATCH_IS_COMPARE(node->type)) {
                assert_se(hashmap_isempty(node->compare.children));
                hashmap_free(node->compare.children);
        }
        free(node);
}

static bool node_is_empty(BusMatchNode *node) {
        // Values of a compare node may be in the child list or in the hashmap, so both have to be
        // looked at.
        if (node->child)
                return false;
        return !(BUS_MATCH_IS_COMPARE(node->type) && !hashmap_isempty(node->compare.children));
}

// Frees the empty nodes from node upwards, up to the root.
static void prune_upwards(BusMatchNode *node) {
        // Stops at the first node that something else still uses. If two rules share sender and
        // differ in member, removing one frees its leaf, member value and, if now empty, member
        // compare node, but leaves the sender nodes.
        while (node && node->type != BUS_MATCH_ROOT && node_is_empty(node)) {
                BusMatchNode *parent = node->parent;
                bus_match_node_free(node);
                node = parent;
        }
}

static const HashOps *compare_hash_ops(BusMatchNodeType t) {
        // Message types are stored as numbers cast to pointers, which string hashing would try to
        // dereference.
        return t == BUS_MATCH_MESSAGE_TYPE ? &trivial_hash_ops : &string_hash_ops;
}

// The compare node of type t below parent, made when there is none. NULL when memory runs out,
// with nothing of it left.
static BusMatchNode *compare_node_get(BusMatchNode *parent, BusMatchNodeType t) {
        for (BusMatchNode *compare = parent->child; compare; compare = compare->next)
                if (compare->type == t)
                        return compare;

        // The map is made before the node and held by an owner, so a failed calloc releases it.
        // Unhashed types keep a NULL map.
        OwnedHashmap children;
        if (node_type_is_hashed(t)) {
                children.reset(hashmap_new(compare_hash_ops(t)));
                if (!children)
                        return nullptr;
        }
        auto compare = static_cast<BusMatchNode *>(calloc(1, sizeof(BusMatchNode)));
        if (!compare)
                return nullptr;
        compare->type = t;
        compare->compare.children = TAKE_PTR(children);
        node_link(compare, parent);
        return compare;
}

// The value node of c below compare, made when there is none. NULL when memory runs out, with
// nothing of it left.
static BusMatchNode *value_node_get(BusMatchNode *compare, const BusMatchComponent *c) {
        bool hashed = node_type_is_hashed(c->type);
        if (hashed) {
                if (auto value = static_cast<BusMatchNode *>(
                            hashmap_get(compare->compare.children, value_key(c->type, c->value_u8, c->value_str))))
                        return value;
        } else
                for (BusMatchNode *value = compare->child; value; value = value->next)
                        if (streq_ptr(value->value.str, c->value_str))
                                return value;

        Owned<BusMatchNode, free> value{static_cast<BusMatchNode *>(calloc(1, sizeof(BusMatchNode)))};
        if (!value)
                return nullptr;
        OwnedStr str{c->value_str ? strdup(c->value_str) : nullptr};
        if (c->value_str && !str)
                return nullptr;
        value->type = BUS_MATCH_VALUE;
        value->value.u8 = c->value_u8;
        if (hashed) {
                // Set by hand because this node skips node_link. Freeing the node later finds its
                // map through parent.
                value->parent = compare;
                if (hashmap_put(compare->compare.children, value_key(c->type, c->value_u8, str.get()), value.get()) < 0)
                        return nullptr;
        } else
                node_link(value.get(), compare);
        // Ownership of the string moves to the node only after the insertion has succeeded; until
        // then an early return frees both.
        value->value.str = TAKE_PTR(str);
        return TAKE_PTR(value);
}

// Walks down one compare node and one value node per component, reusing those that exist, and
// hangs the leaf below the last value. With no components the leaf hangs directly below the root
// and matches every message.
int bus_match_add(BusMatchNode *root, const BusMatchComponent *components, size_t n_components,
                  BusMatchCallback *callback) {
        assert_se(root);
        assert_se(callback);

        // The deepest node so far: on failure it and the parents it leaves empty go again.
        BusMatchNode *current = root;
        ScopeGuard prune{[&] { prune_upwards(current); }};
        for (size_t i = 0; i < n_components; i++) {
                BusMatchNode *compare = compare_node_get(current, components[i].type);
                if (!compare)
                        return -ENOMEM;
                // Moved on before the value lookup, so that a compare node just created is pruned
                // if that lookup fails.
                current = compare;
                BusMatchNode *value = value_node_get(compare, &components[i]);
                if (!value)
                        return -ENOMEM;
                current = value;
        }

        auto leaf = static_cast<BusMatchNode *>(calloc(1, sizeof(BusMatchNode)));
        if (!leaf)
                return -ENOMEM;
        // Nothing after this point can fail, and the path is about to hold a leaf.
        prune.disarm();
        leaf->type = BUS_MATCH_LEAF;
        leaf->leaf.callback = callback;
        node_link(leaf, current);
        callback->match_node = leaf;
        return 1;
}

// Finds the leaf through the callback's back pointer, so no search of the tree or copy of the rule
// is needed. A second call finds no leaf and returns 0.
int bus_match_remove(BusMatchNode *root, BusMatchCallback *callback) {
        assert_se(root);
        assert_se(callback);

        BusMatchNode *leaf = callback->match_node;
        if (!leaf)
                return 0;
        assert_se(leaf->type == BUS_MATCH_LEAF);

        callback->match_node = nullptr;
        leaf->leaf.callback = nullptr;
        // Saved because the leaf is gone by the time pruning starts from its parent.
        BusMatchNode *parent = leaf->parent;
        bus_match_node_free(leaf);
        prune_upwards(parent);
        return 1;
}

void bus_match_free(BusMatchNode *node) {
        if (!node)
                return;

        // Ends because freeing a child also unlinks it, which moves node->child on to the next.
        // The hashmap loop below relies on the same thing.
        while (BusMatchNode *c = node->child)
                bus_match_free(c);
        if (BUS_MATCH_IS_COMPARE(node->type))
                while (auto v = static_cast<BusMatchNode *>(hashmap_first(node->compare.children)))
                        bus_match_free(v);

        // The root has no parent to be unlinked from and its memory is left to the caller, so an
        // emptied root can be used again.
        if (node->type != BUS_MATCH_ROOT)
                bus_match_node_free(node);
}

// Whether the unique name sender owns the well-known name a rule asks for. The broker does not say
// under which of its names a peer sent something, and any peer can send a signal to us directly,
// so only what the connection learnt from the driver about the name counts. The driver's own name
// is never followed: the driver signs its messages with it.
static bool sender_owns(vx_bus *bus, const char *name, const char *sender) {
        // Without a connection there is no record of name owners, so ownership cannot be shown.
        if (!bus)
                return false;
        auto o = static_cast<BusNameOwner *>(hashmap_get(bus->name_owners, name));
        return o && streq_ptr(o->owner, sender);
}

static bool value_node_test(vx_bus *bus, BusMatchNode *node, BusMatchNodeType parent_type, const char *value,
                            vx_bus_message *m) {
        assert_se(node->type == BUS_MATCH_VALUE);

        switch (parent_type) {
        case BUS_MATCH_SENDER: {
                if (streq_ptr(node->value.str, value))
                        return true;
                // When the message carries its sender's well-known names, that list decides alone
                // and the connection's own record is not asked.
                if (m->creds.mask & VX_BUS_CREDS_WELL_KNOWN_NAMES)
                        return strv_contains(m->creds.well_known_names, node->value.str);
                // The last resort applies when the rule gives a well-known name and the message
                // has a unique one. A rule for org.example.Foo accepts a message from :1.5 if
                // name_owners lists :1.5 as the owner.
                return node->value.str && node->value.str[0] != ':' && value && value[0] == ':' &&
                       sender_owns(bus, node->value.str, value);
        }
        case BUS_MATCH_PATH_NAMESPACE:
                return path_simple_pattern(node->value.str, value);
        default:
                if (parent_type >= BUS_MATCH_ARG_PATH && parent_type <= BUS_MATCH_ARG_PATH_LAST)
                        return value && path_complex_pattern(node->value.str, value);
                if (parent_type >= BUS_MATCH_ARG_NAMESPACE && parent_type <= BUS_MATCH_ARG_NAMESPACE_LAST)
                        return value && namespace_simple_pattern(node->value.str, value);
                // Hashed types are answered by a map lookup in run_compare and must not come here.
                assert_not_reached();
        }
}

static int run_leaf(vx_bus *bus, BusMatchNode *node, vx_bus_message *m) {
        BusMatchCallback *c = node->leaf.callback;
        if (bus) {
                // Skips a rule whose AddMatch is still unanswered, a message read too early (with
                // after at 7, number 8 is the first one offered), and a rule that already ran in
                // this dispatch. The last test keeps a walk restarted from the root from calling a
                // handler twice.
                if (c->install_slot || m->read_seq <= c->after || c->last_iteration == bus->dispatch_serial)
                        return 0;
                c->last_iteration = bus->dispatch_serial;
        }

        // An earlier handler or an argument lookup may have moved the read position, so each
        // handler starts at the beginning of the message.
        if (int r = vx_bus_message_rewind(m, true); r < 0)
                return r;
        if (!c->callback)
                return 0;

        vx_bus_slot *slot = bus_slot_from_match(c);
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        int r;
        if (bus) {
                // The extra reference keeps the slot alive while its handler runs, even if the
                // handler drops it. Neither the leaf nor c is touched after the call, since the
                // handler may have removed the rule.
                bus->current_slot = vx_bus_slot_ref(slot);
                bus->current_handler = c->callback;
                bus->current_userdata = slot->userdata;
        }
        r = c->callback(m, slot->userdata, &error);
        if (bus) {
                bus->current_userdata = nullptr;
                bus->current_handler = nullptr;
                bus->current_slot = vx_bus_slot_unref(bus->current_slot);
        }
        return bus_maybe_reply_error(m, r, &error);
}

// Picks the message field that belongs to this node's type, then finds the matching values by map
// lookup or by testing them in turn. A lookup that finds nothing passes NULL to bus_match_run,
// which returns 0.
static int run_compare(vx_bus *bus, BusMatchNode *node, vx_bus_message *m) {
        BusMatchNodeType t = node->type;
        const char *test_str = nullptr;
        OwnedStrv test_strv;
        int r = 0;

        switch (t) {
        case BUS_MATCH_SENDER:
                test_str = m->sender;
                break;
        case BUS_MATCH_MESSAGE_TYPE:
                break;
        case BUS_MATCH_DESTINATION:
                test_str = m->destination;
                break;
        case BUS_MATCH_INTERFACE:
                test_str = m->interface;
                break;
        case BUS_MATCH_MEMBER:
                test_str = m->member;
                break;
        case BUS_MATCH_PATH:
        case BUS_MATCH_PATH_NAMESPACE:
                test_str = m->path;
                break;
        default:
                if (t >= BUS_MATCH_ARG && t <= BUS_MATCH_ARG_LAST)
                        (void) bus_message_get_arg(m, t - BUS_MATCH_ARG, &test_str);
                else if (t >= BUS_MATCH_ARG_PATH && t <= BUS_MATCH_ARG_PATH_LAST)
                        (void) bus_message_get_arg(m, t - BUS_MATCH_ARG_PATH, &test_str);
                else if (t >= BUS_MATCH_ARG_NAMESPACE && t <= BUS_MATCH_ARG_NAMESPACE_LAST)
                        (void) bus_message_get_arg(m, t - BUS_MATCH_ARG_NAMESPACE, &test_str);
                else if (t >= BUS_MATCH_ARG_HAS && t <= BUS_MATCH_ARG_HAS_LAST)
                        (void) bus_message_get_arg_strv(m, t - BUS_MATCH_ARG_HAS, test_strv.put());
                break;
        }

        if (node_type_is_hashed(t)) {
                if (t == BUS_MATCH_MESSAGE_TYPE)
                        r = bus_match_run(bus,
                                          static_cast<BusMatchNode *>(
                                                  hashmap_get(node->compare.children, UINT_TO_PTR(m->header->type))),
                                          m);
                else if (test_strv) {
                        // An argNhas rule matches if any element of the array equals its value, so
                        // every element is looked up. For elements a and b, a rule asking for b is
                        // found on the second pass.
                        for (char **s = test_strv.get(); *s; s++) {
                                r = bus_match_run(
                                        bus, static_cast<BusMatchNode *>(hashmap_get(node->compare.children, *s)), m);
                                // Checked before the next lookup because a handler that changed
                                // the tree may have caused this compare node to be freed.
                                if (r != 0 || (bus && bus->matches_changed))
                                        break;
                        }
                } else if (test_str)
                        r = bus_match_run(
                                bus, static_cast<BusMatchNode *>(hashmap_get(node->compare.children, test_str)), m);
        } else
                for (BusMatchNode *v = node->child; v; v = v->next) {
                        if (!value_node_test(bus, v, t, test_str, m))
                                continue;
                        r = bus_match_run(bus, v, m);
                        if (r != 0 || (bus && bus->matches_changed))
                                break;
                }
        return r;
}

int bus_match_run(vx_bus *bus, BusMatchNode *node, vx_bus_message *m) {
        // Each node runs its own siblings; a callback that changed the tree ends the walk, which
        // processing then starts again from the root.
        for (; node; node = node->next) {
                if (bus && bus->matches_changed)
                        return 0;

                int r;
                switch (node->type) {
                case BUS_MATCH_ROOT:
                case BUS_MATCH_VALUE:
                        // Returns without going on to the siblings: those are alternative values,
                        // which run_compare has to test one by one before entering them.
                        return bus_match_run(bus, node->child, m);
                case BUS_MATCH_LEAF:
                        r = run_leaf(bus, node, m);
                        break;
                default:
                        assert_se(BUS_MATCH_IS_COMPARE(node->type));
                        r = run_compare(bus, node, m);
                        break;
                }
                if (r != 0)
                        return r;
                // Must come before node->next is read, as the node may no longer exist after a
                // change. Returning 0 tells the caller that no handler took the message.
                if (bus && bus->matches_changed)
                        return 0;
        }
        return 0;
}

void bus_match_dump(FILE *f, BusMatchNode *node, unsigned level) {
        if (!node)
                return;

        char buf[32];
        // The width argument pads an empty string to two spaces per level, so level 2 is indented
        // by four.
        fprintf(f, "%*s[%s]", static_cast<int>(2 * level), "",
                bus_match_node_type_to_string(node->type, buf, sizeof(buf)));
        if (node->type == BUS_MATCH_VALUE) {
                if (node->parent && node->parent->type == BUS_MATCH_MESSAGE_TYPE)
                        fprintf(f, " <%u>\n", node->value.u8);
                else
                        fprintf(f, " <%s>\n", strempty(node->value.str));
        } else if (node->type == BUS_MATCH_ROOT)
                fputs(" root\n", f);
        else if (node->type == BUS_MATCH_LEAF) {
                BusMatchCallback *c = node->leaf.callback;
                fprintf(f, " %p/%p\n", reinterpret_cast<void *>(c->callback), bus_slot_from_match(c)->userdata);
        } else
                fputc('\n', f);

        // Hashed values are reached through the map and the rest through the child list below. A
        // compare node fills just one of the two, so nothing is printed twice.
        if (BUS_MATCH_IS_COMPARE(node->type)) {
                Iterator i = ITERATOR_FIRST;
                void *v;
                while (hashmap_iterate(node->compare.children, &i, &v, nullptr))
                        bus_match_dump(f, static_cast<BusMatchNode *>(v), level + 1);
        }
        for (BusMatchNode *c = node->child; c; c = c->next)
                bus_match_dump(f, c, level + 1);
}

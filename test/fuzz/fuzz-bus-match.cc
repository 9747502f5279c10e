// Fuzz target for match rule texts: what parses is sorted with each key once, prints, scopes, and
// leaves a tree that holds it empty again once it is removed.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus-match.h"
#include "log.h"

// The input is cut at its first NUL, since the parser takes a C string, and whatever parses goes
// through the printer, the scope and a tree built on the stack.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string s(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

        BusMatchComponent *c = nullptr;
        size_t n = 0;
        int r = bus_match_parse(s.c_str(), &c, &n);
        assert_se(r == 0 || r == -EINVAL);
        if (r < 0) {
                // A refused text must leave no array behind, because this path returns without
                // freeing one.
                assert_se(!c);
                return 0;
        }

        for (size_t i = 0; i < n; i++) {
                assert_se(BUS_MATCH_IS_COMPARE(c[i].type));
                // Strictly less, so one comparison proves both the order and that no type occurs
                // twice.
                assert_se(i == 0 || c[i - 1].type < c[i].type);
                assert_se((c[i].type == BUS_MATCH_MESSAGE_TYPE) == !c[i].value_str);
        }
        char *text = bus_match_to_string(c, n);
        assert_se(text);
        assert_se((n == 0) == (*text == 0));
        free(text);
        BusMatchScope scope = bus_match_get_scope(c, n);
        assert_se(scope >= BUS_MATCH_GENERIC && scope <= BUS_MATCH_DRIVER);

        BusMatchNode root = {};
        root.type = BUS_MATCH_ROOT;
        BusMatchCallback a = {}, b = {};
        // The same components go in twice: both callbacks must end up under one parent, and the
        // tree may only be empty after the second removal.
        assert_se(bus_match_add(&root, c, n, &a) == 1);
        assert_se(bus_match_add(&root, c, n, &b) == 1);
        assert_se(a.match_node && b.match_node && a.match_node->parent == b.match_node->parent);
        assert_se(bus_match_remove(&root, &a) == 1);
        assert_se(bus_match_remove(&root, &b) == 1);
        assert_se(!root.child);
        bus_match_free(&root);

        bus_match_parse_free(c, n);
        return 0;
}

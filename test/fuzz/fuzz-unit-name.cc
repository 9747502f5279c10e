// Fuzz target for unit names from user input: validity, taking apart, escaping, mangling, bus paths and the
// cgroup names of slices.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "unit-def.h"
#include "unit-name.h"

// Every valid name can be taken apart and rebuilt; escaping and bus paths come back to what went in; mangling
// keeps valid names and otherwise gives a valid one or fails; a path's name gives the path back unless hashed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string s(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
        const char *n = s.c_str();

        if (unit_name_is_valid(n, UNIT_NAME_ANY)) {
                OwnedStr prefix, instance, pi;
                assert_se(unit_name_to_prefix(n, prefix.put()) == 0 && unit_prefix_is_valid(prefix.get()));
                int form = unit_name_to_instance(n, instance.put());
                assert_se(unit_name_is_valid(n, UnitNameFlags(form)));
                assert_se(unit_name_to_prefix_and_instance(n, pi.put()) == 0);
                UnitType t = unit_name_to_type(n);
                assert_se(t >= 0);
                // A template rebuilds as its plain name.
                OwnedStr rebuilt;
                assert_se(unit_name_build_from_type(prefix.get(), form == UNIT_NAME_INSTANCE ? instance.get() : nullptr,
                                                    t, rebuilt.put()) == 0);
                assert_se(form == UNIT_NAME_TEMPLATE || strcmp(rebuilt.get(), n) == 0);
                if (slice_name_is_valid(n)) {
                        OwnedStr parent, cg;
                        assert_se(slice_build_parent_slice(n, parent.put()) >= 0);
                        assert_se(!parent || slice_name_is_valid(parent.get()));
                        // Only a name too long for its escaped form in the cgroup tree fails.
                        int r = cg_slice_to_path(n, cg.put());
                        assert_se(r == 0 || (r == -EINVAL && strlen(n) >= UNIT_NAME_MAX - 2));
                }
        }

        OwnedStr e{unit_name_escape(n)}, u;
        assert_se(e && unit_name_unescape(e.get(), u.put()) == 0 && strcmp(u.get(), n) == 0);

        OwnedStr path;
        if (unit_name_path_unescape(n, path.put()) == 0) {
                assert_se(path_is_absolute(path.get()) && path_is_normalized(path.get()));
                OwnedStr escaped, again;
                assert_se(unit_name_path_escape(path.get(), escaped.put()) == 0);
                assert_se(unit_name_path_unescape(escaped.get(), again.put()) == 0);
                assert_se(strcmp(again.get(), path.get()) == 0);
        }

        OwnedStr from;
        if (unit_name_from_path(n, ".mount", from.put()) == 0) {
                assert_se(unit_name_is_valid(from.get(), UNIT_NAME_PLAIN) && strlen(from.get()) < UNIT_NAME_MAX);
                OwnedStr back;
                int r = unit_name_to_path(from.get(), back.put());
                assert_se(r == 0 || (r == -ENAMETOOLONG && unit_name_is_hashed(from.get())));
        }

        for (UnitNameMangle flags : {UnitNameMangle(0), UNIT_NAME_MANGLE_KEEP_GLOB}) {
                OwnedStr m;
                int r = unit_name_mangle_with_suffix(n, nullptr, flags, ".service", m.put());
                assert_se(r == 0 || r == 1 || r == -EINVAL);
                if (r == 0)
                        assert_se(strcmp(m.get(), n) == 0);
                if (r >= 0 && !(flags & UNIT_NAME_MANGLE_KEEP_GLOB))
                        assert_se(unit_name_is_valid(m.get(), UNIT_NAME_ANY));
        }

        OwnedStr bus{unit_dbus_path_from_name(n)}, name;
        assert_se(bus && unit_name_from_dbus_path(bus.get(), name.put()) == 0 && strcmp(name.get(), n) == 0);

        OwnedStr cg;
        if (cg_escape(n, cg.put()) == 0)
                assert_se(strcmp(cg_unescape(cg.get()), n) == 0);
        return 0;
}

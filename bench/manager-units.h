// A minimal test-run manager with one unit type and the names of n units to make, for the manager's
// benchmarks.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "manager.h"
#include "unit.h"

// Loads without a file, is never active and may always go.
inline const UnitVTable trivial_unit_vtable = {
        .object_size = sizeof(Unit),
        .load =
                [](Unit *u) {
                        u->load_state = UNIT_LOADED;
                        return 0;
                },
        .active_state = [](Unit *) { return UNIT_INACTIVE; },
        .can_fail = true,
};

struct ManagerUnits {
        Manager *m = nullptr;
        std::vector<std::string> names; // "unit-<i>.service"

        ManagerUnits(const UnitVTable *service_vtable, int n) {
                unit_vtable[UNIT_SERVICE] = service_vtable;
                if (manager_new(RUNTIME_SCOPE_SYSTEM,
                                ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                &m) < 0)
                        abort();
                for (int i = 0; i < n; i++)
                        names.push_back("unit-" + std::to_string(i) + ".service");
        }
        ~ManagerUnits() { manager_free(m); }
        ManagerUnits(const ManagerUnits &) = delete;
        ManagerUnits &operator=(const ManagerUnits &) = delete;
};

// What the targets that make units share: an empty scratch unit directory as the only search path, and a
// test-run manager reading it, so that nothing of the machine's units is read.
#pragma once

#include <stdlib.h>

#include "log.h"
#include "manager.h"
#include "path-lookup.h"
#include "unit.h"
#include "scratch-dir.h"

namespace fuzz {

// The unit directory, the only one the managers made by new_unit_manager() read.
struct ScratchUnitDir : ScratchDir {
        explicit ScratchUnitDir(const char *name) : ScratchDir(name) {
                assert_se(setenv("VEXMORA_UNIT_PATH", dir.c_str(), 1) == 0);
        }
};

// A minimal test-run manager without an executor.
inline Manager *new_test_manager() {
        Manager *m = nullptr;
        assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                              &m) == 0);
        return m;
}

// A minimal test-run manager whose search path is the scratch directory.
inline Manager *new_unit_manager() {
        Manager *m = new_test_manager();
        assert_se(lookup_paths_init(&m->lookup_paths, RUNTIME_SCOPE_SYSTEM, LOOKUP_PATHS_EXCLUDE_GENERATED, nullptr) ==
                  0);
        return m;
}

// The manager of a whole run, for the targets that only load units: making one for each input took most of
// the input's time. Each input starts from it empty and leaves it so (free_units()).
inline Manager *run_manager() {
        static Manager *m = new_unit_manager();
        return m;
}

// Frees every unit of m, aliases and all.
inline void free_units(Manager *m) {
        while (Unit *u = static_cast<Unit *>(hashmap_first(m->units)))
                unit_free(u);
}

} // namespace fuzz

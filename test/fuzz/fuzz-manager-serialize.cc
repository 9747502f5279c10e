// Fuzz target for the serialized state a manager reads from its previous instance: the manager section, unit
// sections and the jobs inside them, read into a fresh test-run manager and written out again.
#include <stdint.h>
#include <stdio.h>

#include "log.h"
#include "manager.h"
#include "serialize-fuzz.h"
#include "unit-fuzz.h"

namespace {

const UnitVTable fuzz_vtable = {
        .object_size = sizeof(Unit),
        .load =
                [](Unit *u) {
                        u->load_state = UNIT_LOADED;
                        return 0;
                },
        .serialize = [](Unit *, FILE *, FDSet *) { return 0; },
        .deserialize_item = [](Unit *, const char *, const char *, FDSet *) { return 0; },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        unit_vtable[UNIT_SERVICE] = &fuzz_vtable;

        Manager *m = fuzz::new_test_manager();
        Owned<Manager, manager_free> owned{m};
        fuzz::deserialize_and_serialize(m, "", data, size, 3);
        return 0;
}

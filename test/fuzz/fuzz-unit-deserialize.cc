// Fuzz target for the unit types' own readers of the serialized state: the input is the unit sections of
// a state stream (a unit's name on a line, its key=value lines, an empty line), read by a fresh test-run
// manager with the real unit types, each section by its unit's type, and written out again.
#include <stdint.h>

#include "log.h"
#include "manager.h"
#include "plain-schedule.h"
#include "serialize-fuzz.h"
#include "unit-fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        static fuzz::ScratchUnitDir scratch{"fuzz-unit-deserialize"};

        Manager *m = fuzz::new_unit_manager();
        Owned<Manager, manager_free> owned{m};

        // An empty manager section first: the input begins with the units.
        fuzz::deserialize_and_serialize(m, "\n", data, size, 4);
        return 0;
}

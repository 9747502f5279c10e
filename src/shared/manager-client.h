// What tools ask of the service manager in a few words: rows of its unit list and their order, a
// unit's load state, a configuration reload, the unit-file changes of an installation method, and
// freezing one unit around an operation.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "macro.h"
#include "vexmora/vx-bus.h"

// One row of the manager's unit list ("(ssssssouso)"); every text is borrowed from the message read.
typedef struct UnitInfo {
        const char *machine; // NULL when read; a caller may name the row's machine
        const char *id;
        const char *description;
        const char *load_state;
        const char *active_state;
        const char *sub_state;
        const char *following;
        const char *unit_path;
        uint32_t job_id;
        const char *job_type;
        const char *job_path;
} UnitInfo;

// Freezes and thaws one unit over a connection of its own to the system manager.
typedef struct UnitFreezer UnitFreezer;

#ifdef __cplusplus
extern "C" {
#endif

// Reads one "(ssssssouso)" row at the message's position into u (machine set to NULL). Returns > 0
// for a row, 0 at the end of the enclosing array, or the negative errno of reading.
int bus_parse_unit_info(vx_bus_message *message, UnitInfo *u);
// Order of unit lists: by machine (rows without one first), then by type suffix (names without one
// first), then by name; all without regard to case.
int unit_info_compare(const UnitInfo *a, const UnitInfo *b) _pure_;

// The unit's "LoadState" in a new string. Returns 0, or the logged error.
int unit_load_state(vx_bus *bus, const char *name, char **load_state);
// Asks the manager to reload its configuration and waits up to three minutes for it. Returns 0, or the
// logged error.
int bus_service_manager_reload(vx_bus *bus);
// Reads the "a(sss)" of changes at the reply's position and logs them as install_changes_dump()
// does; unknown change types are skipped with a notice. Returns 0, or the error of reading (logged)
// or of memory.
int bus_deserialize_and_dump_unit_file_changes(vx_bus_message *m, bool quiet);

// Connects to the system manager's private socket. Returns 0, or the logged error.
int unit_freezer_new(const char *name, UnitFreezer **ret);
UnitFreezer *unit_freezer_free(UnitFreezer *f);
// 1 when the manager froze (thawed) the unit, 0 when it has no such unit, the unit is inactive or it
// cannot be frozen, or the logged error.
int unit_freezer_freeze(UnitFreezer *f);
int unit_freezer_thaw(UnitFreezer *f);

#ifdef __cplusplus
}

#include "owned.h"

static_assert(offsetof(UnitInfo, job_id) == 8 * sizeof(void *) && sizeof(UnitInfo) == 11 * sizeof(void *));
using OwnedUnitFreezer = Owned<UnitFreezer, unit_freezer_free>;
#endif

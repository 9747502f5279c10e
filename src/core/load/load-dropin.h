// What a unit's drop-in directories add to its file: the dependencies of its ".wants", ".requires" and
// ".upholds" links and the settings of its ".d/*.conf" files.
#pragma once

typedef struct Unit Unit;

extern "C" {

// Adds Wants=, Requires= and Upholds= on the units the link directories name, then parses every
// ".conf" drop-in with the unit-file directive table, recording the drop-ins in dropin_paths and the
// newest modification time in dropin_mtime. A bad entry or drop-in is logged and passed over. Returns
// 0, or -ENOMEM, or the error of listing the directories.
int unit_load_dropin(Unit *u);

} // extern "C"

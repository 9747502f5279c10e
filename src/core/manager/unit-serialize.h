// A unit's section of the serialized state: its name line, its type's and its own keys, its jobs and
// the closing empty line.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#include "unit.h"

extern "C" {

// Writes the unit's section; nothing at all for a type left out of a switch of the root. 0, or the
// type's error (the section is then unfinished and the caller gives up).
int unit_serialize_state(Unit *u, FILE *f, FDSet *fds, bool switching_root);
// Reads the unit's keys up to its empty line or the end of the stream; bad values are logged and skipped.
// 0, the read error, -ENOMEM, or the error of a job that cannot be restored.
int unit_deserialize_state(Unit *u, FILE *f, FDSet *fds);
// Passes over the rest of a section: 1 after its empty line, 0 at the end of the stream, or the read
// error (logged).
int unit_deserialize_state_skip(FILE *f);

} // extern "C"

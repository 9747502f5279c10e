// What the manager remembers for the whole process rather than per manager object: warn-once flags,
// probe caches and the last confirm-spawn console error.
#pragma once

#include "unit-def.h"

typedef struct ManagerProcessState {
        int confirm_spawn_error;       // errno of the last confirm-spawn console check, 0 when it worked
        int status_terminal_dumb = -1; // whether $TERM names no terminal; -1 until the first status line
        bool status_prev_ephemeral;    // the last status line is to be overwritten by the next
        // VEXMORA_SUPPORT_<TYPE>= per unit type: 0 not read yet, -1 the type is off, 1 it is not.
        signed char unit_type_support[_UNIT_TYPE_MAX];
} ManagerProcessState;

extern "C" {
ManagerProcessState *manager_process_state(void);
// Back to the state of a fresh process. Only tests call this.
void manager_process_state_reset(void);
}

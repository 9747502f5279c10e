// What the manager remembers for the whole process rather than per manager object: warn-once flags,
// probe caches and the last confirm-spawn console error.
#pragma once

typedef struct ManagerProcessState {
        int confirm_spawn_error; // errno of the last confirm-spawn console check, 0 when it worked
} ManagerProcessState;

extern "C" {
ManagerProcessState *manager_process_state(void);
// Back to the state of a fresh process. Only tests call this.
void manager_process_state_reset(void);
}

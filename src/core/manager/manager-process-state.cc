// The manager's process-wide state, in one record.
#include "manager-process-state.h"

namespace {
ManagerProcessState state;
} // namespace

ManagerProcessState *manager_process_state(void) {
        return &state;
}

void manager_process_state_reset(void) {
        state = ManagerProcessState{};
}

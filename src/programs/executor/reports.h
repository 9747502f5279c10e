// What the executor reports back to the manager on the sockets the parameters name.
#pragma once

#include "exec-params.h"
#include "identity.h"

namespace executor {

// The manager takes references on the IDs the unit's processes run as.
void send_user_lookup(const ExecParameters &p, const Identity &id);
// The stamp of the moment the command takes over, with our credentials so the manager knows whose.
void send_handoff_timestamp(const ExecParameters &p);

} // namespace executor

// The login record of UtmpIdentifier=.
#pragma once

#include "identity.h"
#include "invocation.h"

namespace executor {

// Writes the start record of UtmpIdentifier= in the kind UtmpMode= names, for this process, which
// the command keeps; the manager writes the exit record once it ends. A record is bookkeeping, not
// something the command needs: a failure is logged and the start goes on.
void write_utmp_record(const Invocation &inv, const Identity &id);

} // namespace executor

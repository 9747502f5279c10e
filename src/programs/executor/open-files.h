// The descriptors passed to the command besides those the manager hands over: OpenFile=, and the
// blocking mode of the passed sockets.
#pragma once

#include "invocation.h"

namespace executor {

// Opens each OpenFile= entry with the manager's rights and view of the file system and passes it after
// the other descriptors under its name; a "graceful" entry that cannot be opened is left out. Then
// NonBlocking= sets or clears O_NONBLOCK on the passed sockets. Returns 0 or the exit status.
int prepare_passed_descriptors(Invocation &inv);

} // namespace executor

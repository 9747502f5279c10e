// The object tree's side of dispatching a received method call.
#pragma once

#include "vexmora/vx-bus.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the call was answered, 0 when nothing claims its path (or it is not for the tree), or a
// negative errno.
int bus_process_object(vx_bus *bus, vx_bus_message *m);

#ifdef __cplusplus
}
#endif

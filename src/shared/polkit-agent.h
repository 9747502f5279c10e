// The polkit text agent, started on the tool's terminal for the length of bus calls that may need an
// interactive authorization.
#pragma once

#include <stdbool.h>

#include "bus-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts the agent unless one runs, we are root or we have no controlling terminal, and waits (for a
// bounded time) until it is ready. Returns 0 (also when nothing was started), -EPERM off the main
// thread, or the error of looking up the terminal or of starting the agent (logged).
int polkit_agent_open(void);
// polkit_agent_open() for local transports when asking is wanted; else 0.
int polkit_agent_open_if_enabled(BusTransport transport, bool ask_password);
// Stops the agent. Returns 0 or the error of waiting for it.
int polkit_agent_close(void);

#ifdef __cplusplus
}
#endif

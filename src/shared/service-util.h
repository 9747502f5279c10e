// The command line of the system's small bus services.
#pragma once

#include "bus-object.h"

#ifdef __cplusplus
extern "C" {
#endif

// Handles --help, --version and --bus-introspect=PATH (offered when bus_objects is given). Returns 1
// when the service should run (no options, no arguments), 0 when it should exit successfully, or a
// negative errno when it should fail (-EINVAL for unknown options and for arguments).
int service_parse_argv(const char *service, const char *description, const BusObjectImplementation *const *bus_objects,
                       int argc, char *argv[]);

#ifdef __cplusplus
}
#endif

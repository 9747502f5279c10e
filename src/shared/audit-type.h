// The names of Linux audit record types, for showing audit messages in log records.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The record type's name without the "AUDIT_" prefix (a constant string), or NULL for a number
// without one.
const char *audit_type_to_string(int type);

#ifdef __cplusplus
}
#endif

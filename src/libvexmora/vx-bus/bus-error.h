// Bus errors inside the library: the dirty test, log texts, and the section the error maps live in.
#pragma once

#include <stdbool.h>

#include "owned.h"
#include "vexmora/vx-bus-error.h"

// Every map placed here is searched without being registered; rows are 16 bytes, maps 8-aligned.
#define BUS_ERROR_MAP_SECTION "VEXMORA_BUS_ERROR_MAP"
#define BUS_ERROR_MAP_ELF_REGISTER __attribute__((section(BUS_ERROR_MAP_SECTION), used, retain, aligned(8)))

// Standard error names the library answers with or looks for.
#define BUS_ERROR_NO_REPLY "org.freedesktop.DBus.Error.NoReply"
#define BUS_ERROR_INCONSISTENT_MESSAGE "org.freedesktop.DBus.Error.InconsistentMessage"
#define BUS_ERROR_UNKNOWN_METHOD "org.freedesktop.DBus.Error.UnknownMethod"
#define BUS_ERROR_UNKNOWN_OBJECT "org.freedesktop.DBus.Error.UnknownObject"
#define BUS_ERROR_NAME_HAS_NO_OWNER "org.freedesktop.DBus.Error.NameHasNoOwner"
#define BUS_ERROR_UNKNOWN_INTERFACE "org.freedesktop.DBus.Error.UnknownInterface"
#define BUS_ERROR_UNKNOWN_PROPERTY "org.freedesktop.DBus.Error.UnknownProperty"
#define BUS_ERROR_PROPERTY_READ_ONLY "org.freedesktop.DBus.Error.PropertyReadOnly"
#define BUS_ERROR_INVALID_ARGS "org.freedesktop.DBus.Error.InvalidArgs"
#define BUS_ERROR_INVALID_SIGNATURE "org.freedesktop.DBus.Error.InvalidSignature"
#define BUS_ERROR_ACCESS_DENIED "org.freedesktop.DBus.Error.AccessDenied"
#define BUS_ERROR_NOT_SUPPORTED "org.freedesktop.DBus.Error.NotSupported"
#define BUS_ERROR_LIMITS_EXCEEDED "org.freedesktop.DBus.Error.LimitsExceeded"
#define BUS_ERROR_FAILED "org.freedesktop.DBus.Error.Failed"
#define BUS_ERROR_UNIX_PROCESS_ID_UNKNOWN "org.freedesktop.DBus.Error.UnixProcessIdUnknown"
#define BUS_ERROR_SELINUX_SECURITY_CONTEXT_UNKNOWN "org.freedesktop.DBus.Error.SELinuxSecurityContextUnknown"
#define BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"
#define BUS_ERROR_SERVICE_UNKNOWN "org.freedesktop.DBus.Error.ServiceUnknown"

#ifdef __cplusplus
static_assert(sizeof(BusErrorMap) == 16 && alignof(BusErrorMap) == 8);

extern "C" {
#endif

// Any field set, so that a setter would leak or clobber it.
bool bus_error_is_dirty(const vx_bus_error *e);
// Text for a log message: "Access denied" for an AccessDenied error, else e's message, else the C
// library's text for abs(error), which may be written into buf (at least 1024 bytes).
const char *_bus_error_message(const vx_bus_error *e, int error, char *buf);

#ifdef __cplusplus
}

// Releases an error in the caller's frame at scope exit: vx_bus_error e = {}; BusErrorGuard g{&e};
using BusErrorGuard = Owned<vx_bus_error, vx_bus_error_free>;

// Room for the text of _bus_error_message(): bus_error_message(e, r) is valid to the end of the full
// expression it stands in, such as the log call that prints it.
struct BusErrorText {
        char buf[1024];
};
#define bus_error_message(e, r) _bus_error_message((e), (r), BusErrorText{}.buf)
#endif

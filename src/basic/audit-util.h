// The audit session and login UID of a process, and whether the kernel's audit interface can be used.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "pidref.h"

#ifdef __cplusplus
extern "C" {
#endif

// The text of /proc/<pid>/<field> without its trailing newlines, read from a process still alive
// afterwards. Returns 0; -ESRCH for NULL or an unset reference, or a process that is gone; -ENODATA
// inside a container or without audit support in the kernel; -ENOSYS without /proc; -errno.
int audit_read_field(const PidRef *pid, const char *field, char **ret);

// The audit session of a process. Returns 0; -ESRCH for NULL or an unset reference, or a process
// that is gone; -ENODATA when it belongs to no session, inside a container (whose audit data is the
// host's), or without audit support in the kernel; -ENOSYS without /proc; -EINVAL or -ERANGE for
// a malformed file; -errno. ret may be NULL.
int audit_session_from_pid(const PidRef *pid, uint32_t *ret);
// The login UID of a process, with the errors of audit_session_from_pid() (-ENODATA when none is
// set), and -ENXIO for a value that is no valid UID. ret may be NULL.
int audit_loginuid_from_pid(const PidRef *pid, uid_t *ret);

// Whether this process should send audit records: false when the kernel or our privileges refuse
// the audit socket, or the kernel does not serve audit in our user namespace. Asked once per process.
bool use_audit(void);

#ifdef __cplusplus
}
#endif

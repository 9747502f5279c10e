// The process's audit socket, which unit audit records are written to.
#pragma once

extern "C" {

// The audit netlink socket, opened on first use; a negative errno when there is none: -EPERM without
// CAP_AUDIT_WRITE, the open's error otherwise (logged unless the kernel has no audit support), and
// -ECONNRESET for good once it was closed.
int get_audit_fd(void);
// Closes the socket; it is never opened again.
void close_audit_fd(void);
}

// Host name files, and setting the kernel's host name at boot.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Where the host name came from.
typedef enum HostnameSource {
        HOSTNAME_STATIC,    // /etc/hostname
        HOSTNAME_TRANSIENT, // the kernel command line or a credential
        HOSTNAME_DEFAULT,   // the built-in default
        _HOSTNAME_SOURCE_MAX,
        _HOSTNAME_SOURCE_INVALID = -22, // -EINVAL
} HostnameSource;

const char *hostname_source_to_string(HostnameSource s);
HostnameSource hostname_source_from_string(const char *s);

// The first line of f that is neither empty nor a comment, cleaned up as a host name. Returns 0,
// -EBADMSG when that line is no valid host name, -ENOENT when there is none, or the read error.
int read_etc_hostname_stream(FILE *f, char **ret);
// The same for the file at path (NULL: "/etc/hostname"); a missing file gives -ENOENT.
int read_etc_hostname(const char *path, char **ret);

// Sets the kernel's node name to name unless it is that already. Returns 0 when it was, 1 when it was
// set (without really: would have been), or -errno.
int sethostname_idempotent_full(const char *name, bool really);
int sethostname_idempotent(const char *name);
// A copy of name, cut at its first "." and to 64 characters when it is not valid as it is. Returns 0 with
// an unchanged copy, 1 with a shortened one, -EDOM when even that is invalid, or -ENOMEM.
int shorten_overlong(const char *name, char **ret);
// Records in /run/vexmora/default-hostname whether the default name is in use. Returns 0 or -errno.
int hostname_update_source_hint(const char *name, HostnameSource source);
// Sets the host name from the kernel command line, /etc/hostname, the "system.hostname" credential or the
// default, the first that has one; without really only tells what it would do. Returns 0 or a negative
// error (logged).
int hostname_setup(bool really);

#ifdef __cplusplus
}
#endif

// Host name files.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// The first line of f that is neither empty nor a comment, cleaned up as a host name. Returns 0,
// -EBADMSG when that line is no valid host name, -ENOENT when there is none, or the read error.
int read_etc_hostname_stream(FILE *f, char **ret);
// The same for the file at path (NULL: "/etc/hostname"); a missing file gives -ENOENT.
int read_etc_hostname(const char *path, char **ret);

#ifdef __cplusplus
}
#endif

/* Socket activation: the descriptors a service was started with. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The first descriptor passed by socket activation; the others follow it without gaps. */
#define VX_LISTEN_FDS_START 3

/* The number n of descriptors passed to this process, at VX_LISTEN_FDS_START to
 * VX_LISTEN_FDS_START + n - 1, which are then close-on-exec. Returns n, 0 when none are meant for
 * this process, -EINVAL for a bad $LISTEN_FDS, or a parse error or -errno. With unset_environment
 * non-zero $LISTEN_PID, $LISTEN_FDS and $LISTEN_FDNAMES are removed, whatever the result. */
int vx_listen_fds(int unset_environment);

#ifdef __cplusplus
}
#endif

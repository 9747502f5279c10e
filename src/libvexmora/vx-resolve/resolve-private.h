// Resolver calls for the system's programs besides the public ones: requests that hand the query a
// destroy callback at once.
#pragma once

#include "vexmora/vx-resolve.h"

#ifdef __cplusplus
extern "C" {
#endif

// vx_resolve_getaddrinfo() and vx_resolve_getnameinfo(), with the destroy callback stored once the
// request was sent (so that a failed request never calls it).
int resolve_getaddrinfo_with_destroy_callback(vx_resolve *resolve, vx_resolve_query **q, const char *node,
                                              const char *service, const struct addrinfo *hints,
                                              vx_resolve_getaddrinfo_handler_t callback,
                                              vx_resolve_destroy_t destroy_callback, void *userdata);
int resolve_getnameinfo_with_destroy_callback(vx_resolve *resolve, vx_resolve_query **q, const struct sockaddr *sa,
                                              socklen_t salen, int flags, uint64_t get,
                                              vx_resolve_getnameinfo_handler_t callback,
                                              vx_resolve_destroy_t destroy_callback, void *userdata);

#ifdef __cplusplus
}
#endif

// Client of the namespace-resource service: user namespaces with an allocated UID range, and the mounts,
// control groups and network interfaces registered with them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// name NULL: the command name cut so that the process ID fits after it in 16 characters.
// Returns the descriptor of a new user namespace whose mapping the service set up (the caller owns
// it); -EINVAL for a size outside 1…2^32, or -errno / the service's error mapped to an errno.
int nsresource_allocate_userns(const char *name, uint64_t size);
// userns_fd negative: the caller's own user namespace. Returns 0 or a negative errno.
int nsresource_register_userns(const char *name, int userns_fd);
// Return 1 when registered, 0 when the user namespace is not one the service allocated, or a negative
// errno. A negative userns_fd (and netns_fd) stands for the caller's own namespace.
int nsresource_add_mount(int userns_fd, int mount_fd);
int nsresource_add_cgroup(int userns_fd, int cgroup_fd);
// The interface names of the reply go to the optional results (new strings, NULL where the reply has none).
int nsresource_add_netif(int userns_fd, int netns_fd, const char *namespace_ifname, char **ret_host_ifname,
                         char **ret_namespace_ifname);

// Internal to the library.
typedef struct vx_json_variant vx_json_variant;
// The interface names of an AddNetworkToUserNamespace() reply (unknown members ignored), each result
// optional. Returns 0, or the dispatch error with the results untouched.
int nsresource_parse_netif_reply(vx_json_variant *reply, char **ret_host_ifname, char **ret_namespace_ifname);

#ifdef __cplusplus
}
#endif

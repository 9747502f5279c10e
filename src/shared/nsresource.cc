// Client of the namespace-resource service: user namespaces with an allocated UID range, and the mounts,
// control groups and network interfaces registered with them.
#include "nsresource.h"

#include <errno.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <vexmora/vx-json.h>
#include <vexmora/vx-varlink.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "namespace-util.h"
#include "string-util.h"

namespace {

constexpr const char *ADDRESS = "/run/vexmora/io.vexmora.NamespaceResource";
constexpr const char *NOT_REGISTERED = "io.vexmora.NamespaceResource.UserNamespaceNotRegistered";

// The command name shortened so that the PID fits after it: at most 16 characters, different per process.
int make_default_name(char **ret) {
        char comm[17] = {};
        if (prctl(PR_GET_NAME, comm) < 0)
                return -errno;
        char pid[DECIMAL_STR_MAX(pid_t)];
        int n = snprintf(pid, sizeof(pid), "%i", static_cast<int>(getpid()));
        size_t keep = strnlen(comm, 16);
        if (keep > static_cast<size_t>(16 - n))
                keep = 16 - n;
        char *s = static_cast<char *>(malloc(keep + n + 1));
        if (!s)
                return -ENOMEM;
        memcpy(s, comm, keep);
        memcpy(s + keep, pid, n + 1);
        *ret = s;
        return 0;
}

int resolve_name(const char *name, OwnedStr &buf, const char **ret) {
        if (name) {
                *ret = name;
                return 0;
        }
        if (int r = make_default_name(buf.put()); r < 0)
                return r;
        *ret = buf.get();
        return 0;
}

// A negative descriptor stands for the caller's own namespace of the type, opened into own.
int resolve_ns(int fd, NamespaceType type, OwnedFd &own, int *ret) {
        if (fd >= 0) {
                *ret = fd;
                return 0;
        }
        int r = namespace_open_by_type(type);
        if (r < 0)
                return r;
        own.reset(r);
        *ret = r;
        return 0;
}

int connect_service(int level, OwnedVarlink &vl) {
        if (int r = vx_varlink_connect_address(vl.put(), ADDRESS); r < 0)
                return log_full_errno(level, r, "Failed to connect to namespace resource manager: %m");
        if (int r = vx_varlink_set_allow_fd_passing_output(vl.get(), true); r < 0)
                return log_full_errno(level, r, "Failed to enable varlink fd passing for write: %m");
        return 0;
}

int push_fd(int level, vx_varlink *vl, int fd, const char *what) {
        int idx = vx_varlink_push_dup_fd(vl, fd);
        if (idx < 0)
                return log_full_errno(level, idx, "Failed to push %s fd into varlink connection: %m", what);
        return idx;
}

struct AddCall {
        const char *method;       // short name, for the transport failure message
        const char *member;       // parameter naming the second descriptor
        const char *push_what;    // "mount", "cgroup", "netns"
        const char *what;         // for the not-registered notice
        const char *fail_message; // with the error name
        int level;
};

// The common body of the three add calls: 1 registered, 0 not registered, or a negative errno.
int call_add(const AddCall &c, int userns_fd, int second_fd, const char *mode, const char *ifname,
             vx_json_variant **ret_reply) {
        OwnedVarlink vl;
        if (int r = connect_service(c.level, vl); r < 0)
                return r;
        int userns_idx = push_fd(c.level, vl.get(), userns_fd, "userns");
        if (userns_idx < 0)
                return userns_idx;
        int second_idx = push_fd(c.level, vl.get(), second_fd, c.push_what);
        if (second_idx < 0)
                return second_idx;

        OwnedStr method{strjoin("io.vexmora.NamespaceResource.", c.method)};
        if (!method)
                return log_full_errno(c.level, -ENOMEM, "Out of memory.");
        vx_json_variant *reply = nullptr;
        const char *error_id = nullptr;
        int r = vx_varlink_callb(vl.get(), method.get(), &reply, &error_id, VX_JSON_BUILD_OBJECT_BEGIN,
                                 VX_JSON_BUILD_PAIR, "userNamespaceFileDescriptor", VX_JSON_BUILD_UNSIGNED,
                                 static_cast<uint64_t>(userns_idx), VX_JSON_BUILD_PAIR, c.member,
                                 VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(second_idx),
                                 VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!mode), "mode", VX_JSON_BUILD_STRING,
                                 mode, VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!ifname),
                                 "namespaceInterfaceName", VX_JSON_BUILD_STRING, ifname, VX_JSON_BUILD_OBJECT_END);
        if (r < 0)
                return log_full_errno(c.level, r, "Failed to call %s() varlink call: %m", c.method);
        if (streq_ptr(error_id, NOT_REGISTERED)) {
                log_notice("User namespace has not been allocated via namespace resource registry, not adding %s "
                           "to registration.",
                           c.what);
                return 0;
        }
        if (error_id)
                return log_full_errno(c.level, vx_varlink_error_to_errno(error_id, reply), c.fail_message, error_id);
        if (ret_reply)
                *ret_reply = vx_json_variant_ref(reply);
        return 1;
}

} // namespace

int nsresource_allocate_userns(const char *name, uint64_t size) {
        if (size == 0 || size > UINT64_C(0x100000000))
                return log_debug_errno(-EINVAL, "Invalid user namespace size %" PRIu64 ".", size);
        OwnedStr buf;
        if (int r = resolve_name(name, buf, &name); r < 0)
                return log_debug_errno(r, "Failed to determine namespace name: %m");

        OwnedVarlink vl;
        if (int r = connect_service(LOG_DEBUG, vl); r < 0)
                return r;
        int fd = userns_acquire_empty();
        if (fd < 0)
                return log_debug_errno(fd, "Failed to acquire empty user namespace: %m");
        OwnedFd userns{fd};
        int idx = push_fd(LOG_DEBUG, vl.get(), userns.get(), "userns");
        if (idx < 0)
                return idx;

        vx_json_variant *reply = nullptr;
        const char *error_id = nullptr;
        int r = vx_varlink_callb(vl.get(), "io.vexmora.NamespaceResource.AllocateUserRange", &reply, &error_id,
                                 VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "name", VX_JSON_BUILD_STRING, name,
                                 VX_JSON_BUILD_PAIR, "size", VX_JSON_BUILD_UNSIGNED, size, VX_JSON_BUILD_PAIR,
                                 "userNamespaceFileDescriptor", VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(idx),
                                 VX_JSON_BUILD_OBJECT_END);
        if (r < 0)
                return log_debug_errno(r, "Failed to call AllocateUserRange() varlink call: %m");
        if (error_id)
                return log_debug_errno(vx_varlink_error_to_errno(error_id, reply),
                                       "Failed to allocate user namespace with %" PRIu64 " users: %s", size, error_id);
        return TAKE_FD(userns);
}

int nsresource_register_userns(const char *name, int userns_fd) {
        OwnedStr buf;
        if (int r = resolve_name(name, buf, &name); r < 0)
                return log_debug_errno(r, "Failed to determine namespace name: %m");
        OwnedFd own;
        if (int r = resolve_ns(userns_fd, NAMESPACE_USER, own, &userns_fd); r < 0)
                return log_debug_errno(r, "Failed to open our own user namespace: %m");

        OwnedVarlink vl;
        if (int r = connect_service(LOG_DEBUG, vl); r < 0)
                return r;
        int idx = push_fd(LOG_DEBUG, vl.get(), userns_fd, "userns");
        if (idx < 0)
                return idx;

        vx_json_variant *reply = nullptr;
        const char *error_id = nullptr;
        int r = vx_varlink_callb(vl.get(), "io.vexmora.NamespaceResource.RegisterUserNamespace", &reply, &error_id,
                                 VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "name", VX_JSON_BUILD_STRING, name,
                                 VX_JSON_BUILD_PAIR, "userNamespaceFileDescriptor", VX_JSON_BUILD_UNSIGNED,
                                 static_cast<uint64_t>(idx), VX_JSON_BUILD_OBJECT_END);
        if (r < 0)
                return log_debug_errno(r, "Failed to call RegisterUserNamespace() varlink call: %m");
        if (error_id)
                return log_debug_errno(vx_varlink_error_to_errno(error_id, reply),
                                       "Failed to register user namespace: %s", error_id);
        return 0;
}

int nsresource_add_mount(int userns_fd, int mount_fd) {
        if (mount_fd < 0)
                return log_error_errno(-EBADF, "Invalid mount descriptor.");
        OwnedFd own;
        if (int r = resolve_ns(userns_fd, NAMESPACE_USER, own, &userns_fd); r < 0)
                return log_error_errno(r, "Failed to open our own user namespace: %m");
        static const AddCall c = {"AddMountToUserNamespace",
                                  "mountFileDescriptor",
                                  "mount",
                                  "mount",
                                  "Failed to mount image: %s",
                                  LOG_ERR};
        return call_add(c, userns_fd, mount_fd, nullptr, nullptr, nullptr);
}

int nsresource_add_cgroup(int userns_fd, int cgroup_fd) {
        if (cgroup_fd < 0)
                return log_debug_errno(-EBADF, "Invalid control group descriptor.");
        OwnedFd own;
        if (int r = resolve_ns(userns_fd, NAMESPACE_USER, own, &userns_fd); r < 0)
                return log_debug_errno(r, "Failed to open our own user namespace: %m");
        static const AddCall c = {"AddControlGroupToUserNamespace",
                                  "controlGroupFileDescriptor",
                                  "cgroup",
                                  "cgroup",
                                  "Failed to add cgroup to user namespace: %s",
                                  LOG_DEBUG};
        return call_add(c, userns_fd, cgroup_fd, nullptr, nullptr, nullptr);
}

int nsresource_parse_netif_reply(vx_json_variant *reply, char **ret_host_ifname, char **ret_namespace_ifname) {
        struct Names {
                char *host = nullptr, *ns = nullptr;
                ~Names() {
                        free(host);
                        free(ns);
                }
        } names;
        static const vx_json_dispatch_field table[] = {
                {"hostInterfaceName", VX_JSON_VARIANT_STRING, vx_json_dispatch_string, offsetof(Names, host), 0},
                {"namespaceInterfaceName", VX_JSON_VARIANT_STRING, vx_json_dispatch_string, offsetof(Names, ns), 0},
                {},
        };
        if (int r = vx_json_dispatch(reply, table, VX_JSON_ALLOW_EXTENSIONS, &names); r < 0)
                return r;
        if (ret_host_ifname)
                *ret_host_ifname = TAKE_PTR(names.host);
        if (ret_namespace_ifname)
                *ret_namespace_ifname = TAKE_PTR(names.ns);
        return 0;
}

int nsresource_add_netif(int userns_fd, int netns_fd, const char *namespace_ifname, char **ret_host_ifname,
                         char **ret_namespace_ifname) {
        OwnedFd own_userns, own_netns;
        if (int r = resolve_ns(userns_fd, NAMESPACE_USER, own_userns, &userns_fd); r < 0)
                return log_debug_errno(r, "Failed to open our own user namespace: %m");
        if (int r = resolve_ns(netns_fd, NAMESPACE_NET, own_netns, &netns_fd); r < 0)
                return log_debug_errno(r, "Failed to open our own network namespace: %m");
        static const AddCall c = {"AddNetworkToUserNamespace",
                                  "networkNamespaceFileDescriptor",
                                  "netns",
                                  "network",
                                  "Failed to add network to user namespace: %s",
                                  LOG_DEBUG};
        OwnedJsonVariant reply;
        int r = call_add(c, userns_fd, netns_fd, "veth", namespace_ifname, reply.put());
        if (r <= 0)
                return r;
        char *host = nullptr, *ns = nullptr;
        if (int k = nsresource_parse_netif_reply(reply.get(), &host, &ns); k < 0)
                return log_debug_errno(k, "Failed to parse AddNetworkToUserNamespace() reply: %m");
        if (ret_host_ifname)
                *ret_host_ifname = host;
        else
                free(host);
        if (ret_namespace_ifname)
                *ret_namespace_ifname = ns;
        else
                free(ns);
        return 1;
}

// Requests to the bus driver: owning names, listing them, asking who is behind one, installing
// match rules; and the credentials of a connection's own socket peer.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <span>

#include "alloc-util.h"
#include "bus-control.h"
#include "bus-creds.h"
#include "bus-error.h"
#include "bus-internal.h"
#include "bus-message.h"
#include "fd-util.h"
#include "log.h"
#include "pidref.h"
#include "string-util.h"
#include "strv.h"
#include "vexmora/vx-bus-error.h"
#include "vexmora/vx-id128.h"
#include "vx-bus-private.h"

#define LOCAL_SERVICE "org.freedesktop.DBus.Local"

namespace {

int call_driver(vx_bus *bus, const char *member, vx_bus_error *error, vx_bus_message **reply, const char *types,
                const char *arg) {
        return vx_bus_call_method(bus, DRIVER_SERVICE, DRIVER_PATH, DRIVER_INTERFACE, member, error, reply, types, arg);
}

// The wire flags of RequestName: the library's values differ from the protocol's.
uint32_t request_name_wire_flags(uint64_t flags) {
        uint32_t f = 0;
        if (flags & VX_BUS_NAME_REPLACE_EXISTING)
                f |= 2;
        if (flags & VX_BUS_NAME_ALLOW_REPLACEMENT)
                f |= 1;
        if (!(flags & VX_BUS_NAME_QUEUE))
                f |= 4;
        return f;
}

bool name_is_reserved(const char *name) {
        return streq(name, DRIVER_SERVICE) || streq(name, LOCAL_SERVICE);
}

int validate_release_name_parameters(vx_bus *bus, const char *name) {
        assert_return(service_name_is_valid(name), -EINVAL);
        assert_return(name[0] != ':', -EINVAL);
        if (!bus->bus_client)
                return -EINVAL;
        assert_return(!name_is_reserved(name), -EINVAL);
        if (!bus_state_is_open(bus->state))
                return -ENOTCONN;
        return 0;
}

int validate_request_name_parameters(vx_bus *bus, const char *name, uint64_t flags, uint32_t *ret_wire) {
        assert_return(!(flags & ~static_cast<uint64_t>(VX_BUS_NAME_REPLACE_EXISTING | VX_BUS_NAME_ALLOW_REPLACEMENT |
                                                       VX_BUS_NAME_QUEUE)),
                      -EINVAL);
        if (int r = validate_release_name_parameters(bus, name); r < 0)
                return r;
        *ret_wire = request_name_wire_flags(flags);
        return 0;
}

// What a reply code of RequestName or ReleaseName (1, 2, …) means: the call's result, and the debug
// line of the default handler with whether that fails the connection.
struct NameReply {
        int result;
        const char *message;
        bool fails_connection;
};

struct NameMethod {
        const char *member;
        const char *verb;
        std::span<const NameReply> replies;
};

constexpr NameReply request_name_replies[] = {
        {1, "Successfully acquired requested service name.", false},
        {0, "In queue for requested service name.", false},
        {-EEXIST, "Requested service name already owned, failing connection.", true},
        {-EALREADY, "Already owner of requested service name, ignoring.", false},
};
constexpr NameReply release_name_replies[] = {
        {0, "Name successfully released.", false},
        {-ESRCH, "Name asked to release is not taken currently, ignoring.", false},
        {-EADDRINUSE, "Name asked to release is owned by somebody else, ignoring.", false},
};
constexpr NameMethod request_name = {"RequestName", "request", request_name_replies};
constexpr NameMethod release_name = {"ReleaseName", "release", release_name_replies};

// The meaning of a name call's reply code; NULL for a code the driver does not send.
int read_name_reply(vx_bus_message *m, const NameMethod &method, const NameReply **ret) {
        uint32_t code;
        if (int r = vx_bus_message_read(m, "u", &code); r < 0)
                return r;
        *ret = code >= 1 && code <= method.replies.size() ? &method.replies[code - 1] : nullptr;
        return 0;
}

int default_name_handler(vx_bus_message *m, const NameMethod &method) {
        if (vx_bus_message_is_method_error(m, nullptr)) {
                log_debug("Unable to %s name, failing connection: %s", method.verb,
                          vx_bus_message_get_error(m)->message);
                bus_enter_closing(vx_bus_message_get_bus(m));
                return 1;
        }
        const NameReply *reply;
        if (int r = read_name_reply(m, method, &reply); r < 0)
                return r;
        if (!reply) {
                log_debug("Unexpected response from %s(), failing connection.", method.member);
                bus_enter_closing(vx_bus_message_get_bus(m));
                return 1;
        }
        log_debug("%s", reply->message);
        if (reply->fails_connection)
                bus_enter_closing(vx_bus_message_get_bus(m));
        return 1;
}

int default_request_name_handler(vx_bus_message *m, void *, vx_bus_error *) {
        return default_name_handler(m, request_name);
}

int default_release_name_handler(vx_bus_message *m, void *, vx_bus_error *) {
        return default_name_handler(m, release_name);
}

// The result of a name call from its reply.
int name_call_result(vx_bus_message *reply, const NameMethod &method) {
        const NameReply *r;
        if (int k = read_name_reply(reply, method, &r); k < 0)
                return k;
        return r ? r->result : -EIO;
}

constexpr uint64_t augment_items =
        VX_BUS_CREDS_UID | VX_BUS_CREDS_SUID | VX_BUS_CREDS_FSUID | VX_BUS_CREDS_GID | VX_BUS_CREDS_EGID |
        VX_BUS_CREDS_SGID | VX_BUS_CREDS_FSGID | VX_BUS_CREDS_SUPPLEMENTARY_GIDS | VX_BUS_CREDS_COMM |
        VX_BUS_CREDS_EXE | VX_BUS_CREDS_CMDLINE | VX_BUS_CREDS_CGROUP | VX_BUS_CREDS_UNIT | VX_BUS_CREDS_SLICE |
        VX_BUS_CREDS_USER_UNIT | VX_BUS_CREDS_SESSION | VX_BUS_CREDS_OWNER_UID | VX_BUS_CREDS_EFFECTIVE_CAPS |
        VX_BUS_CREDS_PERMITTED_CAPS | VX_BUS_CREDS_INHERITABLE_CAPS | VX_BUS_CREDS_BOUNDING_CAPS |
        VX_BUS_CREDS_SELINUX_CONTEXT | VX_BUS_CREDS_AUDIT_SESSION_ID | VX_BUS_CREDS_AUDIT_LOGIN_UID |
        VX_BUS_CREDS_PIDFD;

struct Needs {
        bool pid, pidfd, uid, label, groups;
        int count() const { return pid + pidfd + uid + label + groups; }
};

int dup_pidfd(int fd) {
        int d = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        return d < 0 ? -errno : d;
}

// An array of a trivial type inside a variant.
int read_variant_array(vx_bus_message *m, char type, const void **ret, size_t *ret_size) {
        const char contents[] = {'a', type, 0};
        if (int r = vx_bus_message_enter_container(m, 'v', contents); r < 0)
                return r;
        if (int r = vx_bus_message_read_array(m, type, ret, ret_size); r < 0)
                return r;
        return vx_bus_message_exit_container(m);
}

int creds_from_dictionary(vx_bus_message *reply, vx_bus_creds *c, uint64_t mask, const Needs &need, PidRef *pidref,
                          bool *learned_process) {
        if (int r = vx_bus_message_enter_container(reply, 'a', "{sv}"); r < 0)
                return r;
        for (;;) {
                int r = vx_bus_message_enter_container(reply, 'e', "sv");
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                const char *key;
                if (r = vx_bus_message_read(reply, "s", &key); r < 0)
                        return r;
                if (need.uid && streq(key, "UnixUserID")) {
                        uint32_t u;
                        if (r = vx_bus_message_read(reply, "v", "u", &u); r < 0)
                                return r;
                        c->euid = u;
                        c->mask |= VX_BUS_CREDS_EUID;
                } else if (need.pid && streq(key, "ProcessID")) {
                        uint32_t p;
                        if (r = vx_bus_message_read(reply, "v", "u", &p); r < 0)
                                return r;
                        *learned_process = true;
                        if (!pidref_is_set(pidref) && (r = pidref_set_pid(pidref, static_cast<pid_t>(p))) < 0 &&
                            r != -ESRCH)
                                return r;
                        if (mask & VX_BUS_CREDS_PID) {
                                c->pid = static_cast<pid_t>(p);
                                c->mask |= VX_BUS_CREDS_PID;
                        }
                } else if (need.label && streq(key, "LinuxSecurityLabel")) {
                        const void *p;
                        size_t n;
                        if (r = read_variant_array(reply, 'y', &p, &n); r < 0)
                                return r;
                        free(c->label);
                        c->label = strndup(static_cast<const char *>(p), n);
                        if (!c->label)
                                return -ENOMEM;
                        c->mask |= VX_BUS_CREDS_SELINUX_CONTEXT;
                } else if (need.pidfd && streq(key, "ProcessFD")) {
                        int fd;
                        if (r = vx_bus_message_read(reply, "v", "h", &fd); r < 0)
                                return r;
                        *learned_process = true;
                        PidRef p = PIDREF_NULL;
                        if (r = pidref_set_pidfd(&p, fd); r < 0 && r != -ESRCH)
                                return r;
                        if (r >= 0) {
                                pidref_done(pidref);
                                *pidref = p;
                        }
                        if (mask & VX_BUS_CREDS_PIDFD) {
                                int d = dup_pidfd(fd);
                                if (d < 0)
                                        return d;
                                safe_close(c->pidfd);
                                c->pidfd = d;
                                c->mask |= VX_BUS_CREDS_PIDFD;
                        }
                } else if (need.groups && streq(key, "UnixGroupIDs")) {
                        const void *p;
                        size_t n;
                        if (r = read_variant_array(reply, 'u', &p, &n); r < 0)
                                return r;
                        size_t k = n / sizeof(uint32_t);
                        gid_t *g = static_cast<gid_t *>(malloc(k ? k * sizeof(gid_t) : 1));
                        if (!g)
                                return -ENOMEM;
                        memcpy(g, p, k * sizeof(gid_t));
                        free(c->supplementary_gids);
                        c->supplementary_gids = g;
                        c->n_supplementary_gids = static_cast<unsigned>(k);
                        c->mask |= VX_BUS_CREDS_SUPPLEMENTARY_GIDS;
                } else if ((r = vx_bus_message_skip(reply, "v")) < 0)
                        return r;
                if (r = vx_bus_message_exit_container(reply); r < 0)
                        return r;
        }
        return vx_bus_message_exit_container(reply);
}

bool peer_uid_remembered(vx_bus *bus, const char *name, uid_t *ret) {
        if (name[0] != ':')
                return false;
        for (auto &e : bus->peer_uids)
                if (e.name && streq(e.name, name)) {
                        *ret = e.euid;
                        return true;
                }
        return false;
}

// Only unique names: a well-known one may pass to another owner at any time.
void remember_peer_uid(vx_bus *bus, const char *name, uid_t euid) {
        if (name[0] != ':')
                return;
        char *copy = strdup(name);
        if (!copy)
                return; // only a memo: the next call asks again
        auto &e = bus->peer_uids[bus->peer_uids_next];
        bus->peer_uids_next = (bus->peer_uids_next + 1) % std::size(bus->peer_uids);
        free(e.name);
        e.name = copy;
        e.euid = euid;
}

// of_sender: name sent the call being answered, so its UID may come from the memo.
int creds_from_single_calls(vx_bus *bus, const char *name, vx_bus_creds *c, uint64_t mask, const Needs &need,
                            PidRef *pidref, bool of_sender) {
        if (need.pid) {
                OwnedBusMessage reply;
                uint32_t p;
                if (int r = call_driver(bus, "GetConnectionUnixProcessID", nullptr, reply.put(), "s", name); r < 0)
                        return r;
                if (int r = vx_bus_message_read(reply.get(), "u", &p); r < 0)
                        return r;
                if (int r = pidref_set_pid(pidref, static_cast<pid_t>(p)); r < 0 && r != -ESRCH)
                        return r;
                if (mask & VX_BUS_CREDS_PID) {
                        c->pid = static_cast<pid_t>(p);
                        c->mask |= VX_BUS_CREDS_PID;
                }
        }
        if (need.uid) {
                uid_t u;
                if (!of_sender || !peer_uid_remembered(bus, name, &u)) {
                        OwnedBusMessage reply;
                        uint32_t w;
                        if (int r = call_driver(bus, "GetConnectionUnixUser", nullptr, reply.put(), "s", name); r < 0)
                                return r;
                        if (int r = vx_bus_message_read(reply.get(), "u", &w); r < 0)
                                return r;
                        u = w;
                        if (of_sender)
                                remember_peer_uid(bus, name, u);
                }
                c->euid = u;
                c->mask |= VX_BUS_CREDS_EUID;
        }
        if (need.label) {
                OwnedBusMessage reply;
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                int r = call_driver(bus, "GetConnectionSELinuxSecurityContext", &error, reply.put(), "s", name);
                if (r < 0) {
                        if (!vx_bus_error_has_name(&error, BUS_ERROR_SELINUX_SECURITY_CONTEXT_UNKNOWN))
                                return r;
                } else {
                        const void *p;
                        size_t n;
                        if (r = vx_bus_message_read_array(reply.get(), 'y', &p, &n); r < 0)
                                return r;
                        free(c->label);
                        c->label = strndup(static_cast<const char *>(p), n);
                        if (!c->label)
                                return -ENOMEM;
                        c->mask |= VX_BUS_CREDS_SELINUX_CONTEXT;
                }
        }
        return 0;
}

} // namespace

int vx_bus_get_unique_name(vx_bus *bus, const char **unique) {
        BUS_CHECK(bus);
        assert_return(unique, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        if (!bus->bus_client)
                return -EINVAL;
        if (int r = bus_ensure_running(bus); r < 0)
                return r;
        *unique = bus->unique_name;
        return 0;
}

int vx_bus_request_name(vx_bus *bus, const char *name, uint64_t flags) {
        BUS_CHECK(bus);
        assert_return(name, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        uint32_t wire;
        if (int r = validate_request_name_parameters(bus, name, flags, &wire); r < 0)
                return r;

        OwnedBusMessage reply;
        if (int r = vx_bus_call_method(bus, DRIVER_SERVICE, DRIVER_PATH, DRIVER_INTERFACE, request_name.member, nullptr,
                                       reply.put(), "su", name, wire);
            r < 0)
                return r;
        return name_call_result(reply.get(), request_name);
}

int vx_bus_request_name_async(vx_bus *bus, vx_bus_slot **ret_slot, const char *name, uint64_t flags,
                              vx_bus_message_handler_t callback, void *userdata) {
        BUS_CHECK(bus);
        assert_return(name, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        uint32_t wire;
        if (int r = validate_request_name_parameters(bus, name, flags, &wire); r < 0)
                return r;
        return vx_bus_call_method_async(bus, ret_slot, DRIVER_SERVICE, DRIVER_PATH, DRIVER_INTERFACE,
                                        request_name.member, callback ?: default_request_name_handler, userdata, "su",
                                        name, wire);
}

int vx_bus_release_name(vx_bus *bus, const char *name) {
        BUS_CHECK(bus);
        assert_return(name, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        if (int r = validate_release_name_parameters(bus, name); r < 0)
                return r;

        OwnedBusMessage reply;
        if (int r = call_driver(bus, release_name.member, nullptr, reply.put(), "s", name); r < 0)
                return r;
        return name_call_result(reply.get(), release_name);
}

int vx_bus_release_name_async(vx_bus *bus, vx_bus_slot **ret_slot, const char *name, vx_bus_message_handler_t callback,
                              void *userdata) {
        BUS_CHECK(bus);
        assert_return(name, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        if (int r = validate_release_name_parameters(bus, name); r < 0)
                return r;
        return vx_bus_call_method_async(bus, ret_slot, DRIVER_SERVICE, DRIVER_PATH, DRIVER_INTERFACE,
                                        release_name.member, callback ?: default_release_name_handler, userdata, "s",
                                        name);
}

int vx_bus_list_names(vx_bus *bus, char ***acquired, char ***activatable) {
        BUS_CHECK(bus);
        assert_return(acquired || activatable, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        if (!bus->bus_client)
                return -EINVAL;
        if (!bus_state_is_open(bus->state))
                return -ENOTCONN;

        OwnedStrv x, y;
        if (acquired) {
                OwnedBusMessage reply;
                if (int r = call_driver(bus, "ListNames", nullptr, reply.put(), nullptr, nullptr); r < 0)
                        return r;
                if (int r = vx_bus_message_read_strv(reply.get(), x.put()); r < 0)
                        return r;
        }
        if (activatable) {
                OwnedBusMessage reply;
                if (int r = call_driver(bus, "ListActivatableNames", nullptr, reply.put(), nullptr, nullptr); r < 0)
                        return r;
                if (int r = vx_bus_message_read_strv(reply.get(), y.put()); r < 0)
                        return r;
        }
        if (acquired)
                *acquired = TAKE_PTR(x);
        if (activatable)
                *activatable = TAKE_PTR(y);
        return 0;
}

int bus_get_name_creds_full(vx_bus *bus, const char *name, uint64_t mask, bool of_sender, vx_bus_creds **creds) {
        BUS_CHECK(bus);
        assert_return(name, -EINVAL);
        assert_return((mask & ~(_VX_BUS_CREDS_ALL | VX_BUS_CREDS_AUGMENT)) == 0, -EOPNOTSUPP);
        assert_return(mask == 0 || creds, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        assert_return(service_name_is_valid(name), -EINVAL);
        if (!bus->bus_client)
                return -EINVAL;

        if (!bus->local_transport)
                mask &= ~VX_BUS_CREDS_AUGMENT;
        if (streq(name, LOCAL_SERVICE))
                return -EINVAL;
        if (streq(name, DRIVER_SERVICE))
                return vx_bus_get_owner_creds(bus, mask, creds);
        if (!bus_state_is_open(bus->state))
                return -ENOTCONN;

        OwnedStr unique;
        const char *unique_name = name[0] == ':' ? name : nullptr;
        if (!unique_name && ((mask & VX_BUS_CREDS_UNIQUE_NAME) || mask == 0)) {
                OwnedBusMessage reply;
                if (int r = call_driver(bus, "GetNameOwner", nullptr, reply.put(), "s", name); r < 0)
                        return r;
                const char *u;
                if (int r = vx_bus_message_read(reply.get(), "s", &u); r < 0)
                        return r;
                unique.reset(strdup(u));
                if (!unique)
                        return -ENOMEM;
                unique_name = unique.get();
        }
        if (mask == 0) {
                if (creds)
                        *creds = nullptr;
                return 0;
        }

        OwnedBusCreds c{bus_creds_new()};
        if (!c)
                return -ENOMEM;
        if ((mask & VX_BUS_CREDS_UNIQUE_NAME) && unique_name) {
                c.get()->unique_name = strdup(unique_name);
                if (!c.get()->unique_name)
                        return -ENOMEM;
                c.get()->mask |= VX_BUS_CREDS_UNIQUE_NAME;
        }
        const char *target = unique_name ?: name;

        bool augment = (mask & VX_BUS_CREDS_AUGMENT) && (mask & augment_items);
        Needs need = {
                .pid = (mask & VX_BUS_CREDS_PID) || augment,
                .pidfd = (mask & VX_BUS_CREDS_PIDFD) || augment,
                .uid = !!(mask & VX_BUS_CREDS_EUID),
                .label = !!(mask & VX_BUS_CREDS_SELINUX_CONTEXT),
                .groups = !!(mask & VX_BUS_CREDS_SUPPLEMENTARY_GIDS),
        };

        PidRef pidref = PIDREF_NULL;
        PidRefGuard pidref_guard{&pidref};
        bool done = false;
        if (need.count() > 1) {
                OwnedBusMessage reply;
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                int r = call_driver(bus, "GetConnectionCredentials", &error, reply.put(), "s", target);
                if (r < 0 && !vx_bus_error_has_name(&error, BUS_ERROR_UNKNOWN_METHOD))
                        return r;
                if (r >= 0) {
                        bool learned = false;
                        if (r = creds_from_dictionary(reply.get(), c.get(), mask, need, &pidref, &learned); r < 0)
                                return r;
                        if (need.pid && !learned)
                                return -EPROTO;
                        done = true;
                }
        }
        if (!done)
                if (int r = creds_from_single_calls(bus, target, c.get(), mask, need, &pidref, of_sender); r < 0)
                        return r;

        if (pidref_is_set(&pidref))
                if (int r = bus_creds_add_more(c.get(), mask, &pidref, 0); r < 0 && r != -ESRCH)
                        return r;

        if (creds)
                *creds = TAKE_PTR(c);
        return 0;
}

int vx_bus_get_name_creds(vx_bus *bus, const char *name, uint64_t mask, vx_bus_creds **creds) {
        return bus_get_name_creds_full(bus, name, mask, /* of_sender= */ false, creds);
}

// The process name and description the peer put in its abstract socket address. Both are its own
// claims, so only the description, which is a label by nature, is kept; the process name comes
// from the kernel through augmentation, or not at all.
static int creds_from_peer_address(vx_bus *bus, vx_bus_creds *c, uint64_t mask) {
        const char *path = bus->sockaddr_peer.un.sun_path + 1;
        size_t n = bus->sockaddr_size_peer - offsetof(struct sockaddr_un, sun_path) - 1;
        if (n > 0 && path[n - 1] == '\0')
                n--;
        if (memchr(path, 0, n)) {
                errno = EINVAL;
                log_debug_errno(EINVAL, "Can't extract string from peer socket address, ignoring: %m");
                return 0;
        }
        OwnedStr s{strndup(path, n)};
        if (!s)
                return -ENOMEM;
        const char *b = strstr(s.get(), "/bus/");
        if (!b) {
                log_debug("Didn't find /bus/ substring in peer socket address, ignoring.");
                return 0;
        }
        const char *e = strchr(b + 5, '/');
        if (!e) {
                log_debug("Didn't find / substring after /bus/ in peer socket address, ignoring.");
                return 0;
        }
        if (!isempty(e + 1)) {
                c->description = strdup(e + 1);
                if (!c->description)
                        return -ENOMEM;
                if (mask & VX_BUS_CREDS_DESCRIPTION)
                        c->mask |= VX_BUS_CREDS_DESCRIPTION;
        }
        return 0;
}

int vx_bus_get_owner_creds(vx_bus *bus, uint64_t mask, vx_bus_creds **ret) {
        BUS_CHECK(bus);
        assert_return((mask & ~(_VX_BUS_CREDS_ALL | VX_BUS_CREDS_AUGMENT)) == 0, -EOPNOTSUPP);
        assert_return(ret, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        if (!bus_state_is_open(bus->state))
                return -ENOTCONN;

        if (!bus->local_transport)
                mask &= ~VX_BUS_CREDS_AUGMENT;

        bool use_label = bus->label && (mask & VX_BUS_CREDS_SELINUX_CONTEXT);
        bool use_groups = bus->n_groups != SIZE_MAX && (mask & VX_BUS_CREDS_SUPPLEMENTARY_GIDS);
        bool use_address = bus->sockaddr_size_peer >= offsetof(struct sockaddr_un, sun_path) + 1 &&
                           bus->sockaddr_peer.sa.sa_family == AF_UNIX && bus->sockaddr_peer.un.sun_path[0] == 0;
        bool use_pidfd = bus->peer_pidfd >= 0 && (mask & VX_BUS_CREDS_PIDFD);
        if (!bus->ucred_valid && !use_label && !use_groups && !use_address && !use_pidfd)
                return -ENODATA;

        OwnedBusCreds c{bus_creds_new()};
        if (!c)
                return -ENOMEM;
        PidRef pidref = PIDREF_NULL;
        PidRefGuard pidref_guard{&pidref};

        if (bus->ucred_valid) {
                if (bus->peer_ucred.pid > 0) {
                        c.get()->pid = bus->peer_ucred.pid;
                        if (mask & VX_BUS_CREDS_PID)
                                c.get()->mask |= VX_BUS_CREDS_PID;
                        if (int r = pidref_set_pid(&pidref, bus->peer_ucred.pid); r < 0 && r != -ESRCH)
                                return r;
                }
                if (bus->peer_ucred.uid != static_cast<uid_t>(-1)) {
                        c.get()->euid = bus->peer_ucred.uid;
                        if (mask & VX_BUS_CREDS_EUID)
                                c.get()->mask |= VX_BUS_CREDS_EUID;
                }
                if (bus->peer_ucred.gid != static_cast<gid_t>(-1)) {
                        c.get()->egid = bus->peer_ucred.gid;
                        if (mask & VX_BUS_CREDS_EGID)
                                c.get()->mask |= VX_BUS_CREDS_EGID;
                }
        }
        if (use_label) {
                c.get()->label = strdup(bus->label);
                if (!c.get()->label)
                        return -ENOMEM;
                c.get()->mask |= VX_BUS_CREDS_SELINUX_CONTEXT;
        }
        if (use_groups) {
                size_t n = bus->n_groups;
                c.get()->supplementary_gids = static_cast<gid_t *>(malloc(n ? n * sizeof(gid_t) : 1));
                if (!c.get()->supplementary_gids)
                        return -ENOMEM;
                if (n > 0)
                        memcpy(c.get()->supplementary_gids, bus->peer_groups, n * sizeof(gid_t));
                c.get()->n_supplementary_gids = static_cast<unsigned>(n);
                c.get()->mask |= VX_BUS_CREDS_SUPPLEMENTARY_GIDS;
        }
        if (use_address)
                if (int r = creds_from_peer_address(bus, c.get(), mask); r < 0)
                        return r;
        if (use_pidfd) {
                int d = dup_pidfd(bus->peer_pidfd);
                if (d < 0)
                        return d;
                c.get()->pidfd = d;
                pidref_done(&pidref);
                if (int r = pidref_set_pidfd(&pidref, d); r < 0)
                        return r;
                c.get()->mask |= VX_BUS_CREDS_PIDFD;
        }

        if (pidref_is_set(&pidref))
                if (int r = bus_creds_add_more(c.get(), mask, &pidref, 0); r < 0 && r != -ESRCH)
                        return r;

        *ret = TAKE_PTR(c);
        return 0;
}

int vx_bus_get_name_machine_id(vx_bus *bus, const char *name, vx_id128_t *machine) {
        BUS_CHECK(bus);
        assert_return(name, -EINVAL);
        assert_return(machine, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        assert_return(service_name_is_valid(name), -EINVAL);
        if (!bus->bus_client)
                return -EINVAL;
        if (!bus_state_is_open(bus->state))
                return -ENOTCONN;

        if (bus->unique_name && streq(name, bus->unique_name))
                return vx_id128_get_machine(machine);

        OwnedBusMessage m, reply;
        if (int r = vx_bus_message_new_method_call(bus, m.put(), name, "/", "org.freedesktop.DBus.Peer",
                                                   "GetMachineId");
            r < 0)
                return r;
        if (int r = vx_bus_message_set_auto_start(m.get(), false); r < 0)
                return r;
        if (int r = vx_bus_call(bus, m.get(), 0, nullptr, reply.put()); r < 0)
                return r;
        const char *mid;
        if (int r = vx_bus_message_read(reply.get(), "s", &mid); r < 0)
                return r;
        return vx_id128_from_string(mid, machine);
}

// A monitor receives everything it asks for, including what is addressed to others.
static char *append_eavesdrop(vx_bus *bus, const char *match) {
        if (!bus->monitor)
                return strdup(match ?: "");
        if (isempty(match))
                return strdup("eavesdrop='true'");
        return strjoin(match, ",eavesdrop='true'");
}

int bus_add_match_internal(vx_bus *bus, const char *match, uint64_t timeout_usec, uint64_t *ret_counter) {
        if (!bus->bus_client)
                return -EINVAL;
        OwnedStr e{append_eavesdrop(bus, match)};
        if (!e)
                return -ENOMEM;

        OwnedBusMessage m, reply;
        if (int r = vx_bus_message_new_method_call(bus, m.put(), DRIVER_SERVICE, DRIVER_PATH, DRIVER_INTERFACE,
                                                   "AddMatch");
            r < 0)
                return r;
        if (int r = vx_bus_message_append(m.get(), "s", e.get()); r < 0)
                return r;
        int r = vx_bus_call(bus, m.get(), timeout_usec, nullptr, reply.put());
        if (r < 0)
                return r;
        if (ret_counter)
                *ret_counter = reply.get()->read_seq;
        return r;
}

int bus_add_match_internal_async(vx_bus *bus, vx_bus_slot **ret_slot, const char *match,
                                 vx_bus_message_handler_t callback, void *userdata, uint64_t timeout_usec) {
        if (!bus->bus_client)
                return -EINVAL;
        OwnedStr e{append_eavesdrop(bus, match)};
        if (!e)
                return -ENOMEM;

        OwnedBusMessage m;
        if (int r = vx_bus_message_new_method_call(bus, m.put(), DRIVER_SERVICE, DRIVER_PATH, DRIVER_INTERFACE,
                                                   "AddMatch");
            r < 0)
                return r;
        if (int r = vx_bus_message_append(m.get(), "s", e.get()); r < 0)
                return r;
        return vx_bus_call_async(bus, ret_slot, m.get(), callback, userdata, timeout_usec);
}

char *bus_name_owner_changed_match(const char *name) {
        return strjoin("type='signal',sender='" DRIVER_SERVICE "',path='" DRIVER_PATH "',interface='" DRIVER_INTERFACE
                       "',member='NameOwnerChanged',arg0='",
                       name, "'");
}

int bus_remove_match_internal(vx_bus *bus, const char *match) {
        if (!bus->bus_client)
                return -EINVAL;
        OwnedStr e{append_eavesdrop(bus, match)};
        if (!e)
                return -ENOMEM;
        return vx_bus_call_method_async(bus, nullptr, DRIVER_SERVICE, DRIVER_PATH, DRIVER_INTERFACE, "RemoveMatch",
                                        nullptr, nullptr, "s", e.get());
}

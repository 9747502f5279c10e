// Varlink servers: the server record, its methods and interfaces, listening sockets, accepting and
// adding connections with their access checks and limits, and the event loop.
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "env-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fs-util.h"
#include "log.h"
#include "socket-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"
#include "varlink-idl-internal.h"
#include "varlink-internal.h"
#include "vexmora/vx-daemon.h"

// Keeps a reference-counted server record that owns its listening sockets and counts its
// connections, in total and per user. Accepted clients, passed descriptors and stdin with stdout
// all enter through vx_varlink_server_add_connection_pair(), which settles the peer's identity,
// checks the limits, counts the connection and hooks it into the event loop. Server and connection
// then hold a reference to each other until varlink_detach_server() drops both and takes the
// counts back. Sockets created before a loop is attached are hooked in by
// vx_varlink_server_attach_event(), which walks only the sockets. The flags here are those that
// need the peer's uid.
static constexpr vx_varlink_server_flags identity_flags =
        VX_VARLINK_SERVER_ROOT_ONLY | VX_VARLINK_SERVER_MYSELF_ONLY | VX_VARLINK_SERVER_ACCOUNT_UID;

// ---- Limits ----

static unsigned default_connections_max() {
        // Leaves a quarter of the descriptor table for other uses, up to a cap: a table of 1024
        // gives 1024 / 4 * 3 = 768, one of 65536 gives 49152 and is cut to 4096. Dividing first
        // keeps the product within range.
        int n = getdtablesize();
        assert_se(n > 0);
        return std::min(static_cast<unsigned>(n) / 4 * 3, 4096u);
}

static unsigned default_connections_per_uid_max(unsigned connections_max) {
        // One user gets at most three quarters of a small total, so some slots stay open to
        // others: 768 gives 576. From a total of 1024 on the limit is a flat 1024.
        return connections_max < 1024 ? connections_max / 4 * 3 : 1024;
}

// With a null server this tells the default that a new server would start with.
unsigned vx_varlink_server_connections_max(vx_varlink_server *s) {
        return s ? s->connections_max : default_connections_max();
}

unsigned vx_varlink_server_connections_per_uid_max(vx_varlink_server *s) {
        return s ? s->connections_per_uid_max : default_connections_per_uid_max(default_connections_max());
}

// Applies to connections added from now on; those already open stay, even above the new limit. The
// per-user limit is not derived again and has to be set separately.
int vx_varlink_server_set_connections_max(vx_varlink_server *s, unsigned m) {
        assert_return(s, -EINVAL);
        assert_return(m > 0, -EINVAL);
        s->connections_max = m;
        return 0;
}

int vx_varlink_server_set_connections_per_uid_max(vx_varlink_server *s, unsigned m) {
        assert_return(s, -EINVAL);
        assert_return(m > 0, -EINVAL);
        s->connections_per_uid_max = m;
        return 0;
}

unsigned vx_varlink_server_current_connections(vx_varlink_server *s) {
        return s ? s->n_connections : 0;
}

// ---- The server record ----

int vx_varlink_server_new(vx_varlink_server **ret, vx_varlink_server_flags flags) {
        assert_return(ret, -EINVAL);
        // The expression is the text of the log line.
        // clang-format off
        assert_return((flags & ~(VX_VARLINK_SERVER_ROOT_ONLY|VX_VARLINK_SERVER_MYSELF_ONLY|VX_VARLINK_SERVER_ACCOUNT_UID|VX_VARLINK_SERVER_INHERIT_USERDATA|VX_VARLINK_SERVER_INPUT_SENSITIVE)) == 0, -EINVAL);
        // clang-format on

        auto s = static_cast<vx_varlink_server *>(calloc(1, sizeof(vx_varlink_server)));
        if (!s)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOMEM), "Out of memory.");
        OwnedVarlinkServer owner{s};
        // The count has to be 1 before the first early return below, where the owner gives the
        // half-built server up again.
        s->n_ref = 1;
        s->flags = flags;
        s->connections_max = default_connections_max();
        s->connections_per_uid_max = default_connections_per_uid_max(s->connections_max);

        if (int r = vx_varlink_server_add_interface_many_internal(s, &vl_interface_io_vexmora,
                                                                  &vl_interface_org_varlink_service, nullptr);
            r < 0)
                return r;
        *ret = TAKE_PTR(owner);
        return 0;
}

vx_varlink_server *vx_varlink_server_ref(vx_varlink_server *s) {
        if (!s)
                return nullptr;
        assert_se(s->n_ref > 0);
        s->n_ref++;
        return s;
}

// Always returns null, so a caller can clear its pointer in the same statement. Each connection
// holds a reference to its server, so the count can reach zero only after all of them were
// detached.
vx_varlink_server *vx_varlink_server_unref(vx_varlink_server *s) {
        if (!s)
                return nullptr;
        assert_se(s->n_ref > 0);
        if (--s->n_ref > 0)
                return nullptr;

        (void) vx_varlink_server_shutdown(s);
        hashmap_free(s->methods);
        hashmap_free(s->interfaces);
        hashmap_free(s->symbols);
        hashmap_free(s->by_uid);
        vx_event_unref(s->event);
        free(s->description);
        free(s->vendor);
        free(s->product);
        free(s->version);
        free(s->url);
        free(s);
        return nullptr;
}

// Unlinks the record, then releases what it owns. The first record has no previous one, so the
// list head is moved instead; vx_varlink_server_shutdown() relies on that to reach the end of its
// loop.
void varlink_server_socket_destroy(VarlinkServerSocket *ss) {
        vx_varlink_server *s = ss->server;
        if (ss->previous)
                ss->previous->next = ss->next;
        else
                s->sockets = ss->next;
        if (ss->next)
                ss->next->previous = ss->previous;
        // The event source goes before the descriptor it watches. Closing first would leave the
        // loop with a number that the next opened file could get.
        ss->event_source = vx_event_source_disable_unref(ss->event_source);
        safe_close(ss->fd);
        varlink_server_socket_free(ss);
}

// Stops listening only; connections already accepted go on. Without sockets it does nothing, so it
// can be called again.
int vx_varlink_server_shutdown(vx_varlink_server *s) {
        assert_return(s, -EINVAL);
        while (s->sockets)
                varlink_server_socket_destroy(s->sockets);
        return 0;
}

int vx_varlink_server_set_info(vx_varlink_server *s, const char *vendor, const char *product, const char *version,
                               const char *url) {
        assert_return(s, -EINVAL);
        // All four copies are made before any old string is freed. Running out of memory therefore
        // leaves the old set whole, and the arguments may even be the server's own strings.
        OwnedStr a, b, c, d;
        if (strdup_to(a.put(), vendor) < 0 || strdup_to(b.put(), product) < 0 || strdup_to(c.put(), version) < 0 ||
            strdup_to(d.put(), url) < 0)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOMEM), "Out of memory.");
        free(s->vendor);
        s->vendor = a.release();
        free(s->product);
        s->product = b.release();
        free(s->version);
        s->version = c.release();
        free(s->url);
        s->url = d.release();
        return 0;
}

int vx_varlink_server_set_description(vx_varlink_server *s, const char *description) {
        assert_return(s, -EINVAL);
        return free_and_strdup(&s->description, description);
}

void *vx_varlink_server_set_userdata(vx_varlink_server *s, void *userdata) {
        assert_return(s, nullptr);
        void *old = s->userdata;
        s->userdata = userdata;
        return old;
}

void *vx_varlink_server_get_userdata(vx_varlink_server *s) {
        assert_return(s, nullptr);
        return s->userdata;
}

vx_event *vx_varlink_server_get_event(vx_varlink_server *s) {
        assert_return(s, nullptr);
        return s->event;
}

// Setting the same callback again is allowed, and null clears the slot; only replacing one
// callback by another is refused. The callers pass a null slot for a null server, which returns
// before the slot is read.
template <class C>
static int bind_callback(vx_varlink_server *s, C *slot, C callback) {
        assert_return(s, -EINVAL);
        if (callback && *slot && callback != *slot)
                return varlink_server_log_errno(s, SYNTHETIC_ERRNO(EBUSY), "A different callback was already set.");
        *slot = callback;
        return 0;
}

int vx_varlink_server_bind_connect(vx_varlink_server *s, vx_varlink_connect_callback callback) {
        return bind_callback(s, s ? &s->connect_handler : nullptr, callback);
}

int vx_varlink_server_bind_disconnect(vx_varlink_server *s, vx_varlink_disconnect_callback callback) {
        return bind_callback(s, s ? &s->disconnect_handler : nullptr, callback);
}

// ---- Methods and interfaces ----

// Whether method is a member of interface itself, not of an interface below it.
static bool method_is_directly_in(const char *method, const char *interface) {
        // For "io.vexmora" this accepts "io.vexmora.Ping", where the rest is ".Ping". It rejects
        // "io.vexmora.Sub.Ping", which has a second dot, and "io.vexmoraX.Ping", where the rest
        // does not begin with a dot.
        const char *rest = startswith(method, interface);
        return rest && rest[0] == '.' && !strchr(rest + 1, '.');
}

int vx_varlink_server_bind_method(vx_varlink_server *s, const char *method, vx_varlink_method_callback callback) {
        assert_return(s, -EINVAL);
        assert_return(method, -EINVAL);
        assert_return(callback, -EINVAL);

        // Names directly in these two interfaces are reserved. The dispatcher looks at bound
        // callbacks first, so a binding here would replace the generic answers.
        if (method_is_directly_in(method, "org.varlink.service") || method_is_directly_in(method, "io.vexmora"))
                return varlink_server_log_errno(s, SYNTHETIC_ERRNO(EEXIST), "Cannot bind server to '%s'.", method);

        OwnedStr name{strdup(method)};
        if (!name)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOMEM), "Out of memory.");
        int r = hashmap_ensure_put(&s->methods, &string_hash_ops_free, name.get(), reinterpret_cast<void *>(callback));
        if (r == -ENOMEM)
                return log_debug_errno(r, "Out of memory.");
        if (r < 0)
                return varlink_server_log_errno(s, r, "Failed to register callback: %m");
        // Only a positive result means that the map took the key, and it then frees the name
        // itself. On 0 no entry was added and the name is still owned here, so it is freed on
        // return.
        if (r > 0)
                (void) TAKE_PTR(name);
        return 0;
}

int vx_varlink_server_bind_method_many_internal(vx_varlink_server *s, ...) {
        assert_return(s, -EINVAL);
        va_list ap;
        va_start(ap, s);
        int r = 0;
        // The arguments are pairs of name and callback, ended by a null name; the callback is read
        // only after a name was found. The first failure stops the loop, and the pairs bound
        // before it stay bound.
        while (const char *method = va_arg(ap, const char *)) {
                auto callback = va_arg(ap, vx_varlink_method_callback);
                if (r = vx_varlink_server_bind_method(s, method, callback); r < 0)
                        break;
        }
        va_end(ap);
        return r;
}

// The definition is borrowed, not copied: the map's key is the interface's own name and the values
// point into it, so it has to outlive the server.
int vx_varlink_server_add_interface(vx_varlink_server *s, const vx_varlink_interface *interface) {
        assert_return(s, -EINVAL);
        assert_return(interface, -EINVAL);
        assert_return(interface->name, -EINVAL);

        // Checked on its own so that adding the very same definition twice is refused as well,
        // whatever the map makes of an equal key and value.
        if (hashmap_contains(s->interfaces, interface->name))
                return varlink_server_log_errno(s, SYNTHETIC_ERRNO(EEXIST), "Duplicate registration of interface '%s'.",
                                                interface->name);
        if (int r = hashmap_ensure_put(&s->interfaces, &string_hash_ops, interface->name,
                                       const_cast<vx_varlink_interface *>(interface));
            r < 0)
                return r;

        for (const vx_varlink_symbol *const *sym = interface->symbols; *sym; sym++) {
                // Only methods and errors are looked up by name later, by validate_call() and
                // vx_varlink_error(). Other kinds of symbol are reached through the interface
                // itself.
                if (!IN_SET((*sym)->symbol_type, VX_VARLINK_METHOD, VX_VARLINK_ERROR))
                        continue;
                // The key is the full name as it appears in messages, for example
                // "org.varlink.service" and "GetInfo" joined to "org.varlink.service.GetInfo".
                OwnedStr name{strjoin(interface->name, ".", (*sym)->name)};
                if (!name)
                        return -ENOMEM;
                int r = hashmap_ensure_put(&s->symbols, &string_hash_ops_free, name.get(),
                                           const_cast<vx_varlink_symbol *>(*sym));
                if (r < 0)
                        return r;
                if (r > 0)
                        (void) TAKE_PTR(name);
        }
        return 0;
}

int vx_varlink_server_add_interface_many_internal(vx_varlink_server *s, ...) {
        assert_return(s, -EINVAL);
        va_list ap;
        va_start(ap, s);
        int r = 0;
        // The list ends with a null pointer; callers must not leave it out, or the loop reads past
        // the arguments.
        while (auto interface = va_arg(ap, const vx_varlink_interface *))
                if (r = vx_varlink_server_add_interface(s, interface); r < 0)
                        break;
        va_end(ap);
        return r;
}

// ---- Adding connections ----

// Access first, then the limits. A peer without identity is only counted against the total.
static int validate_connection(vx_varlink_server *s, const struct ucred *ucred) {
        if (ucred) {
                bool allowed = true;
                // The two flags together mean either of them, root or the server's own user. This
                // case has to come first, because the root-only branch below would otherwise turn
                // the server's own user away.
                if (FLAGS_SET(s->flags, VX_VARLINK_SERVER_ROOT_ONLY | VX_VARLINK_SERVER_MYSELF_ONLY))
                        allowed = ucred->uid == 0 || ucred->uid == getuid();
                else if (s->flags & VX_VARLINK_SERVER_ROOT_ONLY)
                        allowed = ucred->uid == 0;
                else if (s->flags & VX_VARLINK_SERVER_MYSELF_ONLY)
                        allowed = ucred->uid == getuid();
                if (!allowed) {
                        varlink_server_log(s, "Unprivileged client attempted connection, refusing.");
                        return -EPERM;
                }
        }

        // Tests the count before this connection is added, hence >=: with a limit of 768 the
        // connection is admitted at 767 and refused at 768. Nothing is counted yet;
        // count_connection() does that once the object exists.
        if (s->n_connections >= s->connections_max) {
                varlink_server_log(s, "Connection limit of %u reached, refusing.", s->connections_max);
                return -EPERM;
        }

        if (s->flags & VX_VARLINK_SERVER_ACCOUNT_UID) {
                assert_se(ucred);
                if (!uid_is_valid(ucred->uid)) {
                        varlink_server_log(s, "Client with invalid UID attempted connection, refusing.");
                        return -EPERM;
                }
                // The key is uid + 1, because uid 0 would make a null pointer: root is stored
                // under 1. Only the invalid uid would wrap to 0, and it was refused above. A user
                // without an entry reads as 0 connections.
                unsigned c = PTR_TO_UINT(hashmap_get(s->by_uid, UINT_TO_PTR(ucred->uid + 1)));
                if (c >= s->connections_per_uid_max) {
                        varlink_server_log(s, "Per-UID connection limit of %u reached, refusing.",
                                           s->connections_per_uid_max);
                        return -EPERM;
                }
        }
        return 0;
}

// Counts a connection that validate_connection() admitted. The total is raised last, so on failure
// neither count has changed and there is nothing to take back.
static int count_connection(vx_varlink_server *s, const struct ucred *ucred) {
        if (s->flags & VX_VARLINK_SERVER_ACCOUNT_UID) {
                assert_se(ucred && uid_is_valid(ucred->uid));
                int r = hashmap_ensure_allocated(&s->by_uid, nullptr);
                if (r < 0)
                        return varlink_server_log_errno(s, r, "Failed to allocate UID hash table: %m");
                void *key = UINT_TO_PTR(ucred->uid + 1);
                unsigned c = PTR_TO_UINT(hashmap_get(s->by_uid, key));
                varlink_server_log(s, "Connections of user %u: %u (of %u max)", ucred->uid, c,
                                   s->connections_per_uid_max);
                r = hashmap_replace(s->by_uid, key, UINT_TO_PTR(c + 1));
                if (r < 0)
                        return varlink_server_log_errno(s, r, "Failed to increment counter in UID hash table: %m");
        }
        s->n_connections++;
        return 0;
}

// The counterpart of count_connection(). It does nothing when the connection has no server, so a
// second call is harmless. Both objects may be gone on return unless the caller holds a reference.
void varlink_detach_server(vx_varlink *v) {
        vx_varlink_server *s = v->server;
        if (!s)
                return;

        // by_uid exists only once a connection was counted per user. The uid stored in the
        // connection is the one it was counted under, so it must not change in between, or the
        // assertion on c fails.
        if (s->by_uid && v->ucred_acquired && uid_is_valid(v->ucred.uid)) {
                void *key = UINT_TO_PTR(v->ucred.uid + 1);
                unsigned c = PTR_TO_UINT(hashmap_get(s->by_uid, key));
                assert_se(c > 0);
                // The last connection removes the entry instead of storing 0, so the map only
                // holds users who are connected.
                if (c == 1)
                        (void) hashmap_remove(s->by_uid, key);
                else
                        assert_se(hashmap_replace(s->by_uid, key, UINT_TO_PTR(c - 1)) >= 0);
        }
        assert_se(s->n_connections > 0);
        s->n_connections--;
        v->server = nullptr;

        // The handler already sees the lowered count and a connection without a server, which is
        // why the server is passed separately. The references are dropped only after it, so both
        // objects are still valid while it runs.
        if (s->disconnect_handler)
                s->disconnect_handler(s, v, s->userdata);
        if (s->exit_on_idle && s->event && s->n_connections == 0)
                (void) vx_event_exit(s->event, 0);

        vx_varlink_server_unref(s);
        vx_varlink_unref(v);
}

// On success the connection owns the descriptors; on every failure they stay with the caller, who
// has to close them. override_ucred is looked at only when the server's flags need an identity.
int vx_varlink_server_add_connection_pair(vx_varlink_server *s, int input_fd, int output_fd,
                                          const struct ucred *override_ucred, vx_varlink **ret) {
        assert_return(s, -EINVAL);
        assert_return(input_fd >= 0, -EBADF);
        assert_return(output_fd >= 0, -EBADF);

        struct ucred ucred = {.pid = 0, .uid = static_cast<uid_t>(-1), .gid = static_cast<gid_t>(-1)};
        bool have_ucred = false;
        if (s->flags & identity_flags) {
                if (override_ucred)
                        ucred = *override_ucred;
                else if (input_fd != output_fd)
                        return varlink_server_log_errno(s, SYNTHETIC_ERRNO(EOPNOTSUPP),
                                                        "Cannot determine peer identity of connection with separate "
                                                        "input/output, refusing: %m");
                else if (int r = getpeercred(input_fd, &ucred); r < 0)
                        return varlink_server_log_errno(
                                s, r, "Failed to acquire peer credentials of incoming socket, refusing: %m");
                have_ucred = true;
        }
        if (int r = validate_connection(s, have_ucred ? &ucred : nullptr); r < 0)
                return r;

        vx_varlink *v;
        if (int r = varlink_new(&v); r < 0)
                return varlink_server_log_errno(s, r, "Failed to allocate connection object: %m");
        // The server is not set in v yet, so dropping v on failure does not take back a count that
        // was never made. The descriptors are not in it either and stay with the caller.
        if (int r = count_connection(s, have_ucred ? &ucred : nullptr); r < 0) {
                vx_varlink_unref(v);
                return r;
        }

        v->input_fd = input_fd;
        v->output_fd = output_fd;
        if (s->flags & VX_VARLINK_SERVER_INHERIT_USERDATA)
                v->userdata = s->userdata;
        // Kept for varlink_detach_server(), which needs the same uid to lower the right counter.
        if (have_ucred) {
                v->ucred = ucred;
                v->ucred_acquired = true;
        }
        // After a failed asprintf() the pointer has no defined value, so it is reset; a missing
        // description does not stop the connection.
        if (asprintf(&v->description, "%s-%i-%i", varlink_server_description(s), input_fd, output_fd) < 0)
                v->description = nullptr;
        // The reference v was made with is the server's own.
        v->server = vx_varlink_server_ref(s);
        varlink_set_state(v, VARLINK_IDLE_SERVER);

        if (s->event)
                if (int r = vx_varlink_attach_event(v, s->event, s->event_priority); r < 0) {
                        varlink_log_errno(v, r, "Failed to attach new connection: %m");
                        // The caller keeps the descriptors.
                        v->input_fd = v->output_fd = -EBADF;
                        vx_varlink_close(v);
                        return r;
                }

        // The pointer is handed out without a reference of its own. It is covered by the server's
        // reference, so a caller who keeps it beyond the connection's end has to take one.
        if (ret)
                *ret = v;
        return 0;
}

int vx_varlink_server_add_connection(vx_varlink_server *s, int fd, vx_varlink **ret) {
        return vx_varlink_server_add_connection_pair(s, fd, fd, nullptr, ret);
}

int vx_varlink_server_add_connection_stdio(vx_varlink_server *s, vx_varlink **ret) {
        assert_return(s, -EINVAL);

        // The duplicates get numbers from 3 up, clear of the standard streams. They must be made
        // before stdin and stdout are rearranged, because the connection goes on with them.
        OwnedFd in{fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)};
        if (in.get() < 0)
                return -errno;
        OwnedFd out{fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)};
        if (out.get() < 0)
                return -errno;
        if (int r = rearrange_stdio(-EBADF, -EBADF, STDERR_FILENO); r < 0)
                return r;
        if (int r = fd_nonblock(in.get(), true); r < 0)
                return r;
        if (int r = fd_nonblock(out.get(), true); r < 0)
                return r;

        struct stat in_st, out_st;
        if (fstat(in.get(), &in_st) < 0 || fstat(out.get(), &out_st) < 0)
                return -errno;
        // For a pair of FIFOs with the same owner and group, that owner serves as the peer's
        // identity. The duplicates have different numbers, so without this override a server whose
        // flags need an identity refuses them in vx_varlink_server_add_connection_pair().
        struct ucred identity = {.pid = 0, .uid = in_st.st_uid, .gid = in_st.st_gid};
        bool fifos = S_ISFIFO(in_st.st_mode) && S_ISFIFO(out_st.st_mode) && in_st.st_uid == out_st.st_uid &&
                     in_st.st_gid == out_st.st_gid;

        // Until this succeeds the duplicates belong to this function and are closed on return;
        // afterwards they belong to the connection and have to be released from their owners.
        if (int r = vx_varlink_server_add_connection_pair(s, in.get(), out.get(), fifos ? &identity : nullptr, ret);
            r < 0)
                return r;
        (void) TAKE_FD(in);
        (void) TAKE_FD(out);
        return 0;
}

// ---- Listening ----

static int connect_callback(vx_event_source *, int fd, uint32_t, void *userdata) {
        auto ss = static_cast<VarlinkServerSocket *>(userdata);
        vx_varlink_server *s = ss->server;

        varlink_server_log(s, "New incoming connection.");
        int cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) {
                // The client may be gone between the wakeup and accept4(), or the call may be
                // interrupted. That concerns one client at most, so it is not reported as a
                // failure of the socket.
                if (IN_SET(errno, EINTR, EAGAIN, EOPNOTSUPP) || ERRNO_IS_DISCONNECT(errno))
                        return 0;
                return varlink_server_log_errno(s, errno, "Failed to accept incoming socket: %m");
        }

        vx_varlink *v;
        // A refused client leaves cfd here to be closed. The result is still 0, since one client
        // turned away is no reason to stop listening.
        if (vx_varlink_server_add_connection(s, cfd, &v) < 0) {
                safe_close(cfd);
                return 0;
        }
        if (s->flags & VX_VARLINK_SERVER_INPUT_SENSITIVE)
                (void) vx_varlink_set_input_sensitive(v);
        // Called when the connection is counted and attached, so the handler can use it fully. A
        // negative result closes the connection, while the listening socket goes on.
        if (s->connect_handler) {
                int r = s->connect_handler(s, v, s->userdata);
                if (r < 0) {
                        varlink_log_errno(v, r, "Connection callback returned error, disconnecting client: %m");
                        vx_varlink_close(v);
                }
        }
        return 0;
}

// Frees only the record. The descriptor and event source are not touched, so this suits records
// that failed to be set up; a linked one goes through varlink_server_socket_destroy().
VarlinkServerSocket *varlink_server_socket_free(VarlinkServerSocket *ss) {
        if (!ss)
                return nullptr;
        free(ss->address);
        free(ss);
        return nullptr;
}

void varlink_server_socket_freep(VarlinkServerSocket **ss) {
        *ss = varlink_server_socket_free(*ss);
}

void varlink_server_socket_prepend(vx_varlink_server *s, VarlinkServerSocket *ss) {
        ss->previous = nullptr;
        ss->next = s->sockets;
        if (s->sockets)
                s->sockets->previous = ss;
        s->sockets = ss;
}

// ss is the callback's userdata, so the record must stay where it is until its source is dropped.
// The source is stored in it only after both steps succeeded; on failure ss is unchanged and can
// be tried again or freed.
int varlink_server_add_socket_event_source(vx_varlink_server *s, VarlinkServerSocket *ss, int64_t priority) {
        assert_se(s->event);
        assert_se(ss->fd >= 0);
        assert_se(!ss->event_source);

        vx_event_source *source = nullptr;
        int r = vx_event_add_io(s->event, &source, ss->fd, EPOLLIN, connect_callback, ss);
        if (r >= 0)
                r = vx_event_source_set_priority(source, priority);
        if (r < 0) {
                vx_event_source_disable_unref(source);
                return r;
        }
        ss->event_source = source;
        return 0;
}

// Makes the record but does not link it; the caller does that with
// varlink_server_socket_prepend(). On failure fd stays open and with the caller. Without a loop
// the source is left out and added when one is attached.
int varlink_server_create_listen_fd_socket(vx_varlink_server *s, int fd, VarlinkServerSocket **ret_ss) {
        auto ss = static_cast<VarlinkServerSocket *>(calloc(1, sizeof(VarlinkServerSocket)));
        if (!ss)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOMEM), "Out of memory.");
        ss->server = s;
        ss->fd = fd;
        if (s->event)
                if (int r = varlink_server_add_socket_event_source(s, ss, s->event_priority); r < 0) {
                        varlink_server_socket_free(ss);
                        return r;
                }
        *ret_ss = ss;
        return 0;
}

// Takes the descriptor over on success, and closing the server's sockets then closes it. It is
// made non-blocking so that accept4() returns instead of hanging when the waiting client has
// already gone.
int vx_varlink_server_listen_fd(vx_varlink_server *s, int fd) {
        assert_return(s, -EINVAL);
        assert_return(fd >= 0, -EBADF);

        if (int r = fd_nonblock(fd, true); r < 0)
                return r;
        if (int r = fd_cloexec(fd, true); r < 0)
                return r;
        VarlinkServerSocket *ss;
        if (int r = varlink_server_create_listen_fd_socket(s, fd, &ss); r < 0)
                return r;
        varlink_server_socket_prepend(s, ss);
        return 0;
}

int vx_varlink_server_listen_address(vx_varlink_server *s, const char *address, mode_t mode) {
        assert_return(s, -EINVAL);
        assert_return(address, -EINVAL);
        assert_return((mode & ~0777) == 0, -EINVAL);

        struct sockaddr_un sa;
        int len = sockaddr_un_set_path(&sa, address);
        if (len < 0)
                return len;

        OwnedFd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
        if (fd.get() < 0)
                return -errno;
        fd.reset(fd_move_above_stdio(fd.release()));

        // A socket left by an earlier instance is replaced; any other file at the path stays and
        // makes bind() fail.
        if (address[0] == '/')
                (void) unlink_if_socket(address);
        // bind() creates the socket file with the mode that the umask leaves: 0600 gives a umask
        // of 0177, and 0666 gives 0111. So the file has its final mode from the start, with no
        // moment of wider access. The umask counts for the whole process, so it is restored right
        // away, and the error of bind() is saved before that.
        mode_t old = umask(~mode & 0777);
        int r = bind(fd.get(), reinterpret_cast<struct sockaddr *>(&sa), static_cast<socklen_t>(len)) < 0 ? -errno : 0;
        umask(old);
        if (r < 0)
                return r;
        if (listen(fd.get(), INT_MAX) < 0)
                return -errno;

        // The copy is made before the record, so that nothing can fail once the record exists and
        // the descriptor has moved into it.
        OwnedStr copy{strdup(address)};
        if (!copy)
                return -ENOMEM;
        VarlinkServerSocket *ss;
        if (r = varlink_server_create_listen_fd_socket(s, fd.get(), &ss); r < 0)
                return r;
        (void) TAKE_FD(fd);
        ss->address = TAKE_PTR(copy);
        varlink_server_socket_prepend(s, ss);
        return 0;
}

// Returns 1 for a listening socket, 0 for one that is not, and a negative errno when the option
// cannot be read, as for a descriptor that is no socket.
static int socket_is_listening(int fd) {
        int b = 0;
        socklen_t l = sizeof(b);
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &b, &l) < 0)
                return -errno;
        return b != 0;
}

// The address from the environment: secure_getenv(), so that a program running with more privileges
// than its caller is not made to listen, or remove sockets, where the caller says.
static const char *listen_variable() {
        return secure_getenv("VEXMORA_VARLINK_LISTEN");
}

// Returns how many descriptors and addresses were taken up, 0 if there were none. The first
// failure ends it, and what was added before stays with the server.
int vx_varlink_server_listen_auto(vx_varlink_server *s) {
        assert_return(s, -EINVAL);

        OwnedStrv names;
        int n = vx_listen_fds_with_names(false, names.put());
        if (n < 0)
                return n;
        int count = 0;
        for (int i = 0; i < n; i++) {
                if (!streq(names.get()[i], "varlink"))
                        continue;
                // Names and descriptors run in parallel: the name at index 2 belongs to
                // VX_LISTEN_FDS_START + 2. The index has to count the skipped entries too.
                int fd = VX_LISTEN_FDS_START + i;
                int listening = socket_is_listening(fd);
                if (listening < 0)
                        return listening;
                // The same name is used for both kinds of socket: a listening one brings clients
                // later, a connected one is itself a client and goes straight through the access
                // checks.
                int r = listening ? vx_varlink_server_listen_fd(s, fd)
                                  : vx_varlink_server_add_connection(s, fd, nullptr);
                if (r < 0)
                        return r;
                count++;
        }

        if (const char *e = listen_variable()) {
                int r;
                if (streq(e, "-"))
                        r = vx_varlink_server_add_connection_stdio(s, nullptr);
                else
                        // A server that admits only some peers keeps the others from its socket file too.
                        r = vx_varlink_server_listen_address(
                                s, e,
                                s->flags & (VX_VARLINK_SERVER_ROOT_ONLY | VX_VARLINK_SERVER_MYSELF_ONLY) ? 0600 : 0666);
                if (r < 0)
                        return r;
                count++;
        }
        return count;
}

// Tells whether the process was started as a Varlink service: 1 for yes, 0 for no, negative when
// it was but not in a way that the flags allow. The environment variable alone is enough for 1,
// whatever the flags say. Nothing is taken over here.
int vx_varlink_invocation(vx_varlink_invocation_flags flags) {
        if (listen_variable())
                return 1;

        OwnedStrv names;
        int n = vx_listen_fds_with_names(false, names.put());
        if (n <= 0)
                return n;
        if (n > 1)
                return -ETOOMANYREFS;
        if (!streq(names.get()[0], "varlink"))
                return 0;

        bool allow_listening = flags & VX_VARLINK_INVOCATION_ALLOW_LISTENING;
        bool allow_connected = flags & VX_VARLINK_INVOCATION_ALLOW_CONNECTED;
        // With both kinds allowed the answer does not depend on the socket, so it is not examined.
        if (allow_listening && allow_connected)
                return 1;
        if (!allow_listening && !allow_connected)
                return -EISCONN;
        int listening = socket_is_listening(VX_LISTEN_FDS_START);
        if (listening < 0)
                return listening;
        // The kind of socket picks the flag that counts: a listening one with only connected
        // sockets allowed gives -EISCONN.
        return (listening ? allow_listening : allow_connected) ? 1 : -EISCONN;
}

// ---- Event loop ----

int vx_varlink_server_attach_event(vx_varlink_server *s, vx_event *event, int64_t priority) {
        assert_return(s, -EINVAL);
        assert_return(!s->event, -EBUSY);

        if (event)
                s->event = vx_event_ref(event);
        else if (int r = vx_event_default(&s->event); r < 0)
                return r;

        // s->event has to be set before this loop, because creating a source asserts it. If one
        // socket fails, the detach removes the sources made so far and the event reference, so the
        // server is back where it was and attaching can be tried again.
        for (VarlinkServerSocket *ss = s->sockets; ss; ss = ss->next)
                if (int r = varlink_server_add_socket_event_source(s, ss, priority); r < 0) {
                        vx_varlink_server_detach_event(s);
                        return r;
                }
        // Remembered for sockets and connections that are added while the loop is attached.
        s->event_priority = priority;
        return 0;
}

int vx_varlink_server_detach_event(vx_varlink_server *s) {
        assert_return(s, -EINVAL);
        // The sources are dropped while the loop still exists, and the server's reference to it
        // last. The sockets stay open and linked, ready for another attach.
        for (VarlinkServerSocket *ss = s->sockets; ss; ss = ss->next)
                ss->event_source = vx_event_source_disable_unref(ss->event_source);
        s->event = vx_event_unref(s->event);
        return 0;
}

int vx_varlink_server_set_exit_on_idle(vx_varlink_server *s, int b) {
        assert_return(s, -EINVAL);
        s->exit_on_idle = b;
        // With no connection left, no later disconnect would trigger the exit, so it is requested
        // at once. Without a loop only the setting is stored.
        if (b && s->event && s->n_connections == 0)
                if (int r = vx_event_exit(s->event, 0); r < 0)
                        return r;
        return 0;
}

int vx_varlink_server_loop_auto(vx_varlink_server *s) {
        assert_return(s, -EINVAL);
        assert_return(!s->event, -EBUSY);

        vx_event *e = nullptr;
        if (int r = vx_event_new(&e); r < 0)
                return r;
        OwnedEvent event{e};
        // Set before the loop is attached, so nothing asks for an exit yet. A server that only
        // listens waits for its first client, and the exit comes when the last one leaves, from
        // varlink_detach_server().
        s->exit_on_idle = true;
        // The loop must be attached before listening starts. A connection from stdin or a passed
        // descriptor is hooked in only if the server already has a loop, as attaching later covers
        // only the sockets. The server takes its own reference, so the loop stays attached after
        // this returns.
        if (int r = vx_varlink_server_attach_event(s, e, 0); r < 0)
                return r;
        if (int r = vx_varlink_server_listen_auto(s); r < 0)
                return r;
        return vx_event_loop(e);
}

// The socket unit type's record with its ports and peers, its name tables and the type's table.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>

#include <type_traits>

#include "cgroup-context.h"
#include "exec-command.h"
#include "exec-context.h"
#include "kill.h"
#include "owned.h"
#include "pidref.h"
#include "ratelimit.h"
#include "socket-util.h"
#include "unit.h"

typedef struct vx_event_source vx_event_source;
typedef struct Set Set;
typedef struct SipHash SipHash;
typedef struct HashOps HashOps;
typedef struct FDSet FDSet;

typedef enum SocketExecCommand {
        SOCKET_EXEC_START_PRE,
        SOCKET_EXEC_START_CHOWN,
        SOCKET_EXEC_START_POST,
        SOCKET_EXEC_STOP_PRE,
        SOCKET_EXEC_STOP_POST,
        _SOCKET_EXEC_COMMAND_MAX,
        _SOCKET_EXEC_COMMAND_INVALID = -EINVAL,
} SocketExecCommand;

typedef enum SocketType {
        SOCKET_SOCKET,
        SOCKET_FIFO,
        SOCKET_SPECIAL,
        SOCKET_MQUEUE,
        SOCKET_USB_FUNCTION,
        _SOCKET_TYPE_MAX,
        _SOCKET_TYPE_INVALID = -EINVAL,
} SocketType;

typedef enum SocketResult {
        SOCKET_SUCCESS,
        SOCKET_FAILURE_RESOURCES,
        SOCKET_FAILURE_TIMEOUT,
        SOCKET_FAILURE_EXIT_CODE,
        SOCKET_FAILURE_SIGNAL,
        SOCKET_FAILURE_CORE_DUMP,
        SOCKET_FAILURE_START_LIMIT_HIT,
        SOCKET_FAILURE_TRIGGER_LIMIT_HIT,
        SOCKET_FAILURE_SERVICE_START_LIMIT_HIT,
        _SOCKET_RESULT_MAX,
        _SOCKET_RESULT_INVALID = -EINVAL,
} SocketResult;

typedef enum SocketTimestamping {
        SOCKET_TIMESTAMPING_OFF,
        SOCKET_TIMESTAMPING_US,
        SOCKET_TIMESTAMPING_NS,
        _SOCKET_TIMESTAMPING_MAX,
        _SOCKET_TIMESTAMPING_INVALID = -EINVAL,
} SocketTimestamping;

typedef struct Socket Socket;
typedef struct SocketPort SocketPort;

// One listening endpoint, owned by its socket: it owns its descriptors and its input watch.
struct SocketPort {
        Socket *socket;
        SocketType type;
        int fd; // negative when closed: -EBADF, or the error of the failed open
        int *auxiliary_fds;
        size_t n_auxiliary_fds;
        SocketAddress address; // SOCKET_SOCKET
        char *path;            // every other kind: file system path or queue name
        vx_event_source *event_source;
        SocketPort *next, *prev; // in file order
};

// One remote source of accepted connections; each connection from it holds a reference.
typedef struct SocketPeer {
        unsigned n_ref;
        Socket *socket; // the socket whose peer set holds it; NULL once the socket let go
        union sockaddr_union peer;
        socklen_t peer_salen;
        struct ucred peer_cred; // AF_UNIX peers only; otherwise pid 0, uid and gid all ones
} SocketPeer;

typedef struct Socket {
        Unit meta;

        SocketPort *ports;
        Set *peers_by_address;

        uint32_t n_accepted;
        uint32_t n_connections;
        uint32_t n_refused;
        uint32_t max_connections;
        uint32_t max_connections_per_source;
        uint32_t backlog;
        uint32_t keep_alive_cnt;

        usec_t timeout_usec;
        usec_t keep_alive_time;
        usec_t keep_alive_interval;
        usec_t defer_accept;

        ExecCommand *exec_command[_SOCKET_EXEC_COMMAND_MAX];
        ExecContext exec_context;
        KillContext kill_context;
        CGroupContext cgroup_context;
        ExecRuntime *exec_runtime;
        // The cgroup runtime lives in meta.cgroup_runtime.

        UnitRef service;

        SocketState state, deserialized_state;

        vx_event_source *timer_event_source;

        ExecCommand *control_command;
        SocketExecCommand control_command_id;
        PidRef control_pid;

        mode_t directory_mode;
        mode_t socket_mode;

        SocketResult result;
        SocketResult clean_result;

        char **symlinks;

        bool accept;
        bool remove_on_stop;
        bool writable;
        bool flush_pending;

        int socket_protocol;

        bool keep_alive;
        bool no_delay;
        bool free_bind;
        bool transparent;
        bool broadcast;
        bool pass_cred;
        bool pass_fds_to_exec;
        bool pass_sec;
        bool pass_pktinfo;
        SocketTimestamping timestamping;

        SocketAddressBindIPv6Only bind_ipv6_only;

        int priority;
        int mark;
        size_t receive_buffer;
        size_t send_buffer;
        int ip_tos;
        int ip_ttl;
        size_t pipe_size;
        char *bind_to_device;
        char *tcp_congestion;
        bool reuse_port;
        int64_t mq_maxmsg;
        int64_t mq_msgsize;

        char *smack;
        char *smack_ip_in;
        char *smack_ip_out;

        bool selinux_context_from_net;

        char *user, *group;

        char *fdname;

        RateLimit trigger_limit;
        RateLimit poll_limit;
} Socket;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Socket>);
static_assert(offsetof(Socket, meta) == 0);
static_assert(std::is_aggregate_v<Socket> && std::is_trivially_destructible_v<Socket>);

// The socket a unit of the socket type is.
inline Socket *SOCKET(Unit *u) {
        assert(u && u->type == UNIT_SOCKET);
        return reinterpret_cast<Socket *>(u);
}

extern "C" {

extern const UnitVTable socket_vtable;

void socket_init(Unit *u);
void socket_done(Unit *u);
int socket_load(Unit *u);
void socket_dump(Unit *u, FILE *f, const char *prefix);
UnitActiveState socket_active_state(Unit *u);
// The unit's active state in a socket state.
UnitActiveState socket_state_to_active_state(SocketState state) _const_;
const char *socket_sub_state_to_string(Unit *u);
bool socket_may_gc(Unit *u);
PidRef *socket_control_pid(Unit *u);

// The service to start: the triggered one; with Accept=yes and none, the instance for the connection
// cfd, or "internal" for a negative cfd. 0, -ENODATA with Accept=no and no service, or -errno.
int socket_load_service_unit(Socket *s, int cfd, Unit **ret);

// Frees the port with what it owns; returns NULL.
SocketPort *socket_port_free(SocketPort *p);
void socket_free_ports(Socket *s);

// A connection handed to a service has ended.
void socket_connection_unref(Socket *s);

// A connection from the listening fd, accepted in a "(vx-accept)" helper inside the unit's cgroup when
// the firewall accounts IP traffic there: the connection fd, -EAGAIN with nothing to accept, or -errno.
int socket_accept_in_cgroup(Socket *s, SocketPort *p, int fd);
// accept4() with aborted attempts and spurious wake-ups as -EAGAIN.
int socket_accept_do(Socket *s, int fd);
// Traffic arrived: starts the triggered service (cfd negative) or an instance for the connection cfd,
// which it always takes over.
void socket_enter_running(Socket *s, int cfd);
// The peer record of the connection's source, referenced once more: 1; 0 with NULL for a family that
// is not counted; or -errno.
int socket_acquire_peer(Socket *s, int fd, SocketPeer **ret);
// The triggered service changed state: with Accept=no the socket follows it.
void socket_trigger_notify(Unit *u, Unit *other);

SocketPeer *socket_peer_ref(SocketPeer *p);
// Drops a reference; the last one takes the peer out of its socket's set and frees it. Returns NULL
// then, else p.
SocketPeer *socket_peer_unref(SocketPeer *p);
// The peer set's operations: a peer's source is the uid of a local peer, the address without port of
// an IP peer, the CID of a VM peer. Other families are a program error.
void peer_address_hash_func(const void *p, SipHash *state);
int peer_address_compare_func(const void *a, const void *b) _pure_;
extern const HashOps peer_address_hash_ops;

// The instance name of the service for the connection number nr on fd: 0, -ENOMEM, or the error of
// reading its addresses or its peer's credentials.
int instance_from_socket(int fd, unsigned nr, char **ret);

// The name passed with each of the socket's descriptors.
const char *socket_fdname(Socket *s);
// The one file system node Symlinks= point at, or NULL when there are none or several.
const char *socket_find_symlink_target(Socket *s);

// The input watch of each open port.
int socket_dispatch_io(vx_event_source *source, int fd, uint32_t revents, void *userdata);

// The state machine and its control commands (socket-state.cc).
// The state change every transition goes through: the timer and the control process go with the
// states that have none, the port watches with every state but listening, and the ports with the
// states that keep none open.
void socket_set_state(Socket *s, SocketState state);
// The first failure of a cycle stays: f only replaces a success.
void socket_enter_dead(Socket *s, SocketResult f);
void socket_enter_stop_pre(Socket *s, SocketResult f);
void socket_enter_stop_post(Socket *s, SocketResult f);
void socket_enter_signal(Socket *s, SocketState state, SocketResult f);
void socket_enter_start_pre(Socket *s);
void socket_enter_start_chown(Socket *s);
void socket_enter_start_post(Socket *s);
void socket_enter_listening(Socket *s);
// Spawns a control command bounded by TimeoutSec= and watches it: 0 with it in *ret, or -errno.
int socket_spawn(Socket *s, ExecCommand *c, PidRef *ret);
void socket_run_next(Socket *s);
int socket_start(Unit *u);
// 0 already stopping or cleaning aborted, -EAGAIN start interrupted, 1 stopping.
int socket_stop(Unit *u);
void socket_sigchld_event(Unit *u, pid_t pid, int code, int status);
int socket_dispatch_timer(vx_event_source *source, uint64_t usec, void *userdata);
int socket_test_startable(Unit *u);
void socket_reset_failed(Unit *u);
int socket_get_timeout(Unit *u, usec_t *ret);
void socket_handoff_timestamp(Unit *u, const struct ucred *ucred, const DualTimestamp *ts);
int socket_coldplug(Unit *u);

// Across reloads (socket-serialize.cc): the open ports travel as duplicates in fds.
int socket_serialize(Unit *u, FILE *f, FDSet *fds);
// Never fails: what cannot be read is logged and skipped.
int socket_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds);
// Claims for the socket ports still without a descriptor the ones of fds bound to their address.
void socket_distribute_fds(Unit *u, FDSet *fds);
int socket_clean(Unit *u, ExecCleanMask mask);
int socket_can_clean(Unit *u, ExecCleanMask *ret);

const char *socket_port_type_to_string(SocketPort *p) _pure_;
SocketType socket_port_type_from_string(const char *s) _pure_;
// The listen address as new text: 0, or -ENOMEM.
int socket_port_to_address(const SocketPort *p, char **ret);

const char *socket_exec_command_to_string(SocketExecCommand i) _const_;
SocketExecCommand socket_exec_command_from_string(const char *s) _pure_;
const char *socket_result_to_string(SocketResult i) _const_;
SocketResult socket_result_from_string(const char *s) _pure_;
const char *socket_timestamping_to_string(SocketTimestamping i) _const_;
SocketTimestamping socket_timestamping_from_string(const char *s) _pure_;
// Also "nsec", "usec", "µs", "μs" and booleans (true: ns): the unit-file form.
SocketTimestamping socket_timestamping_from_string_harder(const char *s) _pure_;

} // extern "C"

using OwnedSocketPort = Owned<SocketPort, socket_port_free>;

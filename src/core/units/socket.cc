// Socket units: listening endpoints the manager opens itself and the services they activate. Here: the
// record's defaults and release, the ports and peers, the load with its implicit dependencies and its
// verification, the dump and the queries the generic unit code asks.
#include "socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <initializer_list>
#include <string_view>

#include "alloc-util.h"
#include "cgroup-bus.h"
#include "cgroup-dump.h"
#include "errno-list.h"
#include "errno-util.h"
#include "exec-runtime.h"
#include "fd-util.h"
#include "glyph-util.h"
#include "hash-funcs.h"
#include "ip-protocol-list.h"
#include "job.h"
#include "list.h"
#include "manager.h"
#include "parse-util.h"
#include "set.h"
#include "siphash24.h"
#include "socket-bus.h"
#include "special.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "units-internal.h"
#include "vexmora/vx-event.h"

namespace {

// Compares contents, not pointers, because the string_view comparison converts s on each turn. A
// null s must be caught before the call, since a string_view cannot be built from a null pointer;
// both callers return early for it.
bool one_of(const char *s, std::initializer_list<std::string_view> names) {
        for (std::string_view n : names)
                if (n == s)
                        return true;
        return false;
}

// A name's position is its enumerator's value, so the order must follow SocketExecCommand:
// "ExecStopPre" sits at index 3, which is SOCKET_EXEC_STOP_PRE. One name too many fails to
// compile, but a missing one leaves a null entry unnoticed.
const char *const socket_exec_command_table[_SOCKET_EXEC_COMMAND_MAX] = {
        "ExecStartPre", "ExecStartChown", "ExecStartPost", "ExecStopPre", "ExecStopPost",
};

// Ordered like SocketResult: "start-limit-hit" is entry 6, the value of
// SOCKET_FAILURE_START_LIMIT_HIT. A result added in the middle of the enum needs its name at the
// same place here, or the later results get their neighbour's name.
const char *const socket_result_table[_SOCKET_RESULT_MAX] = {
        "success",
        "resources",
        "timeout",
        "exit-code",
        "signal",
        "core-dump",
        "start-limit-hit",
        "trigger-limit-hit",
        "service-start-limit-hit",
};

// The plain names. The looser spellings of unit files are handled in
// socket_timestamping_from_string_harder(), so what is printed stays one fixed word for each
// value.
const char *const socket_timestamping_table[_SOCKET_TIMESTAMPING_MAX] = {"off", "us", "ns"};

} // namespace

// These stand outside the anonymous namespace because the header declares the resulting lookup
// functions for other code, with C linkage.
DEFINE_STRING_TABLE_LOOKUP(socket_exec_command, SocketExecCommand, socket_exec_command_table)
DEFINE_STRING_TABLE_LOOKUP(socket_result, SocketResult, socket_result_table)
DEFINE_STRING_TABLE_LOOKUP(socket_timestamping, SocketTimestamping, socket_timestamping_table)

SocketTimestamping socket_timestamping_from_string_harder(const char *s) {
        // Must come first, as one_of() and streq() below need a real string.
        if (!s)
                return _SOCKET_TIMESTAMPING_INVALID;
        // The table is asked before the boolean parser, so "off", "us" and "ns" are settled here.
        // The invalid value is negative, which is why any result from 0 up counts as a match.
        if (SocketTimestamping t = socket_timestamping_from_string(s); t >= 0)
                return t;
        if (streq(s, "nsec"))
                return SOCKET_TIMESTAMPING_NS;
        // The two short spellings look alike but start with different characters, the micro sign
        // and the Greek letter mu. Their bytes differ, so both have to be listed.
        if (one_of(s, {"usec", "µs", "μs"}))
                return SOCKET_TIMESTAMPING_US;
        int b = parse_boolean(s);
        // A negative result means the text is no boolean either, and it has to be tested before b
        // is used as a truth value: a negative number would count as true and select nanoseconds.
        if (b < 0)
                return _SOCKET_TIMESTAMPING_INVALID;
        return b ? SOCKET_TIMESTAMPING_NS : SOCKET_TIMESTAMPING_OFF;
}

// Does not unlink the port, so one that is in a list must be taken out first, as
// socket_free_ports() does. Returning null lets a caller release a port and reset its own pointer
// in one assignment.
SocketPort *socket_port_free(SocketPort *p) {
        if (!p)
                return nullptr;
        // The watch goes before the descriptor it watches is closed. In the other order an event
        // source would remain for a number that the next open may hand out again.
        p->event_source = vx_event_source_disable_unref(p->event_source);
        // The count and the array are both needed here, so the array itself is released only after
        // its descriptors are closed.
        close_many(p->auxiliary_fds, p->n_auxiliary_fds);
        free(p->auxiliary_fds);
        safe_close(p->fd);
        free(p->path);
        free(p);
        return nullptr;
}

void socket_free_ports(Socket *s) {
        assert(s);
        // Takes the head off until the list is empty, so no pointer into a freed port is followed.
        // Afterwards s->ports is null and a second call does nothing.
        while (SocketPort *p = s->ports) {
                list_remove(&s->ports, p);
                socket_port_free(p);
        }
}

// The key of a peer is what one source keeps across its connections: the uid of a local peer, the
// address without its port, the CID of a VM.
void peer_address_hash_func(const void *p, SipHash *state) {
        auto s = static_cast<const SocketPeer *>(p);
        // The fields hashed here must be the ones peer_address_compare_func() compares, or equal
        // peers would land in different places and be counted apart. Two connections from one host
        // with source ports 40001 and 40002 hash alike. The family is not hashed; a collision
        // between families is settled by the comparison.
        switch (s->peer.sa.sa_family) {
        case AF_UNIX:
                // For a local peer the socket address plays no part, so peer_cred has to be filled
                // in before the record is looked up or inserted.
                siphash24_compress(&s->peer_cred.uid, sizeof(s->peer_cred.uid), state);
                return;
        case AF_INET:
                siphash24_compress(&s->peer.in.sin_addr, sizeof(s->peer.in.sin_addr), state);
                return;
        case AF_INET6:
                siphash24_compress(&s->peer.in6.sin6_addr, sizeof(s->peer.in6.sin6_addr), state);
                return;
        case AF_VSOCK:
                siphash24_compress(&s->peer.vm.svm_cid, sizeof(s->peer.vm.svm_cid), state);
                return;
        default:
                assert_not_reached();
        }
}

namespace {

template <class T>
int compare_numbers(T a, T b) {
        // Not a subtraction, as these values are unsigned: for 0 and 4294967295 the 32-bit
        // difference wraps to 1 and would claim that 0 is the larger one. The comparison gives -1.
        return a < b ? -1 : a > b ? 1 : 0;
}

} // namespace

int peer_address_compare_func(const void *a, const void *b) {
        auto x = static_cast<const SocketPeer *>(a), y = static_cast<const SocketPeer *>(b);
        // Families are compared first. Once they are equal, the switch can read the same member of
        // the address union on both sides.
        if (int r = compare_numbers(x->peer.sa.sa_family, y->peer.sa.sa_family); r != 0)
                return r;
        switch (x->peer.sa.sa_family) {
        case AF_UNIX:
                return compare_numbers(x->peer_cred.uid, y->peer_cred.uid);
        case AF_INET:
                // Only the address bytes are compared, so the port in the same structure makes no
                // difference.
                return memcmp(&x->peer.in.sin_addr, &y->peer.in.sin_addr, sizeof(x->peer.in.sin_addr));
        case AF_INET6:
                return memcmp(&x->peer.in6.sin6_addr, &y->peer.in6.sin6_addr, sizeof(x->peer.in6.sin6_addr));
        case AF_VSOCK:
                return compare_numbers(x->peer.vm.svm_cid, y->peer.vm.svm_cid);
        default:
                assert_not_reached();
        }
}

// The set does not own its peers: each goes with its last reference.
const HashOps peer_address_hash_ops = {peer_address_hash_func, peer_address_compare_func, nullptr, nullptr};

void socket_connection_unref(Socket *s) {
        // The counter is unsigned: one release too many would wrap it from 0 to 4294967295, and
        // socket_may_gc() would then hold on to the unit.
        assert(s && s->n_connections > 0);
        s->n_connections--;
        log_unit_debug(&s->meta, "One connection closed, %u left.", s->n_connections);
}

SocketPeer *socket_peer_ref(SocketPeer *p) {
        if (!p)
                return nullptr;
        // A count of 0 would mean a record already given up, which must not be revived. At
        // UINT_MAX the increment would wrap to 0, and the record could be freed while still in
        // use.
        assert(p->n_ref > 0 && p->n_ref < UINT_MAX);
        p->n_ref++;
        return p;
}

SocketPeer *socket_peer_unref(SocketPeer *p) {
        if (!p)
                return nullptr;
        assert(p->n_ref > 0);
        // With two references the first call returns p and leaves the record alone; the second
        // brings the count to 0 and goes on to free it.
        if (--p->n_ref > 0)
                return p;
        // The removal finds the entry through its hashed fields, so it has to happen while the
        // record is intact, before the free. Once socket_done() has cleared p->socket there is no
        // set left to touch.
        if (p->socket)
                set_remove(p->socket->peers_by_address, p);
        free(p);
        return nullptr;
}

// The record arrives zeroed, so just the fields whose default is not zero, false or null are set.
// It runs on a stub, before socket_load() reads the unit's configuration, which can therefore
// override these values.
void socket_init(Unit *u) {
        Socket *s = SOCKET(u);
        assert(u->load_state == UNIT_STUB);
        const UnitDefaultSettings *d = &u->manager->unit_defaults;

        // Asks for the longest queue possible; the kernel cuts the value to its own limit when the
        // socket starts listening.
        s->backlog = INT_MAX;
        s->max_connections = 64;
        s->timeout_usec = d->timeout_start_usec;
        s->directory_mode = 0755;
        s->socket_mode = 0666;
        // Here -1 stands for unset, because 0 is a value that can be configured. dump_options()
        // relies on this and prints these four from 0 up.
        s->priority = s->mark = s->ip_tos = s->ip_ttl = -1;
        s->exec_context.std_output = d->std_output;
        s->exec_context.std_error = d->std_error;
        s->control_pid = PIDREF_NULL;
        // Needs setting explicitly: the zero of a fresh record would read as
        // SOCKET_EXEC_START_PRE.
        s->control_command_id = _SOCKET_EXEC_COMMAND_INVALID;
        // Unset: the load picks values that depend on Accept=.
        s->trigger_limit = RateLimit{.interval = USEC_INFINITY, .burst = UINT_MAX};
        // Interval and burst carry separate markers, so a unit that sets just one of them still
        // gets the other filled in by socket_add_extras().
        s->poll_limit = RateLimit{.interval = USEC_INFINITY, .burst = UINT_MAX};
}

void socket_done(Unit *u) {
        Socket *s = SOCKET(u);

        // Ports go first, which also ends their input watches before the rest of the record is
        // taken apart.
        socket_free_ports(s);
        // A peer still held by a connection's service outlives the socket, detached.
        while (auto p = static_cast<SocketPeer *>(set_steal_first(s->peers_by_address)))
                p->socket = nullptr;
        // The loop above has emptied the set, so this releases the container alone. The detached
        // records are freed by their last socket_peer_unref(), which skips the set because their
        // socket pointer is null.
        s->peers_by_address = set_free(s->peers_by_address);

        s->exec_runtime = exec_runtime_free(s->exec_runtime);
        for (auto &l : s->exec_command)
                l = exec_command_free_list(l);
        // Cleared without a free: the command lists have just gone, and no pointer to one of their
        // entries may stay behind.
        s->control_command = nullptr;
        unit_unwatch_pidref_done(u, &s->control_pid);
        // Drops the reference that socket_add_extras() or the configuration took on the triggered
        // service.
        unit_ref_unset(&s->service);

        free_and_clear(s->tcp_congestion);
        free_and_clear(s->bind_to_device);
        free_and_clear(s->smack);
        free_and_clear(s->smack_ip_in);
        free_and_clear(s->smack_ip_out);
        s->symlinks = strv_free(s->symlinks);
        free_and_clear(s->user);
        free_and_clear(s->group);
        free_and_clear(s->fdname);
        s->timer_event_source = vx_event_source_disable_unref(s->timer_event_source);
}

namespace {

bool port_accepts(const SocketPort *p) {
        // The type is tested first because the address has meaning for SOCKET_SOCKET alone. A FIFO
        // is turned down without its address being looked at.
        return p->type == SOCKET_SOCKET && socket_address_can_accept(&p->address);
}

// Whether some port cannot hand single connections to per-connection services.
bool have_non_accept_socket(const Socket *s) {
        // Without Accept= the answer is true whatever the ports are, even with none. With it, a
        // stream port plus a FIFO gives true, stream ports alone give false, and so does an empty
        // list. socket_verify() therefore checks for missing ports separately.
        if (!s->accept)
                return true;
        for (const SocketPort *p = s->ports; p; p = p->next)
                if (!port_accepts(p))
                        return true;
        return false;
}

// The file system node of a port, or NULL for queues, abstract and network addresses.
const char *port_node_path(const SocketPort *p) {
        // A message queue also stores its name in p->path, but that is no file system path, so it
        // falls to the default and gets no mount dependency.
        switch (p->type) {
        case SOCKET_SOCKET:
                return socket_address_get_path(&p->address);
        case SOCKET_FIFO:
        case SOCKET_SPECIAL:
        case SOCKET_USB_FUNCTION:
                return p->path;
        default:
                return nullptr;
        }
}

// Ports without a node are skipped. The first failure ends the walk, and dependencies added for
// earlier ports stay in place.
int socket_add_mount_dependencies(Socket *s) {
        for (const SocketPort *p = s->ports; p; p = p->next)
                if (const char *path = port_node_path(p))
                        if (int r = unit_add_mounts_for(&s->meta, path, UNIT_DEPENDENCY_FILE, UNIT_MOUNT_REQUIRES);
                            r < 0)
                                return r;
        return 0;
}

int socket_add_device_dependencies(Socket *s) {
        // The loopback device is always there and has no device unit.
        if (!s->bind_to_device || streq(s->bind_to_device, "lo"))
                return 0;
        // For a bound device "eth0" this gives "/sys/subsystem/net/devices/eth0", the sysfs path
        // under which the device's unit is found. The text is released on each way out.
        OwnedStr node{strjoin("/sys/subsystem/net/devices/", s->bind_to_device)};
        if (!node)
                return -ENOMEM;
        return unit_add_node_dependency(&s->meta, node.get(), UNIT_BINDS_TO, UNIT_DEPENDENCY_FILE);
}

int socket_add_default_dependencies(Socket *s) {
        Unit *u = &s->meta;
        // A unit that has switched its default dependencies off is not tied to the sockets target.
        if (!u->default_dependencies)
                return 0;
        return unit_add_default_target_dependencies(u, SPECIAL_SOCKETS_TARGET);
}

// Runs between reading the configuration and socket_verify(): it completes what the files left
// open, so it must see the final ports and Accept= value. The first failing step ends it.
int socket_add_extras(Socket *s) {
        Unit *u = &s->meta;

        // Unset limits: bursts fit the rate at which connections, or single activations, arrive.
        if (s->trigger_limit.interval == USEC_INFINITY)
                s->trigger_limit.interval = 2 * USEC_PER_SEC;
        // Filled in independently of the interval. A unit with Accept=yes that sets just an
        // interval of 10 s ends up with 200 activations in 10 s; one that sets neither and has
        // Accept=no gets 20 in 2 s.
        if (s->trigger_limit.burst == UINT_MAX)
                s->trigger_limit.burst = s->accept ? 200 : 20;
        if (s->poll_limit.interval == USEC_INFINITY)
                s->poll_limit.interval = 2 * USEC_PER_SEC;
        // Ten times higher with Accept=yes, like the trigger burst, since each connection then
        // causes its own wake-up. In both modes the default stays below the trigger burst: 150
        // against 200, and 15 against 20.
        if (s->poll_limit.burst == UINT_MAX)
                s->poll_limit.burst = s->accept ? 150 : 15;

        // With Accept=yes and ports that can all accept, no service is tied to the unit here,
        // because each connection gets its own instance. If a port cannot accept, a service is
        // attached even under Accept=yes, and socket_verify() then refuses the unit.
        if (have_non_accept_socket(s)) {
                // A service chosen by the configuration is kept. Otherwise the one with the same
                // name is loaded, so foo.socket triggers foo.service.
                if (!s->service.target) {
                        Unit *x;
                        if (int r = unit_load_related_unit(u, ".service", &x); r < 0)
                                return r;
                        unit_ref_set(&s->service, u, x);
                }
                // Besides the trigger link, the ordering makes sure the socket comes up before its
                // service when both are started together.
                if (int r = unit_add_two_dependencies(u, UNIT_BEFORE, UNIT_TRIGGERS, s->service.target, true,
                                                      UNIT_DEPENDENCY_IMPLICIT);
                    r < 0)
                        return r;
        }

        if (int r = socket_add_mount_dependencies(s); r < 0)
                return r;
        if (int r = socket_add_device_dependencies(s); r < 0)
                return r;
        // Comes before the exec dependencies, so that these are derived from the patched
        // exec_context.
        if (int r = unit_patch_contexts(u); r < 0)
                return r;
        // The dependencies come from the exec context that the commands share, not from a single
        // command. One non-empty slot is therefore enough and the loop stops there; a unit without
        // commands gets none.
        for (ExecCommand *l : s->exec_command)
                if (l) {
                        if (int r = unit_add_exec_dependencies(u, &s->exec_context); r < 0)
                                return r;
                        break;
                }
        if (int r = unit_set_default_slice(u); r < 0)
                return r;
        return socket_add_default_dependencies(s);
}

// Returns 0 or the negative ENOEXEC that the logging call passes back. The order of the checks
// matters, because some rely on what earlier ones have ruled out.
int socket_verify(Socket *s) {
        Unit *u = &s->meta;
        assert(u->load_state == UNIT_LOADED);

        // Has to be tested on its own: with Accept=yes and no ports, have_non_accept_socket()
        // returns false and the later checks would let the unit pass.
        if (!s->ports)
                return log_unit_error_errno(
                        u, SYNTHETIC_ERRNO(ENOEXEC),
                        "Unit has no Listen setting (ListenStream=, ListenDatagram=, ListenFIFO=, ...). "
                        "Refusing.");
        // A limit of 0 would leave no room for even one connection. Since socket_init() sets 64, a
        // zero cannot come from the defaults.
        if (s->max_connections == 0)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC), "MaxConnection= setting too small. Refusing.");
        // Must precede the service check. In this case socket_add_extras() has attached a service
        // itself, and the next message would wrongly blame an explicit setting.
        if (s->accept && have_non_accept_socket(s))
                return log_unit_error_errno(
                        u, SYNTHETIC_ERRNO(ENOEXEC),
                        "Unit configured for accepting sockets, but sockets are non-accepting. Refusing.");
        // By now each port is known to accept, so socket_add_extras() attached nothing and a
        // target found here was configured.
        if (s->accept && s->service.target)
                return log_unit_error_errno(
                        u, SYNTHETIC_ERRNO(ENOEXEC),
                        "Explicit service configuration for accepting socket units not supported. Refusing.");
        // The lookup gives null both for no node and for several, hence the single message. Links
        // need exactly one place to point at.
        if (!strv_isempty(s->symlinks) && !socket_find_symlink_target(s))
                return log_unit_error_errno(
                        u, SYNTHETIC_ERRNO(ENOEXEC),
                        "Unit has symlinks set but none or more than one node in the file system. Refusing.");
        return 0;
}

} // namespace

int socket_load(Unit *u) {
        Socket *s = SOCKET(u);
        assert(u->load_state == UNIT_STUB);

        if (int r = unit_load_fragment_and_dropin(u, /* fragment_required= */ true); r < 0)
                return r;
        // A unit that ends up in another state, such as masked or merged into another, is not an
        // error; it just gets no implicit dependencies and no checks.
        if (u->load_state != UNIT_LOADED)
                return 0;
        // The extras go first because socket_verify() judges the service reference they may set.
        if (int r = socket_add_extras(s); r < 0)
                return r;
        return socket_verify(s);
}

const char *socket_find_symlink_target(Socket *s) {
        assert(s);
        const char *found = nullptr;
        // Special files and USB functions do not count here, although port_node_path() reports a
        // path for them. A stream socket at /run/a.sock next to a TCP port yields /run/a.sock;
        // next to a FIFO it yields null.
        for (const SocketPort *p = s->ports; p; p = p->next) {
                const char *f = nullptr;
                if (p->type == SOCKET_FIFO)
                        f = p->path;
                else if (p->type == SOCKET_SOCKET)
                        f = socket_address_get_path(&p->address);
                if (!f)
                        continue;
                // A second node settles the matter at once, as there is no rule for choosing
                // between them. The comparison is by presence, so two ports with the same path
                // also give null.
                if (found)
                        return nullptr;
                found = f;
        }
        // The text still belongs to the port, so it must not be freed or used after the port is
        // gone.
        return found;
}

const char *socket_fdname(Socket *s) {
        assert(s);
        // An explicit name wins over both fallbacks. The result is borrowed from the record or is
        // a constant, so the caller must not free it.
        if (s->fdname)
                return s->fdname;
        if (s->accept)
                return "connection";
        return s->meta.id;
}

const char *socket_port_type_to_string(SocketPort *p) {
        assert(p);
        switch (p->type) {
        case SOCKET_SOCKET:
                // A SOCKET_SOCKET port covers several Listen settings, so the socket type has to
                // tell them apart. The names match the settings without their "Listen" prefix.
                switch (p->address.type) {
                case SOCK_STREAM:
                        return "Stream";
                case SOCK_DGRAM:
                        return "Datagram";
                case SOCK_SEQPACKET:
                        return "SequentialPacket";
                case SOCK_RAW:
                        // Raw sockets have a name for netlink alone; for other families the caller
                        // must cope with null.
                        return p->address.sockaddr.sa.sa_family == AF_NETLINK ? "Netlink" : nullptr;
                default:
                        return nullptr;
                }
        case SOCKET_FIFO:
                return "FIFO";
        case SOCKET_SPECIAL:
                return "Special";
        case SOCKET_MQUEUE:
                return "MessageQueue";
        case SOCKET_USB_FUNCTION:
                return "USBFunction";
        default:
                return nullptr;
        }
}

SocketType socket_port_type_from_string(const char *s) {
        if (!s)
                return _SOCKET_TYPE_INVALID;
        // Four names collapse into one type, so this does not fully reverse
        // socket_port_type_to_string(): whether it was "Stream" or "Datagram" is lost, and a
        // caller who needs that must take it from the text. Case matters.
        if (one_of(s, {"Stream", "Datagram", "SequentialPacket", "Netlink"}))
                return SOCKET_SOCKET;
        if (streq(s, "FIFO"))
                return SOCKET_FIFO;
        if (streq(s, "Special"))
                return SOCKET_SPECIAL;
        if (streq(s, "MessageQueue"))
                return SOCKET_MQUEUE;
        if (streq(s, "USBFunction"))
                return SOCKET_USB_FUNCTION;
        return _SOCKET_TYPE_INVALID;
}

int socket_port_to_address(const SocketPort *p, char **ret) {
        assert(p);
        assert(ret);
        if (p->type == SOCKET_SOCKET)
                return socket_address_print(&p->address, ret);
        // A copy, so the caller owns the text and may keep it after the port is freed. p->path
        // must be set for these kinds. On failure *ret is left untouched.
        char *t = strdup(p->path);
        if (!t)
                return -ENOMEM;
        *ret = t;
        return 0;
}

namespace {

const char *listen_lookup(int family, int type) {
        // Checked before the type because a netlink port may be SOCK_RAW, which the switch below
        // does not know and would treat as a program error.
        if (family == AF_NETLINK)
                return "ListenNetlink";
        switch (type) {
        case SOCK_STREAM:
                return "ListenStream";
        case SOCK_DGRAM:
                return "ListenDatagram";
        case SOCK_SEQPACKET:
                return "ListenSequentialPacket";
        default:
                assert_not_reached();
        }
}

void dump_ports(Socket *s, FILE *f, const char *prefix) {
        for (const SocketPort *p = s->ports; p; p = p->next)
                switch (p->type) {
                case SOCKET_SOCKET: {
                        const char *key = listen_lookup(p->address.sockaddr.sa.sa_family, p->address.type);
                        OwnedStr k;
                        // An address that cannot be printed does not end the dump: the error text
                        // takes its place and the remaining ports still follow.
                        if (int r = socket_address_print(&p->address, k.put()); r < 0)
                                fprintf(f, "%s%s: %s\n", prefix, key, strerror(-r));
                        else
                                fprintf(f, "%s%s: %s\n", prefix, key, k.get());
                        break;
                }
                case SOCKET_SPECIAL:
                        fprintf(f, "%sListenSpecial: %s\n", prefix, p->path);
                        break;
                case SOCKET_USB_FUNCTION:
                        fprintf(f, "%sListenUSBFunction: %s\n", prefix, p->path);
                        break;
                case SOCKET_MQUEUE:
                        fprintf(f, "%sListenMessageQueue: %s\n", prefix, p->path);
                        break;
                // FIFOs end up here, and so would any kind added later without a case of its own,
                // printed under the FIFO name.
                default:
                        fprintf(f, "%sListenFIFO: %s\n", prefix, p->path);
                }
}

void dump_options(Socket *s, FILE *f, const char *prefix) {
        // Shared by the time values below, which works because each fprintf() formats just one of
        // them. Two in one call would overwrite each other.
        char buf[FORMAT_TIMESPAN_MAX];
        // Tests differ by how a field marks unset: a priority of 0 is printed because unset is -1,
        // while a buffer size of 0 is itself the unset mark and is left out.
        if (s->priority >= 0)
                fprintf(f, "%sPriority: %i\n", prefix, s->priority);
        if (s->receive_buffer > 0)
                fprintf(f, "%sReceiveBuffer: %zu\n", prefix, s->receive_buffer);
        if (s->send_buffer > 0)
                fprintf(f, "%sSendBuffer: %zu\n", prefix, s->send_buffer);
        if (s->ip_tos >= 0)
                fprintf(f, "%sIPTOS: %i\n", prefix, s->ip_tos);
        if (s->ip_ttl >= 0)
                fprintf(f, "%sIPTTL: %i\n", prefix, s->ip_ttl);
        if (s->pipe_size > 0)
                fprintf(f, "%sPipeSize: %zu\n", prefix, s->pipe_size);
        if (s->mark >= 0)
                fprintf(f, "%sMark: %i\n", prefix, s->mark);
        if (s->mq_maxmsg > 0)
                fprintf(f, "%sMessageQueueMaxMessages: %li\n", prefix, static_cast<long>(s->mq_maxmsg));
        if (s->mq_msgsize > 0)
                fprintf(f, "%sMessageQueueMessageSize: %li\n", prefix, static_cast<long>(s->mq_msgsize));
        if (s->reuse_port)
                fprintf(f, "%sReusePort: %s\n", prefix, yes_no(s->reuse_port));
        if (s->smack)
                fprintf(f, "%sSmackLabel: %s\n", prefix, s->smack);
        if (s->smack_ip_in)
                fprintf(f, "%sSmackLabelIPIn: %s\n", prefix, s->smack_ip_in);
        if (s->smack_ip_out)
                fprintf(f, "%sSmackLabelIPOut: %s\n", prefix, s->smack_ip_out);
        // Either name brings out both lines; strna() supplies a placeholder for the one that is
        // missing.
        if (!isempty(s->user) || !isempty(s->group))
                fprintf(f, "%sSocketUser: %s\n%sSocketGroup: %s\n", prefix, strna(s->user), prefix, strna(s->group));
        if (timestamp_is_set(s->keep_alive_time))
                fprintf(f, "%sKeepAliveTimeSec: %s\n", prefix, dump_timespan(buf, s->keep_alive_time));
        if (s->keep_alive_interval > 0)
                fprintf(f, "%sKeepAliveIntervalSec: %s\n", prefix, dump_timespan(buf, s->keep_alive_interval));
        if (s->keep_alive_cnt > 0)
                fprintf(f, "%sKeepAliveProbes: %u\n", prefix, s->keep_alive_cnt);
        if (s->defer_accept > 0)
                fprintf(f, "%sDeferAcceptSec: %s\n", prefix, dump_timespan(buf, s->defer_accept));
}

} // namespace

void socket_dump(Unit *u, FILE *f, const char *prefix) {
        Socket *s = SOCKET(u);
        // Callers may pass null. It has to be replaced before the first use, as printing a null
        // string with %s is undefined.
        prefix = strempty(prefix);
        char buf[FORMAT_TIMESPAN_MAX];

        // Each of the 21 rows takes two arguments, the prefix and then the value. A new row needs
        // its pair at the same position in the list below, or the following values shift to the
        // wrong types. The modes are cast because %o expects an unsigned int.
        fprintf(f,
                "%sSocket State: %s\n"
                "%sResult: %s\n"
                "%sClean Result: %s\n"
                "%sBindIPv6Only: %s\n"
                "%sBacklog: %u\n"
                "%sSocketMode: %04o\n"
                "%sDirectoryMode: %04o\n"
                "%sKeepAlive: %s\n"
                "%sNoDelay: %s\n"
                "%sFreeBind: %s\n"
                "%sTransparent: %s\n"
                "%sBroadcast: %s\n"
                "%sPassCredentials: %s\n"
                "%sPassFileDescriptorsToExec: %s\n"
                "%sPassSecurity: %s\n"
                "%sPassPacketInfo: %s\n"
                "%sTCPCongestion: %s\n"
                "%sRemoveOnStop: %s\n"
                "%sWritable: %s\n"
                "%sFileDescriptorName: %s\n"
                "%sSELinuxContextFromNet: %s\n",
                prefix, strna(socket_state_to_string(s->state)), prefix, strna(socket_result_to_string(s->result)),
                prefix, strna(socket_result_to_string(s->clean_result)), prefix,
                strna(socket_address_bind_ipv6_only_to_string(s->bind_ipv6_only)), prefix, s->backlog, prefix,
                static_cast<unsigned>(s->socket_mode), prefix, static_cast<unsigned>(s->directory_mode), prefix,
                yes_no(s->keep_alive), prefix, yes_no(s->no_delay), prefix, yes_no(s->free_bind), prefix,
                yes_no(s->transparent), prefix, yes_no(s->broadcast), prefix, yes_no(s->pass_cred), prefix,
                yes_no(s->pass_fds_to_exec), prefix, yes_no(s->pass_sec), prefix, yes_no(s->pass_pktinfo), prefix,
                strna(s->tcp_congestion), prefix, yes_no(s->remove_on_stop), prefix, yes_no(s->writable), prefix,
                socket_fdname(s), prefix, yes_no(s->selinux_context_from_net));

        if (s->timestamping != SOCKET_TIMESTAMPING_OFF)
                fprintf(f, "%sTimestamping: %s\n", prefix, strna(socket_timestamping_to_string(s->timestamping)));
        if (pidref_is_set(&s->control_pid))
                fprintf(f, "%sControl PID: %i\n", prefix, s->control_pid.pid);
        if (s->bind_to_device)
                fprintf(f, "%sBindToDevice: %s\n", prefix, s->bind_to_device);
        // The connection counters mean something just when the unit accepts connections itself;
        // flushing pending traffic concerns the other mode.
        if (s->accept)
                fprintf(f,
                        "%sAccepted: %u\n"
                        "%sNConnections: %u\n"
                        "%sMaxConnections: %u\n"
                        "%sMaxConnectionsPerSource: %u\n",
                        prefix, s->n_accepted, prefix, s->n_connections, prefix, s->max_connections, prefix,
                        s->max_connections_per_source);
        else
                fprintf(f, "%sFlushPending: %s\n", prefix, yes_no(s->flush_pending));

        dump_options(s, f, prefix);
        dump_ports(s, f, prefix);

        // If the load stopped before socket_add_extras(), the unset marks are still in place and
        // show up here, for instance a burst of 4294967295.
        fprintf(f, "%sTriggerLimitIntervalSec: %s\n", prefix, dump_timespan(buf, s->trigger_limit.interval));
        fprintf(f, "%sTriggerLimitBurst: %u\n", prefix, s->trigger_limit.burst);
        fprintf(f, "%sPollLimitIntervalSec: %s\n", prefix, dump_timespan(buf, s->poll_limit.interval));
        fprintf(f, "%sPollLimitBurst: %u\n", prefix, s->poll_limit.burst);

        if (const char *name = ip_protocol_to_name(s->socket_protocol))
                fprintf(f, "%sSocketProtocol: %s\n", prefix, name);
        // A missing list is covered by this test, so the loop may dereference it and run to its
        // terminating null.
        if (!strv_isempty(s->symlinks)) {
                fprintf(f, "%sSymlinks:", prefix);
                for (char **l = s->symlinks; *l; l++)
                        fprintf(f, " %s", *l);
                fputc('\n', f);
        }
        fprintf(f, "%sTimeoutSec: %s\n", prefix, dump_timespan(buf, s->timeout_usec));

        exec_context_dump(&s->exec_context, f, prefix);
        kill_context_dump(&s->kill_context, f, prefix);

        // May fail for lack of memory. The dump then goes on with the plain prefix below and loses
        // just one level of indentation.
        OwnedStr deeper{strjoin(prefix, "\t")};
        for (int i = 0; i < _SOCKET_EXEC_COMMAND_MAX; i++) {
                if (!s->exec_command[i])
                        continue;
                fprintf(f, "%s%s %s:\n", prefix, special_glyph(SPECIAL_GLYPH_ARROW_RIGHT),
                        socket_exec_command_to_string(static_cast<SocketExecCommand>(i)));
                exec_command_dump_list(s->exec_command[i], f, deeper.get() ?: prefix);
        }

        cgroup_context_dump(u, f, prefix);
}

UnitActiveState socket_active_state(Unit *u) {
        return socket_state_to_active_state(SOCKET(u)->state);
}

const char *socket_sub_state_to_string(Unit *u) {
        return socket_state_to_string(SOCKET(u)->state);
}

// The count tested falls through socket_connection_unref(), so the unit becomes collectable once
// the last connection has been given back.
bool socket_may_gc(Unit *u) {
        // A connection's service still holds the socket.
        return SOCKET(u)->n_connections == 0;
}

// Points into the record itself and is never null. Without a control process it refers to
// PIDREF_NULL, as set by socket_init().
PidRef *socket_control_pid(Unit *u) {
        return &SOCKET(u)->control_pid;
}

namespace {

// Built by a lambda at compile time, so entries are placed by job result and not by position.
// Results without a line here stay null and have no text of their own. Each format takes exactly
// one string, which an added message must respect.
constexpr auto finished_start_job = [] {
        std::array<const char *, _JOB_RESULT_MAX> t{};
        t[JOB_DONE] = "Listening on %s.";
        t[JOB_FAILED] = "Failed to listen on %s.";
        t[JOB_TIMEOUT] = "Timed out starting %s.";
        return t;
}();
// A table of its own, since the same result reads differently for a stop: JOB_DONE gives "Closed
// %s." here and "Listening on %s." above.
constexpr auto finished_stop_job = [] {
        std::array<const char *, _JOB_RESULT_MAX> t{};
        t[JOB_DONE] = "Closed %s.";
        t[JOB_FAILED] = "Failed stopping %s.";
        t[JOB_TIMEOUT] = "Timed out stopping %s.";
        return t;
}();

} // namespace

// The generic unit code works through this table. The offsets let it find the contexts inside a
// Socket without knowing the type, which is why the header insists on standard layout with meta at
// offset 0. The section list is a run of zero-terminated names ended by an empty one: the written
// final zero plus the literal's own.
const UnitVTable socket_vtable = {
        .object_size = sizeof(Socket),
        .exec_context_offset = offsetof(Socket, exec_context),
        .cgroup_context_offset = offsetof(Socket, cgroup_context),
        .kill_context_offset = offsetof(Socket, kill_context),
        .exec_runtime_offset = offsetof(Socket, exec_runtime),
        .has_cgroup_runtime = true,
        .private_section = "Socket",
        .sections = "Unit\0"
                    "Socket\0"
                    "Install\0",
        .init = socket_init,
        .done = socket_done,
        .load = socket_load,
        .coldplug = socket_coldplug,
        .dump = socket_dump,
        .start = socket_start,
        .stop = socket_stop,
        .clean = socket_clean,
        .can_clean = socket_can_clean,
        .serialize = socket_serialize,
        .deserialize_item = socket_deserialize_item,
        .distribute_fds = socket_distribute_fds,
        .active_state = socket_active_state,
        .sub_state_to_string = socket_sub_state_to_string,
        .will_restart = unit_will_restart_default,
        .may_gc = socket_may_gc,
        .sigchld_event = socket_sigchld_event,
        .reset_failed = socket_reset_failed,
        .handoff_timestamp = socket_handoff_timestamp,
        .bus_set_property = bus_socket_set_property,
        .bus_commit_properties = bus_cgroup_commit_properties,
        .trigger_notify = socket_trigger_notify,
        .get_timeout = socket_get_timeout,
        .control_pid = socket_control_pid,
        .test_startable = socket_test_startable,
        .status_message_formats =
                {
                        .finished_start_job = finished_start_job.data(),
                        .finished_stop_job = finished_stop_job.data(),
                },
        .can_transient = true,
        .can_trigger = true,
        .can_fail = true,
        .may_alias = true,
        .may_template = true,
};

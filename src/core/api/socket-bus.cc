// The Socket interface of socket units, and the settings a transient socket takes over the bus.
#include "socket-bus.h"

#include <errno.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdlib.h>

#include <type_traits>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-get-properties.h"
#include "cgroup-bus.h"
#include "cgroup.h"
#include "exec-bus.h"
#include "fd-util.h"
#include "ip-protocol-list.h"
#include "kill-bus.h"
#include "list.h"
#include "log.h"
#include "path-util.h"
#include "socket-address.h"
#include "socket-util.h"
#include "socket.h"
#include "string-util.h"
#include "strv.h"
#include "unit-set-properties.h"

template <>
inline Socket *bus_setter_owner<Socket>(Unit *u) {
        return SOCKET(u);
}

namespace {

Socket *socket_of(void *userdata) {
        return static_cast<Socket *>(userdata);
}

constexpr auto property_get_bind_ipv6_only =
        bus_property_get_enum_name<SocketAddressBindIPv6Only, socket_address_bind_ipv6_only_to_string>;

constexpr auto property_get_result = bus_property_get_enum_name<SocketResult, socket_result_to_string>;

int property_get_fdname(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                        vx_bus_error *) {
        return vx_bus_message_append(reply, "s", socket_fdname(socket_of(userdata)));
}

constexpr auto property_get_timestamping =
        bus_property_get_enum_name<SocketTimestamping, socket_timestamping_to_string>;

int property_get_listen(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                        vx_bus_error *) {
        if (int r = vx_bus_message_open_container(reply, 'a', "(ss)"); r < 0)
                return r;
        for (SocketPort *p = socket_of(userdata)->ports; p; p = p->next) {
                OwnedStr address;
                if (int r = socket_port_to_address(p, address.put()); r < 0)
                        return r;
                if (int r = vx_bus_message_append(reply, "(ss)", strempty(socket_port_type_to_string(p)),
                                                  address.get());
                    r < 0)
                        return r;
        }
        return vx_bus_message_close_container(reply);
}

// The unit's references are plain uid_t and gid_t; UID_INVALID reads as it is.
int property_get_id(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                    vx_bus_error *) {
        uint32_t id = *static_cast<const uint32_t *>(userdata);
        return vx_bus_message_append_basic(reply, 'u', &id);
}

int property_get_unsigned(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                          vx_bus_error *) {
        uint32_t v = *static_cast<const unsigned *>(userdata);
        return vx_bus_message_append_basic(reply, 'u', &v);
}

int property_get_size(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                      vx_bus_error *) {
        uint64_t v = *static_cast<const size_t *>(userdata);
        return vx_bus_message_append_basic(reply, 't', &v);
}

} // namespace

#define SOCKET_PROP(name, sig, get, field)                                                                             \
        vx_bus_vtable_property(name, sig, get, offsetof(Socket, field), VX_BUS_VTABLE_PROPERTY_CONST)
#define SOCKET_BOOL(name, field) SOCKET_PROP(name, "b", bus_property_get_bool, field)
#define SOCKET_EXEC(name, id)                                                                                          \
        vx_bus_vtable_property(name, "a(sasbttttuii)", bus_property_get_exec_command_list,                             \
                               offsetof(Socket, exec_command[id]), VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION)

const vx_bus_vtable bus_socket_vtable[] = {
        vx_bus_vtable_start(0),
        SOCKET_PROP("BindIPv6Only", "s", property_get_bind_ipv6_only, bind_ipv6_only),
        SOCKET_PROP("Backlog", "u", property_get_unsigned, backlog),
        SOCKET_PROP("TimeoutUSec", "t", nullptr, timeout_usec),
        SOCKET_PROP("BindToDevice", "s", nullptr, bind_to_device),
        SOCKET_PROP("SocketUser", "s", nullptr, user),
        SOCKET_PROP("SocketGroup", "s", nullptr, group),
        SOCKET_PROP("SocketMode", "u", nullptr, socket_mode),
        SOCKET_PROP("DirectoryMode", "u", nullptr, directory_mode),
        SOCKET_BOOL("Accept", accept),
        SOCKET_BOOL("FlushPending", flush_pending),
        SOCKET_BOOL("Writable", writable),
        SOCKET_BOOL("KeepAlive", keep_alive),
        SOCKET_PROP("KeepAliveTimeUSec", "t", nullptr, keep_alive_time),
        SOCKET_PROP("KeepAliveIntervalUSec", "t", nullptr, keep_alive_interval),
        SOCKET_PROP("KeepAliveProbes", "u", property_get_unsigned, keep_alive_cnt),
        SOCKET_PROP("DeferAcceptUSec", "t", nullptr, defer_accept),
        SOCKET_BOOL("NoDelay", no_delay),
        SOCKET_PROP("Priority", "i", nullptr, priority),
        SOCKET_PROP("ReceiveBuffer", "t", property_get_size, receive_buffer),
        SOCKET_PROP("SendBuffer", "t", property_get_size, send_buffer),
        SOCKET_PROP("IPTOS", "i", nullptr, ip_tos),
        SOCKET_PROP("IPTTL", "i", nullptr, ip_ttl),
        SOCKET_PROP("PipeSize", "t", property_get_size, pipe_size),
        SOCKET_BOOL("FreeBind", free_bind),
        SOCKET_BOOL("Transparent", transparent),
        SOCKET_BOOL("Broadcast", broadcast),
        SOCKET_BOOL("PassCredentials", pass_cred),
        SOCKET_BOOL("PassFileDescriptorsToExec", pass_fds_to_exec),
        SOCKET_BOOL("PassSecurity", pass_sec),
        SOCKET_BOOL("PassPacketInfo", pass_pktinfo),
        SOCKET_PROP("Timestamping", "s", property_get_timestamping, timestamping),
        SOCKET_BOOL("RemoveOnStop", remove_on_stop),
        vx_bus_vtable_property("Listen", "a(ss)", property_get_listen, 0, VX_BUS_VTABLE_PROPERTY_CONST),
        SOCKET_PROP("Symlinks", "as", nullptr, symlinks),
        SOCKET_PROP("Mark", "i", nullptr, mark),
        SOCKET_PROP("MaxConnections", "u", property_get_unsigned, max_connections),
        SOCKET_PROP("MaxConnectionsPerSource", "u", property_get_unsigned, max_connections_per_source),
        SOCKET_PROP("MessageQueueMaxMessages", "x", nullptr, mq_maxmsg),
        SOCKET_PROP("MessageQueueMessageSize", "x", nullptr, mq_msgsize),
        SOCKET_PROP("TCPCongestion", "s", nullptr, tcp_congestion),
        SOCKET_BOOL("ReusePort", reuse_port),
        SOCKET_PROP("SmackLabel", "s", nullptr, smack),
        SOCKET_PROP("SmackLabelIPIn", "s", nullptr, smack_ip_in),
        SOCKET_PROP("SmackLabelIPOut", "s", nullptr, smack_ip_out),
        vx_bus_vtable_property("ControlPID", "u", bus_property_get_pidref, offsetof(Socket, control_pid),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("Result", "s", property_get_result, offsetof(Socket, result),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("NConnections", "u", property_get_unsigned, offsetof(Socket, n_connections), 0),
        vx_bus_vtable_property("NAccepted", "u", property_get_unsigned, offsetof(Socket, n_accepted), 0),
        vx_bus_vtable_property("NRefused", "u", property_get_unsigned, offsetof(Socket, n_refused), 0),
        vx_bus_vtable_property("FileDescriptorName", "s", property_get_fdname, 0, 0),
        SOCKET_PROP("SocketProtocol", "i", nullptr, socket_protocol),
        SOCKET_PROP("TriggerLimitIntervalUSec", "t", nullptr, trigger_limit.interval),
        SOCKET_PROP("TriggerLimitBurst", "u", property_get_unsigned, trigger_limit.burst),
        SOCKET_PROP("PollLimitIntervalUSec", "t", nullptr, poll_limit.interval),
        SOCKET_PROP("PollLimitBurst", "u", property_get_unsigned, poll_limit.burst),
        vx_bus_vtable_property("UID", "u", property_get_id, offsetof(Unit, ref_uid),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("GID", "u", property_get_id, offsetof(Unit, ref_gid),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SOCKET_EXEC("ExecStartPre", SOCKET_EXEC_START_PRE),
        SOCKET_EXEC("ExecStartPost", SOCKET_EXEC_START_POST),
        SOCKET_EXEC("ExecStopPre", SOCKET_EXEC_STOP_PRE),
        SOCKET_EXEC("ExecStopPost", SOCKET_EXEC_STOP_POST),
        vx_bus_vtable_end(),
};

namespace {

constexpr UnitWriteFlags kEscapeSpecifiers = UNIT_ESCAPE_SPECIFIERS;

UnitWriteFlags with(UnitWriteFlags flags, UnitWriteFlags more) {
        return UnitWriteFlags(flags | more);
}

int invalid_number(vx_bus_error *error, const char *name, int value) {
        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %i", name, value);
}

// Priority=, IPTTL= and Mark= take any number.
int set_int(Unit *u, const char *name, int *p, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        int32_t v;
        if (int r = vx_bus_message_read(message, "i", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = v;
        bus_setter_write_settingf(u, flags, name, "%s=%i", name, v);
        return 1;
}

int set_int64(Unit *u, const char *name, int64_t *p, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        int64_t v;
        if (int r = vx_bus_message_read(message, "x", &v); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        *p = v;
        bus_setter_write_settingf(u, flags, name, "%s=%" PRIi64, name, v);
        return 1;
}

bool fdname_ok(const char *s) {
        return fdname_is_valid(s);
}

bool ifname_ok(const char *s) {
        return ifname_valid_full(s, IfnameValidFlags(0));
}

// FileDescriptorName= and BindToDevice=: empty clears the field.
template <auto Member, bool (*Valid)(const char *)>
int set_optional_name(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (!isempty(s) && !Valid(s))
                return bus_setter_invalid_setting(error, name, s);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (int r = free_and_strdup(&(SOCKET(u)->*Member), isempty(s) ? nullptr : s); r < 0)
                return r;
        bus_setter_write_settingf(u, with(flags, kEscapeSpecifiers), name, "%s=%s", name, s);
        return 1;
}

int set_ip_tos(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        int32_t v;
        if (int r = vx_bus_message_read(message, "i", &v); r < 0)
                return r;
        if (v < 0 || v > 0xff)
                return invalid_number(error, name, v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        OwnedStr text;
        if (int r = ip_tos_to_string_alloc(v, text.put()); r < 0)
                return r;
        SOCKET(u)->ip_tos = v;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, text.get());
        return 1;
}

// Only these protocols change what socket a port opens; 0 goes back to the default.
int set_socket_protocol(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        int32_t v;
        if (int r = vx_bus_message_read(message, "i", &v); r < 0)
                return r;
        if (!IN_SET(v, 0, IPPROTO_SCTP, IPPROTO_UDPLITE, IPPROTO_MPTCP))
                return invalid_number(error, name, v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        SOCKET(u)->socket_protocol = v;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, v == 0 ? "" : ip_protocol_to_name(v));
        return 1;
}

int set_symlinks(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        OwnedStrv l;
        if (int r = vx_bus_message_read_strv(message, l.put()); r < 0)
                return r;
        for (char *p : strv_range(l.get())) {
                if (!path_is_absolute(p))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Symlink path is not absolute: %s", p);
                if (int r = bus_setter_check_text(name, p, flags, error); r < 0)
                        return r;
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        Socket *s = SOCKET(u);
        UnitWriteFlags line = with(flags, kEscapeSpecifiers);
        if (strv_isempty(l.get())) {
                s->symlinks = strv_free(s->symlinks);
                bus_setter_write_settingf(u, line, name, "%s=", name);
                return 1;
        }
        for (char *p : strv_range(l.get()))
                if (!strv_contains(s->symlinks, p))
                        if (int r = strv_extend(&s->symlinks, p); r < 0)
                                return r;
        // The reader splits the list into words on blanks and takes quotes and backslashes away, so
        // every path goes in quotes with its backslashes and quotes escaped: blanks and ":" stay in it.
        OwnedStr joined{unit_concat_strv(l.get(), UNIT_ESCAPE_EXEC_SYNTAX)};
        if (!joined)
                return -ENOMEM;
        bus_setter_write_settingf(u, line, name, "%s=%s", name, joined.get());
        return 1;
}

// One (type, address) pair of Listen: the port it gives, or -errno with error set.
int parse_listen_pair(Socket *s, const char *name, const char *type, const char *address, UnitWriteFlags flags,
                      OwnedSocketPort *ret, vx_bus_error *error) {
        SocketType t = socket_port_type_from_string(type);
        if (t < 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unknown Socket type: %s", type);
        if (int r = bus_setter_check_text(name, address, flags, error); r < 0)
                return r;

        OwnedSocketPort p{static_cast<SocketPort *>(calloc(1, sizeof(SocketPort)))};
        if (!p)
                return log_oom();
        p->socket = s;
        p->fd = -EBADF;
        p->type = t;
        if (t != SOCKET_SOCKET) {
                if (!path_is_absolute(address) || !path_is_valid(address))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid socket path: %s", address);
                p->path = strdup(address);
                if (!p->path)
                        return log_oom();
                path_simplify(p->path);
        } else if (streq(type, "Netlink")) {
                if (socket_address_parse_netlink(&p->address, address) < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid netlink address: %s", address);
        } else {
                if (socket_address_parse(&p->address, address) < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid address: %s", address);
                int st = socket_address_type_from_string(type);
                if (st < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid address type: %s", type);
                p->address.type = st;
                if (st == SOCK_SEQPACKET && p->address.sockaddr.sa.sa_family != AF_UNIX)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Address family not supported: %s",
                                                 address);
        }
        *ret = std::move(p);
        return 0;
}

// An entry that fails leaves the ports of the entries before it in place; the checking pass has
// refused it before any of them was added.
int set_listen(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        Socket *s = SOCKET(u);
        UnitWriteFlags line = with(flags, kEscapeSpecifiers);
        if (int r = vx_bus_message_enter_container(message, 'a', "(ss)"); r < 0)
                return r;
        bool empty = true;
        const char *type, *address;
        int r;
        while ((r = vx_bus_message_read(message, "(ss)", &type, &address)) > 0) {
                empty = false;
                OwnedSocketPort p;
                if (r = parse_listen_pair(s, name, type, address, flags, &p, error); r < 0)
                        return r;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                list_append(&s->ports, p.release());
                bus_setter_write_settingf(u, line, name, "Listen%s=%s", type, address);
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (empty && unit_write_flags_is_applying(flags)) {
                socket_free_ports(s);
                bus_setter_write_settingf(u, line, name, "ListenStream=");
        }
        return 1;
}

int set_exec_command(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        SocketExecCommand id = socket_exec_command_from_string(name);
        if (id < 0)
                return 0;
        return bus_set_transient_exec_command(u, name, &SOCKET(u)->exec_command[id], message, flags, error);
}

#define SOCKET_MEMBER(field, setter) bus_set_transient_member<&Socket::field, setter>

// The interval and burst of a rate limit, which a member pointer of the socket cannot reach.
template <auto Limit, auto Field>
int set_limit_member(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        auto &limit = SOCKET(u)->*Limit;
        if constexpr (std::is_same_v<decltype(Field), usec_t RateLimit::*>)
                return bus_set_transient_usec(u, name, &(limit.*Field), message, flags, error);
        else
                return bus_set_transient_unsigned(u, name, &(limit.*Field), message, flags, error);
}

const BusPropertySetter socket_rows[] = {
        {"Accept", SOCKET_MEMBER(accept, bus_set_transient_bool)},
        {"FlushPending", SOCKET_MEMBER(flush_pending, bus_set_transient_bool)},
        {"Writable", SOCKET_MEMBER(writable, bus_set_transient_bool)},
        {"KeepAlive", SOCKET_MEMBER(keep_alive, bus_set_transient_bool)},
        {"NoDelay", SOCKET_MEMBER(no_delay, bus_set_transient_bool)},
        {"FreeBind", SOCKET_MEMBER(free_bind, bus_set_transient_bool)},
        {"Transparent", SOCKET_MEMBER(transparent, bus_set_transient_bool)},
        {"Broadcast", SOCKET_MEMBER(broadcast, bus_set_transient_bool)},
        {"PassCredentials", SOCKET_MEMBER(pass_cred, bus_set_transient_bool)},
        {"PassFileDescriptorsToExec", SOCKET_MEMBER(pass_fds_to_exec, bus_set_transient_bool)},
        {"PassSecurity", SOCKET_MEMBER(pass_sec, bus_set_transient_bool)},
        {"PassPacketInfo", SOCKET_MEMBER(pass_pktinfo, bus_set_transient_bool)},
        {"ReusePort", SOCKET_MEMBER(reuse_port, bus_set_transient_bool)},
        {"RemoveOnStop", SOCKET_MEMBER(remove_on_stop, bus_set_transient_bool)},
        {"SELinuxContextFromNet", SOCKET_MEMBER(selinux_context_from_net, bus_set_transient_bool)},
        {"Backlog", SOCKET_MEMBER(backlog, bus_set_transient_unsigned)},
        {"MaxConnections", SOCKET_MEMBER(max_connections, bus_set_transient_unsigned)},
        {"MaxConnectionsPerSource", SOCKET_MEMBER(max_connections_per_source, bus_set_transient_unsigned)},
        {"KeepAliveProbes", SOCKET_MEMBER(keep_alive_cnt, bus_set_transient_unsigned)},
        {"TriggerLimitBurst", set_limit_member<&Socket::trigger_limit, &RateLimit::burst>},
        {"PollLimitBurst", set_limit_member<&Socket::poll_limit, &RateLimit::burst>},
        {"SocketMode", SOCKET_MEMBER(socket_mode, bus_set_transient_mode_t)},
        {"DirectoryMode", SOCKET_MEMBER(directory_mode, bus_set_transient_mode_t)},
        {"TimeoutUSec", SOCKET_MEMBER(timeout_usec, bus_set_transient_usec_fix_0)},
        {"KeepAliveTimeUSec", SOCKET_MEMBER(keep_alive_time, bus_set_transient_usec)},
        {"KeepAliveIntervalUSec", SOCKET_MEMBER(keep_alive_interval, bus_set_transient_usec)},
        {"DeferAcceptUSec", SOCKET_MEMBER(defer_accept, bus_set_transient_usec)},
        {"TriggerLimitIntervalUSec", set_limit_member<&Socket::trigger_limit, &RateLimit::interval>},
        {"PollLimitIntervalUSec", set_limit_member<&Socket::poll_limit, &RateLimit::interval>},
        {"SmackLabel", SOCKET_MEMBER(smack, bus_set_transient_string)},
        {"SmackLabelIPIn", SOCKET_MEMBER(smack_ip_in, bus_set_transient_string)},
        {"SmackLabelIPOut", SOCKET_MEMBER(smack_ip_out, bus_set_transient_string)},
        {"TCPCongestion", SOCKET_MEMBER(tcp_congestion, bus_set_transient_string)},
        {"SocketUser", SOCKET_MEMBER(user, bus_set_transient_user_relaxed)},
        {"SocketGroup", SOCKET_MEMBER(group, bus_set_transient_user_relaxed)},
        {"ReceiveBuffer", SOCKET_MEMBER(receive_buffer, bus_set_transient_size_t_check_truncation)},
        {"SendBuffer", SOCKET_MEMBER(send_buffer, bus_set_transient_size_t_check_truncation)},
        {"PipeSize", SOCKET_MEMBER(pipe_size, bus_set_transient_size_t_check_truncation)},
        {"Priority", SOCKET_MEMBER(priority, set_int)},
        {"IPTTL", SOCKET_MEMBER(ip_ttl, set_int)},
        {"Mark", SOCKET_MEMBER(mark, set_int)},
        {"MessageQueueMaxMessages", SOCKET_MEMBER(mq_maxmsg, set_int64)},
        {"MessageQueueMessageSize", SOCKET_MEMBER(mq_msgsize, set_int64)},
        {"Timestamping", bus_set_transient_member<&Socket::timestamping,
                                                  bus_set_transient_enum<socket_timestamping_from_string_harder>>},
        {"BindIPv6Only",
         bus_set_transient_member<&Socket::bind_ipv6_only,
                                  bus_set_transient_enum<socket_address_bind_ipv6_only_or_bool_from_string>>},
        {"FileDescriptorName", set_optional_name<&Socket::fdname, fdname_ok>},
        {"BindToDevice", set_optional_name<&Socket::bind_to_device, ifname_ok>},
        {"IPTOS", set_ip_tos},
        {"SocketProtocol", set_socket_protocol},
        {"ExecStartPre", set_exec_command},
        {"ExecStartChown", set_exec_command},
        {"ExecStartPost", set_exec_command},
        {"ExecStopPre", set_exec_command},
        {"ExecStopPost", set_exec_command},
        {"Symlinks", set_symlinks},
        {"Listen", set_listen},
};
const BusPropertySetterTable socket_setters{socket_rows, true};

} // namespace

int bus_socket_set_property(Unit *u, const char *name, vx_bus_message *message, int flags_, vx_bus_error *error) {
        assert(u);
        assert(name);
        assert(message);
        Socket *s = SOCKET(u);
        UnitWriteFlags flags = UnitWriteFlags(flags_);

        if (int r = bus_cgroup_set_property(u, &s->cgroup_context, name, message, flags, error); r != 0)
                return r;
        if (!unit_is_being_created(u))
                return 0;

        UnitWriteFlags own = with(flags, UNIT_PRIVATE);
        if (int r = bus_property_setter_dispatch(socket_setters, u, name, message, own, error); r != 0)
                return r;
        if (int r = bus_exec_context_set_transient_property(u, &s->exec_context, name, message, flags, error); r != 0)
                return r;
        return bus_kill_context_set_transient_property(u, &s->kill_context, name, message, flags, error);
}

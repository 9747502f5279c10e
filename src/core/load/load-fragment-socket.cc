// The parsers of the [Socket] section that the generic value parsers do not cover: the ports, the
// triggered service, the descriptor name, the interface and the socket's name tables.
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "fd-util.h"
#include "in-addr-prefix-util.h"
#include "ip-protocol-list.h"
#include "list.h"
#include "load-fragment.h"
#include "log.h"
#include "manager.h"
#include "path-util.h"
#include "socket-address.h"
#include "socket.h"
#include "string-util.h"
#include "unit-printf.h"
#include "unit.h"

namespace {

// Turns the values of a socket unit's directives into fields of its Socket object. A listening key
// gets a zeroed SocketPort, which one of two helpers fills; config_parse_socket_listen appends it
// to the port list when the helper returns 1 and destroys it otherwise, so no half-made port is
// ever listed. The parsers at the end write one plain value through data, while the others reach
// the Socket through userdata, by way of the cast here. A rejected value leaves the earlier
// setting as it was.
Socket *parser_socket(void *userdata) {
        auto u = static_cast<Unit *>(userdata);
        assert(u && u->type == UNIT_SOCKET);
        return reinterpret_cast<Socket *>(u);
}

// The file of a FIFO, special file, message queue or USB function: 1 when stored in the port, 0 when
// ignored, -ENOMEM.
int parse_port_path(Socket *s, SocketPort *p, const char *unit, const char *filename, unsigned line, const char *lvalue,
                    int ltype, const char *rvalue) {
        OwnedStr k;
        // AS_PATH is the length limit of the expansion. Both 0 and -ENOMEM leave here, so k is
        // read below only after a success.
        if (int r = expand_or_warn(&s->meta, unit, filename, line, rvalue, AS_PATH, true, k.put()); r <= 0)
                return r;
        // A special file may be a device or a kernel file; nothing else is made below the API file systems.
        PathCheckFlags flags = PATH_CHECK_ABSOLUTE;
        // With SOCKET_SPECIAL a path such as /proc/kmsg passes, while the same path for a FIFO is
        // turned down and the line ignored.
        if (ltype != SOCKET_SPECIAL)
                flags |= PATH_CHECK_NON_API_VFS;
        if (path_simplify_and_warn(k.get(), flags, unit, filename, line, lvalue) < 0)
                return 0;
        // Only a FIFO's path is moved from /var/run/ to /run/; the other kinds keep the path as
        // written. The result may be 1 for "rewritten", so the test is for negative values and not
        // for non-zero ones.
        if (ltype == SOCKET_FIFO)
                if (int r = patch_var_run(unit, filename, line, lvalue, inout(k)); r < 0)
                        return r;
        // Both fields are filled after the last step that can fail, so a port dropped earlier has
        // no path to free.
        p->type = static_cast<SocketType>(ltype);
        p->path = k.release();
        return 1;
}

// A socket address; the key gives its socket type: 1 when stored in the port, 0 when ignored, -ENOMEM.
int parse_port_address(Socket *s, SocketPort *p, const char *unit, const char *filename, unsigned line,
                       const char *lvalue, const char *rvalue) {
        OwnedStr k;
        if (int r = expand_or_warn(&s->meta, unit, filename, line, rvalue, AS_PATH, true, k.put()); r <= 0)
                return r;
        // Set before the address is known to be good, which does no harm: on 0 or an error the
        // caller destroys the whole port.
        p->type = SOCKET_SOCKET;
        // Netlink addresses have a syntax and a parser of their own. This branch must return
        // before the mapping of keys to socket types below, whose last branch would fail its
        // assertion for this key.
        if (streq(lvalue, "ListenNetlink")) {
                if (int r = socket_address_parse_netlink(&p->address, k.get()); r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to parse address value in '%s', ignoring: %m", k.get());
                        return 0;
                }
                return 1;
        }
        if (k.get()[0] == '/') {
                // The socket's path is also a mount dependency's, which must be in its simplest form.
                path_simplify(k.get());
                // inout() lets the call swap in a new string while k stays the owner, so the parse
                // below reads the rewritten path.
                if (int r = patch_var_run(unit, filename, line, lvalue, inout(k)); r < 0)
                        return r;
        }
        if (int r = socket_address_parse_and_warn(&p->address, k.get()); r < 0) {
                // -EAFNOSUPPORT gets no message here, but the value is ignored all the same.
                if (r != -EAFNOSUPPORT)
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to parse address value in '%s', ignoring: %m", k.get());
                return 0;
        }
        // The address text does not say which socket type is wanted, so the type is put in after
        // the parse: the same text gives SOCK_STREAM under one key and SOCK_DGRAM under another.
        if (streq(lvalue, "ListenStream"))
                p->address.type = SOCK_STREAM;
        else if (streq(lvalue, "ListenDatagram"))
                p->address.type = SOCK_DGRAM;
        else {
                // A contract with the key table: a further key that is given ltype 0 needs a
                // branch here, or it ends in this assertion.
                assert(streq(lvalue, "ListenSequentialPacket"));
                p->address.type = SOCK_SEQPACKET;
                // The family is known only once the address is parsed, so the test comes this
                // late. A path such as /run/x.sock is AF_UNIX and passes; an IP address with a
                // port does not, and its port is dropped.
                if (p->address.sockaddr.sa.sa_family != AF_UNIX) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0, "Address family not supported, ignoring: %s",
                                   rvalue);
                        return 0;
                }
        }
        return 1;
}

} // namespace

// Each assignment adds one port behind the earlier ones, so the list keeps the order of the lines.
// An empty value drops the ports gathered so far whichever listening key they came from, since all
// of them share the one list.
DECLARE_CONFIG_PARSER(config_parse_socket_listen) {
        (void) section, (void) section_line, (void) data;
        Socket *s = parser_socket(userdata);
        if (isempty(rvalue)) {
                socket_free_ports(s);
                return 0;
        }
        // Owned from the start, so the early returns below destroy the port together with whatever
        // the helper put in it.
        OwnedSocketPort p{static_cast<SocketPort *>(calloc(1, sizeof(SocketPort)))};
        if (!p)
                return log_oom();
        p->socket = s;
        // calloc() leaves 0 here, which is a valid descriptor number; a negative one marks the
        // port as not open.
        p->fd = -EBADF;
        // An ltype of 0 stands for a socket address. Any other value is cast to the port's
        // SocketType by parse_port_path, so the key table has to hold a value of that enumeration.
        int r = ltype == 0 ? parse_port_address(s, p.get(), unit, filename, line, lvalue, rvalue)
                           : parse_port_path(s, p.get(), unit, filename, line, lvalue, ltype, rvalue);
        if (r <= 0)
                return r;
        // Ownership passes to the list here, after the last possible failure.
        list_append(&s->ports, p.release());
        return 0;
}

// "*" binds to every interface, as no setting does.
DECLARE_CONFIG_PARSER(config_parse_socket_bindtodevice) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) data;
        Socket *s = parser_socket(userdata);
        if (isempty(rvalue) || streq(rvalue, "*")) {
                free_and_clear(s->bind_to_device);
                return 0;
        }
        // The value is checked and stored as written: this key takes no specifiers, unlike the
        // descriptor name and the paths.
        if (!ifname_valid(rvalue)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid interface name, ignoring: %s", rvalue);
                return 0;
        }
        if (free_and_strdup(&s->bind_to_device, rvalue) < 0)
                return log_oom();
        return 0;
}

// Not a reset for an empty value: that names no service either.
DECLARE_CONFIG_PARSER(config_parse_socket_service) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) data;
        Socket *s = parser_socket(userdata);
        Unit *u = &s->meta;
        OwnedStr p;
        int r = expand_or_warn(u, unit, filename, line, rvalue, AS_NAME, false, p.put());
        if (r <= 0)
                return r;
        // The suffix is tested on the expanded name and before the load, so a name like foo.socket
        // is turned down without the manager ever being asked for it.
        if (!endswith(p.get(), ".service")) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Unit must be of type service, ignoring: %s", rvalue);
                return 0;
        }
        vx_bus_error error = {};
        // Frees whatever the load puts into error on every way out, including after the message
        // that reads it.
        BusErrorGuard error_guard{&error};
        Unit *x = nullptr;
        if (r = manager_load_unit(u->manager, p.get(), nullptr, &error, &x); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to load unit %s, ignoring: %s", rvalue,
                           bus_error_message(&error, r));
                return 0;
        }
        // Only a unit that was loaded gets here, so a line that fails keeps the reference an
        // earlier one made.
        unit_ref_set(&s->service, u, x);
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_fdname) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) data;
        Socket *s = parser_socket(userdata);
        if (isempty(rvalue)) {
                free_and_clear(s->fdname);
                return 0;
        }
        OwnedStr p;
        if (int r = expand_or_warn(&s->meta, unit, filename, line, rvalue, 255, true, p.put());
            r <= 0) // the longest name
                return r;
        // Checked after the expansion, since a specifier can bring in characters or a length that
        // the written text does not show.
        if (!fdname_is_valid(p.get())) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid file descriptor name, ignoring: %s", p.get());
                return 0;
        }
        // The old name is freed only now that the new one has passed, so a rejected value does not
        // lose it.
        free(s->fdname);
        s->fdname = p.release();
        return 0;
}

namespace {

// The common end of the single-value parsers. The argument v is either the value or a negative
// error, and an error is reported without touching the field. T has to be the field's real type:
// data is untyped, so a wrong T would write the wrong number of bytes.
template <class T>
int store_or_warn(const char *unit, const char *filename, unsigned line, const char *lvalue, const char *rvalue, int v,
                  void *data) {
        if (v < 0)
                return log_syntax_parse_error(unit, filename, line, v, lvalue, rvalue);
        *static_cast<T *>(data) = static_cast<T>(v);
        return 1;
}

} // namespace

// Accepts a boolean besides the setting's own names; the lookup runs first, so store_or_warn gets
// its value or its error.
DECLARE_CONFIG_PARSER(config_parse_socket_bind) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        return store_or_warn<SocketAddressBindIPv6Only>(
                unit, filename, line, lvalue, rvalue, socket_address_bind_ipv6_only_or_bool_from_string(rvalue), data);
}

DECLARE_CONFIG_PARSER(config_parse_socket_timestamping) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        return store_or_warn<SocketTimestamping>(unit, filename, line, lvalue, rvalue,
                                                 socket_timestamping_from_string_harder(rvalue), data);
}

// Only these protocols change what socket the port opens.
DECLARE_CONFIG_PARSER(config_parse_socket_protocol) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        int r = parse_ip_protocol_full(rvalue, /* relaxed= */ true);
        // A protocol that is known but not wanted is turned into an error, so it takes the same
        // road as an unknown one. "tcp" gives 6, is not in the set and is refused; "sctp" gives
        // 132 and is stored.
        if (r >= 0 && !IN_SET(r, IPPROTO_SCTP, IPPROTO_UDPLITE, IPPROTO_MPTCP))
                r = -EPROTONOSUPPORT;
        return store_or_warn<int>(unit, filename, line, lvalue, rvalue, r, data);
}

// An unset value is -1 because 0 is itself a valid type of service.
DECLARE_CONFIG_PARSER(config_parse_ip_tos) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        if (isempty(rvalue)) {
                *static_cast<int *>(data) = -1;
                return 1;
        }
        return store_or_warn<int>(unit, filename, line, lvalue, rvalue, ip_tos_from_string(rvalue), data);
}

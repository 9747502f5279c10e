// Authentication of a stream connection, both sides: the line exchange that precedes the binary
// message stream, the peer's credentials taken when it starts, and descriptor-passing agreement.
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bus-socket.h"
#include "alloc-util.h"
#include "fd-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "memory-util.h"
#include "parse-util.h"
#include "socket-util.h"
#include "string-util.h"
#include "time-util.h"
#include "user-util.h"
#include "utf8.h"

#define AUTH_READ_BUFFER_MIN 256U
#define AUTH_READ_BUFFER_MAX 65536U
#define AUTH_OK_LINE_SIZE (3U + 32U + 2U)

static const char auth_anonymous[] = "\0AUTH ANONYMOUS 616e6f6e796d6f7573\r\n";
static const char auth_external[] = "\0AUTH EXTERNAL\r\nDATA\r\n";
static const char negotiate_fds[] = "NEGOTIATE_UNIX_FD\r\n";
static const char begin[] = "BEGIN\r\n";

static void take_peer_credentials(vx_bus *bus) {
        assert_se(!bus->ucred_valid && !bus->label && bus->n_groups == SIZE_MAX);
        int fd = bus->input_fd;

        bus->ucred_valid = getpeercred(fd, &bus->peer_ucred) >= 0;

        if (int r = getpeersec(fd, &bus->label); r < 0 && !IN_SET(r, -EOPNOTSUPP, -ENOPROTOOPT))
                log_debug_errno(r, "Failed to determine peer security context, ignoring: %m");

        gid_t *groups = nullptr;
        if (int r = getpeergroups(fd, &groups); r >= 0) {
                bus->peer_groups = groups;
                bus->n_groups = static_cast<size_t>(r);
        } else if (!IN_SET(r, -EOPNOTSUPP, -ENOPROTOOPT))
                log_debug_errno(r, "Failed to determine peer's group list, ignoring: %m");

        if (int r = getpeerpidfd(fd); r >= 0) {
                safe_close(bus->peer_pidfd);
                bus->peer_pidfd = r;
        } else
                log_debug_errno(r, "Failed to determine peer pidfd, ignoring: %m");

        // One byte short of the union, so that an abstract name always ends in a NUL.
        bus->sockaddr_peer = {};
        bus->sockaddr_size_peer = 0;
        socklen_t l = sizeof(bus->sockaddr_peer) - 1;
        if (getpeername(fd, &bus->sockaddr_peer.sa, &l) >= 0)
                bus->sockaddr_size_peer = l;
        else
                log_debug_errno(errno, "Failed to get peer's socket address, ignoring: %m");
}

bool bus_socket_auth_needs_write(vx_bus *bus) {
        for (unsigned i = bus->auth_index; i < ELEMENTSOF(bus->auth_output); i++)
                if (bus->auth_output[i].iov_len > 0)
                        return true;
        return false;
}

static bool line_equals(const char *line, size_t m, const char *word) {
        size_t l = strlen(word);
        return m == l && memcmp(line, word, l) == 0;
}

static bool line_begins(const char *line, size_t m, const char *word) {
        size_t l = strlen(word);
        return m >= l && memcmp(line, word, l) == 0 && (m == l || line[l] == ' ');
}

// The bytes a token of hex digits stands for, NUL-terminated; NULL for an odd length, a non-hex
// digit or an embedded NUL.
static char *decode_token(const char *p, size_t l) {
        if (l % 2 != 0)
                return nullptr;
        OwnedStr t{static_cast<char *>(malloc(l / 2 + 1))};
        if (!t)
                return nullptr;
        for (size_t i = 0; i < l / 2; i++) {
                int a = unhexchar(p[2 * i]), b = unhexchar(p[2 * i + 1]);
                if (a < 0 || b < 0 || (a == 0 && b == 0))
                        return nullptr;
                t.get()[i] = static_cast<char>(a << 4 | b);
        }
        t.get()[l / 2] = 0;
        return TAKE_PTR(t);
}

static bool verify_anonymous_token(vx_bus *bus, const char *p, size_t l) {
        if (!bus->anonymous)
                return false;
        if (l == 0)
                return true;
        OwnedStr t{decode_token(p, l)};
        return t && utf8_is_valid(t.get());
}

static bool verify_external_token(vx_bus *bus, const char *p, size_t l) {
        if (!bus->anonymous && !bus->ucred_valid)
                return false;
        if (l == 0)
                return true;
        OwnedStr t{decode_token(p, l)};
        uid_t u;
        if (!t || parse_uid(t.get(), &u) < 0)
                return false;
        return bus->anonymous || u == bus->peer_ucred.uid;
}

// Appends a reply behind what the server has not written yet.
static int bus_socket_auth_write(vx_bus *bus, const char *t) {
        size_t l = strlen(t), pending = bus->auth_output[0].iov_len;
        auto p = static_cast<char *>(malloc(pending + l));
        if (!p)
                return -ENOMEM;
        memcpy_safe(p, bus->auth_output[0].iov_base, pending);
        memcpy(p + pending, t, l);
        free(bus->auth_output_buffer);
        bus->auth_output_buffer = p;
        bus->auth_output[0] = {.iov_base = p, .iov_len = pending + l};
        bus->auth_index = 0;
        return 0;
}

static int bus_socket_auth_write_ok(vx_bus *bus) {
        char t[AUTH_OK_LINE_SIZE + 1] = "OK ";
        for (size_t i = 0; i < 16; i++) {
                t[3 + 2 * i] = hexchar(bus->server_id.bytes[i] >> 4);
                t[3 + 2 * i + 1] = hexchar(bus->server_id.bytes[i] & 15);
        }
        memcpy(t + 35, "\r\n", 3);
        return bus_socket_auth_write(bus, t);
}

// The bytes of the read buffer from offset on, with a complete line's length in *m.
static const char *find_line(vx_bus *bus, size_t offset, size_t *m) {
        auto buf = static_cast<const char *>(bus->read_buffer);
        if (offset >= bus->rbuffer_size)
                return nullptr;
        const char *e = static_cast<const char *>(memmem(buf + offset, bus->rbuffer_size - offset, "\r\n", 2));
        if (!e)
                return nullptr;
        *m = static_cast<size_t>(e - (buf + offset));
        return buf + offset;
}

// Drops the first n bytes of the read buffer: what follows is the message stream.
static void consume_read_buffer(vx_bus *bus, size_t n) {
        memmove(bus->read_buffer, static_cast<char *>(bus->read_buffer) + n, bus->rbuffer_size - n);
        bus->rbuffer_size -= n;
}

// Handles one line other than an accepted BEGIN; *reply is the text to answer with, NULL when the
// OK reply was queued already.
static int handle_server_line(vx_bus *bus, const char *line, size_t m, const char **reply) {
        *reply = "ERROR\r\n";

        if (line_begins(line, m, "AUTH ANONYMOUS") || line_begins(line, m, "AUTH EXTERNAL")) {
                bool anonymous = line_begins(line, m, "AUTH ANONYMOUS");
                size_t wl = anonymous ? strlen("AUTH ANONYMOUS") : strlen("AUTH EXTERNAL");
                const char *token = m > wl ? line + wl + 1 : line + wl;
                size_t tl = m > wl ? m - wl - 1 : 0;
                bool ok = anonymous ? verify_anonymous_token(bus, token, tl) : verify_external_token(bus, token, tl);
                if (!ok) {
                        *reply = "REJECTED\r\n";
                        return 0;
                }
                bus->auth_mechanism = anonymous ? BUS_AUTH_MECHANISM_ANONYMOUS : BUS_AUTH_MECHANISM_EXTERNAL;
                *reply = m == wl ? "DATA\r\n" : nullptr;
                return m == wl ? 0 : bus_socket_auth_write_ok(bus);
        }
        if (line_begins(line, m, "AUTH")) {
                *reply = "REJECTED EXTERNAL ANONYMOUS\r\n";
                return 0;
        }
        if (line_equals(line, m, "CANCEL") || line_begins(line, m, "ERROR")) {
                bus->auth_mechanism = BUS_AUTH_MECHANISM_NONE;
                *reply = "REJECTED\r\n";
                return 0;
        }
        if (line_begins(line, m, "DATA")) {
                if (bus->auth_mechanism == BUS_AUTH_MECHANISM_NONE)
                        return 0;
                const char *token = m > 4 ? line + 5 : line + 4;
                size_t tl = m > 4 ? m - 5 : 0;
                bool ok = bus->auth_mechanism == BUS_AUTH_MECHANISM_ANONYMOUS ? verify_anonymous_token(bus, token, tl)
                                                                              : verify_external_token(bus, token, tl);
                if (!ok) {
                        bus->auth_mechanism = BUS_AUTH_MECHANISM_NONE;
                        *reply = "REJECTED\r\n";
                        return 0;
                }
                *reply = nullptr;
                return bus_socket_auth_write_ok(bus);
        }
        if (line_equals(line, m, "NEGOTIATE_UNIX_FD") && bus->auth_mechanism != BUS_AUTH_MECHANISM_NONE &&
            bus->accept_fds) {
                bus->fds_negotiated = true;
                *reply = "AGREE_UNIX_FD\r\n";
        }
        return 0;
}

static int bus_socket_auth_verify_server(vx_bus *bus) {
        if (bus->rbuffer_size == 0)
                return 0;
        if (static_cast<const char *>(bus->read_buffer)[0] != 0)
                return -EIO;
        if (bus->rbuffer_size < 3)
                return 0;
        if (bus->auth_read_offset == 0)
                bus->auth_read_offset = 1;

        bool handled = false;
        for (;;) {
                size_t m;
                const char *line = find_line(bus, bus->auth_read_offset, &m);
                if (!line)
                        return handled;

                if (line_equals(line, m, "BEGIN") && bus->auth_mechanism != BUS_AUTH_MECHANISM_NONE) {
                        // BEGIN waits until our replies are out: after it the peer reads messages.
                        if (bus_socket_auth_needs_write(bus))
                                return 1;
                        consume_read_buffer(bus, bus->auth_read_offset + m + 2);
                        return bus_start_running(bus);
                }

                const char *reply;
                if (int r = handle_server_line(bus, line, m, &reply); r < 0)
                        return r;
                if (reply)
                        if (int r = bus_socket_auth_write(bus, reply); r < 0)
                                return r;
                bus->auth_read_offset += m + 2;
                handled = true;
        }
}

static int bus_socket_auth_verify_client(vx_bus *bus) {
        size_t need = (bus->anonymous ? 1 : 2) + (bus->accept_fds ? 1 : 0);
        const char *lines[3];
        size_t lengths[3], offset = 0;
        for (size_t i = 0; i < need; i++) {
                lines[i] = find_line(bus, offset, &lengths[i]);
                if (!lines[i])
                        return 0;
                offset += lengths[i] + 2;
        }

        size_t i = 0;
        if (!bus->anonymous) {
                size_t l = lengths[i] + 2;
                bool data = l == 6 && startswith(lines[i], "DATA");
                bool ok = l == AUTH_OK_LINE_SIZE && startswith(lines[i], "OK ");
                if (!data && !ok)
                        return -EPERM;
                i++;
        }

        if (lengths[i] + 2 != AUTH_OK_LINE_SIZE || !startswith(lines[i], "OK "))
                return -EPERM;
        vx_id128_t id;
        for (size_t j = 0; j < 16; j++) {
                int a = unhexchar(lines[i][3 + 2 * j]), b = unhexchar(lines[i][3 + 2 * j + 1]);
                if (a < 0 || b < 0)
                        return -EINVAL;
                id.bytes[j] = static_cast<uint8_t>(a << 4 | b);
        }
        if (!vx_id128_is_null(bus->server_id) && !vx_id128_equal(bus->server_id, id))
                return -EPERM;
        bus->server_id = id;
        bus->auth_mechanism = bus->anonymous ? BUS_AUTH_MECHANISM_ANONYMOUS : BUS_AUTH_MECHANISM_EXTERNAL;
        i++;

        // Any answer but AGREE_UNIX_FD leaves descriptor passing off: the connection still works.
        if (bus->accept_fds)
                bus->fds_negotiated = lengths[i] + 2 >= 13 && startswith(lines[i], "AGREE_UNIX_FD");

        consume_read_buffer(bus, offset);
        return bus_start_running(bus);
}

static int bus_socket_auth_verify(vx_bus *bus) {
        return bus->server_side ? bus_socket_auth_verify_server(bus) : bus_socket_auth_verify_client(bus);
}

int bus_socket_write_auth(vx_bus *bus) {
        assert_se(bus->state == BUS_AUTHENTICATING);
        if (!bus_socket_auth_needs_write(bus))
                return 0;

        struct iovec *iov = bus->auth_output + bus->auth_index;
        size_t n_iov = ELEMENTSOF(bus->auth_output) - bus->auth_index;
        ssize_t k;
        if (bus->use_writev)
                k = writev(bus->output_fd, iov, static_cast<int>(n_iov));
        else {
                struct msghdr mh = {.msg_iov = iov, .msg_iovlen = n_iov};
                union {
                        struct cmsghdr h;
                        uint8_t buf[CMSG_SPACE(sizeof(struct ucred))];
                } control = {};
                // The identity the socket was connected as, also for a server that reads it here.
                if (uid_is_valid(bus->connect_uid) || gid_is_valid(bus->connect_gid)) {
                        mh.msg_control = &control;
                        mh.msg_controllen = sizeof(control);
                        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
                        c->cmsg_level = SOL_SOCKET;
                        c->cmsg_type = SCM_CREDENTIALS;
                        c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
                        struct ucred u = {
                                .pid = getpid(),
                                .uid = uid_is_valid(bus->connect_uid) ? bus->connect_uid : getuid(),
                                .gid = gid_is_valid(bus->connect_gid) ? bus->connect_gid : getgid(),
                        };
                        memcpy(CMSG_DATA(c), &u, sizeof(u));
                }
                k = sendmsg(bus->output_fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (k < 0 && errno == ENOTSOCK) {
                        bus->use_writev = true;
                        k = writev(bus->output_fd, iov, static_cast<int>(n_iov));
                }
        }
        if (k < 0)
                return IN_SET(errno, EAGAIN, EINTR) ? 0 : -errno;

        size_t left = static_cast<size_t>(k);
        while (bus->auth_index < ELEMENTSOF(bus->auth_output)) {
                struct iovec *v = &bus->auth_output[bus->auth_index];
                if (left < v->iov_len) {
                        v->iov_base = static_cast<uint8_t *>(v->iov_base) + left;
                        v->iov_len -= left;
                        break;
                }
                left -= v->iov_len;
                *v = {};
                bus->auth_index++;
        }

        return bus_socket_auth_verify(bus);
}

int bus_socket_read_auth(vx_bus *bus) {
        assert_se(bus->state == BUS_AUTHENTICATING);

        if (int r = bus_socket_auth_verify(bus); r != 0)
                return r;

        size_t n = bus->rbuffer_size * 2;
        n = n < AUTH_READ_BUFFER_MIN ? AUTH_READ_BUFFER_MIN : n > AUTH_READ_BUFFER_MAX ? AUTH_READ_BUFFER_MAX : n;
        if (bus->rbuffer_size >= n)
                return -ENOBUFS;
        if (int r = bus_socket_read_some(bus, n, false); r <= 0)
                return r;

        if (int r = bus_socket_auth_verify(bus); r != 0)
                return r;
        return 1;
}

int bus_socket_start_auth(vx_bus *bus) {
        take_peer_credentials(bus);

        bus_set_state(bus, BUS_AUTHENTICATING);
        bus->auth_deadline = usec_add(now(CLOCK_MONOTONIC), BUS_AUTH_TIMEOUT_USEC);

        // Descriptors travel only over AF_UNIX sockets.
        if (socket_get_family(bus->input_fd) != AF_UNIX ||
            (bus->output_fd != bus->input_fd && socket_get_family(bus->output_fd) != AF_UNIX))
                bus->accept_fds = false;

        if (bus->server_side)
                return bus_socket_read_auth(bus);

        size_t i = 0;
        if (bus->anonymous)
                bus->auth_output[i++] = {.iov_base = const_cast<char *>(auth_anonymous),
                                         .iov_len = sizeof(auth_anonymous) - 1};
        else
                bus->auth_output[i++] = {.iov_base = const_cast<char *>(auth_external),
                                         .iov_len = sizeof(auth_external) - 1};
        if (bus->accept_fds)
                bus->auth_output[i++] = {.iov_base = const_cast<char *>(negotiate_fds),
                                         .iov_len = sizeof(negotiate_fds) - 1};
        bus->auth_output[i++] = {.iov_base = const_cast<char *>(begin), .iov_len = sizeof(begin) - 1};
        bus->auth_index = 0;
        return bus_socket_write_auth(bus);
}

int bus_socket_process_authenticating(vx_bus *bus) {
        if (now(CLOCK_MONOTONIC) >= bus->auth_deadline) {
                bus_log_closing(bus, "no authentication within %" PRIu64 " s", BUS_AUTH_TIMEOUT_USEC / USEC_PER_SEC);
                return -ETIMEDOUT;
        }
        int r = bus_socket_write_auth(bus);
        if (r != 0)
                return r;
        return bus_socket_read_auth(bus);
}

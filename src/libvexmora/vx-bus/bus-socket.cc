// The socket transport: connecting (as another identity, or once the socket appears), spawning a
// transport program, and splitting the byte stream into messages with their descriptors.
#include "bus-socket.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-message.h"
#include "escape.h"
#include "fd-util.h"
#include "fs-util.h"
#include "io-util.h"
#include "iovec-util.h"
#include "log.h"
#include "path-util.h"
#include "process-util.h"
#include "random-util.h"
#include "socket-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"

#define BUS_SOCKET_BUFFER_SIZE (8U * 1024U * 1024U)
#define BUS_FIXED_HEADER_NEED 24U
#define BUS_WATCH_LINKS_MAX 32U
#define BUS_BIND_NAME_MAX 107U

void bus_socket_setup(vx_bus *bus) {
        // A larger buffer is kept; failures only cost throughput.
        (void) fd_set_rcvbuf(bus->input_fd, BUS_SOCKET_BUFFER_SIZE, true);
        (void) fd_set_sndbuf(bus->output_fd, BUS_SOCKET_BUFFER_SIZE, true);
        bus->protocol_version = 1;
        bus->byte_order = 0;
}

int bus_socket_take_fd(vx_bus *bus) {
        bus_socket_setup(bus);
        return bus_socket_start_auth(bus);
}

static const char *bus_description_or_na(vx_bus *bus) {
        return bus->description ?: "n/a";
}

// Binds the socket to an abstract name that carries our process name and the description, so
// that the server can tell who connected. Neither known: the socket stays unbound.
static int bus_socket_bind_name(vx_bus *bus, int fd) {
        OwnedStr comm;
        if (pid_get_comm(0, comm.put()) < 0 || strchr(comm.get(), '/'))
                comm.reset();
        if (!comm && !bus->description)
                return 0;

        char name[BUS_BIND_NAME_MAX + 64];
        int n = snprintf(name, sizeof(name), "@%" PRIx64 "/bus/%s/%s", random_u64_range(0), strempty(comm.get()),
                         strempty(bus->description));
        size_t l = n < 0 ? 1 : static_cast<size_t>(n);
        if (l > BUS_BIND_NAME_MAX)
                l = BUS_BIND_NAME_MAX;

        union sockaddr_union sa = {};
        sa.un.sun_family = AF_UNIX;
        // sun_path[0] stays 0: the abstract namespace, named by what follows the "@".
        memcpy(sa.un.sun_path + 1, name + 1, l - 1);
        if (bind(fd, &sa.sa, static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + l)) < 0)
                return -errno;
        return 0;
}

// connect() from a child that took the connection's uid and gid, so that the kernel records those
// as the socket's peer credentials.
static int bus_socket_connect_as(vx_bus *bus) {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) < 0)
                return -errno;
        OwnedFd rd{pipe_fds[0]}, wr{pipe_fds[1]};

        int except[] = {bus->input_fd, wr.get()};
        int r = safe_fork_full("(vx-setresuid)", nullptr, except, ELEMENTSOF(except),
                               FORK_RESET_SIGNALS | FORK_DEATHSIG_SIGKILL | FORK_WAIT, nullptr);
        if (r < 0)
                return r;
        if (r == 0) {
                int result = 0;
                if (setgroups(0, nullptr) < 0 ||
                    (gid_is_valid(bus->connect_gid) &&
                     setresgid(bus->connect_gid, bus->connect_gid, bus->connect_gid) < 0) ||
                    (uid_is_valid(bus->connect_uid) &&
                     setresuid(bus->connect_uid, bus->connect_uid, bus->connect_uid) < 0) ||
                    connect(bus->input_fd, &bus->sockaddr.sa, bus->sockaddr_size) < 0)
                        result = -errno;
                _exit(write(wr.get(), &result, sizeof(result)) == sizeof(result) ? EXIT_SUCCESS : EXIT_FAILURE);
        }

        wr.reset();
        int result;
        ssize_t k = read(rd.get(), &result, sizeof(result));
        if (k < 0)
                return -errno;
        if (k != sizeof(result))
                return -EIO;
        return result;
}

int bus_socket_connect(vx_bus *bus) {
        assert_se(bus->input_fd < 0 && bus->output_fd < 0);

        bool inotify_done = false;
        for (;;) {
                OwnedStr pretty;
                (void) sockaddr_pretty(&bus->sockaddr.sa, bus->sockaddr_size, false, true, pretty.put());
                log_debug("vx-bus: starting bus%s%s by connecting to %s...", bus->description ? " " : "",
                          strempty(bus->description), pretty.get() ?: "(null)");

                OwnedFd fd{socket(bus->sockaddr.sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
                if (!fd)
                        return -errno;
                if (bus->sockaddr.sa.sa_family == AF_UNIX)
                        if (int r = bus_socket_bind_name(bus, fd.get()); r < 0)
                                return r;
                int moved = fd_move_above_stdio(TAKE_FD(fd));
                if (moved < 0)
                        return moved;
                bus->input_fd = bus->output_fd = moved;
                bus_socket_setup(bus);

                int r;
                if (uid_is_valid(bus->connect_uid) || gid_is_valid(bus->connect_gid))
                        r = bus_socket_connect_as(bus);
                else
                        r = connect(bus->input_fd, &bus->sockaddr.sa, bus->sockaddr_size) < 0 ? -errno : 0;

                if (r == -EINPROGRESS) {
                        bus_close_inotify_fd(bus);
                        bus_set_state(bus, BUS_OPENING);
                        return 1;
                }
                if (IN_SET(r, -ENOENT, -ECONNREFUSED) && bus->watch_bind && bus->sockaddr.un.sun_family == AF_UNIX &&
                    bus->sockaddr.un.sun_path[0] != 0) {
                        bus_close_io_fds(bus);
                        if (inotify_done) {
                                bus_set_state(bus, BUS_WATCH_BIND);
                                return 1;
                        }
                        if (int k = bus_socket_inotify_setup(bus); k < 0)
                                return k;
                        // Once more: the socket may have appeared before the watches were in place.
                        inotify_done = true;
                        continue;
                }
                if (r < 0)
                        return r;

                bus_close_inotify_fd(bus);
                return bus_socket_start_auth(bus);
        }
}

int bus_socket_inotify_setup(vx_bus *bus) {
        assert_se(bus->watch_bind && bus->sockaddr.un.sun_family == AF_UNIX && bus->sockaddr.un.sun_path[0] != 0);

        if (bus->inotify_fd < 0) {
                int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
                if (fd < 0)
                        return -errno;
                bus->inotify_fd = fd_move_above_stdio(fd);
                if (bus->inotify_fd < 0)
                        return bus->inotify_fd;
        }
        ScopeGuard fail{[bus] { bus_close_inotify_fd(bus); }};

        OwnedStr socket_path{strndup(bus->sockaddr.un.sun_path,
                                     strnlen(bus->sockaddr.un.sun_path, sizeof(bus->sockaddr.un.sun_path)))};
        if (!socket_path)
                return -ENOMEM;
        OwnedStr path;
        if (int r = path_make_absolute_cwd(socket_path.get(), path.put()); r < 0)
                return r;

        Owned<int, free> wds;
        size_t n_wds = 0;
        auto keep_wd = [&](int w) {
                if (!GREEDY_REALLOC(inout(wds), n_wds + 1))
                        return false;
                wds.get()[n_wds++] = w;
                return true;
        };
        int wd = inotify_add_watch(bus->inotify_fd, "/", IN_CREATE | IN_MOVED_TO);
        if (wd < 0)
                return log_debug_errno(errno, "Failed to add inotify watch on /: %m");
        if (!keep_wd(wd))
                return -ENOMEM;

        size_t pos = 0;
        unsigned links = 0;
        while (path.get()[pos]) {
                const char *s = path.get();
                size_t start = pos;
                while (s[pos] == '/')
                        pos++;
                if (s[pos] == 0)
                        return -EISDIR;
                size_t end = pos + strcspn(s + pos, "/");
                if (end - pos == 1 && s[pos] == '.') {
                        pos = end;
                        continue;
                }

                OwnedStr prefix{strndup(s, end)};
                if (!prefix)
                        return -ENOMEM;
                wd = inotify_add_watch(bus->inotify_fd, prefix.get(),
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_CREATE | IN_MOVED_TO |
                                               IN_DONT_FOLLOW);
                int saved = errno;
                log_debug("Added inotify watch for %s on bus %s: %i", prefix.get(), bus_description_or_na(bus), wd);
                if (wd < 0) {
                        // Not there yet, or a link loop right now: what exists is watched.
                        if (IN_SET(saved, ENOENT, ELOOP))
                                break;
                        return log_debug_errno(saved, "Failed to add inotify watch on %s: %m",
                                               isempty(prefix.get()) ? "/" : prefix.get());
                }
                if (!keep_wd(wd))
                        return -ENOMEM;

                OwnedStr target;
                int r = readlinkat_malloc(AT_FDCWD, prefix.get(), target.put());
                if (r == -EINVAL) {
                        pos = end;
                        continue;
                }
                if (r < 0)
                        return r;
                if (isempty(target.get()))
                        return -EINVAL;
                if (links >= BUS_WATCH_LINKS_MAX)
                        return -ELOOP;
                links++;

                // The link's target takes the place of the component: from the root when absolute.
                const char *rest = s + end;
                OwnedStr head{target.get()[0] == '/' ? strdup("") : strndup(s, start)};
                OwnedStr joined{head ? strjoin(head.get(), target.get()[0] == '/' ? "" : "/", target.get(), rest)
                                     : nullptr};
                if (!joined)
                        return -ENOMEM;
                pos = target.get()[0] == '/' ? 0 : start;
                path = std::move(joined);
        }

        for (size_t i = 0; i < bus->n_inotify_wds; i++) {
                bool kept = false;
                for (size_t k = 0; k < n_wds; k++)
                        kept = kept || wds.get()[k] == bus->inotify_wds[i];
                if (!kept)
                        (void) inotify_rm_watch(bus->inotify_fd, bus->inotify_wds[i]);
        }
        free(bus->inotify_wds);
        bus->inotify_wds = wds.release();
        bus->n_inotify_wds = n_wds;
        fail.disarm();
        return 0;
}

int bus_socket_process_watch_bind(vx_bus *bus) {
        assert_se(bus->state == BUS_WATCH_BIND && bus->inotify_fd >= 0);

        ssize_t k = flush_fd(bus->inotify_fd);
        if (k <= 0)
                return static_cast<int>(k);

        log_debug("Got inotify event on bus %s.", bus_description_or_na(bus));
        int r = bus_socket_connect(bus);
        if (r < 0)
                return r;
        // The connect made new descriptors for the loop to watch.
        if (int e = bus_attach_io_events(bus); e < 0)
                return e;
        if (int e = bus_attach_inotify_event(bus); e < 0)
                return e;
        return r;
}

int bus_socket_process_opening(vx_bus *bus) {
        assert_se(bus->state == BUS_OPENING);

        struct pollfd p = {.fd = bus->output_fd, .events = POLLOUT};
        int r = poll(&p, 1, 0);
        if (r < 0)
                return IN_SET(errno, EAGAIN, EINTR) ? 0 : -errno;
        if (!(p.revents & (POLLOUT | POLLERR | POLLHUP)))
                return 0;

        int error = 0;
        socklen_t sl = sizeof(error);
        if (getsockopt(bus->output_fd, SOL_SOCKET, SO_ERROR, &error, &sl) < 0)
                error = errno;
        else if (error == 0 && (p.revents & (POLLERR | POLLHUP)))
                error = ECONNREFUSED;
        if (error == 0)
                return bus_socket_start_auth(bus);

        bus->connect_error = error;
        return bus_next_address(bus);
}

int bus_socket_exec(vx_bus *bus) {
        assert_se(bus->input_fd < 0 && bus->output_fd < 0 && bus->exec_path && bus->busexec_pid == 0);

        if (log_get_max_level() >= LOG_DEBUG) {
                OwnedStr line;
                if (bus->exec_argv)
                        line.reset(quote_command_line(bus->exec_argv, SHELL_QUOTE_EMPTY));
                log_debug("vx-bus: starting bus%s%s with %s%s", bus->description ? " " : "", strempty(bus->description),
                          line.get() ?: bus->exec_path, bus->exec_argv && !line ? "…" : "");
        }

        int s[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s) < 0)
                return -errno;
        OwnedFd ours{s[0]}, theirs{s[1]};

        int stdio[3] = {theirs.get(), theirs.get(), STDERR_FILENO};
        pid_t pid;
        int r = safe_fork_full("(vx-busexec)", stdio, nullptr, 0,
                               FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_RLIMIT_NOFILE_SAFE | FORK_REARRANGE_STDIO,
                               &pid);
        if (r < 0)
                return r;
        if (r == 0) {
                char *fallback[] = {bus->exec_path, nullptr};
                execvp(bus->exec_path, bus->exec_argv ?: fallback);
                _exit(EXIT_FAILURE);
        }
        bus->busexec_pid = pid;

        theirs.reset();
        int fd = fd_move_above_stdio(TAKE_FD(ours));
        if (fd < 0)
                return fd;
        bus->input_fd = bus->output_fd = fd;
        bus_socket_setup(bus);
        return bus_socket_start_auth(bus);
}

// The message's output segments, built once: header with fields, then every body part mapped.
static int bus_message_setup_iovec(vx_bus_message *m) {
        if (m->n_iovec > 0)
                return 0;
        assert_se(m->sealed);

        if (m->n_parts == 0)
                m->iovec = m->iovec_inline;
        else {
                m->iovec = static_cast<struct iovec *>(calloc(1 + m->n_parts, sizeof(struct iovec)));
                if (!m->iovec) {
                        m->poisoned = true;
                        return -ENOMEM;
                }
        }

        m->iovec[m->n_iovec++] = IOVEC_MAKE(m->header, sizeof(BusMessageHeader) + ALIGN_TO(m->header_fields_length, 8));
        unsigned i = 0;
        for (BusBodyPart *part = &m->body; i < m->n_parts; part = part->next, i++) {
                if (int r = bus_body_part_map(part); r < 0) {
                        m->n_iovec = 0;
                        m->poisoned = true;
                        return r;
                }
                if (part->size > 0)
                        m->iovec[m->n_iovec++] = IOVEC_MAKE(part->data, part->size);
        }
        return 0;
}

int bus_socket_write_message(vx_bus *bus, vx_bus_message *m, size_t *idx) {
        assert_se(IN_SET(bus->state, BUS_HELLO, BUS_RUNNING));

        size_t size = BUS_MESSAGE_SIZE(m);
        if (*idx >= size)
                return 0;
        if (int r = bus_message_setup_iovec(m); r < 0)
                return r;

        Owned<struct iovec, free> iov{static_cast<struct iovec *>(memdup(m->iovec, sizeof(struct iovec) * m->n_iovec))};
        if (!iov)
                return -ENOMEM;
        (void) iovec_increment(iov.get(), m->n_iovec, *idx);
        size_t first = 0;
        while (first < m->n_iovec && iov.get()[first].iov_len == 0)
                first++;
        struct iovec *v = iov.get() + first;
        size_t n = m->n_iovec - first;

        ssize_t k;
        if (bus->use_writev)
                k = writev(bus->output_fd, v, static_cast<int>(n));
        else {
                struct msghdr mh = {.msg_iov = v, .msg_iovlen = n};
                Owned<void, free> control;
                // Descriptors go with the first bytes of the message and never again.
                if (*idx == 0 && m->n_fds > 0) {
                        size_t cl = CMSG_SPACE(sizeof(int) * m->n_fds);
                        control.reset(calloc(1, cl));
                        if (!control)
                                return -ENOMEM;
                        mh.msg_control = control.get();
                        mh.msg_controllen = cl;
                        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
                        c->cmsg_level = SOL_SOCKET;
                        c->cmsg_type = SCM_RIGHTS;
                        c->cmsg_len = CMSG_LEN(sizeof(int) * m->n_fds);
                        memcpy(CMSG_DATA(c), m->fds, sizeof(int) * m->n_fds);
                }
                k = sendmsg(bus->output_fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (k < 0 && errno == ENOTSOCK) {
                        bus->use_writev = true;
                        k = writev(bus->output_fd, v, static_cast<int>(n));
                }
        }
        if (k < 0)
                return IN_SET(errno, EAGAIN, EINTR) ? 0 : -errno;
        *idx += static_cast<size_t>(k);
        return 1;
}

static int bus_socket_read_message_need(vx_bus *bus, size_t *need) {
        if (bus->rbuffer_size < sizeof(BusMessageHeader)) {
                *need = BUS_FIXED_HEADER_NEED;
                return 0;
        }

        BusMessageHeader h;
        memcpy(&h, bus->read_buffer, sizeof(h));
        uint32_t body, fields;
        if (h.endian == BUS_LITTLE_ENDIAN) {
                body = le32toh(h.body_size);
                fields = le32toh(h.fields_size);
        } else if (h.endian == BUS_BIG_ENDIAN) {
                body = be32toh(h.body_size);
                fields = be32toh(h.fields_size);
        } else
                return -EBADMSG;

        uint64_t sum = sizeof(BusMessageHeader) + ALIGN_TO(static_cast<uint64_t>(fields), 8) + body;
        if (sum >= BUS_MESSAGE_READ_MAX)
                return -ENOBUFS;
        *need = static_cast<size_t>(sum);
        return 0;
}

int bus_process_cmsg(vx_bus *bus, struct msghdr *mh, bool allow_fds) {
        int *fds = nullptr, pidfd = -EBADF;
        size_t n_fds = 0;

        for (struct cmsghdr *c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                        fds = reinterpret_cast<int *>(CMSG_DATA(c));
                        n_fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_PIDFD) {
                        log_debug("Got unexpected auxiliary pidfd, ignoring.");
                        memcpy(&pidfd, CMSG_DATA(c), sizeof(int));
                } else
                        log_debug("Got unexpected auxiliary data with level=%d and type=%d, ignoring.", c->cmsg_level,
                                  c->cmsg_type);
        }
        safe_close(pidfd);
        if (!fds)
                return 0;

        // What the pending list has not taken is closed on failure.
        size_t taken = 0;
        ScopeGuard close_rest{[&] { close_many(fds + taken, n_fds - taken); }};
        if (!allow_fds)
                return -EIO;
        // A peer may not pile up descriptors across reads beyond what one message can carry; one that
        // tries is not talked to any further.
        if (n_fds > BUS_FDS_PER_READ - bus->n_pending_fds) {
                bus_enter_closing(bus);
                return -ECHRNG;
        }
        if (!GREEDY_REALLOC(&bus->pending_fds, bus->n_pending_fds + n_fds))
                return -ENOMEM;
        for (; taken < n_fds; taken++) {
                int fd = fd_move_above_stdio(fds[taken]);
                if (fd < 0)
                        return fd;
                bus->pending_fds[bus->n_pending_fds++] = fd;
        }
        close_rest.disarm();
        return 0;
}

// A call of a direct peer that could not be read still gets an answer if its fixed header says it wants
// one: without, the peer would wait for it until its own time-out. (A broker checks what it passes on.)
static void refuse_unreadable_call(vx_bus *bus, const uint8_t *p, size_t size) {
        if (bus->bus_client || size < sizeof(BusMessageHeader) || !IN_SET(p[0], BUS_LITTLE_ENDIAN, BUS_BIG_ENDIAN) ||
            p[1] != VX_BUS_MESSAGE_METHOD_CALL || (p[2] & BUS_MESSAGE_NO_REPLY_EXPECTED))
                return;
        uint32_t serial;
        memcpy(&serial, p + offsetof(BusMessageHeader, serial), sizeof serial);
        serial = p[0] == BUS_LITTLE_ENDIAN ? le32toh(serial) : be32toh(serial);
        if (serial == 0)
                return;
        vx_bus_error e = {BUS_ERROR_INVALID_ARGS,
                          "Invalid message (its header fields, or a signature of more than 255 characters or of "
                          "arrays or structures nested more than 32 deep), refusing.",
                          0};
        OwnedBusMessage reply;
        if (bus_message_new_error_to_cookie(bus, serial, &e, reply.put()) >= 0)
                (void) vx_bus_send(bus, reply.get(), nullptr);
}

static int bus_socket_make_message(vx_bus *bus, size_t size) {
        if (int r = bus_rqueue_make_room(bus); r < 0)
                return r;

        OwnedStr excess;
        if (bus->rbuffer_size > size) {
                excess.reset(static_cast<char *>(
                        memdup(static_cast<char *>(bus->read_buffer) + size, bus->rbuffer_size - size)));
                if (!excess)
                        return -ENOMEM;
        }

        OwnedBusMessage m;
        int r = bus_message_from_malloc(bus, bus->read_buffer, size, bus->pending_fds, bus->n_pending_fds, bus->label,
                                        m.put());
        if (r == -EBADMSG) {
                log_debug("Received invalid message from connection %s, dropping.", bus_description_or_na(bus));
                refuse_unreadable_call(bus, static_cast<const uint8_t *>(bus->read_buffer), size);
                free(bus->read_buffer);
                close_many_and_free(bus->pending_fds, bus->n_pending_fds);
        } else if (r < 0)
                return r;

        bus->read_buffer = TAKE_PTR(excess);
        bus->rbuffer_size -= size;
        bus->pending_fds = nullptr;
        bus->n_pending_fds = 0;

        if (m) {
                m.get()->read_seq = ++bus->read_seq;
                bus->rqueue[bus->rqueue_size++] = bus_message_ref_queued(m.get(), bus);
        }
        return 1;
}

// Grows the read buffer to n bytes and reads what arrives into the rest of it, with the descriptors
// that come along (refused unless allow_fds). 1 when bytes came, 0 when none were waiting.
int bus_socket_read_some(vx_bus *bus, size_t n, bool allow_fds) {
        // A long message is read in many steps into one buffer: it grows only once.
        void *b = bus->read_buffer;
        if (!b || malloc_usable_size(b) < n) {
                b = realloc(bus->read_buffer, n);
                if (!b)
                        return -ENOMEM;
                bus->read_buffer = b;
        }

        struct iovec iov = IOVEC_MAKE(static_cast<uint8_t *>(b) + bus->rbuffer_size, n - bus->rbuffer_size);
        union {
                struct cmsghdr h;
                uint8_t buf[CMSG_SPACE(sizeof(int) * BUS_FDS_PER_READ)];
        } control;
        struct msghdr mh = {
                .msg_iov = &iov, .msg_iovlen = 1, .msg_control = &control, .msg_controllen = sizeof(control)};
        bool handle_cmsg = false;
        ssize_t k;
        if (bus->use_readv) {
                k = readv(bus->input_fd, &iov, 1);
                if (k < 0)
                        k = -errno;
        } else {
                k = recvmsg_safe(bus->input_fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
                if (k == -ENOTSOCK) {
                        bus->use_readv = true;
                        k = readv(bus->input_fd, &iov, 1);
                        if (k < 0)
                                k = -errno;
                } else
                        handle_cmsg = true;
        }
        if (k < 0)
                return IN_SET(k, -EAGAIN, -EINTR) ? 0 : static_cast<int>(k);
        if (k == 0) {
                if (handle_cmsg)
                        cmsg_close_all(&mh);
                return -ECONNRESET;
        }

        bus->rbuffer_size += static_cast<size_t>(k);
        bus_events_changed(bus);
        if (handle_cmsg)
                if (int r = bus_process_cmsg(bus, &mh, allow_fds); r < 0)
                        return r;
        return 1;
}

bool bus_socket_has_buffered_message(vx_bus *bus) {
        size_t need;
        return bus->rbuffer_size > 0 && (bus_socket_read_message_need(bus, &need) < 0 || bus->rbuffer_size >= need);
}

// What the next message's fixed header says cannot be read: the stream is given up (its error returned).
static int refuse_stream(vx_bus *bus, int r) {
        if (r == -ENOBUFS)
                bus_log_closing(bus, "the peer announced a message of %u bytes or more, the limit",
                                BUS_MESSAGE_READ_MAX);
        else if (r == -EBADMSG)
                bus_log_closing(bus, "the peer sent what is no message (no byte order mark)");
        return r;
}

int bus_socket_read_message(vx_bus *bus) {
        assert_se(IN_SET(bus->state, BUS_HELLO, BUS_RUNNING));

        size_t need;
        if (int r = bus_socket_read_message_need(bus, &need); r < 0)
                return refuse_stream(bus, r);
        if (bus->rbuffer_size >= need)
                return bus_socket_make_message(bus, need);

        if (int r = bus_socket_read_some(bus, need, bus->fds_negotiated); r <= 0)
                return r;

        if (int r = bus_socket_read_message_need(bus, &need); r < 0)
                return refuse_stream(bus, r);
        if (bus->rbuffer_size < need)
                return 1;
        return bus_socket_make_message(bus, need);
}

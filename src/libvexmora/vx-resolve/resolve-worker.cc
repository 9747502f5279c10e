// The workers: each takes one request at a time, runs the C library's lookup and sends the answer.
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>

#include "log.h"
#include "macro.h"
#include "resolve-internal.h"
#include "socket-util.h"

using namespace vxresolve;

namespace {

// Runs the blocking C library lookups on worker threads and turns their results into datagrams for
// the caller's side. worker_main receives a request, handle_request picks the handler by type, and
// the handler checks the lengths, calls getaddrinfo() or getnameinfo() and sends a reply that
// carries the id of the request. The workers share the resolver's sockets and its dead flag; a
// datagram goes to a single worker, so taking requests needs no lock. A nonzero result on the way
// ends the loop, and the worker then announces its end with RESPONSE_EXITED.
int send_died(int out_fd) {
        RHeader rh = {.type = RESPONSE_EXITED, .id = 0, .length = sizeof rh};
        struct iovec iov = {&rh, sizeof rh};
        return send_message(out_fd, &iov, 1);
}

// Appends the records of the results to buffer; false when they do not all fit.
bool serialize_addrinfo(const struct addrinfo *ai, uint8_t *buffer, size_t size, size_t *length) {
        // l stays at or below size, so size - l cannot wrap. A record with a 16-byte address and
        // no name needs 32 + 16 = 48 bytes: 212 of them (10176 bytes) fit the 10208-byte buffer of
        // send_addrinfo_reply, and the 213th is refused.
        size_t l = 0;
        for (const struct addrinfo *k = ai; k; k = k->ai_next) {
                size_t cnl = k->ai_canonname ? strlen(k->ai_canonname) + 1 : 0;
                size_t need = sizeof(AddrInfoSerialization) + k->ai_addrlen + cnl;
                if (need > size - l)
                        return false;

                AddrInfoSerialization s = {
                        .ai_flags = k->ai_flags,
                        .ai_family = k->ai_family,
                        .ai_socktype = k->ai_socktype,
                        .ai_protocol = k->ai_protocol,
                        .ai_addrlen = k->ai_addrlen,
                        .canonname_len = cnl,
                };
                // Records follow one another without padding, so p may be misaligned for the
                // struct; hence the memcpy instead of a store through a cast pointer.
                uint8_t *p = buffer + l;
                memcpy(p, &s, sizeof s);
                p += sizeof s;
                if (k->ai_addrlen > 0)
                        p = static_cast<uint8_t *>(mempcpy(p, k->ai_addr, k->ai_addrlen));
                if (cnl > 0)
                        memcpy(p, k->ai_canonname, cnl);
                l += need;
        }
        *length = l;
        return true;
}

int send_addrinfo_reply(int out_fd, unsigned id, int ret, const struct addrinfo *ai, int _errno, int _h_errno) {
        AddrInfoResponse resp = {
                .header = {.type = RESPONSE_ADDRINFO, .id = id, .length = sizeof resp},
                .ret = ret,
                ._errno = _errno,
                ._h_errno = _h_errno,
        };
        uint8_t buffer[BUFSIZE - sizeof(AddrInfoResponse)];
        size_t l = 0;

        if (ret == 0 && ai && !serialize_addrinfo(ai, buffer, sizeof buffer, &l)) {
                // Too many results for one message: the query gets an error rather than no answer.
                resp.ret = EAI_SYSTEM;
                resp._errno = ENOBUFS;
                resp._h_errno = 0;
                l = 0;
        }
        // The header must give the exact size of the datagram, because handle_response rejects a
        // message whose two lengths differ.
        resp.header.length += l;

        struct iovec iov[2] = {{&resp, sizeof resp}, {buffer, l}};
        return send_message(out_fd, iov, ELEMENTSOF(iov));
}

int send_nameinfo_reply(int out_fd, unsigned id, int ret, const char *host, const char *serv, int _errno,
                        int _h_errno) {
        // After a failed lookup the buffers of handle_nameinfo_request may hold no string at all,
        // so strlen() may run only when ret is 0. A length of 0 also makes the matching iovec
        // contribute nothing.
        size_t hl = ret == 0 && host ? strlen(host) + 1 : 0, sl = ret == 0 && serv ? strlen(serv) + 1 : 0;
        NameInfoResponse resp = {
                .header = {.type = RESPONSE_NAMEINFO, .id = id, .length = sizeof resp + hl + sl},
                .hostlen = hl,
                .servlen = sl,
                .ret = ret,
                ._errno = _errno,
                ._h_errno = _h_errno,
        };
        struct iovec iov[3] = {{&resp, sizeof resp}, {const_cast<char *>(host), hl}, {const_cast<char *>(serv), sl}};
        return send_message(out_fd, iov, ELEMENTSOF(iov));
}

// A length-counted string at p: NULL for length 0; must end in its NUL.
bool request_string(const uint8_t *p, uint64_t len, const char **ret) {
        // A NUL in the last byte is enough to keep later string reads inside the message; an
        // earlier NUL merely makes the string shorter.
        if (len > 0 && p[len - 1] != 0)
                return false;
        *ret = len > 0 ? reinterpret_cast<const char *>(p) : nullptr;
        return true;
}

int handle_addrinfo_request(int out_fd, const Packet *packet, size_t length) {
        const AddrInfoRequest *req = &packet->addrinfo_request;
        if (length < sizeof *req)
                return -EBADMSG;
        size_t rest = length - sizeof *req;
        // Comparing by subtraction avoids an overflow of node_len + service_len. For "localhost"
        // and "80" the lengths are 10 and 3, the message has 56 + 13 = 69 bytes, rest is 13, and
        // 13 - 10 must equal 3.
        if (req->node_len > rest || req->service_len != rest - req->node_len)
                return -EBADMSG;

        const uint8_t *p = packet->bytes + sizeof *req;
        const char *node, *service;
        if (!request_string(p, req->node_len, &node) || !request_string(p + req->node_len, req->service_len, &service))
                return -EBADMSG;

        struct addrinfo hints = {};
        if (req->hints_valid) {
                hints.ai_flags = req->ai_flags;
                hints.ai_family = req->ai_family;
                hints.ai_socktype = req->ai_socktype;
                hints.ai_protocol = req->ai_protocol;
        }

        struct addrinfo *result = nullptr;
        // Absent hints go in as a null pointer, since glibc treats that differently from a zeroed
        // structure: it then applies default flags of its own.
        int ret = getaddrinfo(node, service, req->hints_valid ? &hints : nullptr, &result);
        // Both values are per thread, so they have to travel in the reply, and they are saved at
        // once because the sending and freeing below may change them.
        int _errno = errno, _h_errno = h_errno;
        int r = send_addrinfo_reply(out_fd, req->header.id, ret, result, _errno, _h_errno);
        if (result)
                freeaddrinfo(result);
        return r;
}

int handle_nameinfo_request(int out_fd, const Packet *packet, size_t length) {
        const NameInfoRequest *req = &packet->nameinfo_request;
        if (length < sizeof *req)
                return -EBADMSG;
        // This bounds the copy into sa below. A 16-byte address must come in a message of exactly
        // 32 + 16 = 48 bytes.
        if (req->sockaddr_len > sizeof(union sockaddr_union) || length != sizeof *req + req->sockaddr_len)
                return -EBADMSG;

        union sockaddr_union sa;
        memcpy(&sa, packet->bytes + sizeof *req, req->sockaddr_len);

        char host[HOST_NAME_BUF], serv[SERVICE_NAME_BUF];
        // A part that was not asked for is passed as a null buffer of size 0, which getnameinfo()
        // skips, and is reported with length 0.
        bool gethost = req->get & NAMEINFO_GET_HOST, getserv = req->get & NAMEINFO_GET_SERVICE;
        int ret = getnameinfo(&sa.sa, req->sockaddr_len, gethost ? host : nullptr, gethost ? sizeof host : 0,
                              getserv ? serv : nullptr, getserv ? sizeof serv : 0, req->flags);
        int _errno = errno, _h_errno = h_errno;
        return send_nameinfo_reply(out_fd, req->header.id, ret, gethost ? host : nullptr, getserv ? serv : nullptr,
                                   _errno, _h_errno);
}

// Returns 0 to go on, anything else to end the worker.
int handle_request(int out_fd, const Packet *packet, size_t length) {
        const RHeader *req = &packet->header;
        assert_return(length >= sizeof *req, -EIO);
        assert_return(req->length == length, -EIO);

        switch (req->type) {
        case REQUEST_ADDRINFO:
                return handle_addrinfo_request(out_fd, packet, length);
        case REQUEST_NAMEINFO:
                return handle_nameinfo_request(out_fd, packet, length);
        case REQUEST_EXIT:
                return 1;
        default:
                assert_not_reached();
        }
}

} // namespace

int vxresolve::send_message(int fd, const struct iovec *iov, size_t n) {
        struct msghdr mh = {};
        mh.msg_iov = const_cast<struct iovec *>(iov);
        mh.msg_iovlen = n;
        if (sendmsg(fd, &mh, MSG_NOSIGNAL) < 0)
                return -errno;
        return 0;
}

void *vxresolve::worker_main(void *p) {
        vx_resolve *resolve = static_cast<vx_resolve *>(p);

        Packet packet;
        // Relaxed order is enough, as no other data is published through the flag. A worker asleep
        // in recv() does not notice it, which is why resolve_free also sends exit messages.
        while (!resolve->dead.load(std::memory_order_relaxed)) {
                ssize_t l = recv(resolve->fds[REQUEST_RECV], &packet, sizeof packet, 0);
                if (l < 0) {
                        // Going round the loop rather than straight back to recv() lets an
                        // interrupted worker look at the dead flag again.
                        if (IN_SET(errno, EAGAIN, EINTR))
                                continue;
                        break;
                }
                if (l == 0)
                        break;
                if (handle_request(resolve->fds[RESPONSE_SEND], &packet, static_cast<size_t>(l)) != 0)
                        break;
        }

        (void) send_died(resolve->fds[RESPONSE_SEND]);
        return nullptr;
}

// Netlink for tests: a plain kernel socket, and received bytes as message objects.
#include "netlink-socket.h"

#include <errno.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "fd-util.h"
#include "files.h"
#include "netlink-internal.h"
#include "netlink-types.h"

namespace vxtest {

// Lets tests talk netlink to the real kernel, or play the kernel to a connection under test.
// NetlinkSocket stamps a sequence number on a message in send(), and receive() collects the
// answers to that same number. NetlinkStandIn swaps the socket under a connection, so written()
// drains its requests and answer() queues replies, typically assembled with NetlinkBuilder. Raw
// bytes from either route become readable message objects through netlink_message_from_bytes().
// System call failures are thrown, while malformed bytes give a null message.
NetlinkSocket::NetlinkSocket(int protocol) : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)) {
        if (!fd_)
                throw errno_error("socket(AF_NETLINK)");
        int one = 1;
        if (setsockopt(fd_.get(), SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one)) < 0)
                throw errno_error("NETLINK_EXT_ACK");
        // A reply that never comes fails the test instead of hanging it.
        struct timeval tv = {.tv_sec = 30, .tv_usec = 0};
        if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0)
                throw errno_error("SO_RCVTIMEO");
}

void NetlinkSocket::send(vx_netlink_message *m, uint32_t seq) {
        m->hdr->nlmsg_seq = seq;
        // Sealing comes before sendto(), which takes the datagram's size from nlmsg_len.
        message_seal(m);
        // nl_pid stays 0, which addresses the kernel.
        struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
        if (sendto(fd_.get(), m->hdr, m->hdr->nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel),
                   sizeof(kernel)) != static_cast<ssize_t>(m->hdr->nlmsg_len))
                throw errno_error("sendto");
}

std::vector<NetlinkBytes> NetlinkSocket::receive(uint32_t seq) {
        std::vector<NetlinkBytes> replies;
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
                // With MSG_TRUNC, recv() returns the datagram's real length even when it exceeds
                // the buffer, which is how the check below notices a cut-off reply.
                ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC);
                if (n < 0)
                        throw errno_error("recv");
                if (static_cast<size_t>(n) > buffer.size()) {
                        // The datagram did not fit: it is gone, so this test's reply is incomplete.
                        errno = EMSGSIZE;
                        // recv() itself succeeded here, so errno had to be set by hand for the
                        // exception to carry a meaningful code.
                        throw errno_error("recv");
                }
                bool done = false;
                for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buffer.data()); NLMSG_OK(h, n);
                     h = NLMSG_NEXT(h, n)) {
                        // Answers to other requests and notifications may share the socket; they
                        // are dropped, not kept for a later call.
                        if (h->nlmsg_seq != seq)
                                continue;
                        const uint8_t *p = reinterpret_cast<const uint8_t *>(h);
                        replies.emplace_back(p, p + h->nlmsg_len);
                        // A message without NLM_F_MULTI is a complete answer, while a dump runs on
                        // until NLMSG_DONE or an error. The terminating message is in replies too,
                        // and the rest of its datagram is still scanned.
                        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE ||
                            !(h->nlmsg_flags & NLM_F_MULTI))
                                done = true;
                }
                if (done)
                        return replies;
        }
}

OwnedNetlinkMessage netlink_message_from_bytes(vx_netlink *nl, const void *bytes, size_t size) {
        struct nlmsghdr h;
        if (size < sizeof(h))
                return nullptr;
        memcpy(&h, bytes, sizeof(h));
        // Bytes beyond nlmsg_len are tolerated but ignored, since only nlmsg_len bytes are passed
        // on below.
        if (h.nlmsg_len < sizeof(h) || h.nlmsg_len > size)
                return nullptr;

        size_t header_size;
        if (netlink_get_policy_set_and_header_size(nl, h.nlmsg_type, nullptr, &header_size) < 0)
                return nullptr;
        // With a 4-byte fixed header, for example, at least 16 + 4 = 20 bytes are needed.
        if (h.nlmsg_len < NLMSG_SPACE(header_size))
                return nullptr;

        OwnedNetlinkMessage m;
        if (message_new_received(nl, static_cast<const struct nlmsghdr *>(bytes), h.nlmsg_len, m.put()) < 0)
                return nullptr;
        if (vx_netlink_message_rewind(m.get(), nl) < 0)
                return nullptr;
        return m;
}

NetlinkStandIn::NetlinkStandIn(vx_netlink *nl) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0)
                throw errno_error("socketpair");
        // Closed when the constructor ends; the duplicate at nl->fd then keeps this end of the
        // pair open.
        OwnedFd ours(pair[0]);
        peer_.reset(pair[1]);
        // The connection keeps its descriptor number; only what it refers to changes.
        if (dup3(ours.get(), nl->fd, O_CLOEXEC) < 0)
                throw errno_error("dup3");
}

std::vector<NetlinkBytes> NetlinkStandIn::written() {
        std::vector<NetlinkBytes> datagrams;
        for (;;) {
                // Peeking with no buffer yields the size of the next datagram without consuming
                // it, so the second recv() can take it whole into a vector of that size.
                ssize_t n = recv(peer_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
                if (n < 0 && errno == EAGAIN)
                        return datagrams;
                if (n < 0)
                        throw errno_error("recv");
                NetlinkBytes d(n);
                if (recv(peer_.get(), d.data(), d.size(), MSG_DONTWAIT) != n)
                        throw errno_error("recv");
                datagrams.push_back(std::move(d));
        }
}

void NetlinkStandIn::answer(const NetlinkBytes &datagram) {
        // The pair is non-blocking, so a full queue throws instead of waiting; MSG_NOSIGNAL turns
        // a closed connection into an error rather than SIGPIPE.
        if (send(peer_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(datagram.size()))
                throw errno_error("send");
}

NetlinkBuilder::NetlinkBuilder(uint16_t type, uint16_t flags, uint32_t seq, uint32_t port) {
        struct nlmsghdr h = {.nlmsg_len = NLMSG_HDRLEN,
                             .nlmsg_type = type,
                             .nlmsg_flags = flags,
                             .nlmsg_seq = seq,
                             .nlmsg_pid = port};
        b_.resize(NLMSG_HDRLEN);
        memcpy(b_.data(), &h, sizeof(h));
}

// Aligns the end of the message to 4 bytes, then rewrites nlmsg_len and the length of each
// container still open. Every append ends here, so the lengths are right after each step and
// close() has nothing to write. Example: open() at offset 16 followed by u16() grows the message
// to 20, then 28 bytes, leaving nlmsg_len 28 and the container's length 28 - 16 = 12.
void NetlinkBuilder::pad() {
        b_.resize(NLMSG_ALIGN(b_.size()));
        uint32_t len = static_cast<uint32_t>(b_.size());
        memcpy(b_.data(), &len, sizeof(len));
        for (size_t at : open_) {
                uint16_t l = static_cast<uint16_t>(b_.size() - at);
                memcpy(b_.data() + at, &l, sizeof(l));
        }
}

NetlinkBuilder &NetlinkBuilder::fixed(const void *data, size_t size) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        b_.insert(b_.end(), p, p + size);
        pad();
        return *this;
}

NetlinkBuilder &NetlinkBuilder::attribute(uint16_t type, const void *data, size_t size) {
        // nla_len excludes the padding: a 3-byte value gives 7, though the attribute takes up 8
        // bytes. The field has 16 bits, which limits size to 65531.
        struct nlattr a = {.nla_len = static_cast<uint16_t>(NLA_HDRLEN + size), .nla_type = type};
        const uint8_t *h = reinterpret_cast<const uint8_t *>(&a), *p = static_cast<const uint8_t *>(data);
        b_.insert(b_.end(), h, h + sizeof(a));
        if (size > 0)
                b_.insert(b_.end(), p, p + size);
        pad();
        return *this;
}

NetlinkBuilder &NetlinkBuilder::open(uint16_t type) {
        // The offset is recorded before the header is appended, so it points at the container's
        // own nla_len, which pad() patches.
        open_.push_back(b_.size());
        return attribute(type | NLA_F_NESTED, nullptr, 0);
}

NetlinkBuilder &NetlinkBuilder::close() {
        // Needs a matching open(). The innermost container stops growing here, and later
        // attributes belong to its parent.
        open_.pop_back();
        return *this;
}

void NetlinkBuilder::append_to(NetlinkBytes &datagram) const {
        datagram.insert(datagram.end(), b_.begin(), b_.end());
}

NetlinkBytes NetlinkBuilder::bytes() const {
        return b_;
}

} // namespace vxtest

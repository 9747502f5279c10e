// The socket under a netlink connection: binding, multicast memberships by reference count, writing
// requests, and turning received datagrams into queued messages and assembled multipart replies.
#include <errno.h>
#include <inttypes.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <utility>

#include "alloc-util.h"
#include "log.h"
#include "netlink-internal.h"
#include "ordered-set.h"
#include "owned.h"

namespace {

// The queues hold one reference per entry.
const HashOps netlink_message_hash_ops = {trivial_hash_func, trivial_compare_func, typed_free<vx_netlink_message_unref>,
                                          nullptr};
// The serial maps keep the message as the value and a plain number as the key, so the release
// function sits in the value slot here and in the key slot above. Both rqueue_by_serial and
// rqueue_partial_by_serial use these operations.
const HashOps netlink_message_serial_hash_ops = {trivial_hash_func, trivial_compare_func, nullptr,
                                                 typed_free<vx_netlink_message_unref>};

// Seeds the counts with the memberships the socket already has, each as one held reference. A
// later socket_broadcast_group_ref() on such a group goes from 1 to 2 without a system call, and
// its matching unref goes back to 1 without leaving the group.
int broadcast_groups_get(vx_netlink *nl) {
        size_t len;
        Owned<uint32_t, free> groups;
        int r = netlink_socket_get_multicast_groups(nl->fd, &len, groups.put());
        if (r == -ENOPROTOOPT) {
                // Without the list, a membership cannot be told from one the caller made: keep them all.
                nl->broadcast_group_dont_leave = true;
                return 0;
        }
        if (r < 0)
                return r;

        for (size_t i = 0; i < len / sizeof(uint32_t); i++)
                for (unsigned j = 0; j < 32; j++) {
                        if (!(groups.get()[i] & (UINT32_C(1) << j)))
                                continue;
                        // Groups count from 1 but bits from 0: bit 2 of word 1 is group 1 * 32 + 2
                        // + 1 = 35.
                        unsigned group = i * 32 + j + 1;
                        r = hashmap_ensure_replace(&nl->broadcast_group_refs, &trivial_hash_ops, UINT_TO_PTR(group),
                                                   UINT_TO_PTR(1));
                        if (r < 0)
                                return r;
                }
        return 0;
}

// A group without an entry reads as 0, so one never joined and one whose count fell back to 0 look
// the same to the callers.
unsigned broadcast_group_get_ref(vx_netlink *nl, unsigned group) {
        return PTR_TO_UINT(hashmap_get(nl->broadcast_group_refs, UINT_TO_PTR(group)));
}

// The kernel takes the group number itself here, not a bit mask, so groups above 32 can be reached
// too.
int membership(vx_netlink *nl, int option, unsigned group) {
        if (setsockopt(nl->fd, SOL_NETLINK, option, &group, sizeof(group)) < 0)
                return -errno;
        return 0;
}

// True when a whole header fits and the length it claims stays inside the bytes that are left.
// With size 20, an nlmsg_len of 16 to 20 passes, while 12 and 24 fail. Each message of a datagram
// must pass before parse_message_one() relies on its nlmsg_len.
bool header_is_valid(const uint8_t *p, size_t size) {
        if (size < sizeof(struct nlmsghdr))
                return false;
        struct nlmsghdr h;
        // The bytes come from an untyped buffer with no promised alignment, so the header is
        // copied out instead of being read in place.
        memcpy(&h, p, sizeof(h));
        return h.nlmsg_len >= sizeof(struct nlmsghdr) && h.nlmsg_len <= size;
}

// The error the kernel wrote behind NLMSG_DONE: a dump it had to abort ends with one below 0.
int done_error(const vx_netlink_message *m) {
        // The limit is 16 + 4 = 20 bytes: a shorter NLMSG_DONE carries no error and counts as a
        // normal end.
        if (m->hdr->nlmsg_len < NLMSG_LENGTH(sizeof(int)))
                return 0;
        int error;
        memcpy(&error, netlink_payload(m->hdr), sizeof(error));
        return error;
}

// The end of a multipart reply: the assembled chain becomes one complete message. An aborted dump is
// answered with its error in place of the parts that made it before the abort.
int queue_multipart_done(vx_netlink *nl, vx_netlink_message *done) {
        uint32_t serial = done->hdr->nlmsg_seq;
        // Moves the map's reference into first, which releases it on return unless it is put back
        // below. It is null when no part came before NLMSG_DONE.
        OwnedNetlinkMessage first{
                static_cast<vx_netlink_message *>(hashmap_remove(nl->rqueue_partial_by_serial, UINT_TO_PTR(serial)))};

        OwnedNetlinkMessage aborted;
        if (int error = done_error(done); error < 0) {
                if (int r = message_new_synthetic_error(nl, error, serial, aborted.put()); r < 0)
                        return r;
        }

        // The abort error wins over the parts, and the parts over NLMSG_DONE itself, which is
        // queued only for a reply without parts, so that an empty dump still yields a message
        // under its serial. The queue takes its own reference, so the owners here can release
        // theirs.
        int r = netlink_queue_received_message(nl, aborted ? aborted.get() : first ? first.get() : done);
        if (r < 0 && first)
                // As it was: the parts wait for another NLMSG_DONE.
                (void) hashmap_put(nl->rqueue_partial_by_serial, UINT_TO_PTR(serial), TAKE_PTR(first));
        return r;
}

// *chain: the first part of the reply the datagram's previous part went to, or NULL; parts of one
// reply come one after another, so most find their chain without a lookup.
int queue_multipart_part(vx_netlink *nl, OwnedNetlinkMessage m, vx_netlink_message **chain) {
        // The remembered chain serves only while the serial matches: with parts of serials 7, 7
        // and 8 in one datagram, the second skips the lookup and the third goes to the map for 8.
        vx_netlink_message *first = *chain && (*chain)->hdr->nlmsg_seq == m->hdr->nlmsg_seq
                                            ? *chain
                                            : static_cast<vx_netlink_message *>(hashmap_get(
                                                      nl->rqueue_partial_by_serial, UINT_TO_PTR(m->hdr->nlmsg_seq)));
        if (!first) {
                // The map takes its own reference, which keeps the borrowed pointer in *chain
                // valid after m is released on return.
                if (int r = netlink_queue_partially_received_message(nl, m.get()); r < 0)
                        return r;
                *chain = m.get();
                return 0;
        }
        *chain = first;

        // The chain takes the reference; its first part remembers the last, so that a dump of many parts
        // is assembled without walking it.
        vx_netlink_message *last = first->last ? first->last : first;
        // A lone first part has no last yet and stands in for it. With parts 1 and 2 chained, part
        // 1 remembers 2; adding part 3 links it behind 2 and makes part 1 remember 3.
        last->next = TAKE_PTR(m);
        first->last = last->next;
        return 0;
}

} // namespace

// Must run before the first read, because receiving depends on both the option and the address set
// up here.
int socket_bind(vx_netlink *nl) {
        assert_se(nl);

        int one = 1;
        // Without this option the kernel attaches no nl_pktinfo, and socket_recv_message() would
        // report a multicast as group 0, which parse_message_one() takes for a unicast.
        if (setsockopt(nl->fd, SOL_NETLINK, NETLINK_PKTINFO, &one, sizeof(one)) < 0)
                return -errno;

        nl->sockaddr.nl = {.nl_family = AF_NETLINK};
        // EINVAL: a socket the caller handed over bound already.
        if (bind(nl->fd, &nl->sockaddr.sa, sizeof(struct sockaddr_nl)) < 0 && errno != EINVAL)
                return -errno;

        socklen_t addrlen = sizeof(nl->sockaddr);
        // Fetches the port the socket really has, whether the kernel chose it or the caller bound
        // it earlier. parse_message_one() compares it with the nlmsg_pid of unicasts, so the 0 set
        // above would not do.
        if (getsockname(nl->fd, &nl->sockaddr.sa, &addrlen) < 0)
                return -errno;

        return broadcast_groups_get(nl);
}

// Only the step from 0 to 1 joins the group. The count is stored before the join, so that a failed
// allocation cannot leave behind a membership that no count records.
int socket_broadcast_group_ref(vx_netlink *nl, unsigned group) {
        assert_se(nl);

        unsigned n = broadcast_group_get_ref(nl, group);
        if (int r = hashmap_ensure_replace(&nl->broadcast_group_refs, &trivial_hash_ops, UINT_TO_PTR(group),
                                           UINT_TO_PTR(n + 1));
            r < 0)
                return r;
        if (n > 0)
                return 0;

        if (int r = membership(nl, NETLINK_ADD_MEMBERSHIP, group); r < 0) {
                // Not a member after all: the next user must try to join again.
                (void) hashmap_replace(nl->broadcast_group_refs, UINT_TO_PTR(group), UINT_TO_PTR(n));
                return r;
        }
        return 0;
}

// Only the step from 1 to 0 can leave the group, and a group without references is left alone with
// a result of 0. The entry stays in the map at 0, ready for the next socket_broadcast_group_ref().
int socket_broadcast_group_unref(vx_netlink *nl, unsigned group) {
        assert_se(nl);

        unsigned n = broadcast_group_get_ref(nl, group);
        if (n == 0)
                return 0;
        // The key is there: replacing its value allocates nothing.
        assert_se(hashmap_replace(nl->broadcast_group_refs, UINT_TO_PTR(group), UINT_TO_PTR(n - 1)) >= 0);
        // A forked child shares the socket with its parent, whose memberships they are.
        if (n > 1 || nl->broadcast_group_dont_leave || netlink_pid_changed(nl))
                return 0;
        return membership(nl, NETLINK_DROP_MEMBERSHIP, group);
}

int socket_write_message(vx_netlink *nl, vx_netlink_message *m) {
        assert_se(nl);
        assert_se(m);
        assert_se(m->hdr);

        // Port and groups stay 0, which addresses the kernel.
        struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
        ssize_t k = sendto(nl->fd, m->hdr, m->hdr->nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel),
                           sizeof(kernel));
        if (k < 0)
                return -errno;
        return static_cast<int>(k);
}

// Sends all messages as one datagram. The vector points into the messages' own buffers, so they
// must stay alive until the call returns. The result is the total number of bytes: messages of 20
// and 36 bytes give 56.
int socket_writev_message(vx_netlink *nl, vx_netlink_message **m, size_t msgcount) {
        assert_se(nl);
        assert_se(m);
        assert_se(msgcount > 0);

        Owned<struct iovec, free> iovs{static_cast<struct iovec *>(calloc(msgcount, sizeof(struct iovec)))};
        if (!iovs)
                return -ENOMEM;
        size_t length = 0;
        for (size_t i = 0; i < msgcount; i++) {
                assert_se(m[i]->hdr && m[i]->hdr->nlmsg_len > 0);
                iovs.get()[i] = {.iov_base = m[i]->hdr, .iov_len = m[i]->hdr->nlmsg_len};
                length += m[i]->hdr->nlmsg_len;
        }

        struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
        struct msghdr mh = {
                .msg_name = &kernel, .msg_namelen = sizeof(kernel), .msg_iov = iovs.get(), .msg_iovlen = msgcount};
        ssize_t k = sendmsg(nl->fd, &mh, 0);
        if (k < 0)
                return -errno;
        // The kernel takes a datagram whole or not at all; anything else reached it as half a request.
        if (static_cast<size_t>(k) != length)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "vx-netlink: Short write: %zi of %zu bytes.", k, length);
        return static_cast<int>(k);
}

// Takes or peeks at one datagram without blocking. The result is its length, a negative errno, or
// 0 when there is nothing to process: no data, an interruption, or a sender other than the kernel.
// When peeking, the length can exceed buf_size, so the caller must compare the two before using
// the buffer.
ssize_t socket_recv_message(int fd, void *buf, size_t buf_size, uint32_t *ret_mcast_group, bool peek) {
        assert_se(fd >= 0);
        assert_se(peek || buf);

        // The union gives the byte array the alignment of struct cmsghdr, which the control
        // message functions need.
        union {
                struct cmsghdr cmsghdr;
                uint8_t buf[CMSG_SPACE(sizeof(struct nl_pktinfo))];
        } control;
        struct sockaddr_nl sender = {};
        struct iovec iov = {.iov_base = buf, .iov_len = buf_size};
        struct msghdr mh = {.msg_name = &sender,
                            .msg_namelen = sizeof(sender),
                            .msg_iov = &iov,
                            .msg_iovlen = 1,
                            .msg_control = &control,
                            .msg_controllen = sizeof(control)};

        // With MSG_TRUNC the kernel reports the full length even if the buffer is smaller: peeking
        // at 50000 bytes through a buffer of 32768 returns 50000.
        ssize_t n = recvmsg_safe(fd, &mh, MSG_DONTWAIT | (peek ? MSG_PEEK | MSG_TRUNC : 0));
        if (n == -ENOBUFS)
                return log_debug_errno(n, "vx-netlink: kernel receive buffer overrun");
        if (n == -EXFULL)
                return log_debug_errno(n, "vx-netlink: got truncated payload message");
        if (n == -ECHRNG)
                return log_debug_errno(n, "vx-netlink: got truncated control message");
        if (n == -EAGAIN || n == -EINTR)
                n = 0;
        if (n <= 0) {
                if (n == 0 && ret_mcast_group)
                        *ret_mcast_group = 0;
                return n;
        }

        if (sender.nl_pid != 0) {
                // Only the kernel may speak to us; another process's datagram is thrown away unread.
                log_debug("vx-netlink: ignoring message from PID %" PRIu32, sender.nl_pid);
                // A peek leaves the datagram at the head of the socket's queue, where the next
                // read would only meet it again, so it is taken off here.
                if (peek)
                        (void) recv(fd, nullptr, 0, MSG_DONTWAIT);
                if (ret_mcast_group)
                        *ret_mcast_group = 0;
                return 0;
        }

        if (ret_mcast_group) {
                struct nl_pktinfo info;
                *ret_mcast_group = cmsg_find_and_copy_data(&mh, SOL_NETLINK, NETLINK_PKTINFO, &info, sizeof(info))
                                           ? info.group
                                           : 0;
        }
        return n;
}

// Handles at most one datagram per call. The result is 1 if it completed at least one message, 0
// if there was nothing to read or nothing became complete, and a negative errno on failure.
int socket_read_message(vx_netlink *nl) {
        assert_se(nl);

        // The kernel sizes the datagrams of a dump by the largest buffer a read offered it, so the peek
        // offers the whole buffer: a peek with none would keep a dump at one page per datagram, a
        // round trip each. What fits is then taken as it lies; only a larger datagram is read again.
        if (nl->rbuffer_allocated < NETLINK_RBUFFER_MIN) {
                if (!GREEDY_REALLOC(&nl->rbuffer, NETLINK_RBUFFER_MIN))
                        return -ENOMEM;
                nl->rbuffer_allocated = NETLINK_RBUFFER_MIN;
        }

        uint32_t group;
        ssize_t len = socket_recv_message(nl->fd, nl->rbuffer, nl->rbuffer_allocated, &group, true);
        if (len <= 0)
                return static_cast<int>(len);
        // The peek has already copied a datagram that fits, an exact fit included, so an empty
        // read is enough to take it off the socket.
        if (static_cast<size_t>(len) <= nl->rbuffer_allocated) {
                if (recv(nl->fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) < 0)
                        return -errno;
        } else {
                // Only a peek has touched the datagram so far, so it is still on the socket if
                // this allocation fails.
                if (!GREEDY_REALLOC(&nl->rbuffer, static_cast<size_t>(len)))
                        return -ENOMEM;
                nl->rbuffer_allocated = static_cast<size_t>(len);
                len = socket_recv_message(nl->fd, nl->rbuffer, len, &group, false);
        }
        if (len <= 0)
                return static_cast<int>(len);
        // Datagrams from other senders ended as a length of 0 in socket_recv_message(), so the
        // port passed on is 0.
        return netlink_receive_datagram(nl, nl->rbuffer, len, group, 0);
}

// Walks the messages of one datagram: single ones go straight to the read queue, parts to the
// chain of their serial, and NLMSG_DONE completes that chain. An error abandons the rest of the
// datagram, but what was queued before it stays queued.
int netlink_receive_datagram(vx_netlink *nl, const void *data, size_t size, uint32_t group, uint32_t sender_port) {
        assert_se(nl);
        assert_se(data || size == 0);

        if (sender_port != 0) {
                log_debug("vx-netlink: ignoring message from PID %" PRIu32, sender_port);
                return 0;
        }

        const uint8_t *p = static_cast<const uint8_t *>(data);
        if (!header_is_valid(p, size)) {
                log_debug("vx-netlink: received invalid message, discarding %zu bytes of incoming message", size);
                return 0;
        }

        bool found = false;
        vx_netlink_message *chain = nullptr;
        size_t offset = 0;
        for (;;) {
                struct nlmsghdr h;
                // The copy is still needed after queue_multipart_part() has taken m over.
                memcpy(&h, p + offset, sizeof(h));

                OwnedNetlinkMessage m;
                int r = parse_message_one(nl, group, reinterpret_cast<const struct nlmsghdr *>(p + offset), m.put());
                if (r < 0)
                        return r;
                // A result of 0 means the message is skipped; the walk still steps over it by its
                // length.
                if (r > 0) {
                        if (!(h.nlmsg_flags & NLM_F_MULTI))
                                r = netlink_queue_received_message(nl, m.get());
                        else if (h.nlmsg_type == NLMSG_DONE) {
                                // This removes the chain from the partial map, so the remembered
                                // pointer is cleared afterwards: a later part must not be appended
                                // to a reply that is already complete.
                                r = queue_multipart_done(nl, m.get());
                                chain = nullptr;
                        } else
                                r = queue_multipart_part(nl, std::move(m), &chain);
                        if (r < 0)
                                return r;
                        if (!(h.nlmsg_flags & NLM_F_MULTI) || h.nlmsg_type == NLMSG_DONE)
                                found = true;
                }

                // Messages start at multiples of 4, but the last one may come without its padding.
                // A message of 21 bytes steps 24; with just 21 left, that ends the walk and
                // nothing counts as trailing.
                size_t next = ALIGN_TO(static_cast<size_t>(h.nlmsg_len), NLMSG_ALIGNTO);
                if (next >= size - offset) {
                        offset = size;
                        break;
                }
                offset += next;
                if (!header_is_valid(p + offset, size - offset))
                        break;
        }

        if (offset < size)
                log_debug("vx-netlink: discarding trailing %zu bytes of incoming message", size - offset);
        return found;
}

// Puts the message in rqueue and, if it is a unicast with a serial other than 0, in
// rqueue_by_serial too. Each container takes its own reference, and the caller keeps the one it
// came with.
int netlink_queue_received_message(vx_netlink *nl, vx_netlink_message *m) {
        assert_se(nl);
        assert_se(m);

        if (ordered_set_size(nl->rqueue) >= NETLINK_RQUEUE_MAX)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOBUFS), "vx-netlink: exhausted the read queue size (%d)",
                                       NETLINK_RQUEUE_MAX);

        if (int r = ordered_set_ensure_put(&nl->rqueue, &netlink_message_hash_ops, m); r < 0)
                return r;
        vx_netlink_message_ref(m);

        if (vx_netlink_message_is_broadcast(m))
                return 0;
        uint32_t serial = m->hdr->nlmsg_seq;
        if (serial == 0)
                return 0;

        bool is_error = vx_netlink_message_is_error(m) > 0;
        // A lookup by serial should find the error, so it displaces an earlier message from the
        // index. That one stays in rqueue, which holds a separate reference.
        if (vx_netlink_message_get_errno(m) < 0) {
                auto *old =
                        static_cast<vx_netlink_message *>(hashmap_remove(nl->rqueue_by_serial, UINT_TO_PTR(serial)));
                if (old) {
                        log_debug("vx-netlink: received error message with serial %" PRIu32
                                  ", but another message with the same serial is already stored in the read queue, "
                                  "replacing.",
                                  serial);
                        vx_netlink_message_unref(old);
                }
        }

        int r = hashmap_ensure_put(&nl->rqueue_by_serial, &netlink_message_serial_hash_ops, UINT_TO_PTR(serial), m);
        if (r == -EEXIST) {
                // An acknowledgement is an error message with errno 0. It does not displace the
                // reply already indexed under its serial, and that is ordinary enough not to be
                // logged.
                if (!is_error)
                        log_debug("vx-netlink: received message with serial %" PRIu32
                                  ", but another message with the same serial is already stored in the read queue, "
                                  "ignoring.",
                                  serial);
                return 0;
        }
        if (r < 0) {
                // Undoes the insertion above and gives back its reference, so that after a failure
                // m is in neither container.
                vx_netlink_message_unref(static_cast<vx_netlink_message *>(ordered_set_remove(nl->rqueue, m)));
                return r;
        }
        vx_netlink_message_ref(m);
        return 0;
}

// Starts the chain of a new serial. The limit counts replies being assembled, not parts: later
// parts are linked behind the first by queue_multipart_part() and do not come through here.
int netlink_queue_partially_received_message(vx_netlink *nl, vx_netlink_message *m) {
        assert_se(nl);
        assert_se(m);
        assert_se(m->hdr->nlmsg_flags & NLM_F_MULTI);

        if (hashmap_size(nl->rqueue_partial_by_serial) >= NETLINK_RQUEUE_PARTIAL_MAX)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOBUFS),
                                       "vx-netlink: exhausted the partial read queue size (%d)",
                                       NETLINK_RQUEUE_PARTIAL_MAX);

        if (int r = hashmap_ensure_put(&nl->rqueue_partial_by_serial, &netlink_message_serial_hash_ops,
                                       UINT_TO_PTR(m->hdr->nlmsg_seq), m);
            r < 0)
                return r;
        vx_netlink_message_ref(m);
        return 0;
}

// The result is 1 with a new message in *ret, 0 for a message to skip, or a negative errno; in the
// last two cases *ret is not written. The caller must have checked nlmsg_len against its buffer,
// since that length is passed on as the message's size.
int parse_message_one(vx_netlink *nl, uint32_t group, const struct nlmsghdr *hdr, vx_netlink_message **ret) {
        assert_se(nl);
        assert_se(hdr);
        assert_se(ret);

        struct nlmsghdr h;
        memcpy(&h, hdr, sizeof(h));

        // A unicast for another socket of ours (the kernel addresses replies by port): not ours to take.
        if (group == 0 && h.nlmsg_pid != nl->sockaddr.nl.nl_pid)
                return 0;
        if (h.nlmsg_type == NLMSG_NOOP)
                return 0;

        const NetlinkPolicySet *policy_set;
        size_t header_size;
        int r = netlink_get_policy_set_and_header_size(nl, h.nlmsg_type, &policy_set, &header_size);
        if (r == -EOPNOTSUPP) {
                log_debug("vx-netlink: ignored message with unknown type: %i", h.nlmsg_type);
                return 0;
        }
        if (r < 0)
                return r;

        // The family header follows the 16-byte netlink header and is padded to a multiple of 4: a
        // header_size of 1 requires 16 + 4 = 20 bytes. The same header_size goes to
        // netlink_message_index() below, so a shorter message must not get that far.
        if (h.nlmsg_len < NLMSG_HDRLEN + ALIGN_TO(header_size, NLMSG_ALIGNTO)) {
                log_debug("vx-netlink: message is shorter than expected, dropping.");
                return 0;
        }

        OwnedNetlinkMessage m;
        if (r = message_new_received(nl, hdr, h.nlmsg_len, m.put()); r < 0)
                return r;
        m->multicast_group = group;
        message_seal(m.get());
        if (r = netlink_message_index(m.get(), policy_set, header_size); r < 0)
                return r;

        *ret = TAKE_PTR(m);
        return 1;
}

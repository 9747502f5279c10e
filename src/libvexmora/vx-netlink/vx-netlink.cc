// The netlink connection: the socket of one netlink protocol, request numbering, synchronous calls,
// reply callbacks with deadlines, broadcast matches, and the steps an event loop drives.
#include <errno.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>

#include "alloc-util.h"
#include "fd-util.h"
#include "io-util.h"
#include "log.h"
#include "netlink-genl.h"
#include "netlink-internal.h"
#include "ordered-set.h"
#include "owned.h"
#include "process-util.h"
#include "time-format.h"

namespace {

// Options are best effort: a kernel that doesn't know one makes setsockopt() fail, which is only
// logged, so the connection still opens without that feature.
void netlink_enable_option(int fd, int option, const char *name) {
        int one = 1;
        if (setsockopt(fd, SOL_NETLINK, option, &one, sizeof(one)) < 0)
                log_debug_errno(errno, "vx-netlink: Failed to enable %s option, ignoring: %m", name);
}

// Yields the built-in default both when the variable is unset and when it doesn't parse, so a bad
// value never makes a call fail. secure_getenv() also returns null in programs run with raised
// privileges, which then keep the built-in value.
usec_t read_default_timeout(void) {
        const char *e = secure_getenv("VEXMORA_NETLINK_DEFAULT_TIMEOUT");
        if (!e)
                return NETLINK_DEFAULT_TIMEOUT_USEC;
        usec_t t;
        if (int r = parse_sec(e, &t); r < 0) {
                log_debug_errno(r, "vx-netlink: Failed to parse $VEXMORA_NETLINK_DEFAULT_TIMEOUT environment variable, "
                                   "ignoring: %m");
                return NETLINK_DEFAULT_TIMEOUT_USEC;
        }
        return t;
}

// The static is initialized on first use, so the environment is read and parsed once per process;
// changing the variable later has no effect.
usec_t netlink_default_timeout(void) {
        static const usec_t timeout = read_default_timeout();
        return timeout;
}

// Turns a relative timeout into an absolute CLOCK_MONOTONIC time. 0 selects the default and
// USEC_INFINITY stays infinite, without an addition. For example, 5000000 at monotonic time
// 100000000 gives 105000000.
usec_t timespan_to_deadline(uint64_t usec) {
        if (usec == 0)
                usec = netlink_default_timeout();
        // Tested after the default was filled in, so an infinite default is kept as "no deadline"
        // as well.
        return usec == USEC_INFINITY ? USEC_INFINITY : usec_add(now(CLOCK_MONOTONIC), usec);
}

// Orders slots by earliest deadline first, which puts the next one to expire at the head of the
// queue. The result comes from two comparisons because a difference of 64-bit times doesn't fit an
// int.
int reply_callback_compare_deadline(const vx_netlink_slot *x, const vx_netlink_slot *y) {
        usec_t a = x->reply_callback.timeout, b = y->reply_callback.timeout;
        return (a > b) - (a < b);
}
constexpr compare_func_t reply_callback_compare = typed_compare<reply_callback_compare_deadline>;

// A serial counts as taken while a callback waits for it, or while a complete or partly received
// reply with it is still stored. Giving it to a new request then would let that request pick up
// the old reply.
bool serial_used(vx_netlink *nl, uint32_t serial) {
        const void *key = UINT_TO_PTR(serial);
        return hashmap_contains(nl->reply_callbacks, key) || hashmap_contains(nl->rqueue_by_serial, key) ||
               hashmap_contains(nl->rqueue_partial_by_serial, key);
}

// The "'description' " part of the callback failure messages.
struct SlotName {
        const char *open, *name, *close;
};
// Returns three pieces so that callers can print them with a plain %s%s%s. A slot described as foo
// gives "reply callback 'foo' failed"; one without a description gives "reply callback failed".
// The name is borrowed from the slot, which must outlive the result.
SlotName slot_name(const vx_netlink_slot *slot) {
        if (!slot->description)
                return {"", "", ""};
        return {"'", slot->description, "' "};
}

// Calls a reply callback and releases its slot when the connection owns it. The slot is held across
// the callback, which may drop the caller's reference to it.
void reply_callback_call(vx_netlink *nl, vx_netlink_slot *slot, vx_netlink_message *m, const char *what) {
        OwnedNetlinkSlot hold{vx_netlink_slot_ref(slot)};
        int r = slot->reply_callback.callback(nl, m, slot->userdata);
        if (r < 0) {
                SlotName n = slot_name(slot);
                log_debug_errno(r, "vx-netlink: %s callback %s%s%sfailed: %m", what, n.open, n.name, n.close);
        }
        // Tested after the callback, on a slot that the reference above keeps valid. A slot that
        // was handed out to a caller is not floating and stays until that caller releases it.
        if (slot->floating)
                netlink_slot_disconnect(slot, true);
}

// Expires at most one request per call. The head of the queue has the earliest deadline, so if it
// is still in the future, none has passed. The callback receives a made-up -ETIMEDOUT error
// message with the request's serial, and so handles a timeout like an error reply.
int process_timeout(vx_netlink *nl) {
        auto *slot = prioq_peek<vx_netlink_slot>(nl->reply_callbacks_prioq);
        if (!slot || slot->reply_callback.timeout > now(CLOCK_MONOTONIC))
                return 0;

        OwnedNetlinkMessage m;
        // Built before the slot is taken out of the queue and the map: if this fails, the request
        // is still registered and a later step can expire it.
        if (int r = message_new_synthetic_error(nl, -ETIMEDOUT, slot->reply_callback.serial, m.put()); r < 0)
                return r;

        // Nothing since the peek has changed the queue, so the popped entry must be the same slot.
        // Queue and map are both cleared before the callback, so that a late reply finds no slot
        // and is not delivered a second time.
        assert_se(prioq_pop(nl->reply_callbacks_prioq) == slot);
        hashmap_remove(nl->reply_callbacks, UINT_TO_PTR(slot->reply_callback.serial));
        reply_callback_call(nl, slot, m.get(), "timedout");
        return 1;
}

// Finds the waiting slot by the reply's serial and removes it in the same step. Returns 0 when no
// callback waits for that serial, which lets vx_netlink_process() hand the message to its caller
// instead.
int process_reply(vx_netlink *nl, vx_netlink_message *m) {
        auto *slot =
                static_cast<vx_netlink_slot *>(hashmap_remove(nl->reply_callbacks, UINT_TO_PTR(m->hdr->nlmsg_seq)));
        if (!slot)
                return 0;
        // Slots without a deadline were never put in the queue, so there is nothing to remove for
        // them. For the others, leaving the entry behind would make the request time out after it
        // was answered.
        if (slot->reply_callback.timeout != USEC_INFINITY)
                prioq_remove(nl->reply_callbacks_prioq, slot, &slot->reply_callback.prioq_idx);

        // A bare NLMSG_DONE means that a dump had no entries. The callback gets a null message for
        // it and must be ready for that.
        reply_callback_call(nl, slot, m->hdr->nlmsg_type == NLMSG_DONE ? nullptr : m, "reply");
        return 1;
}

// The type must be equal, a cmd of 0 in the match accepts every command, and the message's group
// must be one of the match's groups. So a match for RTM_NEWLINK is not called for RTM_DELLINK,
// though both arrive through the same group.
bool match_wants(const NetlinkMatchCallback *c, uint16_t type, uint8_t cmd, uint32_t group) {
        if (c->type != type || (c->cmd != 0 && c->cmd != cmd))
                return false;
        for (size_t i = 0; i < c->n_groups; i++)
                if (c->groups[i] == group)
                        return true;
        return false;
}

// Releases an array that ends with a null entry, then the array itself. It also accepts a null
// array, which is what a failed allocation leaves in the owner.
void slots_unref_array(vx_netlink_slot **slots) {
        for (vx_netlink_slot **s = slots; s && *s; s++)
                vx_netlink_slot_unref(*s);
        free(slots);
}

int process_match(vx_netlink *nl, vx_netlink_message *m) {
        uint16_t type = m->hdr->nlmsg_type;
        uint8_t cmd = 0;
        // Only generic netlink messages carry a command. For other protocols cmd stays 0, which
        // fits the 0 stored by vx_netlink_add_match().
        if (nl->protocol == NETLINK_GENERIC)
                if (int r = vx_genl_message_get_command(nl, m, &cmd); r < 0)
                        return r;

        // The matches are taken before any callback runs: a callback may add or drop matches, its own
        // included, and a dropped one must not be called after it.
        size_t n = 0;
        for (vx_netlink_slot *s = nl->match_callbacks; s; s = s->match_callback.match_next)
                n += match_wants(&s->match_callback, type, cmd, m->multicast_group);
        // The extra zeroed entry is the terminator slots_unref_array() stops at. With no wanted
        // match, n is 0 and the array is just that terminator.
        Owned<vx_netlink_slot *, slots_unref_array> slots{
                static_cast<vx_netlink_slot **>(calloc(n + 1, sizeof(vx_netlink_slot *)))};
        if (!slots)
                return -ENOMEM;
        size_t i = 0;
        // Uses the same test as the counting loop, with no callback in between, so exactly n
        // entries are filled. Each entry holds a reference, which keeps a slot's memory valid even
        // if a callback drops the match.
        for (vx_netlink_slot *s = nl->match_callbacks; s; s = s->match_callback.match_next)
                if (match_wants(&s->match_callback, type, cmd, m->multicast_group))
                        slots.get()[i++] = vx_netlink_slot_ref(s);

        for (i = 0; i < n; i++) {
                vx_netlink_slot *slot = slots.get()[i];
                // A null connection marks a slot that was disconnected by an earlier callback of
                // this same round.
                if (!slot->netlink)
                        continue;
                int r = slot->match_callback.callback(nl, m, slot->userdata);
                if (r < 0) {
                        SlotName s = slot_name(slot);
                        log_debug_errno(r, "vx-netlink: match callback %s%s%sfailed: %m", s.open, s.name, s.close);
                }
                // Any nonzero result, error or not, ends the round, so the remaining matches don't
                // see this message. Their references are still released with the array.
                if (r != 0)
                        break;
        }
        return 0;
}

// The oldest queued message, read from the socket when none is queued. 0 when there is none.
int dispatch_rqueue(vx_netlink *nl, vx_netlink_message **ret) {
        // The socket is read only when the queue is empty, so messages go out in the order they
        // were queued. After ENOBUFS, which means that the kernel dropped messages, the code goes
        // on and returns 0 if nothing was queued.
        if (ordered_set_isempty(nl->rqueue)) {
                int r = socket_read_message(nl);
                if (r == -ENOBUFS)
                        log_debug("vx-netlink: Got ENOBUFS from netlink socket, ignoring.");
                else if (r < 0)
                        return r;
        }

        OwnedNetlinkMessage m{static_cast<vx_netlink_message *>(ordered_set_steal_first(nl->rqueue))};
        if (!m)
                return 0;
        // A queued message may also be stored by serial, with a reference of its own. Removing by
        // key and value drops that entry only if it is this very message, not another one with the
        // same serial.
        vx_netlink_message_unref(static_cast<vx_netlink_message *>(
                hashmap_remove_value(nl->rqueue_by_serial, UINT_TO_PTR(m->hdr->nlmsg_seq), m.get())));
        *ret = TAKE_PTR(m);
        return 1;
}

// Runs one step for the event loop. Passing no return pointer means that messages no callback
// takes are dropped here. Success is always 1, whether or not there was work.
int process_step(vx_netlink *nl) {
        int r = vx_netlink_process(nl, nullptr);
        return r < 0 ? r : 1;
}

int io_callback(vx_event_source *, int, uint32_t, void *userdata) {
        return process_step(static_cast<vx_netlink *>(userdata));
}

// The timer fires for passed deadlines and also for messages that are already queued, so it runs
// the same step as the input source.
int time_callback(vx_event_source *, uint64_t, void *userdata) {
        return process_step(static_cast<vx_netlink *>(userdata));
}

// Before each poll: wait for input only while nothing is queued, and wake up at the next deadline, or
// at once while messages wait.
int prepare_callback(vx_event_source *, void *userdata) {
        auto *nl = static_cast<vx_netlink *>(userdata);

        int events = vx_netlink_get_events(nl);
        if (events < 0)
                return events;
        if (int r = vx_event_source_set_io_events(nl->io_event_source, events); r < 0)
                return r;

        // until is an absolute time, as the timer expects. It is 0 while messages are queued,
        // which lies in the past and makes the timer fire at once.
        uint64_t until;
        int r = vx_netlink_get_timeout(nl, &until);
        if (r < 0)
                return r;
        if (r > 0) {
                if (r = vx_event_source_set_time(nl->time_event_source, until); r < 0)
                        return r;
                // One-shot is enough because this callback arms the timer again before the next
                // poll, with whatever deadline is then the nearest.
                if (r = vx_event_source_set_enabled(nl->time_event_source, VX_EVENT_ONESHOT); r < 0)
                        return r;
        } else if (r = vx_event_source_set_enabled(nl->time_event_source, VX_EVENT_OFF); r < 0)
                return r;
        return 1;
}

// Creates the input and timer sources with the same priority. Both start with placeholder values,
// an event mask of 0 and a time of 0, which prepare_callback() replaces. On failure the sources
// made so far stay in nl, and vx_netlink_attach_event() cleans them up.
int attach_sources(vx_netlink *nl, int64_t priority) {
        if (int r = vx_event_add_io(nl->event, &nl->io_event_source, nl->fd, 0, io_callback, nl); r < 0)
                return r;
        if (int r = vx_event_source_set_priority(nl->io_event_source, priority); r < 0)
                return r;
        (void) vx_event_source_set_description(nl->io_event_source, "netlink-receive-message");
        if (int r = vx_event_source_set_prepare(nl->io_event_source, prepare_callback); r < 0)
                return r;

        if (int r = vx_event_add_time(nl->event, &nl->time_event_source, CLOCK_MONOTONIC, 0, 0, time_callback, nl);
            r < 0)
                return r;
        if (int r = vx_event_source_set_priority(nl->time_event_source, priority); r < 0)
                return r;
        (void) vx_event_source_set_description(nl->time_event_source, "netlink-timer");
        return 0;
}

// Runs when the last reference is gone. The order matters: slots are disconnected while the reply
// map, the deadline queue, the group counts and the socket still exist, and those are released
// afterwards.
void netlink_free(vx_netlink *nl) {
        ordered_set_free(nl->rqueue);
        hashmap_free(nl->rqueue_by_serial);
        hashmap_free(nl->rqueue_partial_by_serial);
        free(nl->rbuffer);

        // Every other slot holds a reference on the connection: only floating ones are left.
        while (vx_netlink_slot *slot = nl->slots) {
                // Disconnecting must take the slot off nl->slots, since the loop always looks at
                // the head of the list and ends only when it is empty.
                assert_se(slot->floating);
                netlink_slot_disconnect(slot, true);
        }
        hashmap_free(nl->reply_callbacks);
        prioq_free(nl->reply_callbacks_prioq);

        if (nl->event)
                (void) vx_netlink_detach_event(nl);
        hashmap_free(nl->broadcast_group_refs);
        genl_clear_family(nl);
        safe_close(nl->fd);
        free(nl);
}

} // namespace

bool netlink_pid_changed(vx_netlink *nl) {
        assert_se(nl);
        // A forked child would read and answer its parent's replies.
        return nl->original_pid != getpid_cached();
}

// Gives the message the next free serial and seals it. The counter goes from UINT32_MAX back to 1,
// skipping 0. If it stands at 7 and 7 is still in use, the message gets 8 and the counter is left
// at 9.
void netlink_seal_message(vx_netlink *nl, vx_netlink_message *m) {
        assert_se(nl);
        assert_se(!netlink_pid_changed(nl));
        assert_se(m);
        assert_se(m->hdr);

        uint32_t serial;
        do {
                serial = nl->serial;
                nl->serial = serial == UINT32_MAX ? 1 : serial + 1;
        } while (serial_used(nl, serial));

        m->hdr->nlmsg_seq = serial;
        message_seal(m);
}

size_t netlink_get_reply_callback_count(vx_netlink *nl) {
        assert_se(nl);
        return hashmap_size(nl->reply_callbacks);
}

// Takes over an existing netlink socket. Ownership of fd passes to the connection only on success;
// on every error the caller must still close it.
int vx_netlink_open_fd(vx_netlink **ret, int fd) {
        assert_return(ret, -EINVAL);
        assert_return(fd >= 0, -EBADF);

        OwnedNetlink nl{static_cast<vx_netlink *>(calloc(1, sizeof(vx_netlink)))};
        if (!nl)
                return -ENOMEM;
        nl->n_ref = 1;
        // An invalid descriptor until the socket is adopted: an early return releases nl, and
        // netlink_free() then must not close descriptor 0, which the zeroed memory would otherwise
        // name.
        nl->fd = -EBADF;
        nl->sockaddr.nl = {.nl_family = AF_NETLINK};
        nl->protocol = -1;
        nl->original_pid = getpid_cached();
        // Serial 0 is never used: the kernel sends its broadcasts with it.
        nl->serial = static_cast<uint32_t>(now(CLOCK_MONOTONIC) % UINT32_MAX) + 1;

        int protocol;
        socklen_t l = sizeof(protocol);
        // The protocol is asked from the socket, as the caller passes only a descriptor.
        // process_match() later depends on it to tell generic netlink from the rest.
        if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &l) < 0)
                return -errno;
        if (l != sizeof(protocol))
                return -EIO;

        nl->fd = fd;
        nl->protocol = protocol;
        netlink_enable_option(fd, NETLINK_EXT_ACK, "NETLINK_EXT_ACK");
        netlink_enable_option(fd, NETLINK_GET_STRICT_CHK, "NETLINK_GET_STRICT_CHK");

        if (int r = socket_bind(nl.get()); r < 0) {
                // The caller still owns fd on failure.
                nl->fd = -EBADF;
                return r;
        }

        *ret = TAKE_PTR(nl);
        return 0;
}

// Opens a non-blocking, close-on-exec socket for the protocol and wraps it in a connection. Reads
// depend on non-blocking mode to find out that nothing is waiting.
int netlink_open_family(vx_netlink **ret, int protocol) {
        assert_se(ret);

        OwnedFd fd{socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol)};
        if (!fd)
                return -errno;
        // Keeps the socket off descriptors 0 to 2, where code that uses standard input or output
        // could take it for its own.
        fd.reset(fd_move_above_stdio(TAKE_FD(fd)));

        if (int r = vx_netlink_open_fd(ret, fd.get()); r < 0)
                return r;
        // The connection owns the descriptor from here on; without this release the local owner
        // would close it on return.
        TAKE_FD(fd);
        return 0;
}

int vx_netlink_open(vx_netlink **ret) {
        assert_return(ret, -EINVAL);
        return netlink_open_family(ret, NETLINK_ROUTE);
}

// The count is a plain integer, so threads that share a connection need their own locking. Null is
// passed through.
vx_netlink *vx_netlink_ref(vx_netlink *nl) {
        if (nl)
                nl->n_ref++;
        return nl;
}

// Returns null in every case, so that a caller can release and clear its pointer in one
// assignment.
vx_netlink *vx_netlink_unref(vx_netlink *nl) {
        if (!nl)
                return nullptr;
        assert_se(nl->n_ref > 0);
        if (--nl->n_ref == 0)
                netlink_free(nl);
        return nullptr;
}

// Returns 1 once the message is written, without waiting for an answer. A message that is already
// sealed is refused, because it has its serial and can't be given a second one.
int vx_netlink_send(vx_netlink *nl, vx_netlink_message *m, uint32_t *serial) {
        assert_return(nl, -EINVAL);
        assert_return(!netlink_pid_changed(nl), -ECHILD);
        assert_return(m, -EINVAL);
        assert_return(m->hdr, -EINVAL);

        if (m->sealed)
                return -EPERM;
        netlink_seal_message(nl, m);
        if (int r = socket_write_message(nl, m); r < 0)
                return r;
        if (serial)
                *serial = m->hdr->nlmsg_seq;
        return 1;
}

// Sends several messages in one write. If ret_serial is given, it receives an array of count
// serials in message order, which the caller must free with free(); it is left untouched on
// failure.
int vx_netlink_sendv(vx_netlink *nl, vx_netlink_message **messages, size_t count, uint32_t **ret_serial) {
        assert_return(nl, -EINVAL);
        assert_return(!netlink_pid_changed(nl), -ECHILD);
        assert_return(messages, -EINVAL);
        assert_return(count > 0, -EINVAL);

        // All messages are checked before the first is sealed, so a bad entry in the middle
        // doesn't leave the earlier ones with serials and unsent.
        for (size_t i = 0; i < count; i++) {
                assert_return(messages[i] && messages[i]->hdr, -EINVAL);
                if (messages[i]->sealed)
                        return -EPERM;
        }

        Owned<uint32_t, free> serials;
        if (ret_serial) {
                serials.reset(static_cast<uint32_t *>(calloc(count, sizeof(uint32_t))));
                if (!serials)
                        return -ENOMEM;
        }
        for (size_t i = 0; i < count; i++) {
                netlink_seal_message(nl, messages[i]);
                if (serials)
                        serials.get()[i] = messages[i]->hdr->nlmsg_seq;
        }

        int r = socket_writev_message(nl, messages, count);
        if (r < 0)
                return r;
        if (ret_serial)
                *ret_serial = TAKE_PTR(serials);
        return r;
}

// Waits for the reply to one serial. Messages with other serials that arrive meanwhile stay queued
// for vx_netlink_process() or another read. Returns 1 with the reply, 0 for an empty dump, or a
// negative error, including one the kernel reported in the reply.
int vx_netlink_read(vx_netlink *nl, uint32_t serial, uint64_t timeout, vx_netlink_message **ret) {
        assert_return(nl, -EINVAL);
        assert_return(!netlink_pid_changed(nl), -ECHILD);

        // Computed once, so that unrelated messages arriving during the wait don't extend it.
        usec_t deadline = timespan_to_deadline(timeout);
        for (;;) {
                OwnedNetlinkMessage m{
                        static_cast<vx_netlink_message *>(hashmap_remove(nl->rqueue_by_serial, UINT_TO_PTR(serial)))};
                if (m) {
                        // The message is in the queue as well as in the serial map, with a
                        // reference in each. Taking it out of both keeps vx_netlink_process() from
                        // delivering it again.
                        vx_netlink_message_unref(
                                static_cast<vx_netlink_message *>(ordered_set_remove(nl->rqueue, m.get())));
                        if (int error = vx_netlink_message_get_errno(m.get()); error < 0)
                                return error;
                        if (m->hdr->nlmsg_type == NLMSG_DONE) {
                                if (ret)
                                        *ret = nullptr;
                                return 0;
                        }
                        if (ret)
                                *ret = TAKE_PTR(m);
                        return 1;
                }

                int r = socket_read_message(nl);
                if (r < 0)
                        return r;
                // Something was read, perhaps the wanted reply, so the map is checked again before
                // the clock. A reply already in the socket is thus returned even if the deadline
                // has just passed.
                if (r > 0)
                        continue;

                usec_t n = now(CLOCK_MONOTONIC);
                if (n >= deadline)
                        return -ETIMEDOUT;
                // Waits only for what is left: with a deadline of 105 and a current time of 102,
                // that is 3. The check above rules out a negative difference, which would wrap
                // around.
                r = fd_wait_for_event(nl->fd, POLLIN, deadline == USEC_INFINITY ? USEC_INFINITY : deadline - n);
                if (r < 0)
                        return r;
                if (r == 0)
                        return -ETIMEDOUT;
        }
}

int vx_netlink_call(vx_netlink *nl, vx_netlink_message *m, uint64_t timeout, vx_netlink_message **ret) {
        uint32_t serial;
        if (int r = vx_netlink_send(nl, m, &serial); r < 0)
                return r;
        return vx_netlink_read(nl, serial, timeout, ret);
}

// Sends a request and registers a callback for its reply or timeout. Without ret_slot the slot is
// floating: the connection owns it and drops it after the callback. With ret_slot the caller owns
// a reference and must release it.
int vx_netlink_call_async(vx_netlink *nl, vx_netlink_slot **ret_slot, vx_netlink_message *m,
                          vx_netlink_message_handler_t callback, vx_netlink_destroy_t destroy_callback, void *userdata,
                          uint64_t timeout, const char *description) {
        assert_return(nl, -EINVAL);
        assert_return(!netlink_pid_changed(nl), -ECHILD);
        assert_return(m, -EINVAL);
        assert_return(callback, -EINVAL);

        // The limit, the map and the deadline queue are dealt with before sending, so these
        // failures are reported while the request has not yet gone out.
        if (hashmap_size(nl->reply_callbacks) >= NETLINK_REPLY_CALLBACKS_MAX)
                return -EXFULL;
        if (int r = hashmap_ensure_allocated(&nl->reply_callbacks, &trivial_hash_ops); r < 0)
                return r;
        if (timeout != USEC_INFINITY)
                if (int r = prioq_ensure_allocated(&nl->reply_callbacks_prioq, reply_callback_compare); r < 0)
                        return r;

        // Until it is handed out, the slot is released completely on failure, without its destroy
        // callback (which is set last).
        OwnedNetlinkSlot slot;
        if (int r = netlink_slot_allocate(nl, !ret_slot, NETLINK_REPLY_CALLBACK, sizeof(NetlinkReplyCallback), userdata,
                                          description, slot.put());
            r < 0)
                return r;
        NetlinkReplyCallback *c = &slot->reply_callback;
        c->callback = callback;
        c->timeout = timespan_to_deadline(timeout);

        // The serial is known only once the message is sealed, so the slot is registered after
        // sending. No reply can be missed in between, since replies are read from the socket only
        // by later calls.
        if (int r = vx_netlink_send(nl, m, &c->serial); r < 0)
                return r;
        if (int r = hashmap_put(nl->reply_callbacks, UINT_TO_PTR(c->serial), slot.get()); r < 0)
                return r;
        // Tests the computed deadline and not the argument, because a timeout of 0 may stand for
        // an infinite default.
        if (c->timeout != USEC_INFINITY) {
                int r = prioq_ensure_put(&nl->reply_callbacks_prioq, reply_callback_compare, slot.get(), &c->prioq_idx);
                if (r < 0) {
                        // The map holds a plain pointer to the slot, which is released on return,
                        // so the entry must go first.
                        hashmap_remove(nl->reply_callbacks, UINT_TO_PTR(c->serial));
                        return r;
                }
        }

        slot->destroy_callback = destroy_callback;
        if (ret_slot)
                *ret_slot = slot.get();
        // Gives up the local reference without dropping it: it now belongs to the caller, or to
        // the connection if the slot is floating.
        TAKE_PTR(slot);
        return 1;
}

// Registers a callback for one rtnetlink message type and finds the multicast groups that carry
// it. Types outside the list give -EOPNOTSUPP.
int vx_netlink_add_match(vx_netlink *nl, vx_netlink_slot **ret_slot, uint16_t type,
                         vx_netlink_message_handler_t callback, vx_netlink_destroy_t destroy_callback, void *userdata,
                         const char *description) {
        assert_return(nl, -EINVAL);
        assert_return(!netlink_pid_changed(nl), -ECHILD);
        assert_return(callback, -EINVAL);

        // Two entries cover the largest case below, where IPv4 and IPv6 have separate groups. A
        // new type with more groups needs a larger array.
        uint32_t groups[2];
        size_t n = 0;
        switch (type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
                groups[n++] = RTNLGRP_LINK;
                break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
                groups[n++] = RTNLGRP_IPV4_IFADDR;
                groups[n++] = RTNLGRP_IPV6_IFADDR;
                break;
        case RTM_NEWNEIGH:
        case RTM_DELNEIGH:
                groups[n++] = RTNLGRP_NEIGH;
                break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
                groups[n++] = RTNLGRP_IPV4_ROUTE;
                groups[n++] = RTNLGRP_IPV6_ROUTE;
                break;
        case RTM_NEWRULE:
        case RTM_DELRULE:
                groups[n++] = RTNLGRP_IPV4_RULE;
                groups[n++] = RTNLGRP_IPV6_RULE;
                break;
        case RTM_NEWQDISC:
        case RTM_DELQDISC:
        case RTM_NEWTCLASS:
        case RTM_DELTCLASS:
                groups[n++] = RTNLGRP_TC;
                break;
        case RTM_NEWNEXTHOP:
        case RTM_DELNEXTHOP:
                groups[n++] = RTNLGRP_NEXTHOP;
                break;
        default:
                return -EOPNOTSUPP;
        }

        return netlink_add_match_internal(nl, ret_slot, groups, n, type, 0, callback, destroy_callback, userdata,
                                          description);
}

// Joins the groups, then creates the match slot and links it to the connection. Memberships are
// counted per group, so several matches can share one. As in vx_netlink_call_async(), a match
// without ret_slot is owned by the connection.
int netlink_add_match_internal(vx_netlink *nl, vx_netlink_slot **ret_slot, const uint32_t *groups, size_t n_groups,
                               uint16_t type, uint8_t cmd, vx_netlink_message_handler_t callback,
                               vx_netlink_destroy_t destroy_callback, void *userdata, const char *description) {
        assert_se(nl);
        assert_se(groups);
        assert_se(n_groups > 0);
        assert_se(callback);

        // Memberships taken before a failure are given back, so that the socket does not stay in
        // groups no match uses.
        size_t n_refs = 0;
        ScopeGuard unref_groups{[&] {
                while (n_refs > 0)
                        (void) socket_broadcast_group_unref(nl, groups[--n_refs]);
        }};
        // n_refs counts only the groups joined so far. If the second of two fails, it is 1, and
        // the guard gives back just the first.
        for (; n_refs < n_groups; n_refs++)
                if (int r = socket_broadcast_group_ref(nl, groups[n_refs]); r < 0)
                        return r;

        OwnedNetlinkSlot slot;
        if (int r = netlink_slot_allocate(nl, !ret_slot, NETLINK_MATCH_CALLBACK, sizeof(NetlinkMatchCallback), userdata,
                                          description, slot.put());
            r < 0)
                return r;
        NetlinkMatchCallback *c = &slot->match_callback;
        c->groups = static_cast<uint32_t *>(memdup(groups, n_groups * sizeof(uint32_t)));
        if (!c->groups)
                return -ENOMEM;
        // Set only after the copy succeeded. From here the slot carries the group list, so the
        // guard is disarmed below; otherwise the memberships would be given back while the match
        // still needs them.
        c->n_groups = n_groups;
        c->callback = callback;
        c->type = type;
        c->cmd = cmd;
        unref_groups.disarm();

        // New matches go to the head of the list, so the latest one is called first and can stop
        // older ones by returning nonzero.
        c->match_next = nl->match_callbacks;
        if (c->match_next)
                c->match_next->match_callback.match_prev = slot.get();
        nl->match_callbacks = slot.get();

        slot->destroy_callback = destroy_callback;
        if (ret_slot)
                *ret_slot = slot.get();
        TAKE_PTR(slot);
        return 0;
}

// Does one step: it expires one request or handles one message. Returns 1 if there was something
// to do, 0 if not, so callers can repeat it until 0. A call from inside a callback gets -EBUSY.
int vx_netlink_process(vx_netlink *nl, vx_netlink_message **ret) {
        assert_return(nl, -EINVAL);
        assert_return(!netlink_pid_changed(nl), -ECHILD);
        if (nl->processing)
                return -EBUSY;

        // Callbacks may drop the last reference the caller had; the connection lives until the step ends.
        OwnedNetlink hold{vx_netlink_ref(nl)};
        nl->processing = true;
        // Declared after the reference above, so it is destroyed first: the flag is cleared while
        // the connection is certain to exist.
        ScopeGuard done{[nl] { nl->processing = false; }};

        if (ret)
                *ret = nullptr;

        // Deadlines come before messages. An expired request ends the step, and queued messages
        // wait for the next call.
        if (int r = process_timeout(nl); r != 0)
                return r;

        OwnedNetlinkMessage m;
        int r = dispatch_rqueue(nl, m.put());
        if (r <= 0)
                return r;

        if (vx_netlink_message_is_broadcast(m.get()))
                r = process_match(nl, m.get());
        else
                r = process_reply(nl, m.get());
        if (r < 0)
                return r;
        // Only a message that no reply callback took is handed out. Without ret it is released
        // here, and the step still counts as work done.
        if (r == 0 && ret)
                *ret = TAKE_PTR(m);
        return 1;
}

// Returns 0 while messages are queued, as they should be handled before more input is read.
int vx_netlink_get_events(vx_netlink *nl) {
        assert_return(nl, -EINVAL);
        assert_return(!netlink_pid_changed(nl), -ECHILD);
        return ordered_set_isempty(nl->rqueue) ? POLLIN : 0;
}

// Gives an absolute CLOCK_MONOTONIC time, not a duration. Returns 1 with 0 for "at once" when
// messages are queued, 1 with the nearest reply deadline, or 0 with USEC_INFINITY when there is
// nothing to wait for.
int vx_netlink_get_timeout(vx_netlink *nl, uint64_t *ret) {
        assert_return(nl, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(!netlink_pid_changed(nl), -ECHILD);

        if (!ordered_set_isempty(nl->rqueue)) {
                *ret = 0;
                return 1;
        }
        auto *slot = prioq_peek<vx_netlink_slot>(nl->reply_callbacks_prioq);
        if (!slot) {
                *ret = USEC_INFINITY;
                return 0;
        }
        *ret = slot->reply_callback.timeout;
        return 1;
}

// Blocks until input arrives, the timeout runs out or a reply deadline is reached. Only input, or
// an interrupted wait, gives 1. A result of 0 can also mean a queued message or a passed deadline,
// so vx_netlink_process() may still have work.
int vx_netlink_wait(vx_netlink *nl, uint64_t timeout) {
        assert_return(nl, -EINVAL);
        assert_return(!netlink_pid_changed(nl), -ECHILD);

        if (!ordered_set_isempty(nl->rqueue))
                return 0;

        uint64_t until;
        int r = vx_netlink_get_timeout(nl, &until);
        if (r < 0)
                return r;
        if (r > 0) {
                usec_t n = now(CLOCK_MONOTONIC);
                // A deadline that has passed gives 0 rather than wrapping around. With a deadline
                // 5 away and a timeout of 10, the wait is 5.
                usec_t left = until > n ? until - n : 0;
                timeout = std::min<uint64_t>(timeout, left);
        }

        r = fd_wait_for_event(nl->fd, vx_netlink_get_events(nl), timeout);
        if (IN_SET(r, -EAGAIN, -EINTR))
                return 1;
        if (r < 0)
                return r;
        return r > 0;
}

// Uses the given event loop, or the default one if e is null, and holds a reference to it. Only
// one loop can be attached at a time.
int vx_netlink_attach_event(vx_netlink *nl, vx_event *e, int64_t priority) {
        assert_return(nl, -EINVAL);
        assert_return(!nl->event, -EBUSY);

        if (e)
                nl->event = vx_event_ref(e);
        else if (int r = vx_event_default(&nl->event); r < 0)
                return r;

        if (int r = attach_sources(nl, priority); r < 0) {
                (void) vx_netlink_detach_event(nl);
                return r;
        }
        return 0;
}

// Also the cleanup for an attach that failed halfway, when one or both sources may still be null.
// The sources go before the loop they belong to.
int vx_netlink_detach_event(vx_netlink *nl) {
        assert_return(nl, -EINVAL);
        assert_return(nl->event, -ENXIO);

        nl->io_event_source = vx_event_source_disable_unref(nl->io_event_source);
        nl->time_event_source = vx_event_source_disable_unref(nl->time_event_source);
        nl->event = vx_event_unref(nl->event);
        return 0;
}

vx_event *vx_netlink_get_event(vx_netlink *nl) {
        assert_return(nl, nullptr);
        return nl->event;
}

// Installs a classic BPF filter on the socket, or removes the current one if len is 0.
int vx_netlink_attach_filter(vx_netlink *nl, size_t len, const struct sock_filter *filter) {
        assert_return(nl, -EINVAL);
        assert_return(len == 0 || filter, -EINVAL);
        // The kernel structure stores the length in an unsigned short, so 65536 would be cut to 0
        // by the cast below.
        assert_return(len <= USHRT_MAX, -EINVAL);

        if (len == 0) {
                int unused = 0;
                if (setsockopt(nl->fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof(unused)) < 0)
                        return -errno;
                return 0;
        }

        // The kernel only reads the program, so casting away const does not let the caller's array
        // be changed.
        struct sock_fprog fprog = {.len = static_cast<unsigned short>(len),
                                   .filter = const_cast<struct sock_filter *>(filter)};
        if (setsockopt(nl->fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof(fprog)) < 0)
                return -errno;
        return 0;
}

int vx_netlink_increase_rxbuf(vx_netlink *nl, size_t size) {
        assert_return(nl, -EINVAL);
        assert_return(!netlink_pid_changed(nl), -ECHILD);
        return fd_set_rcvbuf(nl->fd, size, true);
}

// The connection's engine: cookies and sealing, sending through the write queue, synchronous and
// asynchronous calls, processing and dispatch of received messages, waiting, flushing and closing.
#include <inttypes.h>
#include <malloc.h>
#include <poll.h>
#include <stdlib.h>

#include <algorithm>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-type.h"
#include "bus-internal.h"
#include "bus-match.h"
#include "bus-message.h"
#include "bus-objects.h"
#include "bus-slot.h"
#include "bus-track.h"
#include "bus-socket.h"
#include "errno-util.h"
#include "hash-funcs.h"
#include "io-util.h"
#include "log-context.h"
#include "log.h"
#include "string-util.h"
#include "time-util.h"
#include "vexmora/vx-id128.h"
#include "vx-bus-private.h"

// Moves messages between callers, the socket and the registered handlers. Outgoing messages are
// sealed with a cookie, then written at once or queued until dispatch_wqueue() writes them.
// vx_bus_process() does one step for the current state; on a running connection that is a
// time-out, a write, a tracker or a received message, which passes from stage to stage until one
// returns non-zero. Synchronous calls read the socket themselves and leave unrelated messages in
// the read queue. While current_message is set, processing cannot be entered again. A broken
// connection goes through the closing steps.
#define COOKIE_CYCLED (UINT32_C(1) << 31)

// Passing NULL for "%s" is undefined behaviour, and many header fields are optional, so log lines
// put them through here.
static const char *na(const char *s) {
        return s ?: "n/a";
}

// The level is tested first because this runs for each message. sep stands directly before
// "cookie=" in the format, so the caller's string has to bring the blanks.
static void log_message(const char *what, vx_bus_message *m, const char *sep) {
        if (log_get_max_level() < LOG_DEBUG)
                return;
        log_debug("%s message type=%s sender=%s destination=%s path=%s interface=%s member=%s%scookie=%" PRIu64
                  " reply_cookie=%" PRIu64 " signature=%s error-name=%s error-message=%s",
                  what, na(bus_message_type_to_string(m->header->type)), na(m->sender), na(m->destination), na(m->path),
                  na(m->interface), na(m->member), sep, BUS_MESSAGE_COOKIE(m), m->reply_cookie,
                  na(m->top_container.signature), na(m->error.name), na(m->error.message));
}

// Orders by deadline, with 0 last because it means no time-out. Of 500 and 0, the slot with 500
// comes first; a plain comparison would put the 0 at the head, where process_timeout() would take
// it for long overdue.
static int timeout_compare(const void *a, const void *b) {
        auto x = static_cast<const vx_bus_slot *>(a), y = static_cast<const vx_bus_slot *>(b);
        uint64_t tx = x->reply_callback.timeout_usec, ty = y->reply_callback.timeout_usec;
        if (tx != 0 && ty == 0)
                return -1;
        if (tx == 0 && ty != 0)
                return 1;
        return tx < ty ? -1 : tx > ty ? 1 : 0;
}

// The serial of a new dispatch, unique among all connections of the process: the registrations a connection
// runs may be shared with others (bus_share_objects()), and each marks the dispatch it last ran in.
static void bus_new_dispatch_serial(vx_bus *bus) {
        static unsigned serials = 0;
        // Atomic because connections may run in different threads. Relaxed order is enough, since
        // only the uniqueness of the number counts.
        bus->dispatch_serial = __atomic_add_fetch(&serials, 1, __ATOMIC_RELAXED);
}

// Cookies.

static int next_cookie(vx_bus *bus, uint64_t *ret) {
        // Only picks a number. bus_seal_message() stores it in last_cookie once the message is
        // sealed with it.
        uint64_t c = bus->last_cookie + 1;
        // The lower half needs no lookup, as the counter has not passed these numbers yet:
        // last_cookie 0 gives 1, and 0x7ffffffe gives 0x7fffffff. The next one, 0x80000000, takes
        // the search below.
        if (c < COOKIE_CYCLED) {
                *ret = c;
                return 0;
        }
        // The lower half is used up: serials from the upper half, skipping those still awaited.
        if (c > UINT32_MAX)
                c = COOKIE_CYCLED;
        // After 0xffffffff the search goes on at 0x80000000, so it stays out of the lower half.
        // 2^31 rounds try each upper number once, and -EBUSY means that all of them await a reply.
        for (uint64_t i = 0; i < COOKIE_CYCLED; i++) {
                if (!ordered_hashmap_contains(bus->reply_callbacks, &c)) {
                        *ret = c;
                        return 0;
                }
                c = c == UINT32_MAX ? COOKIE_CYCLED : c + 1;
        }
        return -EBUSY;
}

int bus_seal_message(vx_bus *bus, vx_bus_message *m, uint64_t timeout_usec) {
        if (m->sealed) {
                // Sent again elsewhere: later serials there must not collide with it.
                bus->last_cookie = std::max(bus->last_cookie, BUS_MESSAGE_COOKIE(m));
                return 0;
        }
        if (timeout_usec == 0)
                (void) vx_bus_get_method_call_timeout(bus, &timeout_usec);
        // Fills in a missing sender only; one that is set stays. It has to happen before the seal,
        // which fixes the header.
        if (!m->sender && bus->patch_sender)
                if (int r = vx_bus_message_set_sender(m, bus->patch_sender); r < 0)
                        return r;

        uint64_t cookie;
        if (int r = next_cookie(bus, &cookie); r < 0)
                return r;
        if (int r = vx_bus_message_seal(m, cookie, timeout_usec); r < 0)
                return r;
        // Stored last, so a failed seal uses up no number and the next message gets this cookie.
        bus->last_cookie = cookie;
        return 0;
}

// For messages made on this side rather than received. They share one fixed cookie and leave
// last_cookie alone. Time stamps that are already set, such as those process_reply() copies, are
// kept.
int bus_seal_synthetic_message(vx_bus *bus, vx_bus_message *m) {
        if (bus->attach_timestamps) {
                if (m->realtime_usec == 0)
                        m->realtime_usec = now(CLOCK_REALTIME);
                if (m->monotonic_usec == 0)
                        m->monotonic_usec = now(CLOCK_MONOTONIC);
        }
        return vx_bus_message_seal(m, UINT32_MAX, 0);
}

// A message built for another connection may have a version or byte order that this one must not
// send. *m may then be replaced, so callers hand over their reference and go on with the pointer
// they find there.
int bus_remarshal_message(vx_bus *bus, vx_bus_message **m) {
        if ((bus->protocol_version != 0 && bus->protocol_version != (*m)->header->version) ||
            (bus->byte_order != 0 && bus->byte_order != (*m)->header->endian))
                return bus_message_remarshal(bus, m);
        return 0;
}

// The write side.

static int bus_write_message(vx_bus *bus, vx_bus_message *m, size_t *idx) {
        int r = bus_socket_write_message(bus, m, idx);
        if (r <= 0)
                return r;
        // idx adds up over several calls, so a message written in pieces is logged once, with its
        // last byte.
        if (*idx >= BUS_MESSAGE_SIZE(m))
                log_message("Sent", m, " ");
        return r;
}

// What a queued message counts against BUS_WQUEUE_BYTES_MAX: its bytes and its record.
static uint64_t wqueue_cost(const vx_bus_message *m) {
        return BUS_MESSAGE_SIZE(m) + BUS_MESSAGE_RECORD_SIZE;
}

// Takes the front message off; the queue must not be empty. wqueue_offset belongs to the front
// message, so it starts at 0 for the one that follows.
static void wqueue_pop(vx_bus *bus) {
        bus_events_changed(bus);
        vx_bus_message *m = bus->wqueue[bus->wqueue_first];
        // Worked out before the reference goes, since the message may be freed with it. It takes
        // back what wqueue_append() added.
        bus->wqueue_bytes -= wqueue_cost(m);
        bus_message_unref_queued(m, bus);
        bus->wqueue_offset = 0;
        // The front moves on, so a long queue drains in linear time; an empty one starts over.
        if (--bus->wqueue_size == 0)
                bus->wqueue_first = 0;
        else
                bus->wqueue_first++;
}

void bus_drop_wqueue(vx_bus *bus) {
        while (bus->wqueue_size > 0)
                wqueue_pop(bus);
}

// Writes until the queue is empty or the socket takes no more. It returns 1 when at least one
// whole message left the queue and 0 otherwise, even if part of one was written.
static int dispatch_wqueue(vx_bus *bus) {
        assert_se(IN_SET(bus->state, BUS_HELLO, BUS_RUNNING));

        int ret = 0;
        while (bus->wqueue_size > 0) {
                vx_bus_message *m = bus->wqueue[bus->wqueue_first];
                int r = bus_write_message(bus, m, &bus->wqueue_offset);
                if (r < 0)
                        return r;
                // After a partial write the socket is tried again until it takes nothing. If 600
                // of 1000 bytes go out and then none, the message stays in front with offset 600,
                // and the next call continues at that byte.
                if (bus->wqueue_offset < BUS_MESSAGE_SIZE(m)) {
                        if (r == 0)
                                break;
                        continue;
                }
                wqueue_pop(bus);
                ret = 1;
        }
        return ret;
}

// Keeps the order of the others: with four messages and i = 1 the size becomes 3, and the two
// pointers behind it move down by one place.
static void rqueue_drop_one(vx_bus *bus, size_t i) {
        bus_events_changed(bus);
        bus_message_unref_queued(bus->rqueue[i], bus);
        bus->rqueue_size--;
        memmove(bus->rqueue + i, bus->rqueue + i + 1, sizeof(vx_bus_message *) * (bus->rqueue_size - i));
}

// A peer that left this much unread will not catch up: the connection closes rather than grow without
// bound or drop single messages (a lost reply would leave its caller waiting).
static int wqueue_overflow(vx_bus *bus) {
        // Kept aside because dropping the queue brings the counter to 0, and both the log line and
        // the decision to trim need the old figure.
        uint64_t bytes = bus->wqueue_bytes;
        bus_log_closing(bus,
                        "the peer left %" PRIu64
                        " bytes of messages unread, more than the write queue's limit of %u bytes",
                        bytes, BUS_WQUEUE_BYTES_MAX);
        bus_drop_wqueue(bus);
        bus_enter_closing(bus);
        // Freed in small pieces, most of it would stay with the process otherwise.
        if (bytes >= 1024 * 1024)
                (void) malloc_trim(0);
        return -ENOBUFS;
}

static int wqueue_append(vx_bus *bus, vx_bus_message *m) {
        // Tested before the message is added, so the total can pass the limit by one message: a
        // large one is still accepted while the queue is just below it.
        if (bus->wqueue_bytes >= BUS_WQUEUE_BYTES_MAX)
                return wqueue_overflow(bus);
        // Once the written front is as long as the rest, the rest moves down: each message moves once on average.
        if (bus->wqueue_first > 0 && bus->wqueue_first >= bus->wqueue_size) {
                // With wqueue_first 3 and wqueue_size 3, entries 3 to 5 move to 0 to 2, and the
                // new message goes to place 3 instead of 6.
                memmove(bus->wqueue, bus->wqueue + bus->wqueue_first, sizeof(vx_bus_message *) * bus->wqueue_size);
                bus->wqueue_first = 0;
        }
        if (!GREEDY_REALLOC(&bus->wqueue, bus->wqueue_first + bus->wqueue_size + 1))
                return -ENOMEM;
        bus_events_changed(bus);
        // The queue takes a reference of its own, which wqueue_pop() gives back with the matching
        // queued unref.
        bus->wqueue[bus->wqueue_first + bus->wqueue_size++] = bus_message_ref_queued(m, bus);
        bus->wqueue_bytes += wqueue_cost(m);
        return 0;
}

// Returns 1 as soon as the message is written or queued, so a later write error shows only in
// processing or flushing. Without a bus, the connection the message was made for is used.
int vx_bus_send(vx_bus *bus, vx_bus_message *_m, uint64_t *cookie) {
        OwnedBusMessage m{vx_bus_message_ref(_m)};
        assert_return(m, -EINVAL);
        if (bus)
                assert_return(bus = bus_resolve(bus), -ENOPKG);
        else
                assert_return(bus = m.get()->bus, -ENOTCONN);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        if (!bus_state_is_open(bus->state))
                return -ENOTCONN;

        // Whether the peer takes descriptors is known only after the handshake. vx_bus_can_send()
        // therefore runs the connection until then, so sending a message with descriptors may
        // block.
        if (m.get()->n_fds > 0) {
                int r = vx_bus_can_send(bus, 'h');
                if (r <= 0)
                        return r < 0 ? r : -EOPNOTSUPP;
        }
        // Nobody will learn the cookie, so nobody can wait for a reply.
        if (!cookie && !m.get()->sealed)
                m.get()->header->flags |= BUS_MESSAGE_NO_REPLY_EXPECTED;

        if (int r = bus_seal_message(bus, m.get(), 0); r < 0)
                return r;
        // Remarshalling may put another message in place of this one, so the guard lets go of its
        // pointer and then owns whatever came back, on failure too.
        vx_bus_message *p = TAKE_PTR(m);
        int r = bus_remarshal_message(bus, &p);
        m.reset(p);
        if (r < 0)
                return r;

        // A suppressed reply is sealed and has its cookie but is not written, and its sender gets
        // the same result as for one that was.
        if (!m.get()->reply_suppressed) {
                // Written directly only when nothing is queued, or it would overtake earlier
                // messages. Before the handshake is through, messages just collect in the queue.
                if (IN_SET(bus->state, BUS_HELLO, BUS_RUNNING) && bus->wqueue_size == 0) {
                        size_t idx = 0;
                        r = bus_write_message(bus, m.get(), &idx);
                        if (r < 0) {
                                // Errors that mean a lost peer start the closing steps and reach
                                // the caller as one value, -ECONNRESET.
                                if (ERRNO_IS_DISCONNECT(r)) {
                                        bus_enter_closing(bus);
                                        return -ECONNRESET;
                                }
                                return r;
                        }
                        if (idx < BUS_MESSAGE_SIZE(m.get())) {
                                if (int k = wqueue_append(bus, m.get()); k < 0)
                                        return k;
                                // The queue was empty, so this message is now its front. The
                                // offset makes dispatch_wqueue() go on after the idx bytes already
                                // written; sending them twice would break the stream.
                                bus->wqueue_offset = idx;
                        }
                } else if (int k = wqueue_append(bus, m.get()); k < 0)
                        return k;
        }

        if (cookie)
                *cookie = BUS_MESSAGE_COOKIE(m.get());
        return 1;
}

int vx_bus_send_to(vx_bus *bus, vx_bus_message *m, const char *destination, uint64_t *cookie) {
        assert_return(m, -EINVAL);
        if (bus)
                assert_return(bus = bus_resolve(bus), -ENOPKG);
        else
                assert_return(bus = m->bus, -ENOTCONN);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        if (!bus_state_is_open(bus->state))
                return -ENOTCONN;

        // An equal destination is left alone, so a message can be sent again to the same receiver
        // without being changed. A destination that is set cannot be taken away here, hence
        // -EEXIST.
        if (!streq_ptr(m->destination, destination)) {
                if (!destination)
                        return -EEXIST;
                if (int r = vx_bus_message_set_destination(m, destination); r < 0)
                        return r;
        }
        return vx_bus_send(bus, m, cookie);
}

// Calls.

int bus_ensure_running(vx_bus *bus) {
        if (bus->state == BUS_RUNNING)
                return 1;
        for (;;) {
                // Checked on each round, since the processing below may itself close the
                // connection.
                if (IN_SET(bus->state, BUS_UNSET, BUS_CLOSING, BUS_CLOSED))
                        return -ENOTCONN;
                // This is ordinary processing, so registered handlers may run from here. Called
                // from inside a handler while the connection is not running yet, it fails with
                // -EBUSY.
                int r = vx_bus_process(bus, nullptr);
                if (r < 0)
                        return r;
                if (bus->state == BUS_RUNNING)
                        return 1;
                if (r > 0)
                        continue;
                // Nothing was left to do, so wait for the socket or the connection's own next
                // time-out.
                if (r = vx_bus_wait(bus, UINT64_MAX); r < 0)
                        return r;
        }
}

// The reply of cookie among the queued messages from *i on, taken out of the queue: 1 with it, 0
// when none is there yet, -ELOOP when the call came back to us.
static int rqueue_take_reply(vx_bus *bus, size_t *i, uint64_t cookie, vx_bus_message **ret) {
        // *i stays where the search ended, so the next call looks only at messages read since.
        // Those passed over remain in the queue and are dispatched by later processing.
        for (; *i < bus->rqueue_size; (*i)++) {
                vx_bus_message *m = bus->rqueue[*i];
                if (m->reply_cookie == cookie) {
                        *ret = vx_bus_message_ref(m);
                        rqueue_drop_one(bus, *i);
                        log_message("Got", *ret, "  ");
                        return 1;
                }
                // The call just sent has arrived at its own sender. This connection cannot answer
                // while it waits, so failing now saves waiting for the time-out.
                if (BUS_MESSAGE_COOKIE(m) == cookie && bus->unique_name && streq_ptr(m->sender, bus->unique_name)) {
                        rqueue_drop_one(bus, *i);
                        return -ELOOP;
                }
        }
        return 0;
}

// Turns the answer into the result of the call: 1 with a reference to the reply, or the negative
// errno that goes with the D-Bus error stored in error. ret may be NULL when only the outcome
// matters.
static int call_reply(vx_bus *bus, vx_bus_message *reply, vx_bus_error *error, vx_bus_message **ret) {
        switch (reply->header->type) {
        case VX_BUS_MESSAGE_METHOD_RETURN:
                if (reply->n_fds > 0 && !bus->accept_fds)
                        return vx_bus_error_set(error, BUS_ERROR_INCONSISTENT_MESSAGE,
                                                "Reply message contained file descriptors which I couldn't accept. "
                                                "Sorry.");
                if (ret)
                        *ret = vx_bus_message_ref(reply);
                return 1;
        case VX_BUS_MESSAGE_METHOD_ERROR:
                return vx_bus_error_copy(error, &reply->error);
        default:
                return -EIO;
        }
}

static int bus_call_internal(vx_bus *bus, vx_bus_message *_m, uint64_t usec, vx_bus_error *error,
                             vx_bus_message **reply) {
        OwnedBusMessage m{vx_bus_message_ref(_m)};
        if (int r = bus_ensure_running(bus); r < 0)
                return r;

        // Messages queued before the call went out cannot answer it, so the search begins behind
        // them.
        size_t i = bus->rqueue_size;
        // Sealed here because vx_bus_send() would seal with a time-out of 0, the default, and the
        // caller's usec would be lost.
        if (int r = bus_seal_message(bus, m.get(), usec); r < 0)
                return r;
        vx_bus_message *p = TAKE_PTR(m);
        int r = bus_remarshal_message(bus, &p);
        m.reset(p);
        if (r < 0)
                return r;
        uint64_t cookie;
        if (r = vx_bus_send(bus, m.get(), &cookie); r < 0)
                return r;

        usec_t timeout = m.get()->timeout_usec;
        // Fixed once, so unrelated traffic cannot stretch the wait. With a clock of 1000 and a
        // time-out of 500 the deadline is 1500, and a round that starts at 1200 waits for at most
        // 300.
        usec_t deadline = timeout == USEC_INFINITY ? USEC_INFINITY : usec_add(now(CLOCK_MONOTONIC), timeout);

        for (;;) {
                OwnedBusMessage incoming;
                r = rqueue_take_reply(bus, &i, cookie, incoming.put());
                if (r < 0)
                        return r;
                if (r > 0)
                        return call_reply(bus, incoming.get(), error, reply);

                // Reads as long as the socket delivers and looks through the queue after each
                // read; polling comes only when nothing is left. No handler runs in this loop.
                r = bus_socket_read_message(bus);
                if (r < 0) {
                        if (ERRNO_IS_DISCONNECT(r)) {
                                bus_enter_closing(bus);
                                return -ECONNRESET;
                        }
                        return r;
                }
                if (r > 0)
                        continue;

                usec_t left = USEC_INFINITY;
                if (deadline != USEC_INFINITY) {
                        usec_t n = now(CLOCK_MONOTONIC);
                        if (n >= deadline)
                                return -ETIMEDOUT;
                        left = deadline - n;
                }
                r = bus_poll(bus, true, left);
                // An interrupted poll is no failure: the loop goes round and works out the
                // remaining time again.
                if (r < 0 && !IN_SET(r, -EAGAIN, -EINTR))
                        return r;
                if (r == 0)
                        return -ETIMEDOUT;

                // The call itself may still sit in the write queue, wholly or in part. Waiting for
                // input alone would leave the peer without the request it has to answer.
                r = dispatch_wqueue(bus);
                if (r < 0) {
                        if (ERRNO_IS_DISCONNECT(r)) {
                                bus_enter_closing(bus);
                                return -ECONNRESET;
                        }
                        return r;
                }
        }
}

int vx_bus_call(vx_bus *bus, vx_bus_message *m, uint64_t usec, vx_bus_error *error, vx_bus_message **reply) {
        OwnedBusMessage hold{vx_bus_message_ref(m)};
        // assert_return() would leave error untouched, so this check logs the failed condition
        // itself and then fills error in.
        if (!m || m->header->type != VX_BUS_MESSAGE_METHOD_CALL || (m->header->flags & BUS_MESSAGE_NO_REPLY_EXPECTED)) {
                log_assert_failed_return("m && is a method call expecting a reply", PROJECT_FILE, __LINE__, __func__);
                return vx_bus_error_set_errno(error, -EINVAL);
        }
        // An error structure already in use must not be overwritten, so this failure shows only in
        // the return value.
        if (bus_error_is_dirty(error)) {
                log_assert_failed_return("!bus_error_is_dirty(error)", PROJECT_FILE, __LINE__, __func__);
                return -EINVAL;
        }
        if (bus)
                assert_return(bus = bus_resolve(bus), -ENOPKG);
        else
                assert_return(bus = m->bus, -ENOTCONN);
        if (bus_origin_changed(bus))
                return vx_bus_error_set_errno(error, -ECHILD);
        if (!bus_state_is_open(bus->state))
                return vx_bus_error_set_errno(error, -ENOTCONN);

        int r = bus_call_internal(bus, m, usec, error, reply);
        // An error answer from the peer has set error already. Local failures such as a time-out
        // get their errno put there, so callers can report both kinds the same way.
        if (r < 0 && !vx_bus_error_is_set(error))
                vx_bus_error_set_errno(error, r);
        return r;
}

// Registers the callback under the call's cookie before the message goes out. process_reply()
// later finds it by that cookie, process_timeout() by its deadline and process_closing() when the
// connection ends, so the callback also learns of a missing answer.
int vx_bus_call_async(vx_bus *bus, vx_bus_slot **slot, vx_bus_message *_m, vx_bus_message_handler_t callback,
                      void *userdata, uint64_t usec) {
        OwnedBusMessage m{vx_bus_message_ref(_m)};
        assert_return(m, -EINVAL);
        assert_return(m.get()->header->type == VX_BUS_MESSAGE_METHOD_CALL, -EINVAL);
        // The seal fixes the flags, so a sealed call has to fit already: with a callback it must
        // expect a reply, and without one it must carry the flag for none.
        assert_return(!m.get()->sealed || (!!callback == !(m.get()->header->flags & BUS_MESSAGE_NO_REPLY_EXPECTED)),
                      -EINVAL);
        if (bus)
                assert_return(bus = bus_resolve(bus), -ENOPKG);
        else
                assert_return(bus = m.get()->bus, -ENOTCONN);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        if (!bus_state_is_open(bus->state))
                return -ENOTCONN;

        // Without a function to call there is nothing to wait for: the reply is ignored, also when
        // the caller asked for a slot.
        if (!callback && !m.get()->sealed)
                m.get()->header->flags |= BUS_MESSAGE_NO_REPLY_EXPECTED;

        if (int r = ordered_hashmap_ensure_allocated(&bus->reply_callbacks, &uint64_hash_ops); r < 0)
                return r;
        if (int r = prioq_ensure_allocated(&bus->reply_callbacks_prioq, timeout_compare); r < 0)
                return r;

        if (int r = bus_seal_message(bus, m.get(), usec); r < 0)
                return r;
        vx_bus_message *p = TAKE_PTR(m);
        int r = bus_remarshal_message(bus, &p);
        m.reset(p);
        if (r < 0)
                return r;

        if (!callback) {
                if (r = vx_bus_send(bus, m.get(), nullptr); r < 0)
                        return r;
                // There is no registration to hand out, and the caller's variable must not keep an
                // old value.
                if (slot)
                        *slot = nullptr;
                return r;
        }

        OwnedBusSlot s{bus_slot_allocate(bus, !slot, BUS_REPLY_CALLBACK, sizeof(BusReplyCallback), userdata)};
        if (!s)
                return -ENOMEM;
        BusReplyCallback *c = &s.get()->reply_callback;
        c->callback = callback;
        c->prioq_idx = PRIOQ_IDX_NULL;
        c->cookie = BUS_MESSAGE_COOKIE(m.get());
        // The key points into the slot itself, so the entry has to be removed before the cookie
        // changes or the slot is freed. When there is no entry, the cookie is set to 0 to say so.
        if (r = ordered_hashmap_put(bus->reply_callbacks, &c->cookie, s.get()); r < 0) {
                c->cookie = 0;
                return r;
        }

        usec_t timeout = m.get()->timeout_usec;
        if (timeout == USEC_INFINITY)
                c->timeout_usec = 0;
        else if (IN_SET(bus->state, BUS_WATCH_BIND, BUS_OPENING, BUS_AUTHENTICATING))
                c->timeout_usec = timeout; // counted from when the connection is up
        else
                c->timeout_usec = usec_add(now(CLOCK_MONOTONIC), timeout);
        // A slot without a time-out stays out of the priority queue and waits until a reply comes
        // or the connection closes.
        if (c->timeout_usec != 0) {
                if (r = prioq_put(bus->reply_callbacks_prioq, s.get(), &c->prioq_idx); r < 0) {
                        c->timeout_usec = 0;
                        return r;
                }
                bus_events_changed(bus); // perhaps the earliest time-out now
        }

        // The message is sealed by now, so passing no cookie does not mark it as needing no reply.
        if (r = vx_bus_send(bus, m.get(), nullptr); r < 0)
                return r;
        if (slot)
                *slot = TAKE_PTR(s);
        else
                (void) TAKE_PTR(s); // the connection owns the floating slot
        return r;
}

// Running one registered callback with the connection's record of what is being dispatched.

static int run_slot_callback(vx_bus *bus, vx_bus_slot *slot, vx_bus_message_handler_t handler, vx_bus_message *m,
                             vx_bus_error *error) {
        // The handler may release the very slot it was called from. This reference keeps the slot
        // in place until the handler has returned, and it is the one dropped below.
        bus->current_slot = vx_bus_slot_ref(slot);
        bus->current_handler = handler;
        bus->current_userdata = slot->userdata;
        int r = handler(m, slot->userdata, error);
        bus->current_userdata = nullptr;
        bus->current_handler = nullptr;
        bus->current_slot = vx_bus_slot_unref(bus->current_slot);
        return r;
}

// Hands m to the reply callback of slot, whose registration ends with it. Hello's own outcome
// passes unchanged, so that its failure reaches the caller of processing.
static int dispatch_reply(vx_bus *bus, vx_bus_slot *_slot, vx_bus_message *m, bool hello) {
        // c lies inside the slot and is used up to the callback, during which others may drop
        // their references.
        OwnedBusSlot slot{vx_bus_slot_ref(_slot)};
        BusReplyCallback *c = &slot.get()->reply_callback;
        // Both registrations end before the callback runs, so whatever it does, the same call
        // cannot be dispatched a second time. The zeros mark that nothing is registered any more.
        if (c->timeout_usec != 0) {
                prioq_remove(bus->reply_callbacks_prioq, slot.get(), &c->prioq_idx);
                c->timeout_usec = 0;
        }
        if (c->cookie != 0) {
                ordered_hashmap_remove(bus->reply_callbacks, &c->cookie);
                c->cookie = 0;
        }

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        // A set current_message makes vx_bus_process() refuse to be entered from the callback. The
        // old value is put back because process_message() has set it already, while for time-outs
        // and closing it was NULL.
        vx_bus_message *saved = bus->current_message;
        bus->current_message = m;
        int r = run_slot_callback(bus, slot.get(), c->callback, m, &error);
        bus->current_message = saved;

        // The registration ended with its reply; a floating slot goes with it.
        bus_slot_disconnect(slot.get(), true);
        if (!hello)
                r = bus_maybe_reply_error(m, r, &error);
        return r;
}

// Hello is the first message sealed on a connection, and next_cookie() starts at 1. This must be
// asked before dispatch_reply(), which sets the slot's cookie to 0.
static bool slot_is_hello(vx_bus *bus, vx_bus_slot *slot) {
        return bus->state == BUS_HELLO && slot->reply_callback.cookie == 1;
}

// Builds an error that answers the call with this cookie, so that a callback sees a time-out or a
// closed connection in the same form as an error from the peer.
static int synthetic_reply(vx_bus *bus, uint64_t cookie, const char *name, const char *text, vx_bus_message **ret) {
        vx_bus_error e = {name, text, 0};
        OwnedBusMessage m;
        if (int r = bus_message_new_synthetic_error(bus, cookie, &e, m.put()); r < 0)
                return r;
        // Numbered as if it had just been read, so handlers that compare read_seq, such as
        // on_owner_lookup(), place it after everything received so far.
        m.get()->read_seq = ++bus->read_seq;
        if (int r = bus_seal_synthetic_message(bus, m.get()); r < 0)
                return r;
        *ret = TAKE_PTR(m);
        return 0;
}

static int process_timeout(vx_bus *bus) {
        // Handles one overdue call per step. The head has the earliest deadline, so if it is not
        // due, none is.
        auto slot = prioq_peek<vx_bus_slot>(bus->reply_callbacks_prioq);
        if (!slot || slot->reply_callback.timeout_usec > now(CLOCK_MONOTONIC))
                return 0;

        OwnedBusMessage m;
        if (int r = synthetic_reply(bus, slot->reply_callback.cookie, BUS_ERROR_NO_REPLY, "Method call timed out",
                                    m.put());
            r < 0)
                return r;
        bus_new_dispatch_serial(bus);
        return dispatch_reply(bus, slot, m.get(), slot_is_hello(bus, slot));
}

// Returns 0 for a reply that nobody waits for; it then passes through the later stages like other
// messages.
static int process_reply(vx_bus *bus, vx_bus_message *m) {
        if (!IN_SET(m->header->type, VX_BUS_MESSAGE_METHOD_RETURN, VX_BUS_MESSAGE_METHOD_ERROR))
                return 0;
        // Replies to other connections can arrive here, for instance on a monitor. Their
        // reply_cookie comes from the other side's numbering and might equal one of ours.
        if (m->destination && bus->unique_name && !streq(m->destination, bus->unique_name))
                return 0;
        auto slot = static_cast<vx_bus_slot *>(ordered_hashmap_get(bus->reply_callbacks, &m->reply_cookie));
        if (!slot)
                return 0;
        bool hello = slot_is_hello(bus, slot);

        OwnedBusMessage synthetic;
        // The callback must not get descriptors this connection does not accept, yet it has to
        // hear of an answer, or it would be left waiting for the time-out.
        if (m->n_fds > 0 && !bus->accept_fds) {
                // The error stands in for the received reply and carries its stamps.
                vx_bus_error e = {BUS_ERROR_INCONSISTENT_MESSAGE, "Reply message contained file descriptor", 0};
                if (int r = bus_message_new_synthetic_error(bus, slot->reply_callback.cookie, &e, synthetic.put());
                    r < 0)
                        return r;
                synthetic.get()->realtime_usec = m->realtime_usec;
                synthetic.get()->monotonic_usec = m->monotonic_usec;
                synthetic.get()->seqnum = m->seqnum;
                synthetic.get()->read_seq = m->read_seq;
                if (int r = bus_seal_synthetic_message(bus, synthetic.get()); r < 0)
                        return r;
        } else if (int r = vx_bus_message_rewind(m, true); r < 0)
                return r;

        return dispatch_reply(bus, slot, synthetic ? synthetic.get() : m, hello);
}

// Offers the message to the filters, newest first, until one returns non-zero or replying with its
// error does. A result of 0 lets the message go on to the match rules.
static int process_filter(vx_bus *bus, vx_bus_message *m) {
        do {
                bus->filters_changed = false;
                for (vx_bus_slot *s = bus->filters; s; s = s->filter_callback.filters_next) {
                        BusFilterCallback *f = &s->filter_callback;
                        // After a restart, the filters that had their turn in this dispatch are
                        // passed over. With three filters, if the first adds a fourth, the second
                        // walk runs the new one, skips the first and goes on with the others.
                        if (f->last_iteration == bus->dispatch_serial)
                                continue;
                        f->last_iteration = bus->dispatch_serial;
                        // An earlier handler may have read part of the message, so each one gets
                        // it from the start.
                        if (int r = vx_bus_message_rewind(m, true); r < 0)
                                return r;

                        // A filter may remove itself, and its slot must last until the checks
                        // behind the call are done.
                        OwnedBusSlot hold{vx_bus_slot_ref(s)};
                        vx_bus_error error = {};
                        BusErrorGuard error_guard{&error};
                        int r = run_slot_callback(bus, s, f->callback, m, &error);
                        r = bus_maybe_reply_error(m, r, &error);
                        if (r != 0)
                                return r;
                        // The list changed under the walk, so filters_next of this slot may no
                        // longer lead anywhere valid; begin again at the head.
                        if (bus->filters_changed)
                                break;
                }
        } while (bus->filters_changed);
        return 0;
}

static int process_match(vx_bus *bus, vx_bus_message *m) {
        do {
                // Cleared before the run rather than after it, or a change made by a handler
                // during the run would be lost.
                bus->matches_changed = false;
                if (int r = bus_match_run(bus, &bus->match_callbacks, m); r != 0)
                        return r;
        } while (bus->matches_changed);
        return 0;
}

// Answers the standard Peer interface for any object path, without a registration. It runs after
// filters and matches, so one of those can take such a call first.
static int process_builtin(vx_bus *bus, vx_bus_message *m) {
        if (bus->monitor || m->header->type != VX_BUS_MESSAGE_METHOD_CALL ||
            !streq_ptr(m->interface, "org.freedesktop.DBus.Peer"))
                return 0;
        // With no reply wanted there is nothing to do, and the call counts as handled so that it
        // does not reach the objects.
        if (m->header->flags & BUS_MESSAGE_NO_REPLY_EXPECTED)
                return 1;

        OwnedBusMessage reply;
        int r;
        if (streq_ptr(m->member, "Ping"))
                r = vx_bus_message_new_method_return(m, reply.put());
        else if (streq_ptr(m->member, "GetMachineId")) {
                vx_id128_t id;
                if (r = vx_id128_get_machine(&id); r < 0)
                        return r;
                char s[VX_ID128_STRING_MAX];
                r = vx_bus_message_new_method_return(m, reply.put());
                if (r >= 0)
                        r = vx_bus_message_append(reply.get(), "s", vx_id128_to_string(id, s));
        } else {
                // An unknown member is refused here too: for this interface the object tree is not
                // asked.
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                vx_bus_error_setf(&e, BUS_ERROR_UNKNOWN_METHOD, "Unknown method '%s' on interface '%s'.", m->member,
                                  m->interface);
                r = vx_bus_message_new_method_error(m, reply.put(), &e);
        }
        if (r < 0)
                return r;
        if (r = vx_bus_send(bus, reply.get(), nullptr); r < 0)
                return r;
        return 1;
}

// Stops messages with unwanted descriptors before filters, matches and objects can see them. Only
// a method call gets an error back, as nobody waits for an answer to the other types. Awaited
// replies do not come this far, since process_reply() deals with them.
static int process_fd_check(vx_bus *bus, vx_bus_message *m) {
        if (bus->monitor || m->n_fds == 0 || bus->accept_fds)
                return 0;
        if (m->header->type == VX_BUS_MESSAGE_METHOD_CALL)
                (void) vx_bus_reply_method_errorf(m, BUS_ERROR_INCONSISTENT_MESSAGE,
                                                  "Message contains file descriptors, which I cannot accept. Sorry.");
        return 1;
}

// Runs the stages in a fixed order. Replies come first, so an awaited answer goes to its callback
// alone; the descriptor check stands before the handlers that could receive the message; objects
// come last. A result of 0 tells process_running() that no stage took the message.
static int process_message(vx_bus *bus, vx_bus_message *m) {
        bus->current_message = m;
        // The new number has to be in place before the stages run, since process_filter() skips
        // the filters that carry the current one.
        bus_new_dispatch_serial(bus);
        LogContextRef context;
        if (log_context_enabled())
                context.reset(log_context_new_strv_consume(bus_message_make_log_fields(m)));
        log_message("Got", m, "  ");

        int r;
        if (bus->state == BUS_HELLO &&
            !(IN_SET(m->header->type, VX_BUS_MESSAGE_METHOD_RETURN, VX_BUS_MESSAGE_METHOD_ERROR) &&
              m->reply_cookie == 1))
                r = -EIO; // nothing but the answer to Hello may come first
        else if ((r = process_reply(bus, m)) == 0 && (r = process_fd_check(bus, m)) == 0 &&
                 (r = process_filter(bus, m)) == 0 && (r = process_match(bus, m)) == 0 &&
                 (r = process_builtin(bus, m)) == 0)
                r = bus_process_object(bus, m);

        // Reached after errors as well. If it stayed set, later calls of vx_bus_process() would be
        // refused with -EBUSY.
        bus->current_message = nullptr;
        return r;
}

static int process_running(vx_bus *bus, vx_bus_message **ret) {
        // The order sets what goes first: overdue calls, then waiting output, then trackers, and
        // only then new input. A step that did something returns, and the caller comes back for
        // the rest.
        if (int r = process_timeout(bus); r != 0)
                return r;
        if (int r = dispatch_wqueue(bus); r != 0)
                return r;
        if (bus->track_queue) {
                bus_track_dispatch(bus->track_queue);
                return 1;
        }

        // A message of many megabytes comes in over several calls, each of a few reads: an event loop
        // serves its other sources meanwhile instead of waiting for the sender.
        bool read = false;
        for (unsigned reads = 0; bus->rqueue_size == 0; reads++) {
                // No message is complete yet, but 1 asks the caller to come back soon instead of
                // waiting as if idle.
                if (reads >= BUS_READS_PER_PROCESS)
                        return 1;
                int r = bus_socket_read_message(bus);
                if (r < 0)
                        return r;
                // The socket has nothing more. If an earlier round read something, the result is
                // 1; if the very first read found nothing, it is 0 and the caller may wait.
                if (r == 0)
                        return read;
                read = true;
        }

        OwnedBusMessage m{vx_bus_message_ref(bus->rqueue[0])};
        // Taken out before dispatch, because a handler may make a synchronous call that reads more
        // messages into the same queue. The reference above keeps the message alive.
        rqueue_drop_one(bus, 0);
        if (int r = process_message(bus, m.get()); r != 0)
                return r;

        // With ret, a message no stage took goes to the caller, a method call included, and no
        // error is sent for it. It is rewound because handlers may have read from it.
        if (ret) {
                if (int r = vx_bus_message_rewind(m.get(), true); r < 0)
                        return r;
                *ret = TAKE_PTR(m);
                return 1;
        }
        // Nobody else will answer this call, so its sender gets an error now instead of waiting
        // for a time-out. Unclaimed messages of other types are just dropped.
        if (m.get()->header->type == VX_BUS_MESSAGE_METHOD_CALL) {
                log_debug("Unprocessed message call sender=%s object=%s interface=%s member=%s", na(m.get()->sender),
                          na(m.get()->path), na(m.get()->interface), na(m.get()->member));
                int r = vx_bus_reply_method_errorf(m.get(), BUS_ERROR_UNKNOWN_OBJECT, "Unknown object '%s'.",
                                                   m.get()->path);
                if (r < 0)
                        return r;
        }
        return 1;
}

// Ends the connection in several calls, one item each: first the waiting calls fail, then the
// trackers close, and only when none of either is left does the Disconnected signal go out.
// Handlers of that signal can therefore rely on their calls having been answered.
static int process_closing(vx_bus *bus, vx_bus_message **ret) {
        // The map keeps insertion order, so the oldest call fails first. dispatch_reply() takes it
        // out, which brings the next one to the front for the following step.
        if (auto slot = static_cast<vx_bus_slot *>(ordered_hashmap_first(bus->reply_callbacks))) {
                OwnedBusMessage m;
                if (int r = synthetic_reply(bus, slot->reply_callback.cookie, BUS_ERROR_NO_REPLY,
                                            "Connection terminated", m.put());
                    r < 0)
                        return r;
                bus_new_dispatch_serial(bus);
                // Passed as not being Hello even when it is, so its callback's result is treated
                // like that of other calls.
                return dispatch_reply(bus, slot, m.get(), false);
        }
        if (bus->tracks) {
                bus_track_close(bus->tracks);
                return 1;
        }

        OwnedBusMessage m;
        if (int r = vx_bus_message_new_signal(bus, m.put(), BUS_LOCAL_PATH, BUS_LOCAL_INTERFACE, "Disconnected"); r < 0)
                return r;
        if (int r = bus_message_set_sender_local(bus, m.get()); r < 0)
                return r;
        m.get()->read_seq = ++bus->read_seq;
        if (int r = bus_seal_synthetic_message(bus, m.get()); r < 0)
                return r;

        // Closing detaches the loop that the exit below must reach.
        OwnedEvent event{vx_event_ref(bus->event)};
        // Closed before the signal is dispatched, so the handlers are told of a connection that
        // has already ended.
        vx_bus_close(bus);

        bus->current_message = m.get();
        bus_new_dispatch_serial(bus);
        // Only filters and matches get this signal. It is no reply and no method call, so the
        // other stages have nothing to do with it.
        int r = process_filter(bus, m.get());
        if (r == 0)
                r = process_match(bus, m.get());
        bus->current_message = nullptr;
        // A handler that returns non-zero ends the step here: exit_pending stays unset, and the
        // message is not handed out.
        if (r != 0)
                return r;

        bus->exit_pending = true;
        if (bus->exit_on_disconnect && !bus->exit_done)
                bus_exit_now(bus, event.get());
        if (ret)
                *ret = TAKE_PTR(m);
        return 1;
}

// Does one step of work for the current state. 1 means that something was done and another call
// may find more, and 0 that the caller should wait first, for which vx_bus_wait() is made.
int vx_bus_process(vx_bus *bus, vx_bus_message **ret) {
        BUS_CHECK(bus);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        // From inside one of its own callbacks.
        assert_return(!bus->current_message, -EBUSY);

        // A handler may drop the last reference held outside, and the code behind it still uses
        // the connection.
        OwnedBus hold{vx_bus_ref(bus)};
        // Cleared first, so that errors and steps without a message leave NULL behind.
        if (ret)
                *ret = nullptr;
        // Whatever a step does (reading, writing, dispatching), the loop looks at the connection again.
        bus_events_changed(bus);
        int r;
        switch (bus->state) {
        case BUS_UNSET:
                return -ENOTCONN;
        case BUS_CLOSED:
                return -ECONNRESET;
        case BUS_CLOSING:
                return process_closing(bus, ret);
        case BUS_WATCH_BIND:
                r = bus_socket_process_watch_bind(bus);
                break;
        case BUS_OPENING:
                r = bus_socket_process_opening(bus);
                break;
        case BUS_AUTHENTICATING:
                r = bus_socket_process_authenticating(bus);
                break;
        case BUS_HELLO:
        case BUS_RUNNING:
                r = process_running(bus, ret);
                // Results from 0 up are final. Errors go on to the common check below, which tells
                // a lost peer from other failures.
                if (r >= 0)
                        return r;
                break;
        default:
                assert_not_reached();
        }

        // A broken connection is not the caller's failure: the closing steps take it from here.
        if (ERRNO_IS_DISCONNECT(r)) {
                bus_enter_closing(bus);
                return 1;
        }
        return r;
}

// The priority is ignored, so messages come in the order of the queue.
int vx_bus_process_priority(vx_bus *bus, int64_t, vx_bus_message **ret) {
        return vx_bus_process(bus, ret);
}

// Waiting.

int bus_poll(vx_bus *bus, bool need_more, uint64_t timeout_usec) {
        // The closing steps are due at once, whatever the descriptors say, so this counts as
        // ready.
        if (bus->state == BUS_CLOSING)
                return 1;
        if (!bus_state_is_open(bus->state))
                return -ENOTCONN;

        struct pollfd p[2] = {};
        size_t n = 1;
        // There is no socket to poll yet. The inotify descriptor tells when the awaited path
        // changes.
        if (bus->state == BUS_WATCH_BIND) {
                p[0] = {.fd = bus->inotify_fd, .events = POLLIN, .revents = 0};
        } else {
                int e = vx_bus_get_events(bus);
                if (e < 0)
                        return e;
                usec_t until = USEC_INFINITY;
                // A synchronous call needs input whatever the connection's usual events are. Its
                // caller keeps a deadline of its own, so the time-outs of other calls do not
                // shorten this wait.
                if (need_more)
                        e |= POLLIN;
                else {
                        uint64_t t;
                        int r = vx_bus_get_timeout(bus, &t);
                        if (r < 0)
                                return r;
                        if (r > 0 && t != USEC_INFINITY) {
                                usec_t nw = now(CLOCK_MONOTONIC);
                                // t is a point on the monotonic clock and poll wants a duration:
                                // 1500 at a clock of 1200 gives 300, and at 1600 it gives 0, which
                                // returns at once.
                                until = t > nw ? t - nw : 0;
                        }
                }
                timeout_usec = std::min<uint64_t>(timeout_usec, until);
                if (bus->output_fd == bus->input_fd)
                        p[0] = {.fd = bus->input_fd, .events = static_cast<short>(e), .revents = 0};
                else {
                        // With separate descriptors each is watched for its own direction only.
                        p[0] = {.fd = bus->input_fd, .events = static_cast<short>(e & POLLIN), .revents = 0};
                        p[1] = {.fd = bus->output_fd, .events = static_cast<short>(e & POLLOUT), .revents = 0};
                        n = 2;
                }
        }

        int r = ppoll_usec(p, n, timeout_usec);
        // ppoll_usec() counts ready descriptors, which may be 2; callers just need to know that
        // there is one.
        return r > 0 ? 1 : r;
}

int vx_bus_wait(vx_bus *bus, uint64_t timeout_usec) {
        BUS_CHECK(bus);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        if (bus->state == BUS_CLOSING)
                return 0;
        if (!bus_state_is_open(bus->state))
                return -ENOTCONN;
        // These messages have left the socket already, so it may not become readable again;
        // waiting on it could stall while there is work to do.
        if (bus->rqueue_size > 0)
                return 0;
        int r = bus_poll(bus, false, timeout_usec);
        // An interrupted wait counts as something to look at, so the caller goes back to
        // processing instead of failing.
        return IN_SET(r, -EAGAIN, -EINTR) ? 1 : r;
}

// Blocks until the write queue is empty, with no time limit. An empty queue means that the kernel
// took the bytes, not that the peer has read them.
int vx_bus_flush(vx_bus *bus) {
        BUS_CHECK(bus);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        if (bus->state == BUS_CLOSING)
                return 0;
        if (!bus_state_is_open(bus->state))
                return -ENOTCONN;
        // The socket is not there yet: nothing could ever be written.
        if (bus->state == BUS_WATCH_BIND)
                return -EUNATCH;

        // Messages queued during the handshake are not written before it is over. Getting there
        // may run handlers.
        if (int r = bus_ensure_running(bus); r < 0)
                return r;
        while (bus->wqueue_size > 0) {
                int r = dispatch_wqueue(bus);
                if (r < 0) {
                        if (ERRNO_IS_DISCONNECT(r)) {
                                bus_enter_closing(bus);
                                return -ECONNRESET;
                        }
                        return r;
                }
                if (bus->wqueue_size == 0)
                        break;
                r = bus_poll(bus, false, USEC_INFINITY);
                if (r < 0 && !IN_SET(r, -EAGAIN, -EINTR))
                        return r;
        }
        return 0;
}

// Registrations and queries.

int vx_bus_enqueue_for_read(vx_bus *bus, vx_bus_message *m) {
        BUS_CHECK(bus);
        assert_return(m, -EINVAL);
        // The read queue holds finished messages, and its readers rely on the header and cookie
        // that sealing fixes.
        assert_return(m->sealed, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        if (!bus_state_is_open(bus->state))
                return -ENOTCONN;
        // Room is made before anything changes, so on failure the message stays with the caller
        // and the queue is as it was.
        if (int r = bus_rqueue_make_room(bus); r < 0)
                return r;
        // Joins the end, behind what already waits. The queue has its own reference, and the
        // caller keeps the one it came with.
        bus->rqueue[bus->rqueue_size++] = bus_message_ref_queued(m, bus);
        return 0;
}

int vx_bus_add_filter(vx_bus *bus, vx_bus_slot **slot, vx_bus_message_handler_t callback, void *userdata) {
        BUS_CHECK(bus);
        assert_return(callback, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);

        vx_bus_slot *s = bus_slot_allocate(bus, !slot, BUS_FILTER_CALLBACK, sizeof(BusFilterCallback), userdata);
        if (!s)
                return -ENOMEM;
        s->filter_callback.callback = callback;
        // If a filter is running just now, process_filter() starts over, and the new filter at the
        // front still gets the current message.
        bus->filters_changed = true;
        s->filter_callback.filters_next = bus->filters;
        // The old head needs its backward link, so that a filter can later be taken out from the
        // middle of the list.
        if (bus->filters)
                bus->filters->filter_callback.filters_prev = s;
        bus->filters = s;
        // Without slot the caller gets no handle, and the filter belongs to the connection as a
        // floating slot.
        if (slot)
                *slot = s;
        return 0;
}

int vx_bus_can_send(vx_bus *bus, char type) {
        BUS_CHECK(bus);
        if (bus->state == BUS_UNSET)
                return -ENOTCONN;
        assert_return(!bus_origin_changed(bus), -ECHILD);
        // A monitor only listens, so no type can be sent.
        if (bus->monitor)
                return 0;
        // Descriptors are the one type that depends on the peer. A connection that does not accept
        // them says no at once; otherwise the handshake has to finish first, which may block.
        if (type == 'h') {
                if (!bus->accept_fds)
                        return 0;
                if (int r = bus_ensure_running(bus); r < 0)
                        return r;
                return bus->fds_negotiated;
        }
        return bus_type_is_valid(type);
}

int vx_bus_get_bus_id(vx_bus *bus, vx_id128_t *id) {
        BUS_CHECK(bus);
        assert_return(id, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);
        // The ID comes from the server during the handshake, so this may block until the
        // connection runs.
        if (int r = bus_ensure_running(bus); r < 0)
                return r;
        *id = bus->server_id;
        return 0;
}

// Counts the asynchronous calls that still await an answer; synchronous ones are not registered in
// this map. NULL and a connection that is not open give 0.
int vx_bus_pending_method_calls(vx_bus *bus) {
        if (!bus)
                return 0;
        assert_return(bus = bus_resolve(bus), -ENOPKG);
        if (!bus_state_is_open(bus->state))
                return 0;
        // Limited to INT_MAX, as a larger unsigned count could turn negative in the conversion and
        // read like an error.
        return static_cast<int>(std::min(ordered_hashmap_size(bus->reply_callbacks), static_cast<unsigned>(INT_MAX)));
}

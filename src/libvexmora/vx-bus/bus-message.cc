// The message object: reference counting, the constructors of the four kinds, header setters and
// getters, copying, rebuilding for another connection and the log fields.
#include "bus-message.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <initializer_list>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-internal.h"
#include "bus-signature.h"
#include "bus-type.h"
#include "fd-util.h"
#include "log.h"
#include "memory-util.h"
#include "string-util.h"
#include "strv.h"
#include "vx-bus-private.h"

// The record starts zeroed, so only fields whose empty state isn't zero, or which depend on the
// bus, are set here. The result carries one message reference and one bus reference, which
// vx_bus_message_unref gives back together. Returns NULL when memory runs out.
static vx_bus_message *message_new(vx_bus *bus, uint8_t type) {
        // One block holds the record and, right behind it, the header. The header therefore needs
        // no free of its own: message_free releases it separately only when header_owned is set,
        // which calloc leaves false here.
        auto m = static_cast<vx_bus_message *>(calloc(1, BUS_MESSAGE_RECORD_SIZE + sizeof(BusMessageHeader)));
        if (!m)
                return nullptr;

        m->n_ref = 1;
        m->header = reinterpret_cast<BusMessageHeader *>(reinterpret_cast<uint8_t *>(m) + BUS_MESSAGE_RECORD_SIZE);
        m->header->endian = BUS_LITTLE_ENDIAN;
        m->header->type = type;
        // The header takes the protocol version of the bus it is built for, which is why
        // bus_message_remarshal builds a new message for another connection instead of patching
        // the old one.
        m->header->version = bus->protocol_version;
        if (bus->allow_interactive_authorization)
                m->header->flags |= BUS_MESSAGE_ALLOW_INTERACTIVE_AUTHORIZATION;
        // Once the bus is in BUS_HELLO or BUS_RUNNING, the negotiated result decides. In any other
        // state file descriptors are provisionally allowed: an unnegotiated bus gives false when
        // running but true while still authenticating.
        m->fds_allowed = bus->fds_negotiated || (bus->state != BUS_HELLO && bus->state != BUS_RUNNING);
        // Zero would be a valid descriptor number, and message_free_part treats every memfd of 0
        // or more as one to close, so the zeroed value must be replaced.
        m->body.memfd = -EBADF;
        message_init_creds(m);
        m->bus = vx_bus_ref(bus);
        return m;
}

// One string field of a header, and the message's own pointer to where it is stored.
struct StringField {
        // The code also picks the wire type in message_append_fields: the path is written as an
        // object path 'o', every other field as a string 's'.
        uint64_t code;
        const char *value; // NULL: left out
        // Left untouched when value is NULL, so in a new message the matching getter keeps
        // returning NULL.
        const char **slot;
};

// Appends the fields that have a value, in order. Returns 0, -EINVAL for a text too long or -ENOMEM.
static int message_append_fields(vx_bus_message *m, std::initializer_list<StringField> fields) {
        for (const StringField &f : fields)
                if (f.value)
                        if (int r = message_append_field_string(
                                    m, f.code, f.code == BUS_MESSAGE_HEADER_PATH ? 'o' : 's', f.value, f.slot);
                            r < 0)
                                return r;
        return 0;
}

// Makes a bare message of the given type with no header fields. bus_message_remarshal uses it for
// returns and errors, where it adds the reply cookie and the fields itself.
int vx_bus_message_new(vx_bus *bus, vx_bus_message **m, uint8_t type) {
        assert_return(bus, -ENOTCONN);
        assert_return(bus = bus_resolve(bus), -ENOPKG);
        assert_return(bus->state != BUS_UNSET, -ENOTCONN);
        assert_return(m, -EINVAL);
        assert_return(type < _VX_BUS_MESSAGE_TYPE_MAX, -EINVAL);

        vx_bus_message *t = message_new(bus, type);
        if (!t)
                return -ENOMEM;
        *m = t;
        return 0;
}

// The destination may be NULL, which leaves the field out; the other three names must pass their
// checks. *m is written only on success, so on failure the caller's pointer is unchanged.
int vx_bus_message_new_signal_to(vx_bus *bus, vx_bus_message **m, const char *destination, const char *path,
                                 const char *interface, const char *member) {
        assert_return(bus, -ENOTCONN);
        assert_return(bus = bus_resolve(bus), -ENOPKG);
        assert_return(bus->state != BUS_UNSET, -ENOTCONN);
        assert_return(!destination || service_name_is_valid(destination), -EINVAL);
        assert_return(object_path_is_valid(path), -EINVAL);
        assert_return(interface_name_is_valid(interface), -EINVAL);
        assert_return(member_name_is_valid(member), -EINVAL);
        assert_return(m, -EINVAL);

        OwnedBusMessage t{message_new(bus, VX_BUS_MESSAGE_SIGNAL)};
        if (!t)
                return -ENOMEM;
        // A signal is never answered, so the flag is set on the message from the start.
        t->header->flags |= BUS_MESSAGE_NO_REPLY_EXPECTED;

        if (int r = message_append_fields(t.get(), {{BUS_MESSAGE_HEADER_PATH, path, &t->path},
                                                    {BUS_MESSAGE_HEADER_INTERFACE, interface, &t->interface},
                                                    {BUS_MESSAGE_HEADER_MEMBER, member, &t->member},
                                                    {BUS_MESSAGE_HEADER_DESTINATION, destination, &t->destination}});
            r < 0)
                return r;
        *m = TAKE_PTR(t);
        return 0;
}

int vx_bus_message_new_signal(vx_bus *bus, vx_bus_message **m, const char *path, const char *interface,
                              const char *member) {
        return vx_bus_message_new_signal_to(bus, m, nullptr, path, interface, member);
}

// Unlike a signal, a call may leave out its interface as well as its destination; NULL for either
// skips the field. No reply flag is set, so a new call expects a reply until
// vx_bus_message_set_expect_reply says otherwise.
int vx_bus_message_new_method_call(vx_bus *bus, vx_bus_message **m, const char *destination, const char *path,
                                   const char *interface, const char *member) {
        assert_return(bus, -ENOTCONN);
        assert_return(bus = bus_resolve(bus), -ENOPKG);
        assert_return(bus->state != BUS_UNSET, -ENOTCONN);
        assert_return(!destination || service_name_is_valid(destination), -EINVAL);
        assert_return(object_path_is_valid(path), -EINVAL);
        assert_return(!interface || interface_name_is_valid(interface), -EINVAL);
        assert_return(member_name_is_valid(member), -EINVAL);
        assert_return(m, -EINVAL);

        OwnedBusMessage t{message_new(bus, VX_BUS_MESSAGE_METHOD_CALL)};
        if (!t)
                return -ENOMEM;

        if (int r = message_append_fields(t.get(), {{BUS_MESSAGE_HEADER_PATH, path, &t->path},
                                                    {BUS_MESSAGE_HEADER_MEMBER, member, &t->member},
                                                    {BUS_MESSAGE_HEADER_INTERFACE, interface, &t->interface},
                                                    {BUS_MESSAGE_HEADER_DESTINATION, destination, &t->destination}});
            r < 0)
                return r;
        *m = TAKE_PTR(t);
        return 0;
}

// Shared start of returns and errors. It links the reply to the call through the call's cookie and
// addresses it to the call's sender. An error's name and text are added afterwards by
// message_add_error.
static int message_new_reply(vx_bus_message *call, uint8_t type, vx_bus_message **m) {
        assert_return(call, -EINVAL);
        assert_return(call->sealed, -EPERM);
        assert_return(call->header->type == VX_BUS_MESSAGE_METHOD_CALL, -EINVAL);
        assert_return(call->bus->state != BUS_UNSET, -ENOTCONN);
        assert_return(m, -EINVAL);

        uint64_t cookie = BUS_MESSAGE_COOKIE(call);
        // A cookie of 0 means the call has none, so a reply could not be matched to it.
        if (cookie == 0)
                return -EOPNOTSUPP;

        OwnedBusMessage t{message_new(call->bus, type)};
        if (!t)
                return -ENOMEM;
        t->header->flags |= BUS_MESSAGE_NO_REPLY_EXPECTED;
        t->reply_cookie = cookie;
        if (int r = message_append_reply_cookie(t.get(), t->reply_cookie); r < 0)
                return r;
        // If the call has no sender, the value is NULL and the reply simply carries no destination
        // field.
        if (int r = message_append_fields(t.get(), {{BUS_MESSAGE_HEADER_DESTINATION, call->sender, &t->destination}});
            r < 0)
                return r;

        // The caller may have said it wants no answer. The reply is still built, but marked, so
        // the code that replies needs no special case for such calls.
        t->reply_suppressed = call->header->flags & BUS_MESSAGE_NO_REPLY_EXPECTED;
        // message_free does not release this pointer, so the reply only borrows the signature.
        t->reply_signature = call->reply_signature;
        // A reply to a call with secret contents is treated as secret too, so its body is also
        // erased when it is freed.
        t->sensitive = call->sensitive;
        *m = TAKE_PTR(t);
        return 0;
}

int vx_bus_message_new_method_return(vx_bus_message *call, vx_bus_message **m) {
        return message_new_reply(call, VX_BUS_MESSAGE_METHOD_RETURN, m);
}

// The error's name becomes the ERROR_NAME field and its text the first body string; the message's
// own error record borrows both.
static int message_add_error(vx_bus_message *t, const vx_bus_error *e) {
        if (int r = message_append_fields(t, {{BUS_MESSAGE_HEADER_ERROR_NAME, e->name, &t->error.name}}); r < 0)
                return r;
        if (e->message) {
                const void *stored;
                if (int r = message_append_basic(t, 's', e->message, &stored); r < 0)
                        return r;
                t->error.message = static_cast<const char *>(stored);
        }
        // A negative value marks strings that the error record does not own: they live in the
        // message's header and body and go away with them.
        t->error.need_free = -1;
        return 0;
}

// The error must be set, or the result is -EINVAL. The reply is built in t first, so if adding the
// error fails the half-made message is released and *m stays as it was.
int vx_bus_message_new_method_error(vx_bus_message *call, vx_bus_message **m, const vx_bus_error *e) {
        assert_return(vx_bus_error_is_set(e) > 0, -EINVAL);
        // Checked here because message_new_reply is handed the address inside t, not m, and so
        // cannot catch a NULL m itself.
        assert_return(m, -EINVAL);

        OwnedBusMessage t;
        if (int r = message_new_reply(call, VX_BUS_MESSAGE_METHOD_ERROR, t.put()); r < 0)
                return r;
        if (int r = message_add_error(t.get(), e); r < 0)
                return r;
        *m = TAKE_PTR(t);
        return 0;
}

// Formats into a temporary error and passes it on. The guard can free that error on return because
// the message has stored its own copies of the name and text by then.
int vx_bus_message_new_method_errorf(vx_bus_message *call, vx_bus_message **m, const char *name, const char *format,
                                     ...) {
        assert_return(name, -EINVAL);
        assert_return(m, -EINVAL);

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        va_list ap;
        va_start(ap, format);
        vx_bus_error_setfv(&error, name, format, ap);
        va_end(ap);
        // The result of the formatting call is not used; an error left without a name is turned
        // down by the check in vx_bus_message_new_method_error.
        int r = vx_bus_message_new_method_error(call, m, &error);
        return r;
}

// An error already set in p wins and the number is ignored; the number is turned into an error
// only when p is unset. A handler can thus pass both its return value and its error record without
// choosing between them.
int vx_bus_message_new_method_errno(vx_bus_message *call, vx_bus_message **m, int error, const vx_bus_error *p) {
        if (vx_bus_error_is_set(p) > 0)
                return vx_bus_message_new_method_error(call, m, p);

        vx_bus_error berror = {};
        BusErrorGuard berror_guard{&berror};
        vx_bus_error_set_errno(&berror, error);
        int r = vx_bus_message_new_method_error(call, m, &berror);
        return r;
}

int vx_bus_message_new_method_errnof(vx_bus_message *call, vx_bus_message **m, int error, const char *format, ...) {
        vx_bus_error berror = {};
        BusErrorGuard berror_guard{&berror};
        va_list ap;
        va_start(ap, format);
        vx_bus_error_set_errnofv(&berror, error, format, ap);
        va_end(ap);
        int r = vx_bus_message_new_method_error(call, m, &berror);
        return r;
}

// An error for the call `cookie` that wants no reply, up to its reply cookie: the caller adds the fields
// that follow and the error.
static int message_new_error_for_cookie(vx_bus *bus, uint64_t cookie, const vx_bus_error *e, vx_bus_message **ret) {
        assert_se(bus);
        assert_se(vx_bus_error_is_set(e) > 0);

        OwnedBusMessage t{message_new(bus, VX_BUS_MESSAGE_METHOD_ERROR)};
        if (!t)
                return -ENOMEM;
        t->header->flags |= BUS_MESSAGE_NO_REPLY_EXPECTED;
        t->reply_cookie = cookie;
        if (int r = message_append_reply_cookie(t.get(), cookie); r < 0)
                return r;
        *ret = TAKE_PTR(t);
        return 0;
}

// Builds an error that appears to come from the bus driver and is addressed to this connection
// itself, so it can be handled like one that was received. If the bus has no unique name yet, the
// destination is left out.
int bus_message_new_synthetic_error(vx_bus *bus, uint64_t cookie, const vx_bus_error *e, vx_bus_message **ret) {
        assert_se(ret);
        OwnedBusMessage t;
        if (int r = message_new_error_for_cookie(bus, cookie, e, t.put()); r < 0)
                return r;
        if (int r = message_append_fields(t.get(),
                                          {{BUS_MESSAGE_HEADER_DESTINATION, bus->unique_name, &t->destination}});
            r < 0)
                return r;
        if (int r = message_add_error(t.get(), e); r < 0)
                return r;
        // This sets only the sender pointer and the credentials. No SENDER field is appended to
        // the header.
        bus_message_set_sender_driver(bus, t.get());
        *ret = TAKE_PTR(t);
        return 0;
}

// Differs from bus_message_new_synthetic_error in carrying neither destination nor sender; a
// caller that needs a destination can add it with vx_bus_message_set_destination before sealing.
int bus_message_new_error_to_cookie(vx_bus *bus, uint64_t cookie, const vx_bus_error *e, vx_bus_message **ret) {
        assert_se(ret);
        OwnedBusMessage t;
        if (int r = message_new_error_for_cookie(bus, cookie, e, t.put()); r < 0)
                return r;
        if (int r = message_add_error(t.get(), e); r < 0)
                return r;
        *ret = TAKE_PTR(t);
        return 0;
}

// A part is released in one of three ways: a memfd with its mapping, a bare mapping the part owns,
// or plain memory. The sensitive and sealed flags are read from the message, so the record must
// still be intact when this runs.
static void message_free_part(vx_bus_message *m, BusBodyPart *part) {
        if (part->memfd >= 0) {
                // A sealed memfd may not be written; an unsealed one is still ours to erase.
                if (m->sensitive && !m->sealed && part->data && part->size > 0)
                        explicit_bzero_safe(part->data, part->size);
                close_and_munmap(part->memfd, part->mmap_begin, part->mapped);
        } else if (part->owns_mapping)
                assert_se(munmap(part->mmap_begin, part->mapped) >= 0);
        else {
                // A zero_fill part holds only padding zeros, so there is nothing secret to erase
                // and its data may be shared memory that must not be written.
                if (m->sensitive && part->data && part->size > 0 && !part->zero_fill)
                        explicit_bzero_safe(part->data, part->size);
                // Data the part merely points to is left for its owner to free.
                if (part->owns_data)
                        free(part->data);
        }
        // The first part is embedded in the message record and goes with it; only later parts were
        // allocated on their own.
        if (part != &m->body)
                free(part);
}

// Clearing the pointers makes a second call harmless, since free accepts NULL.
static void message_free_container(BusMessageContainer *c) {
        free(c->signature);
        free(c->peeked_contents);
        c->signature = c->peeked_contents = nullptr;
}

// Runs only when both n_ref and n_queued have reached zero. It does not touch the bus: the two
// unref functions have settled that reference already.
void message_free(vx_bus_message *m) {
        assert_se(m);

        // With n_parts at 0 the embedded body was never used and is skipped. The next pointer is
        // read before each part is released, because the part holding it may be freed.
        for (BusBodyPart *part = m->n_parts > 0 ? &m->body : nullptr, *next; part; part = next) {
                next = part->next;
                message_free_part(m, part);
        }
        m->body_end = m->cached_part = nullptr;

        if (m->header_owned)
                free(m->header);
        // Descriptors are closed only if the message took them over; otherwise they and the array
        // belong to someone else.
        if (m->fds_owned) {
                close_many(m->fds, m->n_fds);
                free(m->fds);
        }
        // Short vectors live in the record itself, and passing that inline array to free would
        // corrupt the heap.
        if (m->iovec != m->iovec_inline)
                free(m->iovec);

        for (size_t i = 0; i < m->n_containers; i++)
                message_free_container(&m->containers[i]);
        free(m->containers);
        message_free_container(&m->top_container);

        bus_creds_done(&m->creds);
        free(m);
}

vx_bus_message *vx_bus_message_ref(vx_bus_message *m) {
        if (!m)
                return nullptr;
        // A message whose last reference is gone may not come back.
        assert_se(m->n_ref > 0 || m->n_queued > 0);
        // Each ordinary reference also holds one on the bus, so m->bus stays valid while n_ref is
        // above zero. A message held only by a queue may be referenced again here, and then takes
        // a bus reference anew.
        m->n_ref++;
        if (m->bus)
                vx_bus_ref(m->bus);
        return m;
}

vx_bus_message *vx_bus_message_unref(vx_bus_message *m) {
        if (!m)
                return nullptr;
        assert_se(m->n_ref > 0);
        // The bus reference goes first, while n_ref still counts this one. If that frees the bus
        // and its queues drop their hold on this message, the record survives until the next
        // statement.
        if (m->bus)
                vx_bus_unref(m->bus);
        // A queued message outlives its last ordinary reference. With n_ref 1 and n_queued 1, this
        // call leaves 0 and 1 and returns; bus_message_unref_queued then brings both to 0 and
        // frees it.
        if (--m->n_ref > 0 || m->n_queued > 0)
                return nullptr;
        m->bus = nullptr;
        message_free(m);
        return nullptr;
}

// Lets a bus hold a message in its own queue without the message holding the bus in turn; an
// ordinary reference would form a cycle that keeps both alive. Release it with
// bus_message_unref_queued and the same bus.
vx_bus_message *bus_message_ref_queued(vx_bus_message *m, vx_bus *bus) {
        if (!m)
                return nullptr;
        // A message belonging to another bus forms no such cycle and needs that bus kept alive, so
        // it gets an ordinary reference.
        if (bus != m->bus)
                return vx_bus_message_ref(m);
        assert_se(m->n_ref > 0 || m->n_queued > 0);
        m->n_queued++;
        return m;
}

vx_bus_message *bus_message_unref_queued(vx_bus_message *m, vx_bus *bus) {
        if (!m)
                return nullptr;
        // Must take the same branch as when the message was queued, or the wrong counter is
        // lowered. That holds as long as m->bus does not change in between.
        if (bus != m->bus)
                return vx_bus_message_unref(m);
        assert_se(m->n_queued > 0);
        if (--m->n_queued > 0 || m->n_ref > 0)
                return nullptr;
        m->bus = nullptr;
        message_free(m);
        return nullptr;
}

// Works once per message: fields are only appended, never replaced, so a second destination would
// put the field in the header twice. It gives -EEXIST, and a sealed message gives -EPERM.
int vx_bus_message_set_destination(vx_bus_message *m, const char *destination) {
        assert_return(m, -EINVAL);
        assert_return(destination, -EINVAL);
        assert_return(service_name_is_valid(destination), -EINVAL);
        assert_return(!m->sealed, -EPERM);
        assert_return(!m->destination, -EEXIST);
        return message_append_fields(m, {{BUS_MESSAGE_HEADER_DESTINATION, destination, &m->destination}});
}

int vx_bus_message_set_sender(vx_bus_message *m, const char *sender) {
        assert_return(m, -EINVAL);
        assert_return(sender, -EINVAL);
        assert_return(service_name_is_valid(sender), -EINVAL);
        assert_return(!m->sealed, -EPERM);
        assert_return(!m->sender, -EEXIST);
        return message_append_fields(m, {{BUS_MESSAGE_HEADER_SENDER, sender, &m->sender}});
}

static void set_flag(vx_bus_message *m, uint8_t flag, bool b) {
        if (b)
                m->header->flags |= flag;
        else
                m->header->flags &= ~flag;
}

int vx_bus_message_set_expect_reply(vx_bus_message *m, int b) {
        assert_return(m, -EINVAL);
        assert_return(!m->sealed, -EPERM);
        assert_return(m->header->type == VX_BUS_MESSAGE_METHOD_CALL, -EPERM);
        // The header flags for replies and auto start are stored as negatives, hence the
        // inversion: b = 0 sets the bit, b = 1 clears it.
        set_flag(m, BUS_MESSAGE_NO_REPLY_EXPECTED, !b);
        return 0;
}

int vx_bus_message_set_auto_start(vx_bus_message *m, int b) {
        assert_return(m, -EINVAL);
        assert_return(!m->sealed, -EPERM);
        set_flag(m, BUS_MESSAGE_NO_AUTO_START, !b);
        return 0;
}

int vx_bus_message_set_allow_interactive_authorization(vx_bus_message *m, int b) {
        assert_return(m, -EINVAL);
        assert_return(!m->sealed, -EPERM);
        set_flag(m, BUS_MESSAGE_ALLOW_INTERACTIVE_AUTHORIZATION, b);
        return 0;
}

int vx_bus_message_set_priority(vx_bus_message *m, int64_t) {
        static bool warned = false;
        assert_return(m, -EINVAL);
        assert_return(!m->sealed, -EPERM);
        if (!warned) {
                log_debug("vx_bus_message_set_priority() is deprecated and does nothing.");
                warned = true;
        }
        return 0;
}

// One-way, and allowed on a sealed message too. The flag takes effect when the body is freed, and
// message_new_reply passes it on to replies.
int vx_bus_message_sensitive(vx_bus_message *m) {
        assert_return(m, -EINVAL);
        m->sensitive = true;
        return 0;
}

// The name must outlive the message, since it is stored without a copy; both callers pass
// constants.
static void set_sender_constant(vx_bus *bus, vx_bus_message *m, const char *name) {
        assert_se(bus);
        assert_se(m);
        m->sender = name;
        // The record never frees its unique name: messages own what it points at.
        m->creds.unique_name = const_cast<char *>(name);
        // Only credentials the bus asked for are marked present. If it asked for none of these,
        // the mask stays 0 and vx_bus_message_get_creds returns NULL although the name is filled
        // in.
        m->creds.mask |= bus->creds_mask & BUS_CREDS_MASK_ALWAYS;
}

int bus_message_set_sender_local(vx_bus *bus, vx_bus_message *m) {
        set_sender_constant(bus, m, BUS_LOCAL_SENDER);
        m->creds.well_known_names_local = true;
        return 0;
}

int bus_message_set_sender_driver(vx_bus *bus, vx_bus_message *m) {
        set_sender_constant(bus, m, BUS_DRIVER_NAME);
        m->creds.well_known_names_driver = true;
        return 0;
}

int vx_bus_message_get_type(vx_bus_message *m, uint8_t *type) {
        assert_return(m, -EINVAL);
        assert_return(type, -EINVAL);
        *type = m->header->type;
        return 0;
}

int vx_bus_message_get_cookie(vx_bus_message *m, uint64_t *cookie) {
        assert_return(m, -EINVAL);
        assert_return(cookie, -EINVAL);
        uint64_t c = BUS_MESSAGE_COOKIE(m);
        if (c == 0)
                return -ENODATA;
        *cookie = c;
        return 0;
}

// For values where 0 means "not set". These give -ENODATA and leave *ret as it was.
static int get_nonzero(vx_bus_message *m, uint64_t value, uint64_t *ret) {
        assert_return(m, -EINVAL);
        assert_return(ret, -EINVAL);
        if (value == 0)
                return -ENODATA;
        *ret = value;
        return 0;
}

int vx_bus_message_get_reply_cookie(vx_bus_message *m, uint64_t *cookie) {
        // The value is read before get_nonzero can check m, so a NULL message has to be handled
        // here; it still ends as -EINVAL.
        return get_nonzero(m, m ? m->reply_cookie : 0, cookie);
}
int vx_bus_message_get_monotonic_usec(vx_bus_message *m, uint64_t *usec) {
        return get_nonzero(m, m ? m->monotonic_usec : 0, usec);
}
int vx_bus_message_get_realtime_usec(vx_bus_message *m, uint64_t *usec) {
        return get_nonzero(m, m ? m->realtime_usec : 0, usec);
}
int vx_bus_message_get_seqnum(vx_bus_message *m, uint64_t *seqnum) {
        return get_nonzero(m, m ? m->seqnum : 0, seqnum);
}

int vx_bus_message_get_priority(vx_bus_message *m, int64_t *priority) {
        static bool warned = false;
        assert_return(m, -EINVAL);
        assert_return(priority, -EINVAL);
        if (!warned) {
                log_debug("vx_bus_message_get_priority() is deprecated and always returns 0.");
                warned = true;
        }
        *priority = 0;
        return 0;
}

int vx_bus_message_get_expect_reply(vx_bus_message *m) {
        assert_return(m, -EINVAL);
        // The type is tested as well because a message other than a call may lack the flag, such
        // as a bare one from vx_bus_message_new.
        return m->header->type == VX_BUS_MESSAGE_METHOD_CALL && !(m->header->flags & BUS_MESSAGE_NO_REPLY_EXPECTED);
}

int vx_bus_message_get_auto_start(vx_bus_message *m) {
        assert_return(m, -EINVAL);
        return !(m->header->flags & BUS_MESSAGE_NO_AUTO_START);
}

int vx_bus_message_get_allow_interactive_authorization(vx_bus_message *m) {
        assert_return(m, -EINVAL);
        return m->header->type == VX_BUS_MESSAGE_METHOD_CALL &&
               (m->header->flags & BUS_MESSAGE_ALLOW_INTERACTIVE_AUTHORIZATION);
}

const char *vx_bus_message_get_path(vx_bus_message *m) {
        return m ? m->path : nullptr;
}
const char *vx_bus_message_get_interface(vx_bus_message *m) {
        return m ? m->interface : nullptr;
}
const char *vx_bus_message_get_member(vx_bus_message *m) {
        return m ? m->member : nullptr;
}
const char *vx_bus_message_get_destination(vx_bus_message *m) {
        return m ? m->destination : nullptr;
}
const char *vx_bus_message_get_sender(vx_bus_message *m) {
        return m ? m->sender : nullptr;
}

// The result points into the message and is valid only as long as the caller keeps the message.
const vx_bus_error *vx_bus_message_get_error(vx_bus_message *m) {
        if (!m || !m->error.name)
                return nullptr;
        return &m->error;
}

int vx_bus_message_get_errno(vx_bus_message *m) {
        // Positive, unlike the other getters, because the function's normal results are positive
        // error numbers and 0 for a message that is no error.
        assert_return(m, EINVAL);
        if (m->header->type != VX_BUS_MESSAGE_METHOD_ERROR)
                return 0;
        return vx_bus_error_get_errno(&m->error);
}

vx_bus *vx_bus_message_get_bus(vx_bus_message *m) {
        return m ? m->bus : nullptr;
}

vx_bus_creds *vx_bus_message_get_creds(vx_bus_message *m) {
        if (!m || m->creds.mask == 0)
                return nullptr;
        return &m->creds;
}

// A NULL interface or member matches anything. A given one must be present and equal, so a call
// sent without an interface does not match a request for a specific one.
static int message_is(vx_bus_message *m, uint8_t type, const char *interface, const char *member) {
        assert_return(m, -EINVAL);
        if (m->header->type != type)
                return 0;
        if (interface && !streq_ptr(m->interface, interface))
                return 0;
        if (member && !streq_ptr(m->member, member))
                return 0;
        return 1;
}

int vx_bus_message_is_signal(vx_bus_message *m, const char *interface, const char *member) {
        return message_is(m, VX_BUS_MESSAGE_SIGNAL, interface, member);
}

int vx_bus_message_is_method_call(vx_bus_message *m, const char *interface, const char *member) {
        return message_is(m, VX_BUS_MESSAGE_METHOD_CALL, interface, member);
}

int vx_bus_message_is_method_error(vx_bus_message *m, const char *name) {
        assert_return(m, -EINVAL);
        if (m->header->type != VX_BUS_MESSAGE_METHOD_ERROR)
                return 0;
        return !name || streq_ptr(m->error.name, name);
}

// Copies from the source's current read position and moves it forward. Returns 1 if something was
// copied, 0 if nothing was left. After a failure, m may hold part of the data or an open
// container, and the source may be left inside one.
int vx_bus_message_copy(vx_bus_message *m, vx_bus_message *source, int all) {
        assert_return(m, -EINVAL);
        assert_return(source, -EINVAL);
        assert_return(!m->sealed, -EPERM);
        assert_return(source->sealed, -EPERM);

        bool done_something = false;
        for (;;) {
                char type;
                const char *contents;
                int r = vx_bus_message_peek_type(source, &type, &contents);
                if (r < 0)
                        return r;
                // Zero means the end of the current container, or of the whole body at the
                // outermost level. This is what ends the recursive call below.
                if (r == 0)
                        break;
                done_something = true;

                if (bus_type_is_container(type)) {
                        // The peeked contents are overwritten by the next peek inside.
                        OwnedStr c{strdup(contents)};
                        if (!c)
                                return -ENOMEM;
                        if (r = vx_bus_message_enter_container(source, type, c.get()); r < 0)
                                return r;
                        if (r = vx_bus_message_open_container(m, type, c.get()); r < 0)
                                return r;
                        // The inner call always copies everything, even if the outer one wants a
                        // single value, since a container counts as one value. For an array
                        // holding 1 and 2 it copies both; for an empty one it returns 0, and the
                        // array is still opened and closed, which keeps its type.
                        if (r = vx_bus_message_copy(m, source, true); r < 0)
                                return r;
                        if (r = vx_bus_message_close_container(m); r < 0)
                                return r;
                        if (r = vx_bus_message_exit_container(source); r < 0)
                                return r;
                } else {
                        union {
                                uint8_t u8;
                                uint16_t u16;
                                uint32_t u32;
                                uint64_t u64;
                                int i;
                                const char *s;
                        } basic;
                        if (r = vx_bus_message_read_basic(source, type, &basic); r < 0)
                                return r;
                        // The peek has just reported a value of this type, so running out of data
                        // here would be an internal error.
                        assert_se(r > 0);
                        // Reading a string yields a pointer to it, and appending expects that
                        // pointer itself. For numbers, appending expects the address of the value,
                        // so the union is passed.
                        const void *p = (type == 's' || type == 'o' || type == 'g') ? static_cast<const void *>(basic.s)
                                                                                    : &basic;
                        if (r = vx_bus_message_append_basic(m, type, p); r < 0)
                                return r;
                }
                // Without all, one complete value is enough: from a string followed by an array,
                // only the string is copied.
                if (!all)
                        break;
        }
        return done_something;
}

// Rebuilds a sealed message for the given bus, keeping its cookie. On success the caller's
// reference to the old message is swapped for one to the new. On failure *m still holds the old
// message, though its read position may have moved.
int bus_message_remarshal(vx_bus *bus, vx_bus_message **m) {
        assert_se(bus);
        assert_se(m && *m);
        vx_bus_message *old = *m;
        OwnedBusMessage n;
        int r;

        switch (old->header->type) {
        case VX_BUS_MESSAGE_METHOD_CALL:
                r = vx_bus_message_new_method_call(bus, n.put(), old->destination, old->path, old->interface,
                                                   old->member);
                break;
        case VX_BUS_MESSAGE_SIGNAL:
                r = vx_bus_message_new_signal(bus, n.put(), old->path, old->interface, old->member);
                break;
        case VX_BUS_MESSAGE_METHOD_RETURN:
        case VX_BUS_MESSAGE_METHOD_ERROR:
                // message_new_reply cannot be used here, as it needs the original call; only the
                // cookie of that call is known.
                r = vx_bus_message_new(bus, n.put(), old->header->type);
                if (r < 0)
                        return r;
                n->reply_cookie = old->reply_cookie;
                if (r = message_append_reply_cookie(n.get(), n->reply_cookie); r < 0)
                        return r;
                if (old->header->type == VX_BUS_MESSAGE_METHOD_ERROR && old->error.name) {
                        if (r = message_append_fields(
                                    n.get(), {{BUS_MESSAGE_HEADER_ERROR_NAME, old->error.name, &n->error.name}});
                            r < 0)
                                return r;
                        n->error.need_free = -1;
                }
                break;
        default:
                return -EINVAL;
        }
        if (r < 0)
                return r;

        // What the constructor did not carry over.
        if (r = message_append_fields(
                    n.get(),
                    {{BUS_MESSAGE_HEADER_DESTINATION, n->destination ? nullptr : old->destination, &n->destination},
                     {BUS_MESSAGE_HEADER_SENDER, n->sender ? nullptr : old->sender, &n->sender}});
            r < 0)
                return r;
        // Added with OR so that flags set by the constructor stay. Interactive authorization is
        // not taken from the old message: message_new has set it from the new bus.
        n->header->flags |= old->header->flags & (BUS_MESSAGE_NO_REPLY_EXPECTED | BUS_MESSAGE_NO_AUTO_START);

        // Copying starts at the read position, and the old message may have been partly read, so
        // it goes back to the very beginning first.
        if (r = vx_bus_message_rewind(old, true); r < 0)
                return r;
        if (r = vx_bus_message_copy(n.get(), old, true); r < 0)
                return r;

        uint64_t timeout = old->timeout_usec;
        // A call that expects a reply but has no timeout of its own gets the default of the new
        // bus. Other messages keep 0.
        if (timeout == 0 && vx_bus_message_get_expect_reply(old) > 0)
                if (r = vx_bus_get_method_call_timeout(bus, &timeout); r < 0)
                        return r;
        // Sealing comes after the fields and body, as neither can be added later, and before the
        // error text is read back from the new body.
        if (r = vx_bus_message_seal(n.get(), BUS_MESSAGE_COOKIE(old), timeout); r < 0)
                return r;

        // The error text is the new body's first string, as in a received error.
        if (n->header->type == VX_BUS_MESSAGE_METHOD_ERROR && old->error.message)
                (void) vx_bus_message_read_basic(n.get(), 's', &n->error.message);
        // Only now is the old message no longer needed: its strings were used up to the line
        // before, and the new message has its own copies.
        vx_bus_message_unref(old);
        *m = TAKE_PTR(n);
        return 0;
}

static const char *message_type_name(uint8_t t) {
        static const char *const names[] = {nullptr, "method_call", "method_return", "error", "signal"};
        // Type 0 also gives NULL, through the first table entry, so the log field is left out for
        // it; type 4 gives "signal".
        return t < _VX_BUS_MESSAGE_TYPE_MAX ? names[t] : nullptr;
}

// Best effort: failed allocations are ignored, so the list may lack entries or be NULL. The caller
// owns the list and must free it.
char **bus_message_make_log_fields(vx_bus_message *m) {
        char **l = nullptr;
        auto add = [&l](const char *key, const char *value) {
                if (value)
                        (void) strv_extendf(&l, "%s=%s", key, value);
        };

        add("DBUS_MESSAGE_TYPE", message_type_name(m->header->type));
        add("DBUS_SENDER", m->sender);
        add("DBUS_DESTINATION", m->destination);
        add("DBUS_PATH", m->path);
        add("DBUS_INTERFACE", m->interface);
        add("DBUS_MEMBER", m->member);
        (void) strv_extendf(&l, "DBUS_MESSAGE_COOKIE=%" PRIu64, BUS_MESSAGE_COOKIE(m));
        // A reply cookie of 0 means the message answers nothing, so it is skipped. The message's
        // own cookie is logged even when it is 0.
        if (m->reply_cookie != 0)
                (void) strv_extendf(&l, "DBUS_MESSAGE_REPLY_COOKIE=%" PRIu64, m->reply_cookie);
        add("DBUS_SIGNATURE", m->top_container.signature);
        add("DBUS_ERROR_NAME", m->error.name);
        add("DBUS_ERROR_MESSAGE", m->error.message);
        return l;
}

// One-call operations of clients and services: method calls, signals, replies, remote properties
// and signal subscriptions.
#include <stdlib.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bus-control.h"
#include "bus-creds.h"
#include "bus-error.h"
#include "bus-internal.h"
#include "bus-message.h"
#include "bus-signature.h"
#include "bus-type.h"
#include "log.h"
#include "string-util.h"
#include "vx-bus-private.h"

// The checks of a call that fill error too.
#define BUS_ERROR_CHECK(expr, r, error)                                                                                \
        do {                                                                                                           \
                if (_unlikely_(!(expr))) {                                                                             \
                        log_assert_failed_return(#expr, PROJECT_FILE, __LINE__, __func__);                             \
                        return vx_bus_error_set_errno(error, r);                                                       \
                }                                                                                                      \
        } while (false)

// Expands to several statements, so it can't be the body of an unbraced if. Functions without an
// error parameter use it and return the bare errno: -ECHILD when the bus's origin changed,
// -ENOTCONN when it isn't open.
#define BUS_CHECK_OPEN(bus)                                                                                            \
        BUS_CHECK(bus);                                                                                                \
        assert_return(!bus_origin_changed(bus), -ECHILD);                                                              \
        assert_return(bus_state_is_open(bus->state), -ENOTCONN)

// The second check assigns the resolved bus back to the argument, so callers must pass a plain
// variable, and everything after the macro works on the resolved connection. The order matters:
// the origin and state checks dereference what bus_resolve returned. Each failure fills error as
// well as returning the code.
#define BUS_ERROR_CHECK_OPEN(bus, error)                                                                               \
        BUS_ERROR_CHECK(bus, -EINVAL, error);                                                                          \
        BUS_ERROR_CHECK(bus = bus_resolve(bus), -ENOPKG, error);                                                       \
        BUS_ERROR_CHECK(!bus_origin_changed(bus), -ECHILD, error);                                                     \
        BUS_ERROR_CHECK(bus_state_is_open(bus->state), -ENOTCONN, error)

// Sends m on the connection it was created for, which is how the reply functions below send
// without naming a bus. A message without a bus gives -EINVAL.
int vx_bus_message_send(vx_bus_message *m) {
        assert_return(m, -EINVAL);
        assert_return(m->bus, -EINVAL);
        assert_return(!bus_origin_changed(m->bus), -ECHILD);
        return vx_bus_send(m->bus, m, nullptr);
}

// Null or empty types mean a message without a body: ap isn't touched and 0 is returned, so
// callers may pass no signature at all.
static int append_values(vx_bus_message *m, const char *types, va_list ap) {
        if (isempty(types))
                return 0;
        return vx_bus_message_appendv(m, types, ap);
}

// Builds the call, appends the arguments and waits in vx_bus_call for the answer. ap is used up
// here, so a caller must not read from it again, only end it with va_end.
int vx_bus_call_methodv(vx_bus *bus, const char *destination, const char *path, const char *interface,
                        const char *member, vx_bus_error *error, vx_bus_message **reply, const char *types,
                        va_list ap) {
        BUS_ERROR_CHECK_OPEN(bus, error);

        OwnedBusMessage m;
        int r = vx_bus_message_new_method_call(bus, m.put(), destination, path, interface, member);
        // Arguments are appended only when the message exists. Failures of either step meet in the
        // one check below, which turns them into error, because nothing has reached the wire yet
        // that could have filled it.
        if (r >= 0)
                r = append_values(m.get(), types, ap);
        if (r < 0)
                return vx_bus_error_set_errno(error, r);
        // vx_bus_call gets error and reply directly, so a failure from the remote side reaches the
        // caller through the same error as the local ones above.
        return vx_bus_call(bus, m.get(), 0, error, reply);
}

int vx_bus_call_method(vx_bus *bus, const char *destination, const char *path, const char *interface,
                       const char *member, vx_bus_error *error, vx_bus_message **reply, const char *types, ...) {
        va_list ap;
        va_start(ap, types);
        int r = vx_bus_call_methodv(bus, destination, path, interface, member, error, reply, types, ap);
        va_end(ap);
        return r;
}

// Same building steps as the waiting call, but with no error parameter: local failures come back
// only as a negative errno, and the outcome of the call itself goes to callback.
int vx_bus_call_method_asyncv(vx_bus *bus, vx_bus_slot **slot, const char *destination, const char *path,
                              const char *interface, const char *member, vx_bus_message_handler_t callback,
                              void *userdata, const char *types, va_list ap) {
        BUS_CHECK_OPEN(bus);

        OwnedBusMessage m;
        if (int r = vx_bus_message_new_method_call(bus, m.put(), destination, path, interface, member); r < 0)
                return r;
        if (int r = append_values(m.get(), types, ap); r < 0)
                return r;
        return vx_bus_call_async(bus, slot, m.get(), callback, userdata, 0);
}

int vx_bus_call_method_async(vx_bus *bus, vx_bus_slot **slot, const char *destination, const char *path,
                             const char *interface, const char *member, vx_bus_message_handler_t callback,
                             void *userdata, const char *types, ...) {
        va_list ap;
        va_start(ap, types);
        int r = vx_bus_call_method_asyncv(bus, slot, destination, path, interface, member, callback, userdata, types,
                                          ap);
        va_end(ap);
        return r;
}

// All four signal functions end here. The broadcast variants pass a null destination, while a
// given destination addresses the signal to one peer.
int vx_bus_emit_signal_tov(vx_bus *bus, const char *destination, const char *path, const char *interface,
                           const char *member, const char *types, va_list ap) {
        BUS_CHECK_OPEN(bus);

        OwnedBusMessage m;
        if (int r = vx_bus_message_new_signal_to(bus, m.put(), destination, path, interface, member); r < 0)
                return r;
        // A failure here leaves before vx_bus_send, so a signal with half of its arguments is
        // never emitted.
        if (int r = append_values(m.get(), types, ap); r < 0)
                return r;
        return vx_bus_send(bus, m.get(), nullptr);
}

int vx_bus_emit_signal_to(vx_bus *bus, const char *destination, const char *path, const char *interface,
                          const char *member, const char *types, ...) {
        va_list ap;
        va_start(ap, types);
        int r = vx_bus_emit_signal_tov(bus, destination, path, interface, member, types, ap);
        va_end(ap);
        return r;
}

int vx_bus_emit_signalv(vx_bus *bus, const char *path, const char *interface, const char *member, const char *types,
                        va_list ap) {
        // A null destination makes the signal a broadcast.
        return vx_bus_emit_signal_tov(bus, nullptr, path, interface, member, types, ap);
}

int vx_bus_emit_signal(vx_bus *bus, const char *path, const char *interface, const char *member, const char *types,
                       ...) {
        va_list ap;
        va_start(ap, types);
        int r = vx_bus_emit_signal_tov(bus, nullptr, path, interface, member, types, ap);
        va_end(ap);
        return r;
}

// Replies.

#define REPLY_CHECK(call)                                                                                              \
        assert_return(call, -EINVAL);                                                                                  \
        assert_return(call->sealed, -EPERM);                                                                           \
        assert_return(call->header->type == VX_BUS_MESSAGE_METHOD_CALL, -EINVAL)

// Kept apart from REPLY_CHECK because vx_bus_reply_method_error checks its error argument between
// the two. It dereferences call, so REPLY_CHECK has to come first.
#define REPLY_CHECK_BUS(call)                                                                                          \
        assert_return(call->bus, -EINVAL);                                                                             \
        assert_return(!bus_origin_changed(call->bus), -ECHILD);                                                        \
        assert_return(bus_state_is_open(call->bus->state), -ENOTCONN)

static bool expects_no_reply(vx_bus_message *call) {
        // The flag sits in the header of the call itself, set by its sender. The reply functions
        // treat it as success and return 0 without building a message, so 0 doesn't prove that
        // something was sent.
        return call->header->flags & BUS_MESSAGE_NO_REPLY_EXPECTED;
}

// Answers call with a method return holding the given values. The call must be sealed, or the
// result is -EPERM, and must be a method call, or it is -EINVAL; signals and replies can't be
// answered.
int vx_bus_reply_method_returnv(vx_bus_message *call, const char *types, va_list ap) {
        REPLY_CHECK(call);
        REPLY_CHECK_BUS(call);
        if (expects_no_reply(call))
                return 0;

        OwnedBusMessage m;
        if (int r = vx_bus_message_new_method_return(call, m.put()); r < 0)
                return r;
        if (int r = append_values(m.get(), types, ap); r < 0)
                return r;
        // The reply was created from call and is sent on the bus stored in it, so no connection
        // has to be passed in.
        return vx_bus_message_send(m.get());
}

int vx_bus_reply_method_return(vx_bus_message *call, const char *types, ...) {
        va_list ap;
        va_start(ap, types);
        int r = vx_bus_reply_method_returnv(call, types, ap);
        va_end(ap);
        return r;
}

// The other error replies all end here, after they have made a vx_bus_error out of an errno or a
// format string.
int vx_bus_reply_method_error(vx_bus_message *call, const vx_bus_error *e) {
        REPLY_CHECK(call);
        // Tested before the no-reply flag, so an unset error gives -EINVAL even when the caller of
        // the method wants no answer.
        assert_return(vx_bus_error_is_set(e), -EINVAL);
        REPLY_CHECK_BUS(call);
        if (expects_no_reply(call))
                return 0;

        OwnedBusMessage m;
        if (int r = vx_bus_message_new_method_error(call, m.put(), e); r < 0)
                return r;
        return vx_bus_message_send(m.get());
}

// An error already set in e wins and the errno is then ignored. A handler can thus pass on both
// its return code and its error, and the errno matters only when e is null or unset.
int vx_bus_reply_method_errno(vx_bus_message *call, int error, const vx_bus_error *e) {
        REPLY_CHECK(call);
        REPLY_CHECK_BUS(call);
        // vx_bus_reply_method_error tests the flag again, but leaving here avoids preparing an
        // error that nobody will receive.
        if (expects_no_reply(call))
                return 0;
        if (vx_bus_error_is_set(e))
                return vx_bus_reply_method_error(call, e);

        vx_bus_error t = {};
        // The guard frees what t holds on leaving the function. The reply is built and sent before
        // that, so t stays valid for as long as it is needed.
        BusErrorGuard t_guard{&t};
        // The result is ignored on purpose: this function returns the negative errno it stored, as
        // its use in the return statements above shows, and not a sign of whether storing worked.
        vx_bus_error_set_errno(&t, error);
        int r = vx_bus_reply_method_error(call, &t);
        return r;
}

// Formats name and message into a temporary error and sends that. ap is read only when a reply is
// wanted.
int vx_bus_reply_method_errorfv(vx_bus_message *call, const char *name, const char *format, va_list ap) {
        REPLY_CHECK(call);
        REPLY_CHECK_BUS(call);
        if (expects_no_reply(call))
                return 0;

        vx_bus_error t = {};
        BusErrorGuard t_guard{&t};
        vx_bus_error_setfv(&t, name, format, ap);
        int r = vx_bus_reply_method_error(call, &t);
        return r;
}

int vx_bus_reply_method_errorf(vx_bus_message *call, const char *name, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = vx_bus_reply_method_errorfv(call, name, format, ap);
        va_end(ap);
        return r;
}

// Like the variant with a name, except that the error's name is derived from the errno and the
// format supplies just the message text.
int vx_bus_reply_method_errnofv(vx_bus_message *call, int error, const char *format, va_list ap) {
        REPLY_CHECK(call);
        REPLY_CHECK_BUS(call);
        if (expects_no_reply(call))
                return 0;

        vx_bus_error t = {};
        BusErrorGuard t_guard{&t};
        vx_bus_error_set_errnofv(&t, error, format, ap);
        int r = vx_bus_reply_method_error(call, &t);
        return r;
}

int vx_bus_reply_method_errnof(vx_bus_message *call, int error, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = vx_bus_reply_method_errnofv(call, error, format, ap);
        va_end(ap);
        return r;
}

// Remote properties.

static bool single_complete_type(const char *t) {
        // A variant holds exactly one complete type, so "s" and "as" pass while "ss", which is two
        // types, does not. The property functions that take a signature check it before sending
        // anything.
        return signature_is_single(t, false);
}

// Also replaces bus with the resolved connection. A null or empty interface is allowed, but the
// member must be a valid name. The functions put their own argument checks between this and
// PROPERTY_CHECK_TAIL, so a bad argument is reported as -EINVAL before the state of the connection
// is looked at.
#define PROPERTY_CHECK(bus, interface, member, error)                                                                  \
        BUS_ERROR_CHECK(bus, -EINVAL, error);                                                                          \
        BUS_ERROR_CHECK(bus = bus_resolve(bus), -ENOPKG, error);                                                       \
        BUS_ERROR_CHECK(isempty(interface) || interface_name_is_valid(interface), -EINVAL, error);                     \
        BUS_ERROR_CHECK(member_name_is_valid(member), -EINVAL, error)

// Must follow PROPERTY_CHECK, since it dereferences the bus that was resolved there.
#define PROPERTY_CHECK_TAIL(bus, error)                                                                                \
        BUS_ERROR_CHECK(!bus_origin_changed(bus), -ECHILD, error);                                                     \
        BUS_ERROR_CHECK(bus_state_is_open(bus->state), -ENOTCONN, error)

// Get takes the interface and the property name as two strings, hence "ss". A null interface is
// sent as an empty string, because an argument of type s can't be absent. Errors of the call are
// already in error when this returns, so callers pass r on unchanged.
static int property_get_call(vx_bus *bus, const char *destination, const char *path, const char *interface,
                             const char *member, vx_bus_error *error, vx_bus_message **reply) {
        return vx_bus_call_method(bus, destination, path, "org.freedesktop.DBus.Properties", "Get", error, reply, "ss",
                                  strempty(interface), member);
}

// Hands the whole reply to the caller, already positioned inside the variant: the next read yields
// the property's value, not the variant around it. The caller owns *reply, which is written only
// on success.
int vx_bus_get_property(vx_bus *bus, const char *destination, const char *path, const char *interface,
                        const char *member, vx_bus_error *error, vx_bus_message **reply, const char *type) {
        PROPERTY_CHECK(bus, interface, member, error);
        BUS_ERROR_CHECK(reply, -EINVAL, error);
        BUS_ERROR_CHECK(single_complete_type(type), -EINVAL, error);
        PROPERTY_CHECK_TAIL(bus, error);

        OwnedBusMessage rep;
        if (int r = property_get_call(bus, destination, path, interface, member, error, rep.put()); r < 0)
                return r;
        // Entering with the expected type is also the type check: asking for "u" when the property
        // holds a string fails here. This failure is a local one, so error has to be filled here.
        if (int r = vx_bus_message_enter_container(rep.get(), 'v', type); r < 0)
                return vx_bus_error_set_errno(error, r);
        *reply = TAKE_PTR(rep);
        return 0;
}

// For basic types that can be copied straight into caller memory. ptr must point to storage of the
// size that type needs, since nothing here can check it.
int vx_bus_get_property_trivial(vx_bus *bus, const char *destination, const char *path, const char *interface,
                                const char *member, vx_bus_error *error, char type, void *ptr) {
        PROPERTY_CHECK(bus, interface, member, error);
        BUS_ERROR_CHECK(bus_type_is_trivial(type), -EINVAL, error);
        BUS_ERROR_CHECK(ptr, -EINVAL, error);
        PROPERTY_CHECK_TAIL(bus, error);

        OwnedBusMessage rep;
        if (int r = property_get_call(bus, destination, path, interface, member, error, rep.put()); r < 0)
                return r;
        // The variant's content signature has to be a terminated string, so the single type
        // character becomes one: 'u' gives "u".
        const char contents[2] = {type, 0};
        int r = vx_bus_message_enter_container(rep.get(), 'v', contents);
        if (r >= 0)
                r = vx_bus_message_read_basic(rep.get(), type, ptr);
        if (r < 0)
                return vx_bus_error_set_errno(error, r);
        return 0;
}

// Reads a property of type s and returns a copy that the caller must free. *ret is left alone on
// failure.
int vx_bus_get_property_string(vx_bus *bus, const char *destination, const char *path, const char *interface,
                               const char *member, vx_bus_error *error, char **ret) {
        PROPERTY_CHECK(bus, interface, member, error);
        BUS_ERROR_CHECK(ret, -EINVAL, error);
        PROPERTY_CHECK_TAIL(bus, error);

        OwnedBusMessage rep;
        if (int r = property_get_call(bus, destination, path, interface, member, error, rep.put()); r < 0)
                return r;
        const char *s;
        int r = vx_bus_message_enter_container(rep.get(), 'v', "s");
        if (r >= 0)
                r = vx_bus_message_read_basic(rep.get(), 's', &s);
        if (r < 0)
                return vx_bus_error_set_errno(error, r);
        // s points into the reply, which is released when rep goes out of scope, so the string has
        // to be duplicated before returning.
        char *copy = strdup(s);
        if (!copy)
                return vx_bus_error_set_errno(error, -ENOMEM);
        *ret = copy;
        return 0;
}

// Returns an array of strings that the caller owns and frees, read from the variant in the reply.
int vx_bus_get_property_strv(vx_bus *bus, const char *destination, const char *path, const char *interface,
                             const char *member, vx_bus_error *error, char ***ret) {
        PROPERTY_CHECK(bus, interface, member, error);
        BUS_ERROR_CHECK(ret, -EINVAL, error);
        PROPERTY_CHECK_TAIL(bus, error);

        OwnedBusMessage rep;
        if (int r = property_get_call(bus, destination, path, interface, member, error, rep.put()); r < 0)
                return r;
        // No content type is given here, unlike in the other getters, so it is left to
        // vx_bus_message_read_strv to reject a value that it can't read as a list of strings.
        int r = vx_bus_message_enter_container(rep.get(), 'v', nullptr);
        if (r >= 0)
                r = vx_bus_message_read_strv(rep.get(), ret);
        if (r < 0)
                return vx_bus_error_set_errno(error, r);
        return 0;
}

// Sends Set with the interface, the property name and the value wrapped in a variant, then waits
// for the answer, whose content is dropped. With type "s" the body has the signature "ssv".
int vx_bus_set_propertyv(vx_bus *bus, const char *destination, const char *path, const char *interface,
                         const char *member, vx_bus_error *error, const char *type, va_list ap) {
        PROPERTY_CHECK(bus, interface, member, error);
        BUS_ERROR_CHECK(single_complete_type(type), -EINVAL, error);
        PROPERTY_CHECK_TAIL(bus, error);

        OwnedBusMessage m;
        int r = vx_bus_message_new_method_call(bus, m.put(), destination, path, "org.freedesktop.DBus.Properties",
                                               "Set");
        if (r >= 0)
                r = vx_bus_message_append(m.get(), "ss", strempty(interface), member);
        // The value is appended between opening and closing the variant, and the container must be
        // closed before the message is sent. After the first failure r stays negative, so the
        // remaining steps are skipped and the check at the end reports that first error.
        if (r >= 0)
                r = vx_bus_message_open_container(m.get(), 'v', type);
        if (r >= 0)
                r = vx_bus_message_appendv(m.get(), type, ap);
        if (r >= 0)
                r = vx_bus_message_close_container(m.get());
        if (r < 0)
                return vx_bus_error_set_errno(error, r);
        return vx_bus_call(bus, m.get(), 0, error, nullptr);
}

int vx_bus_set_property(vx_bus *bus, const char *destination, const char *path, const char *interface,
                        const char *member, vx_bus_error *error, const char *type, ...) {
        va_list ap;
        va_start(ap, type);
        int r = vx_bus_set_propertyv(bus, destination, path, interface, member, error, type, ap);
        va_end(ap);
        return r;
}

// Who sent a call.

#define SENDER_CHECK(call, ...)                                                                                        \
        assert_return(call, -EINVAL);                                                                                  \
        assert_return(call->sealed, -EPERM);                                                                           \
        assert_return(call->bus, -EINVAL);                                                                             \
        assert_return(!bus_origin_changed(call->bus), -ECHILD);                                                        \
        __VA_ARGS__;                                                                                                   \
        if (!bus_state_is_open(call->bus->state))                                                                      \
        return -ENOTCONN

// Takes the credentials from the message when they suffice and otherwise asks the bus. On success
// the caller owns a reference in *ret.
int vx_bus_query_sender_creds(vx_bus_message *call, uint64_t mask, vx_bus_creds **ret) {
        // The test of ret runs before the state check, so a null ret gives -EINVAL even on a
        // closed connection.
        SENDER_CHECK(call, assert_return(ret, -EINVAL));

        vx_bus_creds *c = vx_bus_message_get_creds(call);
        // AUGMENT is a request about how to gather data, not a field that credentials can hold, so
        // it must not count when comparing masks.
        uint64_t wanted = mask & ~VX_BUS_CREDS_AUGMENT;
        // Every wanted bit has to be there. If UID and EUID are asked for and the message carries
        // only UID, this fails and the full mask is queried below, with nothing merged from c.
        if (wanted == 0 || (c && (vx_bus_creds_get_mask(c) & wanted) == wanted)) {
                *ret = vx_bus_creds_ref(c);
                return 0;
        }
        const char *sender = vx_bus_message_get_sender(call);
        // A lookup by name needs both a sender and a broker to ask. Without either, as on a direct
        // connection between two peers, the credentials of the connection's other end are used.
        if (sender && call->bus->bus_client)
                return bus_get_name_creds_full(call->bus, sender, mask, /* of_sender= */ true, ret);
        return vx_bus_get_owner_creds(call->bus, mask, ret);
}

// Returns 1 when the sender may act with privilege, 0 when not and a negative errno when that
// can't be determined. Callers must test for more than 0, since an error is non-zero too. A
// negative capability skips the capability test and decides by user ID alone.
int vx_bus_query_sender_privilege(vx_bus_message *call, int capability) {
        SENDER_CHECK(call);

        OwnedBusCreds creds;
        bool check_uid = true;
        if (capability >= 0) {
                if (int r = vx_bus_query_sender_creds(
                            call, VX_BUS_CREDS_UID | VX_BUS_CREDS_EUID | VX_BUS_CREDS_EFFECTIVE_CAPS, creds.put());
                    r < 0)
                        return r;
                // Augmented capabilities were not delivered with the message or by the bus but
                // gathered afterwards, so they are refused as a basis for this decision.
                assert_return((vx_bus_creds_get_augmented_mask(creds.get()) & VX_BUS_CREDS_EFFECTIVE_CAPS) == 0,
                              -EPERM);
                // Three outcomes: positive means the sender has the capability, 0 that it is known
                // to lack it, negative that its capabilities are unknown.
                int r = vx_bus_creds_has_effective_cap(creds.get(), capability);
                if (r > 0)
                        return 1;
                // When this process runs as root and the sender is known to lack the capability, a
                // matching user ID must not make up for it: a root process stripped of the
                // capability gets 0. With unknown capabilities, or when not running as root, the
                // user ID still decides.
                check_uid = !(r == 0 && getuid() == 0);
        } else if (int r = vx_bus_query_sender_creds(call, VX_BUS_CREDS_UID | VX_BUS_CREDS_EUID, creds.put()); r < 0)
                return r;
        if (!check_uid)
                return 0;

        // The same rule for the IDs: an augmented UID or EUID ends in -EPERM instead of a
        // decision.
        assert_return((vx_bus_creds_get_augmented_mask(creds.get()) & (VX_BUS_CREDS_UID | VX_BUS_CREDS_EUID)) == 0,
                      -EPERM);
        uid_t sender_uid;
        // The effective UID is preferred and the real one is the fallback. With neither known the
        // answer is 0, so missing data never grants privilege.
        if (vx_bus_creds_get_euid(creds.get(), &sender_uid) < 0 && vx_bus_creds_get_uid(creds.get(), &sender_uid) < 0)
                return 0;
        uid_t our_uid = getuid();
        // A service running as 1000 accepts senders 1000 and 0 and refuses 1001. A service running
        // as 0 accepts just 0, through the first comparison.
        return sender_uid == our_uid || (our_uid != 0 && sender_uid == 0);
}

// Signal subscriptions.

#define MATCH_SIGNAL_CHECK(bus, sender, path, interface, member)                                                       \
        BUS_CHECK(bus);                                                                                                \
        assert_return(!bus_origin_changed(bus), -ECHILD);                                                              \
        assert_return(!sender || service_name_is_valid(sender), -EINVAL);                                              \
        assert_return(!path || object_path_is_valid(path), -EINVAL);                                                   \
        assert_return(!interface || interface_name_is_valid(interface), -EINVAL);                                      \
        assert_return(!member || member_name_is_valid(member), -EINVAL)

// Valid names and paths hold no quote, so the values go in as they are. NULL when memory runs out.
static char *signal_match(const char *sender, const char *path, const char *interface, const char *member) {
        // The rule grows part by part, and null filters are left out, which makes the match wider.
        // Sender org.example.A and member Changed give
        // type='signal',sender='org.example.A',member='Changed'. If strdup fails, the loop does
        // nothing and the null is returned.
        OwnedStr rule{strdup("type='signal'")};
        const struct {
                const char *key, *value;
        } parts[] = {{"sender", sender}, {"path", path}, {"interface", interface}, {"member", member}};
        for (const auto &p : parts)
                if (rule && p.value && !strextend(inout(rule), ",", p.key, "='", p.value, "'"))
                        return nullptr;
        return TAKE_PTR(rule);
}

int vx_bus_match_signal(vx_bus *bus, vx_bus_slot **slot, const char *sender, const char *path, const char *interface,
                        const char *member, vx_bus_message_handler_t callback, void *userdata) {
        // Checking the values first is what lets signal_match put them between quotes without
        // escaping. Unlike the calls above, no open connection is demanded here.
        MATCH_SIGNAL_CHECK(bus, sender, path, interface, member);
        OwnedStr rule{signal_match(sender, path, interface, member)};
        if (!rule)
                return -ENOMEM;
        // rule is freed on return, after vx_bus_add_match has finished with it.
        return vx_bus_add_match(bus, slot, rule.get(), callback, userdata);
}

// Builds the same rule as the waiting variant, but hands over install_callback as well, for the
// outcome of installing the match. Both callbacks get the same userdata, so it has to suit either
// of them.
int vx_bus_match_signal_async(vx_bus *bus, vx_bus_slot **slot, const char *sender, const char *path,
                              const char *interface, const char *member, vx_bus_message_handler_t callback,
                              vx_bus_message_handler_t install_callback, void *userdata) {
        MATCH_SIGNAL_CHECK(bus, sender, path, interface, member);
        OwnedStr rule{signal_match(sender, path, interface, member)};
        if (!rule)
                return -ENOMEM;
        return vx_bus_add_match_async(bus, slot, rule.get(), callback, install_callback, userdata);
}

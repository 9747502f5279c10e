// The calls a server connection receives: dispatching them to their callbacks, checked against the
// interface definitions, the generic methods every server answers itself, and the replies, further
// replies and errors that answer a call.
#include <stdarg.h>
#include <stdlib.h>

#include <algorithm>
#include <span>

#include "alloc-util.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"
#include "varlink-idl-internal.h"
#include "varlink-internal.h"

// Takes the message in v->current through the connection's states: varlink_dispatch_method()
// parses it, enters a processing state, checks the parameters and runs the callback, which answers
// through reply, notify or error on the same connection. These check the state, build and queue
// the message, and move the state on only when the answer is final. An answer given while the
// callback runs leaves the cleanup to the dispatcher; a call left unanswered becomes pending and
// is finished by a later answer. validate_call() leaves the method's definition in current_method,
// against which replies are checked. A one-way call is in none of the states that admit an answer.
static bool varlink_state_answers(VarlinkState s) {
        return IN_SET(s, VARLINK_PROCESSING_METHOD, VARLINK_PROCESSING_METHOD_MORE, VARLINK_PENDING_METHOD,
                      VARLINK_PENDING_METHOD_MORE);
}

// For log texts only: m stays null if the lookup sets nothing, and "n/a" then keeps a null pointer
// out of the %s.
static const char *current_method_name(vx_varlink *v) {
        const char *m = nullptr;
        (void) vx_varlink_get_current_method(v, &m);
        return m ?: "n/a";
}

// ---- Answers ----

// The state once the final answer is queued: a held call is done, a running one processed.
static void varlink_answered(vx_varlink *v) {
        // A pending call outlived its dispatcher, so nobody else would release the message and
        // this is the place to do it. While the callback still runs, varlink_dispatch_method() is
        // further up the stack with a method name that points into v->current, so only the state
        // changes here and the dispatcher clears the message at its end.
        if (IN_SET(v->state, VARLINK_PENDING_METHOD, VARLINK_PENDING_METHOD_MORE)) {
                varlink_clear_current(v);
                varlink_set_state(v, VARLINK_IDLE_SERVER);
        } else
                varlink_set_state(v, VARLINK_PROCESSED_METHOD);
}

// Sanitized parameters and the message holding them, with "continues" or "error" when given.
static int build_answer(vx_varlink *v, vx_json_variant *parameters, const char *error_id, bool continues,
                        vx_json_variant **ret_parameters, vx_json_variant **ret_message) {
        // A reference of its own, because sanitizing works on p in place and may exchange it; the
        // caller's variant and pointer stay as they were.
        OwnedJsonVariant p{vx_json_variant_ref(parameters)};
        if (int r = varlink_sanitize_parameters(inout(p)); r < 0)
                return varlink_log_errno(v, r, "Failed to sanitize parameters: %m");
        OwnedJsonVariant m;
        // "parameters" is written for every answer, the other two members only when their
        // condition is 1. A further reply with {"n":1} becomes
        // {"parameters":{"n":1},"continues":true}; a final reply has no "continues" at all rather
        // than a false one.
        int r = vx_json_build(m.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR_CONDITION,
                              static_cast<int>(!!error_id), "error", VX_JSON_BUILD_STRING, error_id, VX_JSON_BUILD_PAIR,
                              "parameters", VX_JSON_BUILD_VARIANT, p.get(), VX_JSON_BUILD_PAIR_CONDITION,
                              static_cast<int>(continues), "continues", VX_JSON_BUILD_BOOLEAN, 1,
                              VX_JSON_BUILD_OBJECT_END);
        if (r < 0)
                return varlink_log_errno(v, r, "Failed to build json message: %m");
        *ret_parameters = TAKE_PTR(p);
        *ret_message = TAKE_PTR(m);
        return 0;
}

static int enqueue_answer(vx_varlink *v, vx_json_variant *m) {
        if (int r = varlink_enqueue_json(v, m); r < 0)
                return varlink_log_errno(v, r, "Failed to enqueue json message: %m");
        return 0;
}

// Checks for the log only: a reply that does not fit its definition is reported and still sent,
// which is why nothing is returned. current_method is null when validate_call() found no
// definition for the method, and then there is nothing to check against.
static void validate_reply(vx_varlink *v, vx_json_variant *parameters, vx_varlink_reply_flags flags) {
        if (!v->current_method)
                return;
        const char *bad = nullptr;
        int r = varlink_idl_validate_method_reply(v->current_method, parameters, flags, &bad);
        if (r == -EBADE)
                varlink_log_errno(v, r,
                                  "Method reply for %s() has 'continues' flag set, but IDL structure doesn't allow "
                                  "that, ignoring: %m",
                                  current_method_name(v));
        else if (r < 0)
                varlink_log_errno(v, r,
                                  "Return parameters for method reply %s() didn't pass validation on field '%s', "
                                  "ignoring: %m",
                                  current_method_name(v), bad ?: "n/a");
}

// Sends the final answer and returns 1 once it is queued. A one-way call, an idle connection or a
// call already answered gives -EBUSY, so a second reply to the same call is refused. It may be
// called from the callback or later, while the call is pending.
int vx_varlink_reply(vx_varlink *v, vx_json_variant *parameters) {
        assert_return(v, -EINVAL);
        if (v->state == VARLINK_DISCONNECTED)
                return -ENOTCONN;
        if (!varlink_state_answers(v->state))
                return -EBUSY;

        // The state changes last. If building or queueing fails, the call is still open, and the
        // dispatcher or the caller can answer it with an error instead.
        OwnedJsonVariant p, m;
        if (int r = build_answer(v, parameters, nullptr, false, p.put(), m.put()); r < 0)
                return r;
        validate_reply(v, p.get(), 0);
        if (int r = enqueue_answer(v, m.get()); r < 0)
                return r;
        varlink_answered(v);
        return 1;
}

// Sends one of several replies. The state is left alone, so more may follow, and the call stays
// open until vx_varlink_reply() or vx_varlink_error() ends it.
int vx_varlink_notify(vx_varlink *v, vx_json_variant *parameters) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        // The client did not ask for several replies and could not tell this one from the last.
        // The call is therefore ended with an error, and the caller gets that error's result, not
        // 1; after that neither a further nor a final reply is possible.
        if (IN_SET(v->state, VARLINK_PROCESSING_METHOD, VARLINK_PENDING_METHOD))
                return vx_varlink_error(v, "org.varlink.service.ExpectedMore", nullptr);
        if (!IN_SET(v->state, VARLINK_PROCESSING_METHOD_MORE, VARLINK_PENDING_METHOD_MORE))
                return varlink_log_errno(v, SYNTHETIC_ERRNO(EBUSY), "Connection busy.");

        OwnedJsonVariant p, m;
        if (int r = build_answer(v, parameters, nullptr, true, p.put(), m.put()); r < 0)
                return r;
        validate_reply(v, p.get(), VX_VARLINK_REPLY_CONTINUES);
        if (int r = enqueue_answer(v, m.get()); r < 0)
                return r;
        return 1;
}

// Ends the call with an error. On success the result is the errno that stands for error_id, not 1,
// so a callback can return it directly: the state has then moved on, and the dispatcher does not
// send a second error for the negative result.
int vx_varlink_error(vx_varlink *v, const char *error_id, vx_json_variant *parameters) {
        assert_return(v, -EINVAL);
        assert_return(error_id, -EINVAL);
        NOT_CONNECTED(v);
        if (!varlink_state_answers(v->state))
                return varlink_log_errno(v, SYNTHETIC_ERRNO(EBUSY), "Connection busy.");

        // Descriptors still waiting with an earlier reply stay with it: they are that reply's.
        OwnedJsonVariant p, m;
        if (int r = build_answer(v, parameters, error_id, false, p.put(), m.put()); r < 0)
                return r;

        // Errors are looked up by their full name in the same map as methods. A missing definition
        // or parameters that don't fit it are only logged, since the client needs an answer either
        // way.
        auto symbol =
                v->server ? static_cast<const vx_varlink_symbol *>(hashmap_get(v->server->symbols, error_id)) : nullptr;
        if (symbol) {
                const char *bad = nullptr;
                if (int r = varlink_idl_validate_error(symbol, p.get(), &bad); r < 0)
                        varlink_log_errno(v, r,
                                          "Parameters for error %s didn't pass validation on field '%s', ignoring: %m",
                                          error_id, bad ?: "n/a");
        } else
                varlink_log(v, "No interface description defined for error '%s', not validating.", error_id);

        if (int r = enqueue_answer(v, m.get()); r < 0)
                return r;
        varlink_answered(v);
        return vx_varlink_error_to_errno(error_id, p.get());
}

// The callers own ap and must call va_end() whatever comes back. With log false, a failure is
// handed on without a log line.
static int build_parameters(vx_varlink *v, vx_json_variant **ret, va_list ap, bool log) {
        int r = vx_json_buildv(ret, ap);
        if (r < 0 && log)
                return varlink_log_errno(v, r, "Failed to build json message: %m");
        return r;
}

// Builds first and replies after. If building fails nothing is sent and the state is untouched, so
// the call can still be answered.
int vx_varlink_replyb(vx_varlink *v, ...) {
        assert_return(v, -EINVAL);
        OwnedJsonVariant p;
        va_list ap;
        va_start(ap, v);
        int r = build_parameters(v, p.put(), ap, false);
        va_end(ap);
        return r < 0 ? r : vx_varlink_reply(v, p.get());
}

int vx_varlink_notifyb(vx_varlink *v, ...) {
        assert_return(v, -EINVAL);
        OwnedJsonVariant p;
        va_list ap;
        va_start(ap, v);
        int r = build_parameters(v, p.put(), ap, true);
        va_end(ap);
        return r < 0 ? r : vx_varlink_notify(v, p.get());
}

int vx_varlink_errorb(vx_varlink *v, const char *error_id, ...) {
        assert_return(v, -EINVAL);
        assert_return(error_id, -EINVAL);
        OwnedJsonVariant p;
        va_list ap;
        va_start(ap, error_id);
        int r = build_parameters(v, p.put(), ap, true);
        va_end(ap);
        return r < 0 ? r : vx_varlink_error(v, error_id, p.get());
}

// Accepts an errno with either sign: -2 and 2 both send 2. Negating in 64 bits avoids the overflow
// that -INT_MIN would be in int; INT_MIN becomes 2147483648 and the narrowing to 32 bits turns it
// back into -2147483648. The outer cast matters too, since the variadic builder takes a 64-bit
// integer.
int vx_varlink_error_errno(vx_varlink *v, int error) {
        int64_t e = error < 0 ? -static_cast<int64_t>(error) : error;
        return vx_varlink_errorb(v, "io.vexmora.System", VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "errno",
                                 VX_JSON_BUILD_INTEGER, static_cast<int64_t>(static_cast<int32_t>(e)),
                                 VX_JSON_BUILD_OBJECT_END);
}

int vx_varlink_error_invalid_parameter_name(vx_varlink *v, const char *name) {
        return vx_varlink_errorb(v, "org.varlink.service.InvalidParameter", VX_JSON_BUILD_OBJECT_BEGIN,
                                 VX_JSON_BUILD_PAIR, "parameter", VX_JSON_BUILD_STRING, name, VX_JSON_BUILD_OBJECT_END);
}

// Takes either the parameter's name as a string or the offending parameters as an object, of which
// the first member is named: {"foo":1,"bar":2} reports "foo". An empty object or any other type
// gives -EINVAL, and no answer is sent.
int vx_varlink_error_invalid_parameter(vx_varlink *v, vx_json_variant *parameters) {
        assert_return(v, -EINVAL);
        assert_return(parameters, -EINVAL);
        if (vx_json_variant_is_string(parameters))
                return vx_varlink_error_invalid_parameter_name(v, vx_json_variant_string(parameters));
        // An object's elements alternate between key and value, so index 0 is the first key.
        if (vx_json_variant_is_object(parameters) && vx_json_variant_elements(parameters) > 0)
                return vx_varlink_error_invalid_parameter_name(
                        v, vx_json_variant_string(vx_json_variant_by_index(parameters, 0)));
        return -EINVAL;
}

// Unpacks the parameters into userdata as the table says, and returns 0 on success. A negative
// result means that the callback should stop and return it.
int vx_varlink_dispatch(vx_varlink *v, vx_json_variant *parameters, const vx_json_dispatch_field table[],
                        void *userdata) {
        assert_return(v, -EINVAL);
        assert_return(table, -EINVAL);
        const char *bad = nullptr;
        int r = vx_json_dispatch_full(parameters, table, nullptr, 0, userdata, &bad);
        if (r >= 0)
                return 0;
        // When the failing field is known, the client is told its name here and the call is
        // thereby answered. Otherwise only the errno goes back, and if the callback returns it,
        // the dispatcher sends it as a system error.
        if (bad)
                return vx_varlink_error_invalid_parameter_name(v, bad);
        return r;
}

// ---- The generic methods ----

static int generic_method_get_info(vx_varlink *v, vx_json_variant *parameters, vx_varlink_method_flags, void *) {
        // The method takes no parameters, so the first one given is reported as invalid.
        if (vx_json_variant_elements(parameters) > 0)
                return vx_varlink_error_invalid_parameter(v, parameters);

        vx_varlink_server *s = v->server;
        size_t n = 0;
        // The size is at least 2, because vx_varlink_server_new() registers two interfaces on
        // every server and none is removed while it lives. The array holds borrowed names; only
        // the array itself is freed.
        Owned<const char *, free> sorted{malloc_array<const char *>(hashmap_size(s->interfaces))};
        if (!sorted)
                return -ENOMEM;
        for (auto [name, interface] : hashmap_entries<const char *, void *>(s->interfaces))
                sorted.get()[n++] = name;
        // Hash map order is arbitrary; sorting by bytes gives the client the same list for the
        // same set of interfaces.
        std::span names(sorted.get(), n);
        std::sort(names.begin(), names.end(), [](const char *a, const char *b) { return strcmp(a, b) < 0; });

        OwnedJsonVariant list;
        if (int r = vx_json_variant_new_array(list.put(), nullptr, 0); r < 0)
                return r;
        for (const char *name : names)
                if (int r = vx_json_variant_append_arrayb(inout(list), VX_JSON_BUILD_STRING, name); r < 0)
                        return r;

        return vx_varlink_replyb(v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "vendor", VX_JSON_BUILD_STRING,
                                 strempty(s->vendor), VX_JSON_BUILD_PAIR, "product", VX_JSON_BUILD_STRING,
                                 strempty(s->product), VX_JSON_BUILD_PAIR, "version", VX_JSON_BUILD_STRING,
                                 strempty(s->version), VX_JSON_BUILD_PAIR, "url", VX_JSON_BUILD_STRING,
                                 strempty(s->url), VX_JSON_BUILD_PAIR, "interfaces", VX_JSON_BUILD_VARIANT, list.get(),
                                 VX_JSON_BUILD_OBJECT_END);
}

static int generic_method_get_interface_description(vx_varlink *v, vx_json_variant *parameters, vx_varlink_method_flags,
                                                    void *) {
        static const vx_json_dispatch_field table[] = {
                {"interface", VX_JSON_VARIANT_STRING, vx_json_dispatch_const_string, 0, VX_JSON_MANDATORY},
                {},
        };
        const char *name = nullptr;
        // The table has offset 0 and the target is &name itself, so the dispatcher writes the
        // string pointer straight into name. The string belongs to the parameters and is valid
        // only as long as they are. A failure goes back as an errno, for varlink_dispatch_method()
        // to answer.
        if (int r = vx_json_dispatch(parameters, table, 0, &name); r < 0)
                return r;

        auto interface = static_cast<const vx_varlink_interface *>(hashmap_get(v->server->interfaces, name));
        if (!interface)
                return vx_varlink_errorb(v, "org.varlink.service.InterfaceNotFound", VX_JSON_BUILD_OBJECT_BEGIN,
                                         VX_JSON_BUILD_PAIR, "interface", VX_JSON_BUILD_STRING, name,
                                         VX_JSON_BUILD_OBJECT_END);
        OwnedStr text;
        if (int r = vx_varlink_idl_format(interface, text.put()); r < 0)
                return r;
        return vx_varlink_replyb(v, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "description", VX_JSON_BUILD_STRING,
                                 text.get(), VX_JSON_BUILD_OBJECT_END);
}

// ---- Dispatch ----

// The members of a call, as the wire format allows them; the parameters are borrowed.
static bool call_is_valid(vx_json_variant *m, const char **ret_method, vx_json_variant **ret_parameters,
                          vx_varlink_method_flags *ret_flags) {
        // Nothing is written through the ret pointers unless the whole message is valid, so the
        // caller may use them only after true.
        if (!vx_json_variant_is_object(m))
                return false;

        const char *method = nullptr;
        vx_json_variant *parameters = nullptr;
        bool seen_parameters = false;
        vx_varlink_method_flags flags = 0;
        size_t n = vx_json_variant_elements(m);
        // Keys sit at even indexes and their values right after: {"method":"a.b.C","more":true}
        // has four elements and takes two rounds. Any key other than the four known ones makes the
        // call invalid.
        for (size_t i = 0; i < n; i += 2) {
                const char *k = vx_json_variant_string(vx_json_variant_by_index(m, i));
                vx_json_variant *e = vx_json_variant_by_index(m, i + 1);
                if (streq(k, "method")) {
                        // A non-null method means the key came before, so a duplicate is refused
                        // instead of the last one winning.
                        if (method || !vx_json_variant_is_string(e))
                                return false;
                        method = vx_json_variant_string(e);
                } else if (streq(k, "parameters")) {
                        // An explicit null is accepted. A call that leaves the member out gives a
                        // null pointer instead, so the two look different to the caller until the
                        // parameters are sanitized.
                        if (seen_parameters || !(vx_json_variant_is_object(e) || vx_json_variant_is_null(e)))
                                return false;
                        seen_parameters = true;
                        parameters = e;
                } else if (streq(k, "oneway") || streq(k, "more")) {
                        // Once one of them is true, neither may follow.
                        if (flags != 0 || !vx_json_variant_is_boolean(e))
                                return false;
                        // A false value leaves flags at 0, the same as leaving the member out.
                        // {"more":false,"oneway":true} is therefore valid, while
                        // {"oneway":true,"more":false} is not.
                        if (vx_json_variant_boolean(e))
                                flags = streq(k, "oneway") ? VX_VARLINK_METHOD_ONEWAY : VX_VARLINK_METHOD_MORE;
                } else
                        return false;
        }
        if (!method)
                return false;

        *ret_method = method;
        *ret_parameters = parameters;
        *ret_flags = flags;
        return true;
}

// Checks the parameters against the method's definition. True when the callback may run; otherwise the
// call got its answer where it wants one, and *answer the result of giving it.
static bool validate_call(vx_varlink *v, const char *method, vx_json_variant *parameters, vx_varlink_method_flags flags,
                          int *answer) {
        auto symbol = static_cast<const vx_varlink_symbol *>(hashmap_get(v->server->symbols, method));
        // Stored even when null, so that replies are not checked against the definition of an
        // earlier call.
        v->current_method = symbol;
        if (!symbol) {
                varlink_log(v, "No interface description defined for method '%s', not validating.", method);
                return true;
        }

        const char *bad = nullptr;
        int r = varlink_idl_validate_method_call(symbol, parameters, flags, &bad);
        if (r >= 0)
                return true;
        // -EBADE stands apart from the other failures: the parameters are not at fault, but the
        // method may only be called with "more".
        if (r == -EBADE) {
                varlink_log(v, "Method %s() called without 'more' flag, but flag needs to be set.", method);
                // A one-way call reaches this point too but must not be answered. Then *answer
                // keeps its value of 1, and the dispatcher finishes the call silently.
                if (v->state == VARLINK_PROCESSING_METHOD)
                        *answer = vx_varlink_error(v, "org.varlink.service.ExpectedMore", nullptr);
                return false;
        }
        varlink_log_errno(v, r, "Parameters for method %s() didn't pass validation on field '%s': %m", method,
                          bad ?: "n/a");
        if (varlink_state_wants_reply(v->state))
                *answer = vx_varlink_error_invalid_parameter_name(v, bad);
        return false;
}

static int dispatch_failed(vx_varlink *v, int error) {
        varlink_fail(v);
        return error;
}

// Handles at most one call. Returns 0 when there is nothing to do, 1 when a call was handled, even
// if it was answered with an error, and a negative errno when the connection was given up.
int varlink_dispatch_method(vx_varlink *v) {
        if (v->state != VARLINK_IDLE_SERVER || !v->current)
                return 0;
        assert_se(v->server);

        // method and raw point into v->current, so that message has to stay until the switch below
        // is done with it.
        const char *method;
        vx_json_variant *raw;
        vx_varlink_method_flags flags;
        if (!call_is_valid(v->current, &method, &raw, &flags)) {
                varlink_log(v, "Received invalid method call, refusing.");
                return dispatch_failed(v, -EINVAL);
        }
        OwnedJsonVariant parameters{vx_json_variant_ref(raw)};
        if (int r = varlink_sanitize_parameters(inout(parameters)); r < 0)
                return dispatch_failed(v, r);

        // The state must be set before anything can answer, since the reply functions refuse an
        // idle connection. It also records what the client expects: one reply, several or none.
        varlink_set_state(v, flags & VX_VARLINK_METHOD_MORE     ? VARLINK_PROCESSING_METHOD_MORE
                             : flags & VX_VARLINK_METHOD_ONEWAY ? VARLINK_PROCESSING_METHOD_ONEWAY
                                                                : VARLINK_PROCESSING_METHOD);

        // Bound callbacks come first and the generic methods are the fallback. The two cannot
        // collide, because vx_varlink_server_bind_method() refuses these names.
        auto callback = reinterpret_cast<vx_varlink_method_callback>(hashmap_get(v->server->methods, method));
        if (!callback) {
                if (streq(method, "org.varlink.service.GetInfo"))
                        callback = generic_method_get_info;
                else if (streq(method, "org.varlink.service.GetInterfaceDescription"))
                        callback = generic_method_get_interface_description;
        }

        // The result of an answer the dispatcher gives itself; positive while it gave none. Error
        // answers give negative results even when queued: the state tells whether one was.
        int answer = 1;
        if (callback) {
                if (validate_call(v, method, parameters.get(), flags, &answer)) {
                        int r = callback(v, parameters.get(), flags, v->userdata);
                        // Only a callback that failed without answering gets here. One that
                        // returned the result of vx_varlink_error() has a negative r as well, but
                        // its state no longer wants a reply. A callback that returns 0 or more
                        // without answering is left alone; its call becomes pending below.
                        if (r < 0 && varlink_state_wants_reply(v->state)) {
                                varlink_log_errno(v, r, "Callback for %s returned error: %m", method);
                                answer = vx_varlink_error_errno(v, r);
                        }
                }
        } else if (varlink_state_wants_reply(v->state))
                answer = vx_varlink_errorb(v, "org.varlink.service.MethodNotFound", VX_JSON_BUILD_OBJECT_BEGIN,
                                           VX_JSON_BUILD_PAIR, "method", VX_JSON_BUILD_STRING, method,
                                           VX_JSON_BUILD_OBJECT_END);

        // An answer was tried but the call is still open, so it could not be sent. The client
        // would wait for it without end, so the connection is given up; -EIO fills in when the
        // attempt left no error code.
        if (answer <= 0 && varlink_state_wants_reply(v->state))
                return dispatch_failed(v, answer < 0 ? answer : -EIO);

        // Answered and one-way calls are finished: the message is released and the connection can
        // take the next call. Open calls keep theirs, and varlink_answered() releases it later.
        switch (v->state) {
        case VARLINK_PROCESSED_METHOD:
        case VARLINK_PROCESSING_METHOD_ONEWAY:
                varlink_clear_current(v);
                varlink_set_state(v, VARLINK_IDLE_SERVER);
                break;
        case VARLINK_PROCESSING_METHOD:
                varlink_set_state(v, VARLINK_PENDING_METHOD);
                break;
        case VARLINK_PROCESSING_METHOD_MORE:
                varlink_set_state(v, VARLINK_PENDING_METHOD_MORE);
                break;
        // The connection was closed while the call was handled, and must not be put back into a
        // working state.
        case VARLINK_DISCONNECTED:
                break;
        default:
                assert_not_reached();
        }
        return 1;
}

// Polkit authorization: CheckAuthorization asked synchronously or from a method handler, the incoming
// call dispatched again once the answer is in and the second verify answered from it.
#include "bus-polkit.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-message-util.h"
#include "bus-message.h"
#include "bus-util.h"
#include "hash-funcs.h"
#include "log.h"
#include "pidref.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"
#include "varlink-util.h"
#include "vexmora/vx-bus-creds.h"
#include "vexmora/vx-json.h"
#include "vx-bus-private.h"

// One question to polkit: an action with its details. The same object serves as the question being
// asked and then, once answered, as an entry of the authorized list or as one of the refusal
// fields.
struct AsyncPolkitQueryAction {
        char *action;
        char **details;
        // These link the authorized list only. In the other places an action stands alone and both
        // stay null.
        AsyncPolkitQueryAction *prev, *next;
};

// The state of one incoming request while polkit is consulted. The handler runs, a verify function
// sends the question and returns 0, the reply is recorded here, and the request is dispatched
// again so that the same verify call finds its answer. A handler that needs several actions goes
// round once per action with the same query.
struct AsyncPolkitQuery {
        // The pending call holds one reference, which async_polkit_defer() drops after the request
        // was dispatched again. A running verify function holds another for its own duration.
        unsigned n_ref;
        // Set from query_send() until the reply arrives. While it is set, no second question can
        // be sent.
        AsyncPolkitQueryAction *action; // being asked
        vx_bus *bus;
        // Either this or link is set, depending on where the request came from. The registry key,
        // the redispatch and the error reply all choose their way by it.
        vx_bus_message *request; // D-Bus
        vx_bus_slot *slot;
        vx_varlink *link; // varlink
        // The map this query is entered in, or null before its first question. It is a plain
        // pointer, so the map has to outlive the query.
        Hashmap *registry;
        vx_event_source *defer_event_source;
        AsyncPolkitQueryAction *authorized_actions;
        // Three kinds of refusal: polkit said no, polkit is not there, or something else came
        // back. The last one goes with the error below.
        AsyncPolkitQueryAction *denied_action, *absent_action, *error_action;
        vx_bus_error error;
};

namespace {

AsyncPolkitQueryAction *action_free(AsyncPolkitQueryAction *a) {
        if (!a)
                return nullptr;
        free(a->action);
        strv_free(a->details);
        free(a);
        return nullptr;
}
using OwnedAction = Owned<AsyncPolkitQueryAction, action_free>;
using OwnedQuery = Owned<AsyncPolkitQuery, async_polkit_query_unref>;

// Copies the action and details because the answer arrives after the handler has returned, when
// the caller's strings may be gone. On failure the owner frees the half-made object and *ret stays
// untouched.
int action_new(const char *action, char **details, AsyncPolkitQueryAction **ret) {
        OwnedAction a{static_cast<AsyncPolkitQueryAction *>(calloc(1, sizeof(AsyncPolkitQueryAction)))};
        if (!a)
                return -ENOMEM;
        a.get()->action = strdup(action);
        if (!a.get()->action)
                return -ENOMEM;
        if (details && !(a.get()->details = strv_copy(details)))
                return -ENOMEM;
        *ret = TAKE_PTR(a);
        return 0;
}

void registry_unref(void *q) {
        async_polkit_query_unref(static_cast<AsyncPolkitQuery *>(q));
}

// The caller gets the one reference and must set request or link before query_send(), as the
// registry key is derived from them when the query is freed.
AsyncPolkitQuery *query_new(vx_bus *bus) {
        auto *q = static_cast<AsyncPolkitQuery *>(calloc(1, sizeof(AsyncPolkitQuery)));
        if (!q)
                return nullptr;
        q->n_ref = 1;
        // The query keeps its own reference because the bus may be one that
        // varlink_verify_polkit_async_full() opened and lets go of when it returns.
        q->bus = vx_bus_ref(bus);
        return q;
}

const void *query_key(const AsyncPolkitQuery *q) {
        return q->request ? static_cast<const void *>(q->request) : static_cast<const void *>(q->link);
}

// The subject and the rest of CheckAuthorization after it: action, details, flags, cancellation id.
int append_request(vx_bus_message *c, const char *action, char **details, PolkitFlags flags) {
        if (int r = vx_bus_message_append_basic(c, 's', action); r < 0)
                return r;
        if (int r = bus_message_append_strv_key_value(c, details); r < 0)
                return r;
        // Only these two flags mean something to polkit. The others steer this code alone, such as
        // POLKIT_DEFAULT_ALLOW and POLKIT_DONT_REPLY, and are masked out of the call.
        uint32_t f = flags & (POLKIT_ALLOW_INTERACTIVE | POLKIT_ALWAYS_QUERY);
        return vx_bus_message_append(c, "us", f, "");
}

int new_auth_call(vx_bus *bus, vx_bus_message **ret) {
        return vx_bus_message_new_method_call(bus, ret, "org.freedesktop.PolicyKit1",
                                              "/org/freedesktop/PolicyKit1/Authority",
                                              "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
}

int bus_message_new_polkit_auth_call_for_varlink(vx_bus *bus, vx_varlink *link, const char *action, char **details,
                                                 PolkitFlags flags, vx_bus_message **ret) {
        PidRef pidref = PIDREF_NULL;
        PidRefGuard done{&pidref};
        // The result has three outcomes: negative is an error, 0 means that the peer is known
        // without a pidfd, and only a positive one goes on to the call.
        int r = varlink_get_peer_pidref(link, &pidref);
        if (r < 0)
                return r;
        // A pid alone may have been reused by another process by the time polkit looks at it.
        if (r == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EPERM),
                                       "Failed to get peer pidfd, cannot securely authenticate.");
        uid_t uid;
        if (r = vx_varlink_get_peer_uid(link, &uid); r < 0)
                return r;

        OwnedBusMessage c;
        if (r = new_auth_call(bus, c.put()); r < 0)
                return r;
        // The 2 counts the dictionary entries that follow, the pidfd as 'h' and the uid as 'i'.
        // Adding an entry means raising it, or the arguments no longer match the signature.
        if (r = vx_bus_message_append(c.get(), "(sa{sv})", "unix-process", 2, "pidfd", "h", pidref.fd, "uid", "i",
                                      static_cast<int32_t>(uid));
            r < 0)
                return r;
        if (r = append_request(c.get(), action, details, flags); r < 0)
                return r;
        *ret = TAKE_PTR(c);
        return 0;
}

// Sends the query's call for its action; the caller's reference then belongs to the pending call.
int query_send(AsyncPolkitQuery *q, vx_bus_message *c, const char *action, char **details, Hashmap **registry,
               const void *key) {
        // There is a single action field for the question in flight, so a second one would
        // overwrite what the reply is about to be matched with.
        assert_return(!q->action, -EBUSY);
        // Stored before the call goes out, since the reply does not name the action and the
        // callback learns it from here.
        if (int r = action_new(action, details, &q->action); r < 0)
                return r;
        // A query that is reused for a further action is already in the map, so only the first
        // question enters it. *registry is read after the insertion because that step may be what
        // creates the map.
        if (!q->registry) {
                if (int r = hashmap_ensure_put(registry, &async_polkit_query_hash_ops, key, q); r < 0)
                        return r;
                q->registry = *registry;
        }
        // The callback gets q as a bare pointer. The caller must therefore give up its reference
        // only when this succeeds; on failure it keeps the reference and its owner drops it.
        return vx_bus_call_async(q->bus, &q->slot, c, async_polkit_callback, q, 0);
}

int varlink_answer_refusal(vx_varlink *link, AsyncPolkitQuery *q, int r) {
        // Tried before the error codes, so that a client that could succeed by allowing
        // interaction is told so and does not just get a plain denial. Other errors give 0 without
        // a reply and are left to the caller.
        if (vx_bus_error_has_name(&q->error, BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED))
                return vx_varlink_error(link, "io.vexmora.InteractiveAuthenticationRequired", nullptr);
        if (IN_SET(r, -EACCES, -EPERM))
                return vx_varlink_error(link, "org.varlink.service.PermissionDenied", nullptr);
        return 0;
}

// Can only add the interactive flag: a false, missing or malformed field leaves what the caller
// passed. None of these cases fails the request, they merely mean that the client did not ask for
// interaction.
void varlink_allow_interactive_authentication(vx_varlink *link, PolkitFlags *flags) {
        OwnedJsonVariant p;
        if (int r = vx_varlink_get_current_parameters(link, p.put()); r < 0) {
                log_debug_errno(r, "Unable to query current parameters: %m");
                return;
        }
        vx_json_variant *b = vx_json_variant_by_key(p.get(), "allowInteractiveAuthentication");
        if (!b)
                return;
        if (!vx_json_variant_is_boolean(b)) {
                log_debug("Incoming 'allowInteractiveAuthentication' field is not a boolean, ignoring.");
                return;
        }
        if (vx_json_variant_boolean(b))
                *flags |= POLKIT_ALLOW_INTERACTIVE;
}

// Records what polkit said about q's action; 0, or the error of reading the reply.
int query_record(AsyncPolkitQuery *q, OwnedAction &a, vx_bus_message *reply) {
        if (const vx_bus_error *e = vx_bus_message_get_error(reply)) {
                // Kept apart from a denial because the outcome is decided later:
                // async_polkit_query_check_action() allows or refuses according to the flags of
                // the verify call that asks.
                if (bus_error_is_unknown_service(e)) {
                        log_debug("Polkit found to be unavailable while trying to authorize action '%s'.",
                                  a.get()->action);
                        // Moving the action empties a, so the log call that reads its name has to
                        // come first. The same order holds in the branches below.
                        q->absent_action = TAKE_PTR(a);
                } else if (vx_bus_error_has_names_sentinel(e, "org.freedesktop.PolicyKit1.Error.Failed",
                                                           "org.freedesktop.PolicyKit1.Error.Cancelled",
                                                           "org.freedesktop.PolicyKit1.Error.NotAuthorized", nullptr)) {
                        log_debug("Polkit authorization for action '%s' failed with an polkit error: %s",
                                  a.get()->action, e->name);
                        q->denied_action = TAKE_PTR(a);
                } else {
                        log_debug("Polkit authorization for action '%s' failed with an unexpected error: %s",
                                  a.get()->action, e->name);
                        // Without memory the copy holds the out-of-memory error, which serves as well.
                        (void) vx_bus_error_copy(&q->error, e);
                        q->error_action = TAKE_PTR(a);
                }
                return 0;
        }

        if (int r = vx_bus_message_enter_container(reply, 'r', "bba{ss}"); r < 0)
                return r;
        int authorized, challenge;
        if (int r = vx_bus_message_read(reply, "bb", &authorized, &challenge); r < 0)
                return r;
        // Authorization wins over the challenge bit. With authorized 0 and challenge 1 the action
        // becomes an error that asks for interaction; with both 0 it is a plain denial.
        if (authorized) {
                log_debug("Polkit authorization for action '%s' succeeded.", a.get()->action);
                AsyncPolkitQueryAction *x = TAKE_PTR(a);
                // Added at the front, keeping earlier grants. The handler starts again from the
                // top after each answer, so a handler that needs A and then B looks up A once more
                // when B is answered.
                x->next = q->authorized_actions;
                if (x->next)
                        x->next->prev = x;
                q->authorized_actions = x;
        } else if (challenge) {
                log_debug("Polkit authorization for action requires '%s' interactive authentication, which we didn't "
                          "allow.",
                          a.get()->action);
                (void) vx_bus_error_set_const(&q->error, BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
                                              "Interactive authentication required.");
                q->error_action = TAKE_PTR(a);
        } else {
                log_debug("Polkit authorization for action '%s' denied.", a.get()->action);
                q->denied_action = TAKE_PTR(a);
        }
        return 0;
}

// Arranges for the pending call's reference to be dropped later and then has the request handled
// again. The query must stay alive in between, as the repeated handler looks it up in the
// registry.
int query_redispatch(AsyncPolkitQuery *q) {
        if (!q->defer_event_source) {
                vx_event *e = vx_bus_get_event(q->bus);
                if (!e)
                        return -ENXIO;
                // Made enabled for one run.
                if (int r = vx_event_add_defer(e, &q->defer_event_source, async_polkit_defer, q); r < 0)
                        return r;
                // A larger number runs later, so the drop waits behind sources at the default 0.
                // If it ran first, the query could be gone before the repeated handler reads the
                // answer, and polkit would be asked again.
                if (int r = vx_event_source_set_priority(q->defer_event_source, 100); r < 0)
                        return r;
        } else {
                // The source exists already when a repeated handler went on to ask a second
                // action. If the first drop is still waiting, n_ref is 2, one for each answer;
                // giving up one here leaves 1 for the waiting run to release.
                int enabled;
                if (int r = vx_event_source_get_enabled(q->defer_event_source, &enabled); r < 0)
                        return r;
                if (enabled != VX_EVENT_OFF) {
                        // An earlier answer's drop has not run yet: it covers this dispatch as well, and
                        // the pending call's reference goes now, as one run drops only one.
                        assert_se(q->n_ref > 1);
                        q->n_ref--;
                } else if (int r = vx_event_source_set_enabled(q->defer_event_source, VX_EVENT_ONESHOT); r < 0)
                        return r;
        }
        if (q->request) {
                // The first run of the handler already read the arguments, so the message goes
                // back to its start before it is queued again.
                if (int r = vx_bus_message_rewind(q->request, true); r < 0)
                        return r;
                return vx_bus_enqueue_for_read(q->bus, q->request);
        }
        return vx_varlink_dispatch_again(q->link);
}

} // namespace

// Keys are addresses of messages or links, compared as pointers. The query holds a reference on
// the object behind its key, so that address cannot come to stand for another request while the
// entry exists.
const HashOps async_polkit_query_hash_ops = {trivial_hash_func, trivial_compare_func, nullptr, registry_unref};

AsyncPolkitQuery *async_polkit_query_ref(AsyncPolkitQuery *q) {
        if (q)
                q->n_ref++;
        return q;
}

// Gives back null so that a caller can clear its pointer in the same statement. The query is freed
// at the last reference.
AsyncPolkitQuery *async_polkit_query_unref(AsyncPolkitQuery *q) {
        if (!q)
                return nullptr;
        assert_se(q->n_ref > 0);
        if (--q->n_ref == 0)
                async_polkit_query_free(q);
        return nullptr;
}

AsyncPolkitQuery *async_polkit_query_free(AsyncPolkitQuery *q) {
        if (!q)
                return nullptr;
        // Taken out of the map first, so that a lookup by the same message or link cannot return a
        // freed query. A query that failed before it was entered has no registry and skips this.
        if (q->registry)
                hashmap_remove_value(q->registry, query_key(q), q);
        vx_bus_slot_unref(q->slot);
        vx_bus_message_unref(q->request);
        vx_bus_unref(q->bus);
        vx_varlink_unref(q->link);
        // Still set when the query ends before its reply arrived.
        action_free(q->action);
        // The source carries q as a bare pointer, so it must be switched off before q is freed,
        // even if its run is still outstanding.
        vx_event_source_disable_unref(q->defer_event_source);
        while (AsyncPolkitQueryAction *a = q->authorized_actions) {
                q->authorized_actions = a->next;
                action_free(a);
        }
        action_free(q->denied_action);
        action_free(q->absent_action);
        action_free(q->error_action);
        vx_bus_error_free(&q->error);
        free(q);
        return nullptr;
}

int async_polkit_defer(vx_event_source *, void *userdata) {
        // Ends the reference that the answered call held. If the repeated handler asked a further
        // action, that new call holds its own and the query lives on; otherwise it is freed here.
        async_polkit_query_unref(static_cast<AsyncPolkitQuery *>(userdata));
        return 0;
}

int async_polkit_callback(vx_bus_message *reply, void *userdata, vx_bus_error *) {
        AsyncPolkitQuery *q = static_cast<AsyncPolkitQuery *>(userdata);
        assert_se(reply);
        assert_se(q);

        // The call is over, and the field has to be free for the next question, as query_send()
        // stores the new slot in it.
        q->slot = vx_bus_slot_unref(q->slot);
        // Taking the action clears the field, without which query_send() would answer -EBUSY when
        // the repeated handler asks its next action. The local owner frees it if the reply cannot
        // be read.
        OwnedAction a{TAKE_PTR(q->action)};
        assert_se(a);
        assert_se(!q->denied_action && !q->absent_action && !q->error_action && !vx_bus_error_is_set(&q->error));

        int r = query_record(q, a, reply);
        if (r >= 0)
                r = query_redispatch(q);
        if (r >= 0)
                return 1;

        log_debug_errno(r, "Processing asynchronous PolicyKit reply failed, ignoring: %m");
        // The request is not going to be handled again on this path, so the client gets the error
        // directly and is not left waiting for a reply.
        if (q->request)
                (void) vx_bus_reply_method_errno(q->request, r, nullptr);
        else if (q->link)
                (void) vx_varlink_error_errno(q->link, r);
        // The pending call's reference ends here on failure; on success async_polkit_defer() or
        // query_redispatch() takes care of it.
        async_polkit_query_unref(q);
        return r;
}

// Looks up an earlier answer without asking: 1 means allowed, a negative value refused, and 0 that
// nothing is known yet, so the caller has to ask.
int async_polkit_query_check_action(AsyncPolkitQuery *q, const char *action, char **details, PolkitFlags flags,
                                    vx_bus_error *ret_error) {
        assert_return(q, -EINVAL);
        assert_return(action, -EINVAL);

        // A grant counts only for the same action with the same details. A grant for an action on
        // one object does not cover it on another if the details differ. The refusals below match
        // by action name alone.
        for (AsyncPolkitQueryAction *a = q->authorized_actions; a; a = a->next)
                if (streq(a->action, action) && strv_compare(a->details, details) == 0)
                        return 1;
        if (q->error_action && streq(q->error_action->action, action))
                return vx_bus_error_copy(ret_error, &q->error);
        if (q->denied_action && streq(q->denied_action->action, action))
                return -EACCES;
        // The action name is not compared, since a missing polkit cannot answer for other actions
        // either. If it was found absent while asking about A, a later check of B gets the same
        // treatment under its own flags.
        if (q->absent_action)
                return flags & POLKIT_DEFAULT_ALLOW ? 1 : -EACCES;
        return 0;
}

// Gives 1 when the sender runs as good_user, 0 when it does not or when no such user was named,
// and an error otherwise. Callers stop at a nonzero result and go on to polkit at 0.
int bus_message_check_good_user(vx_bus_message *m, uid_t good_user) {
        assert_return(m, -EINVAL);
        if (good_user == UID_INVALID)
                return 0;
        OwnedBusCreds creds;
        if (int r = vx_bus_query_sender_creds(m, VX_BUS_CREDS_EUID, creds.put()); r < 0)
                return r;
        // Only a uid that the bus or the message vouches for may decide.
        assert_return((vx_bus_creds_get_augmented_mask(creds.get()) & VX_BUS_CREDS_EUID) == 0, -EPERM);
        uid_t sender_uid;
        if (int r = vx_bus_creds_get_euid(creds.get(), &sender_uid); r < 0)
                return r;
        return sender_uid == good_user;
}

// Names the subject by its bus name and leaves it to polkit to find the process behind it. A
// message without a sender has no such name and gives -EBADMSG.
int bus_message_new_polkit_auth_call_for_bus(vx_bus_message *m, const char *action, char **details, PolkitFlags flags,
                                             vx_bus_message **ret) {
        assert_return(m, -EINVAL);
        assert_return(action, -EINVAL);
        assert_return(ret, -EINVAL);
        const char *sender = vx_bus_message_get_sender(m);
        if (!sender)
                return -EBADMSG;
        OwnedBusMessage c;
        if (int r = new_auth_call(vx_bus_message_get_bus(m), c.put()); r < 0)
                return r;
        if (int r = vx_bus_message_append(c.get(), "(sa{sv})", "system-bus-name", 1, "name", "s", sender); r < 0)
                return r;
        if (int r = append_request(c.get(), action, details, flags); r < 0)
                return r;
        *ret = TAKE_PTR(c);
        return 0;
}

// The blocking variant: it waits for the reply and keeps no query. It gives 1 for allowed and a
// negative value for refused or failed. *ret_challenge is only ever set to true, so the caller has
// to initialize it.
int bus_test_polkit(vx_bus_message *call, const char *action, char **details, uid_t good_user, bool *ret_challenge,
                    vx_bus_error *ret_error) {
        assert_return(call, -EINVAL);
        assert_return(action, -EINVAL);

        int r = bus_message_check_good_user(call, good_user);
        if (r != 0)
                return r;
        if (r = vx_bus_query_sender_privilege(call, -1); r < 0)
                return r;
        if (r > 0)
                return 1;

        OwnedBusMessage c, reply;
        // Without flags, polkit does not involve the user, so the blocking call does not wait for
        // somebody to type a password.
        if (r = bus_message_new_polkit_auth_call_for_bus(call, action, details, PolkitFlags{}, c.put()); r < 0)
                return r;
        vx_bus_error local = {};
        BusErrorGuard local_guard{&local};
        // The name of the error is needed below even if the caller passed no place for it.
        vx_bus_error *error = ret_error ?: &local;
        if (r = vx_bus_call(vx_bus_message_get_bus(call), c.get(), 0, error, reply.put()); r < 0) {
                // Polkit not running: nobody can allow it.
                if (bus_error_is_unknown_service(error)) {
                        // Cleared so that the caller sees just the refusal, without a leftover
                        // error about a missing service next to it.
                        vx_bus_error_free(error);
                        return -EACCES;
                }
                return r;
        }
        if (r = vx_bus_message_enter_container(reply.get(), 'r', "bba{ss}"); r < 0)
                return r;
        int authorized, challenge;
        if (r = vx_bus_message_read(reply.get(), "bb", &authorized, &challenge); r < 0)
                return r;
        if (authorized)
                return 1;
        // A plain refusal stays a refusal: 0 only says that asking the user could still allow it.
        if (ret_challenge && challenge) {
                *ret_challenge = true;
                return 0;
        }
        return -EACCES;
}

// A result of 1 means go on, a negative one is the refusal or error, and 0 means that the question
// is on its way. At 0 the handler must return without acting or replying, because it will run
// again from its start with the same message.
int bus_verify_polkit_async_full(vx_bus_message *call, const char *action, char **details, uid_t good_user,
                                 PolkitFlags flags, Hashmap **registry, vx_bus_error *ret_error) {
        assert_return(call, -EINVAL);
        assert_return(action, -EINVAL);
        assert_return(registry, -EINVAL);

        log_debug("Trying to acquire polkit authentication for '%s'.", action);
        int r = bus_message_check_good_user(call, good_user);
        if (r != 0)
                return r;

        // Finds a query only when this message is being handled again. The extra reference is
        // dropped by the owner at each return, unless it is handed to a new call at the end.
        OwnedQuery q{async_polkit_query_ref(static_cast<AsyncPolkitQuery *>(hashmap_get(*registry, call)))};
        if (q) {
                r = async_polkit_query_check_action(q.get(), action, details, flags, ret_error);
                // At 0 the query exists but has no answer for this action, as happens when a
                // handler moves on to its second one. The code below then asks with the same
                // query.
                if (r != 0) {
                        log_debug("Found matching previous polkit authentication for '%s'.", action);
                        return r;
                }
        }

        // Privileged senders skip polkit unless the flag demands a real answer.
        if (!(flags & POLKIT_ALWAYS_QUERY)) {
                if (r = vx_bus_query_sender_privilege(call, -1); r < 0)
                        return r;
                if (r > 0)
                        return 1;
        }
        if (r = vx_bus_message_get_allow_interactive_authorization(call); r < 0)
                return r;
        // The client's wish is carried by the message itself and only adds to the flags that the
        // handler passed.
        if (r > 0)
                flags |= POLKIT_ALLOW_INTERACTIVE;

        OwnedBusMessage c;
        if (r = bus_message_new_polkit_auth_call_for_bus(call, action, details, flags, c.put()); r < 0)
                return r;
        if (!q) {
                q.reset(query_new(vx_bus_message_get_bus(call)));
                if (!q)
                        return -ENOMEM;
                // Keeps the message for the second dispatch, and keeps its address valid as the
                // registry key.
                q.get()->request = vx_bus_message_ref(call);
        }
        if (r = query_send(q.get(), c.get(), action, details, registry, call); r < 0)
                return r;
        // The call was sent, so the local reference becomes the pending call's. Leaving it to the
        // owner would free the query while the reply is still expected.
        TAKE_PTR(q);
        return 0;
}

// The same round trip for a varlink link, with the link as registry key and the peer's uid in
// place of the sender's credentials. As before, 0 tells the handler to return and wait for its
// next run.
int varlink_verify_polkit_async_full(vx_varlink *link, vx_bus *bus, const char *action, char **details, uid_t good_user,
                                     PolkitFlags flags, Hashmap **registry) {
        assert_return(link, -EINVAL);
        assert_return(action, -EINVAL);
        assert_return(registry, -EINVAL);

        log_debug("Trying to acquire polkit authentication for '%s'.", action);
        uid_t peer_uid;
        int r = vx_varlink_get_peer_uid(link, &peer_uid);
        if (r < 0)
                return r;
        if (good_user != UID_INVALID && peer_uid == good_user)
                return 1;
        // Root and peers with the uid of this process pass without polkit, unless
        // POLKIT_ALWAYS_QUERY is set.
        if (!(flags & POLKIT_ALWAYS_QUERY) && (peer_uid == getuid() || peer_uid == 0))
                return 1;

        OwnedQuery q{async_polkit_query_ref(static_cast<AsyncPolkitQuery *>(hashmap_get(*registry, link)))};
        if (q) {
                r = async_polkit_query_check_action(q.get(), action, details, flags, nullptr);
                if (r != 0) {
                        log_debug("Found matching previous polkit authentication for '%s'.", action);
                        // A refusal is normally answered here, so a handler that wants to reply
                        // itself passes POLKIT_DONT_REPLY. The refusal code is returned in both
                        // cases; a failure to send the reply replaces it.
                        if (r < 0 && !(flags & POLKIT_DONT_REPLY))
                                if (int k = varlink_answer_refusal(link, q.get(), r); k < 0)
                                        return k;
                        return r;
                }
        }

        OwnedBus system_bus;
        if (!bus) {
                if (r = vx_bus_open_system(system_bus.put()); r < 0)
                        return r;
                // The reply comes in through the event loop that serves the link, so a bus opened
                // here has to be attached to it or the callback would not run.
                if (r = vx_bus_attach_event(system_bus.get(), vx_varlink_get_event(link), 0); r < 0)
                        return r;
                bus = system_bus.get();
        }

        // Read only when a question is really sent, since an earlier answer or a privileged peer
        // returned above.
        varlink_allow_interactive_authentication(link, &flags);

        OwnedBusMessage c;
        if (r = bus_message_new_polkit_auth_call_for_varlink(bus, link, action, details, flags, c.put()); r < 0)
                return r;
        if (!q) {
                q.reset(query_new(bus));
                if (!q)
                        return -ENOMEM;
                q.get()->link = vx_varlink_ref(link);
        }
        if (r = query_send(q.get(), c.get(), action, details, registry, link); r < 0)
                return r;
        TAKE_PTR(q);
        return 0;
}

// Only looks at grants already recorded and sends nothing. A peer that was let through by its uid
// never got a query, so the result is 0 for it even though the action was allowed. No reference is
// taken, as the query is used only within this function.
int varlink_has_polkit_action(vx_varlink *link, const char *action, char **details, Hashmap **registry) {
        assert_return(link, -EINVAL);
        assert_return(action, -EINVAL);
        assert_return(registry, -EINVAL);
        auto *q = static_cast<AsyncPolkitQuery *>(hashmap_get(*registry, link));
        if (!q)
                return 0;
        for (AsyncPolkitQueryAction *a = q->authorized_actions; a; a = a->next)
                if (streq(a->action, action) && strv_compare(a->details, details) == 0)
                        return 1;
        return 0;
}

// Varlink client calls: one-way, asynchronous, observing, synchronous and collecting calls, the reply
// callback, and the errno values of varlink error names.
#include <string.h>

#include "log.h"
#include "string-util.h"
#include "strv.h"
#include "varlink-internal.h"

// Builds and queues a call; more and oneway add their member with true.
static int send_call(vx_varlink *v, const char *method, vx_json_variant *parameters, bool oneway, bool more) {
        OwnedJsonVariant p{vx_json_variant_ref(parameters)};
        if (int r = varlink_sanitize_parameters(inout(p)); r < 0)
                return varlink_log_errno(v, r, "Failed to sanitize parameters: %m");

        OwnedJsonVariant m;
        int r = vx_json_build(m.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "method", VX_JSON_BUILD_STRING,
                              method, VX_JSON_BUILD_PAIR, "parameters", VX_JSON_BUILD_VARIANT, p.get(),
                              VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(oneway), "oneway", VX_JSON_BUILD_BOOLEAN,
                              1, VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(more), "more", VX_JSON_BUILD_BOOLEAN, 1,
                              VX_JSON_BUILD_OBJECT_END);
        if (r < 0)
                return varlink_log_errno(v, r, "Failed to build json message: %m");

        // Remember the method first, so that a failure leaves nothing queued.
        if (!oneway)
                if (int q = varlink_push_pending_method(v, method); q < 0)
                        return varlink_log_errno(v, q, "Failed to enqueue json message: %m");
        if (r = varlink_enqueue_json(v, m.get()); r < 0) {
                if (!oneway) {
                        // The call just remembered is the newest: drop it from the tail.
                        size_t n = strv_length(v->pending_methods);
                        free(v->pending_methods[n - 1]);
                        v->pending_methods[n - 1] = nullptr;
                }
                return varlink_log_errno(v, r, "Failed to enqueue json message: %m");
        }
        v->timestamp = now(CLOCK_MONOTONIC);
        return 0;
}

static int check_call(vx_varlink *v, const char *method, bool ok) {
        assert_return(v, -EINVAL);
        assert_return(method, -EINVAL);
        NOT_CONNECTED(v);
        if (!ok)
                return varlink_log_errno(v, SYNTHETIC_ERRNO(EBUSY), "Connection busy.");
        return 0;
}

int vx_varlink_send(vx_varlink *v, const char *method, vx_json_variant *parameters) {
        if (int r = check_call(v, method, v && IN_SET(v->state, VARLINK_IDLE_CLIENT, VARLINK_AWAITING_REPLY)); r < 0)
                return r;
        return send_call(v, method, parameters, true, false);
}

int vx_varlink_invoke(vx_varlink *v, const char *method, vx_json_variant *parameters) {
        if (int r = check_call(v, method, v && IN_SET(v->state, VARLINK_IDLE_CLIENT, VARLINK_AWAITING_REPLY)); r < 0)
                return r;
        if (int r = send_call(v, method, parameters, false, false); r < 0)
                return r;
        varlink_set_state(v, VARLINK_AWAITING_REPLY);
        v->n_pending++;
        return 0;
}

int vx_varlink_observe(vx_varlink *v, const char *method, vx_json_variant *parameters) {
        if (int r = check_call(v, method, v && v->state == VARLINK_IDLE_CLIENT); r < 0)
                return r;
        if (int r = send_call(v, method, parameters, false, true); r < 0)
                return r;
        varlink_set_state(v, VARLINK_AWAITING_REPLY_MORE);
        v->n_pending++;
        return 0;
}

// Runs the connection until it leaves state, as the synchronous calls do.
static int run_until_not(vx_varlink *v, VarlinkState state) {
        while (v->state == state) {
                int r = vx_varlink_process(v);
                if (r < 0)
                        return r;
                if (r > 0)
                        continue;
                r = vx_varlink_wait(v, USEC_INFINITY);
                if (r < 0)
                        return r;
        }
        return 0;
}

static int lost_call(vx_varlink *v) {
        if (IN_SET(v->state, VARLINK_PENDING_DISCONNECT, VARLINK_DISCONNECTED))
                return varlink_log_errno(v, SYNTHETIC_ERRNO(ECONNRESET), "Connection was closed.");
        if (v->state == VARLINK_PENDING_TIMEOUT)
                return varlink_log_errno(v, SYNTHETIC_ERRNO(ETIME), "Connection timed out.");
        assert_not_reached();
}

int vx_varlink_call_full(vx_varlink *v, const char *method, vx_json_variant *parameters,
                         vx_json_variant **ret_parameters, const char **ret_error_id,
                         vx_varlink_reply_flags *ret_flags) {
        if (int r = check_call(v, method, v && v->state == VARLINK_IDLE_CLIENT); r < 0)
                return r;
        assert_se(v->n_pending == 0);

        varlink_clear_current(v);
        if (int r = send_call(v, method, parameters, false, false); r < 0)
                return r;
        varlink_set_state(v, VARLINK_CALLING);
        v->n_pending = 1;

        if (int r = run_until_not(v, VARLINK_CALLING); r < 0)
                return r;
        if (v->state != VARLINK_CALLED)
                return lost_call(v);

        assert_se(v->current);
        varlink_set_state(v, VARLINK_IDLE_CLIENT);
        assert_se(v->n_pending == 1);
        v->n_pending--;

        vx_json_variant *e = vx_json_variant_by_key(v->current, "error");
        vx_json_variant *p = vx_json_variant_by_key(v->current, "parameters");
        if (e && !ret_error_id)
                return vx_varlink_error_to_errno(vx_json_variant_string(e), p);

        if (ret_parameters)
                *ret_parameters = p;
        if (ret_error_id)
                *ret_error_id = e ? vx_json_variant_string(e) : nullptr;
        if (ret_flags)
                *ret_flags = v->current_reply_flags;
        return 1;
}

int vx_varlink_call(vx_varlink *v, const char *method, vx_json_variant *parameters, vx_json_variant **ret_parameters,
                    const char **ret_error_id) {
        return vx_varlink_call_full(v, method, parameters, ret_parameters, ret_error_id, nullptr);
}

int vx_varlink_collect_full(vx_varlink *v, const char *method, vx_json_variant *parameters,
                            vx_json_variant **ret_parameters, const char **ret_error_id,
                            vx_varlink_reply_flags *ret_flags) {
        if (int r = check_call(v, method, v && v->state == VARLINK_IDLE_CLIENT); r < 0)
                return r;
        assert_se(v->n_pending == 0);

        varlink_clear_current(v);
        if (int r = send_call(v, method, parameters, false, true); r < 0)
                return r;
        varlink_set_state(v, VARLINK_COLLECTING);
        v->n_pending = 1;

        OwnedJsonVariant collected;
        size_t n = 0;
        for (;;) {
                if (int r = run_until_not(v, VARLINK_COLLECTING); r < 0)
                        return r;
                if (v->state != VARLINK_COLLECTING_REPLY)
                        return lost_call(v);
                assert_se(v->current);

                vx_json_variant *e = vx_json_variant_by_key(v->current, "error");
                vx_json_variant *p = vx_json_variant_by_key(v->current, "parameters");
                vx_varlink_reply_flags flags = v->current_reply_flags;
                if (!(flags & VX_VARLINK_REPLY_CONTINUES)) {
                        varlink_set_state(v, VARLINK_IDLE_CLIENT);
                        assert_se(v->n_pending == 1);
                        v->n_pending--;
                }

                if (e) {
                        if (!ret_error_id)
                                return vx_varlink_error_to_errno(vx_json_variant_string(e), p);
                        if (ret_parameters)
                                *ret_parameters = p;
                        *ret_error_id = vx_json_variant_string(e);
                        if (ret_flags)
                                *ret_flags = flags;
                        return 1;
                }

                if (n >= VARLINK_COLLECT_MAX)
                        return varlink_log_errno(v, SYNTHETIC_ERRNO(E2BIG),
                                                 "Number of reply messages grew too large (%zu) while collecting.", n);
                OwnedJsonVariant element{vx_json_variant_ref(p)};
                if (int r = varlink_sanitize_parameters(inout(element)); r < 0)
                        return varlink_log_errno(v, r, "Failed to append JSON object to array: %m");
                if (int r = vx_json_variant_append_array(inout(collected), element.get()); r < 0)
                        return varlink_log_errno(v, r, "Failed to append JSON object to array: %m");
                n++;

                if (flags & VX_VARLINK_REPLY_CONTINUES) {
                        varlink_clear_current(v);
                        varlink_set_state(v, VARLINK_COLLECTING);
                        continue;
                }

                v->current_collected = vx_json_variant_unref(v->current_collected);
                if (ret_parameters) {
                        v->current_collected = TAKE_PTR(collected);
                        *ret_parameters = v->current_collected;
                }
                if (ret_error_id)
                        *ret_error_id = nullptr;
                if (ret_flags)
                        *ret_flags = flags;
                return 1;
        }
}

int vx_varlink_collect(vx_varlink *v, const char *method, vx_json_variant *parameters, vx_json_variant **ret_parameters,
                       const char **ret_error_id) {
        return vx_varlink_collect_full(v, method, parameters, ret_parameters, ret_error_id, nullptr);
}

// ---- Builder forms ----

static int build_parameters(vx_varlink *v, vx_json_variant **ret, va_list ap) {
        int r = vx_json_buildv(ret, ap);
        if (r < 0)
                return varlink_log_errno(v, r, "Failed to build json message: %m");
        return 0;
}

#define BUILD_AND_CALL(v, method, call)                                                                                \
        ({                                                                                                             \
                assert_return(v, -EINVAL);                                                                             \
                OwnedJsonVariant _p;                                                                                   \
                va_list _ap;                                                                                           \
                va_start(_ap, method);                                                                                 \
                int _r = build_parameters(v, _p.put(), _ap);                                                           \
                va_end(_ap);                                                                                           \
                _r < 0 ? _r : call(v, method, _p.get());                                                               \
        })

int vx_varlink_sendb(vx_varlink *v, const char *method, ...) {
        return BUILD_AND_CALL(v, method, vx_varlink_send);
}

int vx_varlink_invokeb(vx_varlink *v, const char *method, ...) {
        return BUILD_AND_CALL(v, method, vx_varlink_invoke);
}

int vx_varlink_observeb(vx_varlink *v, const char *method, ...) {
        return BUILD_AND_CALL(v, method, vx_varlink_observe);
}

int vx_varlink_callb_ap(vx_varlink *v, const char *method, vx_json_variant **ret_parameters, const char **ret_error_id,
                        vx_varlink_reply_flags *ret_flags, va_list ap) {
        assert_return(v, -EINVAL);
        OwnedJsonVariant p;
        if (int r = build_parameters(v, p.put(), ap); r < 0)
                return r;
        return vx_varlink_call_full(v, method, p.get(), ret_parameters, ret_error_id, ret_flags);
}

int vx_varlink_callb(vx_varlink *v, const char *method, vx_json_variant **ret_parameters, const char **ret_error_id,
                     ...) {
        va_list ap;
        va_start(ap, ret_error_id);
        int r = vx_varlink_callb_ap(v, method, ret_parameters, ret_error_id, nullptr, ap);
        va_end(ap);
        return r;
}

int vx_varlink_callb_full(vx_varlink *v, const char *method, vx_json_variant **ret_parameters,
                          const char **ret_error_id, vx_varlink_reply_flags *ret_flags, ...) {
        va_list ap;
        va_start(ap, ret_flags);
        int r = vx_varlink_callb_ap(v, method, ret_parameters, ret_error_id, ret_flags, ap);
        va_end(ap);
        return r;
}

int vx_varlink_collectb(vx_varlink *v, const char *method, vx_json_variant **ret_parameters, const char **ret_error_id,
                        ...) {
        assert_return(v, -EINVAL);
        OwnedJsonVariant p;
        va_list ap;
        va_start(ap, ret_error_id);
        int r = build_parameters(v, p.put(), ap);
        va_end(ap);
        if (r < 0)
                return r;
        return vx_varlink_collect(v, method, p.get(), ret_parameters, ret_error_id);
}

// ---- Replies and errors ----

int vx_varlink_bind_reply(vx_varlink *v, vx_varlink_reply_callback callback) {
        assert_return(v, -EINVAL);
        if (callback && v->reply_callback && callback != v->reply_callback)
                return varlink_log_errno(v, SYNTHETIC_ERRNO(EBUSY), "A different callback was already set.");
        v->reply_callback = callback;
        return 0;
}

static const struct {
        const char *name;
        int error;
} error_table[] = {
        {"io.vexmora.Disconnected", -ECONNRESET},
        {"io.vexmora.TimedOut", -ETIMEDOUT},
        {"io.vexmora.Protocol", -EPROTO},
        // As the bus's InteractiveAuthorizationRequired: a refusal that asking the user could lift.
        {"io.vexmora.InteractiveAuthenticationRequired", -EACCES},
        {"org.varlink.service.InterfaceNotFound", -EADDRNOTAVAIL},
        {"org.varlink.service.MethodNotFound", -ENXIO},
        {"org.varlink.service.MethodNotImplemented", -ENOTTY},
        {"org.varlink.service.InvalidParameter", -EINVAL},
        {"org.varlink.service.PermissionDenied", -EACCES},
        {"org.varlink.service.ExpectedMore", -EBADE},
};

int vx_varlink_error_to_errno(const char *error_id, vx_json_variant *parameters) {
        if (!error_id)
                return 0;
        for (const auto &e : error_table)
                if (streq(e.name, error_id))
                        return e.error;
        if (streq(error_id, "io.vexmora.System") && vx_json_variant_is_object(parameters)) {
                vx_json_variant *e = vx_json_variant_by_key(parameters, "errno");
                if (e && vx_json_variant_is_integer(e)) {
                        int64_t i = vx_json_variant_integer(e);
                        if (i >= 1 && i <= 4094)
                                return static_cast<int>(-i);
                }
        }
        return -EBADR;
}

int vx_varlink_error_is_invalid_parameter(const char *error_id, vx_json_variant *parameters, const char *name) {
        if (!error_id || !streq(error_id, "org.varlink.service.InvalidParameter"))
                return 0;
        if (!name)
                return 1;
        if (!vx_json_variant_is_object(parameters))
                return 0;
        vx_json_variant *p = vx_json_variant_by_key(parameters, "parameter");
        return vx_json_variant_is_string(p) && streq(vx_json_variant_string(p), name);
}

int vx_varlink_get_current_method(vx_varlink *v, const char **ret) {
        assert_return(v, -EINVAL);
        vx_json_variant *m = v->current ? vx_json_variant_by_key(v->current, "method") : nullptr;
        if (!m || !vx_json_variant_is_string(m))
                return -ENODATA;
        if (ret)
                *ret = vx_json_variant_string(m);
        return 0;
}

int vx_varlink_get_current_parameters(vx_varlink *v, vx_json_variant **ret) {
        assert_return(v, -EINVAL);
        vx_json_variant *p = v->current ? vx_json_variant_by_key(v->current, "parameters") : nullptr;
        if (!p)
                return -ENODATA;
        if (ret)
                *ret = vx_json_variant_ref(p);
        return 0;
}

int vx_varlink_dispatch_again(vx_varlink *v) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        if (!IN_SET(v->state, VARLINK_PENDING_METHOD, VARLINK_PENDING_METHOD_MORE))
                return varlink_log_errno(v, SYNTHETIC_ERRNO(EBUSY), "Connection has no pending method.");

        varlink_set_state(v, VARLINK_IDLE_SERVER);
        int r = vx_event_source_set_enabled(v->defer_event_source, VX_EVENT_ON);
        if (r < 0)
                return varlink_log_errno(v, r, "Failed to enable deferred event source: %m");
        return 0;
}

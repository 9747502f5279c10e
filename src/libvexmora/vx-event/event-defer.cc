// Defer, post and exit sources: work with no kernel object behind it, run as soon as possible,
// after other activity, or while the loop exits.
#include <errno.h>

#include "event-source.h"
#include "log.h"

namespace {

int defer_dispatch(vx_event_source *s) {
        return s->defer.callback(s, s->userdata);
}

int post_dispatch(vx_event_source *s) {
        return s->post.callback(s, s->userdata);
}

void post_disconnect(vx_event_source *s) {
        set_remove(s->event->post_sources, s);
}

int exit_dispatch(vx_event_source *s) {
        return s->exit.callback(s, s->userdata);
}

void exit_reshuffle(vx_event_source *s) {
        prioq_reshuffle(s->event->exit, s, &s->exit.prioq_index);
}

void exit_disconnect(vx_event_source *s) {
        prioq_remove(s->event->exit, s, &s->exit.prioq_index);
        s->exit.prioq_index = PRIOQ_IDX_NULL;
}

int generic_exit_callback(vx_event_source *s, void *userdata) {
        return vx_event_exit(vx_event_source_get_event(s), PTR_TO_INT(userdata));
}

// The checks every creation makes, and the source itself.
#define assert_return_can_add(e)                                                                                       \
        do {                                                                                                           \
                assert_return((e)->state != VX_EVENT_FINISHED, -ESTALE);                                               \
                assert_return(!event_origin_changed(e), -ECHILD);                                                      \
        } while (false)

} // namespace

const EventSourceOps event_kind::defer_ops = {
        .can_rate_limit = true,
        .dispatch = defer_dispatch,
};

const EventSourceOps event_kind::post_ops = {
        .dispatch = post_dispatch,
        .disconnect = post_disconnect,
};

const EventSourceOps event_kind::exit_ops = {
        .reshuffle = exit_reshuffle,
        .dispatch = exit_dispatch,
        .disconnect = exit_disconnect,
};

int vx_event_add_defer(vx_event *e, vx_event_source **ret, vx_event_handler_t callback, void *userdata) {
        assert_return_event(e);
        assert_return_can_add(e);

        vx_event_source *s = source_new(e, !ret, SOURCE_DEFER);
        if (!s)
                return -ENOMEM;
        s->defer.callback = callback ?: generic_exit_callback;
        s->userdata = userdata;
        s->enabled = VX_EVENT_ONESHOT;

        // Due at once, and pending for good: dispatching never clears the mark.
        if (int r = source_set_pending(s, true); r < 0) {
                source_free(s);
                return r;
        }

        if (ret)
                *ret = s;
        return 0;
}

int vx_event_add_post(vx_event *e, vx_event_source **ret, vx_event_handler_t callback, void *userdata) {
        assert_return_event(e);
        assert_return_can_add(e);

        vx_event_source *s = source_new(e, !ret, SOURCE_POST);
        if (!s)
                return -ENOMEM;
        s->post.callback = callback ?: generic_exit_callback;
        s->userdata = userdata;
        s->enabled = VX_EVENT_ON;

        if (int r = set_ensure_put(&e->post_sources, nullptr, s); r < 0) {
                source_free(s);
                return r;
        }

        if (ret)
                *ret = s;
        return 0;
}

int vx_event_add_exit(vx_event *e, vx_event_source **ret, vx_event_handler_t callback, void *userdata) {
        assert_return_event(e);
        assert_return(callback, -EINVAL);
        assert_return_can_add(e);

        if (int r = prioq_ensure_allocated(&e->exit, typed_compare<exit_prioq_compare>); r < 0)
                return r;

        vx_event_source *s = source_new(e, !ret, SOURCE_EXIT);
        if (!s)
                return -ENOMEM;
        s->exit.callback = callback;
        s->exit.prioq_index = PRIOQ_IDX_NULL;
        s->userdata = userdata;
        s->enabled = VX_EVENT_ONESHOT;

        if (int r = prioq_put(e->exit, s, &s->exit.prioq_index); r < 0) {
                source_free(s);
                return r;
        }

        if (ret)
                *ret = s;
        return 0;
}

// I/O sources: one descriptor watched through the loop's epoll instance.
#include <errno.h>
#include <sys/epoll.h>

#include "event-source.h"
#include "fd-util.h"
#include "log.h"

namespace {

constexpr uint32_t IO_EVENTS_ALLOWED = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLET;

// A level-triggered descriptor that stays ready is reported again at every poll while its source
// waits for its turn: a burst of n costs n²/2 reports. One that has waited this many iterations is
// registered edge-triggered ("quiet") instead. The kernel then reports it only when its readiness
// grows, which adds to revents just what the repeated reports would have; its dispatch, and a record
// of it the loop leaves unprocessed, have the kernel look at its level again, so that it is reported
// at the next poll exactly when it is still ready. Each costs one epoll_ctl(), the price of a few
// reports, so a source dispatched soon after it became ready stays level-triggered and costs nothing.
constexpr uint64_t QUIET_AFTER_ITERATIONS = 8;

bool io_events_valid(uint32_t events) {
        return (events & ~IO_EVENTS_ALLOWED) == 0;
}

int source_io_register(vx_event_source *s, int enabled, uint32_t events) {
        struct epoll_event ev = {
                .events = events | (enabled == VX_EVENT_ONESHOT ? static_cast<uint32_t>(EPOLLONESHOT) : 0u),
                .data = {.ptr = s},
        };
        if (epoll_ctl(s->event->epoll_fd, s->io.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s->io.fd, &ev) < 0)
                return -errno;
        s->io.registered = true;
        s->io.quiet = false;
        return 0;
}

void source_io_unregister(vx_event_source *s) {
        // A forked child shares the epoll instance with its parent: it must not change it.
        if (event_origin_changed(s->event) || !s->io.registered)
                return;
        if (epoll_ctl(s->event->epoll_fd, EPOLL_CTL_DEL, s->io.fd, nullptr) < 0)
                log_debug_errno(errno, "Failed to remove source %s (type %s) from epoll, ignoring: %m",
                                event_source_description_or_na(s), event_source_type_to_string(s->type));
        s->io.registered = false;
        s->io.quiet = false;
}

// Registers the descriptor of an ON source again, quiet or level-triggered; either way the kernel
// reports it at the next poll if it is ready now. A failure (the caller closed the descriptor) leaves it.
void source_io_rearm(vx_event_source *s, bool quiet) {
        struct epoll_event ev = {
                .events = s->io.events | (quiet ? static_cast<uint32_t>(EPOLLET) : 0u) |
                          (s->enabled == VX_EVENT_ONESHOT ? static_cast<uint32_t>(EPOLLONESHOT) : 0u),
                .data = {.ptr = s},
        };
        if (epoll_ctl(s->event->epoll_fd, EPOLL_CTL_MOD, s->io.fd, &ev) >= 0)
                s->io.quiet = quiet;
}

bool source_io_waited_long(const vx_event_source *s) {
        return s->event->iteration - s->pending_iteration >= QUIET_AFTER_ITERATIONS;
}

int io_online(vx_event_source *s, int enabled, bool) {
        return source_io_register(s, enabled, s->io.events);
}

void io_offline(vx_event_source *s, bool) {
        source_io_unregister(s);
}

int io_dispatch(vx_event_source *s) {
        int r = s->io.callback(s, s->io.fd, s->io.revents, s->userdata);
        // After the callback, which usually drained it. Still in a burst it stays quiet; otherwise it is
        // back to level-triggered for the same price. A callback that changed or dropped the
        // registration left it level-triggered or unregistered.
        if (s->io.quiet && s->event)
                source_io_rearm(s, source_io_waited_long(s));
        return r;
}

int io_process_wakeup(vx_event_source *s, uint32_t revents) {
        if (!s->pending) {
                s->io.revents = revents;
                return source_set_pending(s, true);
        }

        // Readability and writability may arrive in separate wake-ups before the dispatch: keep both.
        s->io.revents |= revents;
        if (!s->io.quiet && !(s->io.events & EPOLLET) && source_io_waited_long(s))
                source_io_rearm(s, true);
        return 0;
}

void io_wakeup_dropped(vx_event_source *s) {
        // The kernel reports an edge-triggered descriptor once, be it quiet or asked for by the caller: left
        // unprocessed, it must be asked to again.
        if (s->io.quiet || (s->io.events & EPOLLET))
                source_io_rearm(s, s->io.quiet);
}

void io_disconnect(vx_event_source *s) {
        if (s->io.fd >= 0)
                source_io_unregister(s);
}

void io_free(vx_event_source *s) {
        if (s->io.owned)
                s->io.fd = safe_close(s->io.fd);
}

int io_exit_callback(vx_event_source *s, int, uint32_t, void *userdata) {
        return vx_event_exit(vx_event_source_get_event(s), PTR_TO_INT(userdata));
}

} // namespace

const EventSourceOps event_kind::io_ops = {
        .can_rate_limit = true,
        .online = io_online,
        .offline = io_offline,
        .dispatch = io_dispatch,
        .process_wakeup = io_process_wakeup,
        .wakeup_dropped = io_wakeup_dropped,
        .disconnect = io_disconnect,
        .free = io_free,
};

int vx_event_add_io(vx_event *e, vx_event_source **ret, int fd, uint32_t events, vx_event_io_handler_t callback,
                    void *userdata) {
        assert_return_event(e);
        assert_return(fd >= 0, -EBADF);
        assert_return(io_events_valid(events), -EINVAL);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(!event_origin_changed(e), -ECHILD);

        vx_event_source *s = source_new(e, !ret, SOURCE_IO);
        if (!s)
                return -ENOMEM;
        s->wakeup = WAKEUP_EVENT_SOURCE;
        s->io.fd = fd;
        s->io.events = events;
        s->io.callback = callback ?: io_exit_callback;
        s->userdata = userdata;
        s->enabled = VX_EVENT_ON;

        if (int r = source_io_register(s, s->enabled, events); r < 0) {
                source_free(s);
                return r;
        }

        if (ret)
                *ret = s;
        return 0;
}

int vx_event_source_get_io_fd(vx_event_source *s) {
        assert_return(s, -EINVAL);
        assert_return(s->type == SOURCE_IO, -EDOM);
        assert_return(s->event && !event_origin_changed(s->event), -ECHILD);
        return s->io.fd;
}

int vx_event_source_set_io_fd(vx_event_source *s, int fd) {
        assert_return(s, -EINVAL);
        assert_return(fd >= 0, -EBADF);
        assert_return(s->type == SOURCE_IO, -EDOM);
        assert_return(s->event && !event_origin_changed(s->event), -ECHILD);

        if (s->io.fd == fd)
                return 0;

        int saved = s->io.fd;
        s->io.fd = fd;
        if (s->io.registered) {
                // Add the new one before dropping the old, so that a failure leaves things as they were.
                s->io.registered = false;
                if (int r = source_io_register(s, s->enabled, s->io.events); r < 0) {
                        s->io.fd = saved;
                        s->io.registered = true;
                        return r;
                }
                (void) epoll_ctl(s->event->epoll_fd, EPOLL_CTL_DEL, saved, nullptr);
        }
        if (s->io.owned)
                safe_close(saved);
        return 0;
}

int vx_event_source_get_io_fd_own(vx_event_source *s) {
        assert_return(s, -EINVAL);
        assert_return(s->type == SOURCE_IO, -EDOM);
        assert_return(s->event && !event_origin_changed(s->event), -ECHILD);
        return s->io.owned;
}

int vx_event_source_set_io_fd_own(vx_event_source *s, int own) {
        assert_return(s, -EINVAL);
        assert_return(s->type == SOURCE_IO, -EDOM);
        assert_return(s->event && !event_origin_changed(s->event), -ECHILD);
        s->io.owned = own;
        return 0;
}

int vx_event_source_get_io_events(vx_event_source *s, uint32_t *ret) {
        assert_return(s, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(s->type == SOURCE_IO, -EDOM);
        assert_return(s->event && !event_origin_changed(s->event), -ECHILD);
        *ret = s->io.events;
        return 0;
}

int vx_event_source_set_io_events(vx_event_source *s, uint32_t events) {
        assert_return(s, -EINVAL);
        assert_return(s->type == SOURCE_IO, -EDOM);
        assert_return(io_events_valid(events), -EINVAL);
        assert_return(s->event && s->event->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(!event_origin_changed(s->event), -ECHILD);

        // An edge-triggered mask is applied again even when unchanged: that resets the edge.
        if (s->io.events == events && !(events & EPOLLET))
                return 0;

        if (int r = source_set_pending(s, false); r < 0)
                return r;
        if (event_source_is_online(s))
                if (int r = source_io_register(s, s->enabled, events); r < 0)
                        return r;
        s->io.events = events;
        return 0;
}

int vx_event_source_get_io_revents(vx_event_source *s, uint32_t *ret) {
        assert_return(s, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(s->type == SOURCE_IO, -EDOM);
        assert_return(s->pending, -ENODATA);
        assert_return(s->event && !event_origin_changed(s->event), -ECHILD);
        *ret = s->io.revents;
        return 0;
}

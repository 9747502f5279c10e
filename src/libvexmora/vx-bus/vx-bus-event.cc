// Driving a connection from an event loop: its sources, what it polls for and when it must run.
#include <poll.h>

#include "bus-slot.h"
#include "bus-socket.h"
#include "log.h"
#include "time-util.h"
#include "vx-bus-private.h"

// Ties a bus connection to an event loop by turning its state into a poll mask and a deadline, and
// applying both to its event sources. Attaching creates the time and exit sources, plus I/O and
// inotify sources where descriptors exist. Before the loop waits, prepare_callback asks for the
// mask and the deadline and sets the sources; I/O, inotify and time wakeups then all end in
// io_callback, which runs a processing step. The prepare callback removes itself on each run, and
// bus_arm_prepare puts it back, with prepare_armed recording that it is in place. Failures inside
// the callbacks start closing the connection instead of reaching the loop.
int vx_bus_get_events(vx_bus *bus) {
        BUS_CHECK(bus);
        assert_return(!bus_origin_changed(bus), -ECHILD);

        switch (bus->state) {
        case BUS_UNSET:
        case BUS_CLOSED:
                return -ENOTCONN;
        case BUS_WATCH_BIND:
                return POLLIN;
        case BUS_OPENING:
                return POLLOUT;
        case BUS_AUTHENTICATING:
                return POLLIN | (bus_socket_auth_needs_write(bus) ? POLLOUT : 0);
        case BUS_HELLO:
        case BUS_RUNNING:
                // Input is polled only while no message is queued. With rqueue_size 2 and
                // wqueue_size 1 the mask is just POLLOUT, and vx_bus_get_timeout reports 0 so that
                // the queued messages are still handled at once.
                return (bus->rqueue_size == 0 ? POLLIN : 0) | (bus->wqueue_size > 0 ? POLLOUT : 0);
        // BUS_CLOSING lands here: it waits for no descriptor and is driven by the zero timeout
        // alone.
        default:
                return 0;
        }
}

// Returns 1 with a point in time, where 0 means at once, or 0 with UINT64_MAX when nothing is due.
// The time is absolute, on the CLOCK_MONOTONIC clock of the time source it is handed to.
int vx_bus_get_timeout(vx_bus *bus, uint64_t *timeout_usec) {
        BUS_CHECK(bus);
        assert_return(timeout_usec, -EINVAL);
        assert_return(!bus_origin_changed(bus), -ECHILD);

        if (IN_SET(bus->state, BUS_UNSET, BUS_CLOSED))
                return -ENOTCONN;
        if (bus->state == BUS_CLOSING) {
                *timeout_usec = 0;
                return 1;
        }
        if (bus->state == BUS_AUTHENTICATING) {
                *timeout_usec = bus->auth_deadline;
                return 1;
        }
        if (IN_SET(bus->state, BUS_HELLO, BUS_RUNNING)) {
                // A tracker whose last name went is dispatched by the next processing step, and so is a
                // message that came in one read with the authentication's end.
                if (bus->rqueue_size > 0 || bus->track_queue || bus_socket_has_buffered_message(bus)) {
                        *timeout_usec = 0;
                        return 1;
                }
                // Only the head is looked at, so the queue has to keep the earliest deadline first
                // and slots without one, marked by 0, behind it.
                auto s = prioq_peek<vx_bus_slot>(bus->reply_callbacks_prioq);
                if (s && s->reply_callback.timeout_usec != 0) {
                        *timeout_usec = s->reply_callback.timeout_usec;
                        return 1;
                }
        }
        *timeout_usec = UINT64_MAX;
        return 0;
}

static void bus_fail_in_loop(vx_bus *bus, int r, const char *what) {
        log_debug_errno(r, "%s of bus failed, closing down: %m", what);
        bus_enter_closing(bus);
}

// Descriptor and event bits are ignored, which lets the inotify and time sources share this
// function. One step runs per wakeup; messages left over make the next timeout 0. The result is 1
// even after a failure, as the error has been dealt with here.
static int io_callback(vx_event_source *, int, uint32_t, void *userdata) {
        auto bus = static_cast<vx_bus *>(userdata);
        if (int r = vx_bus_process(bus, nullptr); r < 0)
                bus_fail_in_loop(bus, r, "Processing");
        return 1;
}

static int time_callback(vx_event_source *, uint64_t, void *userdata) {
        return io_callback(nullptr, -EBADF, 0, userdata);
}

// Sets the time source to fire at until, unless it already does: setting it again would take back its
// pending mark, and a connection whose time came would wait behind every busier source of the loop.
static int set_time(vx_event_source *s, uint64_t until) {
        uint64_t t;
        int enabled;
        // Comparing the time alone is not enough: a source that prepare_callback switched off may
        // still hold the same time, and would not fire unless enabled again.
        if (vx_event_source_get_time(s, &t) >= 0 && t == until && vx_event_source_get_enabled(s, &enabled) > 0 &&
            enabled == VX_EVENT_ONESHOT)
                return 0;
        if (int r = vx_event_source_set_time(s, until); r < 0)
                return r;
        return vx_event_source_set_enabled(s, VX_EVENT_ONESHOT);
}

static int prepare_callback(vx_event_source *s, void *userdata) {
        auto bus = static_cast<vx_bus *>(userdata);

        // Done for now: what changes from here on arms it again.
        bus->prepare_armed = false;
        (void) vx_event_source_set_prepare(s, nullptr);

        int r = vx_bus_get_events(bus);
        if (r >= 0) {
                uint32_t e = static_cast<uint32_t>(r);
                // With separate descriptors the mask is split: POLLIN | POLLOUT becomes POLLIN on
                // the input source and POLLOUT on the output source. Otherwise the one source
                // takes both bits.
                if (bus->output_io_event_source) {
                        r = vx_event_source_set_io_events(bus->input_io_event_source, e & POLLIN);
                        if (r >= 0)
                                r = vx_event_source_set_io_events(bus->output_io_event_source, e & POLLOUT);
                } else
                        r = vx_event_source_set_io_events(bus->input_io_event_source, e);
        }
        uint64_t until;
        // From here r also tells whether there is a deadline: above 0 until is valid and gets set,
        // at 0 the time source is switched off. An earlier error skips both branches and ends in
        // closing.
        if (r >= 0)
                r = vx_bus_get_timeout(bus, &until);
        if (r > 0)
                r = set_time(bus->time_event_source, until);
        else if (r == 0)
                r = vx_event_source_set_enabled(bus->time_event_source, VX_EVENT_OFF);

        if (r < 0) {
                log_debug_errno(r, "Preparing of bus events failed, closing down: %m");
                bus_enter_closing(bus);
        }
        return 1;
}

static int quit_callback(vx_event_source *, void *userdata) {
        auto bus = static_cast<vx_bus *>(userdata);
        // Flushing has to come before closing for queued output to go out. Its result is dropped,
        // so a failed flush does not keep the connection open.
        if (bus->close_on_exit) {
                (void) vx_bus_flush(bus);
                vx_bus_close(bus);
        }
        return 1;
}

// The callback hangs on the input source, although it sets up the output and time sources as well.
void bus_arm_prepare(vx_bus *bus) {
        if (vx_event_source_set_prepare(bus->input_io_event_source, prepare_callback) >= 0) {
                bus->prepare_armed = true;
                return;
        }
        // No room in the loop's queue: a processing step at once, whose start tries again.
        if (bus->time_event_source && vx_event_source_set_time(bus->time_event_source, 0) >= 0)
                (void) vx_event_source_set_enabled(bus->time_event_source, VX_EVENT_ONESHOT);
}

// Creates the source on fd, or points the existing one at it.
static int attach_io(vx_bus *bus, vx_event_source **s, int fd, uint32_t events, const char *description) {
        // An existing source only gets the new descriptor; events, priority and description are
        // not applied again.
        if (*s)
                return vx_event_source_set_io_fd(*s, fd);
        if (int r = vx_event_add_io(bus->event, s, fd, events, io_callback, bus); r < 0)
                return r;
        if (int r = vx_event_source_set_priority(*s, bus->event_priority); r < 0)
                return r;
        return vx_event_source_set_description(*s, description);
}

int bus_attach_io_events(vx_bus *bus) {
        // Without a descriptor or a loop this succeeds and does nothing, so loop and socket can be
        // set up in either order.
        if (bus->input_fd < 0 || !bus->event)
                return 0;
        if (int r = attach_io(bus, &bus->input_io_event_source, bus->input_fd, 0, "bus-input"); r < 0)
                return r;
        if (bus->output_fd != bus->input_fd)
                if (int r = attach_io(bus, &bus->output_io_event_source, bus->output_fd, 0, "bus-output"); r < 0)
                        return r;
        // A new descriptor: what to wait for on it is worked out before the loop next waits.
        bus->prepare_armed = false;
        bus_events_changed(bus);
        return 0;
}

int bus_attach_inotify_event(vx_bus *bus) {
        if (bus->inotify_fd < 0 || !bus->event)
                return 0;
        // POLLIN is fixed here because prepare_callback never adjusts this source.
        return attach_io(bus, &bus->inotify_event_source, bus->inotify_fd, POLLIN, "bus-inotify");
}

int vx_bus_attach_event(vx_bus *bus, vx_event *event, int priority) {
        BUS_CHECK(bus);
        assert_return(!bus->event, -EBUSY);

        if (event)
                bus->event = vx_event_ref(event);
        else if (int r = vx_event_default(&bus->event); r < 0)
                return r;
        // The loop and the priority must be stored before the sources are made, since attach_io
        // reads both from the bus.
        bus->event_priority = priority;

        int r = vx_event_add_time(bus->event, &bus->time_event_source, CLOCK_MONOTONIC, 0, 0, time_callback, bus);
        if (r >= 0)
                r = vx_event_source_set_priority(bus->time_event_source, priority);
        if (r >= 0)
                r = vx_event_source_set_description(bus->time_event_source, "bus-time");
        if (r >= 0)
                r = vx_event_add_exit(bus->event, &bus->quit_event_source, quit_callback, bus);
        if (r >= 0)
                r = vx_event_source_set_description(bus->quit_event_source, "bus-exit");
        if (r >= 0)
                r = bus_attach_io_events(bus);
        if (r >= 0)
                r = bus_attach_inotify_event(bus);
        if (r < 0) {
                vx_bus_detach_event(bus);
                return r;
        }
        return 0;
}

// Also undoes an attach that failed halfway, when some sources were never created. The loop
// reference goes last, after the sources that belong to it. Returns 0 if no loop was attached, 1
// if one was let go.
int vx_bus_detach_event(vx_bus *bus) {
        BUS_CHECK(bus);
        if (!bus->event)
                return 0;

        bus->input_io_event_source = vx_event_source_disable_unref(bus->input_io_event_source);
        bus->prepare_armed = false;
        bus->output_io_event_source = vx_event_source_disable_unref(bus->output_io_event_source);
        bus->inotify_event_source = vx_event_source_disable_unref(bus->inotify_event_source);
        bus->time_event_source = vx_event_source_disable_unref(bus->time_event_source);
        bus->quit_event_source = vx_event_source_disable_unref(bus->quit_event_source);
        bus->event = vx_event_unref(bus->event);
        return 1;
}

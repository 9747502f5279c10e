/* The public headers are C headers: this program, built as C, includes every one of them, drives an
 * event loop through a pipe and a signal, attaches a resolver to it, registers a vtable, and reads and
 * writes a JSON value. */
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"
#include "vexmora/vx-daemon.h"
#include "vexmora/vx-device.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-hwdb.h"
#include "vexmora/vx-id128.h"
#include "vexmora/vx-journal.h"
#include "vexmora/vx-json.h"
#include "vexmora/vx-login.h"
#include "vexmora/vx-netlink.h"
#include "vexmora/vx-network.h"
#include "vexmora/vx-path.h"
#include "vexmora/vx-resolve.h"
#include "vexmora/vx-varlink-idl.h"
#include "vexmora/vx-varlink.h"

/* Exits with 0 only if each check holds. main first runs the bus, JSON, journal and resolver
   checks, then starts a chain in the event loop: on_defer writes a byte to the pipe, on_ready
   reads it and raises SIGUSR1, and on_signal ends the loop with the number main passed in, which
   main compares with the loop's result. The helpers differ in their results: this one returns 0 on
   success, while bus_works and resolve_works return nonzero. */
static int json_round_trip(void) {
        vx_json_variant *v = NULL;
        char *text = NULL;
        enum vx_json_variant_type t = VX_JSON_VARIANT_OBJECT;
        int r = 1;

        /* The text is 13 characters and the newline flag adds one, hence 14; the terminating NUL
           is not counted. */
        if (vx_json_parse("{\"k\":[1,\"x\"]}", 0, &v, NULL, NULL) == 0 && vx_json_variant_type(v) == (int) t &&
            vx_json_variant_format(v, VX_JSON_FORMAT_NEWLINE, &text) == 14 && strcmp(text, "{\"k\":[1,\"x\"]}\n") == 0)
                r = 0;
        free(text);
        vx_json_variant_unref(v);
        return r;
}

static int on_ready(vx_event_source *s, int fd, uint32_t revents, void *userdata) {
        char c;
        (void) s;
        (void) userdata;
        /* Reading the byte empties the pipe, so the level-triggered EPOLLIN does not fire again
           for it. */
        if (!(revents & EPOLLIN) || read(fd, &c, 1) != 1)
                return -5;
        /* main has SIGUSR1 blocked through VX_EVENT_SIGNAL_BLOCK, so the signal stays pending
           until the loop picks it up; unblocked, its default action would end the process. */
        return raise(SIGUSR1) == 0 ? 0 : -5;
}

static int on_signal(vx_event_source *s, const struct signalfd_siginfo *si, void *userdata) {
        if (si->ssi_signo != SIGUSR1)
                return -5;
        return vx_event_exit(vx_event_source_get_event(s), *(int *) userdata);
}

static int on_defer(vx_event_source *s, void *userdata) {
        (void) s;
        return write(*(int *) userdata, "x", 1) == 1 ? 0 : -5;
}

static const BusErrorMap errors[] = {
        {"org.example.Busy", 16},
        BUS_ERROR_MAP_END,
};

/* An error map registered from C converts, and the credential bits fit 64 bits. */
/* A vtable written in C: a method without handler answers with an empty return. */
static const vx_bus_vtable c_vtable[] = {
        {.type_and_flags = _VX_BUS_VTABLE_START,
         .x = {.start = {.element_size = sizeof(vx_bus_vtable),
                         .features = _VX_BUS_VTABLE_PARAM_NAMES,
                         .vtable_format_reference = &vx_bus_object_vtable_format}}},
        {.type_and_flags = _VX_BUS_VTABLE_METHOD | (VX_BUS_VTABLE_UNPRIVILEGED << 8),
         .x = {.method = {.member = "Ping"}}},
        {.type_and_flags = _VX_BUS_VTABLE_END, .x = {.start = {0, 0, NULL}}},
};

static int bus_works(void) {
        vx_bus_error e = {NULL, NULL, 0};
        vx_bus *b = NULL;
        vx_bus_slot *slot = NULL;
        int r;

        /* The mask must be exactly the low 35 bits, 0x7ffffffff. UINT64_C is needed because
           shifting a 32-bit int that far is undefined. */
        if (vx_bus_error_add_map(errors) < 0 || _VX_BUS_CREDS_ALL != (UINT64_C(1) << 35) - 1)
                return 0;
        /* Setting the error returns the mapped number negated: 16 in the errors table comes back
           as -16. Only r is needed afterwards, so the error is freed at once. */
        r = vx_bus_error_set(&e, "org.example.Busy", "busy");
        vx_bus_error_free(&e);
        if (vx_bus_new(&b) < 0 || vx_bus_add_object_vtable(b, &slot, "/c", "org.example.C", c_vtable, NULL) != 0)
                return 0;
        vx_bus_slot_unref(slot);
        vx_bus_unref(b);
        return r == -16 && vx_bus_member_name_is_valid("Foo") == 1;
}

/* A resolver attaches to the loop and leaves it again. */
static int resolve_works(vx_event *e) {
        vx_resolve *r = NULL;
        int ok;

        if (vx_resolve_new(&r) < 0)
                return 0;
        /* The order matters: the loop is queried while attached, detaching must report 1, and only
           then must no events be wanted. */
        ok = vx_resolve_attach_event(r, e, 0) >= 0 && vx_resolve_get_event(r) == e && vx_resolve_detach_event(r) == 1 &&
             vx_resolve_get_events(r) == 0;
        vx_resolve_unref(r);
        return ok;
}

int main(void) {
        vx_event *e = NULL;
        vx_event_source *io = NULL, *sig = NULL;
        int p[2], code = 7, r = 1;

        /* resolve_works comes last because it needs the loop created just before it. */
        if (!bus_works() || json_round_trip() != 0 || vx_journal_sendv(NULL, 1) != -EINVAL || pipe(p) < 0 ||
            vx_event_new(&e) < 0 || !resolve_works(e))
                return 1;
        /* r stays 1 unless the whole chain succeeds. The loop must return 7, the value on_signal
           reads through the pointer to code. */
        if (vx_event_add_io(e, &io, p[0], EPOLLIN, on_ready, NULL) >= 0 &&
            vx_event_add_signal(e, &sig, SIGUSR1 | VX_EVENT_SIGNAL_BLOCK, on_signal, &code) >= 0 &&
            vx_event_add_defer(e, NULL, on_defer, &p[1]) >= 0 && vx_event_loop(e) == code &&
            vx_event_get_state(e) == VX_EVENT_FINISHED)
                r = 0;

        /* The sources go before the loop, and the pipe is closed last, once nothing here watches
           it. */
        vx_event_source_unref(sig);
        vx_event_source_unref(io);
        vx_event_unref(e);
        close(p[0]);
        close(p[1]);
        return r;
}

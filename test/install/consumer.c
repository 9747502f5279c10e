/* A program of the library's users, built against an installed libvexmora-shared alone: its public headers, its
 * pkg-config file or its CMake package, and the library by its soname. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vexmora/vx-event.h>
#include <vexmora/vx-id128.h>
#include <vexmora/vx-json.h>

/* Takes a JSON text, an ID and an event loop through the library in turn, and exits with 1 at the
   first step that goes wrong. main hands each failure to fail(), which prints it and supplies that
   exit status. The text has no spaces because main compares it byte for byte with what the
   formatter returns. */
static const char text[] = "{\"unit\":\"road.service\",\"restarts\":3}";

/* Accepts a negative result or a positive code such as EBADMSG, since strerror() needs the
   positive form. */
static int fail(const char *what, int r) {
        fprintf(stderr, "consumer: %s: %s\n", what, strerror(r < 0 ? -r : r));
        return 1;
}

static int end_loop(vx_event_source *s, void *userdata) {
        return vx_event_exit(vx_event_source_get_event(s), *(const int *) userdata);
}

int main(void) {
        vx_json_variant *v = NULL;
        int r = vx_json_parse(text, 0, &v, NULL, NULL);
        if (r < 0)
                return fail("parsing JSON", r);
        char *formatted = NULL;
        r = (int) vx_json_variant_format(v, 0, &formatted);
        /* Testing r first keeps a failed format away from strcmp(). The verdict is stored because
           formatted and v are released before it is used. */
        int same = r >= 0 && strcmp(formatted, text) == 0 &&
                   strcmp(vx_json_variant_string(vx_json_variant_by_key(v, "unit")), "road.service") == 0 &&
                   vx_json_variant_integer(vx_json_variant_by_key(v, "restarts")) == 3;
        free(formatted);
        vx_json_variant_unref(v);
        if (r < 0)
                return fail("formatting JSON", r);
        if (!same)
                return fail("JSON read back", EBADMSG);

        vx_id128_t id, back;
        char s[VX_ID128_STRING_MAX];
        r = vx_id128_randomize(&id);
        if (r < 0)
                return fail("making an ID", r);
        r = vx_id128_from_string(vx_id128_to_string(id, s), &back);
        if (r < 0 || !vx_id128_equal(id, back))
                return fail("an ID read back", r < 0 ? r : EBADMSG);

        vx_event *e = NULL;
        r = vx_event_new(&e);
        if (r < 0)
                return fail("making an event loop", r);
        static const int code = 42;
        r = vx_event_add_defer(e, NULL, end_loop, (void *) &code);
        if (r >= 0)
                r = vx_event_loop(e);
        vx_event_unref(e);
        /* end_loop passes 42 to vx_event_exit(), so a loop ending with anything else, even 0, is a
           failure. */
        if (r != code)
                return fail("running the event loop", r < 0 ? r : EBADMSG);

        printf("consumer: JSON, IDs and an event loop from the installed libvexmora-shared\n");
        return 0;
}

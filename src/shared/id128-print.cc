// Printing 128-bit identifiers for the tools.
#include "id128-print.h"

#include <stdio.h>

#include "alloc-util.h"
#include "log.h"
#include "pretty-print.h"
#include "terminal-util.h"

int id128_pretty_print_sample(const char *name, vx_id128_t id) {
        assert_se(name);

        const char *on = "", *off = "";
        if (get_color_mode() != COLOR_OFF) {
                on = ANSI_HIGHLIGHT;
                off = ANSI_NORMAL;
        }

        OwnedStr man_link, mod_link;
        if (terminal_urlify("man:vexmora-id128(1)", "vexmora-id128(1)", man_link.put()) < 0 ||
            terminal_urlify("https://docs.python.org/3/library/uuid.html", "uuid", mod_link.put()) < 0)
                return log_oom();

        char s[VX_ID128_STRING_MAX], u[VX_ID128_UUID_STRING_MAX];
        vx_id128_to_string(id, s);
        vx_id128_to_uuid_string(id, u);
        printf("As string:\n%s%s%s\n\n", on, s, off);
        printf("As UUID:\n%s%s%s\n\n", on, u, off);
        printf("As %s macro:\n%s#define %s VX_ID128_MAKE(", man_link.get(), on, name);
        for (size_t i = 0; i < 16; i++)
                printf("%s%02x", i > 0 ? "," : "", id.bytes[i]);
        printf(")%s\n\n", off);
        printf("As Python constant:\n>>> import %s\n>>> %s%s = uuid.UUID('%s')%s\n", mod_link.get(), on, name, s, off);
        return 0;
}

int id128_pretty_print(vx_id128_t id, Id128PrettyPrintMode mode) {
        assert_se(mode >= 0 && mode < _ID128_PRETTY_PRINT_MODE_MAX);

        if (mode == ID128_PRINT_ID128) {
                char s[VX_ID128_STRING_MAX];
                puts(vx_id128_to_string(id, s));
                return 0;
        }
        if (mode == ID128_PRINT_UUID) {
                char u[VX_ID128_UUID_STRING_MAX];
                puts(vx_id128_to_uuid_string(id, u));
                return 0;
        }
        return id128_pretty_print_sample("XYZ", id);
}

int id128_print_new(Id128PrettyPrintMode mode) {
        vx_id128_t id;
        if (int r = vx_id128_randomize(&id); r < 0)
                return log_error_errno(r, "Failed to generate ID: %m");
        return id128_pretty_print(id, mode);
}

// The volatile mode asked for on the kernel command line.
#include "volatile-util.h"

#include <errno.h>

#include "alloc-util.h"
#include "parse-util.h"
#include "proc-cmdline.h"
#include "string-table.h"

namespace {

// Translates the volatile mode between enum, name and kernel command line, with the command line
// query feeding the value it finds to the same name parser that callers can use directly.
const char *const volatile_mode_table[_VOLATILE_MODE_MAX] = {
        [VOLATILE_NO] = "no",
        [VOLATILE_YES] = "yes",
        [VOLATILE_STATE] = "state",
        [VOLATILE_OVERLAY] = "overlay",
};

} // namespace

const char *volatile_mode_to_string(VolatileMode m) {
        return string_table_name(volatile_mode_table, m);
}

VolatileMode volatile_mode_from_string(const char *s) {
        int b = parse_boolean(s);
        // Negative means s is no boolean word, so "state" and "overlay" go on to the table.
        if (b >= 0)
                return b ? VOLATILE_YES : VOLATILE_NO;
        return static_cast<VolatileMode>(string_table_lookup(volatile_mode_table, ELEMENTSOF(volatile_mode_table), s));
}

int query_volatile_mode(VolatileMode *ret) {
        OwnedStr mode;
        int r = proc_cmdline_get_key("vexmora.volatile", PROC_CMDLINE_VALUE_OPTIONAL, mode.put());
        if (r < 0)
                return r;
        if (r == 0) {
                *ret = VOLATILE_NO;
                return 0;
        }
        // The key was found but carries no value.
        if (!mode) {
                *ret = VOLATILE_YES;
                return 1;
        }
        // Checked in a local first, so an unknown word leaves *ret untouched.
        VolatileMode m = volatile_mode_from_string(mode.get());
        if (m < 0)
                return -EINVAL;
        *ret = m;
        return 1;
}

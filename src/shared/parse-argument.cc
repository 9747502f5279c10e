// Parsers of the option arguments the command-line tools share.
#include "parse-argument.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "format-table.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "signal-util.h"
#include "string-util.h"

int parse_boolean_argument(const char *optname, const char *s, bool *ret) {
        // A switch given without a value means "yes".
        if (!s) {
                if (ret)
                        *ret = true;
                return 1;
        }

        int r = parse_boolean(s);
        if (r < 0)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to parse boolean argument to %s: %s.", optname,
                                       s);
        if (ret)
                *ret = r;
        return r;
}

int parse_path_argument(const char *path, bool suppress_root, char **arg) {
        assert_se(arg);

        OwnedStr p;
        if (!isempty(path)) {
                if (int r = path_make_absolute_cwd(path, p.put()); r < 0)
                        return log_error_errno(r, "Failed to parse path \"%s\" and make it absolute: %m", path);
                path_simplify(p.get());
                if (suppress_root && empty_or_root(p.get()))
                        p.reset();
        }

        free(*arg);
        *arg = TAKE_PTR(p);
        return 0;
}

namespace {

int print_signal_table(void) {
        OwnedTable table{table_new("signal", "name")};
        if (!table)
                return log_oom();
        for (int sig = 1; sig <= 64; sig++)
                if (int r = table_add_many(table.get(), TABLE_INT, sig, TABLE_SIGNAL, sig); r < 0)
                        return log_error_errno(r, "Failed to add cells to table: %m");
        if (int r = table_print(table.get(), nullptr); r < 0)
                return log_error_errno(r, "Failed to print table: %m");
        return 0;
}

} // namespace

int parse_signal_argument(const char *s, int *ret) {
        assert_se(s);
        assert_se(ret);

        if (streq(s, "help")) {
                for (int sig = 0; sig <= 64; sig++)
                        puts(signal_to_string(sig));
                return 0;
        }
        if (streq(s, "list"))
                return print_signal_table();

        int r = signal_from_string(s);
        if (r < 0)
                return log_error_errno(r, "Failed to parse signal string \"%s\".", s);
        *ret = r;
        return 1;
}

int parse_json_argument(const char *s, vx_json_format_flags *ret) {
        static const struct {
                const char *name;
                vx_json_format_flags flags;
        } modes[] = {
                {"pretty", VX_JSON_FORMAT_PRETTY | VX_JSON_FORMAT_COLOR_AUTO},
                {"short", VX_JSON_FORMAT_NEWLINE},
                {"off", VX_JSON_FORMAT_OFF},
        };
        assert_se(s);
        assert_se(ret);

        if (streq(s, "help")) {
                for (const auto &m : modes)
                        puts(m.name);
                return 0;
        }
        for (const auto &m : modes)
                if (streq(s, m.name)) {
                        *ret = m.flags;
                        return 1;
                }
        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Unknown argument to --json= switch: %s", s);
}

// The command line of the system's small bus services.
#include "service-util.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>

#include "alloc-util.h"
#include "build.h"
#include "log.h"
#include "pretty-print.h"
#include "terminal-util.h"

namespace {

enum {
        ARG_VERSION = 0x100,
        ARG_BUS_INTROSPECT,
};

int help(const char *program_path, const char *service, const char *description, bool bus_introspect) {
        OwnedStr link;
        if (terminal_urlify_man(service, "8", link.put()) < 0)
                return log_oom();

        bool colors = get_color_mode() != COLOR_OFF;
        printf("%1$s [OPTIONS...]\n\n"
               "%5$s%7$s%6$s\n\n"
               "This program takes no positional arguments.\n\n"
               "%3$sOptions:%4$s\n"
               "  -h --help                 Show this help\n"
               "     --version              Show package version\n"
               "%8$s"
               "\nSee the %2$s for details.\n",
               program_path, link.get(), underline_enabled() ? "\033[0;4m" : "", underline_enabled() ? ANSI_NORMAL : "",
               colors ? ANSI_HIGHLIGHT : "", colors ? ANSI_NORMAL : "", description,
               bus_introspect ? "     --bus-introspect=PATH  Write D-Bus XML introspection data\n" : "");
        return 0;
}

} // namespace

int service_parse_argv(const char *service, const char *description, const BusObjectImplementation *const *bus_objects,
                       int argc, char *argv[]) {
        static const struct option options[] = {
                {"help", no_argument, nullptr, 'h'},
                {"version", no_argument, nullptr, ARG_VERSION},
                {"bus-introspect", required_argument, nullptr, ARG_BUS_INTROSPECT},
                {},
        };

        int c;
        while ((c = getopt_long(argc, argv, "h", options, nullptr)) >= 0)
                switch (c) {
                case 'h':
                        return help(argv[0], service, description, bus_objects);
                case ARG_VERSION:
                        return version();
                case ARG_BUS_INTROSPECT:
                        return bus_introspect_implementations(stdout, optarg, bus_objects);
                case '?':
                        return -EINVAL;
                default:
                        assert_not_reached();
                }

        if (optind < argc)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "This program takes no arguments.");
        return 1;
}

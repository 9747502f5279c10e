// Verb dispatch of the command-line tools, and the common log-level and log-target verbs.
#include "verbs.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-locator.h"
#include "env-util.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"
#include "syslog-util.h"
#include "virt.h"

bool running_in_chroot_or_offline(void) {
        // Tools run by package scripts in an image set this: they must not talk to a running system.
        int r = getenv_bool("VEXMORA_OFFLINE");
        if (r >= 0)
                return r > 0;
        if (r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_OFFLINE, ignoring: %m");

        r = running_in_chroot();
        if (r < 0)
                log_debug_errno(r, "Failed to check if we're running in chroot, assuming not: %m");
        return r > 0;
}

const Verb *verbs_find_verb(const char *name, const Verb verbs[]) {
        assert_se(verbs);

        for (const Verb *v = verbs; v->dispatch; v++)
                if (name ? streq(name, v->verb) : (v->flags & VERB_DEFAULT))
                        return v;
        return nullptr;
}

namespace {

int log_unknown_verb(const char *name, const Verb verbs[]) {
        OwnedStrv names;
        for (const Verb *v = verbs; v->dispatch; v++)
                if (strv_extend(inout(names), v->verb) < 0)
                        return log_oom();

        if (name) {
                if (const char *closest = strv_find_closest(names.get(), name))
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Unknown command verb '%s', did you mean '%s'?",
                                               name, closest);
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Unknown command verb '%s'.", name);
        }

        if (strv_length(names.get()) > 1) {
                OwnedStr joined{strv_join(names.get(), ", ")};
                if (!joined)
                        return log_oom();
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Command verb required (one of %s).", joined.get());
        }
        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Command verb '%s' required.", names.get()[0]);
}

} // namespace

int dispatch_verb(int argc, char *argv[], const Verb verbs[], void *userdata) {
        assert_se(verbs);
        assert_se(verbs[0].dispatch);
        assert_se(verbs[0].verb);
        assert_se(argc >= 0);
        assert_se(argv);
        assert_se(argc >= optind);

        int first = optind;
        const char *name = argv[first];
        unsigned left = argc - first;
        // A verb may run getopt again, which starts over only from 0.
        optind = 0;

        const Verb *verb = verbs_find_verb(name, verbs);
        if (!verb)
                return log_unknown_verb(name, verbs);

        if (!name)
                left = 1;
        if (verb->min_args != VERB_ANY && left < verb->min_args)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Too few arguments.");
        if (left > verb->max_args)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Too many arguments.");

        if ((verb->flags & VERB_ONLINE_ONLY) && running_in_chroot_or_offline()) {
                log_info("Running in chroot, ignoring command '%s'", name ?: verb->verb);
                return 0;
        }

        if (name)
                return verb->dispatch(left, argv + first, userdata);

        char *default_argv[] = {const_cast<char *>(verb->verb), nullptr};
        return verb->dispatch(1, default_argv, userdata);
}

int verb_log_control_common(vx_bus *bus, const char *destination, const char *verb, const char *value) {
        assert_se(bus);
        assert_se(destination);
        assert_se(verb);

        bool level = endswith(verb, "log-level");
        assert_se(level || endswith(verb, "log-target"));
        const char *property = level ? "LogLevel" : "LogTarget", *what = level ? "level" : "target";
        const BusLocator locator = {
                .destination = destination,
                .path = "/org/freedesktop/LogControl1",
                .interface = "org.freedesktop.LogControl1",
        };

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        char buf[1024];
        if (value) {
                if (level) {
                        if (int r = log_level_from_string(value); r < 0)
                                return log_error_errno(r, "\"%s\" is not a valid log level.", value);
                }
                if (int r = bus_set_property(bus, &locator, property, &error, "s", value); r < 0)
                        return log_error_errno(r, "Failed to set log %s of %s to %s: %s", what, destination, value,
                                               _bus_error_message(&error, r, buf));
                return 0;
        }

        OwnedStr text;
        if (int r = bus_get_property_string(bus, &locator, property, &error, text.put()); r < 0)
                return log_error_errno(r, "Failed to get log %s of %s: %s", what, destination,
                                       _bus_error_message(&error, r, buf));
        puts(text.get());
        return 0;
}

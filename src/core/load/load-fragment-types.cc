// The unit-type settings with a syntax of their own that no one section owns alone: a service's
// sockets, the exit-status sets, the PID file, the abort time-out (which the manager's own settings use
// too) and the legacy CPU shares.
#include <errno.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "cgroup-setup.h"
#include "exit-status.h"
#include "extract-word.h"
#include "in-addr-prefix-util.h"
#include "load-fragment.h"
#include "log.h"
#include "manager.h"
#include "path-util.h"
#include "service.h"
#include "signal-util.h"
#include "string-util.h"
#include "time-format.h"
#include "unit-dependency.h"
#include "unit-printf.h"
#include "unit.h"

// No reset: an empty value names no socket and changes nothing.
DECLARE_CONFIG_PARSER(config_parse_service_sockets) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) data;
        assert(filename && rvalue && userdata);
        Unit *u = static_cast<Unit *>(userdata);
        // extract_first_word() moves p along the line and gives 0 at its end, so an empty value
        // leaves at once.
        for (const char *p = rvalue;;) {
                OwnedStr word, k;
                int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags(0));
                if (r == -ENOMEM)
                        return log_oom();
                // The rest of the line cannot be split any more, but the dependencies made for the
                // words before it stay.
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Trailing garbage in sockets, ignoring: %s",
                                   rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;
                if (r = expand_or_warn(u, unit, filename, line, word.get(), AS_NAME, true, k.put()); r < 0)
                        return r;
                // The word could not be expanded and has been logged; the words after it still
                // count.
                if (r == 0)
                        continue;
                // Judged after the expansion: in foo.service the word "%p.socket" has become
                // foo.socket and passes.
                if (!endswith(k.get(), ".socket")) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0, "Unit must be of type socket, ignoring: %s",
                                   k.get());
                        continue;
                }
                // The service both pulls the socket in and is ordered after it, so that the socket
                // is set up before the service starts.
                r = unit_add_two_dependencies_by_name(u, UNIT_WANTS, UNIT_AFTER, k.get(), /* add_reference= */ true,
                                                      UNIT_DEPENDENCY_FILE);
                if (r == -ENOMEM)
                        return log_oom();
                // Not a reason to stop: the trigger dependency below is still tried for the same
                // socket.
                if (r < 0)
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to add dependency on %s, ignoring: %m",
                                   k.get());
                // Records from the service's side that the socket is what triggers it, which the
                // two dependencies above do not say.
                r = unit_add_dependency_by_name(u, UNIT_TRIGGERED_BY, k.get(), /* add_reference= */ true,
                                                UNIT_DEPENDENCY_FILE);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0)
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to add dependency on %s, ignoring: %m",
                                   k.get());
        }
}

// A word is an exit status first: "1" is status 1, never SIGHUP.
DECLARE_CONFIG_PARSER(config_parse_set_status) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        assert(filename && lvalue && rvalue && data);
        auto set = static_cast<ExitStatusSet *>(data);
        // Clears the statuses and the signals together; there is no way to reset just one of them.
        if (isempty(rvalue)) {
                exit_status_set_free(set);
                return 0;
        }
        for (const char *p = rvalue;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags(0));
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse %s=%s, ignoring: %m", lvalue,
                                   rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;
                // Statuses and signals are kept in separate bitmaps, because the same number means
                // different things in each. Every word starts out aimed at the statuses.
                Bitmap *bits = &set->status;
                int n = exit_status_from_string(word.get());
                if (n < 0) {
                        // "SIGKILL" is no exit status, so it is looked up as a signal, gives 9 and
                        // sets bit 9 of the signal map, leaving status 9 alone.
                        bits = &set->signal;
                        n = signal_from_string(word.get());
                }
                // Negative only when both lookups failed; the error logged is that of the signal
                // lookup.
                if (n < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, n, "Failed to parse value, ignoring: %s",
                                   word.get());
                        continue;
                }
                // Setting a bit may have to enlarge the map, so it can run out of memory. Other
                // errors cost just this word.
                r = bitmap_set(bits, n);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0)
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to set signal or status %s, ignoring: %m", word.get());
        }
}

// A relative path lies below the manager's runtime directory, where daemons put their PID files.
DECLARE_CONFIG_PARSER(config_parse_pid_file) {
        (void) section, (void) section_line, (void) ltype;
        assert(filename && lvalue && rvalue && data && userdata);
        const Unit *u = static_cast<const Unit *>(userdata);
        auto s = static_cast<char **>(data);
        if (isempty(rvalue)) {
                free_and_clear(*s);
                return 0;
        }
        OwnedStr k;
        if (int r = expand_or_warn(u, unit, filename, line, rvalue, AS_PATH, true, k.put()); r <= 0)
                return r;
        // Must come before the check below, which turns down relative paths. With a runtime
        // directory of /run, "foo.pid" becomes "/run/foo.pid".
        if (!path_is_absolute(k.get())) {
                OwnedStr a{path_make_absolute(k.get(), u->manager->directory_prefixes[EXEC_DIRECTORY_RUNTIME])};
                if (!a)
                        return log_oom();
                k.reset(a.release());
        }
        if (path_simplify_and_warn(k.get(), PathCheckFlags(PATH_CHECK_ABSOLUTE | PATH_CHECK_NON_API_VFS), unit,
                                   filename, line, lvalue) < 0)
                return 0;
        // Comes after the path has been made absolute and simplified, so it sees the form that
        // will be stored: "/var/run/foo.pid" becomes "/run/foo.pid".
        if (int r = patch_var_run(unit, filename, line, lvalue, inout(k)); r < 0)
                return r;
        // The earlier path goes only when the new one has passed every step; a rejected value
        // leaves it in place.
        free(*s);
        *s = k.release();
        return 1;
}

// The caller owns the "given" flag: only it knows whether an unset value means its default.
DECLARE_CONFIG_PARSER(config_parse_timeout_abort) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        assert(filename && lvalue && rvalue && data);
        auto usec = static_cast<usec_t *>(data);
        if (isempty(rvalue)) {
                *usec = 0;
                // The three results differ for the caller: 0 for an emptied setting, 1 for a value
                // that was read and a negative error for a bad one.
                return 0;
        }
        // Parsed into a local variable, so that a bad value leaves the caller's time-out alone.
        usec_t v;
        if (int r = parse_sec(rvalue, &v); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse %s= setting, ignoring: %s", lvalue,
                           rvalue);
                return r;
        }
        *usec = v;
        return 1;
}

DECLARE_CONFIG_PARSER(config_parse_cpu_shares) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        assert(filename && lvalue && rvalue && data);
        // Logged for each use of the key, also when the value is good. The key's name comes from
        // lvalue, so the text fits whichever key is routed here.
        log_syntax(unit, LOG_WARNING, filename, line, 0,
                   "Unit uses %s=; please use CPUWeight= instead. Support for %s= will be removed soon.", lvalue,
                   lvalue);
        if (int r = cg_cpu_shares_parse(rvalue, static_cast<uint64_t *>(data)); r < 0)
                return log_syntax_parse_error(unit, filename, line, r, lvalue, rvalue);
        return 1;
}

// The service manager's own settings that need its vocabulary. The PID-1 main program puts these into
// its table; they run without a unit, so nothing here may look at userdata.
#include <errno.h>

#include "conf-parser.h"
#include "cpu-set-util.h"
#include "exec-context.h"
#include "load-fragment.h"
#include "log.h"
#include "manager.h"
#include "string-util.h"
#include "time-util.h"
#include "unit-specifier.h"

DECLARE_CONFIG_PARSER(config_parse_show_status) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        if (int r = parse_show_status(rvalue, static_cast<ShowStatus *>(data)); r < 0)
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse show status setting, ignoring: %s",
                           rvalue);
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_output_restricted) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        ExecOutput o;
        if (streq(rvalue, "syslog") || streq(rvalue, "syslog+console")) {
                o = streq(rvalue, "syslog") ? EXEC_OUTPUT_JOURNAL : EXEC_OUTPUT_JOURNAL_AND_CONSOLE;
                log_syntax(unit, LOG_NOTICE, filename, line, 0,
                           "Standard output type %s is obsolete, automatically updating to %s. Please update your "
                           "configuration.",
                           rvalue, exec_output_to_string(o));
        } else {
                o = exec_output_from_string(rvalue);
                if (o < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, o, "Failed to parse output type, ignoring: %s",
                                   rvalue);
                        return 0;
                }
                // Each of these needs something of a unit's own: a socket, a descriptor name or a path.
                if (IN_SET(o, EXEC_OUTPUT_SOCKET, EXEC_OUTPUT_NAMED_FD, EXEC_OUTPUT_FILE, EXEC_OUTPUT_FILE_APPEND,
                           EXEC_OUTPUT_FILE_TRUNCATE)) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0,
                                   "Standard output types socket, fd:, file:, append:, truncate: are not supported "
                                   "as defaults, ignoring: %s",
                                   rvalue);
                        return 0;
                }
        }
        *static_cast<ExecOutput *>(data) = o;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_crash_chvt) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        if (int r = parse_crash_chvt(rvalue, static_cast<int *>(data)); r < 0)
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse CrashChangeVT= setting, ignoring: %s",
                           rvalue);
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_cpu_affinity2) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        // It logs its own failures; a bad word leaves the set as it was.
        (void) parse_cpu_set_extend(rvalue, static_cast<CPUSet *>(data), true, unit, filename, line, lvalue);
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_watchdog_sec) {
        if (streq(rvalue, "default")) {
                *static_cast<usec_t *>(data) = USEC_INFINITY; // the caller's cue for its own default
                return 1;
        }
        if (streq(rvalue, "off")) {
                *static_cast<usec_t *>(data) = 0;
                return 1;
        }
        return config_parse_sec(unit, filename, line, section, section_line, lvalue, ltype, rvalue, data, userdata);
}

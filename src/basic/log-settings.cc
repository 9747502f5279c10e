// Log settings from text, the environment and the kernel command line; assertion reports;
// out-of-memory and signal messages; configuration syntax messages.
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>

#include <initializer_list>

#include "alloc-util.h"
#include "argv-util.h"
#include "errno-util.h"
#include "extract-word.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "proc-cmdline.h"
#include "process-util.h"
#include "signal-util.h"
#include "string-util.h"
#include "syslog-util.h"
#include "utf8.h"

// When set, a failed check that would be logged at debug level and ignored aborts the process
// instead. log_assert_failed_return() reads it on each failure, so a change takes effect at once.
static bool assert_return_is_critical = false;
// One callback for the whole process. log_syntax_internal() hands it the unit and level of a
// problem together with the userdata below, so set_log_syntax_callback() changes the two as a
// pair.
static log_syntax_callback_t log_syntax_callback = nullptr;
static void *log_syntax_callback_userdata = nullptr;

// Shared by every thread: a second assertion failing concurrently may garble the text, but
// the process is on its way to abort anyway.
static char assert_buffer[2048];

// Only stores the target. The sinks stay as they are until log_open() runs, and a name that isn't
// known leaves the current target in place.
int log_set_target_from_string(const char *e) {
        LogTarget t = log_target_from_string(e);
        if (t < 0)
                return t;
        log_set_target(t);
        return 0;
}

// Takes a comma-separated list in which a bare level sets the global maximum and "target:level"
// sets the limit of one sink. Words apply one by one, so those before a bad word stay in force.
// "debug,console:info" sets the global maximum to 7 and the console limit to 6.
int log_set_max_level_from_string(const char *e) {
        for (;;) {
                OwnedStr word;
                // Each call moves e past the word it took. The result 0 at the end of the text is
                // the normal way out, so an empty string changes nothing and succeeds.
                int r = extract_first_word(&e, word.put(), ",", ExtractFlags{});
                if (r < 0)
                        return r;
                if (r == 0)
                        return 0;

                const char *colon = strchr(word.get(), ':');
                if (!colon) {
                        r = log_level_from_string(word.get());
                        if (r < 0)
                                return r;
                        log_set_max_level(r);
                        continue;
                }

                // The word can't be cut at the colon through a const pointer, so the part before
                // it is copied: for "kmsg:err" that is 4 bytes, and the level starts at colon + 1.
                OwnedStr target_name{strndup(word.get(), colon - word.get())};
                if (!target_name)
                        return -ENOMEM;
                LogTarget target = log_target_from_string(target_name.get());
                if (target < 0)
                        return target;
                // Only these four have a slot in the per-target table. A combined target such as
                // "auto" has a valid name but would trip the assertion in
                // log_target_max_level_set().
                if (!IN_SET(target, LOG_TARGET_CONSOLE, LOG_TARGET_KMSG, LOG_TARGET_JOURNAL, LOG_TARGET_SYSLOG))
                        return -EINVAL;

                r = log_level_from_string(colon + 1);
                if (r < 0)
                        return r;
                log_target_max_level_set(target, r);
        }
}

// Builds the text that log_set_max_level_from_string() reads. Level 6 with a console limit of 7
// gives "info,console:debug". The caller owns the string, and *ret is written only on success.
int log_max_levels_to_string(int level, char **ret) {
        assert_se(ret);

        OwnedStr s;
        int r = log_level_to_string_alloc(level, s.put());
        if (r < 0)
                return r;

        for (LogTarget t : {LOG_TARGET_CONSOLE, LOG_TARGET_KMSG, LOG_TARGET_JOURNAL, LOG_TARGET_SYSLOG}) {
                int l = log_target_max_level_get(t);
                // INT_MAX is the table's initial value and means that the sink has no limit of its
                // own.
                if (l == INT_MAX)
                        continue;

                OwnedStr name;
                r = log_level_to_string_alloc(l, name.put());
                if (r < 0)
                        return r;

                r = strextendf_with_separator(inout(s), ",", "%s:%s", log_target_to_string(t), name.get());
                if (r < 0)
                        return r;
        }

        *ret = TAKE_PTR(s);
        return 0;
}

// Shared by the boolean settings. The setter runs only after the text has parsed, so bad input
// leaves the old value.
static int set_bool_from_string(const char *e, void (*setter)(bool)) {
        int r = parse_boolean(e);
        if (r < 0)
                return r;
        setter(r);
        return 0;
}

int log_show_color_from_string(const char *e) {
        return set_bool_from_string(e, log_show_color);
}

int log_show_location_from_string(const char *e) {
        return set_bool_from_string(e, log_show_location);
}

int log_show_time_from_string(const char *e) {
        return set_bool_from_string(e, log_show_time);
}

int log_show_tid_from_string(const char *e) {
        return set_bool_from_string(e, log_show_tid);
}

static int log_set_ratelimit_kmsg_from_string(const char *e) {
        return set_bool_from_string(e, log_set_ratelimit_kmsg);
}

// Kernel command line items; one bad item never stops the others.
static int parse_proc_cmdline_item(const char *key, const char *value, void * /*data*/) {
        // One kernel command line switch and the function that applies its text. The message must
        // hold exactly one %s, for the value.
        struct Switch {
                const char *key;
                int (*apply)(const char *);
                // False for the booleans, where the bare key counts as switching the setting on.
                bool value_required;
                const char *message;
        };
        static const Switch switches[] = {
                {"vexmora.log_target", log_set_target_from_string, true, "Failed to parse log target '%s', ignoring."},
                {"vexmora.log_level", log_set_max_level_from_string, true,
                 "Failed to parse log level setting '%s', ignoring."},
                {"vexmora.log_color", log_show_color_from_string, false,
                 "Failed to parse log color setting '%s', ignoring."},
                {"vexmora.log_location", log_show_location_from_string, false,
                 "Failed to parse log location setting '%s', ignoring."},
                {"vexmora.log_tid", log_show_tid_from_string, false, "Failed to parse log tid setting '%s', ignoring."},
                {"vexmora.log_time", log_show_time_from_string, false,
                 "Failed to parse log time setting '%s', ignoring."},
                {"vexmora.log_ratelimit_kmsg", log_set_ratelimit_kmsg_from_string, false,
                 "Failed to parse log ratelimit kmsg boolean '%s', ignoring."},
        };

        // A bare "debug" raises the maximum level. With a value, as in "debug=x", the key is
        // accepted but changes nothing.
        if (proc_cmdline_key_streq(key, "debug")) {
                if (!value)
                        log_set_max_level(LOG_DEBUG);
                return 0;
        }

        for (const Switch &s : switches) {
                if (!proc_cmdline_key_streq(key, s.key))
                        continue;

                // A target or level can't be guessed from a bare key, so this case must be caught
                // before the "1" below stands in for the value.
                if (!value && s.value_required) {
                        log_warning("Missing argument for %s= kernel command line switch, ignoring.", key);
                        return 0;
                }
                // The warning goes through the logger being configured, so it already follows the
                // switches applied before this one. The callback still returns 0, which lets the
                // parse go on.
                if (s.apply(value ?: "1") < 0)
                        log_warning(s.message, value);
                return 0;
        }
        return 0;
}

void log_parse_environment(void) {
        // The kernel command line speaks to the system's own processes only.
        if (getpid_cached() == 1 || invoked_by_vexmora())
                (void) proc_cmdline_parse(parse_proc_cmdline_item, nullptr, PROC_CMDLINE_DROP_RD_PREFIX);

        // Read after the kernel command line, so where both set the same thing the environment
        // wins.
        log_parse_environment_variables();
}

void log_parse_environment_variables(void) {
        // One environment variable, with the same text parser that the matching kernel switch
        // uses.
        struct Variable {
                const char *name;
                int (*apply)(const char *);
                const char *message;
        };
        static const Variable variables[] = {
                {"VEXMORA_LOG_TARGET", log_set_target_from_string, "Failed to parse log target '%s', ignoring."},
                {"VEXMORA_LOG_LEVEL", log_set_max_level_from_string, "Failed to parse log level '%s', ignoring."},
                {"VEXMORA_LOG_COLOR", log_show_color_from_string, "Failed to parse log color '%s', ignoring."},
                {"VEXMORA_LOG_LOCATION", log_show_location_from_string, "Failed to parse log location '%s', ignoring."},
                {"VEXMORA_LOG_TIME", log_show_time_from_string, "Failed to parse log time '%s', ignoring."},
                {"VEXMORA_LOG_TID", log_show_tid_from_string, "Failed to parse log tid '%s', ignoring."},
                {"VEXMORA_LOG_RATELIMIT_KMSG", log_set_ratelimit_kmsg_from_string,
                 "Failed to parse log ratelimit kmsg boolean '%s', ignoring."},
        };

        for (const Variable &v : variables) {
                // A privileged helper must not take its log target from whoever started it.
                const char *e = secure_getenv(v.name);
                // An unset variable keeps the current setting. One that is set but empty still
                // goes to the parser.
                if (e && v.apply(e) < 0)
                        log_warning(v.message, e);
        }
}

// The order matters: "auto" is only the default that the environment may replace, and the sinks
// are opened once the final target is known.
void log_setup(void) {
        log_set_target(LOG_TARGET_AUTO);
        log_parse_environment();
        (void) log_open();
        // Colour is switched on only if neither the environment nor the kernel command line chose
        // a value, so an explicit "no" is kept.
        if (log_on_console() && log_show_color_unset())
                log_show_color(true);
}

// ---- assertions ----

_noreturn_ static void log_assert(int level, const char *text, const char *file, int line, const char *func,
                                  const char *format) {
        // The level decides only whether the text is written. With a maximum below LOG_CRIT (2)
        // the process aborts silently. The text goes straight to dispatch, which needs a writable
        // buffer because it cuts lines in place.
        if (log_get_max_level() >= LOG_PRI(level)) {
                (void) snprintf(assert_buffer, sizeof(assert_buffer), format, text, file, static_cast<unsigned>(line),
                                func);
                (void) log_dispatch_internal(level, 0, file, line, func, nullptr, nullptr, nullptr, nullptr,
                                             assert_buffer);
        }
        abort();
}

// Formats passed to log_assert() must take text, file, line and function in this order, with %u
// for the line, because the arguments are fixed there.
void log_assert_failed(const char *text, const char *file, int line, const char *func) {
        log_assert(LOG_CRIT, text, file, line, func, "Assertion '%s' failed at %s:%u, function %s(). Aborting.");
}

// There is no expression to quote here, so a fixed sentence takes the place of the asserted text.
void log_assert_failed_unreachable(const char *file, int line, const char *func) {
        log_assert(LOG_CRIT, "Code should not be reached", file, line, func,
                   "%s at %s:%u, function %s(). Aborting. \xF0\x9F\x92\xA5");
}

// For checks whose caller returns an error instead of dying: it logs at debug level and returns,
// unless failures were made critical. errno is kept, so the caller's own error handling isn't
// disturbed.
void log_assert_failed_return(const char *text, const char *file, int line, const char *func) {
        // log_assert_failed() ends in abort(), so nothing below runs in this case.
        if (assert_return_is_critical)
                log_assert_failed(text, file, line, func);

        PROTECT_ERRNO;
        if (log_get_max_level() < LOG_DEBUG)
                return;
        log_internal(LOG_DEBUG, 0, file, line, func, "Assertion '%s' failed at %s:%u, function %s(), ignoring.", text,
                     file, static_cast<unsigned>(line), func);
}

void log_set_assert_return_is_critical(bool b) {
        assert_return_is_critical = b;
}

bool log_get_assert_return_is_critical(void) {
        return assert_return_is_critical;
}

// Returns -ENOMEM even when the level keeps the message from being written, so a caller can log
// and return in one statement.
int log_oom_internal(int level, const char *file, int line, const char *func) {
        return log_internal(level, ENOMEM, file, line, func, "Out of memory.");
}

void log_received_signal(int level, const struct signalfd_siginfo *si) {
        assert_se(si);

        // The sender's name is read from /proc only for a message that is written.
        if (LOG_PRI(level) > log_get_max_level())
                return;
        // A sender PID of 0 means there is no process to name, for example when the kernel raised
        // the signal.
        if (si->ssi_pid > 0) {
                // The sender may have exited by now. A failed lookup leaves comm empty, and "n/a"
                // is printed in its place.
                OwnedStr comm;
                (void) pid_get_comm(static_cast<pid_t>(si->ssi_pid), comm.put());
                log_full(level, "Received SIG%s from PID %u (%s).", signal_to_string(static_cast<int>(si->ssi_signo)),
                         si->ssi_pid, comm ? comm.get() : "n/a");
        } else
                log_full(level, "Received SIG%s.", signal_to_string(static_cast<int>(si->ssi_signo)));
}

// ---- configuration syntax messages ----

void set_log_syntax_callback(log_syntax_callback_t cb, void *userdata) {
        // A callback can be installed only when none is set, and must be cleared with nullptr
        // before another takes its place. The same holds for the userdata, so two users can't
        // silently replace each other.
        assert_se(!log_syntax_callback || !cb);
        assert_se(!log_syntax_callback_userdata || !userdata);

        log_syntax_callback = cb;
        log_syntax_callback_userdata = userdata;
}

// Formats the text once, then sends a structured record with the file, line and unit as separate
// fields and a readable prefix in MESSAGE. Returns the negative errno value whether or not
// anything is written.
int log_syntax_internal(const char *unit, int level, const char *config_file, unsigned config_line, int error,
                        const char *file, int line, const char *func, const char *format, ...) {
        PROTECT_ERRNO;

        // Called before the level test so that a program can count problems it doesn't print.
        if (log_syntax_callback)
                log_syntax_callback(unit, level, log_syntax_callback_userdata);

        // These are the cases in which log_struct_internal() would write nothing, so the
        // formatting is skipped with the same return value.
        if (LOG_PRI(level) > log_get_max_level() || log_get_target() == LOG_TARGET_NULL)
                return -ERRNO_VALUE(error);

        char buffer[2048];
        va_list ap;
        // Set just before formatting so that %m in the caller's format prints this error. The
        // callback above may have changed errno.
        errno = ERRNO_VALUE(error);
        va_start(ap, format);
        (void) vsnprintf(buffer, sizeof(buffer), format, ap);
        va_end(ap);

        // A null format ends an argument list in log_struct_internal(). That is why unit_fmt and
        // unit come last below: without a unit the list stops there and the field is left out.
        const char *unit_fmt = unit ? (getpid_cached() == 1 ? "UNIT=%s" : "USER_UNIT=%s") : nullptr;

        if (config_file) {
                if (config_line > 0)
                        return log_struct_internal(
                                level, error, file, line, func, "MESSAGE_ID=c772d24e9a884cbeb9ea12625c306c01",
                                "CONFIG_FILE=%s", config_file, "CONFIG_LINE=%u", config_line, "MESSAGE=%s:%u: %s",
                                config_file, config_line, buffer, unit_fmt, unit, static_cast<const char *>(nullptr));
                return log_struct_internal(level, error, file, line, func,
                                           "MESSAGE_ID=c772d24e9a884cbeb9ea12625c306c01", "CONFIG_FILE=%s", config_file,
                                           "MESSAGE=%s: %s", config_file, buffer, unit_fmt, unit,
                                           static_cast<const char *>(nullptr));
        }
        if (unit)
                return log_struct_internal(level, error, file, line, func,
                                           "MESSAGE_ID=c772d24e9a884cbeb9ea12625c306c01", "MESSAGE=%s: %s", unit,
                                           buffer, unit_fmt, unit, static_cast<const char *>(nullptr));
        return log_struct_internal(level, error, file, line, func, "MESSAGE_ID=c772d24e9a884cbeb9ea12625c306c01",
                                   "MESSAGE=%s", buffer, static_cast<const char *>(nullptr));
}

// The synthetic error makes the return value -EINVAL without putting an ERRNO field in the record,
// since no system call failed.
int log_syntax_invalid_utf8_internal(const char *unit, int level, const char *config_file, unsigned config_line,
                                     const char *file, int line, const char *func, const char *rvalue) {
        PROTECT_ERRNO;

        OwnedStr p;
        // The raw value isn't valid UTF-8, so only its escaped form is logged. A null value or a
        // failed allocation leaves p empty and prints "n/a".
        if (rvalue)
                p.reset(utf8_escape_invalid(rvalue));

        return log_syntax_internal(unit, level, config_file, config_line, SYNTHETIC_ERRNO(EINVAL), file, line, func,
                                   "String is not UTF-8 clean, ignoring assignment: %s", p ? p.get() : "n/a");
}

// Reports a value that couldn't be parsed. A critical failure is logged as an error and returned;
// otherwise it is a warning and the result is 0, so the caller goes on as if the line were absent.
int log_syntax_parse_error_internal(const char *unit, const char *config_file, unsigned config_line, int error,
                                    bool critical, const char *file, int line, const char *func, const char *lvalue,
                                    const char *rvalue) {
        PROTECT_ERRNO;

        // Running out of memory says nothing about the value, so it is reported as such and
        // returned as -ENOMEM even when critical is false.
        if (ERRNO_VALUE(error) == ENOMEM)
                return log_oom_internal(LOG_ERR, file, line, func);

        OwnedStr escaped;
        // Valid text is printed as it stands. Invalid text is replaced by its escaped form, or by
        // "(oom)" if that can't be allocated, so the raw bytes never reach the log.
        if (rvalue && !utf8_is_valid(rvalue)) {
                escaped.reset(utf8_escape_invalid(rvalue));
                if (!escaped)
                        rvalue = "(oom)";
        }

        char errbuf[1024];
        // The result of strerror_r() is used rather than errbuf, because the GNU version may
        // return a constant string and leave the buffer untouched.
        const char *errtext = error != 0 ? strerror_r(ERRNO_VALUE(error), errbuf, sizeof(errbuf)) : "";

        // The six %s are the key, the escaped value, the plain value or the escape mark, the
        // outcome, the punctuation and the error text. Key Foo, value x and EINVAL give "Failed to
        // parse Foo=x, ignoring: Invalid argument"; critical with error 0 gives "Failed to parse
        // Foo=x."
        log_syntax_internal(unit, critical ? LOG_ERR : LOG_WARNING, config_file, config_line, error, file, line, func,
                            "Failed to parse %s=%s%s%s%s%s", lvalue ?: "n/a", escaped ? escaped.get() : "",
                            escaped ? " (escaped)" : (rvalue ?: ""), critical ? "" : ", ignoring",
                            error == 0 ? "." : ": ", errtext);

        return critical ? -ERRNO_VALUE(error) : 0;
}

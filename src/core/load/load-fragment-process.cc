// The parsers of the attributes of a unit's processes: scheduling, I/O priority, OOM score, core
// dumps, CPU and NUMA masks, capabilities, security labels, the user's groups, the working directory,
// the logging settings, the kill mode and the terminal size.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "alloc-util.h"
#include "cap-list.h"
#include "coredump-util.h"
#include "cpu-set-util.h"
#include "exec-context.h"
#include "extract-word.h"
#include "in-addr-prefix-util.h"
#include "ioprio-util.h"
#include "journal-def.h"
#include "kill.h"
#include "load-fragment.h"
#include "load-internal.h"
#include "log.h"
#include "parse-util.h"
#include "pcre2-util.h"
#include "process-util.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "syslog-util.h"
#include "unit-printf.h"
#include "unit.h"
#include "user-util.h"

namespace {

ExecContext *context(void *data) {
        assert(data);
        return static_cast<ExecContext *>(data);
}

// The three security labels share one syntax: "-" lets applying the label fail.
int parse_label(const char *unit, const char *filename, unsigned line, const char *rvalue, void *userdata, char **label,
                bool *ignore) {
        if (isempty(rvalue)) {
                free_and_clear(*label);
                *ignore = false;
                return 0;
        }
        bool dash = rvalue[0] == '-';
        const char *p = dash ? rvalue + 1 : rvalue;
        OwnedStr k;
        if (int r = unit_full_printf_full(parser_unit(userdata), p, AS_TEXT, k.put()); r < 0) {
                if (r == -ENOMEM)
                        return log_oom();
                log_syntax(unit, dash ? LOG_WARNING : LOG_ERR, filename, line, r,
                           "Failed to resolve unit specifiers in '%s'%s: %m", p, dash ? ", ignoring" : "");
                return dash ? 0 : -ENOEXEC;
        }
        free(*label);
        *label = k.release();
        *ignore = dash;
        return 0;
}

} // namespace

DECLARE_CONFIG_PARSER(config_parse_exec_nice) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        ExecContext *c = context(data);
        if (isempty(rvalue)) {
                c->nice_set = false;
                return 0;
        }
        int v;
        int r = parse_nice(rvalue, &v);
        if (r == -ERANGE) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Nice priority out of range, ignoring: %s", rvalue);
                return 0;
        }
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse nice priority '%s', ignoring: %m",
                           rvalue);
                return 0;
        }
        c->nice = v;
        c->nice_set = true;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_exec_oom_score_adjust) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        ExecContext *c = context(data);
        if (isempty(rvalue)) {
                c->oom_score_adjust_set = false;
                return 0;
        }
        int v;
        int r = parse_oom_score_adjust(rvalue, &v);
        if (r == -ERANGE) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "OOM score adjust value out of range, ignoring: %s",
                           rvalue);
                return 0;
        }
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to parse the OOM score adjust value '%s', ignoring: %m", rvalue);
                return 0;
        }
        c->oom_score_adjust = v;
        c->oom_score_adjust_set = true;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_exec_coredump_filter) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        ExecContext *c = context(data);
        if (isempty(rvalue)) {
                c->coredump_filter = 0;
                c->coredump_filter_set = false;
                return 0;
        }
        uint64_t f;
        if (int r = coredump_filter_mask_from_string(rvalue, &f); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse the CoredumpFilter=%s, ignoring: %m",
                           rvalue);
                return 0;
        }
        c->coredump_filter |= f;
        c->coredump_filter_set = true;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_exec_io_class) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        ExecContext *c = context(data);
        if (isempty(rvalue)) {
                c->ioprio = IOPRIO_DEFAULT_CLASS_AND_PRIO;
                c->ioprio_set = false;
                return 0;
        }
        int x = ioprio_class_from_string(rvalue);
        if (x < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, x, "Failed to parse IO scheduling class, ignoring: %s",
                           rvalue);
                return 0;
        }
        c->ioprio = ioprio_normalize(ioprio_prio_value(x, ioprio_prio_data(c->ioprio)));
        c->ioprio_set = true;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_exec_io_priority) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        ExecContext *c = context(data);
        if (isempty(rvalue)) {
                c->ioprio = IOPRIO_DEFAULT_CLASS_AND_PRIO;
                c->ioprio_set = false;
                return 0;
        }
        int i;
        if (int r = ioprio_parse_priority(rvalue, &i); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse IO priority, ignoring: %s", rvalue);
                return 0;
        }
        c->ioprio = ioprio_normalize(ioprio_prio_value(ioprio_prio_class(c->ioprio), i));
        c->ioprio_set = true;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_exec_cpu_sched_policy) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        ExecContext *c = context(data);
        if (isempty(rvalue)) {
                c->cpu_sched_policy = 0;
                c->cpu_sched_priority = 0;
                c->cpu_sched_set = false;
                return 0;
        }
        int x = sched_policy_from_string(rvalue);
        if (x < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, x, "Failed to parse CPU scheduling policy, ignoring: %s",
                           rvalue);
                return 0;
        }
        c->cpu_sched_policy = x;
        // The priority given before may not fit the policy: move it to the nearest end of its range.
        int lo = sched_get_priority_min(x), hi = sched_get_priority_max(x);
        if (c->cpu_sched_priority > hi)
                c->cpu_sched_priority = hi;
        else if (c->cpu_sched_priority < lo)
                c->cpu_sched_priority = lo;
        c->cpu_sched_set = true;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_exec_cpu_sched_prio) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        ExecContext *c = context(data);
        int i;
        if (int r = safe_atoi(rvalue, &i); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to parse CPU scheduling priority, ignoring: %s", rvalue);
                return 0;
        }
        // The widest range of any policy; the policy's own is checked when the process starts.
        if (static_cast<unsigned>(i) > 99) {
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "CPU scheduling priority is out of range, ignoring: %s", rvalue);
                return 0;
        }
        c->cpu_sched_priority = i;
        c->cpu_sched_set = true;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_exec_cpu_affinity) {
        (void) section, (void) section_line, (void) ltype;
        ExecContext *c = context(data);
        if (streq(rvalue, "numa")) {
                c->cpu_affinity_from_numa = true;
                cpu_set_reset(&c->cpu_set);
                return 0;
        }
        OwnedStr k;
        if (int r = expand_or_warn(parser_unit(userdata), unit, filename, line, rvalue, AS_TEXT, true, k.put()); r <= 0)
                return r;
        if (int r = parse_cpu_set_extend(k.get(), &c->cpu_set, true, unit, filename, line, lvalue); r < 0)
                return r == -ENOMEM ? r : 0;
        c->cpu_affinity_from_numa = false;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_numa_mask) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        assert(data);
        NUMAPolicy *p = static_cast<NUMAPolicy *>(data);
        if (streq(rvalue, "all")) {
                int r = numa_mask_add_all(&p->nodes);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0)
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to create NUMA mask representing \"all\" NUMA nodes, ignoring: %m");
                return 0;
        }
        int r = parse_cpu_set_extend(rvalue, &p->nodes, true, unit, filename, line, lvalue);
        if (r == -ENOMEM)
                return r;
        if (r < 0)
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse NUMA node mask, ignoring: %s",
                           rvalue);
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_capability_set) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        assert(data);
        uint64_t *mask = static_cast<uint64_t *>(data);
        bool invert = rvalue[0] == '~';
        const char *p = invert ? rvalue + 1 : rvalue;
        uint64_t sum = 0;
        if (int r = capability_set_from_string(p, &sum); r < 0) {
                if (r == -ENOMEM)
                        return log_oom();
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse %s= specifier '%s', ignoring: %m",
                           lvalue, p);
                return 0;
        }
        uint64_t unset = streq(lvalue, "CapabilityBoundingSet") ? UINT64_MAX : 0;
        if (sum == 0 || *mask == unset)
                *mask = invert ? ~sum : sum;
        else if (invert)
                *mask &= ~sum;
        else
                *mask |= sum;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_exec_selinux_context) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype;
        ExecContext *c = context(data);
        bool ignore = c->selinux_context_ignore;
        int r = parse_label(unit, filename, line, rvalue, userdata, &c->selinux_context, &ignore);
        c->selinux_context_ignore = ignore;
        return r;
}

DECLARE_CONFIG_PARSER(config_parse_exec_smack_process_label) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype;
        ExecContext *c = context(data);
        bool ignore = c->smack_process_label_ignore;
        int r = parse_label(unit, filename, line, rvalue, userdata, &c->smack_process_label, &ignore);
        c->smack_process_label_ignore = ignore;
        return r;
}

DECLARE_CONFIG_PARSER(config_parse_exec_apparmor_profile) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype;
        ExecContext *c = context(data);
        bool ignore = c->apparmor_profile_ignore;
        int r = parse_label(unit, filename, line, rvalue, userdata, &c->apparmor_profile, &ignore);
        c->apparmor_profile_ignore = ignore;
        return r;
}

// As User=: running with other groups than asked is worse than not running.
DECLARE_CONFIG_PARSER(config_parse_user_group_strv_compat) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype;
        assert(data);
        char ***groups = static_cast<char ***>(data);
        if (isempty(rvalue)) {
                *groups = strv_free(*groups);
                return 0;
        }
        for (const char *p = rvalue;;) {
                OwnedStr word, k;
                int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags(0));
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_ERR, filename, line, r, "Invalid syntax: %s", rvalue);
                        return -ENOEXEC;
                }
                if (r == 0)
                        return 0;
                if (r = unit_full_printf_full(parser_unit(userdata), word.get(), AS_TEXT, k.put()); r < 0) {
                        if (r == -ENOMEM)
                                return log_oom();
                        log_syntax(unit, LOG_ERR, filename, line, r, "Failed to resolve unit specifiers in %s: %m",
                                   word.get());
                        return -ENOEXEC;
                }
                if (!valid_user_group_name(k.get(), VALID_USER_RELAX | VALID_USER_WARN | VALID_USER_ALLOW_NUMERIC)) {
                        log_syntax(unit, LOG_ERR, filename, line, 0, "Invalid user/group name or numeric ID: %s",
                                   k.get());
                        return -ENOEXEC;
                }
                if (strv_consume(groups, k.release()) < 0)
                        return log_oom();
        }
}

DECLARE_CONFIG_PARSER(config_parse_working_directory) {
        (void) section, (void) section_line, (void) ltype;
        ExecContext *c = context(data);
        if (isempty(rvalue)) {
                free_and_clear(c->working_directory);
                c->working_directory_home = false;
                c->working_directory_missing_ok = false;
                return 0;
        }
        bool missing_ok = rvalue[0] == '-';
        const char *p = missing_ok ? rvalue + 1 : rvalue;
        if (streq(p, "~")) {
                free_and_clear(c->working_directory);
                c->working_directory_home = true;
                c->working_directory_missing_ok = missing_ok;
                return 0;
        }
        OwnedStr k;
        if (int r = unit_full_printf_full(parser_unit(userdata), p, AS_PATH, k.put()); r < 0) {
                if (r == -ENOMEM)
                        return log_oom();
                log_syntax(unit, missing_ok ? LOG_WARNING : LOG_ERR, filename, line, r,
                           "Failed to resolve unit specifiers in working directory path '%s'%s: %m", p,
                           missing_ok ? ", ignoring" : "");
                return missing_ok ? 0 : -ENOEXEC;
        }
        if (path_simplify_and_warn(k.get(), missing_ok ? PATH_CHECK_ABSOLUTE : PATH_CHECK_ABSOLUTE | PATH_CHECK_FATAL,
                                   unit, filename, line, lvalue) < 0)
                return missing_ok ? 0 : -ENOEXEC;
        free(c->working_directory);
        c->working_directory = k.release();
        c->working_directory_home = false;
        c->working_directory_missing_ok = missing_ok;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_log_namespace) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype;
        ExecContext *c = context(data);
        if (isempty(rvalue)) {
                free_and_clear(c->log_namespace);
                return 0;
        }
        OwnedStr k;
        if (int r = unit_full_printf_full(parser_unit(userdata), rvalue, NAME_MAX, k.put()); r < 0) {
                if (r == -ENOMEM)
                        return log_oom();
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to resolve unit specifiers in %s, ignoring: %m", rvalue);
                return 0;
        }
        if (!log_namespace_name_valid(k.get())) {
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "Specified log namespace name is not valid, ignoring: %s", k.get());
                return 0;
        }
        free(c->log_namespace);
        c->log_namespace = k.release();
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_log_extra_fields) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype;
        ExecContext *c = context(data);
        if (isempty(rvalue)) {
                exec_context_free_log_extra_fields(c);
                return 0;
        }
        for (const char *p = rvalue;;) {
                OwnedStr word, k;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_C_ESCAPES);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;
                if (r = expand_or_warn(parser_unit(userdata), unit, filename, line, word.get(), AS_TEXT, false,
                                       k.put());
                    r < 0)
                        return r;
                if (r == 0)
                        continue;
                const char *eq = strchr(k.get(), '=');
                if (!eq) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0, "Log field lacks '=' character, ignoring: %s",
                                   k.get());
                        continue;
                }
                if (!journal_field_valid(k.get(), static_cast<size_t>(eq - k.get()), false)) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0, "Log field name is invalid, ignoring: %s",
                                   k.get());
                        continue;
                }
                if (!GREEDY_REALLOC(&c->log_extra_fields, c->n_log_extra_fields + 1))
                        return log_oom();
                size_t n = strlen(k.get());
                c->log_extra_fields[c->n_log_extra_fields++] = iovec{k.release(), n};
        }
}

DECLARE_CONFIG_PARSER(config_parse_log_filter_patterns) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        ExecContext *c = context(data);
        if (isempty(rvalue)) {
                c->log_filter_allowed_patterns = set_free(c->log_filter_allowed_patterns);
                c->log_filter_denied_patterns = set_free(c->log_filter_denied_patterns);
                return 0;
        }
        bool deny = rvalue[0] == '~';
        const char *pattern = deny ? rvalue + 1 : rvalue;
        if (isempty(pattern)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Regex pattern invalid, ignoring: %s=%s", lvalue,
                           rvalue);
                return 0;
        }
        if (int r = pattern_compile_and_log(pattern, PATTERN_COMPILE_CASE_AUTO, nullptr); r < 0)
                return r == -ENOMEM ? log_oom() : 0;
        if (int r = set_put_strdup(deny ? &c->log_filter_denied_patterns : &c->log_filter_allowed_patterns, pattern);
            r < 0)
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to store log filtering pattern, ignoring: %s=%s", lvalue, rvalue);
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_kill_mode) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        assert(data);
        KillMode *m = static_cast<KillMode *>(data);
        if (isempty(rvalue)) {
                *m = KILL_CONTROL_GROUP;
                return 0;
        }
        KillMode k = kill_mode_from_string(rvalue);
        if (k < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, k,
                           "Failed to parse kill mode specification, ignoring: %s", rvalue);
                return 0;
        }
        if (k == KILL_NONE)
                log_syntax(unit, LOG_DEBUG, filename, line, 0,
                           "Unit uses KillMode=none. This is unsafe, as it disables vexmora's process lifecycle "
                           "management for the service. Please update the service to use a safer KillMode=, such as "
                           "'mixed' or 'control-group'. Support for KillMode=none is deprecated and will eventually "
                           "be removed.");
        *m = k;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_tty_size) {
        assert(data);
        if (isempty(rvalue)) {
                *static_cast<unsigned *>(data) = UINT_MAX;
                return 0;
        }
        return config_parse_unsigned(unit, filename, line, section, section_line, lvalue, ltype, rvalue, data,
                                     userdata);
}

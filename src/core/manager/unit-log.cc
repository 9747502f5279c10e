// The structured records written when a unit finishes (success, failure, skip, a process exit, the
// resources it consumed), the exit status a unit hands to its emergency actions, its status line and the
// notice about a mount point that is not empty. The MESSAGE_IDs are what the catalog and log readers match.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "cgroup.h"
#include "exec-context.h"
#include "exit-status.h"
#include "format-util.h"
#include "iovec-util.h"
#include "iovec-wrapper.h"
#include "log-context.h"
#include "log.h"
#include "manager.h"
#include "process-util.h"
#include "signal-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "terminal-util.h"
#include "time-format.h"
#include "unit.h"

// Every unit record is dropped below the unit's LogLevelMax= and carries its LogExtraFields=.
#define log_unit_struct(unit, level, ...)                                                                              \
        ({                                                                                                             \
                const Unit *_u = (unit);                                                                               \
                int _l = (level);                                                                                      \
                const ExecContext *_c = unit_get_exec_context(_u);                                                     \
                LOG_CONTEXT_PUSH_IOV(_c ? _c->log_extra_fields : nullptr, _c ? _c->n_log_extra_fields : 0);            \
                unit_log_level_test(_u, _l) ? log_struct(_l, __VA_ARGS__) : 0;                                         \
        })

namespace {

constexpr uint64_t kMiB = UINT64_C(1) << 20;

// One row describes one counter: the journal field it is written to, the words that follow its
// value in the message, and the two limits above which the record's level rises. Both limits are
// in bytes for the rows that have a summary. A row without one never gets as far as the limits, so
// its zeros there have no effect.
struct Metric {
        const char *field;
        const char *summary; // NULL: not in the summary
        uint64_t info_above, notice_above;
};

// Memory metrics 0 and 1, IO metrics 0 to 3, IP metrics 0 to 3, in the record's order.
constexpr Metric kMemoryMetrics[] = {
        {"MEMORY_PEAK", "memory peak", 64 * kMiB, 512 * kMiB},
        {"MEMORY_SWAP_PEAK", "memory swap peak", 64 * kMiB, 512 * kMiB},
};
// A row's position is the index that unit_log_resources() casts to the accounting enum. A row
// moved out of the enum's order would write one counter's value under another counter's field.
constexpr Metric kIOMetrics[] = {
        {"IO_METRIC_READ_BYTES", "read from disk", kMiB, 10 * kMiB},
        {"IO_METRIC_WRITE_BYTES", "written to disk", kMiB, 10 * kMiB},
        {"IO_METRIC_READ_OPERATIONS", nullptr, 0, 0},
        {"IO_METRIC_WRITE_OPERATIONS", nullptr, 0, 0},
};
// With an info limit of 0, the first byte of IP traffic already lifts the record to info, and more
// than 128 MiB in one direction lifts it to notice. The packet rows only supply fields.
constexpr Metric kIPMetrics[] = {
        {"IP_METRIC_INGRESS_BYTES", "incoming IP traffic", 0, 128 * kMiB},
        {"IP_METRIC_INGRESS_PACKETS", nullptr, 0, 0},
        {"IP_METRIC_EGRESS_BYTES", "outgoing IP traffic", 0, 128 * kMiB},
        {"IP_METRIC_EGRESS_PACKETS", nullptr, 0, 0},
};
// An IO or IP metric added to its enum without a row above stops the build here. The memory table
// is not tied to its enum's size: just the rows it lists are queried.
static_assert(ELEMENTSOF(kIOMetrics) == _CGROUP_IO_ACCOUNTING_METRIC_MAX);
static_assert(ELEMENTSOF(kIPMetrics) == _CGROUP_IP_ACCOUNTING_METRIC_MAX);

// Raising never lowers: info only replaces debug, notice replaces either.
void raise_level(int *level, uint64_t value, uint64_t info_above, uint64_t notice_above) {
        // Syslog levels fall as urgency grows (notice is 5, info 6, debug 7), so the minimum is
        // the more urgent one. Both limits are exclusive: exactly 10 MiB read from disk is still
        // info, one byte more is notice. The higher limit has to be tested first, as a value above
        // it is above the lower one too.
        if (value > notice_above)
                *level = std::min(*level, LOG_NOTICE);
        else if (value > info_above)
                *level = std::min(*level, LOG_INFO);
}

// Adds the metric's field and, for a non-zero value with a summary text, its summary part: false when out
// of memory.
bool add_metric(IovecWrapper *fields, OwnedStr &summary, int *level, const Metric &metric, uint64_t value) {
        // The field is written for zero as well, so a reader can tell a measured zero from a
        // metric that is not known, which has no field at all.
        if (iovw_put_stringf(fields, "%s=%" PRIu64, metric.field, value) < 0)
                return false;
        // Such values leave the level alone too: 5000 read operations show up as a field, but
        // neither in the message nor in its priority.
        if (value == 0 || !metric.summary)
                return true;
        char bytes[FORMAT_BYTES_MAX];
        // The separator goes between parts only. 3 MiB read and 20 MiB written give "3M read from
        // disk, 20M written to disk", and the second value, being above 10 MiB, makes the record a
        // notice.
        if (strextendf_with_separator(inout(summary), ", ", "%s %s", format_bytes(bytes, sizeof bytes, value) ?: "n/a",
                                      metric.summary) < 0)
                return false;
        raise_level(level, value, metric.info_above, metric.notice_above);
        return true;
}

// Picks the status for an emergency action. A configured one wins over the unit's own; 0 is a
// valid choice there, and a negative value means that none is set. Errors other than -EBADE, such
// as -EOPNOTSUPP for a type without exit statuses, are passed on as negative numbers.
int exit_status_or(int set, Unit *u) {
        if (set >= 0)
                return set;
        int r = unit_exit_status(u);
        // The process ended without an exit status (a signal, say): the actions still get one.
        return r == -EBADE ? 255 : r;
}

} // namespace

// The bare "%s%s" pairs each build a whole field from a name the manager supplies and a value, so
// that name must bring its own "=" with it. The same holds for the other records here.
void unit_log_success(Unit *u) {
        assert(u);
        // A user manager's units come and go all the time: only the system's are worth an info record.
        (void) log_unit_struct(u, MANAGER_IS_USER(u->manager) ? LOG_DEBUG : LOG_INFO,
                               LOG_MESSAGE_ID("7ad2d189f7e94e70a38c781354912448"), "%s%s",
                               u->manager->invocation_log_field_name, u->invocation_id_string,
                               LOG_MESSAGE("%s: Deactivated successfully.", u->id), "%s%s",
                               u->manager->unit_log_field_name, u->id);
}

// The result is written twice, inside the message for people and as UNIT_RESULT= for matching, so
// renaming a result changes both. Unlike a success, a failure has the same level in system and
// user managers.
void unit_log_failure(Unit *u, const char *result) {
        assert(u);
        assert(result);
        (void) log_unit_struct(u, LOG_WARNING, LOG_MESSAGE_ID("d9b373ed55a64feb8242e02dbe79a49c"), "%s%s",
                               u->manager->invocation_log_field_name, u->invocation_id_string,
                               LOG_MESSAGE("%s: Failed with result '%s'.", u->id, result), "UNIT_RESULT=%s", result,
                               "%s%s", u->manager->unit_log_field_name, u->id);
}

// A skip stays at info in a user manager too. It carries the same UNIT_RESULT= field as a failure,
// so readers have to tell the two apart by message id or level.
void unit_log_skip(Unit *u, const char *result) {
        assert(u);
        assert(result);
        (void) log_unit_struct(u, LOG_INFO, LOG_MESSAGE_ID("0e4284a0caca4bfc81c0bb6786972673"), "%s%s",
                               u->manager->invocation_log_field_name, u->invocation_id_string,
                               LOG_MESSAGE("%s: Skipped due to '%s'.", u->id, result), "UNIT_RESULT=%s", result, "%s%s",
                               u->manager->unit_log_field_name, u->id);
}

// The command may be NULL and is then logged as "n/a", while kind must be given. The code and
// status are the pair that SIGCHLD carries: status is an exit status if code is CLD_EXITED, and a
// signal number otherwise.
void unit_log_process_exit(Unit *u, const char *kind, const char *command, bool success, int code, int status) {
        assert(u);
        assert(kind);
        // The caller's verdict wins over the code: a process killed by a signal that counts as
        // success is logged at debug. Without success, an ordinary exit is a notice and an end by
        // signal or core dump a warning.
        int level = success ? LOG_DEBUG : code == CLD_EXITED ? LOG_NOTICE : LOG_WARNING;
        // The same number has two readings: 9 is looked up as an exit status after CLD_EXITED, but
        // is SIGKILL after CLD_KILLED. The mask with all bits set makes the lookup consider every
        // class of exit status.
        const char *status_name =
                code == CLD_EXITED ? exit_status_to_string(status, ExitStatusClass(~0U)) : signal_to_string(status);
        const char *code_name = sigchld_code_to_string(code);
        (void) log_unit_struct(u, level, LOG_MESSAGE_ID("98e322203f7a4ed290d09fe03c09fe15"),
                               LOG_MESSAGE("%s: %s exited, code=%s, status=%i/%s%s", u->id, kind, code_name ?: "n/a",
                                           status, status_name ?: "n/a", success ? " (success)" : ""),
                               "EXIT_CODE=%s", code_name ?: "n/a", "EXIT_STATUS=%i", status, "COMMAND=%s",
                               command ?: "n/a", "%s%s", u->manager->invocation_log_field_name, u->invocation_id_string,
                               "%s%s", u->manager->unit_log_field_name, u->id);
}

// Collects the fields first, lets each known metric raise the level, and only then decides whether
// to log. The result is 0 whether or not a record was written; a negative error comes back only
// when memory runs out.
int unit_log_resources(Unit *u) {
        assert(u);
        OwnedIovecWrapperFree fields{iovw_new()};
        if (!fields)
                return log_oom();

        // Starts at the least urgent level, which the metrics then raise: 2 s of CPU time makes it
        // info, and a memory peak of 600 MiB after that makes it notice.
        int level = LOG_DEBUG;
        OwnedStr summary;
        nsec_t cpu;
        // When the CPU time is not known, the record goes on with the other metrics. When it is
        // known, it enters the message even if it is zero, unlike the metrics that go through
        // add_metric().
        if (unit_get_cpu_usage(u, &cpu) >= 0) {
                char t[FORMAT_TIMESPAN_MAX];
                // The field keeps raw nanoseconds, while the message is cut to milliseconds:
                // 1234567890 ns reads as "1.234s".
                if (iovw_put_stringf(fields.get(), "CPU_USAGE_NSEC=%" PRIu64, cpu) < 0 ||
                    strextendf_with_separator(inout(summary), ", ", "Consumed %s CPU time",
                                              format_timespan(t, sizeof t, cpu / NSEC_PER_USEC, USEC_PER_MSEC)) < 0)
                        return log_oom();
                // The limits are in nanoseconds like the value: above one second is info, above
                // ten minutes notice.
                raise_level(&level, cpu, NSEC_PER_SEC, 10 * 60 * NSEC_PER_SEC);
        }

        // A getter's failure only means the metric is not known.
        for (size_t i = 0; i < ELEMENTSOF(kMemoryMetrics); i++) {
                uint64_t v;
                // UINT64_MAX stands for "not set" even when the getter succeeds. Let through, it
                // would be written as a huge number and lift the record to notice.
                if (unit_get_memory_accounting(u, CGroupMemoryAccountingMetric(i), &v) < 0 || v == UINT64_MAX)
                        continue;
                if (!add_metric(fields.get(), summary, &level, kMemoryMetrics[i], v))
                        return log_oom();
        }
        for (size_t i = 0; i < ELEMENTSOF(kIOMetrics); i++) {
                uint64_t v;
                if (unit_get_io_accounting(u, CGroupIOAccountingMetric(i), &v) < 0 || v == UINT64_MAX)
                        continue;
                if (!add_metric(fields.get(), summary, &level, kIOMetrics[i], v))
                        return log_oom();
        }
        for (size_t i = 0; i < ELEMENTSOF(kIPMetrics); i++) {
                uint64_t v;
                if (unit_get_ip_accounting(u, CGroupIPAccountingMetric(i), &v) < 0 || v == UINT64_MAX)
                        continue;
                if (!add_metric(fields.get(), summary, &level, kIPMetrics[i], v))
                        return log_oom();
        }

        // The level is final only now: a unit whose LogLevelMax= shuts out debug still gets its
        // record if one metric raised it to info. The count has to be tested before the
        // identifying fields are added below, as only until then does zero mean that no metric was
        // known.
        if (!unit_log_level_test(u, level) || fields->count == 0)
                return 0;

        // The summary stays empty when the known metrics are all zero or have no summary text; the
        // message then ends in "Completed."
        if (iovw_put_stringf(fields.get(), "MESSAGE=%s: %s.", u->id, summary ? summary.get() : "Completed") < 0 ||
            iovw_put_string_field(fields.get(), "MESSAGE_ID=", "ae8f7b866b0347b9af31fe1c80b127c0") < 0 ||
            iovw_put_string_field(fields.get(), u->manager->unit_log_field_name, u->id) < 0 ||
            iovw_put_string_field(fields.get(), u->manager->invocation_log_field_name, u->invocation_id_string) < 0)
                return log_oom();

        // This record is built field by field and does not go through log_unit_struct, so the
        // unit's LogExtraFields= must be pushed here. A unit without an exec context pushes none.
        const ExecContext *c = unit_get_exec_context(u);
        LOG_CONTEXT_PUSH_IOV(c ? c->log_extra_fields : nullptr, c ? c->n_log_extra_fields : 0);
        (void) log_struct_iovec_errno(level, 0, fields->iovec, fields->count);
        return 0;
}

// Asks the unit's type for the exit status. The hook's errors come back unchanged, and
// exit_status_or() depends on that to recognise -EBADE.
int unit_exit_status(Unit *u) {
        assert(u);
        const UnitVTable *vt = UNIT_VTABLE(u);
        if (!vt || !vt->exit_status)
                return -EOPNOTSUPP;
        return vt->exit_status(u);
}

int unit_failure_action_exit_status(Unit *u) {
        assert(u);
        return exit_status_or(u->failure_action_exit_status, u);
}

int unit_success_action_exit_status(Unit *u) {
        assert(u);
        return exit_status_or(u->success_action_exit_status, u);
}

// The format is handed on together with a single argument, the name, so it has to be one that
// takes exactly one string.
void unit_status_printf(Unit *u, StatusType type, const char *status, const char *format, const char *name) {
        assert(u);
        assert(format);
        assert(name);
        // Owns the coloured text that name may point to further down, so it has to live until the
        // status line is printed.
        OwnedStr highlighted;
        if (log_get_show_color()) {
                // A combined identification is "id - description": only the id stands out.
                if (u->manager->status_unit_format == STATUS_UNIT_FORMAT_COMBINED && strchr(name, ' '))
                        highlighted = OwnedStr{strjoin(ANSI_HIGHLIGHT, u->id, ANSI_NORMAL, " - ", unit_description(u))};
                else
                        highlighted = OwnedStr{strjoin(ANSI_HIGHLIGHT, name, ANSI_NORMAL)};
                if (!highlighted) {
                        // Without memory for the coloured name the status line is left out
                        // altogether; the caller is not told.
                        log_oom();
                        return;
                }
                name = highlighted.get();
        }
        manager_status_printf(u->manager, type, status, format, name);
}

// Purely advisory: nothing is returned, so the caller goes on in the same way whatever the check
// finds.
void unit_warn_if_dir_nonempty(Unit *u, const char *where) {
        assert(u);
        assert(where);
        // Tested before the directory is read, which spares the file access when the notice would
        // be dropped anyway.
        if (!unit_log_level_test(u, LOG_NOTICE))
                return;
        // Hidden and backup files count as content: a directory that holds only ".keep" gets the
        // notice.
        int r = dir_is_empty_at(AT_FDCWD, where, /* ignore_hidden_or_backup= */ false);
        // A positive result means empty. -ENOTDIR is no error here, because a mount point may also
        // be a file, and that has no entries to hide.
        if (r > 0 || r == -ENOTDIR)
                return;
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to check directory %s: %m", where);
                return;
        }
        (void) log_unit_struct(
                u, LOG_NOTICE, LOG_MESSAGE_ID("1dee0369c7fc4736b7099b38ecb46ee7"), "%s%s",
                u->manager->invocation_log_field_name, u->invocation_id_string,
                LOG_MESSAGE("%s: Directory %s to mount over is not empty, mounting anyway.", u->id, where), "WHERE=%s",
                where, "%s%s", u->manager->unit_log_field_name, u->id);
}

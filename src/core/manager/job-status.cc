// What a job tells the user when it begins and ends: a structured record and a console status line,
// and the notices the manager sends to the boot splash and to its own supervisor about units.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "alloc-util.h"
#include "ask-password.h"
#include "errno-util.h"
#include "escape.h"
#include "exec-context.h"
#include "initrd-util.h"
#include "job.h"
#include "log-context.h"
#include "log.h"
#include "manager.h"
#include "string-util.h"
#include "terminal-util.h"
#include "unit.h"
#include "vexmora/vx-daemon.h"
#include "virt.h"

namespace {

// How one job result is shown. The level serves twice: job_emit_done_message() gives up early if
// the unit does not log at it, and the record is written with it.
struct DoneStyle {
        int level;
        const char *color; // NULL: no console line
        // Padded to six characters, so that the words line up between the brackets of successive
        // status lines.
        const char *word;
};

// Indexed by JobResult, in the order of job_result_table: entry 4, "dependency", is a warning with
// the word DEPEND. A new result needs its entry at the same position here and in the three format
// tables below.
constexpr DoneStyle done_styles[_JOB_RESULT_MAX] = {
        {LOG_INFO, "\033[0;32m", "  OK  "},
        {LOG_INFO, nullptr, nullptr},
        {LOG_ERR, "\033[0;1;31m", " TIME "},
        {LOG_ERR, "\033[0;1;31m", "FAILED"},
        {LOG_WARNING, "\033[0;1;38:5:185m", "DEPEND"},
        {LOG_NOTICE, "\033[0;1;39m", " INFO "},
        {LOG_INFO, nullptr, nullptr},
        {LOG_WARNING, "\033[0;1;38:5:185m", "ASSERT"},
        {LOG_WARNING, "\033[0;1;38:5:185m", "UNSUPP"},
        {LOG_INFO, nullptr, nullptr},
        {LOG_ERR, "\033[0;1;31m", " ONCE "},
        {LOG_ERR, "\033[0;1;31m", "FROZEN"},
};

static_assert(ELEMENTSOF(done_styles) == _JOB_RESULT_MAX);

// Wording for start jobs when the unit type has none of its own. Each format takes exactly one
// string, the unit's name, and a null entry means that nothing is said for that result.
constexpr const char *generic_start[_JOB_RESULT_MAX] = {
        "Started %s.",
        nullptr,
        "Timed out starting %s.",
        "Failed to start %s.",
        "Dependency failed for %s.",
        nullptr,
        nullptr,
        "Assertion failed for %s.",
        "Starting of %s unsupported.",
        "Unnecessary job was removed for %s.",
        "Unit %s has been started before and cannot be started again.",
        "Cannot start frozen unit %s.",
};

// Serves restart jobs as well as stops, see done_format(). Most results have no entry and so end
// without any message.
constexpr const char *generic_stop[_JOB_RESULT_MAX] = {
        "Stopped %s.",
        nullptr,
        "Timed out stopping %s.",
        "Stopped %s with error.",
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        "Cannot stop frozen unit %s.",
};

constexpr const char *generic_reload[_JOB_RESULT_MAX] = {
        "Reloaded %s.",
        nullptr,
        "Timed out reloading %s.",
        "Reload failed for %s.",
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        "Cannot reload frozen unit %s.",
};

// Picks the wording from the most specific source to the most general: a skipped start, the unit
// type's hook, its format table, then the generic table. NULL makes job_emit_done_message() return
// without logging or printing.
const char *done_format(Unit *u, JobType t, JobResult result) {
        const UnitVTable *vt = UNIT_VTABLE(u);
        switch (t) {
        case JOB_START:
        case JOB_STOP:
        case JOB_RESTART: {
                // A start whose condition was not met also ends as JOB_DONE. It has to be caught
                // before the other sources, or the unit would be reported as started.
                if (t == JOB_START && result == JOB_DONE && !u->condition_result)
                        return "Condition check resulted in %s being skipped.";
                if (vt && vt->finished_job)
                        if (const char *f = vt->finished_job(u, t, result))
                                return f;
                // A restart takes the stop wording: finish_head() reports it when its stop half is
                // over, before turning the job into a start, which later gets a message of its
                // own.
                const char *const *own = vt ? t == JOB_START ? vt->status_message_formats.finished_start_job
                                                             : vt->status_message_formats.finished_stop_job
                                            : nullptr;
                // A null entry in the unit type's table does not silence the result, it falls
                // through to the generic wording.
                if (own && own[result])
                        return own[result];
                return t == JOB_START ? generic_start[result] : generic_stop[result];
        }
        case JOB_RELOAD:
                return generic_reload[result];
        case JOB_VERIFY_ACTIVE:
                // A check that a unit is active has something to say only when it is not; if it
                // is, the job ends silently.
                return result == JOB_SKIPPED ? "%s is inactive." : nullptr;
        default:
                return nullptr;
        }
}

// A start has one id for success and another for all other results, while stop, restart and reload
// keep one id whatever the result, which JOB_RESULT= then tells.
const char *done_message_id(JobType t, JobResult result) {
        switch (t) {
        case JOB_START:
                return result == JOB_DONE ? "MESSAGE_ID=39f53479d3a045ac8e11786248231fbf"
                                          : "MESSAGE_ID=be02cf6855d2428ba40df7e9d022f03d";
        case JOB_STOP:
        case JOB_RESTART:
                return "MESSAGE_ID=9d1aaa27d60140bd96365438aad20286";
        case JOB_RELOAD:
                return "MESSAGE_ID=7b05ebc668384222baa8881179cfda54";
        default:
                return nullptr;
        }
}

// The record for the unit, with its extra log fields pushed; message_id may be NULL.
void log_job_record(Unit *u, int level, const char *text, uint32_t job_id, JobType t, const char *result,
                    const char *message_id) {
        Manager *m = u->manager;
        char invocation[VX_ID128_STRING_MAX];
        (void) vx_id128_to_string(u->invocation_id, invocation);
        // Not every unit has an execution context; without one an empty set of extra fields is
        // pushed. The push lasts until this function returns, so it covers whichever log_struct()
        // call follows.
        const ExecContext *c = unit_get_exec_context(u);
        LOG_CONTEXT_PUSH_IOV(c ? c->log_extra_fields : nullptr, c ? c->n_log_extra_fields : 0);
        // The optional fields go last: the list ends at the first NULL.
        if (result)
                log_struct(level, "MESSAGE=%s", text, "JOB_ID=%" PRIu32, job_id, "JOB_TYPE=%s", job_type_to_string(t),
                           "%s%s", m->invocation_log_field_name, invocation, "%s%s", m->unit_log_field_name, u->id,
                           "JOB_RESULT=%s", result, message_id);
        else
                log_struct(level, "MESSAGE=%s", text, "JOB_ID=%" PRIu32, job_id, "JOB_TYPE=%s", job_type_to_string(t),
                           "%s%s", m->invocation_log_field_name, invocation, "%s%s", m->unit_log_field_name, u->id,
                           message_id);
}

OwnedStr fill(const char *format, const char *name) {
        // The format has to take exactly one string. When asprintf() fails, s has no defined
        // value, so an empty OwnedStr is returned in its place and the callers log the lack of
        // memory.
        char *s;
        if (asprintf(&s, format, name) < 0)
                return OwnedStr{};
        return OwnedStr{s};
}

} // namespace

// Announces that work on a unit has begun. job_run_and_invalidate() passes JOB_STOP for a restart,
// since that is the half that begins, and this function accepts no restart.
void job_emit_start_message(Unit *u, uint32_t job_id, JobType t) {
        assert(u);
        assert(IN_SET(t, JOB_START, JOB_STOP, JOB_RELOAD));
        if (!unit_log_level_test(u, LOG_INFO))
                return;
        const UnitVTable *vt = UNIT_VTABLE(u);
        // The unit type may bring its own wording, at index 0 for starting and 1 for stopping; a
        // missing type table or a null entry falls back to the generic text. Reloads have one
        // fixed text.
        const char *format = t == JOB_RELOAD ? "Reloading %s..."
                             : t == JOB_START ? (vt ? vt->status_message_formats.starting_stopping[0] : nullptr)
                                                        ?: "Starting %s..."
                                              : (vt ? vt->status_message_formats.starting_stopping[1] : nullptr)
                                                        ?: "Stopping %s...";
        // Declared ahead of name so that any string stored in it lives as long as name is used.
        OwnedStr combined;
        const char *name = unit_status_string(u, combined.put());

        // If the log itself goes to the console, the status line below already tells the same, and
        // a record would show it twice. A reload has no status line, so its record is written in
        // either case.
        if (t == JOB_RELOAD || !log_on_console()) {
                const char *id = t == JOB_START  ? "MESSAGE_ID=7d4958e842da4a758f6c1cdc7b36dcc5"
                                 : t == JOB_STOP ? "MESSAGE_ID=de5b426a63be47a7b6ac3eaac82e2f6f"
                                                 : "MESSAGE_ID=d34d037fff1847e6ae669a370e694725";
                if (OwnedStr text = fill(format, name))
                        log_job_record(u, LOG_INFO, text.get(), job_id, t, nullptr, id);
                else
                        log_oom();
        }
        if (t != JOB_RELOAD)
                unit_status_printf(u, STATUS_TYPE_NORMAL, "", format, name);
}

// Reports the end of a job as a log record, a console status line or both. It runs from
// finish_head() while the job still exists, but takes plain values and so needs no Job.
void job_emit_done_message(Unit *u, uint32_t job_id, JobType t, JobResult result) {
        assert(u);
        assert(result >= 0 && result < _JOB_RESULT_MAX);
        const DoneStyle &style = done_styles[result];
        if (!unit_log_level_test(u, style.level))
                return;
        const char *format = done_format(u, t, result);
        if (!format)
                return;

        OwnedStr combined;
        const char *name = unit_status_string(u, combined.put());
        // The same test as in done_format(): such a start gets no "OK" line, because nothing was
        // started.
        bool condition_skipped = t == JOB_START && result == JOB_DONE && !u->condition_result;
        bool console_line = style.word && t != JOB_RELOAD && !condition_skipped;
        if (condition_skipped && log_on_console())
                return;

        // The record is left out just when a status line will appear on the console that the log
        // also goes to.
        if (!(console_line && log_on_console())) {
                OwnedStr text;
                // Looks up which condition stopped the start, to name it in the text: with type,
                // "!" if negated, and parameter, or as a group if it was a trigger condition. If
                // none is found, the general wording from done_format() is used.
                Condition *c = condition_skipped ? unit_find_failed_condition(u) : nullptr;
                char *s = nullptr;
                if (c && c->trigger)
                        (void) asprintf(&s, "%s was skipped because no trigger condition checks were met.", name);
                else if (c)
                        (void) asprintf(&s, "%s was skipped because of an unmet condition check (%s=%s%s).", name,
                                        condition_type_to_string(c->type), c->negate ? "!" : "", c->parameter);
                text = c ? OwnedStr{s} : fill(format, name);
                if (text)
                        log_job_record(u, style.level, text.get(), job_id, t, job_result_to_string(result),
                                       done_message_id(t, result));
                else
                        log_oom();
        }

        // Reloads, skipped starts and results without a word, such as "canceled", end here with
        // the log record alone.
        if (!console_line)
                return;
        // Stays empty when colours are off, and the plain word is printed instead.
        OwnedStr word;
        if (log_get_show_color()) {
                word = OwnedStr{strjoin(style.color, style.word, ANSI_NORMAL)};
                if (!word) {
                        log_oom();
                        return;
                }
        }
        unit_status_printf(u, result == JOB_DONE ? STATUS_TYPE_NORMAL : STATUS_TYPE_NOTICE,
                           word ? word.get() : style.word, format, name);
        // Only a failed start adds the hint on where to look. The unit id is shell-quoted, so that
        // the command can be copied as it stands even if the id holds characters special to a
        // shell.
        if (t == JOB_START && result == JOB_FAILED) {
                OwnedStr quoted{shell_maybe_quote(u->id, ShellQuoteFlags(0))};
                if (quoted)
                        manager_status_printf(u->manager, STATUS_TYPE_NORMAL, nullptr,
                                              "See 'vexctl status %s' for details.", quoted.get());
        }
}

// Tells the boot splash about a unit. Only the system manager does so, outside containers and not
// during a reload, when units are being restored rather than changing state.
void manager_send_unit_plymouth(Manager *m, Unit *u) {
        assert(m);
        assert(u);
        if (!MANAGER_IS_SYSTEM(m) || m->n_reloading > 0 || detect_container() > 0)
                return;
        const UnitVTable *vt = UNIT_VTABLE(u);
        if (!vt || !vt->notify_plymouth)
                return;
        // The length travels in one byte, the NUL included: a longer id would wrap and garble the notice.
        size_t n = strlen(u->id);
        // The largest id that passes has 254 bytes: the length byte is then 255 and the whole
        // message 258 bytes, exactly the size of msg.
        if (n + 1 > UINT8_MAX) {
                log_unit_debug(u, "Unit id too long for the boot splash notice, not sending it.");
                return;
        }
        uint8_t msg[UINT8_MAX + 3];
        msg[0] = 'U';
        msg[1] = 0x02;
        // For "a.service", nine bytes long, this byte is 10 and 13 bytes go out: three of header,
        // nine of name and the NUL.
        msg[2] = static_cast<uint8_t>(n + 1);
        memcpy(msg + 3, u->id, n + 1);
        // Non-blocking, so that a splash which does not read cannot stall the manager. That it is
        // absent, busy or gone is ordinary and logged at debug level; other errors are warnings.
        int r = plymouth_send_raw(msg, n + 4, SOCK_NONBLOCK);
        if (r < 0)
                log_full_errno(IN_SET(r, -ENOENT, -EAGAIN) || ERRNO_IS_DISCONNECT(r) ? LOG_DEBUG : LOG_WARNING, r,
                               "Failed to communicate with plymouth: %m");
}

// Passes a unit's change of state up to whatever supervises this manager, for unit types that ask
// for it. Nothing is sent from the initrd or during a reload.
void manager_send_unit_supervisor(Manager *m, Unit *u, bool active) {
        assert(m);
        assert(u);
        if (m->n_reloading > 0 || in_initrd())
                return;
        const UnitVTable *vt = UNIT_VTABLE(u);
        if (!vt || !vt->notify_supervisor)
                return;
        (void) vx_notifyf(/* unset_environment= */ false,
                          active ? "X_VEXMORA_UNIT_ACTIVE=%s" : "X_VEXMORA_UNIT_INACTIVE=%s", u->id);
}

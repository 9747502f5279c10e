// A unit and its current state for people: the manager's state dump writes one of these per unit.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "condition.h"
#include "glyph-util.h"
#include "job.h"
#include "manager.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

// Prints one unit's state to a stream as labelled text, with the body one tab deeper than the
// caller's prefix. unit_dump sets the order of the sections and hands the longer ones to the dump_
// helpers, which read the unit and write straight to the stream. Optional settings tend to be left
// out when unset, while basic facts get a placeholder instead. The reasons of a dependency go
// through print_unit_dependency_mask, which turns bits into words from one table. The unit type's
// own part and the jobs are printed by other functions, under a deeper prefix that is built once
// per dump.
struct MaskWord {
        UnitDependencyMask bit;
        const char *word;
};

// The order here is the order of the words in the output. The nine entries cover bits 0 to 8,
// which together make up _UNIT_DEPENDENCY_MASK_FULL (0x1ff). A new reason needs an entry here as
// well as the wider full mask: without the mask the assertion in print_unit_dependency_mask fires,
// without the entry the bit prints nothing.
constexpr std::array<MaskWord, 9> mask_words = {{
        {UNIT_DEPENDENCY_FILE, "file"},
        {UNIT_DEPENDENCY_IMPLICIT, "implicit"},
        {UNIT_DEPENDENCY_DEFAULT, "default"},
        {UNIT_DEPENDENCY_HEVO, "hevo"},
        {UNIT_DEPENDENCY_PATH, "path"},
        {UNIT_DEPENDENCY_MOUNT_FILE, "mount-file"},
        {UNIT_DEPENDENCY_MOUNTINFO, "mountinfo"},
        {UNIT_DEPENDENCY_PROC_SWAP, "proc-swap"},
        {UNIT_DEPENDENCY_SLICE_PROPERTY, "slice-property"},
}};

// strna stands in for a time that has no text form, so the labelled line appears either way. The
// text may lie in buf, which therefore has to outlive the fprintf call.
void dump_timestamp(FILE *f, const char *p, const char *label, usec_t t) {
        char buf[FORMAT_TIMESTAMP_MAX];
        fprintf(f, "%s\t%s: %s\n", p, label, strna(format_timestamp_style(buf, sizeof buf, t, TIMESTAMP_PRETTY)));
}

// An empty mask prints no line at all, so a missing label in the dump means zero.
void dump_mask(FILE *f, const char *p, const char *label, CGroupMask mask) {
        if (mask == 0)
                return;
        // The conversion's result is ignored: if it fails, s stays empty and the line shows
        // "(null)", so that a nonzero mask is still noticed.
        OwnedStr s;
        (void) cg_mask_to_string(mask, s.put());
        fprintf(f, "%s\t%s: %s\n", p, label, s ? s.get() : "(null)");
}

// Copes with a unit that has no cgroup runtime: path and realized state then show placeholders,
// and the two masks kept in the runtime are skipped. The own, members and delegate masks are asked
// of the unit itself, so they are printed either way.
void dump_cgroup(Unit *u, FILE *f, const char *p) {
        CGroupRuntime *crt = u->cgroup_runtime;
        fprintf(f, "%s\tSlice: %s\n", p, strna(unit_slice_name(u)));
        fprintf(f, "%s\tCGroup: %s\n", p, strna(crt ? crt->cgroup_path : nullptr));
        fprintf(f, "%s\tCGroup realized: %s\n", p, yes_no(crt && crt->cgroup_realized));
        if (crt) {
                dump_mask(f, p, "CGroup realized mask", crt->cgroup_realized_mask);
                dump_mask(f, p, "CGroup enabled mask", crt->cgroup_enabled_mask);
        }
        dump_mask(f, p, "CGroup own mask", unit_get_own_mask(u));
        dump_mask(f, p, "CGroup members mask", unit_get_members_mask(u));
        dump_mask(f, p, "CGroup delegate mask", unit_get_delegate_mask(u));
}

void dump_following(Unit *u, FILE *f, const char *p) {
        Unit *following = unit_following(u);
        if (!following)
                return;
        fprintf(f, "%s\tFollowing: %s\n", p, following->id);
        // The set becomes this function's to free, but the units in it are only borrowed. When it
        // cannot be had, the Following line above still stands alone.
        Set *members = nullptr;
        if (unit_following_set(u, &members) >= 0)
                for (Unit *other : set_items<Unit *>(members))
                        fprintf(f, "%s\tFollowing Set Member: %s\n", p, other->id);
        set_free(members);
}

// Unset values differ by field: actions use EMERGENCY_ACTION_NONE, exit statuses a negative
// number. An exit status of 0 is therefore a real setting and is printed.
void dump_actions(Unit *u, FILE *f, const char *p) {
        if (u->failure_action != EMERGENCY_ACTION_NONE)
                fprintf(f, "%s\tFailure Action: %s\n", p, emergency_action_to_string(u->failure_action));
        if (u->failure_action_exit_status >= 0)
                fprintf(f, "%s\tFailure Action Exit Status: %i\n", p, u->failure_action_exit_status);
        if (u->success_action != EMERGENCY_ACTION_NONE)
                fprintf(f, "%s\tSuccess Action: %s\n", p, emergency_action_to_string(u->success_action));
        if (u->success_action_exit_status >= 0)
                fprintf(f, "%s\tSuccess Action Exit Status: %i\n", p, u->success_action_exit_status);

        // USEC_INFINITY stands for no timeout; a finite value, 0 included, gets a line.
        if (u->job_timeout != USEC_INFINITY) {
                char buf[FORMAT_TIMESPAN_MAX];
                fprintf(f, "%s\tJob Timeout: %s\n", p, format_timespan(buf, sizeof buf, u->job_timeout, 0));
        }
        if (u->job_timeout_action != EMERGENCY_ACTION_NONE)
                fprintf(f, "%s\tJob Timeout Action: %s\n", p, emergency_action_to_string(u->job_timeout_action));
        if (u->job_timeout_reboot_arg)
                fprintf(f, "%s\tJob Timeout Reboot Argument: %s\n", p, u->job_timeout_reboot_arg);
}

// One clock is enough, so a check that was recorded on the monotonic clock alone still counts as
// made.
bool is_set(const DualTimestamp &t) {
        return timestamp_is_set(t.realtime) || timestamp_is_set(t.monotonic);
}

void dump_checks(Unit *u, FILE *f, const char *p) {
        (void) condition_dump_list(u->conditions, f, p, condition_type_to_string);
        (void) condition_dump_list(u->asserts, f, p, assert_type_to_string);
        // The result is a plain bool, which cannot tell a failed check from one that has not run.
        // The timestamp decides that, so the result is printed only along with it.
        if (is_set(u->condition_timestamp)) {
                dump_timestamp(f, p, "Condition Timestamp", u->condition_timestamp.realtime);
                fprintf(f, "%s\tCondition Result: %s\n", p, yes_no(u->condition_result));
        }
        if (is_set(u->assert_timestamp)) {
                dump_timestamp(f, p, "Assert Timestamp", u->assert_timestamp.realtime);
                fprintf(f, "%s\tAssert Result: %s\n", p, yes_no(u->assert_result));
        }
}

// "<p>\t<kind>: <name> (origin-… destination-…)".
void dump_dependency_line(FILE *f, const char *p, const char *kind, const char *name, UnitDependencyInfo info) {
        fprintf(f, "%s\t%s: %s (", p, kind, name);
        // Shared by both calls below, so that blanks fall between words across the two masks. With
        // origin_mask 3 and destination_mask 1 the brackets hold "origin-file origin-implicit
        // destination-file": the first word finds space false and sets it, the later two each
        // write a blank first.
        bool space = false;
        print_unit_dependency_mask(f, "origin", static_cast<UnitDependencyMask>(info.origin_mask), &space);
        print_unit_dependency_mask(f, "destination", static_cast<UnitDependencyMask>(info.destination_mask), &space);
        fputs(")\n", f);
}

void dump_dependencies(Unit *u, FILE *f, const char *p) {
        for (int d = 0; d < _UNIT_DEPENDENCY_MAX; d++) {
                auto kind = static_cast<UnitDependency>(d);
                Hashmap *h = unit_get_dependency_hashmap_per_type(u, kind);
                // The map's key is the other unit; its value is not an address to follow but the
                // two masks packed into the pointer word, which unit_dependency_info_from_ptr
                // unpacks.
                for (auto [other, v] : hashmap_entries<Unit *, void *>(h))
                        dump_dependency_line(f, p, unit_dependency_to_string(kind), other->id,
                                             unit_dependency_info_from_ptr(v));
        }
        // The mounts-for maps are keyed by path instead of by unit, but pack their masks the same
        // way, so the same line format serves them.
        for (int t = 0; t < _UNIT_MOUNT_DEPENDENCY_TYPE_MAX; t++) {
                auto type = static_cast<UnitMountDependencyType>(t);
                for (auto [path, v] : hashmap_entries<const char *, void *>(u->mounts_for[t]))
                        dump_dependency_line(f, p, unit_mount_dependency_type_to_string(type), path,
                                             unit_dependency_info_from_ptr(v));
        }
}

void dump_settings(Unit *u, FILE *f, const char *p) {
        // One call prints the whole block, so the arguments must stay in step with the format: the
        // prefix p comes before each value. A setting added to the format needs both arguments, in
        // the same place.
        fprintf(f,
                "%s\tStopWhenUnneeded: %s\n"
                "%s\tRefuseManualStart: %s\n"
                "%s\tRefuseManualStop: %s\n"
                "%s\tDefaultDependencies: %s\n"
                "%s\tSurviveFinalKillSignal: %s\n"
                "%s\tOnSuccessJobMode: %s\n"
                "%s\tOnFailureJobMode: %s\n"
                "%s\tIgnoreOnIsolate: %s\n",
                p, yes_no(u->stop_when_unneeded), p, yes_no(u->refuse_manual_start), p, yes_no(u->refuse_manual_stop),
                p, yes_no(u->default_dependencies), p, yes_no(u->survive_final_kill_signal), p,
                strempty(job_mode_to_string(static_cast<JobMode>(u->on_success_job_mode))), p,
                strempty(job_mode_to_string(static_cast<JobMode>(u->on_failure_job_mode))), p,
                yes_no(u->ignore_on_isolate));
}

// The prefix one tab deeper: on the stack while it is short, else on the heap, so that a long prefix
// never costs PID 1 its stack.
class DeeperPrefix {
      public:
        // Two bytes are needed beyond the prefix, for the tab and the terminator. A prefix of 254
        // characters just fits the 256-byte buffer; one of 255 goes to the heap.
        explicit DeeperPrefix(const char *p) {
                size_t n = strlen(p);
                if (n + 2 <= sizeof small_) {
                        memcpy(small_, p, n);
                        small_[n] = '\t';
                        small_[n + 1] = '\0';
                        text_ = small_;
                        return;
                }
                // A failed allocation leaves text_ NULL, which unit_dump tests before it passes
                // the prefix on.
                heap_.reset(strjoin(p, "\t"));
                text_ = heap_.get();
        }
        DeeperPrefix(const DeeperPrefix &) = delete; // text_ may point into this object
        DeeperPrefix &operator=(const DeeperPrefix &) = delete;
        // NULL when the heap copy could not be made.
        const char *get() const { return text_; }

      private:
        // Filled only for a short prefix, so read the text through text_ and not from here.
        char small_[256];
        OwnedStr heap_;
        const char *text_ = nullptr;
};

} // namespace

// The flag behind space is both input and output: true means a word was already written, so the
// next one needs a blank before it. The caller starts it at false and may carry it through several
// calls.
void print_unit_dependency_mask(FILE *f, const char *kind, UnitDependencyMask mask, bool *space) {
        assert(f);
        assert(kind);
        assert(space);
        // An unknown bit stops the program here, since the loop below would drop it without a
        // trace.
        assert_se((mask & ~_UNIT_DEPENDENCY_MASK_FULL) == 0);
        for (const MaskWord &w : mask_words) {
                if (!(mask & w.bit))
                        continue;
                if (*space)
                        fputc(' ', f);
                else
                        *space = true;
                fprintf(f, "%s-%s", kind, w.word);
        }
}

// The type must be valid because UNIT_VTABLE picks the type's functions by it. A NULL prefix is
// taken as an empty one.
void unit_dump(Unit *u, FILE *f, const char *prefix) {
        assert(u);
        assert(u->type >= 0);
        assert(f);
        const char *p = strempty(prefix);

        fprintf(f, "%s%s Unit %s:\n", p, special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), u->id);
        for (const char *name : set_items<const char *>(u->aliases))
                fprintf(f, "%s\tAlias: %s\n", p, name);

        fprintf(f, "%s\tDescription: %s\n", p, unit_description(u));
        fprintf(f, "%s\tInstance: %s\n", p, strna(u->instance));
        fprintf(f, "%s\tUnit Load State: %s\n", p, unit_load_state_to_string(u->load_state));
        fprintf(f, "%s\tUnit Active State: %s\n", p, unit_active_state_to_string(unit_active_state(u)));
        dump_timestamp(f, p, "State Change Timestamp", u->state_change_timestamp.realtime);
        dump_timestamp(f, p, "Inactive Exit Timestamp", u->inactive_exit_timestamp.realtime);
        dump_timestamp(f, p, "Active Enter Timestamp", u->active_enter_timestamp.realtime);
        dump_timestamp(f, p, "Active Exit Timestamp", u->active_exit_timestamp.realtime);
        dump_timestamp(f, p, "Inactive Enter Timestamp", u->inactive_enter_timestamp.realtime);
        fprintf(f, "%s\tMay GC: %s\n", p, yes_no(unit_may_gc(u)));
        fprintf(f, "%s\tNeed Daemon Reload: %s\n", p, yes_no(unit_need_daemon_reload(u)));
        fprintf(f, "%s\tTransient: %s\n", p, yes_no(u->transient));
        fprintf(f, "%s\tPerpetual: %s\n", p, yes_no(u->perpetual));
        fprintf(f, "%s\tGarbage Collection Mode: %s\n", p, collect_mode_to_string(u->collect_mode));

        // The markers share one line, opened here and closed after the loop. With markers 5
        // (binary 101) the names of markers 0 and 2 follow the label.
        if (u->markers != 0) {
                fprintf(f, "%s\tMarkers:", p);
                for (int m = 0; m < _UNIT_MARKER_MAX; m++)
                        if (u->markers & (1u << m))
                                fprintf(f, " %s", unit_marker_to_string(static_cast<UnitMarker>(m)));
                fputc('\n', f);
        }

        // An offset of 0 marks a unit type without cgroup settings, for which the whole section is
        // left out.
        if (UNIT_VTABLE(u)->cgroup_context_offset > 0)
                dump_cgroup(u, f, p);

        if (!vx_id128_is_null(u->invocation_id))
                fprintf(f, "%s\tInvocation ID: %s\n", p, u->invocation_id_string);
        for (const char *d : strv_range(u->documentation))
                fprintf(f, "%s\tDocumentation: %s\n", p, d);
        if (u->access_selinux_context)
                fprintf(f, "%s\tAccess SELinux Context: %s\n", p, u->access_selinux_context);
        dump_following(u, f, p);

        if (u->fragment_path)
                fprintf(f, "%s\tFragment Path: %s\n", p, u->fragment_path);
        if (u->source_path)
                fprintf(f, "%s\tSource Path: %s\n", p, u->source_path);
        for (const char *d : strv_range(u->dropin_paths))
                fprintf(f, "%s\tDropIn Path: %s\n", p, d);

        dump_actions(u, f, p);
        dump_checks(u, f, p);
        dump_dependencies(u, f, p);

        // Made before the switch because both the type's dump and the job dumps at the end use it.
        DeeperPrefix deeper{p};
        // Settings and type details are shown only for a loaded unit. A merged one names the unit
        // that replaced it, a broken one its error, and other load states add nothing.
        switch (u->load_state) {
        case UNIT_LOADED:
                dump_settings(u, f, p);
                if (UNIT_VTABLE(u)->dump && deeper.get())
                        UNIT_VTABLE(u)->dump(u, f, deeper.get());
                break;
        case UNIT_MERGED:
                fprintf(f, "%s\tMerged into: %s\n", p, u->merged_into->id);
                break;
        case UNIT_ERROR:
                // abs accepts the error with either sign, as strerror wants the positive number.
                fprintf(f, "%s\tLoad Error Code: %s\n", p, strerror(abs(u->load_error)));
                break;
        default:
                break;
        }

        for (const char *n = vx_bus_track_first(u->bus_track); n; n = vx_bus_track_next(u->bus_track))
                fprintf(f, "%s\tBus Ref: %s\n", p, n);

        // What remains are the job sections, which need the deeper prefix; without it the dump
        // ends here with the rest already written.
        if (!deeper.get())
                return;
        if (u->job)
                job_dump(u->job, f, deeper.get());
        if (u->nop_job)
                job_dump(u->nop_job, f, deeper.get());
}

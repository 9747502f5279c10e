// A unit's section of the serialized state. The order of the generic keys is part of the format:
// streams pass between builds across a re-execution.
#include "unit-serialize.h"

#include <errno.h>

#include <initializer_list>

#include "alloc-util.h"
#include "cgroup.h"
#include "exec-runtime.h"
#include "extract-word.h"
#include "fileio.h"
#include "job.h"
#include "log.h"
#include "manager-bus.h"
#include "parse-util.h"
#include "serialize.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"
#include "vexmora/vx-id128.h"

namespace {

struct TimestampKey {
        const char *key;
        DualTimestamp Unit::*field;
};

constexpr TimestampKey timestamp_keys[] = {
        {"state-change-timestamp", &Unit::state_change_timestamp},
        {"inactive-exit-timestamp", &Unit::inactive_exit_timestamp},
        {"active-enter-timestamp", &Unit::active_enter_timestamp},
        {"active-exit-timestamp", &Unit::active_exit_timestamp},
        {"inactive-enter-timestamp", &Unit::inactive_enter_timestamp},
        {"condition-timestamp", &Unit::condition_timestamp},
        {"assert-timestamp", &Unit::assert_timestamp},
};

// The flags that are always written, in the order they are written, between "assert-result" and the
// cgroup runtime's keys; several are bit-fields, hence the accessors.
struct FlagKey {
        const char *key;
        bool (*get)(const Unit *u);
        void (*set)(Unit *u, bool b);
};

#define FLAG_KEY(name, field)                                                                                          \
        FlagKey {                                                                                                      \
                name, [](const Unit *u) -> bool { return u->field; }, [](Unit *u, bool b) { u->field = b; }            \
        }

const FlagKey flag_keys[] = {
        FLAG_KEY("transient", transient),
        FLAG_KEY("in-audit", in_audit),
        FLAG_KEY("debug-invocation", debug_invocation),
        FLAG_KEY("exported-invocation-id", exported_invocation_id),
        FLAG_KEY("exported-log-level-max", exported_log_level_max),
        FLAG_KEY("exported-log-extra-fields", exported_log_extra_fields),
        FLAG_KEY("exported-log-rate-limit-interval", exported_log_ratelimit_interval),
        FLAG_KEY("exported-log-rate-limit-burst", exported_log_ratelimit_burst),
};

// Read only: written apart, each after its timestamp is known to be set.
const FlagKey result_keys[] = {
        FLAG_KEY("condition-result", condition_result),
        FLAG_KEY("assert-result", assert_result),
};

#undef FLAG_KEY

void serialize_markers(FILE *f, uint32_t markers) {
        if (markers == 0)
                return;
        (void) fputs("markers=", f);
        bool first = true;
        for (int m = 0; m < _UNIT_MARKER_MAX; m++)
                if (markers & (UINT32_C(1) << m)) {
                        if (!first)
                                (void) fputc(' ', f);
                        (void) fputs(unit_marker_to_string(static_cast<UnitMarker>(m)), f);
                        first = false;
                }
        (void) fputc('\n', f);
}

// Known markers join those already set; unknown words are dropped.
void deserialize_markers(Unit *u, const char *key, const char *value) {
        for (const char *p = value;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags{});
                if (r < 0) {
                        log_unit_debug_errno(u, r, "Failed to deserialize \"%s=%s\", ignoring: %m", key, value);
                        return;
                }
                if (r == 0)
                        return;
                UnitMarker m = unit_marker_from_string(word.get());
                if (m < 0)
                        log_unit_debug(u, "Unknown unit marker \"%s\", ignoring.", word.get());
                else
                        u->markers |= UINT32_C(1) << m;
        }
}

// A "job" line opens the job's own keys; the unit's section goes on after their empty line.
int deserialize_job(Unit *u, FILE *f) {
        Job *j = job_new_raw(u);
        if (!j)
                return log_oom();
        int r = job_deserialize(j, f);
        if (r >= 0)
                r = job_install_deserialized(j);
        if (r < 0)
                job_free(j);
        return r;
}

// True when key is one of the table's; a bad value is logged and leaves the flag alone.
template <size_t N>
bool deserialize_flag(Unit *u, const FlagKey (&table)[N], const char *key, const char *value) {
        for (const FlagKey &k : table) {
                if (!streq(k.key, key))
                        continue;
                int b = parse_boolean(value);
                if (b < 0)
                        log_unit_debug(u, "Failed to parse \"%s=%s\", ignoring.", key, value);
                else
                        k.set(u, b);
                return true;
        }
        return false;
}

bool deserialize_timestamp(Unit *u, const char *key, const char *value) {
        for (const TimestampKey &k : timestamp_keys) {
                if (!streq(k.key, key))
                        continue;
                DualTimestamp t;
                if (deserialize_dual_timestamp(value, &t) >= 0)
                        u->*k.field = t;
                return true;
        }
        return false;
}

void deserialize_ref_id(Unit *u, const char *key, const char *value) {
        uid_t id;
        if (parse_uid(value, &id) < 0) {
                log_unit_debug(u, "Failed to parse \"%s=%s\", ignoring.", key, value);
                return;
        }
        // Failures are logged by the call, and the reference is then simply not restored.
        if (streq(key, "ref-uid"))
                (void) unit_ref_uid_gid(u, id, GID_INVALID);
        else
                (void) unit_ref_uid_gid(u, UID_INVALID, static_cast<gid_t>(id));
}

void deserialize_invocation_id(Unit *u, const char *key, const char *value) {
        vx_id128_t id;
        if (vx_id128_from_string(value, &id) < 0) {
                log_unit_debug(u, "Failed to parse \"%s=%s\", ignoring.", key, value);
                return;
        }
        if (int r = unit_set_invocation_id(u, id); r < 0)
                log_unit_warning_errno(u, r, "Failed to set invocation ID for unit: %m");
}

// The key of none of the unit's own: older execution runtime keys, the cgroup runtime's, the type's.
void deserialize_other(Unit *u, const char *key, const char *value, FDSet *fds) {
        int r = exec_shared_runtime_deserialize_compat(u, key, value, fds);
        if (r < 0)
                log_unit_warning(u, "Failed to deserialize runtime parameter '%s', ignoring.", key);
        if (r != 0)
                return;

        r = cgroup_runtime_deserialize_one(u, key, value, fds);
        if (r < 0)
                log_unit_warning_errno(u, r, "Failed to deserialize cgroup runtime parameter '%s, ignoring.", key);
        if (r != 0)
                return;

        const UnitVTable *vt = UNIT_VTABLE(u);
        if (!vt->deserialize_item)
                return;
        if (r = vt->deserialize_item(u, key, value, fds); r < 0)
                log_unit_warning_errno(u, r, "Failed to deserialize unit parameter '%s', ignoring.", key);
}

} // namespace

int unit_serialize_state(Unit *u, FILE *f, FDSet *fds, bool switching_root) {
        assert(u);
        assert(f);
        assert(fds);
        const UnitVTable *vt = UNIT_VTABLE(u);
        assert(!vt->serialize == !vt->deserialize_item);

        if (switching_root && vt->exclude_from_switch_root_serialization) {
                log_unit_debug(u, "not serializing before switch-root");
                return 0;
        }

        (void) fputs(u->id, f);
        (void) fputc('\n', f);

        if (vt->serialize)
                if (int r = vt->serialize(u, f, fds); r < 0)
                        return r;

        for (const TimestampKey &k : timestamp_keys)
                (void) serialize_dual_timestamp(f, k.key, &(u->*k.field));

        (void) serialize_ratelimit(f, "start-ratelimit", &u->start_ratelimit);
        (void) serialize_ratelimit(f, "auto-start-stop-ratelimit", &u->auto_start_stop_ratelimit);

        if (dual_timestamp_is_set(&u->condition_timestamp))
                (void) serialize_item(f, "condition-result", yes_no(u->condition_result));
        if (dual_timestamp_is_set(&u->assert_timestamp))
                (void) serialize_item(f, "assert-result", yes_no(u->assert_result));

        for (const FlagKey &k : flag_keys)
                (void) serialize_item(f, k.key, yes_no(k.get(u)));

        if (u->cgroup_runtime)
                (void) cgroup_runtime_serialize(u, f, fds);

        if (uid_is_valid(u->ref_uid))
                (void) serialize_item_format(f, "ref-uid", "%u", u->ref_uid);
        if (gid_is_valid(u->ref_gid))
                (void) serialize_item_format(f, "ref-gid", "%u", u->ref_gid);

        (void) serialize_id128(f, "invocation-id", u->invocation_id);
        (void) serialize_item(f, "freezer-state", freezer_state_to_string(u->freezer_state));
        serialize_markers(f, u->markers);
        (void) bus_track_serialize(u->bus_track, f, "ref");

        if (!switching_root)
                for (Job *j : {u->job, u->nop_job})
                        if (j) {
                                (void) fputs("job\n", f);
                                (void) job_serialize(j, f);
                        }

        (void) fputc('\n', f);
        return 0;
}

int unit_deserialize_state(Unit *u, FILE *f, FDSet *fds) {
        assert(u);
        assert(f);

        for (;;) {
                OwnedStr line;
                int r = deserialize_read_line(f, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                char *l = line.get();
                char *v = strchr(l, '=');
                if (v)
                        *v++ = 0;
                const char *value = v ?: "";

                if (streq(l, "job")) {
                        if (!isempty(value)) {
                                log_unit_warning(u,
                                                 "Update from too old vexmora versions are unsupported, cannot "
                                                 "deserialize job: %s",
                                                 value);
                                continue;
                        }
                        if (r = deserialize_job(u, f); r < 0)
                                return r;
                } else if (deserialize_timestamp(u, l, value))
                        continue;
                else if (streq(l, "start-ratelimit"))
                        deserialize_ratelimit(&u->start_ratelimit, l, value);
                else if (streq(l, "auto-start-stop-ratelimit"))
                        deserialize_ratelimit(&u->auto_start_stop_ratelimit, l, value);
                else if (deserialize_flag(u, result_keys, l, value) || deserialize_flag(u, flag_keys, l, value))
                        continue;
                else if (streq(l, "ref-uid") || streq(l, "ref-gid"))
                        deserialize_ref_id(u, l, value);
                else if (streq(l, "ref")) {
                        if (strv_extend(&u->deserialized_refs, value) < 0)
                                return log_oom();
                } else if (streq(l, "invocation-id"))
                        deserialize_invocation_id(u, l, value);
                else if (streq(l, "freezer-state")) {
                        FreezerState s = freezer_state_from_string(value);
                        if (s < 0)
                                log_unit_debug(u, "Failed to parse \"%s=%s\", ignoring.", l, value);
                        else
                                u->freezer_state = s;
                } else if (streq(l, "markers"))
                        deserialize_markers(u, l, value);
                else
                        deserialize_other(u, l, value, fds);
        }

        if (!dual_timestamp_is_set(&u->state_change_timestamp))
                dual_timestamp_now(&u->state_change_timestamp);

        // Controllers may have been set up differently by the previous instance: write everything again.
        if (u->cgroup_runtime && u->cgroup_runtime->cgroup_realized) {
                unit_invalidate_cgroup(u, _CGROUP_MASK_ALL);
                unit_invalidate_cgroup_bpf(u);
        }
        return 0;
}

int unit_deserialize_state_skip(FILE *f) {
        assert(f);
        // A job's keys end with an empty line of their own, inside the section: stopping there would leave
        // the rest of the section to be taken for unit names.
        bool in_job = false;
        for (;;) {
                OwnedStr line;
                int r = read_stripped_line(f, LONG_LINE_MAX, line.put());
                if (r < 0)
                        return log_error_errno(r, "Failed to read serialization line: %m");
                if (r == 0)
                        return 0;
                if (isempty(line.get())) {
                        if (!in_job)
                                return 1;
                        in_job = false;
                } else if (!in_job && streq(line.get(), "job"))
                        in_job = true;
        }
}

// A unit's section of the serialized state. Keys of the parts not in the tree yet (timestamps, condition
// results, user and group references, invocation ids, markers, bus references) join with their owners.
#include "unit-serialize.h"

#include <errno.h>

#include <initializer_list>

#include "alloc-util.h"
#include "cgroup.h"
#include "exec-runtime.h"
#include "fileio.h"
#include "job.h"
#include "log.h"
#include "parse-util.h"
#include "serialize.h"
#include "string-util.h"

namespace {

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

void deserialize_bool(Unit *u, const char *key, const char *value, bool *flag) {
        int b = parse_boolean(value);
        if (b < 0)
                log_unit_debug(u, "Failed to parse \"%s=%s\", ignoring.", key, value);
        else
                *flag = b;
}

void deserialize_other(Unit *u, const char *key, const char *value, FDSet *fds) {
        int r = cgroup_runtime_deserialize_one(u, key, value, fds);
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

        (void) serialize_ratelimit(f, "start-ratelimit", &u->start_ratelimit);
        (void) serialize_ratelimit(f, "auto-start-stop-ratelimit", &u->auto_start_stop_ratelimit);
        (void) serialize_item(f, "debug-invocation", yes_no(u->debug_invocation));
        if (u->cgroup_runtime)
                (void) cgroup_runtime_serialize(u, f, fds);
        (void) serialize_item(f, "freezer-state", freezer_state_to_string(u->freezer_state));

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
                                log_warning("Update from too old vexmora versions are unsupported, cannot deserialize "
                                            "job: %s",
                                            value);
                                continue;
                        }
                        if (r = deserialize_job(u, f); r < 0)
                                return r;
                } else if (streq(l, "start-ratelimit"))
                        deserialize_ratelimit(&u->start_ratelimit, l, value);
                else if (streq(l, "auto-start-stop-ratelimit"))
                        deserialize_ratelimit(&u->auto_start_stop_ratelimit, l, value);
                else if (streq(l, "debug-invocation"))
                        deserialize_bool(u, l, value, &u->debug_invocation);
                else if (streq(l, "freezer-state")) {
                        FreezerState s = freezer_state_from_string(value);
                        if (s < 0)
                                log_unit_debug(u, "Failed to parse \"%s=%s\", ignoring.", l, value);
                        else
                                u->freezer_state = s;
                } else if (streq(l, "tmp-dir") || streq(l, "var-tmp-dir") || streq(l, "netns-socket-0") ||
                           streq(l, "netns-socket-1")) {
                        // Written by older managers inside the unit's section.
                        if (r = exec_shared_runtime_deserialize_compat(u, l, value, fds); r < 0)
                                return r;
                } else
                        deserialize_other(u, l, value, fds);
        }

        // Controllers may have been set up differently by the previous instance: write everything again.
        if (u->cgroup_runtime && u->cgroup_runtime->cgroup_realized) {
                unit_invalidate_cgroup(u, _CGROUP_MASK_ALL);
                unit_invalidate_cgroup_bpf(u);
        }
        return 0;
}

int unit_deserialize_state_skip(FILE *f) {
        assert(f);
        for (;;) {
                OwnedStr line;
                int r = read_stripped_line(f, LONG_LINE_MAX, line.put());
                if (r < 0)
                        return log_error_errno(r, "Failed to read serialization line: %m");
                if (r == 0)
                        return 0;
                if (isempty(line.get()))
                        return 1;
        }
}

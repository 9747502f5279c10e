// The manager's state for people: a header, then units and jobs, to a stream or a string.
#include <fnmatch.h>
#include <stdio.h>

#include "build.h"
#include "job.h"
#include "manager.h"
#include "memstream-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "unit.h"
#include "vexmora/vx-bus.h"

namespace {

// An empty or missing pattern list selects everything.
bool selected(char **patterns, const char *name) {
        return strv_isempty(patterns) || strv_fnmatch_full(patterns, name, FNM_NOESCAPE, nullptr);
}

// What dump writes, as one string in *ret.
template <typename Dump>
int dump_to_string(Dump &&dump, char **ret) {
        assert(ret);
        MemStream ms{};
        MemStreamGuard ms_guard{&ms};
        FILE *f = memstream_init(&ms);
        if (!f)
                return -errno;
        dump(f);
        return memstream_finalize(&ms, ret, nullptr);
}

} // namespace

void manager_dump_units(Manager *m, FILE *f, char **patterns, const char *prefix) {
        assert(m);
        assert(f);
        for (auto [name, u] : hashmap_entries<const char *, Unit *>(m->units)) {
                // Aliases point to the unit too: once, under its primary name.
                if (!streq(u->id, name) || !selected(patterns, u->id))
                        continue;
                unit_dump(u, f, prefix);
        }
}

void manager_dump_jobs(Manager *m, FILE *f, char **patterns, const char *prefix) {
        assert(m);
        assert(f);
        for (Job *j : hashmap_values<Job *>(m->jobs))
                if (selected(patterns, j->unit->id))
                        job_dump(j, f, prefix);
}

void manager_dump(Manager *m, FILE *f, char **patterns, const char *prefix) {
        assert(m);
        assert(f);
        const char *p = strempty(prefix);

        if (!patterns) {
                fprintf(f, "%sManager: vexmora %i (%s)\n", p, PROJECT_VERSION, PROJECT_VERSION_FULL);
                fprintf(f, "%sFeatures: %s\n", p, vexmora_features);
                for (int i = 0; i < _MANAGER_TIMESTAMP_MAX; i++) {
                        const DualTimestamp &t = m->timestamps[i];
                        if (!timestamp_is_set(t.realtime) && !timestamp_is_set(t.monotonic))
                                continue;
                        // Stamps taken before the clock is known (the kernel's) have only a monotonic part.
                        char buf[FORMAT_TIMESTAMP_MAX > FORMAT_TIMESPAN_MAX ? FORMAT_TIMESTAMP_MAX
                                                                            : FORMAT_TIMESPAN_MAX];
                        const char *text =
                                timestamp_is_set(t.realtime)
                                        ? format_timestamp_style(buf, sizeof buf, t.realtime, TIMESTAMP_PRETTY)
                                        : format_timespan(buf, sizeof buf, t.monotonic, 1);
                        fprintf(f, "%sTimestamp %s: %s\n", p,
                                manager_timestamp_to_string(static_cast<ManagerTimestamp>(i)), text ? text : "n/a");
                }
                if (m->subscribed)
                        for (const char *n = vx_bus_track_first(m->subscribed); n; n = vx_bus_track_next(m->subscribed))
                                fprintf(f, "%sSubscribed: %s\n", p, n);
        }

        manager_dump_units(m, f, patterns, p);
        manager_dump_jobs(m, f, patterns, p);
}

int manager_get_dump_string(Manager *m, char **patterns, char **ret) {
        assert(m);
        return dump_to_string([&](FILE *f) { manager_dump(m, f, patterns, nullptr); }, ret);
}

int manager_get_dump_jobs_string(Manager *m, char **patterns, const char *prefix, char **ret) {
        assert(m);
        return dump_to_string([&](FILE *f) { manager_dump_jobs(m, f, patterns, prefix); }, ret);
}

void manager_test_summary(Manager *m) {
        assert(m);
        printf("-> By units:\n");
        manager_dump_units(m, stdout, nullptr, "\t");
        printf("-> By jobs:\n");
        manager_dump_jobs(m, stdout, nullptr, "\t");
}

// A unit's drop-in directories: dependency links and ".conf" drop-ins.
#include "load-dropin.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "alloc-util.h"
#include "dropin.h"
#include "fs-util.h"
#include "load-fragment.h"
#include "log.h"
#include "manager.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "unit-dependency.h"
#include "unit-file.h"
#include "unit-name.h"
#include "unit.h"

// One entry of a ".wants", ".requires" or ".upholds" directory: a link whose own name names the unit.
static void process_dep_entry(Unit *u, UnitDependency d, const char *path) {
        const char *dep = unit_dependency_to_string(d);
        const char *entry = last_path_component(path);

        if (null_or_empty_path_with_root(path, nullptr) > 0) {
                log_unit_debug(u, "%s dependency on %s is masked by %s, ignoring.", dep, entry, path);
                return;
        }
        int r = is_symlink(path);
        if (r < 0) {
                log_unit_warning_errno(u, r, "%s dropin %s unreadable, ignoring: %m", dep, path);
                return;
        }
        if (r == 0) {
                log_unit_warning(u, "%s dependency dropin %s is not a symlink, ignoring.", dep, path);
                return;
        }
        if (!unit_name_is_valid(entry, UNIT_NAME_ANY)) {
                log_unit_warning(u, "%s dependency dropin %s is not a valid unit name, ignoring.", dep, path);
                return;
        }

        OwnedStr target;
        if (r = readlinkat_malloc(AT_FDCWD, path, target.put()); r < 0) {
                log_unit_warning_errno(u, r, "readlink(\"%s\") failed, ignoring: %m", path);
                return;
        }
        const char *target_name = last_path_component(target.get());
        r = unit_symlink_name_compatible(entry, target_name, u->instance != nullptr);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Can't check if names %s and %s are compatible, ignoring: %m", entry,
                                       target_name);
                return;
        }
        if (r == 0)
                log_unit_warning(u, "%s dependency dropin %s target %s has different name", dep, path, target.get());

        // The entry's name counts, not the target's: a dangling link still names its unit.
        if (r = unit_add_dependency_by_name(u, d, entry, true, UNIT_DEPENDENCY_FILE); r < 0)
                log_unit_warning_errno(u, r, "Cannot add %s dependency on %s, ignoring: %m", dep, entry);
}

int unit_load_dropin(Unit *u) {
        assert(u);
        assert(u->id);

        // The unit's names are derived once for its four kinds of directories.
        static const UnitDependency dep_kinds[] = {UNIT_WANTS, UNIT_REQUIRES, UNIT_UPHOLDS};
        static const char *const dir_suffixes[] = {".wants", ".requires", ".upholds", ".d"};
        static const char *const file_suffixes[] = {nullptr, nullptr, nullptr, ".conf"};
        constexpr size_t N = ELEMENTSOF(dir_suffixes);
        Manager *m = u->manager;
        char **found[N] = {};
        int results[N];
        int r = unit_file_find_dropin_paths_many(nullptr, m->lookup_paths.search_path, m->unit_file_paths, dir_suffixes,
                                                 file_suffixes, N, u->id, u->aliases, found, results);
        OwnedStrv lists[N];
        for (size_t i = 0; r >= 0 && i < N; i++)
                lists[i].reset(found[i]);
        // A failure to search the dependency directories fails the load; the drop-ins are optional.
        if (r < 0)
                return r;
        for (size_t i = 0; i < ELEMENTSOF(dep_kinds); i++) {
                if (results[i] < 0)
                        return results[i];
                for (const char *path : strv_range(lists[i].get()))
                        process_dep_entry(u, dep_kinds[i], path);
        }

        OwnedStrv &files = lists[N - 1];
        if (results[N - 1] <= 0)
                return 0;
        if (strv_extend_strv(&u->dropin_paths, files.get(), true) < 0)
                return log_oom();

        // Bad lines of a drop-in are its own business: the unit loads with what was read. A drop-in gone
        // since it was listed keeps its place on the list but brings no time.
        u->dropin_mtime = 0;
        uint64_t outer = config_parse_batch_begin();
        for (const char *path : strv_range(u->dropin_paths)) {
                struct stat st = {};
                if (config_parse(u->id, path, nullptr, UNIT_VTABLE(u)->sections, config_item_perf_lookup,
                                 config_perf_table(load_fragment_gperf_lookup), ConfigParseFlags(0), u, &st) > 0)
                        u->dropin_mtime = std::max(u->dropin_mtime, timespec_load(&st.st_mtim));
        }
        config_parse_batch_end(outer);
        return 0;
}

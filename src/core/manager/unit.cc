// Units: creation, naming, loading through the type and teardown.
#include "unit.h"

#include <errno.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>

#include <initializer_list>
#include <type_traits>

#include "activation-details.h"
#include "alloc-util.h"
#include "automount.h"
#include "cgroup-context.h"
#include "cgroup.h"
#include "exec-context.h"
#include "device.h"
#include "env-util.h"
#include "job.h"
#include "kill.h"
#include "log-context.h"
#include "log.h"
#include "manager-bus.h"
#include "manager-internal.h"
#include "manager-process-state.h"
#include "manager.h"
#include "mount.h"
#include "path-util.h"
#include "path.h"
#include "pidref.h"
#include "scope.h"
#include "service.h"
#include "slice.h"
#include "socket.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "swap.h"
#include "target.h"
#include "timer.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "unit-queue.h"
#include "user-util.h"

// In UnitType order; writable, so that a test can put a type of its own in a slot.
const UnitVTable *unit_vtable[_UNIT_TYPE_MAX] = {
        &service_vtable,   &mount_vtable, &swap_vtable, &socket_vtable, &target_vtable, &device_vtable,
        &automount_vtable, &timer_vtable, &path_vtable, &slice_vtable,  &scope_vtable,
};
// The table is filled by position, so these numbers tie each slot to its enumerator: slot 9 must
// hold slice_vtable because UNIT_SLICE is 9. A type added or moved in the enum stops the build
// here until the table follows.
static_assert(UNIT_SERVICE == 0 && UNIT_MOUNT == 1 && UNIT_SWAP == 2 && UNIT_SOCKET == 3 && UNIT_TARGET == 4 &&
              UNIT_DEVICE == 5 && UNIT_AUTOMOUNT == 6 && UNIT_TIMER == 7 && UNIT_PATH == 8 && UNIT_SLICE == 9 &&
              UNIT_SCOPE == 10 && _UNIT_TYPE_MAX == 11);

// mounts_for is indexed by UnitMountDependencyType and unit_free() walks it up to this maximum, so
// a shorter array would be overrun.
static_assert(_UNIT_MOUNT_DEPENDENCY_TYPE_MAX == sizeof(Unit::mounts_for) / sizeof(Unit::mounts_for[0]));
// Type objects are calloc()ed and begin with the record: no constructors, no destructors.
static_assert(std::is_standard_layout_v<Unit> && std::is_trivially_default_constructible_v<Unit> &&
              std::is_trivially_destructible_v<Unit>);

namespace {

// Indexed by CollectMode: the strings must stay in the order of the enumerators.
constexpr const char *collect_mode_table[_COLLECT_MODE_MAX] = {"inactive", "inactive-or-failed"};

// An invalid type or an empty slot counts as no, so callers may pass the result of a failed name
// lookup.
bool unit_type_may_alias(UnitType t) {
        return t >= 0 && t < _UNIT_TYPE_MAX && unit_vtable[t] && unit_vtable[t]->may_alias;
}

bool unit_type_may_template(UnitType t) {
        return t >= 0 && t < _UNIT_TYPE_MAX && unit_vtable[t] && unit_vtable[t]->may_template;
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(collect_mode, CollectMode, collect_mode_table)

Unit *unit_new(Manager *m, size_t size) {
        // calloc() zeroes the whole type object, the type's own tail included, so what follows
        // sets just the fields whose neutral value is not zero. The type stays invalid until
        // unit_add_name() gives the first name; the context getters return NULL until then.
        assert(m);
        // The record sits at the head of a larger type object, hence size may exceed sizeof(Unit)
        // but not fall below it.
        assert(size >= sizeof(Unit));
        auto *u = static_cast<Unit *>(calloc(1, size));
        if (!u)
                return nullptr;
        u->manager = m;
        u->type = _UNIT_TYPE_INVALID;
        u->default_dependencies = true;
        u->collect_mode = COLLECT_INACTIVE;
        u->start_ratelimit = m->unit_defaults.start_limit;
        u->auto_start_stop_ratelimit = RateLimit{.interval = 10 * USEC_PER_SEC, .burst = 16};
        // Zero would be a real time-out of no length, so no time-out has to be written as
        // infinity.
        u->job_timeout = u->job_running_timeout = USEC_INFINITY;
        u->condition_result = true;
        // UID 0 and GID 0 are root's, so zeroed fields would look like references to root.
        u->ref_uid = UID_INVALID;
        u->ref_gid = GID_INVALID;
        u->unit_file_state = -EINVAL;
        u->unit_file_preset = -1;
        u->on_success_job_mode = JOB_FAIL;
        u->on_failure_job_mode = JOB_REPLACE;
        // Exit status 0 is a valid value, so -1 marks these as not set.
        u->success_action_exit_status = u->failure_action_exit_status = -1;
        u->last_section_private = -1;
        return u;
}

int unit_new_for_name(Manager *m, size_t size, const char *name, Unit **ret) {
        assert(ret);
        // The owner drops the half-built unit on the early return below; release() hands it to the
        // caller once the name is in place. *ret is written on success alone.
        OwnedUnit u{unit_new(m, size)};
        if (!u)
                return -ENOMEM;
        if (int r = unit_add_name(u.get(), name); r < 0)
                return r;
        *ret = u.release();
        return 0;
}

bool unit_has_name(const Unit *u, const char *name) {
        assert(u);
        assert(name);
        // id is NULL before the first name, which streq_ptr() tolerates. The id is not kept among
        // the aliases, so both places must be asked.
        return streq_ptr(name, u->id) || set_contains(u->aliases, name);
}

namespace {

// The first name fixed the type: its contexts start out from the manager's defaults.
void unit_init_contexts(Unit *u) {
        Manager *m = u->manager;
        const UnitDefaultSettings &d = m->unit_defaults;
        // The getters find a context through the type's offset, which is why u->type must be set
        // before this runs. A type without such a context yields NULL and is skipped.
        if (CGroupContext *cc = unit_get_cgroup_context(u)) {
                // This must come first: the defaults copied below would be overwritten by a later
                // initialisation.
                cgroup_context_init(cc);
                cc->cpu_accounting = d.cpu_accounting;
                cc->io_accounting = d.io_accounting;
                cc->blockio_accounting = d.blockio_accounting;
                cc->memory_accounting = d.memory_accounting;
                cc->tasks_accounting = d.tasks_accounting;
                cc->ip_accounting = d.ip_accounting;
                // A slice keeps the value cgroup_context_init() gave it, so the per-unit task
                // limit is not imposed on a whole subtree.
                if (u->type != UNIT_SLICE)
                        cc->tasks_max = d.tasks_max;
                cc->memory_pressure_watch = d.memory_pressure_watch;
                cc->memory_pressure_threshold_usec = d.memory_pressure_threshold_usec;
        }
        if (ExecContext *ec = unit_get_exec_context(u)) {
                exec_context_init(ec);
                // The flag travels with the value because 0 is itself a valid adjustment; without
                // it a configured 0 could not be told from no setting.
                if (d.oom_score_adjust_set) {
                        ec->oom_score_adjust = d.oom_score_adjust;
                        ec->oom_score_adjust_set = true;
                }
                if (MANAGER_IS_SYSTEM(m))
                        ec->keyring_mode = EXEC_KEYRING_SHARED;
                else {
                        // Units of a user manager take over the manager's own umask, which can
                        // only be read through umask() by setting a new one.
                        ec->keyring_mode = EXEC_KEYRING_INHERIT;
                        // One thread: putting the mask straight back leaves nothing to race with.
                        mode_t mask = umask(0);
                        (void) umask(mask);
                        ec->umask = mask;
                }
        }
        if (KillContext *kc = unit_get_kill_context(u))
                kill_context_init(kc);
}

} // namespace

// Checks run first and change nothing; then the name goes into the manager's map, and last into
// the unit. The first name becomes the id and fixes type and instance, later ones become aliases
// that must agree with both. Returns 0 also when the unit already has the name.
int unit_add_name(Unit *u, const char *text) {
        assert(u);
        assert(text);
        Manager *m = u->manager;

        OwnedStr name;
        if (unit_name_is_valid(text, UNIT_NAME_TEMPLATE)) {
                if (!u->instance) {
                        log_unit_debug(u, "Instance is not set when adding name '%s'.", text);
                        return -EINVAL;
                }
                if (int r = unit_name_replace_instance_full(text, u->instance, false, name.put()); r < 0)
                        return log_unit_debug_errno(u, r, "Failed to build instance name from '%s': %m", text);
        } else {
                name.reset(strdup(text));
                if (!name)
                        return -ENOMEM;
        }

        // This precedes the map lookup, which would find the unit itself under its own name and
        // report -EEXIST.
        if (unit_has_name(u, name.get()))
                return 0;
        if (hashmap_contains(m->units, name.get())) {
                log_unit_debug(u, "Unit already exist when adding name '%s'.", name.get());
                return -EEXIST;
        }
        // Templates were turned into instances above, so what gets this far must be a plain or an
        // instance name.
        if (!unit_name_is_valid(name.get(), UNIT_NAME_PLAIN | UNIT_NAME_INSTANCE)) {
                log_unit_debug(u, "Name '%s' is invalid.", name.get());
                return -EINVAL;
        }
        UnitType t = unit_name_to_type(name.get());
        // Later code calls through unit_vtable[t] unchecked, so a type with an empty slot is
        // refused here.
        if (t < 0 || !unit_vtable[t]) {
                log_unit_debug(u, "failed to derive unit type from name '%s'.", name.get());
                return -EINVAL;
        }
        if (u->type != _UNIT_TYPE_INVALID && t != u->type) {
                log_unit_debug(u, "Unit type is illegal: u->type(%d) and t(%d) for name '%s'.", u->type, t, name.get());
                return -EINVAL;
        }

        OwnedStr instance;
        // A plain name succeeds too and leaves instance NULL; the comparison further down relies
        // on that.
        if (int r = unit_name_to_instance(name.get(), instance.put()); r < 0)
                return log_unit_debug_errno(u, r, "Failed to extract instance from name '%s': %m", name.get());
        if (instance && !unit_type_may_template(t)) {
                log_unit_debug(u, "Templates are not allowed for name '%s'.", name.get());
                return -EINVAL;
        }
        if (u->type != _UNIT_TYPE_INVALID && !streq_ptr(u->instance, instance.get())) {
                log_unit_debug(u, "Cannot add name %s, the instances don't match (\"%s\" != \"%s\").", name.get(),
                               u->instance ? u->instance : "", instance ? instance.get() : "");
                return -EINVAL;
        }
        // An id already set means that this name would be an alias.
        if (u->id && !unit_type_may_alias(t)) {
                log_unit_debug(u, "Cannot add name %s, aliases are not allowed for %s units.", name.get(),
                               unit_type_to_string(t));
                return -EEXIST;
        }
        // The map has one entry per name, not per unit, so aliases use up the limit as well.
        if (hashmap_size(m->units) >= MANAGER_MAX_NAMES) {
                log_unit_warning(u, "Cannot add name, manager has too many units.");
                return -E2BIG;
        }

        // The map borrows the string as its key; ownership goes to the aliases or the id below.
        // Whoever frees that string must take the map entry out first, as unit_free() does.
        if (int r = hashmap_ensure_put(&m->units, &string_hash_ops, name.get(), u); r < 0)
                return log_unit_debug_errno(u, r, "Add unit to hashmap failed for name '%s': %m", name.get());

        if (u->id) {
                if (int r = set_ensure_put(&u->aliases, &string_hash_ops_free, name.get()); r < 0) {
                        // On failure the name is still owned here and is freed on return, so the
                        // map must let go of its key before that.
                        hashmap_remove(m->units, name.get());
                        return r;
                }
                (void) name.release();
        } else {
                // Order matters: the contexts are located through the type, and the type's init()
                // runs after them so that it sees the manager's defaults and can override them.
                u->type = t;
                u->id = name.release();
                u->instance = instance.release();
                m->units_per_type[t].prepend(u);
                unit_init_contexts(u);
                if (UNIT_VTABLE(u)->init)
                        UNIT_VTABLE(u)->init(u);
        }
        unit_add_to_dbus_queue(u);
        return 0;
}

// Makes a name the unit already has its id, swapping it with the old one. Strings change owner but
// are neither copied nor freed, so the keys the manager's map borrows from them stay valid.
// -ENOENT if the name is not an alias, -EINVAL for a template without an instance.
int unit_choose_id(Unit *u, const char *name) {
        assert(u);
        assert(name);

        OwnedStr t;
        if (unit_name_is_valid(name, UNIT_NAME_TEMPLATE)) {
                if (!u->instance)
                        return -EINVAL;
                if (int r = unit_name_replace_instance_full(name, u->instance, false, t.put()); r < 0)
                        return r;
                // From here name points into t, which must live until the function returns.
                name = t.get();
        }
        if (streq_ptr(u->id, name))
                return 0;

        // The set owns its strings: the chosen one moves out of it, the old id in.
        auto *s = static_cast<char *>(set_get(u->aliases, name));
        if (!s)
                return -ENOENT;
        // The exchange is one step: if it fails, the old id is still in place and the alias still
        // in the set.
        if (u->id) {
                if (int r = set_remove_and_put(u->aliases, name, u->id); r < 0)
                        return r;
        } else
                assert_se(set_remove(u->aliases, name) == s);
        // s is the set's own string, not the caller's argument, which may be a temporary.
        u->id = s;
        unit_add_to_dbus_queue(u);
        return 0;
}

int unit_set_description(Unit *u, const char *description) {
        assert(u);
        // An empty text clears the description. 0 means that the text did not change, in which
        // case no D-Bus update is queued.
        if (int r = free_and_strdup(&u->description, isempty(description) ? nullptr : description); r <= 0)
                return r;
        unit_add_to_dbus_queue(u);
        return 0;
}

// Fills gaps only: a description or documentation list already there is kept. If the second step
// runs out of memory, the description set by the first one stays.
int unit_set_default_texts(Unit *u, const char *description, const char *documentation) {
        assert(u);
        if (!u->description)
                if (int r = unit_set_description(u, description); r < 0)
                        return r;
        if (strv_isempty(u->documentation)) {
                char **doc = strv_new_internal(documentation, static_cast<const char *>(nullptr));
                if (!doc)
                        return -ENOMEM;
                // An empty list may still be an allocation, so it is released before being
                // replaced. The new list is built first, which leaves the unit untouched when
                // memory runs out.
                strv_free(u->documentation);
                u->documentation = doc;
        }
        return 0;
}

// The text returned belongs to the unit and must not be freed; it lasts until the description or
// the id is replaced. The fallback goes from description to id to "n/a".
const char *unit_description(const Unit *u) {
        assert(u);
        if (u->description)
                return u->description;
        return u->id ? u->id : "n/a";
}

// NULL for a unit without a type yet and for a type that names no sub-states; unit_passes_filter()
// checks for it.
const char *unit_sub_state_to_string(Unit *u) {
        assert(u);
        if (u->type == _UNIT_TYPE_INVALID || !UNIT_VTABLE(u)->sub_state_to_string)
                return nullptr;
        return UNIT_VTABLE(u)->sub_state_to_string(u);
}

const char *unit_slice_name(Unit *u) {
        assert(u);
        // Being in a slice is a dependency rather than a field, so the slice is whichever unit
        // this atom leads to, or NULL.
        Unit *slice = unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr);
        return slice ? slice->id : nullptr;
}

bool unit_is_pristine(const Unit *u) {
        assert(u);
        return IN_SET(u->load_state, UNIT_LOADED, UNIT_NOT_FOUND) && !u->fragment_path && !u->source_path &&
               !unit_has_job(u) && !u->merged_into;
}

// Within one list a single hit is enough, but both lists must be satisfied; an empty or NULL list
// lets the unit through. With states "failed" and "active" and the pattern "a*", an active
// "a.service" passes and an active "b.service" does not.
bool unit_passes_filter(Unit *u, char *const *states, char *const *patterns) {
        assert(u);
        if (!strv_isempty(states)) {
                const char *sub = unit_sub_state_to_string(u);
                // A state may be given as a load, active or sub-state, and these are compared as
                // plain strings.
                if (!strv_contains(states, unit_load_state_to_string(u->load_state)) &&
                    !strv_contains(states, unit_active_state_to_string(unit_active_state(u))) &&
                    !(sub && strv_contains(states, sub)))
                        return false;
        }
        if (!strv_isempty(patterns)) {
                bool match = false;
                // Only the id is matched, not the aliases. FNM_NOESCAPE keeps the backslash
                // literal, so escaped names such as "a\x2db.mount" match as written.
                for (char *const *p = patterns; *p && !match; p++)
                        match = fnmatch(*p, u->id, FNM_NOESCAPE) == 0;
                if (!match)
                        return false;
        }
        return true;
}

// Points ref at target and links it into the target's list. The list holds the ref itself, not a
// copy, so its storage must stay put until unit_ref_unset() or the freeing of the target unlinks
// it.
Unit *unit_ref_set(UnitRef *ref, Unit *source, Unit *target) {
        assert(ref);
        assert(source);
        assert(target);
        // A ref has one link and can be in one list at a time, so it leaves its old target before
        // it is pointed at the new one.
        if (ref->target)
                unit_ref_unset(ref);
        ref->source = source;
        ref->target = target;
        target->refs_by_target.prepend(ref);
        return target;
}

// Does nothing on a ref that is not set, so it may be called twice, or after unit_free() has
// cleared the ref of a dead target.
void unit_ref_unset(UnitRef *ref) {
        assert(ref);
        if (!ref->target)
                return;
        // The target may be collectable now that this reference is gone.
        unit_add_to_gc_queue(ref->target);
        // The list is reached through ref->target, so unlinking comes before the pointers are
        // cleared.
        ref->target->refs_by_target.remove(ref);
        ref->source = ref->target = nullptr;
}

// Merges can chain: if a was merged into b and b later into c, a leads to c. A unit that was not
// merged is returned as it is.
Unit *unit_follow_merge(Unit *u) {
        assert(u);
        while (u->load_state == UNIT_MERGED) {
                assert(u->merged_into);
                u = u->merged_into;
        }
        return u;
}

namespace {

void *unit_context_at(const Unit *u, size_t UnitVTable::*offset) {
        assert(u);
        if (u->type < 0 || u->type >= _UNIT_TYPE_MAX || !unit_vtable[u->type])
                return nullptr;
        // The offset is counted from the start of the unit object. Offset 0 is where the Unit
        // record itself lies, so it can stand for a type without this context.
        size_t o = unit_vtable[u->type]->*offset;
        if (o == 0)
                return nullptr;
        return reinterpret_cast<uint8_t *>(const_cast<Unit *>(u)) + o;
}

} // namespace

ExecContext *unit_get_exec_context(const Unit *u) {
        return static_cast<ExecContext *>(unit_context_at(u, &UnitVTable::exec_context_offset));
}

CGroupContext *unit_get_cgroup_context(const Unit *u) {
        return static_cast<CGroupContext *>(unit_context_at(u, &UnitVTable::cgroup_context_offset));
}

KillContext *unit_get_kill_context(const Unit *u) {
        return static_cast<KillContext *>(unit_context_at(u, &UnitVTable::kill_context_offset));
}

// Returns the address of the pointer inside the unit object, so the caller can replace the runtime
// as well as read it.
ExecRuntime **unit_get_exec_runtime_slot(const Unit *u) {
        return static_cast<ExecRuntime **>(unit_context_at(u, &UnitVTable::exec_runtime_offset));
}

UnitActiveState unit_active_state(Unit *u) {
        assert(u);
        // A merged unit has no state of its own to report; the unit it was merged into answers for
        // it.
        u = unit_follow_merge(u);
        if (u->type == _UNIT_TYPE_INVALID || !UNIT_VTABLE(u)->active_state)
                return UNIT_INACTIVE;
        return UNIT_VTABLE(u)->active_state(u);
}

bool unit_will_restart(Unit *u) {
        assert(u);
        return u->type != _UNIT_TYPE_INVALID && UNIT_VTABLE(u)->will_restart && UNIT_VTABLE(u)->will_restart(u);
}

namespace {

// Takes u out of the set of one entry of the manager's mounts-for map, freeing the entry when it empties.
void unit_drop_mounts_for_entry(Unit *u, Hashmap *h, const char *prefix) {
        // There may be no entry for this prefix, since unit_drop_mounts_for() asks for each parent
        // without checking first.
        auto *set = static_cast<Set *>(hashmap_get(h, prefix));
        if (!set || !set_remove(set, u) || !set_isempty(set))
                return;
        // The map owns its key string, so the removal hands it back and it is freed after the
        // entry is gone. In the sweep over an overlong path, prefix is this same string and must
        // not be used afterwards.
        void *key = nullptr;
        hashmap_remove2(h, prefix, &key);
        set_free(set);
        free(key);
}

// Takes u out of the manager's entries of path and of each of its parents (the root is "").
void unit_drop_mounts_for(Unit *u, UnitMountDependencyType t, const char *path) {
        Hashmap *h = u->manager->units_needing_mounts_for[t];
        if (!h)
                return;
        // Freeing must not fail: the prefixes are cut in place in a copy on the stack.
        char p[PATH_MAX];
        if (strlen(path) >= sizeof p) {
                // Never added (the paths are checked when they are), but leave nothing pointing here.
                for (bool again = true; again;) {
                        // Dropping an entry changes the map under the iterator, so the scan starts
                        // over after each hit. It ends because each hit takes u out of one more
                        // set.
                        again = false;
                        void *v;
                        const void *key;
                        Iterator i = ITERATOR_FIRST;
                        while (hashmap_iterate(h, &i, &v, &key))
                                if (set_contains(static_cast<Set *>(v), u)) {
                                        unit_drop_mounts_for_entry(u, h, static_cast<const char *>(key));
                                        again = true;
                                        break;
                                }
                }
                return;
        }
        strcpy(p, path);
        // The keys are compared as text, so doubled or trailing slashes must go before the path is
        // cut.
        path_simplify(p);
        // For "/a/b/c" the entries visited are "", "/a", "/a/b" and "/a/b/c".
        unit_drop_mounts_for_entry(u, h, "");
        size_t n = strlen(p);
        // Starts behind the leading slash, which the "" entry already covers.
        for (size_t i = 1; i < n; i++)
                if (p[i] == '/') {
                        p[i] = '\0';
                        unit_drop_mounts_for_entry(u, h, p);
                        p[i] = '/';
                }
        // For the path "/" the "" entry was the whole job.
        if (!streq(p, "/"))
                unit_drop_mounts_for_entry(u, h, p);
}

} // namespace

// Takes the unit out of each place the manager can reach it from, then frees what it owns. Returns
// NULL so that a caller can clear its pointer in the same statement. It also accepts a unit still
// without a name and type, as left by a failed unit_new_for_name().
Unit *unit_free(Unit *u) {
        if (!u)
                return nullptr;
        Manager *m = u->manager;

        u->auto_start_stop_event_source = vx_event_source_disable_unref(u->auto_start_stop_event_source);
        if (u->transient_file) {
                (void) fclose(u->transient_file);
                u->transient_file = nullptr;
        }
        // A reload frees every unit and reads them back: a transient unit's files must outlive that.
        if (!MANAGER_IS_TEST_RUN(m) && !MANAGER_IS_RELOADING(m))
                unit_remove_transient(u);
        bus_unit_send_removed_signal(u);

        // Before the contexts go: dropping the references also takes the IDs out of the NFTSet= sets
        // the cgroup context names, which would otherwise keep them after the unit is gone.
        unit_unref_uid_gid(u, /* destroy_now= */ false);

        if (u->type != _UNIT_TYPE_INVALID) {
                // The type's done() runs while the contexts are intact, and they are torn down
                // after it.
                if (UNIT_VTABLE(u)->done)
                        UNIT_VTABLE(u)->done(u);
                if (ExecContext *ec = unit_get_exec_context(u))
                        exec_context_done(ec);
                if (CGroupContext *cc = unit_get_cgroup_context(u))
                        cgroup_context_done(cc);
        }

        u->rewatch_pids_event_source = vx_event_source_disable_unref(u->rewatch_pids_event_source);
        u->match_bus_slot = vx_bus_slot_unref(u->match_bus_slot);
        u->get_name_owner_slot = vx_bus_slot_unref(u->get_name_owner_slot);
        u->bus_track = vx_bus_track_unref(u->bus_track);
        u->deserialized_refs = strv_free(u->deserialized_refs);
        u->pending_freezer_invocation = vx_bus_message_unref(u->pending_freezer_invocation);

        for (int t = 0; t < _UNIT_MOUNT_DEPENDENCY_TYPE_MAX; t++) {
                void *v;
                const void *path;
                Iterator i = ITERATOR_FIRST;
                // The paths come from the unit's own map while entries are dropped from the
                // manager's, so the iteration is not disturbed.
                while (hashmap_iterate(u->mounts_for[t], &i, &v, &path))
                        unit_drop_mounts_for(u, static_cast<UnitMountDependencyType>(t),
                                             static_cast<const char *>(path));
                u->mounts_for[t] = hashmap_free(u->mounts_for[t]);
        }

        // A name may by now lead to another unit, so an entry is removed only if it still points
        // here. This must precede freeing the strings, since the map's keys are those very
        // strings.
        for (const char *alias : hashmap_values<const char *>(u->aliases))
                if (hashmap_get(m->units, alias) == u)
                        hashmap_remove(m->units, alias);
        if (u->id && hashmap_get(m->units, u->id) == u)
                hashmap_remove(m->units, u->id);
        // An all-zero ID means none was assigned. The lookup guards against removing another
        // unit's entry.
        if (!vx_id128_is_null(u->invocation_id) && hashmap_get(m->units_by_invocation, &u->invocation_id) == u)
                hashmap_remove(m->units_by_invocation, &u->invocation_id);

        // The list copies both pointers before the loop starts, so the second job is reached
        // whatever uninstalling the first does to the unit's fields.
        for (Job *j : {u->job, u->nop_job})
                if (j) {
                        job_uninstall(j);
                        job_free(j);
                }

        unit_free_dependencies(u); // its slice's family goes to the realize queue: their controllers may shrink

        if (u->on_console)
                manager_unref_console(m);
        unit_release_cgroup(u, /* drop_cgroup_runtime= */ true);
        // Across a reload the unit's next object reads back which files it exported: they stay.
        if (!MANAGER_IS_TEST_RUN(m) && !MANAGER_IS_RELOADING(m))
                unit_unlink_state_files(u);
        set_remove(m->failed_units, u);
        if (m->startup_refresh_units)
                set_remove(m->startup_refresh_units, u);
        unit_unwatch_all_pids(u);

        // Whoever holds a reference finds it cleared; the collector has nothing left to look at here.
        while (UnitRef *ref = u->refs_by_target.pop())
                ref->source = ref->target = nullptr;

        // A unit enters the per-type list with its first name, so one without a type is in none.
        if (u->type != _UNIT_TYPE_INVALID)
                m->units_per_type[u->type].remove(u);
        // The queues link units through fields in the record itself; one left linked would leave a
        // queue pointing into freed memory.
        unit_remove_from_all_queues(u);

        condition_free_list(u->conditions);
        condition_free_list(u->asserts);
        free(u->description);
        strv_free(u->documentation);
        free(u->fragment_path);
        free(u->source_path);
        strv_free(u->dropin_paths);
        free(u->instance);
        free(u->job_timeout_reboot_arg);
        free(u->reboot_arg);
        free(u->access_selinux_context);
        // The aliases go with their strings, which is possible because the names left the
        // manager's map above.
        set_free_free(u->aliases);
        free(u->id);
        activation_details_unref(u->activation_details);
        // The record is the head of the type object, so this one call releases the type's tail as
        // well.
        free(u);
        return nullptr;
}

// The text returned belongs to the unit unless *ret_combined is set, in which case it is that
// string and the caller frees it. In the combined format "a.service" described as "Foo" gives
// "a.service - Foo".
const char *unit_status_string(Unit *u, char **ret_combined) {
        assert(u);
        if (ret_combined)
                *ret_combined = nullptr;
        StatusUnitFormat f = u->manager->status_unit_format;
        // The id alone serves when the description is missing or repeats it, or when the caller
        // left no place to return a combined string.
        if (f == STATUS_UNIT_FORMAT_NAME || isempty(u->description) || streq(u->description, u->id) ||
            (f == STATUS_UNIT_FORMAT_COMBINED && !ret_combined))
                return u->id;
        if (f == STATUS_UNIT_FORMAT_COMBINED) {
                *ret_combined = strjoin(u->id, " - ", u->description);
                if (*ret_combined)
                        return *ret_combined;
                // Out of memory is not an error for the caller: the plain description is shown
                // instead.
                log_oom();
        }
        return u->description;
}

void unit_notify_cgroup_oom(Unit *u, bool managed) {
        assert(u);
        if (UNIT_VTABLE(u)->notify_cgroup_oom)
                UNIT_VTABLE(u)->notify_cgroup_oom(u, managed);
}

// Combines an environment switch, read once per type and remembered in the process state, with the
// type's own test, which is asked again on each call.
bool unit_type_supported(UnitType t) {
        if (t < 0 || t >= _UNIT_TYPE_MAX)
                return false;
        // A reference, so the answer below is stored: 0 is not looked up yet, 1 is allowed, -1 is
        // switched off.
        signed char &support = manager_process_state()->unit_type_support[t];
        if (support == 0) {
                // The longest type name the assertion admits has 31 characters, which with the
                // terminating NUL exactly fills the 32 bytes behind the prefix.
                char name[STRLEN("VEXMORA_SUPPORT_") + 32];
                assert(strlen(unit_type_to_string(t)) < 32);
                char *type = stpcpy(name, "VEXMORA_SUPPORT_");
                strcpy(type, unit_type_to_string(t));
                ascii_strupper(type);
                int r = getenv_bool(name);
                if (r < 0 && r != -ENXIO)
                        log_debug_errno(r, "Failed to parse $%s, ignoring: %m", name);
                // Only a clear "no" switches the type off. An unset variable gives -ENXIO and a
                // malformed one another error; both leave it allowed.
                support = r == 0 ? -1 : 1;
        }
        if (support < 0 || !unit_vtable[t])
                return false;
        return !unit_vtable[t]->supported || unit_vtable[t]->supported();
}

// Lower numbers are more urgent: with log_level_max at 4 (warning), an error (3) passes and an
// info message (6) does not. A negative maximum means no limit, and debug_invocation overrides the
// limit.
bool unit_log_level_test(const Unit *u, int level) {
        assert(u);
        if (u->debug_invocation)
                return true;
        const ExecContext *c = unit_get_exec_context(u);
        return !c || c->log_level_max < 0 || c->log_level_max >= LOG_PRI(level);
}

int log_unit_internalv(const Unit *u, int level, int error, const char *file, int line, const char *func,
                       const char *format, va_list ap) {
        if (!u)
                return log_internalv(level, error, file, line, func, format, ap);
        // A suppressed message still returns the negative error, so "return
        // log_unit_debug_errno(...)" yields the same code whatever the log level.
        if (!unit_log_level_test(u, level))
                return -ERRNO_VALUE(error);
        const ExecContext *c = unit_get_exec_context(u);
        // The unit's extra fields are pushed before the call so that they are attached to this
        // message.
        LOG_CONTEXT_PUSH_IOV(c ? c->log_extra_fields : nullptr, c ? c->n_log_extra_fields : 0);
        return log_object_internalv(level, error, file, line, func, u->manager->unit_log_field_name, u->id,
                                    u->manager->invocation_log_field_name, u->invocation_id_string, format, ap);
}

int log_unit_internal(const Unit *u, int level, int error, const char *file, int line, const char *func,
                      const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int r = log_unit_internalv(u, level, error, file, line, func, format, ap);
        va_end(ap);
        return r;
}

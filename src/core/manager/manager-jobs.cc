// Job requests: every request to change a unit's state becomes a transaction around the requested job.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "escape.h"
#include "vexmora/vx-id128.h"
#include "job.h"
#include "log-context.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "parse-util.h"
#include "path-util.h"
#include "unit-file.h"
#include "unit-name.h"
#include "string-util.h"
#include "transaction.h"
#include "unit-dependency.h"

namespace {

TransactionAddFlags job_mode_flags(JobMode mode) {
        switch (mode) {
        case JOB_IGNORE_DEPENDENCIES:
                return TransactionAddFlags(TX_LINK_MATTERS | TX_NO_RECURSION | TX_NO_ORDERING);
        case JOB_IGNORE_REQUIREMENTS:
                return TransactionAddFlags(TX_LINK_MATTERS | TX_NO_RECURSION);
        case JOB_RESTART_DEPENDENCIES:
                return TransactionAddFlags(TX_LINK_MATTERS | TX_RESTART_DEPENDENTS);
        default:
                return TX_LINK_MATTERS;
        }
}

// The transaction's number on every record logged while it is built and activated.
struct TransactionLogContext {
        char field[sizeof("TRANSACTION_ID=") + 20];
        LogContext *context;
        explicit TransactionLogContext(uint64_t id) {
                snprintf(field, sizeof(field), "%" PRIu64, id);
                context = log_context_new("TRANSACTION_ID=", field);
        }
        ~TransactionLogContext() { log_context_unref(context); }
        TransactionLogContext(const TransactionLogContext &) = delete;
        TransactionLogContext &operator=(const TransactionLogContext &) = delete;
};

} // namespace

int manager_add_job_full(Manager *m, JobType type, Unit *unit, JobMode mode, TransactionAddFlags extra_flags,
                         Set *affected_jobs, vx_bus_error *error, Job **ret) {
        assert(m);
        assert(type >= 0 && type < _JOB_TYPE_MAX);
        assert(unit);
        assert(mode >= 0 && mode < _JOB_MODE_MAX);
        assert_se((extra_flags & ~TX_RERUN_IF_RUNNING) == 0);

        if (mode == JOB_ISOLATE && type != JOB_START)
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS, "Isolate is only valid for start.");
        if (mode == JOB_ISOLATE && !unit->allow_isolate)
                return vx_bus_error_set(error, BUS_ERROR_NO_ISOLATION, "Operation refused, unit may not be isolated.");
        if (mode == JOB_TRIGGERING && type != JOB_STOP)
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS, "--job-mode=triggering is only valid for stop.");
        if (mode == JOB_RESTART_DEPENDENCIES && type != JOB_START)
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS,
                                        "--job-mode=restart-dependencies is only valid for start.");

        // The context outlives the transaction: jobs aborted with it are logged under its id.
        TransactionLogContext context(++m->last_transaction_id);
        OwnedTransaction tr{transaction_new(mode == JOB_REPLACE_IRREVERSIBLY, m->last_transaction_id)};
        if (!tr)
                return -ENOMEM;

        log_unit_debug(unit, "Trying to enqueue job %s/%s/%s", unit->id, job_type_to_string(type),
                       job_mode_to_string(mode));

        type = job_type_collapse(type, unit);
        int r = transaction_add_job_and_dependencies(tr.get(), type, unit, nullptr,
                                                     TransactionAddFlags(job_mode_flags(mode) | extra_flags), error);
        if (r >= 0 && mode == JOB_ISOLATE)
                r = transaction_add_isolate_jobs(tr.get(), m);
        if (r >= 0 && mode == JOB_TRIGGERING)
                r = transaction_add_triggering_jobs(tr.get(), unit);
        if (r >= 0)
                r = transaction_activate(tr.get(), m, mode, affected_jobs, error);
        if (r < 0)
                return r;

        log_unit_debug(unit, "Enqueued job %s/%s as %" PRIu32, unit->id, job_type_to_string(type), tr->anchor_job->id);
        if (ret)
                *ret = tr->anchor_job;
        return 0;
}

int manager_propagate_reload(Manager *m, Unit *unit, JobMode mode, vx_bus_error *error) {
        assert(m);
        assert(unit);
        assert(mode >= 0 && mode < _JOB_MODE_MAX);
        assert(mode != JOB_ISOLATE);

        TransactionLogContext context(++m->last_transaction_id);
        OwnedTransaction tr{transaction_new(mode == JOB_REPLACE_IRREVERSIBLY, m->last_transaction_id)};
        if (!tr)
                return -ENOMEM;

        // A nop anchor: the reload of the unit itself is the caller's.
        if (int r = transaction_add_job_and_dependencies(tr.get(), JOB_NOP, unit, nullptr,
                                                         TransactionAddFlags(TX_NO_RECURSION | TX_NO_ORDERING), error);
            r < 0)
                return r;
        transaction_add_propagate_reload_jobs(tr.get(), unit, tr->anchor_job,
                                              mode == JOB_IGNORE_DEPENDENCIES ? TX_NO_ORDERING
                                                                              : TransactionAddFlags(0));

        // Only the anchor: no unit to reload, so nothing is installed.
        if (hashmap_size(tr->jobs) < 2)
                return 0;
        return transaction_activate(tr.get(), m, mode, nullptr, error);
}

Unit *manager_get_unit(Manager *m, const char *name) {
        assert(m);
        assert(name);
        return static_cast<Unit *>(hashmap_get(m->units, name));
}

int manager_get_job_from_dbus_path(Manager *m, const char *path, Job **ret) {
        assert(m);
        assert(path);
        const char *p = startswith(path, "/org/freedesktop/vexmora1/job/");
        if (!p)
                return -EINVAL;
        unsigned id;
        if (int r = safe_atou_full(p, 10, &id); r < 0)
                return r;
        Job *j = manager_get_job(m, id);
        if (!j)
                return -ENOENT;
        if (ret)
                *ret = j;
        return 0;
}

bool manager_unit_cache_should_retry_load(Unit *u) {
        assert(u);
        if (u->load_state != UNIT_NOT_FOUND)
                return false;
        Manager *m = u->manager;
        if (u->fragment_not_found_timestamp_hash != m->unit_dirs_timestamp_hash)
                return true;
        return !manager_unit_dirs_unchanged(m);
}

bool manager_unit_dirs_unchanged(Manager *m) {
        assert(m);
        // A pass that names the same missing unit from thousands of units stats the directories once.
        if (m->load_queue_dispatching && m->unit_dirs_pass_hash_taken)
                return m->unit_dirs_pass_hash == m->unit_dirs_timestamp_hash;
        uint64_t h;
        bool same = lookup_paths_timestamp_hash_same(&m->lookup_paths, m->unit_dirs_timestamp_hash, &h);
        if (m->load_queue_dispatching) {
                m->unit_dirs_pass_hash = h;
                m->unit_dirs_pass_hash_taken = true;
        }
        return same;
}

bool manager_unit_dirs_seen_in_pass(const Manager *m) {
        assert(m);
        return m->load_queue_dispatching && m->unit_dirs_pass_hash_taken &&
               m->unit_dirs_pass_hash == m->unit_dirs_timestamp_hash;
}

void manager_unit_dirs_seen(Manager *m) {
        assert(m);
        if (!m->load_queue_dispatching)
                return;
        m->unit_dirs_pass_hash = m->unit_dirs_timestamp_hash;
        m->unit_dirs_pass_hash_taken = true;
}

int manager_load_unit_prepare(Manager *m, const char *name, const char *path, vx_bus_error *error, Unit **ret) {
        assert(m);
        assert(name || path);
        assert(ret);

        OwnedStr from_path;
        if (path && !path_is_absolute(path))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Path %s is not absolute.", path);
        if (!name) {
                int r = path_extract_filename(path, inout(from_path));
                if (r == O_DIRECTORY)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Path '%s' refers to directory, refusing.", path);
                if (r < 0)
                        return r;
                name = from_path.get();
        }

        UnitType t = unit_name_to_type(name);
        if (t < 0 || !unit_vtable[t] ||
            !unit_name_is_valid(name, UnitNameFlags(UNIT_NAME_PLAIN | UNIT_NAME_INSTANCE))) {
                // The name is only named in the reply once it is known to be a unit name of some form.
                if (unit_name_is_valid(name, UNIT_NAME_TEMPLATE))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Unit name %s is missing the instance name.", name);
                OwnedStr escaped{cescape(name)};
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unit name %s is not valid.",
                                         escaped ? escaped.get() : "(null)");
        }

        Unit *u = manager_get_unit(m, name);
        OwnedUnit made; // a unit made here goes again on failure
        if (u) {
                if (!manager_unit_cache_should_retry_load(u)) {
                        *ret = u;
                        return 0;
                }
                u->load_state = UNIT_STUB;
        } else {
                made.reset(unit_new(m, unit_vtable[t]->object_size));
                if (!made)
                        return -ENOMEM;
                u = made.get();
        }

        if (path) {
                char *copy = strdup(path);
                if (!copy)
                        return -ENOMEM;
                free(u->fragment_path);
                u->fragment_path = copy;
        }

        if (int r = unit_add_name(u, name); r < 0)
                return r;
        (void) made.release();

        unit_add_to_load_queue(u);
        unit_add_to_dbus_queue(u);
        unit_add_to_gc_queue(u);
        *ret = u;
        return 1;
}

int manager_load_unit(Manager *m, const char *name, const char *path, vx_bus_error *error, Unit **ret) {
        Unit *u;
        int r = manager_load_unit_prepare(m, name, path, error, &u);
        if (r < 0)
                return r;
        if (r > 0)
                manager_dispatch_load_queue(m);
        if (ret)
                *ret = unit_follow_merge(u);
        return 0;
}

int manager_load_unit_from_dbus_path(Manager *m, const char *path, vx_bus_error *error, Unit **ret) {
        assert(m);
        assert(path);
        assert(ret);

        OwnedStr name;
        if (int r = unit_name_from_dbus_path(path, inout(name)); r < 0)
                return r;

        // A 32-hex-digit suffix is an invocation ID, never a unit name.
        vx_id128_t invocation_id;
        if (vx_id128_from_string(name.get(), &invocation_id) >= 0) {
                Unit *u = static_cast<Unit *>(hashmap_get(m->units_by_invocation, &invocation_id));
                if (!u) {
                        const uint8_t *b = invocation_id.bytes;
                        return vx_bus_error_setf(
                                error, BUS_ERROR_NO_UNIT_FOR_INVOCATION_ID,
                                "No unit with the specified invocation ID "
                                "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x known.",
                                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                                b[14], b[15]);
                }
                *ret = u;
                return 0;
        }

        if (!unit_name_is_valid(name.get(), UnitNameFlags(UNIT_NAME_PLAIN | UNIT_NAME_INSTANCE))) {
                OwnedStr escaped{cescape(name.get())};
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                         "Unit name %s is neither a valid invocation ID nor unit name.",
                                         escaped ? escaped.get() : "(null)");
        }
        return manager_load_unit(m, name.get(), nullptr, error, ret);
}

int manager_load_startable_unit_or_warn(Manager *m, const char *name, const char *path, Unit **ret) {
        assert(m);
        assert(name || path);
        assert(ret);

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        Unit *unit;
        int r = manager_load_unit(m, name, path, &error, &unit);
        if (r < 0)
                return log_error_errno(r, "Failed to load %s %s: %s", name ? "unit" : "unit file", name ?: path,
                                       bus_error_message(&error, r));
        r = bus_unit_validate_load_state(unit, &error);
        if (r < 0)
                return log_error_errno(r, "%s", bus_error_message(&error, r));
        *ret = unit;
        return 0;
}

void manager_reset_failed(Manager *m) {
        assert(m);
        // Once per name, aliases included: resetting twice is harmless.
        for (Unit *u : hashmap_values<Unit *>(m->units))
                unit_reset_failed(u);
        // Forgetting the cycles ends the degraded state they caused.
        m->transactions_with_ordering_cycle = set_free(m->transactions_with_ordering_cycle);
}

bool manager_unit_inactive_or_pending(Manager *m, const char *name) {
        assert(m);
        assert(name);
        Unit *u = manager_get_unit(m, name);
        return !u || unit_inactive_or_pending(u);
}

Set *manager_get_units_needing_mounts_for(Manager *m, const char *path, UnitMountDependencyType t) {
        assert(m);
        assert(path);
        assert(t >= 0 && t < _UNIT_MOUNT_DEPENDENCY_TYPE_MAX);
        // The root is kept under the empty string, as every path's first prefix.
        if (streq(path, "/"))
                path = "";
        return static_cast<Set *>(hashmap_get(m->units_needing_mounts_for[t], path));
}

int manager_add_job_by_name(Manager *m, JobType type, const char *name, JobMode mode, Set *affected_jobs,
                            vx_bus_error *error, Job **ret) {
        assert(m);
        assert(name);
        Unit *unit;
        if (int r = manager_load_unit(m, name, nullptr, nullptr, &unit); r < 0)
                return r;
        return manager_add_job_full(m, type, unit, mode, TransactionAddFlags(0), affected_jobs, error, ret);
}

int manager_add_job_by_name_and_warn(Manager *m, JobType type, const char *name, JobMode mode, Set *affected_jobs,
                                     Job **ret) {
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        int r = manager_add_job_by_name(m, type, name, mode, affected_jobs, &error, ret);
        if (r < 0)
                return log_warning_errno(r, "Failed to enqueue %s job for %s: %s", job_mode_to_string(mode), name,
                                         bus_error_message(&error, r));
        return 0;
}

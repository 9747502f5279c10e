// Mount units following the kernel's mount table: libmount's monitor and its rate-limited source, the
// scan that creates and updates units from the table, and the state changes that mounts and unmounts
// by anybody bring.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>

#include <libmount.h>

#include <utility>

#include "alloc-util.h"
#include "device.h"
#include "exec-credential.h"
#include "hash-funcs.h"
#include "job.h"
#include "libmount-util.h"
#include "log.h"
#include "manager.h"
#include "mount-setup.h"
#include "mount.h"
#include "parse-util.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"
#include "time-format.h"
#include "unit-name.h"
#include "unit.h"
#include "vexmora/vx-event.h"

namespace {

// Fallback limits for the mount event source: up to 5 dispatches per 1 second interval.
// mount_setup_monitor starts from this pair, and the environment can override either value on its
// own.
constexpr usec_t default_ratelimit_interval = USEC_PER_SEC;
constexpr unsigned default_ratelimit_burst = 5;

// Needed when a scan fails part way: the units it reached already carry flags, and
// mount_setup_existing_unit merges stored flags into new ones, so leftovers would pass for results
// of the next scan.
void reset_table_flags(Manager *m) {
        m->units_per_type[UNIT_MOUNT].for_each([](Unit *u) { MOUNT(u)->table_flags = 0; });
}

} // namespace

// Returns 1 if at least one of the three strings changed, 0 if none did, and a negative error
// otherwise. If a copy fails, fields handled earlier in the loop keep their new values. When a
// remount turns "rw" into "ro", for instance, what and fstype yield 0 and options yields a
// positive k, so the result is 1.
int update_parameters_proc_self_mountinfo(Mount *m, const char *what, const char *options, const char *fstype) {
        MountSpec *p = &m->table_spec;
        int r = 0;
        for (auto [field, value] : {std::pair{&p->what, what}, {&p->options, options}, {&p->fstype, fstype}}) {
                int k = free_and_strdup(field, value);
                if (k < 0)
                        return k;
                r |= k > 0;
        }
        return r;
}

// Builds a unit for a mount point that has none under this name. The results are written at the
// very end, so on error the caller's flags and unit pointer stay as they were, and the half-built
// unit remains with the local owner instead of being handed out.
int mount_setup_new_unit(Manager *m, const char *name, const char *what, const char *where, const char *options,
                         const char *fstype, uint32_t *ret_flags, Unit **ret) {
        OwnedUnit u;
        if (int r = unit_new_for_name(m, sizeof(Mount), name, u.put()); r < 0)
                return r;
        Mount *mt = MOUNT(u.get());
        int r = free_and_strdup(&u->source_path, "/proc/self/mountinfo");
        if (r >= 0)
                r = free_and_strdup(&mt->where, where);
        if (r >= 0)
                r = update_parameters_proc_self_mountinfo(mt, what, options, fstype);
        // The steps form a chain on r: after the first failure the later ones are skipped and the
        // single check below returns the error.
        if (r >= 0) {
                mt->from_table = true;
                r = mount_add_non_exec_dependencies(mt);
        }
        if (r < 0)
                return r;
        // Queued rather than loaded here; during a rescan, mount_process_proc_self_mountinfo
        // dispatches this queue before it looks at any state.
        unit_add_to_load_queue(u.get());
        *ret_flags = MOUNT_TABLE_MOUNTED | MOUNT_TABLE_JUST_MOUNTED | MOUNT_TABLE_JUST_CHANGED;
        *ret = u.release();
        return 0;
}

// Brings a known unit in line with its table entry and reports through the flags what is new. On
// failure ret_flags is not written, though some of the strings may already be replaced.
int mount_setup_existing_unit(Unit *u, const char *what, const char *where, const char *options, const char *fstype,
                              uint32_t *ret_flags) {
        Mount *mt = MOUNT(u);
        // A path the unit already has is kept; the one from the table merely fills a gap.
        if (!mt->where)
                if (int r = free_and_strdup(&mt->where, where); r < 0)
                        return r;

        // An earlier entry of this scan on the same mount point may have set flags already.
        uint32_t flags = mt->table_flags | MOUNT_TABLE_MOUNTED;
        int r = update_parameters_proc_self_mountinfo(mt, what, options, fstype);
        if (r < 0)
                return r;
        if (r > 0)
                flags |= MOUNT_TABLE_JUST_CHANGED;
        // Two cases count as freshly mounted: the table did not list the unit before, or its mount
        // command is still running. The second matters when an entry for the same place already
        // existed, since from_table alone would then hide the new mount. The test has to precede
        // the assignment below, which would make its first half useless.
        if (!mt->from_table || mt->state == MOUNT_MOUNTING)
                flags |= MOUNT_TABLE_JUST_MOUNTED;
        mt->from_table = true;

        // A unit referenced without a file of its own has what it needs now that the kernel shows it.
        if (IN_SET(u->load_state, UNIT_NOT_FOUND, UNIT_BAD_SETTING, UNIT_ERROR)) {
                u->load_state = UNIT_LOADED;
                u->load_error = 0;
                flags |= MOUNT_TABLE_JUST_CHANGED;
        }
        // The flags may include a change noted by an earlier entry of the same scan, so the
        // dependencies are also refreshed for a second, identical entry on that mount point.
        if (flags & MOUNT_TABLE_JUST_CHANGED)
                if (r = mount_add_non_exec_dependencies(mt); r < 0)
                        return r;
        *ret_flags = flags;
        return 0;
}

// Handles one table entry. Entries that are not to become units return 0, just like success. With
// set_flags the outcome is stored in the unit for mount_process_proc_self_mountinfo to act on;
// without it, the unit is still created or updated but the flags are dropped.
int mount_setup_unit(Manager *m, const char *what, const char *where, const char *options, const char *fstype,
                     bool set_flags) {
        assert(m);
        assert(what);
        assert(where);
        // A table entry always carries both, but an odd one must not end the scan.
        options = strempty(options);
        fstype = strempty(fstype);

        if (mount_point_is_api(where) || mount_point_ignore(where))
                return 0;
        if (mount_point_is_credentials(m->directory_prefixes[EXEC_DIRECTORY_RUNTIME], where))
                return 0;
        // autofs is the automount units' business; targets without a slash are swap and the like.
        if (streq(fstype, "autofs") || !strchr(where, '/'))
                return 0;

        OwnedStr name;
        if (int r = unit_name_from_path(where, ".mount", name.put()); r < 0)
                return log_struct_errno(LOG_WARNING, r, "MESSAGE_ID=1b3bb94037f04bbf81028e135a12d293",
                                        LOG_MESSAGE("Failed to generate valid unit name from mount point path '%s', "
                                                    "ignoring mount point: %m",
                                                    where),
                                        "MOUNT_POINT=%s", where);

        // Lookup is by the name derived from the path, so mounts stacked on one directory share a
        // unit. For two entries on a new mount point, the first creates the unit and the second
        // finds it and updates it, which leaves the later entry's source, options and type in
        // place.
        Unit *u = manager_get_unit(m, name.get());
        uint32_t flags = 0;
        int r = u ? mount_setup_existing_unit(u, what, where, options, fstype, &flags)
                  : mount_setup_new_unit(m, name.get(), what, where, options, fstype, &flags, &u);
        if (r < 0)
                return log_warning_errno(r, "Failed to set up mount unit for '%s': %m", where);

        if (flags & (MOUNT_TABLE_JUST_MOUNTED | MOUNT_TABLE_JUST_CHANGED))
                unit_add_to_dbus_queue(u);
        // Plain assignment loses nothing here: for an existing unit the flags began as a copy of
        // the stored ones, and a new unit has no earlier result.
        if (set_flags)
                MOUNT(u)->table_flags = flags;
        return 0;
}

int mount_load_proc_self_mountinfo(Manager *m, bool set_flags) {
        return mount_load_mountinfo(m, nullptr, set_flags);
}

// Reads a whole table, either from the given stream or, with a null source, from the default one.
// A failure to parse or to step through the table ends the scan with an error, while trouble with
// a single entry is ignored so that one bad mount does not hide the rest.
int mount_load_mountinfo(Manager *m, FILE *source, bool set_flags) {
        assert(m);
        OwnedMntTable table;
        OwnedMntIter iter;
        if (int r = libmount_parse(source ? "/proc/self/mountinfo" : nullptr, source, table.put(), iter.put()); r < 0)
                return log_error_errno(r, "Failed to parse /proc/self/mountinfo: %m");

        // The sources borrow the table's strings, which outlive the set.
        OwnedSet devices;
        for (;;) {
                struct libmnt_fs *fs;
                int r = mnt_table_next_fs(table.get(), iter.get(), &fs);
                if (r == 1)
                        break;
                if (r < 0)
                        return log_error_errno(r, "Failed to get next entry from /proc/self/mountinfo: %m");

                const char *what = mnt_fs_get_source(fs), *where = mnt_fs_get_target(fs);
                if (!what || !where)
                        continue;
                // Each source is reported once per scan; when the set cannot take it, report it anyway.
                if (set_ensure_put(inout(devices), &path_hash_ops, what) != 0)
                        device_found_node(m, what, DEVICE_FOUND_MOUNT, DEVICE_FOUND_MOUNT);

                (void) mount_setup_unit(m, what, where, mnt_fs_get_options(fs), mnt_fs_get_fstype(fs), set_flags);
        }
        return 0;
}

// Turns table changes into unit states in three steps: drain the monitor, rescan with flags, then
// compare each mount unit's flags with its state. Device reports come last, once all units have
// been visited.
int mount_process_proc_self_mountinfo(Manager *m) {
        assert(m);
        // A manager that does not follow the table has no changes to read: every exit of a mount
        // command asks, and an error each time would be noise.
        if (!m->mount_monitor)
                return 0;
        // All pending events fold into one rescan.
        bool changed = false;
        for (;;) {
                int r = mnt_monitor_next_change(m->mount_monitor, nullptr, nullptr);
                if (r == 1)
                        break;
                if (r < 0)
                        return log_error_errno(r, "Failed to drain libmount events: %m");
                changed = true;
        }
        if (!changed)
                return 0;

        // An incomplete scan must not reach the loop below: units it never got to would lack the
        // mounted flag and be treated as unmounted. States therefore stay as they are until a
        // later event brings a complete scan.
        if (mount_load_proc_self_mountinfo(m, /* set_flags= */ true) < 0) {
                reset_table_flags(m);
                return 0;
        }
        // New units get their files and dependencies before their states change.
        manager_dispatch_load_queue(m);

        OwnedSetFree vanished; // copies: the units forget their sources below
        OwnedSet in_use;       // borrowed from the units that stay mounted
        m->units_per_type[UNIT_MOUNT].for_each([&](Unit *u) {
                Mount *mt = MOUNT(u);
                // Perpetual units never take this branch, even if the table does not show them. A
                // unit that was never mounted does come through here, but it has no source to
                // remember, and unless its state is one of the two below it keeps that state.
                if (!u->perpetual && !(mt->table_flags & MOUNT_TABLE_MOUNTED)) {
                        if (mt->from_table && mt->table_spec.what)
                                if (_set_put_strndup_full(inout(vanished), &path_hash_ops_free, mt->table_spec.what,
                                                          SIZE_MAX) < 0)
                                        log_oom();
                        // The source has to be copied into the set before this point, because the
                        // strings are freed here. Clearing from_table makes a later mount at the
                        // same place count as just mounted again.
                        mt->from_table = false;
                        free_and_clear(mt->table_spec.what);
                        free_and_clear(mt->table_spec.options);
                        free_and_clear(mt->table_spec.fstype);

                        if (mt->state == MOUNT_MOUNTED) {
                                // Somebody else unmounted it: that never leaves the unit failed.
                                mount_cycle_clear(mt);
                                mount_enter_dead(mt, MOUNT_SUCCESS, /* flush_result= */ true);
                        } else if (mt->state == MOUNT_MOUNTING_DONE)
                                // It came and went before the command exited; the exit decides.
                                mount_set_state(mt, MOUNT_MOUNTING);
                } else if (mt->table_flags & (MOUNT_TABLE_JUST_MOUNTED | MOUNT_TABLE_JUST_CHANGED)) {
                        // Which state follows depends on who mounted it. A dead unit whose entry
                        // appears goes straight to mounted; one whose own command is running moves
                        // to MOUNT_MOUNTING_DONE, as the entry is there but the command has yet to
                        // exit.
                        if (IN_SET(mt->state, MOUNT_DEAD, MOUNT_FAILED)) {
                                // Somebody else mounted it.
                                (void) unit_acquire_invocation_id(u);
                                mount_cycle_clear(mt);
                                mount_set_state(mt, MOUNT_MOUNTED);
                        } else if (mt->state == MOUNT_MOUNTING)
                                mount_set_state(mt, MOUNT_MOUNTING_DONE);
                        else
                                // Clients and jobs see the change, such as a switch to read-only.
                                mount_set_state(mt, mt->state);
                }
                // Evaluated after the branches above, so units that just lost their entry have
                // from_table cleared and do not hold on to their source.
                if ((u->perpetual || (mt->table_flags & MOUNT_TABLE_MOUNTED)) && mt->from_table && mt->table_spec.what)
                        if (set_ensure_put(inout(in_use), &path_hash_ops, mt->table_spec.what) < 0)
                                log_oom();
                // Each scan has to start from zero, because mount_setup_existing_unit takes any
                // flag it finds as set by the current scan.
                mt->table_flags = 0;
        });

        // A source is gone only if no remaining unit uses it, which is known once the loop is
        // complete. With /dev/sdb1 mounted on /a and /b, unmounting /a puts it in both sets and
        // nothing is reported; unmounting /b later leaves it in vanished alone, and the device
        // loses its mount bit.
        for (const char *what : set_items<const char *>(vanished.get()))
                if (!set_contains(in_use.get(), what))
                        device_found_node(m, what, DEVICE_NOT_FOUND, DEVICE_FOUND_MOUNT);
        return 0;
}

int mount_dispatch_io(vx_event_source *source, int fd, uint32_t revents, void *userdata) {
        (void) source;
        (void) fd;
        auto *m = static_cast<Manager *>(userdata);
        assert(m);
        assert(revents & EPOLLIN);
        (void) revents;
        return mount_process_proc_self_mountinfo(m);
}

// Selection is by unit type and not by job type, so every job of a mount unit is queued again, not
// just those that were turned away.
int mount_on_ratelimit_expire(vx_event_source *s, void *userdata) {
        (void) s;
        auto *m = static_cast<Manager *>(userdata);
        // The start jobs that were turned away while the table was stale may run now.
        for (Job *j : hashmap_values<Job *>(m->jobs))
                if (j->unit->type == UNIT_MOUNT)
                        job_add_to_run_queue(j);
        manager_trigger_run_queue(m);
        return 0;
}

// Returns 1 while the source is held back, otherwise 0. A missing source and a failed query both
// count as not limited, so callers get no error to handle.
int mount_subsystem_ratelimited(Manager *m) {
        assert(m);
        if (!m->mount_event_source)
                return 0;
        return vx_event_source_is_ratelimited(m->mount_event_source) > 0;
}

void mount_shutdown(Manager *m) {
        assert(m);
        // The event source goes first because it watches a descriptor that belongs to the monitor.
        m->mount_event_source = vx_event_source_disable_unref(m->mount_event_source);
        mnt_unref_monitor(m->mount_monitor);
        // The null pointer is what later calls test: mount_process_proc_self_mountinfo then
        // returns at once, and mount_enumerate sets up a new monitor.
        m->mount_monitor = nullptr;
}

namespace {

// The caller passes in the defaults, and a variable that is not set leaves its value alone.
// secure_getenv also reports a variable as unset when the process runs in secure-execution mode,
// such as after a set-user-ID exec.
void read_ratelimit_settings(usec_t *interval, unsigned *burst) {
        if (const char *e = secure_getenv("VEXMORA_DEFAULT_MOUNT_RATE_LIMIT_INTERVAL_SEC"))
                if (parse_sec(e, interval) < 0)
                        log_debug("Invalid value in $VEXMORA_DEFAULT_MOUNT_RATE_LIMIT_INTERVAL_SEC, ignoring: %s", e);
        if (const char *e = secure_getenv("VEXMORA_DEFAULT_MOUNT_RATE_LIMIT_BURST"))
                if (safe_atou(e, burst) < 0)
                        log_debug("Invalid value in $VEXMORA_DEFAULT_MOUNT_RATE_LIMIT_BURST, ignoring: %s", e);
}

// On failure it returns with whatever was already built still stored in the manager; the caller
// has to run mount_shutdown, as mount_enumerate does.
int mount_setup_monitor(Manager *m) {
        m->mount_monitor = mnt_new_monitor();
        if (!m->mount_monitor)
                return log_oom();
        int r = mnt_monitor_enable_kernel(m->mount_monitor, 1);
        if (r < 0)
                return log_error_errno(r, "Failed to enable watching of kernel mount events: %m");
        // The kernel does not know about options that libmount keeps in its own userspace table,
        // so changes there need this second watch. The null argument selects libmount's default
        // file.
        if (r = mnt_monitor_enable_userspace(m->mount_monitor, 1, nullptr); r < 0)
                return log_error_errno(r, "Failed to enable watching of userspace mount events: %m");
        int fd = mnt_monitor_get_fd(m->mount_monitor);
        if (fd < 0)
                return log_error_errno(fd, "Failed to acquire watch file descriptor: %m");
        if (r = vx_event_add_io(m->event_loop, &m->mount_event_source, fd, EPOLLIN, mount_dispatch_io, m); r < 0)
                return log_error_errno(r, "Failed to watch mount file descriptor: %m");
        if (r = vx_event_source_set_priority(m->mount_event_source, -11); r < 0)
                return log_error_errno(r, "Failed to adjust mount watch priority: %m");

        usec_t interval = default_ratelimit_interval;
        unsigned burst = default_ratelimit_burst;
        read_ratelimit_settings(&interval, &burst);
        r = vx_event_source_set_ratelimit(m->mount_event_source, interval, burst);
        if (r >= 0)
                r = vx_event_source_set_ratelimit_expire_callback(m->mount_event_source, mount_on_ratelimit_expire);
        if (r < 0)
                return log_error_errno(r, "Failed to enable rate limit for mount events: %m");
        (void) vx_event_source_set_description(m->mount_event_source, "mount-monitor-dispatch");
        return 0;
}

} // namespace

// Does the initial scan and starts following the table. Errors are not returned: if setup or the
// scan fails, the monitor is torn down and the manager carries on without tracking mounts.
void mount_enumerate(Manager *m) {
        assert(m);
        // A mask of 0 lets libmount take its debug settings from the LIBMOUNT_DEBUG environment
        // variable.
        mnt_init_debug(0);
        // A monitor that already exists is kept, so calling this again repeats the scan without
        // adding a second event source.
        if (!m->mount_monitor)
                if (mount_setup_monitor(m) < 0) {
                        mount_shutdown(m);
                        return;
                }
        // Flags are not stored because nothing here consumes them. Left in the units, they would
        // be merged into the first rescan, where a mount present from the start would look as if
        // it had just appeared.
        if (mount_load_proc_self_mountinfo(m, /* set_flags= */ false) < 0)
                mount_shutdown(m);
}

// What a unit's cgroup tells the manager: it ran empty, a freeze or thaw completed, a process was
// OOM-killed; the two deferred queues that act on it one unit at a time, and the legacy fall-backs.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "alloc-util.h"
#include "cgroup-internal.h"
#include "cgroup.h"
#include "errno-util.h"
#include "fd-util.h"
#include "log.h"
#include "manager.h"
#include "parse-util.h"
#include "path-util.h"
#include "pidref.h"
#include "process-util.h"
#include "special.h"
#include "string-util.h"
#include "strv.h"
#include "unit-name.h"
#include "unit-queue.h"
#include "unit.h"
#include "vexmora/vx-event.h"
#include "vexmora/vx-id128.h"

namespace {

// The runtime when the unit has a cgroup path, else NULL.
CGroupRuntime *runtime_with_path(Unit *u) {
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        return crt && crt->cgroup_path ? crt : nullptr;
}

// Adds an IN_MODIFY watch on file of the unit's cgroup and maps it to the unit. kind names the watch
// in messages ("control" or "memory").
int watch_cgroup_file(Unit *u, CGroupRuntime *crt, Hashmap **map, int *wd, const char *file, const char *kind) {
        Manager *m = u->manager;
        if (int r = hashmap_ensure_allocated(map, nullptr); r < 0)
                return log_oom();
        OwnedStr events;
        if (cg_get_path(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path, file, events.put()) < 0)
                return log_oom();

        int w = inotify_add_watch(m->cgroup_inotify_fd, events.get(), IN_MODIFY);
        if (w < 0) {
                if (errno == ENOENT) // the cgroup is gone already
                        return 0;
                return log_unit_error_errno(u, errno,
                                            "Failed to add %s inotify watch descriptor for control group %s: %m", kind,
                                            empty_to_root(crt->cgroup_path));
        }
        *wd = w;
        if (int r = hashmap_put(*map, INT_TO_PTR(w), u); r < 0)
                return log_unit_error_errno(u, r,
                                            "Failed to add %s inotify watch descriptor for control group %s to hash "
                                            "map: %m",
                                            kind, empty_to_root(crt->cgroup_path));
        return 0;
}

// Arms a deferred source for one more dispatch.
int arm_oneshot(vx_event_source *s) {
        return s ? vx_event_source_set_enabled(s, VX_EVENT_ONESHOT) : -ESTALE;
}

int parse_counter(const char *s, uint64_t *ret) {
        unsigned long long v = 0;
        if (int r = safe_atollu(s, &v); r < 0)
                return r;
        *ret = v;
        return 0;
}

// A userspace OOM killer attribute as a number: 0 when absent, empty or unsupported; its errors otherwise.
int read_memwardd_counter(const char *path, const char *name, uint64_t *ret) {
        OwnedStr value;
        int r = cg_get_xattr_malloc(path, name, value.put());
        if (r < 0 && (r == -ENODATA || ERRNO_IS_NOT_SUPPORTED(r))) {
                *ret = 0;
                return 0;
        }
        if (r < 0)
                return r;
        if (isempty(value.get())) {
                *ret = 0;
                return 0;
        }
        return parse_counter(value.get(), ret);
}

// The first error wins; later ones are dropped.
void gather(int *ret, int r) {
        if (r < 0 && *ret >= 0)
                *ret = r;
}

} // namespace

int unit_watch_cgroup(Unit *u) {
        assert(u);
        CGroupRuntime *crt = runtime_with_path(u);
        if (!crt || crt->cgroup_control_inotify_wd >= 0)
                return 0;
        int r = cg_unified_controller(VEXMORA_CGROUP_CONTROLLER);
        if (r < 0)
                return log_error_errno(r, "Failed to determine whether the name=vexmora hierarchy is unified: %m");
        if (r == 0)
                return 0;
        if (unit_has_name(u, SPECIAL_ROOT_SLICE))
                return 0;
        return watch_cgroup_file(u, crt, &u->manager->units_by_control_wd, &crt->cgroup_control_inotify_wd,
                                 "cgroup.events", "control");
}

int unit_watch_cgroup_memory(Unit *u) {
        assert(u);
        CGroupRuntime *crt = runtime_with_path(u);
        if (!crt)
                return 0;
        CGroupContext *c = unit_get_cgroup_context(u);
        if (!c || !c->memory_accounting || u->type == UNIT_SLICE || crt->cgroup_memory_inotify_wd >= 0)
                return 0;
        int r = cg_all_unified();
        if (r < 0)
                return log_error_errno(r, "Failed to determine whether the memory controller is unified: %m");
        if (r == 0)
                return 0;
        return watch_cgroup_file(u, crt, &u->manager->units_by_memory_wd, &crt->cgroup_memory_inotify_wd,
                                 "memory.events", "memory");
}

int on_cgroup_inotify_event(vx_event_source *, int fd, uint32_t, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        assert(m);
        for (;;) {
                alignas(struct inotify_event) char buf[sizeof(struct inotify_event) + NAME_MAX + 1];
                ssize_t l = read(fd, buf, sizeof buf);
                if (l < 0) {
                        if (errno == EAGAIN || errno == EINTR)
                                return 0;
                        return log_error_errno(errno, "Failed to read control group inotify events: %m");
                }
                if (l == 0) // not an inotify descriptor's answer; nothing more to read
                        return 0;
                size_t n = static_cast<size_t>(l);
                for (size_t off = 0; off < n;) {
                        struct inotify_event e;
                        // A record must hold its header and the name length it claims.
                        if (n - off < sizeof e) {
                                log_warning("Received truncated control group inotify event, ignoring.");
                                break;
                        }
                        memcpy(&e, buf + off, sizeof e);
                        if (e.len > n - off - sizeof e) {
                                log_warning("Received malformed control group inotify event, ignoring.");
                                break;
                        }
                        off += sizeof e + e.len;

                        if (e.wd < 0 || (e.mask & IN_IGNORED)) // queue overflow, or a watch just removed
                                continue;
                        if (Unit *u = static_cast<Unit *>(hashmap_get(m->units_by_control_wd, INT_TO_PTR(e.wd))))
                                unit_check_cgroup_events(u);
                        if (Unit *u = static_cast<Unit *>(hashmap_get(m->units_by_memory_wd, INT_TO_PTR(e.wd))))
                                unit_add_to_cgroup_oom_queue(u);
                }
        }
}

void unit_check_cgroup_events(Unit *u) {
        assert(u);
        CGroupRuntime *crt = runtime_with_path(u);
        if (!crt)
                return;
        char *values[2] = {};
        int r = cg_get_keyed_attribute_full(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path, "cgroup.events",
                                            STRV_MAKE("populated", "frozen"), values, CGROUP_KEY_MODE_TOLERANT);
        OwnedStr populated{values[0]}, frozen{values[1]};
        if (r < 0) // the next event or catch-up tries again
                return;

        if (populated) {
                if (!streq(populated.get(), "1"))
                        unit_add_to_cgroup_empty_queue(u);
                else
                        (void) unit_queue_remove<UnitQueue::CgroupEmpty>(u);
        }
        if (frozen && IN_SET(u->freezer_state, FREEZER_FREEZING, FREEZER_FREEZING_BY_PARENT, FREEZER_THAWING))
                unit_freezer_complete(u, streq(frozen.get(), "0") ? FREEZER_RUNNING : FREEZER_FROZEN);
}

int unit_cgroup_is_empty(Unit *u) {
        assert(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return -ENXIO;
        if (!crt->cgroup_path)
                return -EOWNERDEAD;
        int r = cg_is_empty_recursive(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path);
        if (r < 0)
                return log_unit_debug_errno(u, r, "Failed to determine whether cgroup %s is empty: %m",
                                            empty_to_root(crt->cgroup_path));
        return r;
}

void unit_add_to_cgroup_empty_queue(Unit *u) {
        assert(u);
        if (u->in_cgroup_empty_queue)
                return;
        if (unit_cgroup_is_empty(u) <= 0) // populated, or we cannot tell
                return;
        Manager *m = u->manager;
        (void) unit_queue_add<UnitQueue::CgroupEmpty>(u);
        if (int r = arm_oneshot(m->cgroup_empty_source); r < 0)
                log_debug_errno(r, "Failed to enable cgroup empty event source: %m");
}

int on_cgroup_empty_event(vx_event_source *s, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        assert(m);
        Unit *u = unit_queue_pop<UnitQueue::CgroupEmpty>(m);
        if (!u)
                return 0;

        if (!m->cgroup_empty_queue.empty())
                if (int r = arm_oneshot(s); r < 0)
                        log_debug_errno(r, "Failed to reenable cgroup empty event source, ignoring: %m");

        // The type hears of OOM kills before it hears that the cgroup ran empty.
        (void) unit_check_oom(u);
        (void) unit_check_memwardd_kill(u);

        unit_add_to_gc_queue(u);
        if (inactive_or_failed(unit_active_state(u)))
                unit_prune_cgroup(u);
        else if (UNIT_VTABLE(u)->notify_cgroup_empty)
                UNIT_VTABLE(u)->notify_cgroup_empty(u);
        return 0;
}

int manager_notify_cgroup_empty(Manager *m, const char *cgroup) {
        assert(m);
        assert(cgroup);
        log_debug("Got cgroup empty notification for: %s", cgroup);
        Unit *u = manager_get_unit_by_cgroup(m, cgroup);
        if (!u)
                return 0;
        unit_add_to_cgroup_empty_queue(u);
        return 1;
}

void unit_add_to_cgroup_oom_queue(Unit *u) {
        assert(u);
        if (u->in_cgroup_oom_queue || !runtime_with_path(u))
                return;
        Manager *m = u->manager;
        (void) unit_queue_add<UnitQueue::CgroupOom>(u);

        if (!m->cgroup_oom_source) {
                vx_event_source *s = nullptr;
                if (int r = vx_event_add_defer(m->event_loop, &s, on_cgroup_oom_event, m); r < 0) {
                        log_error_errno(r, "Failed to create cgroup oom event source: %m");
                        return;
                }
                if (int r = vx_event_source_set_priority(s, -9); r < 0) {
                        log_error_errno(r, "Failed to set priority of cgroup oom event source: %m");
                        vx_event_source_disable_unref(s);
                        return;
                }
                (void) vx_event_source_set_description(s, "cgroup-oom");
                m->cgroup_oom_source = s;
        }
        if (int r = arm_oneshot(m->cgroup_oom_source); r < 0)
                log_error_errno(r, "Failed to enable cgroup oom event source: %m");
}

int on_cgroup_oom_event(vx_event_source *s, void *userdata) {
        auto *m = static_cast<Manager *>(userdata);
        assert(m);
        Unit *u = unit_queue_pop<UnitQueue::CgroupOom>(m);
        if (!u)
                return 0;

        if (!m->cgroup_oom_queue.empty())
                if (int r = arm_oneshot(s); r < 0)
                        log_debug_errno(r, "Failed to reenable cgroup oom event source, ignoring: %m");

        (void) unit_check_oom(u);
        unit_add_to_gc_queue(u);
        return 0;
}

int unit_check_oom(Unit *u) {
        assert(u);
        CGroupRuntime *crt = runtime_with_path(u);
        if (!crt)
                return 0;

        char *value = nullptr;
        int r = cg_get_keyed_attribute_full("memory", crt->cgroup_path, "memory.events", STRV_MAKE("oom_kill"), &value,
                                            CGROUP_KEY_MODE_STRICT);
        OwnedStr oom_kill{value};
        uint64_t c = 0;
        if (r < 0 && !IN_SET(r, -ENOENT, -ENXIO))
                return log_unit_debug_errno(u, r,
                                            "Failed to read oom_kill field of memory.events cgroup attribute: %m");
        if (r >= 0)
                if (r = parse_counter(oom_kill.get(), &c); r < 0)
                        return log_unit_debug_errno(u, r, "Failed to parse oom_kill field: %m");

        // A counter that went down (a new cgroup) is simply the new reference.
        bool increased = c > crt->oom_kill_last;
        crt->oom_kill_last = c;
        if (!increased)
                return 0;

        Manager *m = u->manager;
        char id[VX_ID128_STRING_MAX];
        log_struct(LOG_NOTICE, LOG_MESSAGE_ID("fe6faa94e7774663a0da52717891d8ef"), "%s%s", m->invocation_log_field_name,
                   vx_id128_to_string(u->invocation_id, id),
                   LOG_MESSAGE("%s: A process of this unit has been killed by the OOM killer.", u->id), "%s%s",
                   m->unit_log_field_name, u->id);
        unit_notify_cgroup_oom(u, /* managed= */ false);
        return 1;
}

int unit_check_memwardd_kill(Unit *u) {
        assert(u);
        CGroupRuntime *crt = runtime_with_path(u);
        if (!crt)
                return 0;
        int r = cg_all_unified();
        if (r < 0)
                return log_unit_debug_errno(u, r, "Couldn't determine whether we are in all unified mode: %m");
        if (r == 0)
                return 0;

        uint64_t n = 0;
        if (r = read_memwardd_counter(crt->cgroup_path, "user.memwardd_ooms", &n); r < 0)
                return r;
        bool increased = n > crt->managed_oom_kill_last;
        crt->managed_oom_kill_last = n;
        if (!increased)
                return 0;

        uint64_t killed = 0;
        if (read_memwardd_counter(crt->cgroup_path, "user.memwardd_kill", &killed) < 0)
                killed = 0;

        Manager *m = u->manager;
        char id[VX_ID128_STRING_MAX];
        vx_id128_to_string(u->invocation_id, id);
        if (killed > 0)
                log_struct(
                        LOG_NOTICE, LOG_MESSAGE_ID("d989611b15e44c9dbf31e3c81256e4ed"), "%s%s",
                        m->invocation_log_field_name, id,
                        LOG_MESSAGE("%s: vexmora-memwardd killed %" PRIu64 " process(es) in this unit.", u->id, killed),
                        "N_PROCESSES=%" PRIu64, killed, "%s%s", m->unit_log_field_name, u->id);
        else
                log_struct(LOG_NOTICE, LOG_MESSAGE_ID("d989611b15e44c9dbf31e3c81256e4ed"), "%s%s",
                           m->invocation_log_field_name, id,
                           LOG_MESSAGE("%s: vexmora-memwardd killed some process(es) in this unit.", u->id), "%s%s",
                           m->unit_log_field_name, u->id);
        unit_notify_cgroup_oom(u, /* managed= */ true);
        return 1;
}

void unit_cgroup_catchup(Unit *u) {
        assert(u);
        if (!unit_get_cgroup_context(u))
                return;
        unit_check_cgroup_events(u);
        unit_add_to_cgroup_oom_queue(u);
}

int unit_synthesize_cgroup_empty_event(Unit *u) {
        assert(u);
        if (!runtime_with_path(u))
                return -ENOENT;
        int r = cg_unified_controller(VEXMORA_CGROUP_CONTROLLER);
        if (r < 0)
                return r;
        // On cgroup2 the kernel tells us; on legacy nobody does for a unit whose processes we lost track of.
        if (r == 0 && set_isempty(u->pids))
                unit_add_to_cgroup_empty_queue(u);
        return 0;
}

int unit_watch_pids_in_path(Unit *u, const char *path) {
        assert(u);
        assert(path);
        int ret = 0;

        OwnedFile f;
        int r = cg_enumerate_processes(VEXMORA_CGROUP_CONTROLLER, path, f.put());
        if (r < 0)
                gather(&ret, r);
        else
                for (;;) {
                        PidRef pid = PIDREF_NULL;
                        r = cg_read_pidref(f.get(), &pid, CGroupFlags(0));
                        PidRefGuard guard{&pid};
                        if (r == 0)
                                break;
                        if (r < 0) {
                                gather(&ret, r);
                                break;
                        }
                        gather(&ret, unit_watch_pidref(u, &pid, /* exclusive= */ false));
                }

        OwnedDir d;
        r = cg_enumerate_subgroups(VEXMORA_CGROUP_CONTROLLER, path, d.put());
        if (r < 0) {
                gather(&ret, r);
                return ret;
        }
        for (;;) {
                OwnedStr name;
                r = cg_read_subgroup(d.get(), name.put());
                if (r == 0)
                        break;
                if (r < 0) {
                        gather(&ret, r);
                        break;
                }
                OwnedStr child{path_join(empty_to_root(path), name.get())};
                if (!child)
                        return -ENOMEM;
                gather(&ret, unit_watch_pids_in_path(u, child.get()));
        }
        return ret;
}

int unit_watch_all_pids(Unit *u) {
        assert(u);
        CGroupRuntime *crt = runtime_with_path(u);
        if (!crt)
                return -ENOENT;
        int r = cg_unified_controller(VEXMORA_CGROUP_CONTROLLER);
        if (r < 0)
                return r;
        if (r > 0) // the kernel reports emptiness itself
                return 0;
        return unit_watch_pids_in_path(u, crt->cgroup_path);
}

int unit_search_main_pid(Unit *u, PidRef *ret) {
        assert(u);
        assert(ret);
        CGroupRuntime *crt = runtime_with_path(u);
        if (!crt)
                return -ENXIO;

        OwnedFile f;
        if (int r = cg_enumerate_processes(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path, f.put()); r < 0)
                return r;
        PidRef pid = PIDREF_NULL;
        PidRefGuard chosen{&pid};
        for (;;) {
                PidRef npid = PIDREF_NULL;
                int r = cg_read_pidref(f.get(), &npid, CGROUP_KEEP_UNMAPPED);
                PidRefGuard guard{&npid};
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                if (pidref_equal(&pid, &npid)) // the file may list a process twice
                        continue;
                if (pidref_is_my_child(&npid) <= 0)
                        continue;
                if (pidref_is_set(&pid)) // two children: which one is the main process cannot be told
                        return -ENODATA;
                pid = npid;
                guard.release();
        }
        if (!pidref_is_set(&pid))
                return -ENODATA;
        *ret = pid;
        chosen.release();
        return 0;
}

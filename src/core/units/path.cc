// Path units: file-system watches that start other units. Here: the watched-path record and its inotify
// walk, also used by the service's PID-file watch, and the path unit type.
#include "path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "glob-util.h"
#include "inotify-util.h"
#include "list.h"
#include "log.h"
#include "manager.h"
#include "path-bus.h"
#include "path-util.h"
#include "special.h"
#include "stat-util.h"
#include "string-table.h"
#include "bus-error.h"
#include "escape.h"
#include "extract-word.h"
#include "job.h"
#include "manager-bus.h"
#include "mkdir.h"
#include "parse-util.h"
#include "serialize.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "unit-dependency.h"

namespace {

// Mask for the components above the watched path. IN_CREATE and IN_MOVED_TO report that the next
// component may have appeared; the two self events report that this component was deleted or
// renamed, so the chain of watches no longer matches the path.
constexpr uint32_t path_component_mask = IN_MOVE_SELF | IN_DELETE_SELF | IN_CREATE | IN_MOVED_TO;

// Mask for the last component, indexed by PathType. PATH_EXISTS needs no content events,
// PATH_DIRECTORY_NOT_EMPTY adds entries arriving, PATH_CHANGED adds removals and the close of a
// file opened for writing, and PATH_MODIFIED adds IN_MODIFY, which also reports plain writes while
// the file stays open.
constexpr uint32_t path_type_mask[_PATH_TYPE_MAX] = {
        [PATH_EXISTS] = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB,
        [PATH_EXISTS_GLOB] = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB,
        [PATH_DIRECTORY_NOT_EMPTY] = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_CREATE | IN_MOVED_TO,
        [PATH_CHANGED] = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                         IN_MOVED_FROM | IN_MOVED_TO,
        [PATH_MODIFIED] = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                          IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY,
};

// These names are matched by position with PathType. They are also written into the "path-spec"
// lines of path_serialize and parsed back by path_deserialize_spec, so renaming one makes already
// serialized entries unknown.
const char *const path_type_table[_PATH_TYPE_MAX] = {
        "PathExists", "PathExistsGlob", "DirectoryNotEmpty", "PathChanged", "PathModified",
};

// Matched by position with PathResult. The strings go out through path_serialize, the dump and the
// failure log, and come back through path_deserialize_item.
const char *const path_result_table[_PATH_RESULT_MAX] = {
        "success", "resources", "start-limit-hit", "unit-start-limit-hit", "trigger-limit-hit",
};

// Both forms: the link itself and what it points to; for a non-link the second only renews the first.
int path_spec_add_watch(int fd, const char *prefix, uint32_t mask) {
        if (inotify_add_watch(fd, prefix, mask | IN_DONT_FOLLOW) < 0)
                return -errno;
        // The descriptor returned belongs to the followed target. When the path is a symlink,
        // events on the link itself therefore carry another descriptor and do not match primary_wd
        // in path_spec_fd_event.
        int wd = inotify_add_watch(fd, prefix, mask);
        return wd < 0 ? -errno : wd;
}

} // namespace

// These generate the to_string and from_string pairs for both tables. The from_string side gives a
// negative value for an unknown name, which the deserialization code tests for.
DEFINE_STRING_TABLE_LOOKUP(path_type, PathType, path_type_table)
DEFINE_STRING_TABLE_LOOKUP(path_result, PathResult, path_result_table)

int path_spec_watch(PathSpec *s, vx_event_io_handler_t handler) {
        assert(s && s->unit && s->path && path_is_absolute(s->path) && handler);
        assert(s->type >= 0 && s->type < _PATH_TYPE_MAX);

        // A new walk starts from a new inotify instance, so re-entering the waiting state drops
        // the old watches together with events still queued on them. It also makes it fine to call
        // this on a path that is already being watched.
        path_spec_unwatch(s);

        s->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (s->inotify_fd < 0) {
                s->inotify_fd = -EBADF;
                return log_unit_error_errno(s->unit, errno, "Failed to allocate inotify fd: %m");
        }

        // The path record is the handler's userdata, so it must outlive the event source.
        // path_free_specs ensures this by unwatching before it frees.
        int r = vx_event_add_io(s->unit->manager->event_loop, &s->event_source, s->inotify_fd, EPOLLIN, handler, s);
        if (r < 0) {
                path_spec_unwatch(s);
                return log_unit_error_errno(s->unit, r, "Failed to add inotify fd to event loop: %m");
        }
        (void) vx_event_source_set_description(s->event_source, "path");

        // The prefixes from the root down: "/", "/a", "/a/b", …, the full path, each as a length of it, cut
        // out of a copy of the path in turn.
        OwnedStr path{strdup(s->path)};
        size_t len = path ? strlen(path.get()) : 0;
        // One slot for "/", one for each further slash and one for the full length never exceed
        // len + 1, so the array needs no growing.
        Owned<size_t, free> prefixes{malloc_array<size_t>(len + 1)};
        if (!path || !prefixes) {
                path_spec_unwatch(s);
                return log_oom_debug();
        }
        size_t n = 0;
        prefixes.get()[n++] = 1;
        // For "/srv/in/x" the slashes at 4 and 7 give the lengths 1, 4, 7 and 9, that is "/",
        // "/srv", "/srv/in" and the whole path. For "/" itself len is 1, so the loop and the final
        // append are skipped and the root is also the full path.
        for (size_t i = 1; i < len; i++)
                if (path.get()[i] == '/')
                        prefixes.get()[n++] = i;
        if (len > 1)
                prefixes.get()[n++] = len;
        // Calls f with the path cut at end.
        auto at_prefix = [&](size_t end, auto &&f) {
                // The cut character is put back afterwards because later, longer prefixes use the
                // same buffer. The callback must not keep the pointer.
                char cut = path.get()[end];
                path.get()[end] = 0;
                int wd = f(path.get());
                path.get()[end] = cut;
                return wd;
        };

        size_t k = 0;
        int missing = 0;
        // Parents are watched before their children are tried. A component created just after its
        // own watch failed with ENOENT is thus still reported by the watch already placed on its
        // parent.
        for (; k < n; k++) {
                bool full = k + 1 == n;
                // Only the last component gets the mask of the path type. The others merely have
                // to reveal that the path leading to it has changed.
                uint32_t mask = full ? path_type_mask[s->type] : path_component_mask;

                int wd = at_prefix(prefixes.get()[k], [&](const char *prefix) {
                        return path_spec_add_watch(s->inotify_fd, prefix, mask);
                });
                // A component that is absent or not accessible ends the walk without being an
                // error yet. With "/srv/in" missing from "/srv/in/x", k stops at 2 and "/srv"
                // keeps the full component mask, so the creation of "in" wakes the handler, which
                // walks again and gets further.
                if (wd == -ENOENT || wd == -EACCES) {
                        missing = wd;
                        break;
                }
                if (wd < 0) {
                        // Other errors are tried once more through the helper that logs them. If
                        // this second attempt succeeds, the walk carries on with its descriptor.
                        wd = at_prefix(prefixes.get()[k], [&](const char *prefix) {
                                return inotify_add_watch_and_warn(s->inotify_fd, prefix, mask);
                        });
                        if (wd < 0) {
                                path_spec_unwatch(s);
                                return wd;
                        }
                }

                // The parent of an existing component need only tell of its own move.
                if (k > 0)
                        (void) at_prefix(prefixes.get()[k - 1], [&](const char *parent) {
                                // Without IN_MASK_ADD, inotify replaces the mask of an existing
                                // watch, so this narrows the parent's earlier mask. Unrelated
                                // files created in the parent then no longer wake the handler. The
                                // result is ignored because the earlier watch stays in place if
                                // this fails.
                                return inotify_add_watch(s->inotify_fd, parent, IN_MOVE_SELF);
                        });
                if (full)
                        s->primary_wd = wd;
        }

        // An incomplete walk is expected: the deepest existing component watches for the next one.
        if (k == 0) {
                path_spec_unwatch(s);
                errno = -missing;
                return log_unit_error_errno(s->unit, missing, "Failed to add watch on any of the components of %s: %m",
                                            s->path);
        }
        return 0;
}

// Can be called repeatedly and on a record that is not being watched. The event source goes before
// the descriptor it polls, and both fields take the cleared values returned by the helpers, which
// path_spec_done later asserts for the descriptor.
void path_spec_unwatch(PathSpec *s) {
        assert(s);
        s->event_source = vx_event_source_disable_unref(s->event_source);
        s->inotify_fd = safe_close(s->inotify_fd);
}

// Reads one buffer of events. Returns 1 if the watched path itself changed, 0 if the caller should
// evaluate the conditions again, and a negative errno on failure.
int path_spec_fd_event(PathSpec *s, uint32_t revents) {
        assert(s);

        if (revents & ~static_cast<uint32_t>(EPOLLIN))
                return log_unit_error_errno(s->unit, SYNTHETIC_ERRNO(EINVAL), "Got invalid poll event on inotify.");

        union inotify_event_buffer buffer;
        ssize_t l = read(s->inotify_fd, &buffer, sizeof(buffer));
        if (l < 0) {
                // Nothing to read or an interrupted read is no failure; the caller simply checks
                // the conditions again.
                if (errno == EAGAIN || errno == EINTR)
                        return 0;
                return log_unit_error_errno(s->unit, errno, "Failed to read inotify event: %m");
        }

        // For the existence, glob and directory types an event is merely a hint. Their condition
        // can be tested at any time, so path_spec_check_good decides, whereas a change to content
        // leaves nothing to test later and must be taken from the event.
        if (s->type != PATH_CHANGED && s->type != PATH_MODIFIED)
                return 0;
        // Events on a parent carry another descriptor and do not count as a change of the path. If
        // such an event means that the path appeared or vanished, previous_exists reveals it in
        // the check that follows.
        for (struct inotify_event *e : inotify_events(&buffer, static_cast<size_t>(l), LOG_WARNING))
                if (e->wd == s->primary_wd)
                        return 1;
        return 0;
}

// The record must have been unwatched first. This releases the path string but not the record
// itself, which path_free_specs frees.
void path_spec_done(PathSpec *s) {
        assert(s);
        assert(s->inotify_fd < 0);
        free_and_clear(s->path);
}

// Tells whether the condition holds now. On true, ret_trigger_path receives a string owned by the
// caller, or null if copying it failed, which does not prevent triggering; on false it is left
// untouched.
bool path_spec_check_good(PathSpec *s, bool initial, bool from_trigger_notify, char **ret_trigger_path) {
        assert(s && ret_trigger_path);

        OwnedStr trigger;
        bool good = false;
        switch (s->type) {
        case PATH_EXISTS:
                good = access(s->path, F_OK) >= 0;
                break;
        case PATH_EXISTS_GLOB:
                // For a glob the reported path is the first match rather than the pattern. That is
                // why the plain copy further down is made only when trigger is still empty.
                good = glob_first(s->path, trigger.put()) > 0;
                break;
        case PATH_DIRECTORY_NOT_EMPTY: {
                // Any failure but a missing directory errs towards starting the unit.
                int r = dir_is_empty_at(AT_FDCWD, s->path, /* ignore_hidden_or_backup= */ true);
                good = !(r > 0 || r == -ENOENT || r == -ENOTDIR);
                break;
        }
        case PATH_CHANGED:
        case PATH_MODIFIED: {
                bool exists = access(s->path, F_OK) >= 0;
                // These types fire here just on a change of existence: with previous_exists 0 and
                // the file now present, the unit is started. The first check after a start has no
                // earlier value to compare with, and changes noticed when the triggered unit stops
                // do not restart it.
                good = !initial && !from_trigger_notify && exists != s->previous_exists;
                // Stored even when the check was suppressed, so the next comparison is against
                // what was seen here and the suppressed change is not reported later.
                s->previous_exists = exists;
                break;
        }
        default:
                break;
        }

        if (good && !trigger) {
                trigger.reset(strdup(s->path));
                if (!trigger)
                        log_unit_debug_errno(s->unit, SYNTHETIC_ERRNO(ENOMEM),
                                             "Failed to copy trigger path, ignoring: %m");
        }
        if (good)
                *ret_trigger_path = trigger.release();
        return good;
}

// Each record is unlinked and unwatched before its memory goes, since the event source holds a
// pointer to it and path_spec_done asserts a closed descriptor.
void path_free_specs(Path *p) {
        assert(p);
        while (PathSpec *s = p->specs) {
                list_remove(&p->specs, s);
                path_spec_unwatch(s);
                path_spec_done(s);
                free(s);
        }
}

namespace {

UnitActiveState state_to_active_state(PathState s) {
        // Indexed directly by PathState, so the entries must follow the order of that enum. A
        // negative state must not be passed in.
        static constexpr UnitActiveState table[_PATH_STATE_MAX] = {UNIT_INACTIVE, UNIT_ACTIVE, UNIT_ACTIVE,
                                                                   UNIT_FAILED};
        return table[s];
}

bool inactive_or_deactivating(UnitActiveState s) {
        return s == UNIT_INACTIVE || s == UNIT_FAILED || s == UNIT_DEACTIVATING;
}

// The unit this path unit starts, or null if there is none. It is looked up on each use rather
// than cached, and callers treat null as a unit that has vanished.
Unit *path_triggered_unit(Path *p) {
        return unit_has_dependency(&p->meta, UNIT_ATOM_TRIGGERS, nullptr);
}

void path_unwatch(Path *p) {
        for (PathSpec *s = p->specs; s; s = s->next)
                path_spec_unwatch(s);
}

void path_set_state(Path *p, PathState state) {
        Unit *u = &p->meta;
        // Leaving the waiting and running states closes the watches here. A move to PATH_RUNNING
        // does not, so callers that enter it unwatch explicitly.
        if (state != PATH_WAITING && state != PATH_RUNNING)
                path_unwatch(p);
        PathState old = p->state;
        if (state != old) {
                bus_unit_send_pending_change_signal(u, /* including_new= */ false);
                p->state = state;
                log_unit_debug(u, "Changed %s -> %s", path_state_to_string(old), path_state_to_string(state));
        }
        // Sent even when the state stayed the same, with equal old and new values, as when an
        // event leads from waiting back to waiting.
        unit_notify(u, state_to_active_state(old), state_to_active_state(state), UNIT_NOTIFY_RELOAD_SUCCESS);
}

void path_enter_dead(Path *p, PathResult f) {
        // The first failure is kept: a later call, also one with PATH_SUCCESS, does not overwrite
        // it. The final state depends on this stored result and not on f, so path_start and
        // path_reset_failed have to clear it.
        if (p->result == PATH_SUCCESS)
                p->result = f;
        if (p->result == PATH_SUCCESS)
                unit_log_success(&p->meta);
        else
                unit_log_failure(&p->meta, path_result_to_string(p->result));
        path_set_state(p, p->result != PATH_SUCCESS ? PATH_FAILED : PATH_DEAD);
}

// Queues the start job for the triggered unit and moves to PATH_RUNNING. trigger_path may be null
// and stays the caller's; a copy goes into the activation details. Failures end in path_enter_dead
// instead of being returned.
void path_enter_running(Path *p, char *trigger_path) {
        Unit *u = &p->meta;
        if (unit_stop_pending(u))
                return;

        // Each attempt that gets here counts against the limit. It stops a loop in which a
        // condition stays true while the triggered unit ends at once, for example a PathExists=
        // file that the service never removes.
        if (!ratelimit_below(&p->trigger_limit)) {
                log_unit_warning(u, "Trigger limit hit, refusing further activation.");
                return path_enter_dead(p, PATH_FAILURE_TRIGGER_LIMIT_HIT);
        }

        Unit *trigger = path_triggered_unit(p);
        if (!trigger) {
                log_unit_error(u, "Unit to trigger vanished.");
                return path_enter_dead(p, PATH_FAILURE_RESOURCES);
        }

        Owned<ActivationDetails, activation_details_unref> details{activation_details_new(u)};
        if (!details) {
                log_oom();
                return path_enter_dead(p, PATH_FAILURE_RESOURCES);
        }
        if (trigger_path) {
                char *copy = strdup(trigger_path);
                if (!copy) {
                        log_oom();
                        return path_enter_dead(p, PATH_FAILURE_RESOURCES);
                }
                // The cast relies on activation_details_path_vtable giving
                // sizeof(ActivationDetailsPath) as the object size. The copy now belongs to the
                // details and is released by activation_details_path_done.
                reinterpret_cast<ActivationDetailsPath *>(details.get())->trigger_path_filename = copy;
        }

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        Job *job = nullptr;
        int r = manager_add_job_full(u->manager, JOB_START, trigger, JOB_REPLACE, TransactionAddFlags(0), nullptr,
                                     &error, &job);
        if (r < 0) {
                log_unit_warning(u, "Failed to queue unit startup job: %s", bus_error_message(&error, r));
                return path_enter_dead(p, PATH_FAILURE_RESOURCES);
        }
        // The details can be attached only now, since the job exists only once queueing has
        // succeeded.
        job_set_activation_details(job, details.get());

        path_set_state(p, PATH_RUNNING);
        // No watch is needed while the triggered unit runs. path_trigger_notify brings the unit
        // back to evaluating its conditions when the triggered unit goes down.
        path_unwatch(p);
}

// The first watched path in list order whose condition holds, with the path it reports.
PathSpec *path_check_good(Path *p, bool initial, bool from_trigger_notify, char **ret_trigger_path) {
        // The search stops at the first hit, so previous_exists of the records behind it is not
        // refreshed in this pass.
        for (PathSpec *s = p->specs; s; s = s->next)
                if (path_spec_check_good(s, initial, from_trigger_notify, ret_trigger_path))
                        return s;
        return nullptr;
}

int path_dispatch_io(vx_event_source *source, int fd, uint32_t revents, void *userdata);

// The central decision, reached from start, coldplug, inotify events and the deferred
// notification. It ends in running if the triggered unit is up or a condition holds, in waiting
// with fresh watches if not, or in failure. The two flags are passed down to path_spec_check_good.
void path_enter_waiting(Path *p, bool initial, bool from_trigger_notify) {
        Unit *u = &p->meta;

        // This call evaluates everything anyway, so a deferred evaluation still pending would be
        // redundant.
        if (p->trigger_notify_event_source)
                (void) vx_event_source_set_enabled(p->trigger_notify_event_source, VX_EVENT_OFF);

        // While the triggered unit is still up there is nothing to watch for.
        if (Unit *trigger = path_triggered_unit(p); trigger && !inactive_or_deactivating(unit_active_state(trigger))) {
                path_set_state(p, PATH_RUNNING);
                path_unwatch(p);
                return;
        }

        // Owned by this function and freed when it returns, which is why path_enter_running makes
        // its own copy.
        OwnedStr trigger_path;
        if (path_check_good(p, initial, from_trigger_notify, trigger_path.put())) {
                log_unit_debug(u, "Got triggered by '%s'.", trigger_path.get() ?: "n/a");
                return path_enter_running(p, trigger_path.get());
        }

        for (PathSpec *s = p->specs; s; s = s->next)
                if (int r = path_spec_watch(s, path_dispatch_io); r < 0) {
                        log_unit_warning_errno(u, r, "Failed to enter waiting state: %m");
                        // Watches already set up for earlier records are closed by path_set_state
                        // on the way to the failed state.
                        return path_enter_dead(p, PATH_FAILURE_RESOURCES);
                }

        // The path may have appeared between the first check and the watches.
        if (path_check_good(p, /* initial= */ false, from_trigger_notify, trigger_path.put())) {
                log_unit_debug(u, "Got triggered by '%s'.", trigger_path.get() ?: "n/a");
                return path_enter_running(p, trigger_path.get());
        }

        path_set_state(p, PATH_WAITING);
}

int path_dispatch_io(vx_event_source *source, int fd, uint32_t revents, void *userdata) {
        (void) source;
        auto *spec = static_cast<PathSpec *>(userdata);
        Path *p = PATH(spec->unit);

        // An event can still be delivered after the unit has gone down; it must not start anything
        // then.
        if (p->state != PATH_WAITING && p->state != PATH_RUNNING)
                return 0;

        PathSpec *found = nullptr;
        // The record is found by descriptor among the current ones, and an event matching none of
        // them puts the unit into the failed state.
        for (PathSpec *s = p->specs; s && !found; s = s->next)
                if (s->inotify_fd == fd)
                        found = s;
        if (!found) {
                log_unit_error(&p->meta, "Got event on unknown fd.");
                path_enter_dead(p, PATH_FAILURE_RESOURCES);
                return 0;
        }

        // A real change starts the unit directly with the configured path as trigger. A result of
        // 0 goes through path_enter_waiting, which tests the conditions and rebuilds the watches,
        // so newly created components are picked up.
        int changed = path_spec_fd_event(found, revents);
        if (changed < 0)
                path_enter_dead(p, PATH_FAILURE_RESOURCES);
        else if (changed > 0)
                path_enter_running(p, found->path);
        else
                path_enter_waiting(p, /* initial= */ false, /* from_trigger_notify= */ false);
        return 0;
}

int path_trigger_notify_on_defer(vx_event_source *s, void *userdata);

// Handles a state change of the triggered unit in two passes. The first, inside the notification,
// only schedules a deferred event; the second, with on_defer set, repeats all tests, because
// states may have changed in between, and then evaluates the conditions.
void path_trigger_notify_impl(Path *p, Unit *other, bool on_defer) {
        Unit *u = &p->meta;
        if (p->state != PATH_WAITING && p->state != PATH_RUNNING)
                return;

        // Tested before the job and state checks, so that a unit refused for starting too often
        // also fails this path unit instead of being triggered again.
        if (other->start_limit_hit)
                return path_enter_dead(p, PATH_FAILURE_UNIT_START_LIMIT);

        // With a job queued the state of the other unit is still about to change, so nothing is
        // concluded from it.
        if (other->job)
                return;

        // Two combinations matter: running while the other unit is down, and waiting while it is
        // up. In the remaining ones this unit's state already agrees with the other's.
        bool down = inactive_or_deactivating(unit_active_state(other));
        if (p->state == PATH_RUNNING && down) {
                if (!on_defer)
                        log_unit_debug(u, "Got notified about unit deactivation.");
        } else if (p->state == PATH_WAITING && !down) {
                if (!on_defer)
                        log_unit_debug(u, "Got notified about unit activation.");
        } else
                return;

        if (on_defer)
                return path_enter_waiting(p, /* initial= */ false, /* from_trigger_notify= */ true);

        // Re-evaluating inside the notification could start a job while the manager is finishing one.
        if (p->trigger_notify_event_source) {
                // The source is created once and then reused. One-shot mode switches it off after
                // a dispatch, so several notifications before the next loop iteration lead to one
                // evaluation.
                if (int r = vx_event_source_set_enabled(p->trigger_notify_event_source, VX_EVENT_ONESHOT); r < 0) {
                        log_unit_warning_errno(u, r, "Failed to enable event source for triggering notify: %m");
                        path_enter_dead(p, PATH_FAILURE_RESOURCES);
                }
                return;
        }
        int r = vx_event_add_defer(u->manager->event_loop, &p->trigger_notify_event_source,
                                   path_trigger_notify_on_defer, p);
        if (r < 0) {
                log_unit_warning_errno(u, r, "Failed to allocate event source for triggering notify: %m");
                return path_enter_dead(p, PATH_FAILURE_RESOURCES);
        }
        (void) vx_event_source_set_description(p->trigger_notify_event_source, "path-trigger-notify");
        if (r = vx_event_source_set_enabled(p->trigger_notify_event_source, VX_EVENT_ONESHOT); r < 0) {
                log_unit_warning_errno(u, r, "Failed to enable event source for triggering notify: %m");
                path_enter_dead(p, PATH_FAILURE_RESOURCES);
        }
}

int path_trigger_notify_on_defer(vx_event_source *s, void *userdata) {
        (void) s;
        auto *p = static_cast<Path *>(userdata);
        // The unit is looked up again because the one seen during the notification may no longer
        // be the trigger by now.
        Unit *trigger = path_triggered_unit(p);
        if (!trigger) {
                log_unit_error(&p->meta, "Unit to trigger vanished.");
                path_enter_dead(p, PATH_FAILURE_RESOURCES);
                return 0;
        }
        path_trigger_notify_impl(p, trigger, /* on_defer= */ true);
        return 0;
}

// An explicitly configured trigger wins. Otherwise the service of the same name is used, so that
// for example backup.path starts backup.service, and this unit is ordered before it.
int path_add_trigger_dependencies(Path *p) {
        Unit *u = &p->meta;
        if (path_triggered_unit(p))
                return 0;
        Unit *x = nullptr;
        if (int r = unit_load_related_unit(u, ".service", &x); r < 0)
                return r;
        return unit_add_two_dependencies(u, UNIT_BEFORE, UNIT_TRIGGERS, x, /* add_reference= */ true,
                                         UNIT_DEPENDENCY_IMPLICIT);
}

int path_add_default_dependencies(Path *p) {
        Unit *u = &p->meta;
        if (!u->default_dependencies)
                return 0;
        return unit_add_default_target_dependencies(u, SPECIAL_PATHS_TARGET);
}

void path_mkdir(Path *p) {
        if (!p->make_directory)
                return;
        for (PathSpec *s = p->specs; s; s = s->next) {
                // Only the types that watch a directory's contents get one; a PathExists= target is
                // what someone else is to create.
                if (s->type != PATH_DIRECTORY_NOT_EMPTY && s->type != PATH_CHANGED && s->type != PATH_MODIFIED)
                        continue;
                // A failure is only logged. The walk in path_spec_watch copes with a missing
                // directory by watching its deepest existing parent.
                if (int r = mkdir_p_label(s->path, p->directory_mode); r < 0)
                        log_unit_warning_errno(&p->meta, r, "mkdir(%s) failed: %m", s->path);
        }
}

} // namespace

void path_init(Unit *u) {
        Path *p = PATH(u);
        assert(u->load_state == UNIT_STUB);
        p->directory_mode = 0755;
        // USEC_INFINITY and UINT_MAX stand for "not configured" until path_load replaces them, so
        // an explicit setting, including 0, can be told apart from the default.
        p->trigger_limit.interval = USEC_INFINITY;
        p->trigger_limit.burst = UINT_MAX;
}

void path_done(Unit *u) {
        Path *p = PATH(u);
        // The deferred source points at this unit, so it has to go before the unit's memory does.
        p->trigger_notify_event_source = vx_event_source_disable_unref(p->trigger_notify_event_source);
        path_free_specs(p);
}

int path_load(Unit *u) {
        Path *p = PATH(u);
        assert(u->load_state == UNIT_STUB);

        if (int r = unit_load_fragment_and_dropin(u, /* fragment_required= */ true); r < 0)
                return r;
        // A unit that did not end up loaded gets no defaults or dependencies, and that is no
        // error.
        if (u->load_state != UNIT_LOADED)
                return 0;

        // The defaults go in after the configuration was read, and each value on its own: setting
        // just the burst still gives the 2 second interval, and leaving both unset allows 200
        // triggers in 2 seconds.
        if (p->trigger_limit.interval == USEC_INFINITY)
                p->trigger_limit.interval = 2 * USEC_PER_SEC;
        if (p->trigger_limit.burst == UINT_MAX)
                p->trigger_limit.burst = 200;

        if (int r = path_add_trigger_dependencies(p); r < 0)
                return r;
        // The mounts that hold the watched paths become requirements of this unit.
        for (PathSpec *s = p->specs; s; s = s->next)
                if (int r = unit_add_mounts_for(u, s->path, UNIT_DEPENDENCY_FILE, UNIT_MOUNT_REQUIRES); r < 0)
                        return r;
        if (int r = path_add_default_dependencies(p); r < 0)
                return r;

        if (!p->specs)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC), "Path unit lacks path setting. Refusing.");
        return 0;
}

// Brings a deserialized unit back to life. Inotify watches are not serialized, so waiting and
// running both go through path_enter_waiting, which sets them up again or finds the triggered unit
// still active; other states are just set.
int path_coldplug(Unit *u) {
        Path *p = PATH(u);
        assert(p->state == PATH_DEAD);
        if (p->deserialized_state == p->state)
                return 0;
        if (p->deserialized_state == PATH_WAITING || p->deserialized_state == PATH_RUNNING)
                path_enter_waiting(p, /* initial= */ true, /* from_trigger_notify= */ false);
        else
                path_set_state(p, p->deserialized_state);
        return 0;
}

void path_dump(Unit *u, FILE *f, const char *prefix) {
        Path *p = PATH(u);
        prefix = strempty(prefix);
        Unit *trigger = path_triggered_unit(p);
        char buf[FORMAT_TIMESPAN_MAX];
        fprintf(f,
                "%sPath State: %s\n"
                "%sResult: %s\n"
                "%sUnit: %s\n"
                "%sMakeDirectory: %s\n"
                "%sDirectoryMode: %04o\n"
                "%sTriggerLimitIntervalSec: %s\n"
                "%sTriggerLimitBurst: %u\n",
                prefix, path_state_to_string(p->state), prefix, path_result_to_string(p->result), prefix,
                trigger ? trigger->id : "n/a", prefix, yes_no(p->make_directory), prefix,
                static_cast<unsigned>(p->directory_mode), prefix,
                format_timespan(buf, sizeof(buf), p->trigger_limit.interval, USEC_PER_SEC), prefix,
                p->trigger_limit.burst);
        for (PathSpec *s = p->specs; s; s = s->next)
                fprintf(f, "%s%s: %s\n", prefix, path_type_to_string(s->type), s->path);
}

// Directories are made before the first check and the watches, so these see them. The result has
// to be cleared before path_enter_waiting, or a later stop would still report an old failure.
int path_start(Unit *u) {
        Path *p = PATH(u);
        assert(p->state == PATH_DEAD || p->state == PATH_FAILED);

        if (int r = unit_test_trigger_loaded(u); r < 0)
                return r;
        if (int r = unit_acquire_invocation_id(u); r < 0)
                return r;

        path_mkdir(p);
        p->result = PATH_SUCCESS;
        path_enter_waiting(p, /* initial= */ true, /* from_trigger_notify= */ false);
        return 1;
}

int path_stop(Unit *u) {
        Path *p = PATH(u);
        assert(p->state == PATH_WAITING || p->state == PATH_RUNNING);
        // The PATH_SUCCESS passed here takes effect only if no failure was stored before.
        path_enter_dead(p, PATH_SUCCESS);
        return 1;
}

int path_serialize(Unit *u, FILE *f, FDSet *fds) {
        (void) fds;
        Path *p = PATH(u);
        (void) serialize_item(f, "state", path_state_to_string(p->state));
        (void) serialize_item(f, "result", path_result_to_string(p->result));
        // One line for each record, such as "path-spec=PathChanged 1 /srv/in". The path comes last
        // and is escaped, so that a newline in it cannot break the line format.
        for (PathSpec *s = p->specs; s; s = s->next) {
                OwnedStr escaped{cescape(s->path)};
                if (!escaped)
                        return log_oom();
                (void) serialize_item_format(f, "path-spec", "%s %i %s", path_type_to_string(s->type),
                                             s->previous_exists, escaped.get());
        }
        (void) serialize_ratelimit(f, "trigger-ratelimit", &p->trigger_limit);
        return 0;
}

namespace {

// Restores previous_exists from one "path-spec" line. Lines that cannot be parsed are logged and
// skipped, so they do not stop deserialization.
void path_deserialize_spec(Path *p, const char *value) {
        Unit *u = &p->meta;
        OwnedStr type_str;
        const char *rest = value;
        int previous_exists = 0;
        {
                OwnedStr number;
                if (extract_first_word(&rest, type_str.put(), nullptr, ExtractFlags(0)) <= 0 ||
                    extract_first_word(&rest, number.put(), nullptr, ExtractFlags(0)) <= 0 ||
                    safe_atoi(number.get(), &previous_exists) < 0) {
                        log_unit_debug(u, "Failed to parse path-spec value: %s", value);
                        return;
                }
        }
        PathType type = path_type_from_string(type_str.get());
        if (type < 0) {
                log_unit_warning(u, "Unknown path type \"%s\", ignoring.", type_str.get());
                return;
        }
        OwnedStr unescaped;
        // What is left after the first two words is the whole path, so spaces in it need no
        // quoting.
        if (ssize_t l = cunescape(strempty(rest), CUnescapeFlags(0), unescaped.put()); l < 0) {
                errno = static_cast<int>(-l);
                log_unit_warning_errno(u, static_cast<int>(l), "Failed to unescape serialize path: %m");
                return;
        }
        // Matching by type and path instead of position lets the configuration change in between;
        // an entry that no longer matches a record is dropped.
        for (PathSpec *s = p->specs; s; s = s->next)
                if (s->type == type && path_compare(s->path, unescaped.get()) == 0) {
                        s->previous_exists = previous_exists;
                        break;
                }
}

} // namespace

// Returns 0 for unknown keys and bad values too: they are logged and the current values stay.
int path_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds) {
        (void) fds;
        Path *p = PATH(u);
        if (streq(key, "state")) {
                // Kept apart from p->state, which remains PATH_DEAD until path_coldplug acts on
                // the stored value. That function asserts exactly this.
                PathState state = path_state_from_string(value);
                if (state < 0)
                        log_unit_debug(u, "Failed to parse state value: %s", value);
                else
                        p->deserialized_state = state;
        } else if (streq(key, "result")) {
                PathResult f = path_result_from_string(value);
                if (f < 0)
                        log_unit_debug(u, "Failed to parse result value: %s", value);
                else if (f != PATH_SUCCESS)
                        p->result = f;
        } else if (streq(key, "path-spec"))
                path_deserialize_spec(p, value);
        else if (streq(key, "trigger-ratelimit"))
                deserialize_ratelimit(&p->trigger_limit, key, value);
        else
                log_unit_debug(u, "Unknown serialization key: %s", key);
        return 0;
}

UnitActiveState path_active_state(Unit *u) {
        return state_to_active_state(PATH(u)->state);
}

const char *path_sub_state_to_string(Unit *u) {
        return path_state_to_string(PATH(u)->state);
}

void path_trigger_notify(Unit *u, Unit *other) {
        path_trigger_notify_impl(PATH(u), other, /* on_defer= */ false);
}

// Returns 1 if a start may go ahead. When the start limit is hit the unit also enters the failed
// state before the error is returned.
int path_test_startable(Unit *u) {
        Path *p = PATH(u);
        if (int r = unit_test_start_limit(u); r < 0) {
                path_enter_dead(p, PATH_FAILURE_START_LIMIT_HIT);
                return r;
        }
        return 1;
}

// Clearing the result matters beyond the state change, since path_enter_dead keeps an old failure
// in preference to a new result.
void path_reset_failed(Unit *u) {
        Path *p = PATH(u);
        if (p->state == PATH_FAILED)
                path_set_state(p, PATH_DEAD);
        p->result = PATH_SUCCESS;
}

namespace {

// An unchecked cast: the object must be the details of a path unit. Of the functions below, the
// deserializer tests the unit type first, and the others rely on being reached through the path
// vtable.
ActivationDetailsPath *DETAILS_PATH(ActivationDetails *info) {
        return reinterpret_cast<ActivationDetailsPath *>(info);
}

} // namespace

void activation_details_path_done(ActivationDetails *info) {
        free_and_clear(DETAILS_PATH(info)->trigger_path_filename);
}

void activation_details_path_serialize(ActivationDetails *info, FILE *f) {
        if (const char *path = DETAILS_PATH(info)->trigger_path_filename)
                (void) serialize_item(f, "activation-details-path-filename", path);
}

// Returns -EINVAL if the details do not belong to a path unit or the key is not the one written by
// activation_details_path_serialize. A repeated key replaces the earlier value.
int activation_details_path_deserialize(const char *key, const char *value, ActivationDetails **info) {
        assert(key && value);
        if (!info || !*info || (*info)->trigger_unit_type != UNIT_PATH ||
            !streq(key, "activation-details-path-filename"))
                return -EINVAL;
        return free_and_strdup(&DETAILS_PATH(*info)->trigger_path_filename, value) < 0 ? -ENOMEM : 0;
}

// Returns 1 if a variable was added, 0 if no path is known and -ENOMEM on failure. A trigger path
// of "/srv/in" yields "TRIGGER_PATH=/srv/in".
int activation_details_path_append_env(ActivationDetails *info, char ***strv) {
        const char *path = DETAILS_PATH(info)->trigger_path_filename;
        if (isempty(path))
                return 0;
        // The joined string is handed over to strv_consume, so there is nothing to free here, and
        // a failed strjoin comes out as the same -ENOMEM.
        return strv_consume(strv, strjoin("TRIGGER_PATH=", path)) < 0 ? -ENOMEM : 1;
}

// Same return values as the environment variant, but name and value are appended as two separate
// strings.
int activation_details_path_append_pair(ActivationDetails *info, char ***strv) {
        const char *path = DETAILS_PATH(info)->trigger_path_filename;
        if (isempty(path))
                return 0;
        return strv_extend_many(strv, "trigger_path", path) < 0 ? -ENOMEM : 1;
}

// object_size must cover the derived type, because path_enter_running and DETAILS_PATH cast the
// generic object to it.
const ActivationDetailsVTable activation_details_path_vtable = {
        .object_size = sizeof(ActivationDetailsPath),
        .done = activation_details_path_done,
        .serialize = activation_details_path_serialize,
        .deserialize = activation_details_path_deserialize,
        .append_env = activation_details_path_append_env,
        .append_pair = activation_details_path_append_pair,
};

// Connects the functions above to the generic unit code. The sections string is a list separated
// by NUL bytes, so each name needs its own terminator.
const UnitVTable path_vtable = {
        .object_size = sizeof(Path),
        .private_section = "Path",
        .sections = "Unit\0"
                    "Path\0"
                    "Install\0",
        .init = path_init,
        .done = path_done,
        .load = path_load,
        .coldplug = path_coldplug,
        .dump = path_dump,
        .start = path_start,
        .stop = path_stop,
        .serialize = path_serialize,
        .deserialize_item = path_deserialize_item,
        .active_state = path_active_state,
        .sub_state_to_string = path_sub_state_to_string,
        .reset_failed = path_reset_failed,
        .bus_set_property =
                [](Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error) {
                        return bus_path_set_property(u, name, message, UnitWriteFlags(flags), error);
                },
        .trigger_notify = path_trigger_notify,
        .test_startable = path_test_startable,
        .can_transient = true,
        .can_trigger = true,
        .can_fail = true,
        .may_alias = true,
        .may_template = true,
};

// The path unit type's record, which begins with its Unit, the watched-path record shared with the
// service's PID-file watch, the name tables and the type's table.
#pragma once

#include <assert.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <type_traits>

#include "activation-details.h"
#include "ratelimit.h"
#include "unit-def.h"
#include "unit.h"
#include "vexmora/vx-event.h"

typedef enum PathType : int32_t {
        PATH_EXISTS,
        PATH_EXISTS_GLOB,
        PATH_DIRECTORY_NOT_EMPTY,
        PATH_CHANGED,
        PATH_MODIFIED,
        _PATH_TYPE_MAX,
        _PATH_TYPE_INVALID = -EINVAL,
} PathType;

typedef enum PathResult : int32_t {
        PATH_SUCCESS,
        PATH_FAILURE_RESOURCES,
        PATH_FAILURE_START_LIMIT_HIT,
        PATH_FAILURE_UNIT_START_LIMIT,
        PATH_FAILURE_TRIGGER_LIMIT_HIT,
        _PATH_RESULT_MAX,
        _PATH_RESULT_INVALID = -EINVAL,
} PathResult;

// One watched path, linked into the list of its owner (a path unit, or a service watching its PID file).
typedef struct PathSpec PathSpec;
struct PathSpec {
        Unit *unit;
        char *path; // absolute and simplified
        vx_event_source *event_source;
        PathSpec *next, *prev;
        PathType type;
        int inotify_fd;       // -EBADF while not watching
        int primary_wd;       // watch of the full path, once every component could be watched
        bool previous_exists; // PathChanged/PathModified: whether the path was there at the last check
};

typedef struct Path {
        Unit meta;

        PathSpec *specs; // owned; the unit-file parser prepends
        PathState state, deserialized_state;
        bool make_directory;
        mode_t directory_mode;
        PathResult result;
        RateLimit trigger_limit;
        vx_event_source *trigger_notify_event_source; // "path-trigger-notify", made on first use
} Path;

// The path tail of activation details.
typedef struct ActivationDetailsPath {
        ActivationDetails meta;
        char *trigger_path_filename; // may be NULL
} ActivationDetailsPath;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Path>);
static_assert(offsetof(Path, meta) == 0);
static_assert(std::is_aggregate_v<Path> && std::is_trivially_destructible_v<Path>);
static_assert(sizeof(PathType) == 4 && sizeof(PathResult) == 4 && sizeof(PathState) == 4);
static_assert(std::is_standard_layout_v<ActivationDetailsPath> && offsetof(ActivationDetailsPath, meta) == 0);

inline Path *PATH(Unit *u) {
        assert(u && u->type == UNIT_PATH);
        return reinterpret_cast<Path *>(u);
}

extern "C" {

extern const UnitVTable path_vtable;
extern const ActivationDetailsVTable activation_details_path_vtable;

const char *path_type_to_string(PathType i) _const_;
PathType path_type_from_string(const char *s) _pure_;
const char *path_result_to_string(PathResult i) _const_;
PathResult path_result_from_string(const char *s) _pure_;

// (Re)creates the inotify watches of s along its path, with handler called on its fd (user data: s). A missing
// component is no error: the deepest existing one is watched. Returns 0, or -errno when no component at all could be
// watched or inotify fails; the partial watch is then dropped.
int path_spec_watch(PathSpec *s, vx_event_io_handler_t handler);
// Frees the IO source and closes the inotify fd; the primary watch value is kept.
void path_spec_unwatch(PathSpec *s);
// Reads one batch of events from the watched path's fd. Returns 1 when the path itself changed (PathChanged,
// PathModified), 0 otherwise (re-check and re-watch), -EINVAL on a poll event other than EPOLLIN, or
// the read's -errno.
int path_spec_fd_event(PathSpec *s, uint32_t revents);
// Whether the watched path's condition holds; initial and from_trigger_notify keep PathChanged/PathModified
// from firing at a (re-)start. On success *ret_trigger_path gets the path to report (may stay NULL when
// memory runs out).
bool path_spec_check_good(PathSpec *s, bool initial, bool from_trigger_notify, char **ret_trigger_path);
// Frees the path; s must not be watching.
void path_spec_done(PathSpec *s);
// Unlinks, unwatches, finalizes and frees every watched path of the path unit.
void path_free_specs(Path *p);

void path_init(Unit *u);
void path_done(Unit *u);
// Loads the unit file (required), adds the trigger, mount and default dependencies. Returns 0, the
// loading errors, or -ENOEXEC when the unit has no path setting.
int path_load(Unit *u);
int path_coldplug(Unit *u);
void path_dump(Unit *u, FILE *f, const char *prefix);
// Returns 1, or the error of the trigger check (-ENOENT: no or no loaded unit to trigger) or of the
// invocation ID; the state is then unchanged.
int path_start(Unit *u);
int path_stop(Unit *u);
int path_serialize(Unit *u, FILE *f, FDSet *fds);
int path_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds);
UnitActiveState path_active_state(Unit *u);
const char *path_sub_state_to_string(Unit *u);
void path_trigger_notify(Unit *u, Unit *other);
int path_test_startable(Unit *u);
void path_reset_failed(Unit *u);

void activation_details_path_done(ActivationDetails *info);
void activation_details_path_serialize(ActivationDetails *info, FILE *f);
// 0; -EINVAL without details of the path type or for another key; -ENOMEM.
int activation_details_path_deserialize(const char *key, const char *value, ActivationDetails **info);
// 1 with "TRIGGER_PATH=<path>" (or the pair "trigger_path", path) appended, 0 without a trigger path,
// or -ENOMEM.
int activation_details_path_append_env(ActivationDetails *info, char ***strv);
int activation_details_path_append_pair(ActivationDetails *info, char ***strv);

} // extern "C"

// The automount unit type's record, which begins with its Unit, the result names and the type's table.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <type_traits>

#include "set.h"
#include "time-util.h"
#include "unit-def.h"
#include "unit.h"
#include "vexmora/vx-event.h"

typedef enum AutomountResult : int32_t {
        AUTOMOUNT_SUCCESS,
        AUTOMOUNT_FAILURE_RESOURCES,
        AUTOMOUNT_FAILURE_UNMOUNTED,
        AUTOMOUNT_FAILURE_START_LIMIT_HIT,
        AUTOMOUNT_FAILURE_MOUNT_START_LIMIT_HIT,
        _AUTOMOUNT_RESULT_MAX,
        _AUTOMOUNT_RESULT_INVALID = -EINVAL,
} AutomountResult;

typedef struct Automount {
        Unit meta;

        AutomountState state, deserialized_state;
        char *where;
        char *extra_options;
        usec_t timeout_idle_usec; // 0: no expiry
        int pipe_fd;              // read end of the kernel's pipe; -EBADF while no autofs mount is held
        vx_event_source *pipe_event_source;
        mode_t directory_mode;
        dev_t dev_id; // of the autofs mount on where
        Set *tokens;  // pending mount requests, as UINT_TO_PTR()
        Set *expire_tokens;
        vx_event_source *expire_event_source;
        AutomountResult result;
} Automount;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Automount>);
static_assert(offsetof(Automount, meta) == 0);
static_assert(std::is_aggregate_v<Automount> && std::is_trivially_destructible_v<Automount>);
static_assert(sizeof(AutomountState) == 4 && sizeof(AutomountResult) == 4 && sizeof(dev_t) == 8);

inline Automount *AUTOMOUNT(Unit *u) {
        assert(u && u->type == UNIT_AUTOMOUNT);
        return reinterpret_cast<Automount *>(u);
}

extern "C" {

extern const UnitVTable automount_vtable;

const char *automount_result_to_string(AutomountResult i) _const_;
AutomountResult automount_result_from_string(const char *s) _pure_;

// The manager's one descriptor of /dev/autofs, opened and checked on first use. Returns it, or -errno.
int open_dev_autofs(Manager *m);
// An ioctl descriptor (close-on-exec) for the autofs mount at where with that device number. Returns
// it, -errno of the ioctl, or -EIO when the kernel hands back none.
int open_ioctl_fd(int dev_autofs_fd, const char *where, dev_t devid);

void automount_init(Unit *u);
void automount_done(Unit *u);
// Loads the unit file (required), adds the trigger, mount and default dependencies and verifies.
// Returns 0, the loading errors, or -ENOEXEC for a refused setting.
int automount_load(Unit *u);
int automount_coldplug(Unit *u);
void automount_dump(Unit *u, FILE *f, const char *prefix);
// Returns 1 (the unit is then waiting, or failed when the autofs mount could not be set up), -EEXIST
// when where is a mount point already, or the error of the trigger check or of the invocation ID.
int automount_start(Unit *u);
int automount_stop(Unit *u);
int automount_serialize(Unit *u, FILE *f, FDSet *fds);
int automount_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds);
UnitActiveState automount_active_state(Unit *u);
const char *automount_sub_state_to_string(Unit *u);
bool automount_may_gc(Unit *u);
void automount_reset_failed(Unit *u);
void automount_trigger_notify(Unit *u, Unit *other);
void automount_shutdown(Manager *m);
bool automount_supported(void);
int automount_test_startable(Unit *u);

// Answers every token of the set (and takes it out): READY for status 0, else FAIL with status, a
// negative errno. Returns 0, or the error of opening the ioctl descriptor; the tokens then stay.
int automount_send_ready(Automount *a, Set *tokens, int status);
// (Re)arms the expire timer: a third of the idle timeout, at least a second. 0 without an idle timeout.
int automount_start_expire(Automount *a);

} // extern "C"

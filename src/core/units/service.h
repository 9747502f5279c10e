// The service unit type's record, which begins with its Unit, its name tables and the type's table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "cgroup-context.h"
#include "exec-command.h"
#include "exec-context.h"
#include "execute.h"
#include "exit-status.h"
#include "kill.h"
#include "manager.h"
#include "pidref.h"
#include "unit.h"

typedef struct OpenFile OpenFile;
typedef struct PathSpec PathSpec;
typedef struct Socket Socket;
typedef struct SocketPeer SocketPeer;
typedef struct vx_event_source vx_event_source;
typedef struct vx_bus_slot vx_bus_slot;
typedef struct vx_bus_message vx_bus_message;

typedef enum ServiceType {
        SERVICE_SIMPLE,
        SERVICE_FORKING,
        SERVICE_ONESHOT,
        SERVICE_DBUS,
        SERVICE_NOTIFY,
        SERVICE_NOTIFY_RELOAD,
        SERVICE_IDLE,
        SERVICE_EXEC,
        _SERVICE_TYPE_MAX,
        _SERVICE_TYPE_INVALID = -EINVAL,
} ServiceType;

typedef enum ServiceExitType {
        SERVICE_EXIT_MAIN,
        SERVICE_EXIT_CGROUP,
        _SERVICE_EXIT_TYPE_MAX,
        _SERVICE_EXIT_TYPE_INVALID = -EINVAL,
} ServiceExitType;

typedef enum ServiceRestart {
        SERVICE_RESTART_NO,
        SERVICE_RESTART_ON_SUCCESS,
        SERVICE_RESTART_ON_FAILURE,
        SERVICE_RESTART_ON_ABNORMAL,
        SERVICE_RESTART_ON_WATCHDOG,
        SERVICE_RESTART_ON_ABORT,
        SERVICE_RESTART_ALWAYS,
        _SERVICE_RESTART_MAX,
        _SERVICE_RESTART_INVALID = -EINVAL,
} ServiceRestart;

typedef enum ServiceRestartMode {
        SERVICE_RESTART_MODE_NORMAL,
        SERVICE_RESTART_MODE_DIRECT,
        SERVICE_RESTART_MODE_DEBUG,
        _SERVICE_RESTART_MODE_MAX,
        _SERVICE_RESTART_MODE_INVALID = -EINVAL,
} ServiceRestartMode;

typedef enum ServiceExecCommand {
        SERVICE_EXEC_CONDITION,
        SERVICE_EXEC_START_PRE,
        SERVICE_EXEC_START,
        SERVICE_EXEC_START_POST,
        SERVICE_EXEC_RELOAD,
        SERVICE_EXEC_STOP,
        SERVICE_EXEC_STOP_POST,
        _SERVICE_EXEC_COMMAND_MAX,
        _SERVICE_EXEC_COMMAND_INVALID = -EINVAL,
} ServiceExecCommand;

typedef enum NotifyState {
        NOTIFY_UNKNOWN,
        NOTIFY_READY,
        NOTIFY_RELOADING,
        NOTIFY_STOPPING,
        _NOTIFY_STATE_MAX,
        _NOTIFY_STATE_INVALID = -EINVAL,
} NotifyState;

typedef enum ServiceResult {
        SERVICE_SUCCESS,
        SERVICE_FAILURE_RESOURCES,
        SERVICE_FAILURE_PROTOCOL,
        SERVICE_FAILURE_TIMEOUT,
        SERVICE_FAILURE_EXIT_CODE,
        SERVICE_FAILURE_SIGNAL,
        SERVICE_FAILURE_CORE_DUMP,
        SERVICE_FAILURE_WATCHDOG,
        SERVICE_FAILURE_START_LIMIT_HIT,
        SERVICE_FAILURE_OOM_KILL,
        SERVICE_SKIP_CONDITION,
        _SERVICE_RESULT_MAX,
        _SERVICE_RESULT_INVALID = -EINVAL,
} ServiceResult;

typedef enum ServiceTimeoutFailureMode {
        SERVICE_TIMEOUT_TERMINATE,
        SERVICE_TIMEOUT_ABORT,
        SERVICE_TIMEOUT_KILL,
        _SERVICE_TIMEOUT_FAILURE_MODE_MAX,
        _SERVICE_TIMEOUT_FAILURE_MODE_INVALID = -EINVAL,
} ServiceTimeoutFailureMode;

typedef struct Service Service;

// What the state timer's expiry does in a state: the step with its arguments, and the record to log.
typedef enum ServiceTimerStep {
        SERVICE_TIMER_SIGNAL,     // service_enter_signal(state, result)
        SERVICE_TIMER_STOP_POST,  // service_enter_stop_post(result)
        SERVICE_TIMER_STOP,       // service_enter_stop(result)
        SERVICE_TIMER_DEAD,       // service_enter_dead(result, allow_restart)
        SERVICE_TIMER_RELOAD_END, // kill the control process, reload result timeout, back to running
        SERVICE_TIMER_MOUNT_END,  // kill the control process, live-mount result timeout, back to running
        SERVICE_TIMER_RESTART,    // queue the restart job
        SERVICE_TIMER_CLEAN_END,  // clean result timeout, then service_enter_signal(state, result)
} ServiceTimerStep;

typedef struct ServiceTimerAction {
        int level;
        char message[96];
        ServiceTimerStep step;
        ServiceState state;
        ServiceResult result;
        bool allow_restart;
} ServiceTimerAction;

// A descriptor the service keeps in the manager across restarts.
typedef struct ServiceFDStore ServiceFDStore;
struct ServiceFDStore {
        Service *service; // set while linked
        int fd;
        char *fdname;
        vx_event_source *event_source; // while polled for hang-up and error
        bool do_poll;
        ServiceFDStore *next, *prev; // newest first
};

// A descriptor handed to the service when it was created (transient units).
typedef struct ServiceExtraFD {
        int fd;
        char *fdname;
} ServiceExtraFD;

typedef struct Service {
        Unit meta;

        ServiceType type;
        ServiceExitType exit_type;
        ServiceRestart restart;
        ServiceRestartMode restart_mode;
        ExitStatusSet restart_prevent_status;
        ExitStatusSet restart_force_status;
        ExitStatusSet success_status;

        char *pid_file;

        uint32_t n_restarts;
        // The restart job that stopped the service while its automatic restart was queued: the start of the
        // same job is that restart still, and keeps the counter. 0 for none.
        uint32_t restart_job_id;
        uint32_t restart_steps;
        usec_t restart_usec;
        usec_t restart_max_delay_usec;

        usec_t timeout_start_usec;
        usec_t timeout_stop_usec;
        usec_t timeout_abort_usec;
        bool timeout_abort_set;

        usec_t runtime_max_usec;
        usec_t runtime_rand_extra_usec;
        ServiceTimeoutFailureMode timeout_start_failure_mode;
        ServiceTimeoutFailureMode timeout_stop_failure_mode;

        DualTimestamp watchdog_timestamp;
        usec_t watchdog_usec;
        usec_t watchdog_original_usec;
        usec_t watchdog_override_usec;
        bool watchdog_override_enable;
        vx_event_source *watchdog_event_source;

        ExecContext exec_context;
        KillContext kill_context;
        CGroupContext cgroup_context;

        ServiceState state, deserialized_state;

        ExecStatus main_exec_status;

        ExecCommand *exec_command[_SERVICE_EXEC_COMMAND_MAX];
        ExecCommand *main_command;
        ExecCommand *control_command;
        ServiceExecCommand control_command_id;

        ExecRuntime *exec_runtime;

        PidRef main_pid, control_pid;

        int socket_fd;
        SocketPeer *socket_peer; // one reference
        UnitRef accept_socket;
        bool socket_fd_selinux_context_net;

        bool permissions_start_only;
        bool root_directory_start_only;
        bool remain_after_exit;
        bool guess_main_pid;

        ServiceResult result;
        ServiceResult reload_result;
        ServiceResult live_mount_result;
        ServiceResult clean_result;

        bool main_pid_known : 1;
        bool main_pid_alien : 1;
        bool bus_name_good : 1;
        bool forbid_restart : 1;
        bool start_timeout_defined : 1;
        bool exec_fd_hot : 1;

        char *bus_name;

        char *status_text;
        char *status_bus_error;
        char *status_varlink_error;
        int status_errno;

        vx_event_source *timer_event_source;

        PathSpec *pid_file_pathspec; // while the service waits for its PID file

        NotifyAccess notify_access;
        NotifyAccess notify_access_override;
        NotifyState notify_state;

        vx_bus_slot *bus_name_pid_lookup_slot;

        vx_event_source *exec_fd_event_source;

        ServiceFDStore *fd_store;
        size_t n_fd_store;
        unsigned n_fd_store_max;
        ExecPreserveMode fd_store_preserve_mode;

        int stdin_fd;
        int stdout_fd;
        int stderr_fd;

        ServiceExtraFD *extra_fds;
        size_t n_extra_fds;

        OpenFile *open_files;

        int reload_signal;
        usec_t reload_begin_usec;

        OomPolicy oom_policy;

        char *usb_function_descriptors;
        char *usb_function_strings;

        vx_bus_message *mount_request;
} Service;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Service>);
static_assert(offsetof(Service, meta) == 0);
static_assert(std::is_aggregate_v<Service> && std::is_trivially_destructible_v<Service>);

// The service a unit of the service type is.
inline Service *SERVICE(Unit *u) {
        assert(u && u->type == UNIT_SERVICE);
        return reinterpret_cast<Service *>(u);
}

// The settings a bus call may override for the running service: the override where one is set.
inline NotifyAccess service_get_notify_access(const Service *s) {
        return s->notify_access_override >= 0 ? s->notify_access_override : s->notify_access;
}

inline usec_t service_watchdog_usec(const Service *s) {
        return s->watchdog_override_enable ? s->watchdog_override_usec : s->watchdog_original_usec;
}

// The abort timeout falls back to the stop timeout.
inline usec_t service_abort_timeout(const Service *s) {
        return s->timeout_abort_set ? s->timeout_abort_usec : s->timeout_stop_usec;
}

extern "C" {

extern const UnitVTable service_vtable;

void service_init(Unit *u);
void service_done(Unit *u);
int service_load(Unit *u);
void service_dump(Unit *u, FILE *f, const char *prefix);

PidRef *service_main_pid(Unit *u, bool *ret_is_alien);
PidRef *service_control_pid(Unit *u);
// The main process's exit status; -ENODATA before it exited, -EBADE when it did not exit on its own.
int service_exit_status(Unit *u);
const char *service_status_text(Unit *u);
bool service_needs_console(Unit *u);
const char *service_finished_job(Unit *u, int job_type, int job_result);

const char *service_type_to_string(ServiceType i) _const_;
ServiceType service_type_from_string(const char *s) _pure_;
const char *service_exit_type_to_string(ServiceExitType i) _const_;
ServiceExitType service_exit_type_from_string(const char *s) _pure_;
const char *service_restart_to_string(ServiceRestart i) _const_;
ServiceRestart service_restart_from_string(const char *s) _pure_;
const char *service_restart_mode_to_string(ServiceRestartMode i) _const_;
ServiceRestartMode service_restart_mode_from_string(const char *s) _pure_;
const char *service_exec_command_to_string(ServiceExecCommand i) _const_;
ServiceExecCommand service_exec_command_from_string(const char *s) _pure_;
const char *service_exec_ex_command_to_string(ServiceExecCommand i) _const_;
ServiceExecCommand service_exec_ex_command_from_string(const char *s) _pure_;
const char *notify_state_to_string(NotifyState i) _const_;
NotifyState notify_state_from_string(const char *s) _pure_;
const char *service_result_to_string(ServiceResult i) _const_;
ServiceResult service_result_from_string(const char *s) _pure_;
const char *service_timeout_failure_mode_to_string(ServiceTimeoutFailureMode i) _const_;
ServiceTimeoutFailureMode service_timeout_failure_mode_from_string(const char *s) _pure_;

// The flags a command of the list id runs with; credential_flag is EXEC_CREDENTIALS_FRESH for the
// first ExecStart= command, EXEC_CREDENTIALS for a further one, and 0 for every other list.
ExecFlags service_exec_flags(ServiceExecCommand id, ExecFlags credential_flag);
// Starts command as a process of the service, watched exclusively, with the phase's timer armed
// relative to now (USEC_INFINITY: none). caller labels the debug message. 0 with the process in *ret,
// or -errno; on failure only the timer stays armed.
int service_spawn_internal(const char *caller, Service *s, ExecCommand *c, ExecFlags flags, usec_t timeout,
                           PidRef *ret);
// The label the service's main program would run with: 0 with a new string, -ENODATA when none can
// be told before it runs (no SELinux, an image, no ExecStart=, an unreadable file), or -errno.
int service_determine_exec_selinux_label(Service *s, char **ret);

// The state machine (service-state.cc).
int service_start(Unit *u);
int service_stop(Unit *u);
int service_reload(Unit *u);
bool service_can_reload(Unit *u);
UnitActiveState service_active_state(Unit *u);
const char *service_sub_state_to_string(Unit *u);
bool service_will_restart(Unit *u);
bool service_may_gc(Unit *u);
int service_get_timeout(Unit *u, usec_t *ret);
usec_t service_get_timeout_start_usec(Unit *u);
int service_test_startable(Unit *u);
void service_reset_failed(Unit *u);
int service_coldplug(Unit *u);
// The state's active state; idle: the table of Type=idle, whose start phases count as active.
UnitActiveState service_state_to_active_state(ServiceState state, bool idle) _const_;
// The one transition: drops what the new state does not keep, logs the change and notifies the unit.
void service_set_state(Service *s, ServiceState state);
ServiceState service_determine_dead_state(Service *s);
void service_enter_start_pre(Service *s);
void service_enter_start(Service *s);
void service_enter_start_post(Service *s);
void service_enter_running(Service *s, ServiceResult f);
void service_enter_reload_by_notify(Service *s);
void service_enter_stop(Service *s, ServiceResult f);
void service_enter_stop_by_notify(Service *s);
void service_enter_stop_post(Service *s, ServiceResult f);
// state: one of the watchdog, SIGTERM and SIGKILL states of the stop and final phases.
void service_enter_signal(Service *s, ServiceState state, ServiceResult f);
void service_kill_control_process(Service *s);
// 0, or -EBUSY (logged) when processes are left that nothing would end beside a new run.
int service_adverse_to_leftover_processes(Service *s);
// 1 the cgroup has processes, 0 empty or none, or -errno.
int cgroup_good(Service *s);
// 1 a main process is known and alive, 0 it is known to be gone, -EAGAIN none is known.
int service_main_pid_good(Service *s);
void service_unwatch_main_pid(Service *s);
void service_unwatch_control_pid(Service *s);
// Takes a fresh keep-alive time and arms the watchdog from it.
void service_reset_watchdog(Service *s);
void service_stop_watchdog(Service *s);

// Process exits, cgroup events and the watchdog (service-exit.cc).
void service_sigchld_event(Unit *u, pid_t pid, int code, int status);
void service_notify_cgroup_empty_event(Unit *u);
// managed: the userspace OOM killer acted, not the kernel's.
void service_notify_cgroup_oom_event(Unit *u, bool managed);
// Arms the watchdog for the keep-alive time plus the interval in effect, or drops it without one.
void service_start_watchdog(Service *s);
int service_dispatch_watchdog(vx_event_source *source, usec_t usec, void *userdata);
// Watches the read end of a Type=exec main process's exec-status pipe, owning fd on success: 0 or
// -errno (logged), with fd still the caller's.
int service_allocate_exec_fd_event_source(Service *s, int fd, vx_event_source **ret);
// Reads the executor's bytes on the exec-status pipe; end of file after a non-zero one ends the start.
int service_dispatch_exec_io(vx_event_source *source, int fd, uint32_t revents, void *userdata);

// The descriptor store and the descriptors passed in (service-fdstore.cc). Every descriptor that is
// not stored is closed, without blocking.
// Takes over fd into the store, in front, under name ("stored" when NULL), polled for hang-up and error
// when do_poll (a descriptor that cannot be polled is kept unpolled): 1 stored, 0 the store holds
// its open file description already, -EXFULL full, or -errno.
int service_add_fd_store(Service *s, int fd, const char *name, bool do_poll);
// The same, at the tail when append: entries read back in their written order keep it.
int service_add_fd_store_full(Service *s, int fd, const char *name, bool do_poll, bool append);
// Takes every descriptor out of fds into the store until it is full (warned) or one fails (logged):
// 0, -EXFULL or -errno; what is left in fds is the caller's to close.
int service_add_fd_store_set(Service *s, FDSet *fds, const char *name, bool do_poll);
int on_fd_store_io(vx_event_source *e, int fd, uint32_t revents, void *userdata);
// Unlinks the entry from its service, if any, and frees it with its source and descriptor.
void service_fd_store_unlink(ServiceFDStore *fs);
void service_release_fd_store(Service *s);
// One dump line for a held descriptor; nothing when it cannot be inspected.
void service_dump_fd(int fd, const char *fdname, const char *header, FILE *f, const char *prefix);
// Hands the connection fd accepted by sock to a dead service, with peer's reference on success:
// 0, -EINVAL not loaded, -EBUSY it has one, -EAGAIN not dead, or -errno.
int service_set_socket_fd(Service *s, int fd, Socket *sock, SocketPeer *peer, bool selinux_context_net);
void service_release_socket_fd(Service *s);
void service_release_stdio_fd(Service *s);
void service_release_extra_fds(Service *s);
void service_release_resources(Unit *u);

// BusName= (service-bus-name.cc): the owner changed to new_owner, or the name lost it (NULL).
void service_bus_name_owner_change(Unit *u, const char *new_owner);
// The reply to the owner's PID lookup; makes the owner the main process while none is known.
int bus_name_pid_lookup_callback(vx_bus_message *reply, void *userdata, vx_bus_error *error);

// Cleaning (service-clean.cc): what can be cleaned, and the clean of a stopped service: 0 (done, or
// the helper is running), -EBUSY not stopped, -EUNATCH nothing to clean, or -errno.
int service_can_clean(Unit *u, ExecCleanMask *ret);
int service_clean(Unit *u, ExecCleanMask mask);

// Live mounts (service-live-mount.cc).
// 0 when the service runs in a mount namespace of its own, else an error with error set.
int service_can_live_mount(Unit *u, vx_bus_error *error);
// Mounts src on dst inside the running service's namespace through a helper: 0 with message kept to
// be answered when it ends, or -errno with error set and the service left running.
int service_live_mount(Unit *u, const char *src, const char *dst, vx_bus_message *message, MountInNamespaceFlags flags,
                       const MountOptions *options, vx_bus_error *error);
// Records the end of a live mount and answers the pending request, if any, with error_name on failure.
void service_live_mount_finish(Service *s, ServiceResult f, const char *error_name);

// The main process and the PID file (service-pid.cc).
// Takes over pidref (released on failure) as main process: 0, -ESRCH unset, -EINVAL PID 1 or the
// manager. The exec status starts anew for a new process, at start_timestamp or its own start time.
int service_set_main_pidref(Service *s, PidRef pidref, const DualTimestamp *start_timestamp);
// 1 the process belongs to the service, 0 alive but not known to, or -EPERM (the manager, PID 1, the
// control process), -ESRCH (gone or a zombie) or another -errno; refusals are logged at prio.
int service_is_suitable_main_pid(Service *s, PidRef *pid, int prio);
// 1 a new main process was read and is watched, 0 the file names the current one, or -errno
// (-ENOENT without PIDFile=, -EPERM for a process the file may not name).
int service_load_pid_file(Service *s, bool may_warn);
// Takes the one child of the manager in the cgroup as main process, when none is known and
// GuessMainPID= allows it.
void service_search_main_pid(Service *s);
// Watches for the PID file to appear: 0, -ENOMEM, or the watch's error (the watch is then dropped).
int service_demand_pid_file(Service *s);
int service_watch_pid_file(Service *s);
void service_unwatch_pid_file(Service *s);
// Loads the PID file in start or start-post and goes on to running: 0, or the load's error.
int service_retry_pid_file(Service *s);
int service_dispatch_inotify_io(vx_event_source *source, int fd, uint32_t revents, void *userdata);
void service_handoff_timestamp(Unit *u, const struct ucred *ucred, const DualTimestamp *ts);
void service_notify_pidref(Unit *u, PidRef *parent, PidRef *child);

// Notification messages (service-notify.cc).
// Whether the effective NotifyAccess= lets pid report; a refusal is logged.
bool service_notify_message_authorized(Service *s, PidRef *pid);
// Applies one message of a process of the unit; may take the pidfd of MAINPIDFD=1 out of fds.
void service_notify_message(Unit *u, PidRef *pid, const struct ucred *ucred, char *const *tags, FDSet *fds);

// Timeouts, the end of a run and restarts (service-restart.cc).
int service_dispatch_timer(vx_event_source *source, usec_t usec, void *userdata);
// What the timer's expiry does in the service's state, from its failure modes and SendSIGKILL=.
ServiceTimerAction service_timer_action(const Service *s);
// The running state's deadline: activation + RuntimeMaxSec= + delta, saturating.
usec_t service_running_deadline(usec_t active_enter, usec_t runtime_max, usec_t delta) _const_;
// service_running_deadline() with a random delta below RuntimeRandomizedExtraSec=.
usec_t service_running_timeout(Service *s);
// Whether the run that ended restarts, with the reason for the debug record.
bool service_shall_restart(const Service *s, const char **ret_reason);
usec_t service_restart_usec_next(const Service *s);
void service_enter_dead(Service *s, ServiceResult f, bool allow_restart);
void service_enter_restart(Service *s, bool shortcut);
// Moves the source's trigger time to extended, never earlier; a NULL source is left.
void service_extend_event_source_timeout(Service *s, vx_event_source *source, usec_t extended);

// Serialization (service-serialize.cc).
int service_serialize(Unit *u, FILE *f, FDSet *fds);
// Always 0: a bad item is logged at debug level and skipped, its descriptor closed.
int service_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds);
// The "main-command" or "control-command" line of command, which must be the service's main or control
// command; NULL writes nothing.
void service_serialize_exec_command(Unit *u, FILE *f, const ExecCommand *command);
// Finds the serialized command in the list loaded now, at its position or else anywhere: 0, also when it
// vanished (logged), or -EINVAL for a malformed value.
int service_deserialize_exec_command(Unit *u, const char *key, const char *value);

} // extern "C"

using OwnedServiceFDStore = Owned<ServiceFDStore, service_fd_store_unlink>;

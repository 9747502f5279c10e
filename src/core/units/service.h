// The service unit type's record, which begins with its Unit, and the type's table.
#pragma once

#include <stddef.h>

#include <type_traits>

#include "cgroup-context.h"
#include "exec-context.h"
#include "kill.h"
#include "exec-command.h"
#include "execute.h"
#include "pidref.h"
#include "unit.h"

typedef struct OpenFile OpenFile;

// What spawning a service's processes reads; the rest of the record joins these in its own order.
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

typedef struct Service Service;

typedef struct ServiceFDStore ServiceFDStore;
struct ServiceFDStore {
        Service *service;
        int fd;
        char *fdname;
        vx_event_source *event_source;
        bool do_poll;
        ServiceFDStore *next, *prev; // newest first
};

typedef struct ServiceExtraFD {
        int fd;
        char *fdname;
} ServiceExtraFD;

typedef struct Service {
        Unit meta;
        ExecContext exec_context;
        KillContext kill_context;
        CGroupContext cgroup_context;
        ExecRuntime *exec_runtime;

        // Read by the spawn of its processes.
        ServiceType type;
        ExecCommand *exec_command[_SERVICE_EXEC_COMMAND_MAX];
        ExecStatus main_exec_status;
        PidRef main_pid;
        char *pid_file;
        int socket_fd; // the one connection of an Accept=yes instance
        bool socket_fd_selinux_context_net;
        bool permissions_start_only;
        bool root_directory_start_only;
        ServiceResult result;
        bool exec_fd_hot;
        usec_t watchdog_original_usec;
        usec_t watchdog_override_usec;
        bool watchdog_override_enable;
        vx_event_source *timer_event_source;
        NotifyAccess notify_access;
        NotifyAccess notify_access_override;
        vx_event_source *exec_fd_event_source;
        ServiceFDStore *fd_store;
        size_t n_fd_store;
        unsigned n_fd_store_max;
        int stdin_fd, stdout_fd, stderr_fd;
        ServiceExtraFD *extra_fds;
        size_t n_extra_fds;
        OpenFile *open_files;
} Service;

// The object is allocated zeroed with the table's size and reached through its Unit.
static_assert(std::is_standard_layout_v<Service>);
static_assert(offsetof(Service, meta) == 0);
static_assert(std::is_aggregate_v<Service> && std::is_trivially_destructible_v<Service>);

extern "C" {

extern const UnitVTable service_vtable;

const char *service_result_to_string(ServiceResult i) _const_;
ServiceResult service_result_from_string(const char *s) _pure_;

// The flags a command of the list id runs with; credential_flag is EXEC_CREDENTIALS_FRESH for the
// first ExecStart= command, EXEC_CREDENTIALS for a further one, and 0 for every other list.
ExecFlags service_exec_flags(ServiceExecCommand id, ExecFlags credential_flag);
// Starts command as a process of the service, watched exclusively, with the phase's timer armed
// relative to now (USEC_INFINITY: none). caller labels the debug message. 0 with the process in *ret,
// or -errno; on failure only the timer stays armed.
int service_spawn_internal(const char *caller, Service *s, ExecCommand *c, ExecFlags flags, usec_t timeout,
                           PidRef *ret);
// Watches the read end of a Type=exec main process's exec-status pipe, owning fd on success: 0 or
// -errno (logged), with fd still the caller's.
int service_allocate_exec_fd_event_source(Service *s, int fd, vx_event_source **ret);
// The label the service's main program would run with: 0 with a new string, -ENODATA when none can
// be told before it runs (no SELinux, an image, no ExecStart=, an unreadable file), or -errno.
int service_determine_exec_selinux_label(Service *s, char **ret);

} // extern "C"

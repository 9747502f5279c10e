// The per-invocation inputs of one spawn of a unit process, and the flags that steer it.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "architecture.h"
#include "cgroup-util.h"
#include "exec-context.h"
#include "time-util.h"
#include "vexmora/vx-id128.h"

typedef struct OpenFile OpenFile;

typedef enum ExecFlags : uint32_t {
        EXEC_APPLY_PERMISSIONS = 1U << 0,
        EXEC_APPLY_ROOT = 1U << 1,
        EXEC_TTY_STDIN = 1U << 2,
        EXEC_SYSTEM_ONLY_A = 1U << 3,
        EXEC_SYSTEM_ONLY_B = 1U << 4,
        EXEC_BUS_DAEMON = 1U << 5,
        EXEC_DELEGATE = 1U << 6,
        EXEC_CONTROL = 1U << 7,
        EXEC_CONTROL_SUBGROUP = 1U << 8,
        EXEC_CREDENTIALS = 1U << 9,
        EXEC_CREDENTIALS_FRESH = 1U << 10,
        EXEC_PASS_FDS = 1U << 11,
        EXEC_RESULT_ENV = 1U << 12,
        EXEC_WATCHDOG = 1U << 13,
        EXEC_MONITOR_ENV = 1U << 14,
} ExecFlags;

// Made on the unit type's stack for one spawn; the executor program rebuilds its own from the stream.
typedef struct ExecParameters {
        RuntimeScope runtime_scope;
        char **environment;
        int *fds; // socket, then storage, then extra descriptors; borrowed
        char **fd_names;
        size_t n_socket_fds;
        size_t n_storage_fds;
        size_t n_extra_fds;
        ExecFlags flags;
        bool selinux_context_net : 1;
        CGroupMask cgroup_supported;
        const char *cgroup_path;
        uint64_t cgroup_id;
        char *prefix[_EXEC_DIRECTORY_TYPE_MAX]; // borrowed from the manager on its side
        const char *received_credentials_directory;
        const char *received_encrypted_credentials_directory;
        char *confirm_spawn;
        bool shall_confirm_spawn;
        usec_t watchdog_usec;
        int *idle_pipe;
        int stdin_fd;
        int stdout_fd;
        int stderr_fd;
        int exec_fd;
        const char *notify_socket;
        OpenFile *open_files;
        const char *fallback_smack_process_label;
        char **files_env;
        int user_lookup_fd;
        int handoff_timestamp_fd;
        int pidref_transport_fd;
        int bpf_outer_map_fd;
        char *unit_id;
        vx_id128_t invocation_id;
        char invocation_id_string[33];
        bool debug_invocation;
} ExecParameters;

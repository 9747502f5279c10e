// One invocation as the executor reads it from the state stream, and the exit status of each set-up
// step that can fail, as the exit-status table names it.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include "cgroup-context.h"
#include "dynamic-user.h"
#include "exec-command.h"
#include "exec-context.h"
#include "exec-params.h"
#include "exec-runtime.h"
#include "fd-util.h"

namespace executor {

// Gathers everything one start of a command needs in a single owner, Invocation, and numbers the
// ways that start can fail. The set-up steps take the object by reference and return 0 or one of
// the ExecutorExit values, so the exit status tells which step failed. The constructor initialises
// the two configuration contexts, the destructor releases what the members hold, and the object
// can be neither copied nor moved.
enum ExecutorExit : int {
        EXIT_CHDIR = 200,
        EXIT_NICE = 201,
        EXIT_FDS = 202,
        EXIT_EXEC = 203,
        EXIT_MEMORY = 204,
        EXIT_LIMITS = 205,
        EXIT_OOM_ADJUST = 206,
        EXIT_SIGNAL_MASK = 207,
        EXIT_STDIN = 208,
        EXIT_STDOUT = 209,
        EXIT_CHROOT = 210,
        EXIT_IOPRIO = 211,
        EXIT_TIMERSLACK = 212,
        EXIT_SECUREBITS = 213,
        EXIT_SETSCHEDULER = 214,
        EXIT_CPUAFFINITY = 215,
        EXIT_GROUP = 216,
        EXIT_USER = 217,
        EXIT_CAPABILITIES = 218,
        EXIT_CGROUP = 219,
        EXIT_SETSID = 220,
        EXIT_CONFIRM = 221,
        EXIT_STDERR = 222,
        EXIT_PAM = 224,
        EXIT_NETWORK = 225,
        EXIT_NAMESPACE = 226,
        EXIT_NO_NEW_PRIVILEGES = 227,
        EXIT_SECCOMP = 228,
        EXIT_SELINUX_CONTEXT = 229,
        EXIT_PERSONALITY = 230,
        EXIT_APPARMOR_PROFILE = 231,
        EXIT_ADDRESS_FAMILIES = 232,
        EXIT_RUNTIME_DIRECTORY = 233,
        EXIT_SMACK_PROCESS_LABEL = 236,
        EXIT_KEYRING = 237,
        EXIT_STATE_DIRECTORY = 238,
        EXIT_CACHE_DIRECTORY = 239,
        EXIT_LOGS_DIRECTORY = 240,
        EXIT_CONFIGURATION_DIRECTORY = 241,
        EXIT_NUMA_POLICY = 242,
        EXIT_CREDENTIALS = 243,
        EXIT_BPF = 244,
        EXIT_KSM = 245,
        EXIT_EXCEPTION = 255,
};

struct Invocation {
        ExecContext context;
        ExecCommand command = {};
        ExecParameters params = EXEC_PARAMETERS_INIT(static_cast<ExecFlags>(0));
        ExecSharedRuntime shared = {
                .netns_storage_socket = {-EBADF, -EBADF},
                .ipcns_storage_socket = {-EBADF, -EBADF},
        };
        DynamicCreds dynamic_creds = {};
        // Both shared and dynamic_creds have to be declared above this member, which stores their
        // addresses. The value -EBADF marks a socket slot as empty, where a zeroed one would name
        // descriptor 0.
        ExecRuntime runtime = {
                .shared = &shared, .dynamic_creds = &dynamic_creds, .ephemeral_storage_socket = {-EBADF, -EBADF}};
        CGroupContext cgroup;

        Invocation() {
                exec_context_init(&context);
                cgroup_context_init(&cgroup);
        }
        ~Invocation() {
                exec_params_deep_clear(&params);
                exec_command_done(&command);
                exec_context_done(&context);
                cgroup_context_done(&cgroup);
                exec_shared_runtime_done(&shared);
                exec_runtime_clear(&runtime);
                dynamic_creds_done(&dynamic_creds);
        }
        // A copy's runtime would still point into the source's shared and dynamic_creds, and both
        // destructors would release the same resources.
        Invocation(const Invocation &) = delete;
        Invocation &operator=(const Invocation &) = delete;

        // The three kinds are counted together: 2 socket, 1 stored and 1 extra descriptor give 4.
        size_t n_fds() const { return params.n_socket_fds + params.n_storage_fds + params.n_extra_fds; }
};

} // namespace executor

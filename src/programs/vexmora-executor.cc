// The executor: turns one serialized invocation into the running process of a unit. It reads the
// state stream it was given, sets the process up and executes the command.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <inttypes.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "alloc-util.h"
#include "bpf-restrict-fs.h"
#include "capability-util.h"
#include "cpu-set-util.h"
#include "data-fd.h"
#include "errno-util.h"
#include "fileio.h"
#include "ioprio-util.h"
#include "process-util.h"
#include "rlimit-util.h"
#include "seccomp-util.h"
#include "selinux-util.h"
#include "set.h"
#include "signal-util.h"
#include "string-util.h"
#include "cgroup-context.h"
#include "dynamic-user.h"
#include "exec-credential.h"
#include "env-util.h"
#include "exec-command.h"
#include "exec-context.h"
#include "exec-params.h"
#include "exec-runtime.h"
#include "exec-serialize.h"
#include "fd-util.h"
#include "fdset.h"
#include "log.h"
#include "path-util.h"
#include "loopback-setup.h"
#include "namespace.h"
#include "parse-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"
#include "user-util.h"
#include "verity-settings.h"
#include "executor/libraries.h"

namespace {

// The set-up step that failed, as the exit-status table names it.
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
        EXIT_IOPRIO = 211,
        EXIT_TIMERSLACK = 212,
        EXIT_SECUREBITS = 213,
        EXIT_SETSCHEDULER = 214,
        EXIT_CPUAFFINITY = 215,
        EXIT_GROUP = 216,
        EXIT_USER = 217,
        EXIT_CAPABILITIES = 218,
        EXIT_STDERR = 222,
        EXIT_NETWORK = 225,
        EXIT_NAMESPACE = 226,
        EXIT_NO_NEW_PRIVILEGES = 227,
        EXIT_SECCOMP = 228,
        EXIT_PERSONALITY = 230,
        EXIT_ADDRESS_FAMILIES = 232,
        EXIT_KEYRING = 237,
        EXIT_NUMA_POLICY = 242,
        EXIT_CREDENTIALS = 243,
        EXIT_BPF = 244,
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
                free(shared.id);
                free(shared.tmp_dir);
                free(shared.var_tmp_dir);
                safe_close_pair(shared.netns_storage_socket);
                safe_close_pair(shared.ipcns_storage_socket);
                free(runtime.ephemeral_copy);
                safe_close_pair(runtime.ephemeral_storage_socket);
                dynamic_creds_done(&dynamic_creds);
        }
        Invocation(const Invocation &) = delete;
        Invocation &operator=(const Invocation &) = delete;

        size_t n_fds() const { return params.n_socket_fds + params.n_storage_fds + params.n_extra_fds; }
};

struct Arguments {
        int serialization_fd = -EBADF;
};

int parse_argv(int argc, char *argv[], Arguments *args) {
        enum { ARG_DESERIALIZE = 0x100, ARG_LOG_LEVEL, ARG_LOG_TARGET };
        static const option options[] = {
                {"deserialize", required_argument, nullptr, ARG_DESERIALIZE},
                {"log-level", required_argument, nullptr, ARG_LOG_LEVEL},
                {"log-target", required_argument, nullptr, ARG_LOG_TARGET},
                {},
        };

        int c;
        while ((c = getopt_long(argc, argv, "", options, nullptr)) >= 0)
                switch (c) {
                case ARG_DESERIALIZE: {
                        int fd;
                        if (int r = safe_atoi(optarg, &fd); r < 0 || fd < 3)
                                return log_error_errno(r < 0 ? r : -EINVAL, "Invalid serialization fd: %s", optarg);
                        args->serialization_fd = fd;
                        break;
                }
                case ARG_LOG_LEVEL:
                        if (int r = log_set_max_level_from_string(optarg); r < 0)
                                return log_error_errno(r, "Failed to parse log level \"%s\": %m", optarg);
                        break;
                case ARG_LOG_TARGET:
                        if (int r = log_set_target_from_string(optarg); r < 0)
                                return log_error_errno(r, "Failed to parse log target \"%s\": %m", optarg);
                        break;
                default:
                        return -EINVAL;
                }

        if (args->serialization_fd < 0 || optind != argc)
                return log_error_errno(-EINVAL, "Usage: %s --deserialize FD [--log-level LEVEL] [--log-target TARGET]",
                                       program_invocation_short_name);
        return 0;
}

// Reads the stream; every inherited descriptor it does not name is closed.
int read_invocation(int serialization_fd, Invocation *inv) {
        OwnedFDSet fds;
        if (int r = fdset_new_fill(/* filter_cloexec= */ -1, fds.put()); r < 0)
                return log_error_errno(r, "Failed to collect inherited descriptors: %m");
        if (int r = fdset_remove(fds.get(), serialization_fd); r < 0)
                return log_error_errno(r, "Serialization fd %i was not inherited: %m", serialization_fd);

        OwnedFile f{fdopen(serialization_fd, "r")};
        if (!f) {
                safe_close(serialization_fd);
                return log_error_errno(-errno, "Failed to open serialization stream: %m");
        }
        if (int r = exec_deserialize_invocation(f.get(), fds.get(), &inv->context, &inv->command, &inv->params,
                                                &inv->runtime, &inv->cgroup);
            r < 0)
                return log_error_errno(r, "Failed to deserialize invocation: %m");
        return 0;
}

// Only the parameters decide the command's environment: the executor's own may be the manager's,
// with its supervisor's notification socket and descriptors in it.
int build_environment(const Invocation &inv, const char *creds_dir, char ***ret) {
        const ExecParameters &p = inv.params;
        OwnedStrv ours;

        if (size_t n = inv.n_fds(); n > 0) {
                if (strv_extendf(inout(ours), "LISTEN_PID=%i", getpid()) < 0 ||
                    strv_extendf(inout(ours), "LISTEN_FDS=%zu", n) < 0)
                        return -ENOMEM;
                if (!strv_isempty(p.fd_names)) {
                        OwnedStr names{strv_join(p.fd_names, ":")};
                        if (!names || strv_consume(inout(ours), strjoin("LISTEN_FDNAMES=", names.get())) < 0)
                                return -ENOMEM;
                }
        }
        if (p.notify_socket && strv_consume(inout(ours), strjoin("NOTIFY_SOCKET=", p.notify_socket)) < 0)
                return -ENOMEM;
        if (!vx_id128_is_null(p.invocation_id) &&
            strv_consume(inout(ours), strjoin("INVOCATION_ID=", p.invocation_id_string)) < 0)
                return -ENOMEM;
        if (creds_dir && strv_consume(inout(ours), strjoin("CREDENTIALS_DIRECTORY=", creds_dir)) < 0)
                return -ENOMEM;

        char **env = strv_env_merge(p.environment, inv.context.environment, p.files_env, ours.get());
        if (!env)
                return -ENOMEM;
        *ret = env;
        return 0;
}

// A close-on-exec copy of fd numbered min or above; the original is closed.
int move_above(int fd, int min) {
        if (fd < 0)
                return fd;
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, min);
        if (copy < 0)
                return -errno;
        safe_close(fd);
        return copy;
}

int open_file(const char *path, int flags) {
        if (!path)
                return -EINVAL;
        int fd = open(path, flags | O_CLOEXEC | O_NOCTTY, 0644);
        return fd < 0 ? -errno : fd;
}

int stdin_source(const Invocation &inv) {
        const ExecParameters &p = inv.params;
        if (p.stdin_fd >= 0)
                return fcntl(p.stdin_fd, F_DUPFD_CLOEXEC, 3);
        switch (inv.context.std_input) {
        case EXEC_INPUT_FILE:
                return open_file(inv.context.stdio_file[STDIN_FILENO], O_RDONLY);
        case EXEC_INPUT_DATA:
                return acquire_data_fd_full(inv.context.stdin_data, inv.context.stdin_data_size, AcquireDataFdFlags(0));
        default:
                // Terminals come with their own set-up; until then they read nothing.
                return open_file("/dev/null", O_RDONLY);
        }
}

// in is the descriptor chosen for standard input, out the one for output when fd is 2.
int output_source(const Invocation &inv, int fd, int in, int out) {
        const ExecParameters &p = inv.params;
        const int given = fd == STDOUT_FILENO ? p.stdout_fd : p.stderr_fd;
        if (given >= 0)
                return fcntl(given, F_DUPFD_CLOEXEC, 3);

        ExecOutput o = fd == STDOUT_FILENO ? inv.context.std_output : inv.context.std_error;
        switch (o) {
        case EXEC_OUTPUT_INHERIT:
                return fcntl(fd == STDOUT_FILENO ? in : out, F_DUPFD_CLOEXEC, 3);
        case EXEC_OUTPUT_NULL:
                return open_file("/dev/null", O_WRONLY);
        case EXEC_OUTPUT_FILE:
                return open_file(inv.context.stdio_file[fd], O_WRONLY | O_CREAT);
        case EXEC_OUTPUT_FILE_APPEND:
                return open_file(inv.context.stdio_file[fd], O_WRONLY | O_CREAT | O_APPEND);
        case EXEC_OUTPUT_FILE_TRUNCATE:
                return open_file(inv.context.stdio_file[fd], O_WRONLY | O_CREAT | O_TRUNC);
        default:
                // The log and terminal streams come with their own set-up; until then the command
                // writes where the executor does.
                return fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
}

// Standard input and output from the settings, the passed descriptors as 3, 4, … and nothing else
// without close-on-exec. Returns 0 or the exit status of the failed step.
// A dynamic user's storage descriptor, or NULL.
int *dynamic_storage(DynamicUser *d, int i) {
        return d ? &d->storage_socket[i] : nullptr;
}

int setup_descriptors(Invocation &inv) {
        ExecParameters &p = inv.params;
        const size_t n = inv.n_fds();
        const int base = static_cast<int>(3 + n);

        // The log's own descriptor (the kernel log, a socket) could sit where a passed one goes, and
        // standard error changes: it is opened again once everything is in place.
        log_close();

        // Out of the way of the numbers the passed descriptors take.
        ExecSharedRuntime &s = inv.shared;
        for (int *fd : {&p.user_lookup_fd, &p.handoff_timestamp_fd, &p.stdin_fd, &p.stdout_fd, &p.stderr_fd, &p.exec_fd,
                        &p.bpf_outer_map_fd, &s.netns_storage_socket[0], &s.netns_storage_socket[1],
                        &s.ipcns_storage_socket[0], &s.ipcns_storage_socket[1],
                        &inv.runtime.ephemeral_storage_socket[0], &inv.runtime.ephemeral_storage_socket[1],
                        dynamic_storage(inv.dynamic_creds.user, 0), dynamic_storage(inv.dynamic_creds.user, 1),
                        dynamic_storage(inv.dynamic_creds.group, 0), dynamic_storage(inv.dynamic_creds.group, 1)}) {
                if (!fd)
                        continue;
                if (*fd < 0)
                        continue;
                if ((*fd = move_above(*fd, base)) < 0)
                        return log_error_errno(*fd, "Failed to move descriptor: %m"), EXIT_FDS;
        }
        for (size_t i = 0; i < n; i++)
                if ((p.fds[i] = move_above(p.fds[i], base)) < 0)
                        return log_error_errno(p.fds[i], "Failed to move passed descriptor: %m"), EXIT_FDS;

        int in = move_above(stdin_source(inv), base);
        if (in < 0)
                return log_error_errno(in, "Failed to set up standard input: %m"), EXIT_STDIN;
        int out = move_above(output_source(inv, STDOUT_FILENO, in, -EBADF), base);
        if (out < 0) {
                safe_close(in);
                return log_error_errno(out, "Failed to set up standard output: %m"), EXIT_STDOUT;
        }
        int err = move_above(output_source(inv, STDERR_FILENO, in, out), base);
        if (err < 0) {
                safe_close(in);
                safe_close(out);
                return log_error_errno(err, "Failed to set up standard error: %m"), EXIT_STDERR;
        }
        if (int r = rearrange_stdio(in, out, err); r < 0)
                return log_error_errno(r, "Failed to set up standard streams: %m"), EXIT_STDIN;

        if (n > 0) {
                if (int r = pack_fds(p.fds, n); r < 0)
                        return log_error_errno(r, "Failed to renumber passed descriptors: %m"), EXIT_FDS;
                for (size_t i = 0; i < n; i++)
                        if (int r = fd_cloexec(p.fds[i], false); r < 0)
                                return log_error_errno(r, "Failed to pass descriptor: %m"), EXIT_FDS;
        }
        log_open();
        return 0;
}

struct Identity {
        uid_t uid = UID_INVALID;
        gid_t gid = GID_INVALID;
        const char *home = nullptr;
};

// The unit's own directories kept across runs: a new allocation takes the UID that owns one of them,
// so that what an earlier run left there stays readable.
int compile_suggested_paths(const Invocation &inv, char ***ret) {
        OwnedStrv paths;
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++) {
                auto type = static_cast<ExecDirectoryType>(t);
                // Runtime directories go with the run, kept or not.
                if (type == EXEC_DIRECTORY_RUNTIME || !exec_directory_is_private(&inv.context, type))
                        continue;
                const char *prefix = inv.params.prefix[type];
                if (!prefix)
                        continue;
                const ExecDirectory &d = inv.context.directories[type];
                for (size_t i = 0; i < d.n_items; i++)
                        if (strv_consume(inout(paths), path_join(prefix, "private", d.items[i].path)) < 0)
                                return -ENOMEM;
        }
        *ret = paths.release();
        return 0;
}

int resolve_identity(Invocation &inv, Identity *id) {
        const ExecContext &c = inv.context;
        DynamicCreds &dc = inv.dynamic_creds;
        if (c.dynamic_user && (dc.user || dc.group)) {
                OwnedStrv suggested;
                if (compile_suggested_paths(inv, suggested.put()) < 0)
                        return log_oom(), EXIT_MEMORY;
                // The manager and every process of the unit share the allocation; the first one makes it.
                int r = dynamic_creds_realize(&dc, suggested.get(), &id->uid, &id->gid);
                dynamic_creds_close(&dc);
                if (r < 0)
                        return log_error_errno(r, "Failed to update dynamic user credentials: %m"), EXIT_USER;
                return 0;
        }
        if (c.user) {
                const char *name = c.user;
                if (int r = get_user_creds(&name, &id->uid, &id->gid, &id->home, nullptr, USER_CREDS_CLEAN); r < 0)
                        return log_error_errno(r, "Failed to determine user credentials: %m"), EXIT_USER;
        }
        if (c.group) {
                const char *name = c.group;
                if (int r = get_group_creds(&name, &id->gid, static_cast<UserCredsFlags>(0)); r < 0)
                        return log_error_errno(r, "Failed to determine group credentials: %m"), EXIT_GROUP;
        }
        return 0;
}

// The manager takes references on the IDs the unit's processes run as.
void send_user_lookup(const ExecParameters &p, const Identity &id) {
        // Without User=, Group= or a dynamic user nothing was resolved, and the manager would only
        // warn about the empty pair.
        if (p.user_lookup_fd < 0 || !p.unit_id || (!uid_is_valid(id.uid) && !gid_is_valid(id.gid)))
                return;
        size_t l = strnlen(p.unit_id, 256);
        std::vector<char> msg(8 + l);
        uint32_t ids[2] = {id.uid, id.gid};
        memcpy(msg.data(), ids, sizeof(ids));
        memcpy(msg.data() + 8, p.unit_id, l);
        if (send(p.user_lookup_fd, msg.data(), msg.size(), MSG_NOSIGNAL) < 0)
                log_debug_errno(-errno, "Failed to send user lookup message, ignoring: %m");
}

// The stamp of the moment the command takes over, with our credentials so the manager knows whose.
void send_handoff_timestamp(const ExecParameters &p) {
        if (p.handoff_timestamp_fd < 0)
                return;
        DualTimestamp now;
        dual_timestamp_now(&now);
        usec_t stamp[2] = {now.realtime, now.monotonic};
        iovec iov = {.iov_base = stamp, .iov_len = sizeof(stamp)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
        msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof(control)};
        cmsghdr *cmsg = CMSG_FIRSTHDR(&mh);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_CREDENTIALS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(ucred));
        ucred cred = {.pid = getpid(), .uid = getuid(), .gid = getgid()};
        memcpy(CMSG_DATA(cmsg), &cred, sizeof(cred));
        if (sendmsg(p.handoff_timestamp_fd, &mh, MSG_NOSIGNAL) < 0)
                log_debug_errno(-errno, "Failed to send hand-off timestamp, ignoring: %m");
}

int change_directory(const Invocation &inv, const Identity &id) {
        const ExecContext &c = inv.context;
        const char *wd = c.working_directory_home                                    ? id.home
                         : c.working_directory                                       ? c.working_directory
                         : inv.params.runtime_scope == RUNTIME_SCOPE_USER && id.home ? id.home
                                                                                     : "/";
        if (!wd) {
                if (c.working_directory_missing_ok)
                        return 0;
                return log_error_errno(-ENOENT, "No home directory to change to."), EXIT_CHDIR;
        }
        if (chdir(wd) < 0 && !c.working_directory_missing_ok)
                return log_error_errno(-errno, "Failed to change directory to %s: %m", wd), EXIT_CHDIR;
        return 0;
}

constexpr int IOPRIO_WHO_PROCESS = 1;

int write_proc_self(const char *name, const char *fmt, uint64_t v) {
        char path[64], text[32];
        (void) snprintf(path, sizeof path, "/proc/self/%s", name);
        (void) snprintf(text, sizeof text, fmt, v);
        return write_string_file(path, text, WRITE_STRING_FILE_UNBUFFERED);
}

// The process attributes that are set while the executor still runs with the manager's rights.
int apply_process_attributes(const ExecContext &c) {
        int r;
        umask(c.umask);
        if (c.nice_set && setpriority(PRIO_PROCESS, 0, c.nice) < 0)
                return log_error_errno(-errno, "Failed to set up process scheduling priority (nice level): %m"),
                       EXIT_NICE;
        if (c.oom_score_adjust_set &&
            (r = write_proc_self("oom_score_adj", "%" PRIu64, static_cast<uint64_t>(c.oom_score_adjust))) < 0)
                return log_error_errno(r, "Failed to adjust OOM setting: %m"), EXIT_OOM_ADJUST;
        if (c.coredump_filter_set && (r = write_proc_self("coredump_filter", "0x%" PRIx64, c.coredump_filter)) < 0)
                log_debug_errno(r, "Failed to adjust coredump_filter, ignoring: %m");
        if (c.ioprio_set && syscall(__NR_ioprio_set, IOPRIO_WHO_PROCESS, 0, c.ioprio) < 0)
                return log_error_errno(-errno, "Failed to set up IO scheduling priority: %m"), EXIT_IOPRIO;
        if (c.cpu_sched_set) {
                sched_param param = {.sched_priority = c.cpu_sched_priority};
                if (sched_setscheduler(0, c.cpu_sched_policy | (c.cpu_sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0),
                                       &param) < 0)
                        return log_error_errno(-errno, "Failed to set up CPU scheduling: %m"), EXIT_SETSCHEDULER;
        }
        if (c.cpu_set.set && sched_setaffinity(0, c.cpu_set.allocated, c.cpu_set.set) < 0)
                return log_error_errno(-errno, "Failed to set up CPU affinity: %m"), EXIT_CPUAFFINITY;
        if (numa_policy_is_valid(&c.numa_policy) && (r = apply_numa_policy(&c.numa_policy)) < 0) {
                if (ERRNO_IS_NOT_SUPPORTED(r))
                        log_debug_errno(r, "NUMA support not available, ignoring.");
                else
                        return log_error_errno(r, "Failed to set NUMA memory policy: %m"), EXIT_NUMA_POLICY;
        }
        if (c.timer_slack_nsec != UINT64_MAX && prctl(PR_SET_TIMERSLACK, c.timer_slack_nsec) < 0)
                return log_error_errno(-errno, "Failed to set up timer slack: %m"), EXIT_TIMERSLACK;
        int which = -1;
        if ((r = setrlimit_closest_all(const_cast<struct rlimit *const *>(c.rlimit), &which)) < 0)
                return log_error_errno(r, "Failed to adjust resource limit RLIMIT_%s: %m", rlimit_to_string(which)),
                       EXIT_LIMITS;
        if (c.keyring_mode != EXEC_KEYRING_INHERIT) {
                // A session keyring of the unit's own; "shared" also reaches the user's keyring from it.
                if (syscall(__NR_keyctl, KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) < 0 && !ERRNO_IS_NOT_SUPPORTED(errno))
                        return log_error_errno(-errno, "Failed to set up kernel keyring: %m"), EXIT_KEYRING;
                if (c.keyring_mode == EXEC_KEYRING_SHARED &&
                    syscall(__NR_keyctl, KEYCTL_LINK, KEY_SPEC_USER_KEYRING, KEY_SPEC_SESSION_KEYRING, 0, 0) < 0)
                        log_debug_errno(-errno, "Failed to link user keyring into session keyring, ignoring: %m");
        }
        // The spawn blocked every signal for this set-up, and a signal the manager ignores stays ignored
        // across exec: the command starts with nothing blocked and every handler at its default.
        if (int k = reset_all_signal_handlers(); k < 0)
                return log_error_errno(k, "Failed to reset signal handlers: %m"), EXIT_SIGNAL_MASK;
        if (int k = reset_signal_mask(); k < 0)
                return log_error_errno(k, "Failed to reset signal mask: %m"), EXIT_SIGNAL_MASK;
        if (signal(SIGPIPE, c.ignore_sigpipe ? SIG_IGN : SIG_DFL) == SIG_ERR)
                return log_error_errno(-errno, "Failed to set up SIGPIPE handling: %m"), EXIT_SIGNAL_MASK;
        if (c.secure_bits != 0 && prctl(PR_SET_SECUREBITS, c.secure_bits) < 0)
                return log_error_errno(-errno, "Failed to set process secure bits: %m"), EXIT_SECUREBITS;
        if (c.capability_bounding_set != UINT64_MAX &&
            (r = capability_bounding_set_drop(c.capability_bounding_set, false)) < 0)
                return log_error_errno(r, "Failed to drop capabilities: %m"), EXIT_CAPABILITIES;
        return 0;
}

bool context_has_seccomp(const ExecContext &c) {
        return !hashmap_isempty(c.syscall_filter) || c.syscall_allow_list || !hashmap_isempty(c.syscall_log) ||
               c.syscall_log_allow_list || !set_isempty(c.syscall_archs) || !set_isempty(c.address_families) ||
               c.address_families_allow_list || c.restrict_namespaces != ULONG_MAX || c.lock_personality;
}

uint32_t errno_action(int e) {
        return e == SECCOMP_ERROR_NUMBER_KILL ? scmp_act_kill_process() : SCMP_ACT_ERRNO(static_cast<uint32_t>(e));
}

// Privilege and kernel-interface restrictions, after the identity switch; the system call filter is
// the last step before the exec, so that nothing of our own set-up runs into it.
int apply_restrictions(const ExecContext &c) {
        int r;
        if (c.capability_ambient_set != 0 && (r = capability_ambient_set_apply(c.capability_ambient_set, true)) < 0)
                return log_error_errno(r, "Failed to apply ambient capabilities: %m"), EXIT_CAPABILITIES;
        if (c.personality != PERSONALITY_INVALID && (r = safe_personality(c.personality)) < 0)
                return log_error_errno(r, "Failed to set up execution domain (personality): %m"), EXIT_PERSONALITY;
        // Filters need either the right to install them or no way back to more privileges.
        bool nnp = c.no_new_privileges || (context_has_seccomp(c) && have_effective_cap(CAP_SYS_ADMIN) <= 0);
        if (nnp && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
                return log_error_errno(-errno, "Failed to disable new privileges: %m"), EXIT_NO_NEW_PRIVILEGES;
        if (!set_isempty(c.syscall_archs) && (r = seccomp_restrict_archs(c.syscall_archs)) < 0)
                return log_error_errno(r, "Failed to restrict system call architectures: %m"), EXIT_SECCOMP;
        if ((!set_isempty(c.address_families) || c.address_families_allow_list) &&
            (r = seccomp_restrict_address_families(c.address_families, c.address_families_allow_list)) < 0)
                return log_error_errno(r, "Failed to restrict address families: %m"), EXIT_ADDRESS_FAMILIES;
        if (c.restrict_namespaces != ULONG_MAX && (r = seccomp_restrict_namespaces(c.restrict_namespaces)) < 0)
                return log_error_errno(r, "Failed to restrict namespace access: %m"), EXIT_SECCOMP;
        if (c.lock_personality) {
                unsigned long p = c.personality;
                if (p == PERSONALITY_INVALID && (r = opinionated_personality(&p)) < 0)
                        return log_error_errno(r, "Failed to determine personality: %m"), EXIT_SECCOMP;
                if ((r = seccomp_lock_personality(p)) < 0)
                        return log_error_errno(r, "Failed to lock personality: %m"), EXIT_SECCOMP;
        }
        if (!hashmap_isempty(c.syscall_log) || c.syscall_log_allow_list) {
                r = c.syscall_log_allow_list
                            ? seccomp_load_syscall_filter_set_raw(SCMP_ACT_LOG, c.syscall_log, SCMP_ACT_ALLOW, false)
                            : seccomp_load_syscall_filter_set_raw(SCMP_ACT_ALLOW, c.syscall_log, SCMP_ACT_LOG, false);
                if (r < 0)
                        return log_error_errno(r, "Failed to install system call log filter: %m"), EXIT_SECCOMP;
        }
        if (!hashmap_isempty(c.syscall_filter) || c.syscall_allow_list) {
                r = c.syscall_allow_list ? seccomp_load_syscall_filter_set_raw(errno_action(c.syscall_errno),
                                                                               c.syscall_filter, SCMP_ACT_ALLOW, false)
                                         : seccomp_load_syscall_filter_set_raw(SCMP_ACT_ALLOW, c.syscall_filter,
                                                                               errno_action(c.syscall_errno), false);
                if (r < 0)
                        return log_error_errno(r, "Failed to install system call filter: %m"), EXIT_SECCOMP;
        }
        return 0;
}

// Joins or makes the unit's shared network and IPC namespaces: a configured path is stored first, so
// that the first process of the runtime takes that one.
int setup_shared_namespace(int storage[2], const char *path, unsigned long nsflag) {
        if (storage[0] < 0 || storage[1] < 0) {
                if (unshare(static_cast<int>(nsflag)) < 0)
                        return -errno;
                if (nsflag == CLONE_NEWNET)
                        (void) loopback_setup();
                return 1;
        }
        if (path)
                if (int r = open_shareable_ns_path(storage, path, nsflag); r < 0)
                        return r;
        return setup_shareable_ns(storage, nsflag);
}

// The unit's own directories of its mount namespace: the stream carries none of them, they follow from
// the unit's name and the manager's runtime directory.
struct UnitNamespacePaths {
        OwnedStr propagate;         // where the manager mounts into the running unit (system manager)
        OwnedStr private_namespace; // the staging area of extensions and of a disconnected /tmp
        const char *notify_socket = nullptr;
};

int unit_namespace_paths(const ExecParameters &p, UnitNamespacePaths *ret) {
        if (!p.unit_id)
                return 0;
        // Only the system manager mounts into running units and removes the directory again.
        if (p.runtime_scope == RUNTIME_SCOPE_SYSTEM) {
                ret->propagate.reset(path_join("/run/vexmora/propagate", p.unit_id));
                if (!ret->propagate)
                        return -ENOMEM;
        }
        if (const char *runtime = p.prefix[EXEC_DIRECTORY_RUNTIME]) {
                ret->private_namespace.reset(path_join(runtime, "vexmora/unit-private", p.unit_id));
                if (!ret->private_namespace)
                        return -ENOMEM;
        }
        // An abstract socket needs no path in the namespace.
        if (p.notify_socket && path_is_absolute(p.notify_socket))
                ret->notify_socket = p.notify_socket;
        return 0;
}

// The root image's verity data: what the unit sets, completed from the image's side files.
int root_image_verity(const ExecContext &c, VeritySettings *v) {
        if (c.root_hash) {
                if (!(v->root_hash = memdup(c.root_hash, c.root_hash_size)))
                        return -ENOMEM;
                v->root_hash_size = c.root_hash_size;
        }
        if (c.root_hash_sig) {
                if (!(v->root_hash_sig = memdup(c.root_hash_sig, c.root_hash_sig_size)))
                        return -ENOMEM;
                v->root_hash_sig_size = c.root_hash_sig_size;
        }
        if (c.root_verity && !(v->data_path = strdup(c.root_verity)))
                return -ENOMEM;
        int r = verity_settings_load(v, c.root_image, c.root_hash_path, c.root_hash_sig_path);
        return r < 0 ? r : 0;
}

int setup_namespaces(Invocation &inv, const char *creds_dir) {
        const ExecContext &c = inv.context;
        ExecSharedRuntime &s = inv.shared;

        if (exec_needs_network_namespace(&c))
                if (int r = setup_shared_namespace(s.netns_storage_socket, c.network_namespace_path, CLONE_NEWNET);
                    r < 0)
                        return log_error_errno(r, "Failed to set up network namespacing: %m"), EXIT_NETWORK;
        if (exec_needs_ipc_namespace(&c))
                if (int r = setup_shared_namespace(s.ipcns_storage_socket, c.ipc_namespace_path, CLONE_NEWIPC); r < 0)
                        return log_error_errno(r, "Failed to set up IPC namespacing: %m"), EXIT_NAMESPACE;

        if (!exec_needs_mount_namespace(&c, &inv.params, &inv.runtime))
                return 0;
        // The libraries come from the host, as they would have had they been linked.
        executor_open_libraries();

        bool connected_tmp = c.private_tmp == PRIVATE_TMP_CONNECTED;
        // The runtime holds the outer directories; the unit sees the "tmp" inside each, or the shared
        // empty directory as it is.
        OwnedStr tmp_dir, var_tmp_dir;
        for (auto [dir, out] : {std::pair{s.tmp_dir, &tmp_dir}, std::pair{s.var_tmp_dir, &var_tmp_dir}}) {
                if (!connected_tmp || !dir)
                        continue;
                out->reset(streq(dir, "/run/vexmora/empty") ? strdup(dir) : path_join(dir, "tmp"));
                if (!*out)
                        return log_oom(), EXIT_MEMORY;
        }
        UnitNamespacePaths paths;
        if (int r = unit_namespace_paths(inv.params, &paths); r < 0)
                return log_oom(), EXIT_MEMORY;
        if (!paths.private_namespace && (c.private_tmp == PRIVATE_TMP_DISCONNECTED || c.n_extension_images > 0 ||
                                         !strv_isempty(c.extension_directories)))
                return log_error_errno(-EINVAL, "No runtime directory for the unit's private namespace directory."),
                       EXIT_NAMESPACE;
        bool apply_root = FLAGS_SET(inv.params.flags, EXEC_APPLY_ROOT);
        VeritySettings verity = VERITY_SETTINGS_DEFAULT;
        ScopeGuard release_verity{[&] { verity_settings_done(&verity); }};
        if (apply_root && c.root_image)
                if (int r = root_image_verity(c, &verity); r < 0)
                        return log_error_errno(r, "Failed to load root image verity data: %m"), EXIT_NAMESPACE;
        NamespaceParameters p = {
                .runtime_scope = inv.params.runtime_scope,
                .root_directory = apply_root ? c.root_directory : nullptr,
                .root_image = apply_root ? c.root_image : nullptr,
                .root_image_options = c.root_image_options,
                .root_image_policy = c.root_image_policy,
                .read_write_paths = c.read_write_paths,
                .read_only_paths = c.read_only_paths,
                .inaccessible_paths = c.inaccessible_paths,
                .exec_paths = c.exec_paths,
                .no_exec_paths = c.no_exec_paths,
                .bind_mounts = c.bind_mounts,
                .n_bind_mounts = c.n_bind_mounts,
                .temporary_filesystems = c.temporary_filesystems,
                .n_temporary_filesystems = c.n_temporary_filesystems,
                .mount_images = c.mount_images,
                .n_mount_images = c.n_mount_images,
                .mount_image_policy = c.mount_image_policy,
                .tmp_dir = tmp_dir.get(),
                .var_tmp_dir = var_tmp_dir.get(),
                .creds_path = creds_dir,
                .log_namespace = c.log_namespace,
                .mount_propagation_flag = c.mount_propagation_flag,
                .verity = &verity,
                .extension_images = c.extension_images,
                .n_extension_images = c.n_extension_images,
                .extension_image_policy = c.extension_image_policy,
                .extension_directories = c.extension_directories,
                .propagate_dir = paths.propagate.get(),
                .incoming_dir = paths.propagate ? "/run/vexmora/incoming" : nullptr,
                .private_namespace_dir = paths.private_namespace.get(),
                .notify_socket_path = paths.notify_socket,
                .protect_kernel_tunables = c.protect_kernel_tunables,
                .protect_kernel_modules = c.protect_kernel_modules,
                .protect_kernel_logs = c.protect_kernel_logs,
                .protect_hostname = c.protect_hostname,
                .private_dev = c.private_devices,
                .private_network = exec_needs_network_namespace(&c),
                .private_ipc = exec_needs_ipc_namespace(&c),
                .mount_apivfs = exec_context_get_effective_mount_apivfs(&c),
                .bind_log_sockets = c.bind_log_sockets > 0,
                // Set-user-ID bits and file capabilities do nothing under NoNewPrivileges= already; nosuid
                // mounts would in addition refuse every SELinux transition at the exec.
                .mount_nosuid = c.no_new_privileges && !mac_selinux_use(),
                .protect_control_groups = exec_get_protect_control_groups(&c),
                .protect_home = c.protect_home,
                .protect_system = c.protect_system,
                .protect_proc = c.protect_proc,
                .proc_subset = c.proc_subset,
                .private_tmp = connected_tmp && !s.tmp_dir && !s.var_tmp_dir ? PRIVATE_TMP_NO : c.private_tmp,
                .private_pids = c.private_pids,
        };
        OwnedStr error_path;
        if (int r = setup_namespace(&p, error_path.put()); r < 0) {
                if (error_path)
                        return log_error_errno(r, "Failed to set up mount namespacing: %s: %m", error_path.get()),
                               EXIT_NAMESPACE;
                return log_error_errno(r, "Failed to set up mount namespacing: %m"), EXIT_NAMESPACE;
        }
        return 0;
}

// Fills the unit's entry of the manager's file-system map, before the command can open anything.
int apply_restrict_filesystems(const Invocation &inv) {
        const ExecContext &c = inv.context;
        if (set_isempty(c.restrict_filesystems) && !c.restrict_filesystems_allow_list)
                return 0;
        // Without the map the manager has no LSM program: say so rather than run unrestricted unnoticed.
        if (inv.params.bpf_outer_map_fd < 0 || inv.params.cgroup_id == 0) {
                log_warning("%s: RestrictFileSystems= cannot be enforced: the BPF LSM is not available, ignoring.",
                            inv.params.unit_id ?: "n/a");
                return 0;
        }
        if (int r = bpf_restrict_fs_update(c.restrict_filesystems, inv.params.cgroup_id, inv.params.bpf_outer_map_fd,
                                           c.restrict_filesystems_allow_list);
            r < 0)
                return log_error_errno(r, "Failed to restrict filesystems: %m"), EXIT_BPF;
        return 0;
}

int run(int argc, char *argv[]) {
        log_setup();

        Arguments args;
        if (parse_argv(argc, argv, &args) < 0)
                return EXIT_EXCEPTION;

        // The log is opened again only once the inherited descriptors are sorted out, so that its own
        // descriptor is not taken for one of them.
        log_close();
        Invocation inv;
        int r = read_invocation(args.serialization_fd, &inv);
        log_open();
        if (r < 0)
                return r == -ENOMEM ? EXIT_MEMORY : EXIT_EXCEPTION;
        if (!inv.command.path || strv_isempty(inv.command.argv))
                return log_error_errno(-EINVAL, "No command to execute."), EXIT_EXEC;

        // Where the unit's credentials go, when it has any to be given.
        OwnedStr creds_dir;
        if (inv.params.unit_id &&
            exec_context_get_credential_directory(&inv.context, &inv.params, inv.params.unit_id, creds_dir.put()) < 0)
                return log_oom(), EXIT_MEMORY;

        OwnedStrv env;
        if (build_environment(inv, creds_dir.get(), env.put()) < 0)
                return log_oom(), EXIT_MEMORY;

        // Whatever the stream did not name is gone already; these go at the exec.
        close_many_unset(inv.params.idle_pipe, inv.params.idle_pipe ? 4 : 0);
        inv.params.pidref_transport_fd = safe_close(inv.params.pidref_transport_fd);

        // The terminal is made ready before the process takes it on, and sized once it has it.
        const bool tty = exec_context_may_touch_tty(&inv.context);
        if (tty)
                exec_context_tty_reset(&inv.context, &inv.params);

        if (int status = setup_descriptors(inv); status != 0)
                return status;

        if (tty)
                if (r = exec_context_apply_tty_size(&inv.context, STDIN_FILENO, STDOUT_FILENO, nullptr); r < 0)
                        log_debug_errno(r, "Failed to set up the terminal's size, ignoring: %m");

        if (int status = apply_process_attributes(inv.context); status != 0)
                return status;

        // Identity and credentials are settled in the manager's view of the file system: the lock files
        // of dynamic users and the credential mount live there, and a new mount namespace takes the
        // latter along.
        Identity id;
        if (int status = resolve_identity(inv, &id); status != 0)
                return status;
        send_user_lookup(inv.params, id);
        inv.params.user_lookup_fd = safe_close(inv.params.user_lookup_fd);

        // In the manager's namespace still: the unit's own one shows the finished directory, read-only.
        if (inv.params.unit_id)
                if (r = exec_setup_credentials(&inv.context, &inv.params, inv.params.unit_id, id.uid, id.gid); r < 0)
                        return log_error_errno(r, "Failed to set up credentials: %m"), EXIT_CREDENTIALS;

        if (int status = setup_namespaces(inv, creds_dir.get()); status != 0)
                return status;

        if (FLAGS_SET(inv.params.flags, EXEC_APPLY_PERMISSIONS) && (uid_is_valid(id.uid) || gid_is_valid(id.gid))) {
                // Leaving root clears the permitted set, and an ambient capability can only be raised from
                // it: keep it across the change (the kernel resets the flag at the exec, where the command
                // is left with the ambient set alone).
                if (inv.context.capability_ambient_set != 0 && uid_is_valid(id.uid) && id.uid != 0 &&
                    prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0)
                        return log_error_errno(-errno, "Failed to keep capabilities across the user change: %m"),
                               EXIT_SECUREBITS;
                if (r = fully_set_uid_gid(id.uid, id.gid, nullptr, 0); r < 0)
                        return log_error_errno(r, "Failed to change identity: %m"),
                               uid_is_valid(id.uid) ? EXIT_USER : EXIT_GROUP;
        }

        if (int status = change_directory(inv, id); status != 0)
                return status;

        send_handoff_timestamp(inv.params);
        inv.params.handoff_timestamp_fd = safe_close(inv.params.handoff_timestamp_fd);

        if (int status = apply_restrict_filesystems(inv); status != 0)
                return status;
        if (int status = apply_restrictions(inv.context); status != 0)
                return status;

        // The manager takes the close-on-exec write end closing after a non-zero byte as proof that the
        // command replaced us; a zero byte after a failed execve() keeps it from taking that for a start.
        const uint8_t hot = 1, cold = 0;
        if (inv.params.exec_fd >= 0)
                (void) !write(inv.params.exec_fd, &hot, 1);
        execve(inv.command.path, inv.command.argv, env.get());
        int r_exec = -errno;
        if (inv.params.exec_fd >= 0)
                (void) !write(inv.params.exec_fd, &cold, 1);
        return log_error_errno(r_exec, "Failed to execute %s: %m", inv.command.path), EXIT_EXEC;
}

} // namespace

int main(int argc, char *argv[]) {
        return run(argc, argv);
}

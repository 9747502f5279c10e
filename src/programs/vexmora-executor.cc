// The executor: turns one serialized invocation into the running process of a unit. It reads the
// state stream it was given, sets the process up and executes the command. Each step lives in a file
// of executor/ named for its concern, and run() calls them in the order they must happen.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "alloc-util.h"
#include "exec-credential.h"
#include "exec-serialize.h"
#include "fd-util.h"
#include "fdset.h"
#include "fileio.h"
#include "log.h"
#include "memory-util.h"
#include "parse-util.h"
#include "process-util.h"
#include "strv.h"
#include "executor/command.h"
#include "executor/confirm.h"
#include "executor/directories.h"
#include "executor/environment.h"
#include "executor/identity.h"
#include "executor/invocation.h"
#include "executor/labels.h"
#include "executor/namespaces.h"
#include "executor/open-files.h"
#include "executor/pam.h"
#include "executor/process.h"
#include "executor/reports.h"
#include "executor/sandbox.h"
#include "executor/streams.h"
#include "executor/terminal.h"
#include "executor/utmp.h"

namespace {

using namespace executor;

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
        // The lines are read from memory: a reader of a stream on a descriptor asks at every line's end
        // whether it is a terminal. The stream may hold credentials, which are erased with the copy.
        OwnedSecret<char> text;
        size_t size = 0;
        if (int r = read_full_stream_full(f.get(), nullptr, UINT64_MAX, SIZE_MAX, READ_FULL_FILE_ERASE, text.put(),
                                          &size);
            r < 0)
                return log_error_errno(r, "Failed to read serialization stream: %m");
        f.reset();
        OwnedFile m{fmemopen_unlocked(text.get(), size, "r")};
        if (!m)
                return log_error_errno(-errno, "Failed to open serialization stream: %m");
        if (int r = exec_deserialize_invocation(m.get(), fds.get(), &inv->context, &inv->command, &inv->params,
                                                &inv->runtime, &inv->cgroup);
            r < 0)
                return log_error_errno(r, "Failed to deserialize invocation: %m");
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

        // What the prefixes "+", "!" and "!!" leave of the set-up below.
        const CommandMode mode = settle_command_mode(inv);

        // Whatever the stream did not name is gone already; these go at the exec.
        close_many_unset(inv.params.idle_pipe, inv.params.idle_pipe ? 4 : 0);

        // Asked before anything of the unit's is set up, its terminal included.
        if (int status = 0; !confirm_spawn(inv, &status))
                return status;

        // The terminal is made ready before the process takes it on, and sized once it has it; only by
        // the commands that may take it, never under a main process that holds it already.
        const bool tty = exec_context_may_touch_tty(&inv.context) && (inv.params.flags & EXEC_TTY_STDIN);
        if (tty)
                exec_context_tty_reset(&inv.context, &inv.params);

        if (int status = prepare_passed_descriptors(inv); status != 0)
                return status;
        if (int status = setup_descriptors(inv); status != 0)
                return status;

        if (tty)
                if (r = exec_context_apply_tty_size(&inv.context, STDIN_FILENO, STDOUT_FILENO, nullptr); r < 0)
                        log_debug_errno(r, "Failed to set up the terminal's size, ignoring: %m");

        if (int status = apply_process_attributes(inv.context, mode.sandboxed); status != 0)
                return status;

        // Identity and credentials are settled in the manager's view of the file system: the lock files
        // of dynamic users and the credential mount live there, and a new mount namespace takes the
        // latter along.
        Identity id;
        if (int status = resolve_identity(inv, &id); status != 0)
                return status;
        {
                // The keyring goes with the user the command runs as.
                const bool as_user = mode.setuid && FLAGS_SET(inv.params.flags, EXEC_APPLY_PERMISSIONS);
                if (int status =
                            setup_keyring(inv.context, as_user ? id.uid : UID_INVALID, as_user ? id.gid : GID_INVALID);
                    status != 0)
                        return status;
        }
        if (int status = hand_cgroup_to_user(inv, id); status != 0)
                return status;
        if (int status = hand_terminal_to_user(inv, id.uid); status != 0)
                return status;
        send_user_lookup(inv.params, id);
        inv.params.user_lookup_fd = safe_close(inv.params.user_lookup_fd);

        if (int status = setup_directories(inv, id); status != 0)
                return status;

        // In the manager's namespace still: the unit's own one shows the finished directory, read-only.
        if (inv.params.unit_id)
                if (r = exec_setup_credentials(&inv.context, &inv.params, inv.params.unit_id, id.uid, id.gid); r < 0)
                        return log_error_errno(r, "Failed to set up credentials: %m"), EXIT_CREDENTIALS;

        OwnedStrv env;
        if (build_environment(inv, id, mode.sandboxed, creds_dir.get(), env.put()) < 0)
                return log_oom(), EXIT_MEMORY;

        // The login record and the PAM session are made as root, with the host's files and modules.
        write_utmp_record(inv, id);
        if (int status = open_pam_session(inv, id, inout(env)); status != 0)
                return status;

        // Each step of the confinement leaves a command with the "+" prefix as it is.
        if (int status = setup_namespaces(inv); status != 0)
                return status;
        inv.params.pidref_transport_fd = safe_close(inv.params.pidref_transport_fd);
        // The labels' files are found in the host's /proc; they are set once the root is the unit's.
        SecurityLabels labels;
        if (int status = prepare_security_labels(inv, &labels); status != 0)
                return status;
        if (int status = setup_root(inv, creds_dir.get()); status != 0)
                return status;
        if (int status = apply_security_labels(inv, labels); status != 0)
                return status;
        if (int status = apply_restrict_filesystems(inv); status != 0)
                return status;
        if (int status = setup_private_users(inv, id); status != 0)
                return status;

        // Expanded against the final environment, and found in the file system the command sees.
        PreparedCommand cmd;
        if (int status = prepare_command(inv, env.get(), &cmd); status != 0)
                return status;
        if (int status = apply_selinux_context_from_net(inv, labels, cmd.path.get()); status != 0)
                return status;

        if (int status = switch_identity(inv, id, mode); status != 0)
                return status;

        if (int status = change_directory(inv, id); status != 0)
                return status;

        send_handoff_timestamp(inv.params);
        inv.params.handoff_timestamp_fd = safe_close(inv.params.handoff_timestamp_fd);

        if (int status = apply_restrictions(inv); status != 0)
                return status;

        // The manager takes the close-on-exec write end closing after a non-zero byte as proof that the
        // command replaced us; a zero byte after a failed execve() keeps it from taking that for a start.
        const uint8_t hot = 1, cold = 0;
        if (inv.params.exec_fd >= 0)
                (void) !write(inv.params.exec_fd, &hot, 1);
        execve(cmd.path.get(), cmd.argv.get(), env.get());
        int r_exec = -errno;
        if (inv.params.exec_fd >= 0)
                (void) !write(inv.params.exec_fd, &cold, 1);
        return log_error_errno(r_exec, "Failed to execute %s: %m", cmd.path.get()), EXIT_EXEC;
}
} // namespace

int main(int argc, char *argv[]) {
        // The manager's spawn ran us at a real-time priority until our exec; from here on we run as the
        // manager does, as does everything the unit's settings start from.
        if (int r = spawn_boost_drop(); r < 0) {
                log_error_errno(r, "Failed to leave the spawn's real-time priority: %m");
                return EXIT_EXCEPTION;
        }
        return run(argc, argv);
}

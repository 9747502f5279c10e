// The unit's namespaces, in the order they are made: its own PID namespace (a fork), the UTS, cgroup,
// network and IPC namespaces; then its root: the ephemeral copy, the mount namespace or a change of
// root; and, after everything that needs the host's privileges, its user namespace.
#include "namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "alloc-util.h"
#include "btrfs-util.h"
#include "capability-util.h"
#include "copy-file.h"
#include "directories.h"
#include "environment.h"
#include "fileio.h"
#include "libraries.h"
#include "lock-util.h"
#include "log.h"
#include "loopback-setup.h"
#include "namespace-util.h"
#include "namespace.h"
#include "path-util.h"
#include "pidref.h"
#include "process-util.h"
#include "sandbox.h"
#include "selinux-util.h"
#include "socket-util.h"
#include "string-util.h"
#include "strv.h"
#include "verity-settings.h"

namespace executor {
namespace {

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

// The manager takes the child for the unit's process when the parent reports it, and the child is
// the manager's once the parent is gone (the manager reaps orphans). The child waits for that, so
// that nothing it reports arrives before the manager knows it.
int enter_pid_namespace(Invocation &inv) {
        int transport = inv.params.pidref_transport_fd;
        if (transport < 0)
                return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                       "PrivatePIDs= cannot be enforced: the manager takes no process over from "
                                       "this unit."),
                       EXIT_NAMESPACE;
        if (!ns_type_supported(NAMESPACE_PID))
                return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                       "PrivatePIDs= cannot be enforced: the kernel offers no PID namespaces."),
                       EXIT_NAMESPACE;
        // A PAM session lasts as long as the process that opened it, which ends at the hand-over.
        if (inv.context.pam_name)
                return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                       "PrivatePIDs= cannot be combined with PAMName=: the session would end when "
                                       "the process is handed over."),
                       EXIT_NAMESPACE;
        int gate[2];
        if (pipe2(gate, O_CLOEXEC) < 0)
                return log_error_errno(-errno, "Failed to create pipe: %m"), EXIT_NAMESPACE;
        OwnedFd gate_read{gate[0]}, gate_write{gate[1]};

        PidRef child = PIDREF_NULL;
        PidRefGuard release_child{&child};
        int r = pidref_safe_fork_full(nullptr, nullptr, nullptr, 0,
                                      static_cast<ForkFlags>(FORK_NEW_PIDNS | FORK_KEEP_NOTIFY_SOCKET), &child);
        if (r < 0)
                return log_error_errno(r, "Failed to fork into a new PID namespace for PrivatePIDs=: %m"),
                       EXIT_NAMESPACE;
        if (r == 0) {
                gate_write.reset();
                char c;
                while (read(gate_read.get(), &c, 1) < 0 && errno == EINTR)
                        ;
                return 0;
        }

        pid_t pid = child.pid;
        iovec iov = {.iov_base = &pid, .iov_len = sizeof(pid)};
        if (ssize_t n = send_one_fd_iov_sa(transport, child.fd, &iov, 1, nullptr, 0, MSG_NOSIGNAL); n < 0) {
                (void) pidref_kill(&child, SIGKILL);
                return log_error_errno(static_cast<int>(n),
                                       "Failed to hand the process of the new PID namespace to the manager: %m"),
                       EXIT_NAMESPACE;
        }
        _exit(EXIT_SUCCESS);
}

// ProtectControlGroups=private and strict need cgroup namespaces on a unified tree; elsewhere the
// setting falls back to no and yes.
int setup_cgroup_namespace(const ExecContext &c) {
        ProtectControlGroups effective = exec_get_protect_control_groups(&c);
        if (effective != c.protect_control_groups)
                log_notice("ProtectControlGroups=%s needs cgroup namespaces on a unified cgroup hierarchy, which "
                           "this system does not offer: using ProtectControlGroups=%s.",
                           protect_control_groups_to_string(c.protect_control_groups),
                           protect_control_groups_to_string(effective));
        if (!exec_needs_cgroup_namespace(&c))
                return 0;
        // The namespace's root is the cgroup the executor was started in, the unit's own.
        if (unshare(CLONE_NEWCGROUP) < 0)
                return log_error_errno(-errno, "Failed to set up cgroup namespacing for ProtectControlGroups=%s: %m",
                                       protect_control_groups_to_string(effective)),
                       EXIT_NAMESPACE;
        return 0;
}

// Makes the runtime's throw-away copy of the root directory or image, unless another process of the
// runtime made it already: the storage pair then holds the copy's descriptor.
int make_ephemeral_copy(ExecRuntime &rt, const char *root_directory, const char *root_image) {
        int *storage = rt.ephemeral_storage_socket;
        if (!rt.ephemeral_copy || storage[0] < 0 || storage[1] < 0)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "RootEphemeral= set, but the unit has no place for "
                                                                "its ephemeral copy."),
                       EXIT_NAMESPACE;
        if (int r = posix_lock(storage[0], LOCK_EX); r < 0)
                return log_error_errno(r, "Failed to lock the ephemeral copy: %m"), EXIT_NAMESPACE;
        ScopeGuard unlock{[&] { (void) posix_lock(storage[0], LOCK_UN); }};

        int fd = receive_one_fd(storage[0], MSG_PEEK | MSG_DONTWAIT);
        if (OwnedFd made{fd}; made)
                return 0;
        if (fd != -EAGAIN)
                return log_error_errno(fd, "Failed to look for the ephemeral copy: %m"), EXIT_NAMESPACE;

        const char *what = root_image ?: root_directory;
        int r = root_image ? copy_file_at_full(AT_FDCWD, root_image, AT_FDCWD, rt.ephemeral_copy, O_EXCL, 0600, 0, 0,
                                               static_cast<CopyFlags>(COPY_REFLINK | COPY_HOLES), nullptr, nullptr)
                           : btrfs_subvol_snapshot_at_full(
                                     AT_FDCWD, root_directory, AT_FDCWD, rt.ephemeral_copy,
                                     static_cast<SubvolSnapshotFlags>(BTRFS_SNAPSHOT_FALLBACK_COPY |
                                                                      BTRFS_SNAPSHOT_FALLBACK_DIRECTORY |
                                                                      BTRFS_SNAPSHOT_RECURSIVE),
                                     nullptr, nullptr, nullptr);
        if (r < 0)
                return log_error_errno(r, "Failed to copy %s to %s for RootEphemeral=: %m", what, rt.ephemeral_copy),
                       EXIT_NAMESPACE;
        OwnedFd copy{open(rt.ephemeral_copy, O_PATH | O_CLOEXEC | O_NOFOLLOW)};
        if (!copy)
                return log_error_errno(-errno, "Failed to open %s: %m", rt.ephemeral_copy), EXIT_NAMESPACE;
        if (r = send_one_fd(storage[1], copy.get(), MSG_DONTWAIT); r < 0)
                return log_error_errno(r, "Failed to store the ephemeral copy: %m"), EXIT_NAMESPACE;
        return 0;
}

bool is_real_root(const char *root) {
        return !root || empty_or_root(root);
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

// A user manager has the image-mounting service dissect its root image, and that call carries no mount
// options and no verity data: what would be dropped is refused.
int refuse_user_root_image_settings(const ExecContext &c) {
        const struct {
                const char *name;
                bool set;
        } settings[] = {
                {"RootImageOptions=", c.root_image_options != nullptr},
                {"RootHash=", c.root_hash || c.root_hash_path},
                {"RootHashSignature=", c.root_hash_sig || c.root_hash_sig_path},
                {"RootVerity=", c.root_verity != nullptr},
        };
        for (const auto &s : settings)
                if (s.set)
                        return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                               "%s cannot be carried out for the root image of a user manager's unit, "
                                               "refusing.",
                                               s.name),
                               EXIT_NAMESPACE;
        return 0;
}

// The mount namespace of the settings, on the root given (NULL: the host's).
int setup_mount_namespace(Invocation &inv, const char *creds_dir, const char *root_directory, const char *root_image) {
        const ExecContext &c = inv.context;
        ExecSharedRuntime &s = inv.shared;
        bool connected_tmp = c.private_tmp == PRIVATE_TMP_CONNECTED;
        // The runtime holds the outer directories; the unit sees the "tmp" inside each, or the shared
        // empty directory as it is.
        OwnedStr tmp_dir, var_tmp_dir;
        for (auto [dir, out] : {std::pair{s.tmp_dir, &tmp_dir}, std::pair{s.var_tmp_dir, &var_tmp_dir}}) {
                if (!connected_tmp || !dir)
                        continue;
                out->reset(streq(dir, RUN_VEXMORA_EMPTY) ? strdup(dir) : path_join(dir, "tmp"));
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
        if (root_image && inv.params.runtime_scope != RUNTIME_SCOPE_SYSTEM)
                if (int status = refuse_user_root_image_settings(c); status != 0)
                        return status;
        VeritySettings verity = VERITY_SETTINGS_DEFAULT;
        VeritySettingsGuard release_verity{&verity};
        if (root_image)
                if (int r = root_image_verity(c, &verity); r < 0)
                        return log_error_errno(r, "Failed to load root image verity data: %m"), EXIT_NAMESPACE;
        DirectoryMounts dirs;
        if (directory_mounts(inv, &dirs) < 0)
                return log_oom(), EXIT_MEMORY;
        // A read-only cgroup tree keeps the memory pressure file the unit watches writable, for its trigger.
        OwnedStrv read_write{strv_copy(c.read_write_paths)};
        if (!read_write && c.read_write_paths)
                return log_oom(), EXIT_MEMORY;
        if (IN_SET(exec_get_protect_control_groups(&c), PROTECT_CONTROL_GROUPS_YES, PROTECT_CONTROL_GROUPS_STRICT)) {
                OwnedStr pressure;
                int r = memory_pressure_file_seen(inv, /* sandboxed= */ true, /* warn= */ false, pressure.put());
                if (r == -ENOMEM || (r > 0 && strv_consume(inout(read_write), strjoin("-", pressure.get())) < 0))
                        return log_oom(), EXIT_MEMORY;
        }
        NamespaceParameters p = {
                .runtime_scope = inv.params.runtime_scope,
                .root_directory = root_directory,
                .root_image = root_image,
                .root_image_options = c.root_image_options,
                .root_image_policy = c.root_image_policy,
                .read_write_paths = read_write.get(),
                .read_only_paths = c.read_only_paths,
                .inaccessible_paths = c.inaccessible_paths,
                .exec_paths = c.exec_paths,
                .no_exec_paths = c.no_exec_paths,
                .empty_directories = dirs.empty_directories.get(),
                .symlinks = dirs.symlinks.get(),
                .bind_mounts = dirs.binds.data(),
                .n_bind_mounts = dirs.binds.size(),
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
                .bind_log_sockets = exec_context_get_effective_bind_log_sockets(&c),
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

} // namespace

int setup_namespaces(Invocation &inv) {
        const ExecContext &c = inv.context;
        ExecSharedRuntime &s = inv.shared;
        if (!command_is_sandboxed(inv))
                return 0;

        // First, so that every namespace after it is the child's.
        if (c.private_pids != PRIVATE_PIDS_NO)
                if (int status = enter_pid_namespace(inv); status != 0)
                        return status;
        if (c.protect_hostname && unshare(CLONE_NEWUTS) < 0)
                return log_error_errno(-errno, "Failed to set up UTS namespacing for ProtectHostname=: %m"),
                       EXIT_NAMESPACE;
        if (int status = setup_cgroup_namespace(c); status != 0)
                return status;
        if (exec_needs_network_namespace(&c))
                if (int r = setup_shared_namespace(s.netns_storage_socket, c.network_namespace_path, CLONE_NEWNET);
                    r < 0)
                        return log_error_errno(r, "Failed to set up network namespacing: %m"), EXIT_NETWORK;
        if (exec_needs_ipc_namespace(&c))
                if (int r = setup_shared_namespace(s.ipcns_storage_socket, c.ipc_namespace_path, CLONE_NEWIPC); r < 0)
                        return log_error_errno(r, "Failed to set up IPC namespacing: %m"), EXIT_NAMESPACE;
        return 0;
}

int setup_root(Invocation &inv, const char *creds_dir) {
        const ExecContext &c = inv.context;
        if (!command_is_sandboxed(inv))
                return 0;
        bool apply_root = FLAGS_SET(inv.params.flags, EXEC_APPLY_ROOT);
        const char *root_directory = apply_root && !is_real_root(c.root_directory) ? c.root_directory : nullptr;
        const char *root_image = apply_root ? c.root_image : nullptr;
        if (c.root_ephemeral && (root_directory || root_image)) {
                if (int status = make_ephemeral_copy(inv.runtime, root_directory, root_image); status != 0)
                        return status;
                (root_image ? root_image : root_directory) = inv.runtime.ephemeral_copy;
        }

        bool mount_namespace = exec_needs_mount_namespace(&c, &inv.params, &inv.runtime);
        if (!mount_namespace && !root_directory)
                return 0;
        // The libraries come from the host, as they would have had they been linked.
        executor_open_libraries();
        if (mount_namespace)
                return setup_mount_namespace(inv, creds_dir, root_directory, root_image);
        // Nothing to mount: the root directory is entered as it is.
        if (chroot(root_directory) < 0 || chdir("/") < 0)
                return log_error_errno(-errno, "Failed to change root directory to %s: %m", root_directory),
                       EXIT_CHROOT;
        return 0;
}

int setup_private_users(const Invocation &inv, const Identity &id) {
        const ExecContext &c = inv.context;
        if (c.private_users == PRIVATE_USERS_NO || !command_is_sandboxed(inv))
                return 0;
        const char *name = private_users_to_string(c.private_users);
        if (!ns_type_supported(NAMESPACE_USER))
                return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                       "PrivateUsers=%s cannot be enforced: the kernel offers no user namespaces.",
                                       name),
                       EXIT_USER;

        // "self" maps root and the unit's own user and group, "identity" the first 65536 IDs, each to
        // itself; every other ID shows as the overflow ID.
        auto map = [&](unsigned own) {
                if (c.private_users == PRIVATE_USERS_IDENTITY)
                        return std::string("0 0 65536\n");
                std::string m = "0 0 1\n";
                if (own != UINT32_MAX && own != 0)
                        m += std::to_string(own) + " " + std::to_string(own) + " 1\n";
                return m;
        };
        // A new user namespace gives its first process every capability and clears its secure bits:
        // inside it the process is cut back to the bounding set it has here, the unit's own included.
        uint64_t bounding_set = 0;
        for (int cap = 0; cap <= cap_last_cap(); cap++)
                if (prctl(PR_CAPBSET_READ, static_cast<unsigned long>(cap), 0, 0, 0) > 0)
                        bounding_set |= UINT64_C(1) << cap;

        int r;
        if (geteuid() == 0) {
                // The maps are written from this namespace, where we hold CAP_SETUID; the namespace
                // is made by a child and joined.
                r = userns_acquire(map(id.uid).c_str(), map(id.gid).c_str());
                if (r >= 0) {
                        OwnedFd userns{r};
                        r = setns(userns.get(), CLONE_NEWUSER) < 0 ? -errno : 0;
                }
        } else if (c.private_users == PRIVATE_USERS_IDENTITY)
                r = -EPERM;
        else {
                // Without privileges a namespace maps its maker's own IDs alone, and only once it may
                // not change its groups.
                char uid_map[64], gid_map[64];
                (void) snprintf(uid_map, sizeof uid_map, "%u %u 1\n", geteuid(), geteuid());
                (void) snprintf(gid_map, sizeof gid_map, "%u %u 1\n", getegid(), getegid());
                r = unshare(CLONE_NEWUSER) < 0 ? -errno : 0;
                if (r >= 0)
                        r = write_string_file("/proc/self/setgroups", "deny", WRITE_STRING_FILE_UNBUFFERED);
                if (r >= 0)
                        r = write_string_file("/proc/self/uid_map", uid_map, WRITE_STRING_FILE_UNBUFFERED);
                if (r >= 0)
                        r = write_string_file("/proc/self/gid_map", gid_map, WRITE_STRING_FILE_UNBUFFERED);
        }
        if (r < 0)
                return log_error_errno(r, "Failed to set up user namespacing for PrivateUsers=%s: %m", name), EXIT_USER;

        if (c.secure_bits != 0 && prctl(PR_SET_SECUREBITS, c.secure_bits) < 0)
                return log_error_errno(-errno, "Failed to set process secure bits: %m"), EXIT_SECUREBITS;
        if (r = capability_bounding_set_drop(bounding_set, false); r < 0)
                return log_error_errno(r, "Failed to drop capabilities: %m"), EXIT_CAPABILITIES;
        return 0;
}

} // namespace executor

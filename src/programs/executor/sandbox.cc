// Confinement: the shared network and IPC namespaces, the mount namespace, the file-system
// restriction, and the privilege and system-call restrictions.
#include "sandbox.h"

#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>

#include <utility>

#include "alloc-util.h"
#include "bpf-restrict-fs.h"
#include "capability-util.h"
#include "directories.h"
#include "libraries.h"
#include "log.h"
#include "loopback-setup.h"
#include "namespace.h"
#include "path-util.h"
#include "process-util.h"
#include "seccomp-util.h"
#include "selinux-util.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "verity-settings.h"

namespace executor {
namespace {

bool context_has_seccomp(const ExecContext &c) {
        return !hashmap_isempty(c.syscall_filter) || c.syscall_allow_list || !hashmap_isempty(c.syscall_log) ||
               c.syscall_log_allow_list || !set_isempty(c.syscall_archs) || !set_isempty(c.address_families) ||
               c.address_families_allow_list || c.restrict_namespaces != ULONG_MAX || c.lock_personality;
}

uint32_t errno_action(int e) {
        return e == SECCOMP_ERROR_NUMBER_KILL ? scmp_act_kill_process() : SCMP_ACT_ERRNO(static_cast<uint32_t>(e));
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

} // namespace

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
        DirectoryMounts dirs;
        if (directory_mounts(inv, &dirs) < 0)
                return log_oom(), EXIT_MEMORY;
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

} // namespace executor

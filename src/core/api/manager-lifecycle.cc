// The manager's life-cycle, environment and dynamic-user methods: each checks the request and its caller
// and sets the objective; the main loop acts on it and the main program carries it out.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "access-check.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "alloc-util.h"
#include "bus-message.h"
#include "bus-util.h"
#include "cgroup.h"
#include "chase.h"
#include "dynamic-user.h"
#include "env-util.h"
#include "fd-util.h"
#include "format-util.h"
#include "hashmap.h"
#include "initrd-util.h"
#include "log.h"
#include "manager-object.h"
#include "manager.h"
#include "ordered-set.h"
#include "os-util.h"
#include "path-util.h"
#include "pidref.h"
#include "ratelimit.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"
#include "vexmora/vx-bus-creds.h"

namespace {

// Below this much free space a reload or re-execution could fail half-way through its serialization.
constexpr uint64_t kRunSpaceMin = UINT64_C(16) * 1024 * 1024;

// The free bytes of /run/vexmora, or the error of statvfs set on error.
int run_space(uint64_t *ret, vx_bus_error *error) {
        struct statvfs sv;
        if (statvfs("/run/vexmora", &sv) < 0)
                return vx_bus_error_set_errnof(error, errno, "Failed to statvfs(/run/vexmora): %m");
        *ret = static_cast<uint64_t>(sv.f_bfree) * sv.f_bsize;
        return 0;
}

// The shutdown family: the objective of a system manager, refused with text by a user manager.
int shutdown_objective(vx_bus_message *message, Manager *m, ManagerObjective objective, const char *refusal,
                       const char *verb, const char *word, const char *function, vx_bus_error *error) {
        if (!MANAGER_IS_SYSTEM(m))
                return vx_bus_error_set(error, BUS_ERROR_NOT_SUPPORTED, refusal);
        if (int r = mac_selinux_manager_check(message, verb, function, error); r < 0)
                return r;
        log_caller(message, m, word);
        m->objective = objective;
        return vx_bus_reply_method_return(message, nullptr);
}

// Reload and Reexecute share the space rule, the checks and the rate limit: 1 when the request may go
// ahead, 0 when polkit was asked (the call comes again with the answer), or a negative errno.
int reload_or_reexecute_allowed(vx_bus_message *message, Manager *m, const char *refusal, const char *word,
                                const char *warning, const char *limited, const char *function, vx_bus_error *error) {
        if (int r = verify_run_space(refusal, error); r < 0)
                return r;
        if (int r = mac_selinux_manager_check(message, "reload", function, error); r < 0)
                return r;
        int r = bus_verify_reload_daemon_async(m, message, error);
        if (r <= 0)
                return r;
        log_caller(message, m, word);
        if (!ratelimit_below(&m->reload_reexec_ratelimit)) {
                log_warning("%s", warning);
                return vx_bus_error_set(error, BUS_ERROR_LIMITS_EXCEEDED, limited);
        }
        return 1;
}

int check_names_or_assignments(char **l, vx_bus_error *error) {
        if (!strv_env_name_or_assignment_is_valid(l))
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS,
                                        "Invalid environment variable names or assignments");
        return 0;
}

int check_assignments(char **l, vx_bus_error *error) {
        if (!strv_env_is_valid(l))
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS, "Invalid environment assignments");
        return 0;
}

// The common tail of the environment methods: polkit, then the change itself.
int modify_environment(vx_bus_message *message, Manager *m, char **minus, char **plus, vx_bus_error *error) {
        int r = bus_verify_set_environment_async(m, message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;
        if (r = manager_client_environment_modify(m, minus, plus); r < 0)
                return r;
        return vx_bus_reply_method_return(message, nullptr);
}

int refuse_user_manager_dynamic_users(Manager *m, vx_bus_error *error) {
        if (!MANAGER_IS_SYSTEM(m))
                return vx_bus_error_set(error, BUS_ERROR_NOT_SUPPORTED,
                                        "Dynamic users are only supported in the system instance.");
        return 0;
}

// A checked copy of a non-empty new root for SoftReboot and SwitchRoot, simplified; text_invalid and
// text_relative take the path where they have a "%s".
int new_root_copy(const char *root, const char *text_invalid, const char *text_relative, char **ret,
                  vx_bus_error *error) {
        if (!path_is_valid_full(root, /* accept_dot_dot= */ true))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, text_invalid, root);
        if (!path_is_absolute(root))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, text_relative, root);
        char *copy = strdup(root);
        if (!copy)
                return -ENOMEM;
        *ret = path_simplify_full(copy, PathSimplifyFlags(0));
        return 0;
}

} // namespace

int verify_run_space(const char *what, vx_bus_error *error) {
        uint64_t available = 0;
        if (int r = run_space(&available, error); r < 0)
                return r;
        if (available >= kRunSpaceMin)
                return 0;
        char have[FORMAT_BYTES_MAX], need[FORMAT_BYTES_MAX];
        return vx_bus_error_setf(error, BUS_ERROR_DISK_FULL,
                                 "%s, not enough space available on /run/vexmora/. Currently, %s are free, but a "
                                 "safety buffer of %s is enforced.",
                                 what, format_bytes(have, sizeof have, available),
                                 format_bytes(need, sizeof need, kRunSpaceMin));
}

int verify_run_space_permissive(const char *what, vx_bus_error *error) {
        uint64_t available = 0;
        if (int r = run_space(&available, error); r < 0)
                return r;
        if (available < kRunSpaceMin) {
                char have[FORMAT_BYTES_MAX], need[FORMAT_BYTES_MAX];
                log_warning(
                        "Dangerously low amount of free space on /run/vexmora/, %s.\nCurrently, %s are free, but %s "
                        "are suggested. Proceeding anyway.",
                        what, format_bytes(have, sizeof have, available),
                        format_bytes(need, sizeof need, kRunSpaceMin));
        }
        return 0;
}

void log_caller(vx_bus_message *message, Manager *m, const char *word) {
        assert(message);
        assert(m);
        assert(word);
        vx_bus_creds *raw = nullptr;
        if (vx_bus_query_sender_creds(message,
                                      VX_BUS_CREDS_PID | VX_BUS_CREDS_PIDFD | VX_BUS_CREDS_COMM | VX_BUS_CREDS_AUGMENT,
                                      &raw) < 0)
                return;
        OwnedBusCreds creds{raw};
        PidRef pid = PIDREF_NULL;
        if (bus_creds_get_pidref(creds.get(), &pid) < 0)
                return;
        const char *comm = nullptr;
        (void) vx_bus_creds_get_comm(creds.get(), &comm);
        Unit *caller = manager_get_unit_by_pidref(m, &pid);
        log_notice("%s requested from client PID %i%s%s%s%s%s%s...", word, pid.pid, comm ? " ('" : "", strempty(comm),
                   comm ? "')" : "", caller ? " (unit " : "", caller ? caller->id : "", caller ? ")" : "");
        pidref_done(&pid);
}

int method_refuse_snapshot(vx_bus_message *, void *, vx_bus_error *error) {
        return vx_bus_error_set(error, BUS_ERROR_NOT_SUPPORTED, "Support for snapshots has been removed.");
}

int method_reload(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        int r = reload_or_reexecute_allowed(message, m, "Refusing to reload", "Reload",
                                            "Reloading request rejected due to rate limit.",
                                            "Reload() request rejected due to rate limit.", __func__, error);
        if (r <= 0)
                return r < 0 ? r : 1;
        Owned<vx_bus_message, vx_bus_message_unref> reply;
        if (r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        // A Reload that came while another one waits: the earlier caller gets its answer with this one's.
        if (m->pending_reload_message)
                if (r = ordered_set_ensure_put(&m->pending_reload_earlier, &trivial_hash_ops,
                                               m->pending_reload_message);
                    r < 0)
                        return r;
        m->pending_reload_message = reply.release();
        m->objective = MANAGER_RELOAD;
        return 1;
}

int method_reexecute(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        int r = reload_or_reexecute_allowed(message, m, "Refusing to reexecute", "Reexecution",
                                            "Reexecution request rejected due to rate limit.",
                                            "Reexecute() request rejected due to rate limit.", __func__, error);
        if (r <= 0)
                return r < 0 ? r : 1;
        // No reply: the caller sees its connection end when the manager re-executes.
        m->objective = MANAGER_REEXECUTE;
        return 1;
}

int method_exit(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "halt", __func__, error); r < 0)
                return r;
        log_caller(message, m, "Exit");
        m->objective = MANAGER_EXIT;
        return vx_bus_reply_method_return(message, nullptr);
}

int method_reboot(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return shutdown_objective(message, manager_of(userdata), MANAGER_REBOOT,
                                  "Reboot is only supported by system manager.", "reboot", "Reboot", __func__, error);
}

int method_poweroff(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return shutdown_objective(message, manager_of(userdata), MANAGER_POWEROFF,
                                  "Powering off is only supported by system manager.", "halt", "Poweroff", __func__,
                                  error);
}

int method_halt(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return shutdown_objective(message, manager_of(userdata), MANAGER_HALT,
                                  "Halt is only supported by system manager.", "halt", "Halt", __func__, error);
}

int method_kexec(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return shutdown_objective(message, manager_of(userdata), MANAGER_KEXEC,
                                  "KExec is only supported by system manager.", "reboot", "Kexec", __func__, error);
}

int method_soft_reboot(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (!MANAGER_IS_SYSTEM(m))
                return vx_bus_error_set(error, BUS_ERROR_NOT_SUPPORTED,
                                        "Soft reboot is only supported by system manager.");
        if (int r = verify_run_space_permissive("soft reboot may fail", error); r < 0)
                return r;
        if (int r = mac_selinux_manager_check(message, "reboot", __func__, error); r < 0)
                return r;
        const char *root;
        if (int r = vx_bus_message_read(message, "s", &root); r < 0)
                return r;
        OwnedStr copy;
        if (!isempty(root))
                if (int r = new_root_copy(root, "New root directory '%s' must be a valid path.",
                                          "New root directory path '%s' is not absolute.", copy.put(), error);
                    r < 0)
                        return r;
        log_caller(message, m, "Soft reboot");
        free(m->switch_root_path);
        m->switch_root_path = copy.release();
        m->objective = MANAGER_SOFT_REBOOT;
        return vx_bus_reply_method_return(message, nullptr);
}

int method_switch_root(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (!MANAGER_IS_SYSTEM(m))
                return vx_bus_error_set(error, BUS_ERROR_NOT_SUPPORTED,
                                        "Root switching is only supported by system manager.");
        if (int r = verify_run_space_permissive("root switching may fail", error); r < 0)
                return r;
        if (int r = mac_selinux_manager_check(message, "reboot", __func__, error); r < 0)
                return r;
        const char *root, *init;
        if (int r = vx_bus_message_read(message, "ss", &root, &init); r < 0)
                return r;

        OwnedStr new_root;
        if (isempty(root)) {
                new_root.reset(strdup("/sysroot"));
                if (!new_root)
                        return -ENOMEM;
        } else {
                if (int r = new_root_copy(root, "New root directory must be a valid path.",
                                          "New root path '%s' is not absolute.", new_root.put(), error);
                    r < 0)
                        return r;
                int r = path_is_root_at(AT_FDCWD, new_root.get());
                if (r < 0)
                        return vx_bus_error_set_errnof(
                                error, r, "Failed to check if new root directory '%s' is the same as old root: %m",
                                root);
                if (r > 0)
                        return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS,
                                                "New root directory cannot be the old root directory.");
        }

        if (!in_initrd())
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS,
                                        "Not in initrd, refusing switch-root operation.");

        int r = path_is_extension_tree(_IMAGE_CLASS_INVALID, new_root.get(), nullptr, false);
        if (r < 0)
                return vx_bus_error_set_errnof(
                        error, r, "Failed to determine whether root path '%s' contains an OS tree: %m", new_root.get());
        if (r == 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                         "Specified switch root path '%s' does not seem to be an OS tree. os-release "
                                         "file is missing.",
                                         new_root.get());

        OwnedStr new_init;
        if (!isempty(init)) {
                if (!path_is_valid(init))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Path to init binary '%s' is not a valid path.", init);
                if (!path_is_absolute(init))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Path to init binary '%s' not absolute.", init);
                r = chase_and_access(init, new_root.get(), CHASE_PREFIX_ROOT, X_OK, nullptr);
                if (r == -EACCES)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Init binary %s is not executable.",
                                                 init);
                if (r < 0)
                        return vx_bus_error_set_errnof(error, r, "Could not resolve init executable %s: %m", init);
                new_init.reset(strdup(init));
                if (!new_init)
                        return -ENOMEM;
                path_simplify_full(new_init.get(), PathSimplifyFlags(0));
        }

        free(m->switch_root_path);
        m->switch_root_path = new_root.release();
        free(m->switch_root_init_path);
        m->switch_root_init_path = new_init.release();
        m->objective = MANAGER_SWITCH_ROOT;
        return vx_bus_reply_method_return(message, nullptr);
}

int method_set_environment(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "reload", __func__, error); r < 0)
                return r;
        OwnedStrv plus;
        if (int r = vx_bus_message_read_strv(message, plus.put()); r < 0)
                return r;
        if (int r = check_assignments(plus.get(), error); r < 0)
                return r;
        return modify_environment(message, m, nullptr, plus.get(), error);
}

int method_unset_environment(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "reload", __func__, error); r < 0)
                return r;
        OwnedStrv minus;
        if (int r = vx_bus_message_read_strv(message, minus.put()); r < 0)
                return r;
        if (int r = check_names_or_assignments(minus.get(), error); r < 0)
                return r;
        return modify_environment(message, m, minus.get(), nullptr, error);
}

int method_unset_and_set_environment(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "reload", __func__, error); r < 0)
                return r;
        OwnedStrv minus, plus;
        if (int r = vx_bus_message_read_strv(message, minus.put()); r < 0)
                return r;
        if (int r = vx_bus_message_read_strv(message, plus.put()); r < 0)
                return r;
        if (int r = check_names_or_assignments(minus.get(), error); r < 0)
                return r;
        if (int r = check_assignments(plus.get(), error); r < 0)
                return r;
        return modify_environment(message, m, minus.get(), plus.get(), error);
}

int method_set_show_status(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "reload", __func__, error); r < 0)
                return r;
        int r = bus_verify_set_environment_async(m, message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;
        const char *mode;
        if (r = vx_bus_message_read(message, "s", &mode); r < 0)
                return r;
        ShowStatus status = _SHOW_STATUS_INVALID;
        if (!isempty(mode)) {
                status = show_status_from_string(mode);
                if (status < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid show status '%s'", mode);
        }
        manager_override_show_status(m, status, "bus");
        return vx_bus_reply_method_return(message, nullptr);
}

int method_set_exit_code(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "exit", __func__, error); r < 0)
                return r;
        // The exit code of the system manager decides what the machine reports at its end: not for every
        // local user to set.
        uid_t uid;
        if (int r = bus_query_sender_euid(message, &uid); r < 0)
                return r;
        if (uid != 0 && uid != getuid())
                return vx_bus_error_set(error, BUS_ERROR_ACCESS_DENIED,
                                        "Only root and the manager's own user may set the exit code.");
        uint8_t code;
        if (int r = vx_bus_message_read(message, "y", &code); r < 0)
                return r;
        m->exit_code = code;
        return vx_bus_reply_method_return(message, nullptr);
}

int method_lookup_dynamic_user_by_name(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        const char *name;
        if (int r = vx_bus_message_read(message, "s", &name); r < 0)
                return r;
        if (int r = refuse_user_manager_dynamic_users(m, error); r < 0)
                return r;
        if (!valid_user_group_name(name, VALID_USER_RELAX))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "User name invalid: %s", name);
        uid_t uid;
        int r = dynamic_user_lookup_name(m, name, &uid);
        if (r == -ESRCH)
                return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_DYNAMIC_USER, "Dynamic user %s does not exist.",
                                         name);
        if (r < 0)
                return r;
        return vx_bus_reply_method_return(message, "u", static_cast<uint32_t>(uid));
}

int method_lookup_dynamic_user_by_uid(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        uint32_t uid;
        if (int r = vx_bus_message_read(message, "u", &uid); r < 0)
                return r;
        if (int r = refuse_user_manager_dynamic_users(m, error); r < 0)
                return r;
        if (!uid_is_valid(uid))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "User ID invalid: %" PRIu32, uid);
        OwnedStr name;
        int r = dynamic_user_lookup_uid(m, uid, name.put());
        if (r == -ESRCH)
                return vx_bus_error_setf(error, BUS_ERROR_NO_SUCH_DYNAMIC_USER,
                                         "Dynamic user ID %" PRIu32 " does not exist.", uid);
        if (r < 0)
                return r;
        return vx_bus_reply_method_return(message, "s", name.get());
}

int method_get_dynamic_users(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = refuse_user_manager_dynamic_users(m, error); r < 0)
                return r;
        vx_bus_message *raw = nullptr;
        if (int r = vx_bus_message_new_method_return(message, &raw); r < 0)
                return r;
        OwnedBusMessage reply{raw};
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "(us)"); r < 0)
                return r;
        for (auto [name, d] : hashmap_entries<const char *, DynamicUser *>(m->dynamic_users)) {
                uid_t uid;
                int r = dynamic_user_current(d, &uid);
                if (r == -EAGAIN)
                        continue;
                if (r < 0)
                        return vx_bus_error_set(error, BUS_ERROR_FAILED, "Failed to look up a dynamic user.");
                if (r = vx_bus_message_append(reply.get(), "(us)", static_cast<uint32_t>(uid), name); r < 0)
                        return r;
        }
        if (int r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}

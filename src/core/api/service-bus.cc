// The Service interface of service units: the properties read from the Service, the live-mount and
// descriptor-store methods, and the settings a transient service takes.
#include "service-bus.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <utility>

#include "access-check.h"
#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "bus-get-properties.h"
#include "bus-message.h"
#include "cgroup-bus.h"
#include "cgroup.h"
#include "escape.h"
#include "exec-bus.h"
#include "fd-util.h"
#include "glyph-util.h"
#include "gpt.h"
#include "kill-bus.h"
#include "list.h"
#include "log.h"
#include "manager-object.h"
#include "mount-util.h"
#include "open-file.h"
#include "path-util.h"
#include "signal-util.h"
#include "string-util.h"
#include "unit-set-properties.h"

namespace {

// Getters whose row has offset 0 receive the Service itself as userdata and come through this
// cast. Rows made with a field's offset hand over a pointer to that field instead, so calling
// svc() in one of those getters would read the wrong memory.
const Service *svc(void *userdata) {
        return static_cast<const Service *>(userdata);
}

// Turns a function of the Service into a property getter at compile time.
// vx_bus_message_append_basic() reads the value through a pointer, so the return type of Compute
// must have the width that Type stands for: 8 bytes for 't', 4 for 'u'. That is why the pid
// helpers return uint32_t and not pid_t. A string needs its own getter, since 's' takes the char
// pointer itself and not its address.
template <auto Compute, char Type>
int get_computed(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                 vx_bus_error *) {
        auto v = Compute(svc(userdata));
        return vx_bus_message_append_basic(reply, Type, &v);
}

// A negative override means none is set and the configured value counts; 0 is a valid enum value,
// so the test has to be >= 0 and not a test for non-zero.
const char *notify_access_name(const Service *s) {
        return notify_access_to_string(s->notify_access_override >= 0 ? s->notify_access_override : s->notify_access);
}

int property_get_notify_access(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                               void *userdata, vx_bus_error *) {
        return vx_bus_message_append_basic(reply, 's', strempty(notify_access_name(svc(userdata))));
}

uint64_t restart_usec_next_of(const Service *s) {
        return service_restart_usec_next(s);
}

// Saturates instead of truncating: 5 stays 5, while a count of 4294967296 would come out as 0 from
// a bare cast and is reported as 4294967295 here.
uint32_t n_fd_store_of(const Service *s) {
        return s->n_fd_store >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s->n_fd_store);
}

uint32_t main_pid_of(const Service *s) {
        return static_cast<uint32_t>(s->main_pid.pid);
}

uint32_t control_pid_of(const Service *s) {
        return static_cast<uint32_t>(s->control_pid.pid);
}

// The statuses, then the signals that have a name, each in ascending order.
int property_get_exit_status_set(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                 void *userdata, vx_bus_error *) {
        // The rows for this getter carry the offset of an ExitStatusSet field, so userdata is the
        // set and not the Service. One getter can thus serve the three exit status properties.
        const ExitStatusSet *set = static_cast<const ExitStatusSet *>(userdata);
        // The reply is a struct of two integer arrays. A set with status 3 and SIGTERM gives ([3],
        // [15]); an empty set still gives two empty arrays, because the containers are opened and
        // closed whether or not anything is appended.
        if (int r = vx_bus_message_open_container(reply, 'r', "aiai"); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply, 'a', "i"); r < 0)
                return r;
        // The counter is an int32_t because its address goes to the append call, which reads 32
        // bits for 'i'. The range 0 to 255 covers what a process can return as exit status.
        for (int32_t n = 0; n < 256; n++)
                if (bitmap_isset(&set->status, n))
                        if (int r = vx_bus_message_append_basic(reply, 'i', &n); r < 0)
                                return r;
        if (int r = vx_bus_message_close_container(reply); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply, 'a', "i"); r < 0)
                return r;
        // Starts at 1 because there is no signal 0. A bit whose number has no name is left out of
        // the reply.
        for (int32_t n = 1; n < _NSIG; n++)
                if (bitmap_isset(&set->signal, n) && signal_to_string(n))
                        if (int r = vx_bus_message_append_basic(reply, 'i', &n); r < 0)
                                return r;
        if (int r = vx_bus_message_close_container(reply); r < 0)
                return r;
        return vx_bus_message_close_container(reply);
}

// userdata is the address of the list head field, hence the extra dereference before the walk. The
// flags are widened to uint64_t since they pass through variable arguments, where 't' takes 8
// bytes. An empty list gives an empty array.
int property_get_open_files(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                            vx_bus_error *) {
        if (int r = vx_bus_message_open_container(reply, 'a', "(sst)"); r < 0)
                return r;
        for (const OpenFile *of = *static_cast<OpenFile **>(userdata); of; of = of->next)
                if (int r = vx_bus_message_append(reply, "(sst)", of->path, of->fdname,
                                                  static_cast<uint64_t>(of->flags));
                    r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// Needs both the array and its count, so its row passes the whole Service. Just the names are
// reported, in the order in which set_extra_fds() stored them; the descriptor numbers stay inside
// the manager.
int property_get_extra_file_descriptors(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                        void *userdata, vx_bus_error *) {
        const Service *s = svc(userdata);
        if (int r = vx_bus_message_open_container(reply, 'a', "s"); r < 0)
                return r;
        for (size_t i = 0; i < s->n_extra_fds; i++)
                if (int r = vx_bus_message_append_basic(reply, 's', s->extra_fds[i].fdname); r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// The offset is added to userdata before the getter runs, so a getter named here sees the field
// itself. With nullptr as getter the bus reads the field directly by its signature, so the C type
// of the field must match it: a uint64_t for "t", an unsigned for "u", a char pointer for "s".
// Changing a field's type means changing its row too.
#define SERVICE_PROP(name, sig, get, field, flags)                                                                     \
        vx_bus_vtable_property(name, sig, get, offsetof(Service, field), flags)
// For values that clients may cache, as they stay the same once the unit is loaded.
#define SERVICE_CONST(name, sig, get, field) SERVICE_PROP(name, sig, get, field, VX_BUS_VTABLE_PROPERTY_CONST)
#define SERVICE_CHANGE(name, sig, get, field) SERVICE_PROP(name, sig, get, field, VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE)
// Offset 0 hands the whole Service to the getter, for values computed from several fields or by a
// function.
#define SERVICE_WHOLE(name, sig, get, flags) vx_bus_vtable_property(name, sig, get, 0, flags)
// Publishes one command list twice: under the plain name with a boolean in each entry, and under
// the name with "Ex" appended with a list of strings in that place. name must be a string literal,
// since the suffix is joined by literal concatenation. Changes are announced as invalidations, so
// a client has to fetch the new list itself.
#define SERVICE_COMMANDS(name, id)                                                                                     \
        SERVICE_PROP(name, "a(sasbttttuii)", bus_property_get_exec_command_list, exec_command[id],                     \
                     VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),                                                       \
                SERVICE_PROP(name "Ex", "a(sasasttttuii)", bus_property_get_exec_ex_command_list, exec_command[id],    \
                             VX_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION)

// Named once because several rows share it. The name also keeps the comma between the template
// arguments out of the row macros, where the preprocessor would take it for an argument separator.
constexpr auto get_result = bus_property_get_enum_name<ServiceResult, service_result_to_string>;
constexpr auto get_timeout_failure_mode =
        bus_property_get_enum_name<ServiceTimeoutFailureMode, service_timeout_failure_mode_to_string>;

// The cast goes from void straight to Unit, although the vtable's userdata is a Service. This
// holds as long as the Unit part, meta, sits at the very start of Service; the same goes for the
// image handler below.
int bus_service_method_bind_mount_handler(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_service_method_bind_mount(message, static_cast<Unit *>(userdata), error);
}

int bus_service_method_mount_image_handler(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_service_method_mount_image(message, static_cast<Unit *>(userdata), error);
}

// Takes the Service and not the Unit, as the method walks the descriptor store.
int bus_service_method_dump_handler(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return bus_service_method_dump_file_descriptor_store(message, static_cast<Service *>(userdata), error);
}

// kChange rows send a change signal with the new value. Rows with flags 0 promise neither
// constancy nor signals, so clients must read them afresh. kHiddenConst rows stay readable but are
// left out of introspection.
constexpr uint64_t kConst = VX_BUS_VTABLE_PROPERTY_CONST;
constexpr uint64_t kChange = VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
constexpr uint64_t kHiddenConst = VX_BUS_VTABLE_HIDDEN | VX_BUS_VTABLE_PROPERTY_CONST;

} // namespace

// The dispatch table for the Service interface. Getters that are template instances with two
// arguments stand in parentheses, or the macros would split them at the comma. In the method rows
// the argument names are one string with a NUL after each name, inputs first and then outputs, and
// must match the signatures in number and order: "ssbb" goes with four names. The unprivileged
// flag lets ordinary clients reach the methods, so access decisions fall to the handlers' own
// code.
const vx_bus_vtable bus_service_vtable[] = {
        vx_bus_vtable_start(0),
        SERVICE_CONST("Type", "s", (bus_property_get_enum_name<ServiceType, service_type_to_string>), type),
        SERVICE_CONST("ExitType", "s", (bus_property_get_enum_name<ServiceExitType, service_exit_type_to_string>),
                      exit_type),
        SERVICE_CONST("Restart", "s", (bus_property_get_enum_name<ServiceRestart, service_restart_to_string>), restart),
        SERVICE_CONST("RestartMode", "s",
                      (bus_property_get_enum_name<ServiceRestartMode, service_restart_mode_to_string>), restart_mode),
        SERVICE_CONST("PIDFile", "s", nullptr, pid_file),
        SERVICE_WHOLE("NotifyAccess", "s", property_get_notify_access, kChange),
        SERVICE_CONST("RestartUSec", "t", nullptr, restart_usec),
        SERVICE_CONST("RestartSteps", "u", nullptr, restart_steps),
        SERVICE_CONST("RestartMaxDelayUSec", "t", nullptr, restart_max_delay_usec),
        SERVICE_WHOLE("RestartUSecNext", "t", (get_computed<restart_usec_next_of, 't'>), 0),
        SERVICE_CONST("TimeoutStartUSec", "t", nullptr, timeout_start_usec),
        SERVICE_CONST("TimeoutStopUSec", "t", nullptr, timeout_stop_usec),
        SERVICE_WHOLE("TimeoutAbortUSec", "t", (get_computed<service_abort_timeout, 't'>), 0),
        SERVICE_CONST("TimeoutStartFailureMode", "s", get_timeout_failure_mode, timeout_start_failure_mode),
        SERVICE_CONST("TimeoutStopFailureMode", "s", get_timeout_failure_mode, timeout_stop_failure_mode),
        SERVICE_CONST("RuntimeMaxUSec", "t", nullptr, runtime_max_usec),
        SERVICE_CONST("RuntimeRandomizedExtraUSec", "t", nullptr, runtime_rand_extra_usec),
        SERVICE_WHOLE("WatchdogUSec", "t", (get_computed<service_watchdog_usec, 't'>), 0),
        SERVICE_PROP("WatchdogTimestamp", "t", nullptr, watchdog_timestamp.realtime, 0),
        SERVICE_PROP("WatchdogTimestampMonotonic", "t", nullptr, watchdog_timestamp.monotonic, 0),
        SERVICE_PROP("PermissionsStartOnly", "b", bus_property_get_bool, permissions_start_only, kHiddenConst),
        SERVICE_CONST("RootDirectoryStartOnly", "b", bus_property_get_bool, root_directory_start_only),
        SERVICE_CONST("RemainAfterExit", "b", bus_property_get_bool, remain_after_exit),
        SERVICE_CONST("GuessMainPID", "b", bus_property_get_bool, guess_main_pid),
        SERVICE_CONST("RestartPreventExitStatus", "(aiai)", property_get_exit_status_set, restart_prevent_status),
        SERVICE_CONST("RestartForceExitStatus", "(aiai)", property_get_exit_status_set, restart_force_status),
        SERVICE_CONST("SuccessExitStatus", "(aiai)", property_get_exit_status_set, success_status),
        SERVICE_WHOLE("MainPID", "u", (get_computed<main_pid_of, 'u'>), kChange),
        SERVICE_WHOLE("ControlPID", "u", (get_computed<control_pid_of, 'u'>), kChange),
        SERVICE_CONST("BusName", "s", nullptr, bus_name),
        SERVICE_CONST("FileDescriptorStoreMax", "u", nullptr, n_fd_store_max),
        SERVICE_WHOLE("NFileDescriptorStore", "u", (get_computed<n_fd_store_of, 'u'>), 0),
        SERVICE_PROP("FileDescriptorStorePreserve", "s", bus_property_get_exec_preserve_mode, fd_store_preserve_mode,
                     0),
        SERVICE_CHANGE("StatusText", "s", nullptr, status_text),
        SERVICE_CHANGE("StatusErrno", "i", nullptr, status_errno),
        SERVICE_CHANGE("StatusBusError", "s", nullptr, status_bus_error),
        SERVICE_CHANGE("StatusVarlinkError", "s", nullptr, status_varlink_error),
        SERVICE_CHANGE("Result", "s", get_result, result),
        SERVICE_CHANGE("ReloadResult", "s", get_result, reload_result),
        SERVICE_CHANGE("CleanResult", "s", get_result, clean_result),
        SERVICE_CHANGE("LiveMountResult", "s", get_result, live_mount_result),
        SERVICE_CONST("USBFunctionDescriptors", "s", nullptr, usb_function_descriptors),
        SERVICE_CONST("USBFunctionStrings", "s", nullptr, usb_function_strings),
        SERVICE_CHANGE("UID", "u", nullptr, meta.ref_uid),
        SERVICE_CHANGE("GID", "u", nullptr, meta.ref_gid),
        SERVICE_CHANGE("NRestarts", "u", nullptr, n_restarts),
        SERVICE_CONST("OOMPolicy", "s", bus_property_get_oom_policy, oom_policy),
        SERVICE_CONST("OpenFile", "a(sst)", property_get_open_files, open_files),
        SERVICE_WHOLE("ExtraFileDescriptorNames", "as", property_get_extra_file_descriptors, kConst),
        SERVICE_CONST("ReloadSignal", "i", nullptr, reload_signal),
        SERVICE_CHANGE("ExecMainStartTimestamp", "t", nullptr, main_exec_status.start_timestamp.realtime),
        SERVICE_CHANGE("ExecMainStartTimestampMonotonic", "t", nullptr, main_exec_status.start_timestamp.monotonic),
        SERVICE_CHANGE("ExecMainExitTimestamp", "t", nullptr, main_exec_status.exit_timestamp.realtime),
        SERVICE_CHANGE("ExecMainExitTimestampMonotonic", "t", nullptr, main_exec_status.exit_timestamp.monotonic),
        SERVICE_CHANGE("ExecMainHandoffTimestamp", "t", nullptr, main_exec_status.handoff_timestamp.realtime),
        SERVICE_CHANGE("ExecMainHandoffTimestampMonotonic", "t", nullptr, main_exec_status.handoff_timestamp.monotonic),
        SERVICE_CHANGE("ExecMainPID", "u", nullptr, main_exec_status.pid),
        SERVICE_CHANGE("ExecMainCode", "i", nullptr, main_exec_status.code),
        SERVICE_CHANGE("ExecMainStatus", "i", nullptr, main_exec_status.status),
        SERVICE_COMMANDS("ExecCondition", SERVICE_EXEC_CONDITION),
        SERVICE_COMMANDS("ExecStartPre", SERVICE_EXEC_START_PRE),
        SERVICE_COMMANDS("ExecStart", SERVICE_EXEC_START),
        SERVICE_COMMANDS("ExecStartPost", SERVICE_EXEC_START_POST),
        SERVICE_COMMANDS("ExecReload", SERVICE_EXEC_RELOAD),
        SERVICE_COMMANDS("ExecStop", SERVICE_EXEC_STOP),
        SERVICE_COMMANDS("ExecStopPost", SERVICE_EXEC_STOP_POST),
        SERVICE_PROP("StartLimitInterval", "t", nullptr, meta.start_ratelimit.interval, kHiddenConst),
        SERVICE_PROP("StartLimitBurst", "u", nullptr, meta.start_ratelimit.burst, kHiddenConst),
        SERVICE_PROP("StartLimitAction", "s", bus_property_get_emergency_action, meta.start_limit_action, kHiddenConst),
        SERVICE_PROP("FailureAction", "s", bus_property_get_emergency_action, meta.failure_action, kHiddenConst),
        SERVICE_PROP("RebootArgument", "s", nullptr, meta.reboot_arg, kHiddenConst),
        vx_bus_vtable_method_with_names("BindMount", "ssbb", "", "source\0destination\0read_only\0mkdir\0",
                                        bus_service_method_bind_mount_handler, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("MountImage", "ssbba(ss)", "",
                                        "source\0destination\0read_only\0mkdir\0options\0",
                                        bus_service_method_mount_image_handler, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("DumpFileDescriptorStore", "", "a(suuutuusu)", "entries\0",
                                        bus_service_method_dump_handler, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_end(),
};

extern "C" {

// Shared body of BindMount and MountImage. It checks the manager and the unit, reads and validates
// the arguments, asks for authorization and then hands the call to unit_live_mount(). Returning 1
// tells the bus that the call is taken care of, though no reply has been sent from here. As an
// authorization question makes the whole function run again, nothing before that point may change
// the unit.
int bus_service_method_mount(vx_bus_message *message, Unit *u, vx_bus_error *error, bool image) {
        assert(message);
        assert(u);
        if (!MANAGER_IS_SYSTEM(u->manager))
                return vx_bus_error_setf(error, BUS_ERROR_NOT_SUPPORTED,
                                         "Adding bind mounts at runtime is only supported by system manager");
        // Asked before the arguments are parsed, so a unit that can't take a mount is turned down
        // without bothering the user with an authentication prompt.
        if (int r = unit_can_live_mount(u, error); r < 0) {
                log_unit_debug_errno(u, r, "Cannot schedule live mount operation: %s", bus_error_message(error, r));
                return r;
        }
        if (int r = mac_selinux_unit_check(message, u, "start", __func__, error); r < 0)
                return r;

        // The strings point into the message and live as long as it does. The booleans are int,
        // because "b" stores a full int through the pointer; a C++ bool would be overrun.
        const char *src = nullptr, *dest = nullptr;
        int read_only = 0, make_file_or_directory = 0;
        if (int r = vx_bus_message_read(message, "ssbb", &src, &dest, &read_only, &make_file_or_directory); r < 0)
                return r;
        if (!path_is_absolute(src) || !path_is_normalized(src))
                return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS, "Source path must be absolute and normalized");

        // Stays empty for a bind mount. The list is owned here and freed on each way out,
        // including the early return while authorization is pending; the repeated call parses it
        // anew.
        OwnedMountOptions options;
        const char *verb;
        // The two methods share the first four arguments and differ in the rest. An image call has
        // an options array behind them, which must be read after them because the message is
        // consumed in order.
        if (image) {
                // An image can't be mounted onto its own source path, so an empty destination gets
                // no default here and fails the absolute path test.
                if (!path_is_absolute(dest) || !path_is_normalized(dest))
                        return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS,
                                                "Destination path must be absolute and normalized");
                // The options are wanted as a list alone: no text form is requested, so the
                // separator is just an empty string to satisfy the assertion in the callee.
                if (int r = bus_read_mount_options(message, error, options.put(), nullptr, ""); r < 0)
                        return r;
                verb = "mount-image";
        } else {
                // An empty destination means the same path inside the unit: source "/srv/data"
                // with "" is mounted at "/srv/data". The source has been validated already, so the
                // copy needs no second test.
                if (isempty(dest))
                        dest = src;
                else if (!path_is_absolute(dest) || !path_is_normalized(dest))
                        return vx_bus_error_set(error, BUS_ERROR_INVALID_ARGS,
                                                "Destination path must be absolute and normalized");
                verb = "bind-mount";
        }

        // Negative is a refusal or a failure, 0 means the answer is still to come, and positive
        // means go ahead. It comes after the argument checks so that malformed calls fail without
        // a prompt.
        int r = bus_verify_manage_units_async_impl(u->manager, u->id, verb,
                                                   "Authentication is required to mount on '$(unit)'.", message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1; // polkit is asked; the call comes again with the answer

        // In C++ the bitwise or of two enum values is an integer, hence the cast back at each
        // step. A read-only image mount, for example, ends up with the READ_ONLY and IS_IMAGE
        // bits.
        MountInNamespaceFlags flags = MountInNamespaceFlags(0);
        if (read_only)
                flags = MountInNamespaceFlags(flags | MOUNT_IN_NAMESPACE_READ_ONLY);
        if (make_file_or_directory)
                flags = MountInNamespaceFlags(flags | MOUNT_IN_NAMESPACE_MAKE_FILE_OR_DIRECTORY);
        if (image)
                flags = MountInNamespaceFlags(flags | MOUNT_IN_NAMESPACE_IS_IMAGE);
        if (r = unit_live_mount(u, src, dest, message, flags, options.get(), error); r < 0)
                return r;
        return 1; // the unit holds the call and answers it when the mount is done
}

int bus_service_method_bind_mount(vx_bus_message *message, Unit *u, vx_bus_error *error) {
        return bus_service_method_mount(message, u, error, /* image= */ false);
}

int bus_service_method_mount_image(vx_bus_message *message, Unit *u, vx_bus_error *error) {
        return bus_service_method_mount(message, u, error, /* image= */ true);
}

} // extern "C"

// Lets the generic member setters get from the Unit they are given to the Service that holds the
// member. It has to stand before the table of setters below, since a specialization must be
// declared before the first use that would instantiate the general template.
template <>
inline Service *bus_setter_owner<Service>(Unit *u) {
        return SERVICE(u);
}

namespace {

// Upper limit for the descriptors one service can be handed through ExtraFileDescriptors, counted
// over repeated uses of the property.
constexpr size_t kExtraFdsMax = 768;

// A time span that also records that it was given: the markers are bit-fields, hence the setter function.
template <auto Member, auto Setter, void (*Mark)(Service *)>
int set_marked_usec(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        int r = Setter(u, name, &(SERVICE(u)->*Member), message, flags, error);
        if (r > 0 && unit_write_flags_is_applying(flags))
                Mark(SERVICE(u));
        return r;
}

void mark_start_timeout(Service *s) {
        s->start_timeout_defined = true;
}

void mark_abort_timeout(Service *s) {
        s->timeout_abort_set = true;
}

template <int Stream>
int set_std_fd(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        Service *s = SERVICE(u);
        int *fds[] = {&s->stdin_fd, &s->stdout_fd, &s->stderr_fd};
        return bus_set_transient_std_fd(u, name, fds[Stream], &s->exec_context.stdio_as_fds, message, flags, error);
}

// Accepts both the plain and the "Ex" spelling, which lead to the same list. The name must have
// passed is_exec_command_name() first: an unknown one would leave id negative and index in front
// of the array.
int set_exec_command(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ServiceExecCommand id = service_exec_command_from_string(name);
        if (id < 0)
                id = service_exec_ex_command_from_string(name);
        return bus_set_transient_exec_command(u, name, &SERVICE(u)->exec_command[id], message, flags, error);
}

// Stores the path in absolute, simplified form. With a runtime prefix of "/run", the value
// "foo.pid" becomes "/run/foo.pid", and "/var/run/foo.pid" becomes "/run/foo.pid" too. The steps
// that can fail work on a local copy, so an error leaves the old value in place.
int set_pid_file(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        Service *s = SERVICE(u);
        const char *v;
        if (int r = vx_bus_message_read(message, "s", &v); r < 0)
                return r;
        // An empty string resets the setting: the field is cleared and an empty assignment is
        // written, which also undoes a value written before.
        if (isempty(v)) {
                if (unit_write_flags_is_applying(flags)) {
                        free_and_clear(s->pid_file);
                        bus_setter_write_settingf(u, flags, name, "%s=", name);
                }
                return 1;
        }
        if (int r = bus_setter_check_text(name, v, flags, error); r < 0)
                return r;

        // A relative name is placed below the manager's own runtime directory, so the result
        // depends on the manager it runs in. An absolute path is taken as it is.
        OwnedStr path{path_make_absolute(v, u->manager->directory_prefixes[EXEC_DIRECTORY_RUNTIME])};
        if (!path)
                return -ENOMEM;
        // Simplified before the test, so harmless forms such as a doubled slash are tidied and
        // accepted, while what is still not normalized afterwards is refused.
        path_simplify(path.get());
        if (!path_is_normalized(path.get()))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "PIDFile= path '%s' is not valid", path.get());
        // The legacy directory is a link to /run; the line names the real place.
        if (const char *e = path_startswith(path.get(), "/var/run/")) {
                OwnedStr moved{path_join("/run", e)};
                if (!moved)
                        return -ENOMEM;
                if (unit_write_flags_is_applying(flags))
                        log_unit_notice(u,
                                        "Transient unit's PIDFile= property references path below legacy directory "
                                        "/var/run, updating %s %s %s; please update client accordingly.",
                                        path.get(), special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), moved.get());
                // The move frees the old string, so it must come after the notice, which prints
                // both paths.
                path = std::move(moved);
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // Nothing between the free and the new assignment can fail, so pid_file is not left
        // dangling. release() passes ownership to the service.
        free(s->pid_file);
        s->pid_file = path.release();
        // The loader expands specifiers in the path: a "%" of the value must come back as itself.
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s", name, s->pid_file);
        return 1;
}

// An empty name is accepted and clears the field to null, while an empty assignment is written for
// the loader. Anything else must be a valid bus name, which is tested in the checking call as
// well.
int set_bus_name(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        Service *s = SERVICE(u);
        const char *v;
        if (int r = vx_bus_message_read(message, "s", &v); r < 0)
                return r;
        if (!isempty(v) && !vx_bus_service_name_is_valid(v))
                return bus_setter_invalid_setting(error, name, v);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // Duplicated, because v belongs to the message and ends with it.
        if (int r = free_and_strdup(&s->bus_name, isempty(v) ? nullptr : v); r < 0)
                return r;
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s", name, v);
        return 1;
}

// The signal arrives and is stored as a number but is written to the settings by name. A number in
// range that has no name is therefore refused, as there would be nothing to write.
int set_reload_signal(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        int32_t sig;
        if (int r = vx_bus_message_read(message, "i", &sig); r < 0)
                return r;
        if (!SIGNAL_VALID(sig) || !signal_to_string(sig))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid %s setting: %i", name, sig);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        SERVICE(u)->reload_signal = sig;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, signal_to_string(sig));
        return 1;
}

// Appends the array's entries to open_files, so repeated uses add up, and an empty array changes
// nothing. Every entry is built and validated in a checking call too, then dropped again by its
// owner instead of being linked in.
int set_open_file(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        Service *s = SERVICE(u);
        if (int r = vx_bus_message_enter_container(message, 'a', "(sst)"); r < 0)
                return r;
        for (;;) {
                const char *path, *fdname;
                uint64_t of_flags;
                // Positive means one struct was read, 0 marks the end of the array and negative is
                // an error.
                int r = vx_bus_message_read(message, "(sst)", &path, &fdname, &of_flags);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                // Zeroed memory keeps the pointers null until they are filled, so the owner can
                // free a half-built entry on the early returns below.
                OwnedOpenFile of{static_cast<OpenFile *>(calloc(1, sizeof(OpenFile)))};
                if (!of)
                        return -ENOMEM;
                of->path = strdup(path);
                if (!of->path)
                        return -ENOMEM;
                // No name means the file's own, as the loader reads the line that leaves it out.
                if (!isempty(fdname))
                        of->fdname = strdup(fdname);
                else if (r = path_extract_filename(path, &of->fdname); r < 0)
                        return r;
                if (!of->fdname)
                        return -ENOMEM;
                // The raw 64-bit value is converted unchecked; the validation that follows judges
                // the complete entry and so has to run after the path, name and flags are set.
                of->flags = OpenFileFlags(of_flags);
                if (r = open_file_validate(of.get()); r < 0)
                        return r;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                // Converted to text before the entry is linked, so a failed conversion can't leave
                // an entry in the list that has no line in the settings.
                OwnedStr text;
                if (r = open_file_to_string(of.get(), text.put()); r < 0)
                        return vx_bus_error_set_errnof(error, r, "Failed to convert OpenFile= value to string: %m");
                list_append(&s->open_files, of.release());
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "OpenFile=%s",
                                          text.get());
        }
        if (int r = vx_bus_message_exit_container(message); r < 0)
                return r;
        return 1;
}

// Adds descriptors with their names to the service's growing array. Unlike the other setters here
// it writes no settings line, since an open descriptor can't be expressed as text. Repeated uses
// add up.
int set_extra_fds(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        Service *s = SERVICE(u);
        if (int r = vx_bus_message_enter_container(message, 'a', "(hs)"); r < 0)
                return r;
        // A checking call stores nothing, so it counts what this array adds itself.
        size_t held = s->n_extra_fds;
        for (;; held++) {
                int fd;
                const char *fdname;
                int r = vx_bus_message_read(message, "(hs)", &fd, &fdname);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                if (isempty(fdname) || !fdname_is_valid(fdname))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid extra fd name: %s", fdname);
                // With 766 held, an array of three passes for the first two entries (766, 767) and
                // is refused at the third, where held is 768. Since held goes up in both modes,
                // the checking call and the applying call stop at the same entry.
                if (held >= kExtraFdsMax)
                        return vx_bus_error_set(error, BUS_ERROR_LIMITS_EXCEEDED, "Too many extra fds sent");
                if (!unit_write_flags_is_applying(flags))
                        continue;
                // The service keeps a duplicate of its own, independent of the message's
                // descriptor. The minimum of 3 keeps it off the standard streams, and
                // close-on-exec keeps it from leaking into programs that are executed in between.
                OwnedFd copy{fcntl(fd, F_DUPFD_CLOEXEC, 3)};
                if (copy.get() < 0)
                        return -errno;
                OwnedStr n{strdup(fdname)};
                if (!n)
                        return -ENOMEM;
                // A failed reallocarray() leaves the old array valid and still referenced by the
                // service. After a success the old pointer must not be used again, so the new one
                // is stored at once.
                auto *grown = static_cast<ServiceExtraFD *>(
                        reallocarray(s->extra_fds, s->n_extra_fds + 1, sizeof(ServiceExtraFD)));
                if (!grown)
                        return -ENOMEM;
                s->extra_fds = grown;
                // The owners let go here, after the last step that can fail; until then an early
                // return closes the descriptor and frees the name. The count goes up together with
                // filling the slot, so it covers complete entries.
                s->extra_fds[s->n_extra_fds++] = ServiceExtraFD{copy.release(), n.release()};
        }
        if (int r = vx_bus_message_exit_container(message); r < 0)
                return r;
        return 1;
}

// Shorthands for table rows: given a member of Service, they combine it with the parser for its
// type. exit_status_row serves the ExitStatusSet members.
template <auto Member>
constexpr BusPropertySetHandler bool_row = bus_set_transient_member<Member, bus_set_transient_bool>;
template <auto Member>
constexpr BusPropertySetHandler usec_row = bus_set_transient_member<Member, bus_set_transient_usec>;
template <auto Member>
constexpr BusPropertySetHandler exit_status_row = bus_set_transient_member<Member, bus_set_transient_exit_status_set>;

// Only ever offered while a transient service is being created.
constexpr BusPropertySetter kServiceRows[] = {
        {"PermissionsStartOnly", bool_row<&Service::permissions_start_only>},
        {"RootDirectoryStartOnly", bool_row<&Service::root_directory_start_only>},
        {"RemainAfterExit", bool_row<&Service::remain_after_exit>},
        {"GuessMainPID", bool_row<&Service::guess_main_pid>},
        {"Type", bus_set_transient_member<&Service::type,
                                          bus_set_transient_enum<service_type_from_string, service_type_to_string>>},
        {"ExitType",
         bus_set_transient_member<&Service::exit_type,
                                  bus_set_transient_enum<service_exit_type_from_string, service_exit_type_to_string>>},
        {"OOMPolicy", bus_set_transient_member<&Service::oom_policy,
                                               bus_set_transient_enum<oom_policy_from_string, oom_policy_to_string>>},
        {"NotifyAccess",
         bus_set_transient_member<&Service::notify_access,
                                  bus_set_transient_enum<notify_access_from_string, notify_access_to_string>>},
        {"Restart",
         bus_set_transient_member<&Service::restart,
                                  bus_set_transient_enum<service_restart_from_string, service_restart_to_string>>},
        {"RestartMode",
         bus_set_transient_member<&Service::restart_mode, bus_set_transient_enum<service_restart_mode_from_string,
                                                                                 service_restart_mode_to_string>>},
        {"RestartUSec", usec_row<&Service::restart_usec>},
        {"RestartMaxDelayUSec", usec_row<&Service::restart_max_delay_usec>},
        // The loader reads a 0 start or stop time-out as none at all: so is it stored.
        {"TimeoutStopUSec", bus_set_transient_member<&Service::timeout_stop_usec, bus_set_transient_usec_fix_0>},
        {"RuntimeMaxUSec", usec_row<&Service::runtime_max_usec>},
        {"RuntimeRandomizedExtraUSec", usec_row<&Service::runtime_rand_extra_usec>},
        {"WatchdogUSec", usec_row<&Service::watchdog_usec>},
        {"TimeoutStartUSec",
         set_marked_usec<&Service::timeout_start_usec, bus_set_transient_usec_fix_0, mark_start_timeout>},
        {"TimeoutAbortUSec", set_marked_usec<&Service::timeout_abort_usec, bus_set_transient_usec, mark_abort_timeout>},
        {"RestartSteps", bus_set_transient_member<&Service::restart_steps, bus_set_transient_unsigned>},
        {"FileDescriptorStoreMax", bus_set_transient_member<&Service::n_fd_store_max, bus_set_transient_unsigned>},
        {"TimeoutStartFailureMode",
         bus_set_transient_member<&Service::timeout_start_failure_mode, bus_set_transient_timeout_failure_mode>},
        {"TimeoutStopFailureMode",
         bus_set_transient_member<&Service::timeout_stop_failure_mode, bus_set_transient_timeout_failure_mode>},
        {"FileDescriptorStorePreserve",
         bus_set_transient_member<&Service::fd_store_preserve_mode,
                                  bus_set_transient_enum<exec_preserve_mode_from_string>>},
        {"USBFunctionDescriptors",
         bus_set_transient_member<&Service::usb_function_descriptors, bus_set_transient_path>},
        {"USBFunctionStrings", bus_set_transient_member<&Service::usb_function_strings, bus_set_transient_path>},
        {"RestartPreventExitStatus", exit_status_row<&Service::restart_prevent_status>},
        {"RestartForceExitStatus", exit_status_row<&Service::restart_force_status>},
        {"SuccessExitStatus", exit_status_row<&Service::success_status>},
        {"StandardInputFileDescriptor", set_std_fd<STDIN_FILENO>},
        {"StandardOutputFileDescriptor", set_std_fd<STDOUT_FILENO>},
        {"StandardErrorFileDescriptor", set_std_fd<STDERR_FILENO>},
        {"PIDFile", set_pid_file},
        {"BusName", set_bus_name},
        {"ReloadSignal", set_reload_signal},
        {"OpenFile", set_open_file},
        {"ExtraFileDescriptors", set_extra_fds},
};
// Looked up by bus_service_set_property() after the control group settings and before the
// commands. A new plain setting needs a row above; the exec command names are not in it, because
// they come from the enum's own name tables.
constexpr BusPropertySetterTable kServiceSetters{kServiceRows, true};

bool is_exec_command_name(const char *name) {
        return service_exec_command_from_string(name) >= 0 || service_exec_ex_command_from_string(name) >= 0;
}

} // namespace

extern "C" {

// Tries one group of settings after another until one knows the name. The result has three
// meanings: 0 is "not mine", positive is "handled" and negative is a failure. Hence the tests for
// r != 0, which stop at both a success and an error, and a final 0 tells the caller that the
// property is unknown.
int bus_service_set_property(Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error) {
        assert(u);
        assert(name);
        Service *s = SERVICE(u);
        UnitWriteFlags f = UnitWriteFlags(flags);

        // Stands in front of the creation test because control group settings may also be changed
        // on a loaded, running service. Moving it below would freeze them once the unit exists.
        if (int r = bus_cgroup_set_property(u, &s->cgroup_context, name, message, f, error); r != 0)
                return r;
        // Past creation the remaining settings are reported as unknown and not as an error, so the
        // caller decides how to answer.
        if (!unit_is_being_created(u))
                return 0;

        // Just the service's own settings and commands are written with UNIT_PRIVATE. The exec and
        // kill setters below get the flags as the caller passed them.
        UnitWriteFlags own = UnitWriteFlags(f | UNIT_PRIVATE);
        if (int r = bus_property_setter_dispatch(kServiceSetters, u, name, message, own, error); r != 0)
                return r;
        // Guards the array index in set_exec_command(), which relies on a known name.
        if (is_exec_command_name(name))
                return set_exec_command(u, name, message, own, error);

        if (int r = bus_exec_context_set_transient_property(u, &s->exec_context, name, message, f, error); r != 0)
                return r;
        return bus_kill_context_set_transient_property(u, &s->kill_context, name, message, f, error);
}

} // extern "C"

// Replies with one entry for each stored descriptor that can be examined, describing what it
// refers to without passing the descriptor itself. The reply is built completely before it is
// sent, so an error on the way drops it and goes back to the caller as an error instead.
int bus_service_method_dump_file_descriptor_store(vx_bus_message *message, Service *s, vx_bus_error *error) {
        Unit *u = &s->meta;
        if (int r = mac_selinux_unit_check(message, u, "status", __func__, error); r < 0)
                return r;
        // Both must be 0: a store with a limit but no content yields an empty list, and
        // descriptors still held after the limit was set to 0 are still listed. Only a store that
        // is neither allowed nor filled counts as disabled.
        if (s->n_fd_store_max == 0 && s->n_fd_store == 0)
                return vx_bus_error_setf(error, BUS_ERROR_FILE_DESCRIPTOR_STORE_DISABLED,
                                         "File descriptor store not enabled for %s.", u->id);
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "(suuutuusu)"); r < 0)
                return r;
        for (ServiceFDStore *i = s->fd_store; i; i = i->next) {
                struct stat st;
                // An entry that can't be examined is left out instead of failing the call, so the
                // list can be shorter than NFileDescriptorStore.
                if (fstat(i->fd, &st) < 0) {
                        log_debug_errno(errno, "Failed to stat() file descriptor entry '%s', skipping.",
                                        strna(i->fdname));
                        continue;
                }
                int flags = fd_get_status_flags(i->fd);
                if (flags < 0) {
                        log_debug_errno(flags, "Failed to issue F_GETFL on file descriptor entry '%s', skipping.",
                                        strna(i->fdname));
                        continue;
                }
                // The path is extra information: if it can't be found the pointer stays null and
                // the entry carries an empty string.
                OwnedStr path;
                (void) fd_get_path(i->fd, path.put());
                // The order and widths must match the signature in the vtable. Device numbers are
                // split into major and minor, first for the file system holding the inode and then
                // for the device that the inode itself stands for. The mode includes the file
                // type: a regular file with 0644 is octal 100644, sent as 33188.
                if (int r = vx_bus_message_append(
                            reply.get(), "(suuutuusu)", i->fdname, static_cast<uint32_t>(st.st_mode),
                            static_cast<uint32_t>(major(st.st_dev)), static_cast<uint32_t>(minor(st.st_dev)),
                            static_cast<uint64_t>(st.st_ino), static_cast<uint32_t>(major(st.st_rdev)),
                            static_cast<uint32_t>(minor(st.st_rdev)), strempty(path.get()),
                            static_cast<uint32_t>(flags));
                    r < 0)
                        return r;
        }
        if (int r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}
// Reads an array of partition and options pairs and adds them to the caller's list, and to *format
// as text if format is given. Both are put together locally first, so a bad entry in the middle of
// the array leaves the caller's list and text as they were.
int bus_read_mount_options(vx_bus_message *message, vx_bus_error *error, MountOptions **options, char **format,
                           const char *separator) {
        assert(message);
        assert(options);
        assert(separator);
        if (int r = vx_bus_message_enter_container(message, 'a', "(ss)"); r < 0)
                return r;
        OwnedStr text;
        OwnedMountOptions read;
        const char *partition, *mount_options;
        int r;
        while ((r = vx_bus_message_read(message, "(ss)", &partition, &mount_options)) > 0) {
                // strcspn() gives the index of the first whitespace character, or of the
                // terminating NUL if there is none. "ro,noexec" gives 9, the end, and passes; "ro,
                // noexec" gives 3, a space, and is refused.
                if (mount_options[strcspn(mount_options, " \t\n\r")] != '\0')
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Invalid mount options string, contains whitespace character(s): %s",
                                                 mount_options);
                PartitionDesignator d = partition_designator_from_string(partition);
                if (d < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid partition name %s", partition);
                // A colon separates the partition from its options in the text form, so colons
                // within the options are escaped there. The list below gets the string unescaped.
                OwnedStr escaped{shell_escape(mount_options, ":")};
                if (!escaped)
                        return -ENOMEM;
                if (!strextend(inout(text), text ? separator : "", partition, ":", escaped.get()))
                        return -ENOMEM;
                // Appending may change the head, so the owner gives up the list for the call and
                // takes it back straight after, before the result is looked at. Otherwise a failed
                // append would leak the entries read so far.
                MountOptions *list = read.release();
                r = mount_options_append(&list, d, mount_options);
                read.reset(list);
                if (r < 0)
                        return r;
        }
        // The loop ends both at the end of the array, with 0, and on a read error, which must be
        // told apart before the container is left.
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        // An empty array is valid and leaves both the caller's list and its text untouched.
        if (!read)
                return 0;
        // Done before the lists are joined, as it is the last step that can fail: without memory
        // the new entries are freed by their owner and *options is still unchanged. The separator
        // goes in between only if the caller's text has something in it already.
        if (format && !strextend(format, isempty(*format) ? "" : separator, text.get()))
                return -ENOMEM;
        // The new nodes go after the caller's own.
        MountOptions *added = read.release();
        list_join(options, &added);
        return 0;
}

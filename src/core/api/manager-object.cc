// The manager object's own interface and its log-control object: properties, signals and their getters.
#include "manager-object.h"

#include <errno.h>
#include <stddef.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include "alloc-util.h"
#include "architecture.h"
#include "build.h"
#include "bus-error.h"
#include "bus-get-properties.h"
#include "bus-log-control-api.h"
#include "bus-object.h"
#include "cgroup-bus.h"
#include "confidential-virt.h"
#include "emergency-action.h"
#include "exec-bus.h"
#include "hashmap.h"
#include "log.h"
#include "manager.h"
#include "object-tree.h"
#include "process-util.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "syslog-util.h"
#include "taint.h"
#include "virt.h"
#include "watchdog.h"

namespace {

// Sends one D-Bus string, the last step of the getters here that work out their text at read time.
// The pointer goes through strempty() first, so a source with nothing to report still yields a
// string and not a null pointer. For type 's' the append call takes the character pointer itself,
// while the numeric types below take the address of a variable.
int append_string(vx_bus_message *reply, const char *s) {
        return vx_bus_message_append_basic(reply, 's', strempty(s));
}

// Sends one unsigned 64-bit value, D-Bus type 't'. It takes the number by value and passes on the
// address of its own parameter, so a getter can hand in the result of a call or a conditional
// expression without declaring a variable of the right width.
int append_u64(vx_bus_message *reply, uint64_t v) {
        return vx_bus_message_append_basic(reply, 't', &v);
}

// Answers from a build-time constant and leaves the userdata unnamed, so the row needs no field
// offset. The same text goes out for the whole life of the process, which fits its constant flag
// in the table.
int property_get_version(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *,
                         vx_bus_error *) {
        return append_string(reply, PROJECT_VERSION_FULL);
}

// Like the version, this reads nothing from the manager: the string is a global that belongs to
// the program as built.
int property_get_features(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *,
                          vx_bus_error *) {
        return append_string(reply, vexmora_features);
}

// Runs the detection when the property is read and turns the result into a name. The enum carries
// two things, a kind of virtualization or a negative error.
int property_get_virtualization(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *,
                                vx_bus_error *) {
        // The result is kept in a variable because it is tested twice before it is turned into a
        // name. Both tests come first so that the name lookup sees neither an error code nor the
        // "none" value, whose own name would otherwise be sent instead of an empty string.
        Virtualization v = detect_virtualization();
        // Bare metal and a failed detection both read as "".
        return append_string(reply, v == VIRTUALIZATION_NONE || v < 0 ? "" : virtualization_to_string(v));
}

// Same idea as the getter above, with the two tests folded into one comparison. That depends on
// the order of the enum: NONE and whatever sorts below it, such as a negative error, read as an
// empty string.
int property_get_confidential_virtualization(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                             void *, vx_bus_error *) {
        ConfidentialVirtualization v = detect_confidential_virtualization();
        // A new kind must be numbered above CONFIDENTIAL_VIRTUALIZATION_NONE. One placed below it
        // would be reported as empty even though it was detected.
        return append_string(reply,
                             v <= CONFIDENTIAL_VIRTUALIZATION_NONE ? "" : confidential_virtualization_to_string(v));
}

// Works in two steps, first an enum value for the machine and then its name. The value is asked
// for when the property is read, not fixed by a constant in this table.
int property_get_architecture(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *,
                              vx_bus_error *) {
        return append_string(reply, architecture_to_string(uname_architecture()));
}

// Builds the taint text afresh on a read, so the string belongs to this function. The owner object
// keeps it alive until append_string() has returned and then lets go of it on whichever path
// leaves the function.
int property_get_tainted(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *,
                         vx_bus_error *) {
        OwnedStr s{taint_string()};
        // A null result is treated as running out of memory and must be caught here. If it went on
        // to append_string(), strempty() would turn it into "", and a client could not tell the
        // failure from a manager with no taint at all.
        if (!s)
                return -ENOMEM;
        return append_string(reply, s.get());
}

// Sends the number of entries of a hashmap that is a field of the manager. The row's offset has
// already moved userdata to that field, as with offsetof(Manager, units) for NNames, and the field
// is itself a pointer, hence the cast to a pointer to a pointer. Used with offset 0 it would read
// the start of the manager as if it were a hashmap pointer.
int property_get_hashmap_size(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                              vx_bus_error *) {
        // The count gets a variable of exactly 32 bits because the append call for 'u' reads
        // through the address it is given. A wider type would not match what it reads.
        uint32_t n = hashmap_size(*static_cast<Hashmap **>(userdata));
        return vx_bus_message_append_basic(reply, 'u', &n);
}

// The counterpart for sets, under the same rule that the offset must lead to a field of type Set
// *. NFailedUnits uses it, and that row also carries the flag for change signals, so code that
// alters the set has to announce the change for clients to keep up.
int property_get_set_size(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                          vx_bus_error *) {
        uint32_t n = set_size(*static_cast<Set **>(userdata));
        return vx_bus_message_append_basic(reply, 'u', &n);
}

// Sends an array of 64-bit ids. The container type 'a' with content "t" must agree with the
// signature "at" in the table row. With no entry in the set, the loop body does not run and the
// client gets an empty array, not an error.
int property_get_transactions_with_cycle(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                         void *userdata, vx_bus_error *) {
        // This row has offset 0, so userdata is the manager itself and the set is picked out of it
        // by name.
        Manager *m = manager_of(userdata);
        // The array has to be opened before the first id is added, as the values appended next
        // become its elements. An error here or in the loop is returned at once, with the array
        // still open and the reply left incomplete.
        if (int r = vx_bus_message_open_container(reply, 'a', "t"); r < 0)
                return r;
        // The set holds pointers to the ids, not the numbers packed into pointers, so an item is
        // dereferenced before it is sent. The ids go out in the order in which the set yields
        // them. Nothing here sorts them, so a client should not read an order of events into it.
        for (void *id : set_items<void *>(m->transactions_with_ordering_cycle))
                if (int r = append_u64(reply, *static_cast<uint64_t *>(id)); r < 0)
                        return r;
        // Closing the array completes the value, and a failure to close is passed on as the
        // failure of the getter.
        return vx_bus_message_close_container(reply);
}

// Computes the progress anew on a read and sends it as a double. The row has no flag for change
// signals, so a client that wants to follow the progress has to read it again.
int property_get_progress(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                          vx_bus_error *) {
        double d = manager_get_progress(manager_of(userdata));
        return vx_bus_message_append_basic(reply, 'd', &d);
}

// Sends the environment as the manager works it out at this moment, not a stored field. That is
// why the row uses a getter with offset 0 and carries no constant flag: SetEnvironment and its
// relatives can change the result between two reads.
int property_get_environment(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                             vx_bus_error *) {
        // The list is built for this call only and belongs to l, whose deleter strv_free releases
        // the strings together with the array that holds them.
        Owned<char *, strv_free> l;
        // put() offers the owner's own slot as the output parameter, so a list that is delivered
        // has an owner from the start. On an error the function leaves before anything is added to
        // the reply.
        if (int r = manager_get_effective_environment(manager_of(userdata), l.put()); r < 0)
                return r;
        return vx_bus_message_append_strv(reply, l.get());
}

// Tells only whether a value for confirm_spawn is set, not what it is: the field is a pointer, and
// a non-null one reads as true.
int property_get_confirm_spawn(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                               void *userdata, vx_bus_error *) {
        // The variable is an int and not a bool because a D-Bus boolean is 32 bits wide and the
        // append call reads it through a pointer. With a one-byte bool it would read past the
        // variable.
        int b = manager_of(userdata)->confirm_spawn != nullptr;
        return vx_bus_message_append_basic(reply, 'b', &b);
}

// Reduces the manager's current status setting to yes or no. The row is not marked constant,
// because SetShowStatus in the same table can change the setting while the manager runs.
int property_get_show_status(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                             vx_bus_error *) {
        int b = manager_get_show_status_on(manager_of(userdata));
        return vx_bus_message_append_basic(reply, 'b', &b);
}

// The device name comes from the watchdog code, not from the manager, so userdata is ignored. When
// there is no name to give, the reply is an empty string.
int property_get_watchdog_device(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *,
                                 vx_bus_error *) {
        return append_string(reply, watchdog_get_device());
}

// Gives the time of the last ping on the wall clock. That clock can be set back or forward, so to
// measure how long ago a ping was, a client should use the monotonic partner below.
int property_get_watchdog_last_ping_realtime(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                             void *, vx_bus_error *) {
        return append_u64(reply, watchdog_get_last_ping(CLOCK_REALTIME));
}

// The same ping on the monotonic clock. The two properties are separate reads, each asking the
// watchdog code anew, so a ping that falls between them makes the pair describe two different
// pings.
int property_get_watchdog_last_ping_monotonic(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                              void *, vx_bus_error *) {
        return append_u64(reply, watchdog_get_last_ping(CLOCK_MONOTONIC));
}

// A getter in the table has a fixed parameter list with no place for the kind of watchdog. Making
// the kind a template argument gives one plain function per kind, all sharing this body.
template <WatchdogType T>
int property_get_watchdog(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                          vx_bus_error *) {
        return append_u64(reply, manager_get_watchdog(manager_of(userdata), T));
}

// The writing side of the template above. It stores the number as an override through the manager,
// so that the manager can act on the new value, instead of writing to a field directly. The value
// is passed on exactly as read: 0 and the largest 64-bit number get no special treatment here.
template <WatchdogType T>
int property_set_watchdog(vx_bus *, const char *, const char *, const char *, vx_bus_message *value, void *userdata,
                          vx_bus_error *) {
        // Left without a value on purpose of the read below: it is used only after that read has
        // succeeded.
        uint64_t t;
        if (int r = vx_bus_message_read_basic(value, 't', &t); r < 0)
                return r;
        // The override call reports nothing back to this function, so once the message has been
        // read, the client is told that the write succeeded.
        manager_override_watchdog(manager_of(userdata), T, t);
        return 0;
}

// These constants give the template instances ordinary names for use in the table. A row must pair
// a getter and a setter of the same kind, or a write would change one watchdog while the read
// shows another.
constexpr auto property_get_runtime_watchdog = property_get_watchdog<WATCHDOG_RUNTIME>;
constexpr auto property_get_pretimeout_watchdog = property_get_watchdog<WATCHDOG_PRETIMEOUT>;
// Serves two rows, RebootWatchdogUSec and the hidden ShutdownWatchdogUSec. Both names therefore
// show one value, and a write to either is seen through the other.
constexpr auto property_get_reboot_watchdog = property_get_watchdog<WATCHDOG_REBOOT>;
constexpr auto property_get_kexec_watchdog = property_get_watchdog<WATCHDOG_KEXEC>;
constexpr auto property_set_runtime_watchdog = property_set_watchdog<WATCHDOG_RUNTIME>;
constexpr auto property_set_pretimeout_watchdog = property_set_watchdog<WATCHDOG_PRETIMEOUT>;
constexpr auto property_set_reboot_watchdog = property_set_watchdog<WATCHDOG_REBOOT>;
constexpr auto property_set_kexec_watchdog = property_set_watchdog<WATCHDOG_KEXEC>;

// The configured governor, not an override: a write does not change what this reads.
int property_get_pretimeout_watchdog_governor(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                              void *userdata, vx_bus_error *) {
        return append_string(reply, manager_of(userdata)->watchdog_pretimeout_governor);
}

// Takes a new governor name as an override. The checks run in order: the message must hold a
// string, the string must pass string_is_safe(), and only then does the manager see it.
int property_set_pretimeout_watchdog_governor(vx_bus *, const char *, const char *, const char *, vx_bus_message *value,
                                              void *userdata, vx_bus_error *) {
        // Borrowed from the message and not freed here. It must not be used beyond the life of
        // that message.
        const char *governor;
        if (int r = vx_bus_message_read_basic(value, 's', &governor); r < 0)
                return r;
        // A name that fails the check ends the write with a bare error code, and the manager's
        // current governor is not touched. The log setters below go further and put the rejected
        // text into the bus error.
        if (!string_is_safe(governor))
                return -EINVAL;
        // Unlike the numeric watchdog setter, this one returns the manager's own result, so a
        // failure to apply the name reaches the client.
        return manager_override_watchdog_pretimeout_governor(manager_of(userdata), governor);
}

// The state is worked out on the read and then turned into its name; there is no stored string
// behind it. The row has no change flag either, so a client that waits for a certain state must
// ask again.
int property_get_system_state(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                              vx_bus_error *) {
        return append_string(reply, manager_state_to_string(manager_state(manager_of(userdata))));
}

// The effective default needs two fields and a flag, which a plain field row cannot express. The
// row therefore has offset 0 and the getter finds the defaults through the manager, unlike the
// neighbouring timeout rows, which point straight at their field.
int property_get_default_timeout_abort_usec(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                            void *userdata, vx_bus_error *) {
        const UnitDefaultSettings &d = manager_of(userdata)->unit_defaults;
        // The flag decides, not the number. With no abort timeout set and a stop timeout of 90
        // seconds, the client reads 90000000. With an abort timeout explicitly set to 0, it reads
        // 0 and not the stop timeout.
        return append_u64(reply, d.timeout_abort_set ? d.timeout_abort_usec : d.timeout_stop_usec);
}

// Asks the kernel for the timer slack of the calling thread, in nanoseconds. For this request
// prctl() returns the figure as its result instead of filling a variable, and the cast widens it
// to the 64 bits that the signature "t" promises.
int property_get_timer_slack_nsec(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *,
                                  vx_bus_error *) {
        return append_u64(reply, static_cast<uint64_t>(prctl(PR_GET_TIMERSLACK)));
}

// Reports the configured score when there is one and otherwise the score the manager process has
// now. A failed lookup does not fail the property, so a client that reads the whole set of
// properties still gets its answer.
int property_get_oom_score_adjust(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                  void *userdata, vx_bus_error *) {
        const UnitDefaultSettings &d = manager_of(userdata)->unit_defaults;
        // Starts as the configured value, which is final only if the flag tested next says that it
        // was set.
        int n = d.oom_score_adjust;
        // The flag is needed because 0 is a valid score. A configured 0 is sent as 0, while an
        // unset score on a process running with -500 is sent as -500.
        if (!d.oom_score_adjust_set)
                if (int r = get_oom_score_adjust(&n); r < 0) {
                        // Logged at debug level only, since the read goes on with a fallback and
                        // the client sees no error.
                        log_debug_errno(r, "Failed to read current OOM score adjustment value, ignoring: %m");
                        // Puts n back to a known value. It may still hold the configured field
                        // copied above, which does not count when the flag is off.
                        n = 0;
                }
        return vx_bus_message_append_basic(reply, 'i', &n);
}

// The shared resource-limit getter knows the names "Limit<RES>[Soft]": it gets the name without "Default".
int property_get_default_rlimit(vx_bus *bus, const char *path, const char *interface, const char *property,
                                vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        // Steps over the prefix inside the same string, without a copy: "DefaultLimitCPUSoft" is
        // passed on as "LimitCPUSoft". The suffix has to survive, because the name is what tells
        // the soft limit from the hard one.
        const char *name = startswith(property, "Default");
        // The rows that use this getter are built by the RLIMIT macro, which puts the prefix in
        // front of the name. Another name would be a mistake in the table, and it stops the
        // program here instead of passing a null name on.
        assert_se(name);
        // userdata is passed on unchanged. The row's offset has already moved it to the slot of
        // the resource concerned.
        return bus_property_get_rlimit(bus, path, interface, name, reply, userdata, error);
}

// Sets the log level for both tables below, the manager's own and the log-control one, so a change
// made through one is seen through the other. An empty string undoes the override, a known name
// replaces the level, and any other text is refused with the level left as it was.
int property_set_log_level(vx_bus *, const char *, const char *, const char *, vx_bus_message *value, void *userdata,
                           vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        const char *t;
        if (int r = vx_bus_message_read_basic(value, 's', &t); r < 0)
                return r;
        // This test comes before the name lookup. An empty string is a request to go back to the
        // original level, not the name of a level.
        if (isempty(t)) {
                manager_restore_original_log_level(m);
                return 0;
        }
        // The lookup answers with a negative number for a name it does not know, so the result
        // must be checked before it is used as a level.
        int level = log_level_from_string(t);
        // Fills in a named bus error that quotes the rejected text and returns the failure in one
        // step, so the client learns which argument was wrong.
        if (level < 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid log level '%s'", t);
        // Goes through the manager and not straight to the logging code, which lets the original
        // level be brought back later by writing "".
        manager_override_log_level(m, level);
        return 0;
}

// Follows the same path as the level setter: read, undo on an empty string, look up the name,
// override. The two are separate settings, so undoing the target does not undo the level.
int property_set_log_target(vx_bus *, const char *, const char *, const char *, vx_bus_message *value, void *userdata,
                            vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        const char *t;
        if (int r = vx_bus_message_read_basic(value, 's', &t); r < 0)
                return r;
        // As with the level, the empty string must be dealt with before the lookup, or it would be
        // handled as a target name.
        if (isempty(t)) {
                manager_restore_original_log_target(m);
                return 0;
        }
        LogTarget target = log_target_from_string(t);
        // An unknown name ends here with a bus error that quotes it, and the target in use stays
        // as it was.
        if (target < 0)
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid log target '%s'", t);
        manager_override_log_target(m, target);
        return 0;
}

// Tells clients that the value will not change, so they may keep the first answer. On a value that
// can change while the manager runs, it would leave them with an old one. That is why rows such as
// NJobs or DefaultTasksMax go without it.
constexpr uint64_t const_flag = VX_BUS_VTABLE_PROPERTY_CONST;

// Builds a read-only row that is marked constant. The default offset 0 hands the getter the
// manager itself, which is what getters that call manager_of() need. Without a getter, the field
// at the offset is sent directly, so its type must match the signature.
constexpr vx_bus_vtable const_property(const char *name, const char *signature, vx_bus_property_get_t get,
                                       size_t offset = 0, uint64_t flags = 0) {
        // Extra flags are added to the constant flag and cannot remove it. A value that changes at
        // run time must use vx_bus_vtable_property() directly.
        return vx_bus_vtable_property(name, signature, get, offset, const_flag | flags);
}

// Finds one clock of one entry in the manager's array of timestamps. With no getter in the row,
// the field is sent as it lies in memory, so both members of DualTimestamp must be 64-bit numbers.
constexpr vx_bus_vtable timestamp_property(const char *name, ManagerTimestamp t, bool monotonic) {
        // The offset is the start of the array, plus whole entries, plus the member. If an entry
        // is two 8-byte numbers with the realtime one first, entry 2 has its realtime value 32
        // bytes into the array and its monotonic value at 40.
        return const_property(
                name, "t", nullptr,
                offsetof(Manager, timestamps) + t * sizeof(DualTimestamp) +
                        (monotonic ? offsetof(DualTimestamp, monotonic) : offsetof(DualTimestamp, realtime)));
}

// Points a row at one slot of the default limits. The slot holds a pointer to a limit and not the
// limit itself, so the step between slots is the size of a pointer.
constexpr vx_bus_vtable rlimit_property(const char *name, int resource) {
        // The array is indexed by the system's own RLIMIT_ numbers. With 8-byte pointers, a
        // resource numbered 7 lies 56 bytes into the array. Reordering the array by any other
        // scheme would make the rows show the wrong limits.
        return const_property(name, "t", property_get_default_rlimit,
                              offsetof(Manager, unit_defaults.rlimit) + resource * sizeof(struct rlimit *));
}

// Builds a row for a field inside the unit defaults, given its offset within that structure. The
// flags here replace the constant flag instead of adding to it, the opposite of const_property():
// passing 0 makes the row non-constant, and a hidden constant row has to name const_flag again.
constexpr vx_bus_vtable defaults_property(const char *name, const char *signature, vx_bus_property_get_t get,
                                          size_t field, uint64_t flags = const_flag) {
        // Two offsets are added, that of the defaults within the manager and that of the field
        // within the defaults. A getter used here receives a pointer to the field, so one that
        // calls manager_of() does not belong in such a row.
        return vx_bus_vtable_property(name, signature, get, offsetof(Manager, unit_defaults) + field, flags);
}

// Expands to two rows separated by a comma, one per clock. The name must be a string literal,
// because it is joined to the suffix at compile time: "Kernel" with KERNEL gives KernelTimestamp
// and KernelTimestampMonotonic, both for MANAGER_TIMESTAMP_KERNEL.
#define TIMESTAMP(name, t)                                                                                             \
        timestamp_property(name "Timestamp", MANAGER_TIMESTAMP_##t, false),                                            \
                timestamp_property(name "TimestampMonotonic", MANAGER_TIMESTAMP_##t, true)
// Makes the hard and the soft row from one word: CPU gives DefaultLimitCPU and
// DefaultLimitCPUSoft, both for RLIMIT_CPU. The two rows share the same slot, and only the name
// passed to the getter tells them apart.
#define RLIMIT(res)                                                                                                    \
        rlimit_property("DefaultLimit" #res, RLIMIT_##res), rlimit_property("DefaultLimit" #res "Soft", RLIMIT_##res)
// Gives an offset relative to the defaults structure, not to the manager, so it fits
// defaults_property() and not const_property(). It also reaches into nested fields such as
// start_limit.interval.
#define DEFAULT(field) offsetof(UnitDefaultSettings, field)

} // namespace

// The manager's interface, between a start and an end row that must stay first and last. A
// property's offset decides what its getter receives, so the two must be changed together, and the
// signature must match what the getter appends. Argument names form one string, inputs before
// outputs, each ended by a zero byte: "ss" to "o" needs three, as in "name\0mode\0job\0". Some
// methods share a handler, such as StartUnit and StartUnitWithFlags, or GetJobAfter and
// GetJobBefore, so a change to that handler affects both. Hidden rows keep further names
// answering.
const vx_bus_vtable bus_manager_vtable[] = {
        vx_bus_vtable_start(0),
        const_property("Version", "s", property_get_version),
        const_property("Features", "s", property_get_features),
        const_property("Virtualization", "s", property_get_virtualization),
        const_property("ConfidentialVirtualization", "s", property_get_confidential_virtualization),
        const_property("Architecture", "s", property_get_architecture),
        const_property("Tainted", "s", property_get_tainted),
        TIMESTAMP("Firmware", FIRMWARE),
        TIMESTAMP("Loader", LOADER),
        TIMESTAMP("Kernel", KERNEL),
        TIMESTAMP("InitRD", INITRD),
        TIMESTAMP("Userspace", USERSPACE),
        TIMESTAMP("Finish", FINISH),
        TIMESTAMP("ShutdownStart", SHUTDOWN_START),
        TIMESTAMP("SecurityStart", SECURITY_START),
        TIMESTAMP("SecurityFinish", SECURITY_FINISH),
        TIMESTAMP("GeneratorsStart", GENERATORS_START),
        TIMESTAMP("GeneratorsFinish", GENERATORS_FINISH),
        TIMESTAMP("UnitsLoadStart", UNITS_LOAD_START),
        TIMESTAMP("UnitsLoadFinish", UNITS_LOAD_FINISH),
        TIMESTAMP("UnitsLoad", UNITS_LOAD),
        TIMESTAMP("InitRDSecurityStart", INITRD_SECURITY_START),
        TIMESTAMP("InitRDSecurityFinish", INITRD_SECURITY_FINISH),
        TIMESTAMP("InitRDGeneratorsStart", INITRD_GENERATORS_START),
        TIMESTAMP("InitRDGeneratorsFinish", INITRD_GENERATORS_FINISH),
        TIMESTAMP("InitRDUnitsLoadStart", INITRD_UNITS_LOAD_START),
        TIMESTAMP("InitRDUnitsLoadFinish", INITRD_UNITS_LOAD_FINISH),
        vx_bus_vtable_writable_property("LogLevel", "s", bus_property_get_log_level, property_set_log_level, 0, 0),
        vx_bus_vtable_writable_property("LogTarget", "s", bus_property_get_log_target, property_set_log_target, 0, 0),
        vx_bus_vtable_property("NNames", "u", property_get_hashmap_size, offsetof(Manager, units), 0),
        vx_bus_vtable_property("NFailedUnits", "u", property_get_set_size, offsetof(Manager, failed_units),
                               VX_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        vx_bus_vtable_property("NJobs", "u", property_get_hashmap_size, offsetof(Manager, jobs), 0),
        vx_bus_vtable_property("NInstalledJobs", "u", nullptr, offsetof(Manager, n_installed_jobs), 0),
        vx_bus_vtable_property("NFailedJobs", "u", nullptr, offsetof(Manager, n_failed_jobs), 0),
        vx_bus_vtable_property("TransactionsWithOrderingCycle", "at", property_get_transactions_with_cycle, 0, 0),
        vx_bus_vtable_property("Progress", "d", property_get_progress, 0, 0),
        vx_bus_vtable_property("Environment", "as", property_get_environment, 0, 0),
        const_property("ConfirmSpawn", "b", property_get_confirm_spawn),
        vx_bus_vtable_property("ShowStatus", "b", property_get_show_status, 0, 0),
        const_property("UnitPath", "as", nullptr, offsetof(Manager, lookup_paths.search_path)),
        defaults_property("DefaultStandardOutput", "s", bus_property_get_exec_output, DEFAULT(std_output)),
        defaults_property("DefaultStandardError", "s", bus_property_get_exec_output, DEFAULT(std_error)),
        const_property("WatchdogDevice", "s", property_get_watchdog_device),
        vx_bus_vtable_property("WatchdogLastPingTimestamp", "t", property_get_watchdog_last_ping_realtime, 0, 0),
        vx_bus_vtable_property("WatchdogLastPingTimestampMonotonic", "t", property_get_watchdog_last_ping_monotonic, 0,
                               0),
        vx_bus_vtable_writable_property("RuntimeWatchdogUSec", "t", property_get_runtime_watchdog,
                                        property_set_runtime_watchdog, 0, 0),
        vx_bus_vtable_writable_property("RuntimeWatchdogPreUSec", "t", property_get_pretimeout_watchdog,
                                        property_set_pretimeout_watchdog, 0, 0),
        vx_bus_vtable_writable_property("RuntimeWatchdogPreGovernor", "s", property_get_pretimeout_watchdog_governor,
                                        property_set_pretimeout_watchdog_governor, 0, 0),
        vx_bus_vtable_writable_property("RebootWatchdogUSec", "t", property_get_reboot_watchdog,
                                        property_set_reboot_watchdog, 0, 0),
        vx_bus_vtable_writable_property("ShutdownWatchdogUSec", "t", property_get_reboot_watchdog,
                                        property_set_reboot_watchdog, 0, VX_BUS_VTABLE_HIDDEN),
        vx_bus_vtable_writable_property("KExecWatchdogUSec", "t", property_get_kexec_watchdog,
                                        property_set_kexec_watchdog, 0, 0),
        vx_bus_vtable_writable_property("ServiceWatchdogs", "b", bus_property_get_bool, bus_property_set_bool,
                                        offsetof(Manager, service_watchdogs), 0),
        vx_bus_vtable_property("ControlGroup", "s", nullptr, offsetof(Manager, cgroup_root), 0),
        vx_bus_vtable_property("SystemState", "s", property_get_system_state, 0, 0),
        vx_bus_vtable_property("ExitCode", "y", nullptr, offsetof(Manager, exit_code), 0),
        defaults_property("DefaultTimerAccuracyUSec", "t", nullptr, DEFAULT(timer_accuracy_usec)),
        defaults_property("DefaultTimeoutStartUSec", "t", nullptr, DEFAULT(timeout_start_usec)),
        defaults_property("DefaultTimeoutStopUSec", "t", nullptr, DEFAULT(timeout_stop_usec)),
        vx_bus_vtable_property("DefaultTimeoutAbortUSec", "t", property_get_default_timeout_abort_usec, 0, 0),
        defaults_property("DefaultDeviceTimeoutUSec", "t", nullptr, DEFAULT(device_timeout_usec)),
        defaults_property("DefaultRestartUSec", "t", nullptr, DEFAULT(restart_usec)),
        defaults_property("DefaultStartLimitIntervalUSec", "t", nullptr, DEFAULT(start_limit.interval)),
        defaults_property("DefaultStartLimitIntervalSec", "t", nullptr, DEFAULT(start_limit.interval),
                          const_flag | VX_BUS_VTABLE_HIDDEN),
        defaults_property("DefaultStartLimitInterval", "t", nullptr, DEFAULT(start_limit.interval),
                          const_flag | VX_BUS_VTABLE_HIDDEN),
        defaults_property("DefaultStartLimitBurst", "u", nullptr, DEFAULT(start_limit.burst)),
        defaults_property("DefaultCPUAccounting", "b", bus_property_get_bool, DEFAULT(cpu_accounting)),
        defaults_property("DefaultBlockIOAccounting", "b", bus_property_get_bool, DEFAULT(blockio_accounting)),
        const_property("EventLoopRateLimitIntervalUSec", "t", nullptr,
                       offsetof(Manager, event_loop_ratelimit.interval)),
        const_property("EventLoopRateLimitBurst", "u", nullptr, offsetof(Manager, event_loop_ratelimit.burst)),
        defaults_property("DefaultIOAccounting", "b", bus_property_get_bool, DEFAULT(io_accounting)),
        defaults_property("DefaultIPAccounting", "b", bus_property_get_bool, DEFAULT(ip_accounting)),
        defaults_property("DefaultMemoryAccounting", "b", bus_property_get_bool, DEFAULT(memory_accounting)),
        defaults_property("DefaultTasksAccounting", "b", bus_property_get_bool, DEFAULT(tasks_accounting)),
        RLIMIT(CPU),
        RLIMIT(FSIZE),
        RLIMIT(DATA),
        RLIMIT(STACK),
        RLIMIT(CORE),
        RLIMIT(RSS),
        RLIMIT(NOFILE),
        RLIMIT(AS),
        RLIMIT(NPROC),
        RLIMIT(MEMLOCK),
        RLIMIT(LOCKS),
        RLIMIT(SIGPENDING),
        RLIMIT(MSGQUEUE),
        RLIMIT(NICE),
        RLIMIT(RTPRIO),
        RLIMIT(RTTIME),
        defaults_property("DefaultTasksMax", "t", bus_property_get_tasks_max, DEFAULT(tasks_max), 0),
        defaults_property("DefaultMemoryPressureThresholdUSec", "t", nullptr, DEFAULT(memory_pressure_threshold_usec),
                          0),
        defaults_property("DefaultMemoryPressureWatch", "s", bus_property_get_cgroup_pressure_watch,
                          DEFAULT(memory_pressure_watch), 0),
        const_property("TimerSlackNSec", "t", property_get_timer_slack_nsec),
        defaults_property("DefaultOOMPolicy", "s", bus_property_get_oom_policy, DEFAULT(oom_policy)),
        const_property("DefaultOOMScoreAdjust", "i", property_get_oom_score_adjust),
        const_property("CtrlAltDelBurstAction", "s", bus_property_get_emergency_action,
                       offsetof(Manager, ctrl_alt_del_burst_action)),
        const_property("SoftRebootsCount", "u", nullptr, offsetof(Manager, soft_reboots_count)),

        vx_bus_vtable_signal_with_names("UnitNew", "so", "id\0unit\0", 0),
        vx_bus_vtable_signal_with_names("UnitRemoved", "so", "id\0unit\0", 0),
        vx_bus_vtable_signal_with_names("JobNew", "uos", "id\0job\0unit\0", 0),
        vx_bus_vtable_signal_with_names("JobRemoved", "uoss", "id\0job\0unit\0result\0", 0),
        vx_bus_vtable_signal_with_names("StartupFinished", "tttttt",
                                        "firmware\0loader\0kernel\0initrd\0userspace\0total\0", 0),
        vx_bus_vtable_signal("UnitFilesChanged", nullptr, 0),
        vx_bus_vtable_signal_with_names("Reloading", "b", "active\0", 0),

        // The unit and job methods.
        vx_bus_vtable_method_with_names("GetUnit", "s", "o", "name\0unit\0", method_get_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetUnitByPID", "u", "o", "pid\0unit\0", method_get_unit_by_pid,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetUnitByInvocationID", "ay", "o", "invocation_id\0unit\0",
                                        method_get_unit_by_invocation_id, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetUnitByControlGroup", "s", "o", "cgroup\0unit\0",
                                        method_get_unit_by_control_group, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetUnitByPIDFD", "h", "osay", "pidfd\0unit\0unit_id\0invocation_id\0",
                                        method_get_unit_by_pidfd, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("LoadUnit", "s", "o", "name\0unit\0", method_load_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("StartUnit", "ss", "o", "name\0mode\0job\0", method_start_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("StartUnitWithFlags", "sst", "o", "name\0mode\0flags\0job\0", method_start_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("StartUnitReplace", "sss", "o", "old_unit\0new_unit\0mode\0job\0",
                                        method_start_unit_replace, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("StopUnit", "ss", "o", "name\0mode\0job\0", method_stop_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ReloadUnit", "ss", "o", "name\0mode\0job\0", method_reload_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("RestartUnit", "ss", "o", "name\0mode\0job\0", method_restart_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("TryRestartUnit", "ss", "o", "name\0mode\0job\0", method_try_restart_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ReloadOrRestartUnit", "ss", "o", "name\0mode\0job\0",
                                        method_reload_or_restart_unit, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ReloadOrTryRestartUnit", "ss", "o", "name\0mode\0job\0",
                                        method_reload_or_try_restart_unit, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names(
                "EnqueueUnitJob", "sss", "uososa(uosos)",
                "name\0job_type\0job_mode\0job_id\0job_path\0unit_id\0unit_path\0job_type\0affected_jobs\0",
                method_enqueue_unit_job, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("KillUnit", "ssi", "", "name\0whom\0signal\0", method_kill_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("QueueSignalUnit", "ssii", "", "name\0whom\0signal\0value\0", method_kill_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("CleanUnit", "sas", "", "name\0mask\0", method_clean_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("FreezeUnit", "s", "", "name\0", method_freeze_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ThawUnit", "s", "", "name\0", method_thaw_unit, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ResetFailedUnit", "s", "", "name\0", method_reset_failed_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("SetUnitProperties", "sba(sv)", "", "name\0runtime\0properties\0",
                                        method_set_unit_properties, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("RefUnit", "s", "", "name\0", method_ref_unit, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("UnrefUnit", "s", "", "name\0", method_unref_unit, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("StartTransientUnit", "ssa(sv)a(sa(sv))", "o",
                                        "name\0mode\0properties\0aux\0job\0", method_start_transient_unit,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetUnitProcesses", "s", "a(sus)", "name\0processes\0",
                                        method_get_unit_processes, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("AttachProcessesToUnit", "ssau", "", "unit_name\0subcgroup\0pids\0",
                                        method_attach_processes_to_unit, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("AbandonScope", "s", "", "name\0", method_abandon_scope,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("BindMountUnit", "sssbb", "", "name\0source\0destination\0read_only\0mkdir\0",
                                        method_bind_mount_unit, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("MountImageUnit", "sssbba(ss)", "",
                                        "name\0source\0destination\0read_only\0mkdir\0options\0",
                                        method_mount_image_unit, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetJob", "u", "o", "id\0job\0", method_get_job, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetJobAfter", "u", "a(usssoo)", "id\0jobs\0", method_get_job_waiting,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetJobBefore", "u", "a(usssoo)", "id\0jobs\0", method_get_job_waiting,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("CancelJob", "u", "", "id\0", method_cancel_job, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method("ClearJobs", "", "", method_clear_jobs, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method("ResetFailed", "", "", method_reset_failed, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ListUnits", "", "a(ssssssouso)", "units\0", method_list_units,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ListUnitsFiltered", "as", "a(ssssssouso)", "states\0units\0",
                                        method_list_units_filtered, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ListUnitsByPatterns", "asas", "a(ssssssouso)", "states\0patterns\0units\0",
                                        method_list_units_by_patterns, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ListUnitsByNames", "as", "a(ssssssouso)", "names\0units\0",
                                        method_list_units_by_names, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ListJobs", "", "a(usssoo)", "jobs\0", method_list_jobs,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method("Subscribe", "", "", method_subscribe, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method("Unsubscribe", "", "", method_unsubscribe, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("Dump", "", "s", "output\0", method_dump, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("DumpUnitsMatchingPatterns", "as", "s", "patterns\0output\0",
                                        method_dump_units_matching_patterns, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("DumpByFileDescriptor", "", "h", "fd\0", method_dump_by_fd,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("DumpUnitsMatchingPatternsByFileDescriptor", "as", "h", "patterns\0fd\0",
                                        method_dump_units_matching_patterns_by_fd, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("EnqueueMarkedJobs", "", "ao", "jobs\0", method_enqueue_marked_jobs,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ListUnitFiles", "", "a(ss)", "unit_files\0", method_list_unit_files,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ListUnitFilesByPatterns", "asas", "a(ss)", "states\0patterns\0unit_files\0",
                                        method_list_unit_files_by_patterns, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetUnitFileState", "s", "s", "file\0state\0", method_get_unit_file_state,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("EnableUnitFiles", "asbb", "ba(sss)",
                                        "files\0runtime\0force\0carries_install_info\0changes\0",
                                        method_enable_unit_files, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("DisableUnitFiles", "asb", "a(sss)", "files\0runtime\0changes\0",
                                        method_disable_unit_files, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("EnableUnitFilesWithFlags", "ast", "ba(sss)",
                                        "files\0flags\0carries_install_info\0changes\0", method_enable_unit_files,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("DisableUnitFilesWithFlags", "ast", "a(sss)", "files\0flags\0changes\0",
                                        method_disable_unit_files, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("DisableUnitFilesWithFlagsAndInstallInfo", "ast", "ba(sss)",
                                        "files\0flags\0carries_install_info\0changes\0",
                                        method_disable_unit_files_with_flags_and_install_info,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("ReenableUnitFiles", "asbb", "ba(sss)",
                                        "files\0runtime\0force\0carries_install_info\0changes\0",
                                        method_reenable_unit_files, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("LinkUnitFiles", "asbb", "a(sss)", "files\0runtime\0force\0changes\0",
                                        method_link_unit_files, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("PresetUnitFiles", "asbb", "ba(sss)",
                                        "files\0runtime\0force\0carries_install_info\0changes\0",
                                        method_preset_unit_files, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("PresetUnitFilesWithMode", "assbb", "ba(sss)",
                                        "files\0mode\0runtime\0force\0carries_install_info\0changes\0",
                                        method_preset_unit_files_with_mode, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("MaskUnitFiles", "asbb", "a(sss)", "files\0runtime\0force\0changes\0",
                                        method_mask_unit_files, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("UnmaskUnitFiles", "asb", "a(sss)", "files\0runtime\0changes\0",
                                        method_unmask_unit_files, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("RevertUnitFiles", "as", "a(sss)", "files\0changes\0", method_revert_unit_files,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("SetDefaultTarget", "sb", "a(sss)", "name\0force\0changes\0",
                                        method_set_default_target, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetDefaultTarget", "", "s", "name\0", method_get_default_target,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("PresetAllUnitFiles", "sbb", "a(sss)", "mode\0runtime\0force\0changes\0",
                                        method_preset_all_unit_files, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("AddDependencyUnitFiles", "asssbb", "a(sss)",
                                        "files\0target\0type\0runtime\0force\0changes\0",
                                        method_add_dependency_unit_files, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetUnitFileLinks", "sb", "as", "name\0runtime\0links\0",
                                        method_get_unit_file_links, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("DumpUnitFileDescriptorStore", "s", "a(suuutuusu)", "name\0entries\0",
                                        method_dump_unit_descriptor_store, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("StartAuxiliaryScope", "sahta(sv)", "o",
                                        "name\0pidfds\0flags\0properties\0job\0", method_start_aux_scope,
                                        VX_BUS_VTABLE_UNPRIVILEGED | VX_BUS_VTABLE_DEPRECATED),
        // The life-cycle, environment and dynamic-user methods.
        vx_bus_vtable_method_with_names("SetShowStatus", "s", "", "mode\0", method_set_show_status,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("CreateSnapshot", "sb", "o", "name\0cleanup\0unit\0", method_refuse_snapshot,
                                        VX_BUS_VTABLE_UNPRIVILEGED | VX_BUS_VTABLE_HIDDEN),
        vx_bus_vtable_method_with_names("RemoveSnapshot", "s", "", "name\0", method_refuse_snapshot,
                                        VX_BUS_VTABLE_UNPRIVILEGED | VX_BUS_VTABLE_HIDDEN),
        vx_bus_vtable_method("Reload", "", "", method_reload, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method("Reexecute", "", "", method_reexecute,
                             VX_BUS_VTABLE_UNPRIVILEGED | VX_BUS_VTABLE_METHOD_NO_REPLY),
        vx_bus_vtable_method("Exit", "", "", method_exit, VX_BUS_VTABLE_CAPABILITY(CAP_SYS_ADMIN)),
        vx_bus_vtable_method("Reboot", "", "", method_reboot, VX_BUS_VTABLE_CAPABILITY(CAP_SYS_BOOT)),
        vx_bus_vtable_method_with_names("SoftReboot", "s", "", "new_root\0", method_soft_reboot,
                                        VX_BUS_VTABLE_CAPABILITY(CAP_SYS_BOOT)),
        vx_bus_vtable_method("PowerOff", "", "", method_poweroff, VX_BUS_VTABLE_CAPABILITY(CAP_SYS_BOOT)),
        vx_bus_vtable_method("Halt", "", "", method_halt, VX_BUS_VTABLE_CAPABILITY(CAP_SYS_BOOT)),
        vx_bus_vtable_method("KExec", "", "", method_kexec, VX_BUS_VTABLE_CAPABILITY(CAP_SYS_BOOT)),
        vx_bus_vtable_method_with_names("SwitchRoot", "ss", "", "new_root\0init\0", method_switch_root,
                                        VX_BUS_VTABLE_CAPABILITY(CAP_SYS_BOOT)),
        vx_bus_vtable_method_with_names("SetEnvironment", "as", "", "assignments\0", method_set_environment,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("UnsetEnvironment", "as", "", "names\0", method_unset_environment,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("UnsetAndSetEnvironment", "asas", "", "names\0assignments\0",
                                        method_unset_and_set_environment, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("SetExitCode", "y", "", "number\0", method_set_exit_code,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("LookupDynamicUserByName", "s", "u", "name\0uid\0",
                                        method_lookup_dynamic_user_by_name, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("LookupDynamicUserByUID", "u", "s", "uid\0name\0",
                                        method_lookup_dynamic_user_by_uid, VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_method_with_names("GetDynamicUsers", "", "a(us)", "users\0", method_get_dynamic_users,
                                        VX_BUS_VTABLE_UNPRIVILEGED),
        vx_bus_vtable_end(),
};

// The manager's own setters, so that an override is kept and can be undone with "".
const vx_bus_vtable bus_manager_log_control_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_writable_property("LogLevel", "s", bus_property_get_log_level, property_set_log_level, 0, 0),
        vx_bus_vtable_writable_property("LogTarget", "s", bus_property_get_log_target, property_set_log_target, 0, 0),
        vx_bus_vtable_property("SyslogIdentifier", "s", bus_property_get_syslog_identifier, 0, 0),
        vx_bus_vtable_end(),
};

// Sends the policy by name. The template fixes both the enum type and the function that names it,
// and userdata must point at an OomPolicy field. The DefaultOOMPolicy row sees to that with its
// offset into the unit defaults.
int bus_property_get_oom_policy(vx_bus *bus, const char *path, const char *interface, const char *property,
                                vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        return bus_property_get_enum_name<OomPolicy, oom_policy_to_string>(bus, path, interface, property, reply,
                                                                           userdata, error);
}

// The same pattern for emergency actions. The CtrlAltDelBurstAction row supplies the offset of a
// field directly in the manager, and that field must have the type EmergencyAction for the
// template to read it correctly.
int bus_property_get_emergency_action(vx_bus *bus, const char *path, const char *interface, const char *property,
                                      vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        return bus_property_get_enum_name<EmergencyAction, emergency_action_to_string>(bus, path, interface, property,
                                                                                       reply, userdata, error);
}

// Writes descriptions of the bus interfaces to f, with the pattern passed on to choose among them.
// It takes neither a manager nor a bus connection: the object tables alone are the input.
int bus_manager_introspect_implementations(FILE *f, const char *pattern) {
        // The starting point is manager_bus_objects, so an object that cannot be reached from it
        // does not appear in the output. The result of the call is returned unchanged.
        return bus_introspect_implementations(f, pattern, manager_bus_objects);
}

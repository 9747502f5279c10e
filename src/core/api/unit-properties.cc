// What a client reads on a unit object: the getters of the Unit interface and of the cgroup members.
#include <errno.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "cgroup-context.h"
#include "cgroup.h"
#include "condition.h"
#include "cpu-set-util.h"
#include "exec-context.h"
#include "hashmap.h"
#include "install-preset.h"
#include "install-state.h"
#include "job.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "set.h"
#include "string-util.h"
#include "unit-bus.h"
#include "unit-dependency.h"
#include "unit.h"
#include "vexmora/vx-bus.h"

namespace {

// The cast is unchecked, so only getters whose userdata is the unit itself may use this. The
// getters for mounts_for, job_mode and conditions receive the address of a field and cast it
// themselves.
Unit *unit_of(void *userdata) {
        return static_cast<Unit *>(userdata);
}

// One getter per enum-valued property: the value read from the unit, its name from the type's table.
template <auto value, auto to_string>
int append_name(vx_bus_message *reply, void *userdata) {
        // The value is read afresh on each call. strempty turns a missing name into the empty
        // string, so a value the table does not know still gives a valid reply.
        return vx_bus_message_append(reply, "s", strempty(to_string(value(unit_of(userdata)))));
}

// The predicate is a template argument, so it must be a function that takes just the unit.
// Anything that needs more arguments or has another result convention needs a wrapper first, as
// can_live_mount below.
template <auto predicate>
int append_bool(vx_bus_message *reply, void *userdata) {
        // "b" takes an int from the variadic arguments. The cast fixes that width whatever the
        // predicate returns, and any nonzero result, even a negative one, would count as true.
        return vx_bus_message_append(reply, "b", static_cast<int>(predicate(unit_of(userdata))));
}

// A cgroup figure that is 2^64-1 whenever the core cannot tell it; only the metric-less reads log why.
template <class T>
int append_figure(vx_bus_message *reply, Unit *u, int (*get)(Unit *, T *), const char *what) {
        T v = UINT64_MAX;
        if (int r = get(u, &v); r < 0) {
                // The getter may have written to v before it failed, so the value is set again and
                // no half-read figure reaches the client.
                v = UINT64_MAX;
                // -ENODATA is passed over in silence. Other errors are logged as a warning, but
                // the read of the property still succeeds with 2^64-1, so the client sees the same
                // value in both cases.
                if (r != -ENODATA)
                        log_unit_warning_errno(u, r, "Failed to get %s: %m", what);
        }
        // "t" reads 64 bits from the variadic arguments, hence the explicit width for each T the
        // template is used with.
        return vx_bus_message_append(reply, "t", static_cast<uint64_t>(v));
}

// The property's own name selects the metric, so one getter serves a whole group of properties. A
// vtable entry that uses it must be named exactly as from_string expects.
template <class Metric>
int append_metric(vx_bus_message *reply, Unit *u, Metric (*from_string)(const char *), const char *property,
                  int (*get)(Unit *, Metric, uint64_t *)) {
        uint64_t v = UINT64_MAX;
        Metric metric = from_string(property);
        // An unknown name can only come from a vtable entry that does not match the string table,
        // not from the state of the unit, so it is asserted and not reported to the client.
        assert(metric >= 0);
        // Every failure ends as 2^64-1 without a log line. The reset matters for the same reason
        // as in append_figure: get may have touched v before failing.
        if (get(u, metric, &v) < 0)
                v = UINT64_MAX;
        return vx_bus_message_append(reply, "t", v);
}

// Replies with a cpuset attribute as a byte array. A failed read of the attribute is not reported,
// whereas a failed conversion or append is.
int append_cpuset(vx_bus_message *reply, Unit *u, const char *name) {
        // The set starts empty because the result of the read below is dropped: if unit_get_cpuset
        // fails without filling it, the client gets the encoding of an empty set instead of an
        // error.
        CPUSet set{};
        // The guard must be declared after the set it points to. Locals are destroyed in reverse
        // order, so it runs while the set still exists, on each way out of the function.
        CPUSetGuard guard{&set};
        (void) unit_get_cpuset(u, &set, name);
        uint8_t *bytes = nullptr;
        size_t n = 0;
        if (int r = cpu_set_to_dbus(&set, &bytes, &n); r < 0)
                return r;
        // Ownership is taken only once the conversion has succeeded. The buffer then stays alive
        // through the append in the return statement and is freed afterwards, whether or not the
        // append worked.
        Owned<uint8_t, free> owned{bytes};
        // The elements are single bytes ('y'), so n is both the element count and the size in
        // bytes that the append expects.
        return vx_bus_message_append_array(reply, 'y', bytes, n);
}

UnitActiveState active_state_of(Unit *u) {
        return unit_active_state(u);
}

// This and the next two wrappers give a plain field the form append_name needs, a function of the
// unit that can be a template argument.
UnitLoadState load_state_of(Unit *u) {
        return u->load_state;
}

FreezerState freezer_state_of(Unit *u) {
        return u->freezer_state;
}

CollectMode collect_mode_of(Unit *u) {
        return u->collect_mode;
}

// unit_can_live_mount answers with a negative value for a refusal. Handed straight to append_bool,
// such a value would be nonzero and read as true, so the sign is tested here. The null argument
// means that the reason for a refusal is not collected.
bool can_live_mount(Unit *u) {
        return unit_can_live_mount(u, nullptr) >= 0;
}

} // namespace

// The id always comes first and the aliases follow in the order of the set, so a client may rely
// on the first element only. With id a.service and one alias b.service the reply is ["a.service",
// "b.service"].
int property_get_names(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                       vx_bus_error *) {
        Unit *u = unit_of(userdata);
        // As in the other array getters here, an error after this point returns with the container
        // still open. A reply is therefore complete only when the getter did not return a negative
        // value.
        if (int r = vx_bus_message_open_container(reply, 'a', "s"); r < 0)
                return r;
        if (int r = vx_bus_message_append(reply, "s", u->id); r < 0)
                return r;
        for (const char *alias : set_items<const char *>(u->aliases))
                if (int r = vx_bus_message_append(reply, "s", alias); r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

int property_get_following(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                           vx_bus_error *) {
        // A unit that follows no other gives the empty string, not an error.
        Unit *f = unit_following(unit_of(userdata));
        return vx_bus_message_append(reply, "s", f ? f->id : "");
}

// Serves every dependency property through one function: the name of the property is parsed as the
// dependency type, so the vtable entry must carry the exact name of that type.
int property_get_dependencies(vx_bus *, const char *, const char *, const char *property, vx_bus_message *reply,
                              void *userdata, vx_bus_error *) {
        UnitDependency d = unit_dependency_from_string(property);
        assert(d >= 0);
        // The keys of this map are the other units and only their ids are sent. The values stored
        // with them are ignored, and the order is that of the map.
        Hashmap *h = unit_get_dependency_hashmap_per_type(unit_of(userdata), d);
        if (int r = vx_bus_message_open_container(reply, 'a', "s"); r < 0)
                return r;
        for (auto [other, info] : hashmap_entries<Unit *, void *>(h))
                if (int r = vx_bus_message_append(reply, "s", other->id); r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

int property_get_mounts_for(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                            vx_bus_error *) {
        // Userdata is the address of the unit's map pointer, not the unit and not the map. The
        // pointer is loaded at each read, so a map that was created or replaced since the last
        // read is picked up.
        Hashmap *h = *static_cast<Hashmap **>(userdata);
        if (int r = vx_bus_message_open_container(reply, 'a', "s"); r < 0)
                return r;
        for (auto [path, info] : hashmap_entries<const char *, void *>(h))
                if (int r = vx_bus_message_append(reply, "s", path); r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

int property_get_description(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                             vx_bus_error *) {
        return vx_bus_message_append(reply, "s", unit_description(unit_of(userdata)));
}

int property_get_load_state(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                            vx_bus_error *) {
        return append_name<load_state_of, unit_load_state_to_string>(reply, userdata);
}

int property_get_active_state(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                              vx_bus_error *) {
        return append_name<active_state_of, unit_active_state_to_string>(reply, userdata);
}

int property_get_freezer_state(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                               void *userdata, vx_bus_error *) {
        return append_name<freezer_state_of, freezer_state_to_string>(reply, userdata);
}

int property_get_sub_state(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                           vx_bus_error *) {
        // The sub state arrives from the unit as a string already, with no enum value in between,
        // so append_name does not fit here.
        return vx_bus_message_append(reply, "s", strempty(unit_sub_state_to_string(unit_of(userdata))));
}

int property_get_unit_file_state(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                 void *userdata, vx_bus_error *) {
        UnitFileState state = unit_get_unit_file_state(unit_of(userdata));
        // The sign is tested before the lookup, so a negative state never reaches the string table
        // and is sent as the empty string.
        return vx_bus_message_append(reply, "s", state < 0 ? "" : strempty(unit_file_state_to_string(state)));
}

int property_get_unit_file_preset(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                  void *userdata, vx_bus_error *) {
        // The result stays an int until its sign has been checked. A negative one is an empty
        // string in the reply, and only other values are cast to PresetAction.
        int preset = unit_get_unit_file_preset(unit_of(userdata));
        return vx_bus_message_append(
                reply, "s",
                preset < 0 ? "" : strempty(preset_action_past_tense_to_string(static_cast<PresetAction>(preset))));
}

int property_get_can_start(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                           vx_bus_error *) {
        return append_bool<unit_can_start_refuse_manual>(reply, userdata);
}

int property_get_can_stop(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                          vx_bus_error *) {
        return append_bool<unit_can_stop_refuse_manual>(reply, userdata);
}

int property_get_can_reload(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                            vx_bus_error *) {
        // Reload uses the plain check, while start, stop and isolate above and below use the
        // refuse_manual variants.
        return append_bool<unit_can_reload>(reply, userdata);
}

int property_get_can_isolate(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                             vx_bus_error *) {
        return append_bool<unit_can_isolate_refuse_manual>(reply, userdata);
}

int property_get_can_clean(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                           vx_bus_error *) {
        ExecCleanMask mask = EXEC_CLEAN_NONE;
        // Unlike the cgroup figures, a failure here fails the read of the property. It is checked
        // before the array is opened, so nothing has been appended at that point.
        if (int r = unit_can_clean(unit_of(userdata), &mask); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply, 'a', "s"); r < 0)
                return r;
        // Bit t of the mask stands for directory type t. A mask with bits 0 and 2 set appends the
        // names of types 0 and 2, in that order, and an empty mask gives an empty array.
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++)
                if (mask & (1U << t))
                        if (int r = vx_bus_message_append(
                                    reply, "s", exec_resource_type_to_string(static_cast<ExecDirectoryType>(t)));
                            r < 0)
                                return r;
        // The descriptor store is not one of the directory types, so the loop does not cover it.
        // It has its own bit and a literal name, and comes last.
        if (mask & EXEC_CLEAN_FDSTORE)
                if (int r = vx_bus_message_append(reply, "s", "fdstore"); r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

int property_get_can_freeze(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                            vx_bus_error *) {
        return append_bool<unit_can_freeze>(reply, userdata);
}

int property_get_can_live_mount(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                void *userdata, vx_bus_error *) {
        return append_bool<can_live_mount>(reply, userdata);
}

int property_get_job(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                     vx_bus_error *) {
        Job *j = unit_of(userdata)->job;
        // An object path may not be empty on the bus, so "/" stands in for the missing path.
        // Clients recognise a unit without a job by the pair (0, "/").
        if (!j)
                return vx_bus_message_append(reply, "(uo)", 0U, "/");
        // The path is a fresh allocation owned by p, so a null result is treated as lack of
        // memory. It must outlive the append below, which reads it.
        OwnedStr p{job_dbus_path(j)};
        if (!p)
                return -ENOMEM;
        return vx_bus_message_append(reply, "(uo)", j->id, p.get());
}

int property_get_job_mode(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                          vx_bus_error *) {
        // Userdata is the address of the job mode field itself, read as an int. An entry that
        // passes the unit here would have its first bytes taken for a mode.
        return vx_bus_message_append(reply, "s",
                                     strempty(job_mode_to_string(static_cast<JobMode>(*static_cast<int *>(userdata)))));
}

int property_get_need_daemon_reload(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                    void *userdata, vx_bus_error *) {
        return append_bool<unit_need_daemon_reload>(reply, userdata);
}

int property_get_markers(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                         vx_bus_error *) {
        // Markers are a bit mask indexed by UnitMarker: a value of 2 has only bit 1 set and yields
        // the name of marker 1 alone. With no bit set the array is empty.
        uint32_t markers = unit_of(userdata)->markers;
        if (int r = vx_bus_message_open_container(reply, 'a', "s"); r < 0)
                return r;
        for (int m = 0; m < _UNIT_MARKER_MAX; m++)
                if (markers & (1U << m))
                        if (int r = vx_bus_message_append(reply, "s",
                                                          unit_marker_to_string(static_cast<UnitMarker>(m)));
                            r < 0)
                                return r;
        return vx_bus_message_close_container(reply);
}

int property_get_conditions(vx_bus *, const char *, const char *, const char *property, vx_bus_message *reply,
                            void *userdata, vx_bus_error *) {
        // Conditions and asserts share the Condition list and differ only in how their types are
        // named. "Asserts" selects the assert names, and any other property name falls to the
        // condition names.
        const char *(*type_name)(ConditionType) =
                streq(property, "Asserts") ? assert_type_to_string : condition_type_to_string;
        if (int r = vx_bus_message_open_container(reply, 'a', "(sbbsi)"); r < 0)
                return r;
        // Userdata is the address of the list head, so an empty list is a null head and yields an
        // empty array.
        for (Condition *c = *static_cast<Condition **>(userdata); c; c = c->next) {
                // The state is 0 for not yet tested, 1 for succeeded and -1 for every other
                // result, so a check that ended in an error looks the same to the client as one
                // that failed.
                int state = c->result == CONDITION_UNTESTED ? 0 : c->result == CONDITION_SUCCEEDED ? 1 : -1;
                if (int r = vx_bus_message_append(reply, "(sbbsi)", type_name(c->type), static_cast<int>(c->trigger),
                                                  static_cast<int>(c->negate), c->parameter, state);
                    r < 0)
                        return r;
        }
        return vx_bus_message_close_container(reply);
}

int property_get_load_error(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                            vx_bus_error *) {
        // The load error is the value of this property, not a failure of the read. It is collected
        // in a local error and the bus's own error argument is left alone; if the validation sets
        // nothing, the client gets the pair ("", "").
        vx_bus_error e = {};
        // The guard covers the return statement as well, so the name and message are still there
        // while they are appended.
        BusErrorGuard e_guard{&e};
        (void) bus_unit_validate_load_state(unit_of(userdata), &e);
        return vx_bus_message_append(reply, "(ss)", strempty(e.name), strempty(e.message));
}

int property_get_collect_mode(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                              vx_bus_error *) {
        return append_name<collect_mode_of, collect_mode_to_string>(reply, userdata);
}

int property_get_refs(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                      vx_bus_error *) {
        vx_bus_track *t = unit_of(userdata)->bus_track;
        if (int r = vx_bus_message_open_container(reply, 'a', "s"); r < 0)
                return r;
        // The position of this walk is kept in the track object, not in a local variable. Nothing
        // in the loop body may start another first/next walk on the same track, or this one would
        // lose its place.
        for (const char *name = vx_bus_track_first(t); name; name = vx_bus_track_next(t))
                for (int i = 0, n = vx_bus_track_count_name(t, name); i < n; i++)
                        if (int r = vx_bus_message_append(reply, "s", name); r < 0)
                                return r;
        return vx_bus_message_close_container(reply);
}

int property_get_empty_strv(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *,
                            vx_bus_error *) {
        // In the variadic form an array is its element count followed by the elements, so 0 alone
        // is a complete empty array. Userdata is not used, so an entry may pass anything.
        return vx_bus_message_append(reply, "as", 0);
}

int property_get_slice(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                       vx_bus_error *) {
        return vx_bus_message_append(reply, "s", strempty(unit_slice_name(unit_of(userdata))));
}

int property_get_cgroup(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                        vx_bus_error *) {
        const CGroupRuntime *crt = unit_of(userdata)->cgroup_runtime;
        // The pointer is tested, not the text: no runtime or no path gives "", while a path that
        // exists but is empty goes on to become "/". That keeps a unit without a cgroup distinct
        // from the root slice.
        if (!crt || !crt->cgroup_path)
                return vx_bus_message_append(reply, "s", "");
        // The root slice's cgroup is the empty path below the hierarchy's root.
        const char *p = empty_to_root(crt->cgroup_path);
        return vx_bus_message_append(reply, "s", p);
}

int property_get_cgroup_id(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                           vx_bus_error *) {
        const CGroupRuntime *crt = unit_of(userdata)->cgroup_runtime;
        // A unit without a cgroup runtime reports id 0. The 64-bit constant keeps the argument as
        // wide as "t" expects.
        return vx_bus_message_append(reply, "t", crt ? crt->cgroup_id : UINT64_C(0));
}

int property_get_current_memory(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                void *userdata, vx_bus_error *) {
        // The text is only the object of the warning that append_figure logs when the read fails;
        // the client does not see it.
        return append_figure<uint64_t>(reply, unit_of(userdata), unit_get_memory_current,
                                       "current memory usage from cgroup");
}

int property_get_memory_accounting(vx_bus *, const char *, const char *, const char *property, vx_bus_message *reply,
                                   void *userdata, vx_bus_error *) {
        return append_metric<CGroupMemoryAccountingMetric>(reply, unit_of(userdata),
                                                           cgroup_memory_accounting_metric_from_string, property,
                                                           unit_get_memory_accounting);
}

int property_get_available_memory(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                  void *userdata, vx_bus_error *) {
        return append_figure<uint64_t>(reply, unit_of(userdata), unit_get_memory_available,
                                       "total available memory from cgroup");
}

int property_get_effective_limit(vx_bus *, const char *, const char *, const char *property, vx_bus_message *reply,
                                 void *userdata, vx_bus_error *) {
        return append_metric<CGroupLimitType>(reply, unit_of(userdata), cgroup_effective_limit_type_from_string,
                                              property, unit_get_effective_limit);
}

int property_get_cpu_usage(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                           vx_bus_error *) {
        // The only figure read as nsec_t; append_figure widens it to the 64-bit value sent on the
        // bus.
        return append_figure<nsec_t>(reply, unit_of(userdata), unit_get_cpu_usage, "cpuacct.usage attribute");
}

int property_get_cpuset_cpus(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                             vx_bus_error *) {
        // The effective file lists the CPUs the kernel really grants the cgroup once the limits of
        // its ancestors are applied, which can be fewer than were configured.
        return append_cpuset(reply, unit_of(userdata), "cpuset.cpus.effective");
}

int property_get_cpuset_mems(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                             vx_bus_error *) {
        // Memory nodes are carried in the same CPUSet type as CPUs, so the numbers in this set are
        // node numbers.
        return append_cpuset(reply, unit_of(userdata), "cpuset.mems.effective");
}

int property_get_current_tasks(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                               void *userdata, vx_bus_error *) {
        return append_figure<uint64_t>(reply, unit_of(userdata), unit_get_tasks_current, "pids.current attribute");
}

int property_get_ip_counter(vx_bus *, const char *, const char *, const char *property, vx_bus_message *reply,
                            void *userdata, vx_bus_error *) {
        return append_metric<CGroupIPAccountingMetric>(
                reply, unit_of(userdata), cgroup_ip_accounting_metric_from_string, property, unit_get_ip_accounting);
}

int property_get_io_counter(vx_bus *, const char *, const char *, const char *property, vx_bus_message *reply,
                            void *userdata, vx_bus_error *) {
        return append_metric<CGroupIOAccountingMetric>(
                reply, unit_of(userdata), cgroup_io_accounting_metric_from_string, property, unit_get_io_accounting);
}

int bus_property_get_triggered_unit(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                    void *userdata, vx_bus_error *) {
        // Only one unit is reported, even if several are triggered. The null argument leaves the
        // other side open, so any unit this one triggers will match, and none gives the empty
        // string.
        Unit *trigger = unit_has_dependency(unit_of(userdata), UNIT_ATOM_TRIGGERS, nullptr);
        return vx_bus_message_append(reply, "s", trigger ? trigger->id : "");
}

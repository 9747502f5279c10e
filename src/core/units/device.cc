// Device units: kernel devices as the device manager, the mount table and the swap table see them.
// Their state follows who sees the device; they are never started or stopped themselves.
#include "device.h"

#include <stdio.h>
#include <stdlib.h>

#include <errno.h>
#include <stdarg.h>

#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-error.h"
#include "device-private.h"
#include "extract-word.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "hevo-util.h"
#include "job.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "path-util.h"
#include "serialize.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "swap.h"
#include "unit-dependency.h"
#include "unit-name.h"

namespace {

Device *DEVICE(Unit *u) {
        assert(u && u->type == UNIT_DEVICE);
        return reinterpret_cast<Device *>(u);
}

UnitActiveState state_to_active_state(DeviceState s) {
        switch (s) {
        case DEVICE_TENTATIVE:
                return UNIT_ACTIVATING;
        case DEVICE_PLUGGED:
                return UNIT_ACTIVE;
        default:
                return UNIT_INACTIVE;
        }
}

const char *or_na(const char *s) {
        return s ? s : "n/a";
}

bool manager_is_running(Manager *m) {
        return m->objective == MANAGER_OK;
}

} // namespace

void device_unset_sysfs(Device *d) {
        if (!d->sysfs)
                return;
        Hashmap *by_sysfs = d->meta.manager->devices_by_sysfs;
        Device *next = d->same_sysfs_next, *prev = d->same_sysfs_prev;
        if (next)
                next->same_sysfs_prev = prev;
        if (prev)
                prev->same_sysfs_next = next;
        else if (next && by_sysfs)
                // The successor becomes the head, keyed by its own copy of the path. (No map: device
                // support was torn down after a failed enumeration.)
                (void) hashmap_replace(by_sysfs, next->sysfs, next);
        else
                (void) hashmap_remove(by_sysfs, d->sysfs);
        d->same_sysfs_next = d->same_sysfs_prev = nullptr;
        free(d->sysfs);
        d->sysfs = nullptr;
}

void device_set_state(Device *d, DeviceState state) {
        Unit *u = &d->meta;
        // A dead unit no longer stands for any device, also when it was dead before.
        if (state == DEVICE_DEAD)
                device_unset_sysfs(d);
        if (state != d->state)
                bus_unit_send_pending_change_signal(u, /* including_new= */ false);
        DeviceState old = d->state;
        d->state = state;
        if (state != old)
                log_unit_debug(u, "Changed %s -> %s", device_state_to_string(old), device_state_to_string(state));
        unit_notify(u, state_to_active_state(old), state_to_active_state(state), UNIT_NOTIFY_RELOAD_SUCCESS);
}

void device_update_found_one(Device *d, DeviceFound found, DeviceFound mask) {
        Unit *u = &d->meta;
        // Before the manager is up (and while it reloads or goes down) the bits wait for catchup.
        if (!manager_is_running(u->manager)) {
                d->enumerated_found = static_cast<DeviceFound>((d->enumerated_found & ~mask) | (found & mask));
                return;
        }
        DeviceFoundTransition t = device_found_transition(d->found, found, mask);
        if (!t.changed)
                return;
        d->found = t.found;
        if (t.new_invocation)
                (void) unit_acquire_invocation_id(u); // a device that comes back is a new invocation
        device_set_state(d, t.state);
}

static void device_update_found_by_sysfs(Manager *m, const char *sysfs, DeviceFound found, DeviceFound mask) {
        if (mask == 0)
                return;
        auto *head = static_cast<Device *>(hashmap_get(m->devices_by_sysfs, sysfs));
        // Entering dead takes a unit off the list: step before it.
        for (Device *d = head, *next; d; d = next) {
                next = d->same_sysfs_next;
                device_update_found_one(d, found, mask);
        }
}

static int device_set_sysfs(Device *d, const char *sysfs) {
        Unit *u = &d->meta;
        if (streq_ptr(d->sysfs, sysfs))
                return 0;
        Manager *m = u->manager;
        if (int r = hashmap_ensure_allocated(&m->devices_by_sysfs, &path_hash_ops); r < 0)
                return r;
        OwnedStr copy{strdup(sysfs)};
        if (!copy)
                return -ENOMEM;
        device_unset_sysfs(d);
        auto *first = static_cast<Device *>(hashmap_get(m->devices_by_sysfs, sysfs));
        d->same_sysfs_next = first;
        d->same_sysfs_prev = nullptr;
        if (first)
                first->same_sysfs_prev = d;
        if (int r = hashmap_replace(m->devices_by_sysfs, copy.get(), d); r < 0) {
                if (first)
                        first->same_sysfs_prev = nullptr;
                d->same_sysfs_next = nullptr;
                return r;
        }
        d->sysfs = copy.release();
        unit_add_to_dbus_queue(u);
        return 0;
}

// The units named by VEXMORA_WANTS (VEXMORA_USER_WANTS in a user manager): wanted by the device unit,
// and started when the device is up and they are new to the list or not running.
void device_add_hevo_wants(Device *d, vx_device *dev) {
        Unit *u = &d->meta;
        Manager *m = u->manager;
        const char *property = MANAGER_IS_USER(m) ? "VEXMORA_USER_WANTS" : "VEXMORA_WANTS";
        const char *value = nullptr;
        if (vx_device_get_property_value(dev, property, &value) < 0)
                return;
        OwnedStrv added;
        for (const char *p = value;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_PLAIN_BACKSLASH);
                if (r == -ENOMEM) {
                        log_oom();
                        return;
                }
                if (r < 0) {
                        log_unit_error_errno(u, r, "Failed to parse property %s with value %s: %m", property, value);
                        return;
                }
                if (r == 0)
                        break;
                OwnedStr name;
                if (unit_name_is_valid(word.get(), UNIT_NAME_TEMPLATE) && d->sysfs) {
                        OwnedStr escaped;
                        if (r = unit_name_path_escape(d->sysfs, escaped.put()); r < 0) {
                                log_unit_error_errno(u, r, "Failed to escape %s: %m", d->sysfs);
                                return;
                        }
                        if (r = unit_name_replace_instance_full(word.get(), escaped.get(), false, name.put()); r < 0) {
                                log_unit_error_errno(u, r, "Failed to build %s instance of template %s: %m",
                                                     escaped.get(), word.get());
                                return;
                        }
                } else if (r = unit_name_mangle_with_suffix(word.get(), nullptr, UNIT_NAME_MANGLE_NOTICE, ".service",
                                                            name.put());
                           r < 0) {
                        log_unit_error_errno(u, r, "Failed to mangle unit name \"%s\": %m", word.get());
                        return;
                }
                if (r = unit_add_dependency_by_name(u, UNIT_WANTS, name.get(), true, UNIT_DEPENDENCY_HEVO); r < 0) {
                        log_unit_error_errno(u, r, "Failed to add Wants= dependency: %m");
                        return;
                }
                if (r = strv_consume(inout(added), name.release()); r < 0) {
                        log_oom();
                        return;
                }
        }
        if (d->state != DEVICE_DEAD)
                for (char *name : strv_range(added.get())) {
                        if (strv_contains(d->wants_property, name)) {
                                Unit *other = manager_get_unit(m, name);
                                if (other && active_or_reloading(unit_active_state(other)))
                                        continue;
                        }
                        vx_bus_error error = {};
                        BusErrorGuard error_guard{&error};
                        int r = manager_add_job_by_name(m, JOB_START, name, JOB_FAIL, nullptr, &error, nullptr);
                        if (r < 0)
                                log_unit_full_errno(u,
                                                    vx_bus_error_has_name(&error, BUS_ERROR_NO_SUCH_UNIT) ? LOG_DEBUG
                                                                                                          : LOG_WARNING,
                                                    r, "Failed to enqueue %s job, ignoring: %s", property,
                                                    bus_error_message(&error, r));
                }
        strv_free(d->wants_property);
        d->wants_property = added.release();
}

static int device_update_description(Unit *u, vx_device *dev, const char *path) {
        const char *model = nullptr;
        OwnedStr joined;
        if (dev && device_get_model_string(dev, &model) >= 0) {
                const char *label = nullptr;
                for (const char *key : {"ID_FS_LABEL", "ID_PART_ENTRY_NAME", "ID_PART_ENTRY_NUMBER"})
                        if (vx_device_get_property_value(dev, key, &label) >= 0)
                                break;
                if (label) {
                        joined.reset(strjoin(model, " ", label));
                        if (!joined)
                                return log_oom();
                }
        }
        const char *text = joined ? joined.get() : model ? model : path;
        if (int r = unit_set_description(u, text); r < 0)
                return log_unit_error_errno(u, r, "Failed to set device description: %m");
        return 0;
}

// Mounts made before the device asked to bind them only require it: bind them now.
static void device_upgrade_mount_deps(Unit *u) {
        Hashmap *required_by = unit_get_dependency_hashmap_per_type(u, UNIT_REQUIRED_BY);
        unsigned n = hashmap_size(required_by);
        if (n == 0)
                return;
        Owned<Unit *, free> others{malloc_array<Unit *>(n)};
        if (!others) {
                log_oom();
                return;
        }
        unsigned k = 0;
        for (auto [other, info] : hashmap_entries<Unit *, void *>(required_by)) {
                (void) info;
                if (k < n)
                        others.get()[k++] = other;
        }
        for (unsigned i = 0; i < k; i++) {
                Unit *other = others.get()[i];
                if (other->type != UNIT_MOUNT)
                        continue;
                if (int r = unit_add_dependency(other, UNIT_BINDS_TO, u, true, UNIT_DEPENDENCY_HEVO); r < 0)
                        log_unit_warning_errno(u, r,
                                               "Failed to add BindsTo= dependency between device and mount unit, "
                                               "ignoring: %m");
        }
}

int device_setup_unit(Manager *m, vx_device *dev, const char *path, bool main_unit, Set **units) {
        const char *sysfs = nullptr;
        if (dev)
                if (int r = vx_device_get_syspath(dev, &sysfs); r < 0)
                        return log_device_debug_errno(dev, r, "Couldn't get syspath from device, ignoring: %m");
        OwnedStr name;
        if (int r = unit_name_from_path(path, ".device", name.put()); r < 0)
                return log_struct_errno(LOG_WARNING, r, "MESSAGE_ID=010190138f494e29a0ef6669749531aa",
                                        LOG_MESSAGE("Failed to generate valid unit name from device path '%s', "
                                                    "ignoring device: %m",
                                                    path),
                                        "DEVICE=%s", path);
        Unit *u = manager_get_unit(m, name.get());
        Unit *made = nullptr;
        if (u)
                // What the properties say now is added again below.
                unit_remove_dependencies(u, UNIT_DEPENDENCY_HEVO);
        else {
                if (int r = unit_new_for_name(m, sizeof(Device), name.get(), &u); r < 0)
                        return log_error_errno(r, "Failed to allocate device unit %s: %m", name.get());
                unit_add_to_load_queue(u);
                made = u;
        }
        // A unit made here goes again when a later step fails.
        ScopeGuard undo{[&made] { unit_free(made); }};
        Device *d = DEVICE(u);
        if (!d->path) {
                d->path = strdup(path);
                if (!d->path)
                        return log_oom();
        }
        if (sysfs) {
                if (int r = device_set_sysfs(d, sysfs); r < 0)
                        return log_unit_error_errno(u, r, "Failed to set sysfs path %s: %m", sysfs);
                if (main_unit)
                        device_add_hevo_wants(d, dev);
        }
        (void) device_update_description(u, dev, path);
        if (dev) {
                int r = device_get_property_bool(dev, "VEXMORA_MOUNT_DEVICE_BOUND");
                if (r < 0 && r != -ENOENT)
                        log_device_warning_errno(
                                dev, r, "Failed to parse VEXMORA_MOUNT_DEVICE_BOUND= hevo property, ignoring: %m");
                d->bind_mounts = r > 0;
                if (d->bind_mounts)
                        device_upgrade_mount_deps(u);
        }
        if (units)
                if (int r = set_ensure_put(units, nullptr, d); r < 0)
                        return log_unit_error_errno(u, r, "Failed to store unit: %m");
        undo.disarm();
        return 0;
}

bool device_is_ready(vx_device *dev) {
        if (device_for_action(dev, VX_DEVICE_REMOVE))
                return false;
        int r = device_is_renaming(dev);
        if (r < 0)
                log_device_warning_errno(dev, r,
                                         "Failed to check if device is renaming, assuming device is not renaming: %m");
        if (r > 0) {
                log_device_debug(dev, "Device busy: device is renaming");
                return false;
        }
        r = vx_device_has_current_tag(dev, "vexmora");
        if (r < 0) {
                log_device_warning_errno(dev, r,
                                         "Failed to check if device has \"vexmora\" tag, assuming device is not "
                                         "tagged with \"vexmora\": %m");
                return false;
        }
        if (r == 0) {
                log_device_debug(dev, "Device busy: device is not tagged with \"vexmora\"");
                return false;
        }
        r = device_get_property_bool(dev, "VEXMORA_READY");
        if (r < 0 && r != -ENOENT)
                log_device_warning_errno(dev, r,
                                         "Failed to get device VEXMORA_READY property, assuming device does not have "
                                         "\"VEXMORA_READY\" property: %m");
        if (r == 0) {
                log_device_debug(dev, "Device busy: VEXMORA_READY property from device is false");
                return false;
        }
        return true;
}

void device_setup_devlink_unit_one(Manager *m, const char *devlink, Set **ready, Set **not_ready) {
        OwnedDevice dev;
        if (vx_device_new_from_devname(dev.put(), devlink) >= 0 && device_is_ready(dev.get())) {
                (void) device_setup_unit(m, dev.get(), devlink, /* main= */ false, ready);
                return;
        }
        Unit *u;
        if (device_by_path(m, devlink, &u) < 0)
                return;
        if (int r = set_ensure_put(not_ready, nullptr, u); r < 0)
                log_unit_debug_errno(u, r, "Failed to store unit, ignoring: %m");
}

static void put_existing(Manager *m, const char *path, Set **units) {
        Unit *u;
        if (!path || device_by_path(m, path, &u) < 0)
                return;
        if (int r = set_ensure_put(units, nullptr, u); r < 0)
                log_unit_debug_errno(u, r, "Failed to store unit, ignoring: %m");
}

// The aliases of a ready device; NULL when it has none or they cannot be read.
static char **device_aliases(vx_device *dev) {
        const char *value;
        int r = vx_device_get_property_value(dev, "VEXMORA_ALIAS", &value);
        if (r < 0) {
                if (r != -ENOENT)
                        log_device_warning_errno(dev, r, "Failed to get VEXMORA_ALIAS property, ignoring: %m");
                return nullptr;
        }
        char **l = nullptr;
        if (r = strv_split_full(&l, value, nullptr, EXTRACT_UNQUOTE); r < 0) {
                log_device_warning_errno(dev, r, "Failed to parse VEXMORA_ALIAS property, ignoring: %m");
                return nullptr;
        }
        return l;
}

static bool device_alias_is_safe(vx_device *dev, const char *alias) {
        if (!path_is_absolute(alias)) {
                log_device_warning(
                        dev, "The alias \"%s\" specified in VEXMORA_ALIAS is not an absolute path, ignoring.", alias);
                return false;
        }
        if (!path_is_valid_full(alias, /* accept_dot_dot= */ false)) {
                log_device_warning(dev, "The alias \"%s\" specified in VEXMORA_ALIAS is not safe, ignoring.", alias);
                return false;
        }
        return true;
}

int device_setup_units(Manager *m, vx_device *dev, Set **ready, Set **not_ready) {
        const char *syspath;
        if (int r = vx_device_get_syspath(dev, &syspath); r < 0)
                return log_device_debug_errno(dev, r, "Couldn't get syspath from device, ignoring: %m");
        const char *devname = nullptr;
        (void) vx_device_get_devname(dev, &devname);
        bool is_ready = device_is_ready(dev);

        // A removed device's units are cleared by its sysfs path afterwards.
        if (!device_for_action(dev, VX_DEVICE_REMOVE)) {
                if (is_ready) {
                        if (int r = device_setup_unit(m, dev, syspath, /* main= */ true, ready); r < 0)
                                return r;
                        if (devname)
                                (void) device_setup_unit(m, dev, devname, /* main= */ false, ready);
                } else {
                        put_existing(m, syspath, not_ready);
                        put_existing(m, devname, not_ready);
                }
        }

        for (const char *link = vx_device_get_devlink_first(dev); link; link = vx_device_get_devlink_next(dev)) {
                if (path_startswith(link, "/dev/block/") || path_startswith(link, "/dev/char/"))
                        continue;
                device_setup_devlink_unit_one(m, link, ready, not_ready);
        }

        OwnedStrv aliases;
        if (is_ready) {
                aliases.reset(device_aliases(dev));
                for (char *alias : strv_range(aliases.get()))
                        if (device_alias_is_safe(dev, alias))
                                (void) device_setup_unit(m, dev, alias, /* main= */ false, ready);
        }

        // Units of this sysfs path whose name the device no longer has. The walk may set up a devlink's
        // unit for another device, which takes it off this list: step before it.
        auto *head = static_cast<Device *>(hashmap_get(m->devices_by_sysfs, syspath));
        for (Device *d = head, *next; d; d = next) {
                next = d->same_sysfs_next;
                const char *p = d->path;
                if (!p || path_equal(p, syspath) || (devname && path_equal(p, devname)) || device_has_devlink(dev, p) ||
                    strv_contains(aliases.get(), p))
                        continue;
                if (path_startswith(p, "/dev/")) {
                        OwnedStr copy{strdup(p)};
                        if (!copy) {
                                log_oom();
                                continue;
                        }
                        device_setup_devlink_unit_one(m, copy.get(), ready, not_ready);
                } else if (int r = set_ensure_put(not_ready, nullptr, d); r < 0)
                        log_unit_debug_errno(&d->meta, r, "Failed to store unit, ignoring: %m");
        }

        for (Unit *u : set_items<Unit *>(*not_ready))
                if (set_remove(*ready, u))
                        log_unit_error(u, "Cannot activate and deactivate the unit simultaneously. Deactivating.");
        return 0;
}

static void device_apply_sets(Set *ready, Set *not_ready) {
        for (Device *d : set_items<Device *>(ready))
                device_update_found_one(d, DEVICE_FOUND_HEVO, DEVICE_FOUND_HEVO);
        for (Device *d : set_items<Device *>(not_ready))
                device_update_found_one(d, DEVICE_NOT_FOUND, DEVICE_FOUND_HEVO);
}

// Logs why the device manager could not process the device: 1 when it could not, 0 when it did.
static int device_worker_failed(vx_device *dev) {
        if (vx_device_get_property_value(dev, "HEVO_WORKER_FAILED", nullptr) < 0)
                return 0;
        int v;
        if (device_get_property_int(dev, "HEVO_WORKER_ERRNO", &v) >= 0)
                log_device_warning_errno(dev, v > 0 ? -v : v,
                                         "vexmora-hevod failed to process the device, ignoring: %m");
        else if (device_get_property_int(dev, "HEVO_WORKER_EXIT_STATUS", &v) >= 0)
                log_device_warning(dev, "vexmora-hevod failed to process the device with exit status %i, ignoring.", v);
        else if (device_get_property_int(dev, "HEVO_WORKER_SIGNAL", &v) >= 0) {
                const char *name = nullptr;
                (void) vx_device_get_property_value(dev, "HEVO_WORKER_SIGNAL_NAME", &name);
                log_device_warning(dev, "vexmora-hevod failed to process the device with signal %i(%s), ignoring.", v,
                                   or_na(name));
        } else
                log_device_warning(dev, "vexmora-hevod failed to process the device with unknown result, ignoring.");
        return 1;
}

static bool device_supported(void) {
        return hevo_available() > 0;
}

static const char *const finished_start_job[_JOB_RESULT_MAX] = {"Found device %s.", nullptr,
                                                                "Timed out waiting for device %s."};
static_assert(JOB_DONE == 0 && JOB_TIMEOUT == 2);

DeviceFoundTransition device_found_transition(DeviceFound old, DeviceFound found, DeviceFound mask) {
        DeviceFound n = static_cast<DeviceFound>((old & ~mask) | (found & mask));
        DeviceFoundTransition t = {.found = n};
        if (n == old)
                return t;
        t.changed = true;
        t.new_invocation = old == DEVICE_NOT_FOUND;
        if (n & DEVICE_FOUND_HEVO)
                t.state = DEVICE_PLUGGED;
        else if (n == DEVICE_NOT_FOUND || (old & DEVICE_FOUND_HEVO))
                // The device manager said the device is gone or not ready: a table entry alone does not
                // bring it back.
                t.state = DEVICE_DEAD;
        else
                t.state = DEVICE_TENTATIVE;
        return t;
}

bool device_shall_be_bound_by(Unit *device, Unit *other) {
        assert(device);
        assert(other);
        if (device->type != UNIT_DEVICE || other->type != UNIT_MOUNT)
                return false;
        return DEVICE(device)->bind_mounts;
}

void device_init(Unit *u) {
        Device *d = DEVICE(u);
        // A start job waits for the device to show up, for as long as the manager's default says.
        u->job_running_timeout = u->manager->unit_defaults.device_timeout_usec;
        u->ignore_on_isolate = true;
        d->deserialized_state = _DEVICE_STATE_INVALID;
}

void device_done(Unit *u) {
        Device *d = DEVICE(u);
        device_unset_sysfs(d);
        free(d->deserialized_sysfs);
        d->deserialized_sysfs = nullptr;
        d->wants_property = strv_free(d->wants_property);
        free(d->path);
        d->path = nullptr;
}

int device_load(Unit *u) {
        if (int r = unit_load_fragment_and_dropin(u, /* fragment_required= */ false); r < 0)
                return r;
        if (u->description)
                return 0;
        char *raw = nullptr;
        if (int r = unit_name_to_path(u->id, &raw); r < 0) {
                log_unit_debug_errno(u, r, "Failed to unescape name: %m");
                return 0;
        }
        OwnedStr path{raw};
        return unit_set_description(u, path.get());
}

void device_catchup(Unit *u) {
        Device *d = DEVICE(u);
        device_update_found_one(d, d->enumerated_found, DEVICE_FOUND_MASK);
}

int device_by_path(Manager *m, const char *path, Unit **ret) {
        assert(m);
        assert(path);
        OwnedStr name;
        if (int r = unit_name_from_path(path, ".device", name.put()); r < 0)
                return r;
        Unit *u = manager_get_unit(m, name.get());
        if (!u)
                return -ENOENT;
        if (ret)
                *ret = u;
        return 0;
}

namespace {

constexpr const char *const found_names[] = {"found-hevo", "found-mount", "found-swap"};

} // namespace

int device_found_to_string_many(DeviceFound flags, char **ret) {
        assert(ret);
        OwnedStr s{strdup("")};
        if (!s)
                return -ENOMEM;
        for (size_t i = 0; i < ELEMENTSOF(found_names); i++)
                if (flags & (1u << i))
                        if (!strextend_with_separator(inout(s), ",", found_names[i]))
                                return -ENOMEM;
        *ret = s.release();
        return 0;
}

int device_found_from_string_many(const char *name, DeviceFound *ret) {
        assert(ret);
        unsigned flags = 0;
        for (const char *p = name;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), ",", ExtractFlags(0));
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                size_t i = 0;
                while (i < ELEMENTSOF(found_names) && !streq(word.get(), found_names[i]))
                        i++;
                if (i == ELEMENTSOF(found_names))
                        return -EINVAL;
                flags |= 1u << i;
        }
        *ret = static_cast<DeviceFound>(flags);
        return 0;
}

void device_found_node(Manager *m, const char *node, DeviceFound found, DeviceFound mask) {
        assert(m);
        assert(node);
        assert(!(mask & DEVICE_FOUND_HEVO));
        if (!device_supported() || mask == 0)
                return;
        if (found & mask) {
                // Someone sees the device: make sure it has a unit, from the device manager's record if any.
                OwnedDevice dev;
                int r = vx_device_new_from_devname(dev.put(), node);
                if (r == -ENODEV)
                        log_debug_errno(r, "Could not find device for %s, continuing without device node", node);
                else if (r == -EINVAL)
                        return;
                else if (r < 0) {
                        log_error_errno(r, "Failed to open %s device, ignoring: %m", node);
                        return;
                }
                (void) device_setup_unit(m, dev.get(), node, /* main= */ false, nullptr);
        }
        Unit *u;
        if (device_by_path(m, node, &u) < 0)
                return;
        device_update_found_one(DEVICE(u), found, mask);
}

int device_dispatch_io(vx_device_monitor *monitor, vx_device *dev, void *userdata) {
        (void) monitor;
        auto *m = static_cast<Manager *>(userdata);
        assert(m);
        assert(dev);
        log_device_uevent(dev, "Processing hevo action");
        const char *sysfs;
        if (int r = vx_device_get_syspath(dev, &sysfs); r < 0) {
                log_device_warning_errno(dev, r, "Failed to get device syspath, ignoring: %m");
                return 0;
        }
        DeviceAction action;
        if (int r = vx_device_get_action(dev, &action); r < 0) {
                log_device_warning_errno(dev, r, "Failed to get hevo action, ignoring: %m");
                return 0;
        }
        log_device_debug(dev, "Got '%s' action on syspath '%s'.", device_action_to_string(action), sysfs);

        if (action == VX_DEVICE_MOVE) {
                const char *old;
                if (int r = vx_device_get_property_value(dev, "DEVPATH_OLD", &old); r < 0)
                        log_device_debug_errno(dev, r,
                                               "Failed to get DEVPATH_OLD= property on 'move' uevent, ignoring: %m");
                else {
                        OwnedStr old_sysfs{strjoin("/sys", old)};
                        if (!old_sysfs) {
                                log_oom();
                                return 0;
                        }
                        device_update_found_by_sysfs(m, old_sysfs.get(), DEVICE_NOT_FOUND, DEVICE_FOUND_MASK);
                }
        }
        // What the device manager could not process cannot be trusted: nothing changes.
        if (device_worker_failed(dev))
                return 0;

        OwnedSet ready_units, not_ready_units;
        (void) device_setup_units(m, dev, ready_units.put(), not_ready_units.put());

        // The swap units of the device's names keep their device node right.
        if (action == VX_DEVICE_REMOVE) {
                if (int r = swap_process_device_remove(m, dev); r < 0)
                        log_device_warning_errno(dev, r, "Failed to process swap device remove event, ignoring: %m");
        } else if (device_is_ready(dev))
                if (int r = swap_process_device_new(m, dev); r < 0)
                        log_device_warning_errno(dev, r, "Failed to process swap device new event, ignoring: %m");

        if (!IN_SET(action, VX_DEVICE_ADD, VX_DEVICE_REMOVE, VX_DEVICE_MOVE))
                for (Device *d : set_items<Device *>(ready_units.get())) {
                        if (d->state == DEVICE_DEAD)
                                continue;
                        vx_bus_error error = {};
                        BusErrorGuard error_guard{&error};
                        if (int r = manager_propagate_reload(m, &d->meta, JOB_REPLACE, &error); r < 0)
                                log_device_warning_errno(dev, r, "Failed to propagate reload, ignoring: %m");
                }
        // Loaded before any found bit changes, so that the state change reaches loaded units.
        if (!set_isempty(ready_units.get()))
                manager_dispatch_load_queue(m);
        // Removed by the device manager: gone for every source.
        if (action == VX_DEVICE_REMOVE)
                device_update_found_by_sysfs(m, sysfs, DEVICE_NOT_FOUND, DEVICE_FOUND_MASK);
        device_apply_sets(ready_units.get(), not_ready_units.get());
        return 0;
}

void device_enumerate(Manager *m) {
        assert(m);
        int r = 0;
        if (!m->device_monitor) {
                OwnedDeviceMonitor monitor;
                if (r = vx_device_monitor_new(monitor.put()); r < 0) {
                        log_error_errno(r, "Failed to allocate device monitor: %m");
                        device_shutdown(m);
                        return;
                }
                if (r = vx_device_monitor_filter_add_match_tag(monitor.get(), "vexmora"); r < 0) {
                        log_error_errno(r, "Failed to add hevo tag match: %m");
                        device_shutdown(m);
                        return;
                }
                if (r = vx_device_monitor_attach_event(monitor.get(), m->event_loop); r < 0) {
                        log_error_errno(r, "Failed to attach event to device monitor: %m");
                        device_shutdown(m);
                        return;
                }
                if (r = vx_device_monitor_start(monitor.get(), device_dispatch_io, m); r < 0) {
                        log_error_errno(r, "Failed to start device monitor: %m");
                        device_shutdown(m);
                        return;
                }
                m->device_monitor = monitor.release();
        }
        OwnedDeviceEnumerator e;
        if (r = vx_device_enumerator_new(e.put()); r < 0) {
                log_error_errno(r, "Failed to allocate device enumerator: %m");
                device_shutdown(m);
                return;
        }
        if (r = vx_device_enumerator_add_match_tag(e.get(), "vexmora"); r < 0) {
                log_error_errno(r, "Failed to set tag for device enumeration: %m");
                device_shutdown(m);
                return;
        }
        for (vx_device *dev = vx_device_enumerator_get_device_first(e.get()); dev;
             dev = vx_device_enumerator_get_device_next(e.get())) {
                OwnedSet ready, not_ready;
                if (device_setup_units(m, dev, ready.put(), not_ready.put()) < 0)
                        continue;
                // The manager is not running yet: this lands in the enumerated masks.
                device_apply_sets(ready.get(), not_ready.get());
        }
}

int device_coldplug(Unit *u) {
        Device *d = DEVICE(u);
        assert(d->state == DEVICE_DEAD);
        if (d->deserialized_state < 0)
                return 0;
        DeviceFound found = d->deserialized_found;
        DeviceState state = d->deserialized_state;
        // After a switch of the root the host's device manager has to confirm what the initrd's saw.
        if (u->manager->switching_root && !(d->enumerated_found & DEVICE_FOUND_HEVO)) {
                found = static_cast<DeviceFound>(found & ~DEVICE_FOUND_HEVO);
                if (state == DEVICE_PLUGGED)
                        state = DEVICE_TENTATIVE;
                OwnedDevice dev;
                if (d->deserialized_sysfs && vx_device_new_from_syspath(dev.put(), d->deserialized_sysfs) < 0)
                        state = DEVICE_DEAD;
        }
        if (d->found == found && d->state == state)
                return 0;
        d->found = found;
        device_set_state(d, state);
        return 0;
}

void device_dump(Unit *u, FILE *f, const char *prefix) {
        Device *d = DEVICE(u);
        prefix = strempty(prefix);
        OwnedStr found;
        (void) device_found_to_string_many(d->found, found.put());
        fprintf(f, "%sDevice State: %s\n%sDevice Path: %s\n%sSysfs Path: %s\n%sFound: %s\n", prefix,
                device_state_to_string(d->state), prefix, or_na(d->path), prefix, or_na(d->sysfs), prefix,
                isempty(found.get()) ? "n/a" : found.get());
        for (char *want : strv_range(d->wants_property))
                fprintf(f, "%shevo VEXMORA_WANTS: %s\n", prefix, want);
}

int device_serialize(Unit *u, FILE *f, FDSet *fds) {
        (void) fds;
        Device *d = DEVICE(u);
        if (d->sysfs)
                (void) serialize_item(f, "sysfs", d->sysfs);
        if (d->path)
                (void) serialize_item(f, "path", d->path);
        (void) serialize_item(f, "state", device_state_to_string(d->state));
        OwnedStr found;
        if (d->found != DEVICE_NOT_FOUND && device_found_to_string_many(d->found, found.put()) >= 0)
                (void) serialize_item(f, "found", found.get());
        return 0;
}

int device_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds) {
        (void) fds;
        Device *d = DEVICE(u);
        if (streq(key, "sysfs")) {
                if (!d->deserialized_sysfs) {
                        d->deserialized_sysfs = strdup(value);
                        if (!d->deserialized_sysfs)
                                log_oom_debug();
                }
        } else if (streq(key, "path")) {
                if (!d->path) {
                        d->path = strdup(value);
                        if (!d->path)
                                log_oom_debug();
                }
        } else if (streq(key, "state")) {
                DeviceState state = device_state_from_string(value);
                if (state < 0)
                        log_unit_debug(u, "Failed to parse state value, ignoring: %s", value);
                else
                        d->deserialized_state = state;
        } else if (streq(key, "found")) {
                if (int r = device_found_from_string_many(value, &d->deserialized_found); r < 0)
                        log_unit_debug_errno(u, r, "Failed to parse found value '%s', ignoring: %m", value);
        } else
                log_unit_debug(u, "Unknown serialization key: %s", key);
        return 0;
}

Unit *device_following(Unit *u) {
        Device *d = DEVICE(u);
        if (startswith(u->id, "sys-"))
                return nullptr;
        // The unit named after the sysfs path leads; else the first of the list.
        for (Device *o = d->same_sysfs_next; o; o = o->same_sysfs_next)
                if (startswith(o->meta.id, "sys-"))
                        return &o->meta;
        Device *first = nullptr;
        for (Device *o = d->same_sysfs_prev; o; o = o->same_sysfs_prev) {
                if (startswith(o->meta.id, "sys-"))
                        return &o->meta;
                first = o;
        }
        return first ? &first->meta : nullptr;
}

int device_following_set(Unit *u, Set **ret) {
        Device *d = DEVICE(u);
        assert(ret);
        if (!d->same_sysfs_next && !d->same_sysfs_prev) {
                *ret = nullptr;
                return 0;
        }
        OwnedSet set{set_new(nullptr)};
        if (!set)
                return -ENOMEM;
        for (Device *o = d->same_sysfs_next; o; o = o->same_sysfs_next)
                if (set_put(set.get(), o) < 0)
                        return -ENOMEM;
        for (Device *o = d->same_sysfs_prev; o; o = o->same_sysfs_prev)
                if (set_put(set.get(), o) < 0)
                        return -ENOMEM;
        *ret = set.release();
        return 1;
}

UnitActiveState device_active_state(Unit *u) {
        return state_to_active_state(DEVICE(u)->state);
}

const char *device_sub_state_to_string(Unit *u) {
        return device_state_to_string(DEVICE(u)->state);
}

void device_shutdown(Manager *m) {
        assert(m);
        m->device_monitor = vx_device_monitor_unref(m->device_monitor);
        m->devices_by_sysfs = hashmap_free(m->devices_by_sysfs);
}

const UnitVTable device_vtable = {
        .object_size = sizeof(Device),
        .sections = "Unit\0"
                    "Device\0"
                    "Install\0",
        .init = device_init,
        .done = device_done,
        .load = device_load,
        .coldplug = device_coldplug,
        .catchup = device_catchup,
        .dump = device_dump,
        .serialize = device_serialize,
        .deserialize_item = device_deserialize_item,
        .active_state = device_active_state,
        .sub_state_to_string = device_sub_state_to_string,
        .following = device_following,
        .following_set = device_following_set,
        .enumerate = device_enumerate,
        .shutdown = device_shutdown,
        .supported = device_supported,
        .status_message_formats =
                {
                        .starting_stopping =
                                {
                                        "Expecting device %s...",
                                        "Waiting for device %s to disappear...",
                                },
                        .finished_start_job = finished_start_job,
                },
        .gc_jobs = true,
        .may_alias = true,
};

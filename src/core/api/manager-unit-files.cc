// The manager's unit-file methods: the installation operations run in the manager's own scope and on the
// running system, their changes handed back to the caller and announced to every subscriber.
#include <errno.h>
#include <stddef.h>

#include <utility>

#include "access-check.h"
#include "alloc-util.h"
#include "bus-common-errors.h"
#include "bus-message.h"
#include "hashmap.h"
#include "install-change.h"
#include "install-operation.h"
#include "install-preset.h"
#include "install-state.h"
#include "log.h"
#include "manager-bus.h"
#include "manager-object.h"
#include "manager-unit-files.h"
#include "manager.h"
#include "string-util.h"
#include "strv.h"
#include "unit-def.h"

namespace {

// The bits a caller may pass; dry run stays internal.
constexpr uint64_t kUnitFileFlagsBus = UNIT_FILE_RUNTIME | UNIT_FILE_FORCE | UNIT_FILE_PORTABLE;

// The change list an operation returns, freed however the method ends.
struct Changes {
        InstallChange *list = nullptr;
        size_t n = 0;
        Changes() = default;
        Changes(const Changes &) = delete;
        Changes &operator=(const Changes &) = delete;
        ~Changes() { install_changes_free(list, n); }
        // The list for a callee that frees it.
        InstallChange *release() {
                n = 0;
                return std::exchange(list, nullptr);
        }
};

UnitFileFlags flags_of(bool runtime, bool force) {
        unsigned flags = 0;
        if (runtime)
                flags |= UNIT_FILE_RUNTIME;
        if (force)
                flags |= UNIT_FILE_FORCE;
        return static_cast<UnitFileFlags>(flags);
}

// The first failed unit of the list as the caller's error, else the operation's own (never success).
int install_error_of(vx_bus_error *error, int result, const InstallChange *changes, size_t n_changes) {
        for (size_t i = 0; i < n_changes; i++) {
                const InstallChange &c = changes[i];
                if (c.type >= 0)
                        continue;
                OwnedStr message;
                const char *name = nullptr;
                int r = install_change_dump_error(&c, message.put(), &name);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0)
                        return vx_bus_error_set_errnof(error, r, "File %s: %m", c.path);
                return vx_bus_error_set(error, name, message.get());
        }
        return result < 0 ? result : -EINVAL;
}

// What follows every operation: subscribers hear of any link made or removed, even by one that then
// failed, and the caller gets the changes or the error.
int finish_install(vx_bus_message *message, Manager *m, int result, bool carries_install_info, Changes &changes,
                   vx_bus_error *error) {
        manager_unit_files_changed(m, changes.list, changes.n);
        size_t n = changes.n;
        if (result < 0)
                return install_error(error, result, changes.release(), n);
        int info = carries_install_info ? result : -1;
        return reply_install_changes_and_free(message, info, changes.release(), n, error);
}

int read_preset_mode(const char *mode, UnitFilePresetMode *ret) {
        if (isempty(mode)) {
                *ret = UNIT_FILE_PRESET_FULL;
                return 0;
        }
        UnitFilePresetMode pm = unit_file_preset_mode_from_string(mode);
        if (pm < 0)
                return -EINVAL;
        *ret = pm;
        return 0;
}

// Once polkit allows it, runs op on a list of changes and answers as finish_install does; 1 while polkit
// is asked.
template <class Op>
int install_if_authorized(vx_bus_message *message, Manager *m, bool carries_install_info, vx_bus_error *error, Op op) {
        int r = bus_verify_manage_unit_files_async(m, message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;
        Changes changes;
        r = op(&changes.list, &changes.n);
        return finish_install(message, m, r, carries_install_info, changes, error);
}

} // namespace

extern "C" {

int reply_install_changes_and_free(vx_bus_message *message, int carries_install_info, InstallChange *changes,
                                   size_t n_changes, vx_bus_error *error) {
        Changes owned;
        owned.list = changes;
        owned.n = n_changes;

        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        if (carries_install_info >= 0)
                if (int r = vx_bus_message_append(reply.get(), "b", carries_install_info != 0); r < 0)
                        return r;
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "(sss)"); r < 0)
                return r;
        bool bad = false, good = false;
        for (size_t i = 0; i < n_changes; i++) {
                const InstallChange &c = changes[i];
                if (c.type < 0) {
                        bad = true;
                        continue;
                }
                int r = vx_bus_message_append(reply.get(), "(sss)",
                                              install_change_type_to_string(static_cast<InstallChangeType>(c.type)),
                                              c.path, strempty(c.source));
                if (r < 0)
                        return r;
                good = true;
        }
        // Nothing but failures: the call failed, whatever the operation returned.
        if (bad && !good)
                return install_error(error, 0, owned.release(), n_changes);
        if (int r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}

int install_error(vx_bus_error *error, int result, InstallChange *changes, size_t n_changes) {
        int r = install_error_of(error, result, changes, n_changes);
        install_changes_free(changes, n_changes);
        return r;
}

int unit_file_preset_without_mode(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names,
                                  InstallChange **changes, size_t *n_changes) {
        return unit_file_preset(scope, flags, root_dir, names, UNIT_FILE_PRESET_FULL, changes, n_changes);
}

int method_enable_unit_files_generic(vx_bus_message *message, Manager *m, InstallOperation operation,
                                     bool carries_install_info, vx_bus_error *error) {
        OwnedStrv files;
        if (int r = read_unit_files(message, error, files.put()); r < 0)
                return r;
        UnitFileFlags flags;
        if (streq(vx_bus_message_get_member(message), "EnableUnitFilesWithFlags")) {
                uint64_t raw;
                if (int r = vx_bus_message_read(message, "t", &raw); r < 0)
                        return r;
                if (raw & ~kUnitFileFlagsBus)
                        return -EINVAL;
                flags = static_cast<UnitFileFlags>(raw);
        } else {
                int runtime, force;
                if (int r = vx_bus_message_read(message, "bb", &runtime, &force); r < 0)
                        return r;
                flags = flags_of(runtime, force);
        }
        return install_if_authorized(message, m, carries_install_info, error, [&](InstallChange **list, size_t *n) {
                return operation(m->scope, flags, nullptr, files.get(), list, n);
        });
}

int method_disable_unit_files_generic(vx_bus_message *message, Manager *m, InstallOperation operation,
                                      bool carries_install_info, vx_bus_error *error) {
        OwnedStrv files;
        if (int r = read_unit_files(message, error, files.put()); r < 0)
                return r;
        UnitFileFlags flags;
        const char *member = vx_bus_message_get_member(message);
        if (streq(member, "DisableUnitFilesWithFlags") || streq(member, "DisableUnitFilesWithFlagsAndInstallInfo")) {
                uint64_t raw;
                if (int r = vx_bus_message_read(message, "t", &raw); r < 0)
                        return r;
                // Disabling replaces nothing: force has no meaning here.
                if ((raw & ~kUnitFileFlagsBus) || (raw & UNIT_FILE_FORCE))
                        return -EINVAL;
                flags = static_cast<UnitFileFlags>(raw);
        } else {
                int runtime;
                if (int r = vx_bus_message_read(message, "b", &runtime); r < 0)
                        return r;
                flags = flags_of(runtime, false);
        }
        return install_if_authorized(message, m, carries_install_info, error, [&](InstallChange **list, size_t *n) {
                return operation(m->scope, flags, nullptr, files.get(), list, n);
        });
}

int list_unit_files_by_patterns(vx_bus_message *message, Manager *m, vx_bus_error *error, char **states,
                                char **patterns) {
        if (int r = mac_selinux_manager_check(message, "status", __func__, error); r < 0)
                return r;
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        Hashmap *raw = nullptr;
        if (int r = unit_file_get_list(m->scope, nullptr, states, patterns, &raw); r < 0)
                return r;
        OwnedHashmap h{raw};
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "(ss)"); r < 0)
                return r;
        for (auto [name, entry] : hashmap_entries<const char *, UnitFileListEntry *>(h.get())) {
                (void) name;
                if (int r = vx_bus_message_append(reply.get(), "(ss)", entry->path,
                                                  unit_file_state_to_string(entry->state));
                    r < 0)
                        return r;
        }
        if (int r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}

int method_list_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return list_unit_files_by_patterns(message, manager_of(userdata), error, nullptr, nullptr);
}

int method_list_unit_files_by_patterns(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        OwnedStrv states, patterns;
        if (int r = read_states(message, error, states.put()); r < 0)
                return r;
        if (int r = read_patterns(message, error, patterns.put()); r < 0)
                return r;
        return list_unit_files_by_patterns(message, manager_of(userdata), error, states.get(), patterns.get());
}

int method_get_unit_file_state(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "status", __func__, error); r < 0)
                return r;
        const char *name = nullptr;
        if (int r = vx_bus_message_read(message, "s", &name); r < 0)
                return r;
        UnitFileState state;
        if (int r = unit_file_get_state(m->scope, nullptr, name, &state); r < 0)
                return r;
        return vx_bus_reply_method_return(message, "s", unit_file_state_to_string(state));
}

int method_enable_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_enable_unit_files_generic(message, manager_of(userdata), unit_file_enable, true, error);
}

int method_reenable_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_enable_unit_files_generic(message, manager_of(userdata), unit_file_reenable, true, error);
}

int method_link_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_enable_unit_files_generic(message, manager_of(userdata), unit_file_link, false, error);
}

int method_preset_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_enable_unit_files_generic(message, manager_of(userdata), unit_file_preset_without_mode, true,
                                                error);
}

int method_mask_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_enable_unit_files_generic(message, manager_of(userdata), unit_file_mask, false, error);
}

int method_disable_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_disable_unit_files_generic(message, manager_of(userdata), unit_file_disable, false, error);
}

int method_disable_unit_files_with_flags_and_install_info(vx_bus_message *message, void *userdata,
                                                          vx_bus_error *error) {
        return method_disable_unit_files_generic(message, manager_of(userdata), unit_file_disable, true, error);
}

int method_unmask_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        return method_disable_unit_files_generic(message, manager_of(userdata), unit_file_unmask, false, error);
}

int method_preset_unit_files_with_mode(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        OwnedStrv files;
        if (int r = read_unit_files(message, error, files.put()); r < 0)
                return r;
        const char *mode = nullptr;
        int runtime, force;
        if (int r = vx_bus_message_read(message, "sbb", &mode, &runtime, &force); r < 0)
                return r;
        UnitFilePresetMode pm;
        if (int r = read_preset_mode(mode, &pm); r < 0)
                return r;
        return install_if_authorized(message, m, true, error, [&](InstallChange **list, size_t *n) {
                return unit_file_preset(m->scope, flags_of(runtime, force), nullptr, files.get(), pm, list, n);
        });
}

int method_revert_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        OwnedStrv files;
        if (int r = read_unit_files(message, error, files.put()); r < 0)
                return r;
        return install_if_authorized(message, m, false, error, [&](InstallChange **list, size_t *n) {
                return unit_file_revert(m->scope, nullptr, files.get(), list, n);
        });
}

int method_set_default_target(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "enable", __func__, error); r < 0)
                return r;
        const char *name = nullptr;
        int force;
        if (int r = vx_bus_message_read(message, "sb", &name, &force); r < 0)
                return r;
        return install_if_authorized(message, m, false, error, [&](InstallChange **list, size_t *n) {
                return unit_file_set_default(m->scope, flags_of(false, force), nullptr, name, list, n);
        });
}

int method_get_default_target(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "status", __func__, error); r < 0)
                return r;
        OwnedStr name;
        int r = unit_file_get_default(m->scope, nullptr, name.put());
        if (r == -ERFKILL)
                return vx_bus_error_set(error, BUS_ERROR_UNIT_MASKED, "Unit file is masked.");
        if (r < 0)
                return r;
        return vx_bus_reply_method_return(message, "s", name.get());
}

int method_preset_all_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        if (int r = mac_selinux_manager_check(message, "enable", __func__, error); r < 0)
                return r;
        const char *mode = nullptr;
        int runtime, force;
        if (int r = vx_bus_message_read(message, "sbb", &mode, &runtime, &force); r < 0)
                return r;
        UnitFilePresetMode pm;
        if (int r = read_preset_mode(mode, &pm); r < 0)
                return r;
        return install_if_authorized(message, m, false, error, [&](InstallChange **list, size_t *n) {
                return unit_file_preset_all(m->scope, flags_of(runtime, force), nullptr, pm, list, n);
        });
}

int method_add_dependency_unit_files(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        Manager *m = manager_of(userdata);
        int r = bus_verify_manage_unit_files_async(m, message, error);
        if (r < 0)
                return r;
        if (r == 0)
                return 1;
        OwnedStrv files;
        if (r = vx_bus_message_read_strv(message, files.put()); r < 0)
                return r;
        const char *target = nullptr, *type = nullptr;
        int runtime, force;
        if (r = vx_bus_message_read(message, "ssbb", &target, &type, &runtime, &force); r < 0)
                return r;
        UnitDependency dep = unit_dependency_from_string(type);
        if (!IN_SET(dep, UNIT_WANTS, UNIT_REQUIRES))
                return -EINVAL;
        Changes changes;
        r = unit_file_add_dependency(m->scope, flags_of(runtime, force), nullptr, files.get(), target, dep,
                                     &changes.list, &changes.n);
        return finish_install(message, m, r, false, changes, error);
}

int method_get_unit_file_links(vx_bus_message *message, void *userdata, vx_bus_error *error) {
        (void) error;
        Manager *m = manager_of(userdata);
        const char *name = nullptr;
        int runtime;
        if (int r = vx_bus_message_read(message, "sb", &name, &runtime); r < 0)
                return r;
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "s"); r < 0)
                return r;
        // What disabling would remove, computed without touching anything: no change to announce either.
        char *names[] = {const_cast<char *>(name), nullptr};
        Changes changes;
        auto flags = static_cast<UnitFileFlags>(flags_of(runtime, false) | UNIT_FILE_DRY_RUN);
        if (int r = unit_file_disable(m->scope, flags, nullptr, names, &changes.list, &changes.n); r < 0)
                return log_error_errno(r, "Failed to get file links for %s: %m", name);
        for (size_t i = 0; i < changes.n; i++)
                if (changes.list[i].type == INSTALL_CHANGE_UNLINK)
                        if (int r = vx_bus_message_append(reply.get(), "s", changes.list[i].path); r < 0)
                                return r;
        if (int r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}

} // extern "C"

// The manager's varlink services and its connection to the userspace OOM killer.
#include "manager-varlink.h"

#include <assert.h>
#include <errno.h>

#include <initializer_list>

#include "alloc-util.h"
#include "cgroup.h"
#include "dynamic-user.h"
#include "errno-util.h"
#include "hashmap.h"
#include "log.h"
#include "manager-bus.h"
#include "mkdir.h"
#include "path-util.h"
#include "pidref.h"
#include "special.h"
#include "string-util.h"
#include "user-util.h"
#include "varlink-internal.h"
#include "varlink-util.h"
#include "vexmora/vx-varlink-idl.h"

namespace {

constexpr char kDynamicUserService[] = "io.vexmora.DynamicUser";
constexpr char kUserdbSocket[] = "/run/vexmora/userdb/io.vexmora.DynamicUser";
constexpr char kManagedOOMSocket[] = "/run/vexmora/io.vexmora.ManagedOOM";
constexpr char kUserManagedOOMSocket[] = "/run/vexmora/oom/io.vexmora.ManagedOOM";
constexpr const char *kManagedOOMProperties[] = {"ManagedOOMSwap", "ManagedOOMMemoryPressure"};

bool unit_is_running(Unit *u) {
        UnitActiveState s = unit_active_state(u);
        return s != UNIT_INACTIVE && s != UNIT_FAILED;
}

int send_cgroups_report(Manager *m, vx_varlink *link) {
        OwnedJsonVariant v;
        if (int r = build_managed_oom_cgroups_json(m, v.put()); r < 0)
                return r;
        return vx_varlink_send(link, "io.vexmora.oom.ReportManagedOOMCGroups", v.get());
}

int append_element(OwnedJsonVariant &arr, vx_json_variant *e) {
        vx_json_variant *a = arr.release();
        int r = vx_json_variant_append_array(&a, e);
        arr.reset(a);
        return r;
}

struct LookupParameters {
        uid_t id = UID_INVALID;
        const char *name = nullptr;
        const char *service = nullptr;
};

int dispatch_name(const char *name, vx_json_variant *variant, vx_json_dispatch_flags, void *userdata) {
        const char **p = static_cast<const char **>(userdata);
        if (vx_json_variant_is_null(variant)) {
                *p = nullptr;
                return 0;
        }
        if (!vx_json_variant_is_string(variant))
                return -EINVAL;
        const char *s = vx_json_variant_string(variant);
        if (!valid_user_group_name(s, VALID_USER_RELAX))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a valid user/group name.",
                                       strna(name));
        *p = s;
        return 0;
}

// The records of both lookups differ in their keys and in how a record is built.
int lookup_record(vx_varlink *link, vx_json_variant *parameters, Manager *m, const char *id_key, const char *name_key,
                  int (*build)(const char *, uid_t, vx_json_variant **)) {
        const vx_json_dispatch_field table[] = {
                {id_key, _VX_JSON_VARIANT_TYPE_INVALID, vx_json_dispatch_uid_gid, offsetof(LookupParameters, id), 0},
                {name_key, _VX_JSON_VARIANT_TYPE_INVALID, dispatch_name, offsetof(LookupParameters, name), 0},
                {"service", VX_JSON_VARIANT_STRING, vx_json_dispatch_const_string, offsetof(LookupParameters, service),
                 0},
                {},
        };
        LookupParameters p;
        if (int r = vx_varlink_dispatch(link, parameters, table, &p); r != 0)
                return r;
        if (!streq_ptr(p.service, kDynamicUserService))
                return vx_varlink_error(link, "io.vexmora.UserDatabase.BadService", nullptr);

        OwnedStr found_name;
        uid_t found_id = UID_INVALID;
        int r;
        if (uid_is_valid(p.id))
                r = dynamic_user_lookup_uid(m, p.id, found_name.put());
        else if (p.name)
                r = dynamic_user_lookup_name(m, p.name, &found_id);
        else
                r = 1;
        if (r == -ESRCH)
                return vx_varlink_error(link, "io.vexmora.UserDatabase.NoRecordFound", nullptr);
        if (r < 0)
                return r;

        OwnedJsonVariant v;
        if (r == 0) {
                const char *name = found_name ? found_name.get() : p.name;
                uid_t id = uid_is_valid(p.id) ? p.id : found_id;
                if ((p.name && !streq(p.name, name)) || (uid_is_valid(p.id) && p.id != id))
                        return vx_varlink_error(link, "io.vexmora.UserDatabase.ConflictingRecordFound", nullptr);
                if (r = build(name, id, v.put()); r < 0)
                        return r;
                return vx_varlink_reply(link, v.get());
        }

        Iterator i = ITERATOR_FIRST;
        void *value;
        while (hashmap_iterate(m->dynamic_users, &i, &value, nullptr)) {
                DynamicUser *d = static_cast<DynamicUser *>(value);
                uid_t id;
                r = dynamic_user_current(d, &id);
                if (r == -EAGAIN) // nothing allocated yet
                        continue;
                if (r < 0)
                        return r;
                if (v) {
                        if (r = vx_varlink_notify(link, v.get()); r < 0)
                                return r;
                        v.reset();
                }
                if (r = build(d->name, id, v.put()); r < 0)
                        return r;
        }
        if (!v)
                return vx_varlink_error(link, "io.vexmora.UserDatabase.NoRecordFound", nullptr);
        return vx_varlink_reply(link, v.get());
}

int build_group_json_as_uid(const char *name, uid_t id, vx_json_variant **ret) {
        return build_group_json(name, static_cast<gid_t>(id), ret);
}

} // namespace

int build_user_json(const char *name, uid_t uid, vx_json_variant **ret) {
        assert(name);
        assert(uid_is_valid(uid));
        assert(ret);
        return vx_json_build(
                ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "record", VX_JSON_BUILD_OBJECT_BEGIN,
                VX_JSON_BUILD_PAIR, "userName", VX_JSON_BUILD_STRING, name, VX_JSON_BUILD_PAIR, "uid",
                VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(uid), VX_JSON_BUILD_PAIR, "gid", VX_JSON_BUILD_UNSIGNED,
                static_cast<uint64_t>(uid), VX_JSON_BUILD_PAIR, "realName", VX_JSON_BUILD_STRING, "Dynamic User",
                VX_JSON_BUILD_PAIR, "homeDirectory", VX_JSON_BUILD_STRING, "/", VX_JSON_BUILD_PAIR, "shell",
                VX_JSON_BUILD_STRING, "/usr/sbin/nologin", VX_JSON_BUILD_PAIR, "locked", VX_JSON_BUILD_BOOLEAN, 1,
                VX_JSON_BUILD_PAIR, "service", VX_JSON_BUILD_STRING, kDynamicUserService, VX_JSON_BUILD_PAIR,
                "disposition", VX_JSON_BUILD_STRING, "dynamic", VX_JSON_BUILD_OBJECT_END, VX_JSON_BUILD_OBJECT_END);
}

int build_group_json(const char *name, gid_t gid, vx_json_variant **ret) {
        assert(name);
        assert(gid_is_valid(gid));
        assert(ret);
        return vx_json_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "record", VX_JSON_BUILD_OBJECT_BEGIN,
                             VX_JSON_BUILD_PAIR, "groupName", VX_JSON_BUILD_STRING, name, VX_JSON_BUILD_PAIR,
                             "description", VX_JSON_BUILD_STRING, "Dynamic Group", VX_JSON_BUILD_PAIR, "gid",
                             VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(gid), VX_JSON_BUILD_PAIR, "service",
                             VX_JSON_BUILD_STRING, kDynamicUserService, VX_JSON_BUILD_PAIR, "disposition",
                             VX_JSON_BUILD_STRING, "dynamic", VX_JSON_BUILD_OBJECT_END, VX_JSON_BUILD_OBJECT_END);
}

int build_managed_oom_json_array_element(Unit *u, const char *property, vx_json_variant **ret) {
        assert(u);
        assert(property);
        assert(ret);
        if (!UNIT_VTABLE(u)->can_set_managed_oom)
                return -EOPNOTSUPP;
        CGroupContext *c = unit_get_cgroup_context(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!c || !crt || !crt->cgroup_path)
                return -EINVAL;

        if (!unit_is_running(u))
                return vx_json_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "mode", VX_JSON_BUILD_STRING,
                                     managed_oom_mode_to_string(MANAGED_OOM_AUTO), VX_JSON_BUILD_PAIR, "path",
                                     VX_JSON_BUILD_STRING, crt->cgroup_path, VX_JSON_BUILD_PAIR, "property",
                                     VX_JSON_BUILD_STRING, property, VX_JSON_BUILD_OBJECT_END);

        bool swap = streq(property, "ManagedOOMSwap");
        if (!swap && !streq(property, "ManagedOOMMemoryPressure"))
                return -EINVAL;
        ManagedOOMMode mode = swap ? c->moom_swap : c->moom_mem_pressure;
        uint64_t limit = swap ? 0 : c->moom_mem_pressure_limit;
        usec_t duration = swap ? USEC_INFINITY : c->moom_mem_pressure_duration_usec;
        return vx_json_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "mode", VX_JSON_BUILD_STRING,
                             managed_oom_mode_to_string(mode), VX_JSON_BUILD_PAIR, "path", VX_JSON_BUILD_STRING,
                             crt->cgroup_path, VX_JSON_BUILD_PAIR, "property", VX_JSON_BUILD_STRING, property,
                             VX_JSON_BUILD_PAIR_UNSIGNED_NON_ZERO, "limit", limit,
                             VX_JSON_BUILD_PAIR_UNSIGNED_NOT_EQUAL, "duration", static_cast<uint64_t>(duration),
                             static_cast<uint64_t>(USEC_INFINITY), VX_JSON_BUILD_OBJECT_END);
}

int build_managed_oom_cgroups_json(Manager *m, vx_json_variant **ret) {
        assert(m);
        assert(ret);
        OwnedJsonVariant arr;
        if (int r = vx_json_build(arr.put(), VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_ARRAY_END); r < 0)
                return r;
        for (int t = 0; t < _UNIT_TYPE_MAX; t++) {
                if (!unit_vtable[t]->can_set_managed_oom)
                        continue;
                for (Unit *u = m->units_per_type[t].first(); u; u = u->units_by_type.next) {
                        if (!unit_is_running(u))
                                continue;
                        CGroupContext *c = unit_get_cgroup_context(u);
                        if (!c)
                                continue;
                        for (const char *property : kManagedOOMProperties) {
                                ManagedOOMMode mode =
                                        streq(property, "ManagedOOMSwap") ? c->moom_swap : c->moom_mem_pressure;
                                if (mode != MANAGED_OOM_KILL)
                                        continue;
                                OwnedJsonVariant e;
                                if (int r = build_managed_oom_json_array_element(u, property, e.put()); r < 0)
                                        return r;
                                if (int r = append_element(arr, e.get()); r < 0)
                                        return r;
                        }
                }
        }
        return vx_json_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "cgroups", VX_JSON_BUILD_VARIANT,
                             arr.get(), VX_JSON_BUILD_OBJECT_END);
}

int vl_method_get_user_record(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags, void *userdata) {
        assert(link);
        return lookup_record(link, parameters, static_cast<Manager *>(userdata), "uid", "userName", build_user_json);
}

int vl_method_get_group_record(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags, void *userdata) {
        assert(link);
        return lookup_record(link, parameters, static_cast<Manager *>(userdata), "gid", "groupName",
                             build_group_json_as_uid);
}

int vl_method_get_memberships(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags, void *) {
        struct {
                const char *user = nullptr, *group = nullptr, *service = nullptr;
        } p;
        const vx_json_dispatch_field table[] = {
                {"userName", _VX_JSON_VARIANT_TYPE_INVALID, dispatch_name, offsetof(decltype(p), user), 0},
                {"groupName", _VX_JSON_VARIANT_TYPE_INVALID, dispatch_name, offsetof(decltype(p), group), 0},
                {"service", VX_JSON_VARIANT_STRING, vx_json_dispatch_const_string, offsetof(decltype(p), service), 0},
                {},
        };
        assert(link);
        if (int r = vx_varlink_dispatch(link, parameters, table, &p); r != 0)
                return r;
        // Dynamic users belong to no further groups.
        return vx_varlink_error(link,
                                streq_ptr(p.service, kDynamicUserService) ? "io.vexmora.UserDatabase.NoRecordFound"
                                                                          : "io.vexmora.UserDatabase.BadService",
                                nullptr);
}

int vl_method_subscribe_managed_oom_cgroups(vx_varlink *link, vx_json_variant *parameters,
                                            vx_varlink_method_flags flags, void *userdata) {
        Manager *m = static_cast<Manager *>(userdata);
        assert(link);
        assert(m);

        PidRef pid = PIDREF_NULL;
        int r = varlink_get_peer_pidref(link, &pid);
        if (r < 0)
                return r;
        Unit *u = manager_get_unit_by_pidref(m, &pid);
        pidref_done(&pid);
        if (!u || !streq(u->id, SPECIAL_MEMWARDD_SERVICE))
                return vx_varlink_error(link, "org.varlink.service.PermissionDenied", nullptr);
        if (vx_json_variant_elements(parameters) > 0)
                return vx_varlink_error_invalid_parameter(link, parameters);

        OwnedJsonVariant v;
        if (flags & VX_VARLINK_METHOD_MORE) {
                if (m->managed_oom_varlink)
                        return vx_varlink_error(link, "io.vexmora.ManagedOOM.SubscriptionTaken", nullptr);
                if (r = build_managed_oom_cgroups_json(m, v.put()); r < 0)
                        return r;
                m->managed_oom_varlink = vx_varlink_ref(link);
                return vx_varlink_notify(m->managed_oom_varlink, v.get());
        }
        if (r = build_managed_oom_cgroups_json(m, v.put()); r < 0)
                return r;
        return vx_varlink_reply(link, v.get());
}

void vl_disconnect(vx_varlink_server *, vx_varlink *link, void *userdata) {
        Manager *m = static_cast<Manager *>(userdata);
        assert(link);
        assert(m);
        if (link == m->managed_oom_varlink)
                m->managed_oom_varlink = vx_varlink_unref(link);
}

int manager_varlink_send_managed_oom_update(Unit *u) {
        assert(u);
        if (!UNIT_VTABLE(u)->can_set_managed_oom || !u->manager)
                return 0;
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path)
                return 0;
        Manager *m = u->manager;
        if (MANAGER_IS_SYSTEM(m)) {
                if (!m->managed_oom_varlink)
                        return 0;
        } else if (int r = manager_varlink_managed_oom_connect(m); r != 1)
                return r;
        if (!unit_get_cgroup_context(u))
                return 0;

        OwnedJsonVariant arr;
        if (int r = vx_json_build(arr.put(), VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_ARRAY_END); r < 0)
                return r;
        for (const char *property : kManagedOOMProperties) {
                OwnedJsonVariant e;
                if (int r = build_managed_oom_json_array_element(u, property, e.put()); r < 0)
                        return r;
                if (int r = append_element(arr, e.get()); r < 0)
                        return r;
        }
        OwnedJsonVariant v;
        if (int r = vx_json_build(v.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "cgroups",
                                  VX_JSON_BUILD_VARIANT, arr.get(), VX_JSON_BUILD_OBJECT_END);
            r < 0)
                return r;
        if (MANAGER_IS_SYSTEM(m))
                return vx_varlink_notify(m->managed_oom_varlink, v.get());
        return vx_varlink_send(m->managed_oom_varlink, "io.vexmora.oom.ReportManagedOOMCGroups", v.get());
}

int manager_varlink_managed_oom_connect(Manager *m) {
        assert(m);
        if (m->managed_oom_varlink)
                return 1;
        if (!MANAGER_IS_USER(m))
                return -EINVAL;

        OwnedVarlink link;
        int r = vx_varlink_connect_address(link.put(), kUserManagedOOMSocket);
        if (r == -ENOENT)
                return 0;
        if (ERRNO_IS_DISCONNECT(r)) {
                log_debug_errno(r, "vexmora-memwardd varlink socket isn't available, skipping user manager varlink "
                                   "setup: %m");
                return 0;
        }
        if (r < 0)
                return log_error_errno(r, "Failed to connect to '%s': %m", kUserManagedOOMSocket);

        (void) vx_varlink_set_userdata(link.get(), m);
        if (r = vx_varlink_bind_reply(link.get(), managed_oom_vl_reply); r < 0) {
                (void) vx_varlink_close(link.get());
                return r;
        }
        if (r = vx_varlink_attach_event(link.get(), m->event_loop, 0); r < 0) {
                (void) vx_varlink_close(link.get());
                return log_error_errno(r, "Failed to attach varlink connection to event loop: %m");
        }
        m->managed_oom_varlink = link.release();
        (void) send_cgroups_report(m, m->managed_oom_varlink);
        return 1;
}

int managed_oom_vl_reply(vx_varlink *link, vx_json_variant *, const char *error_id, vx_varlink_reply_flags flags,
                         void *userdata) {
        Manager *m = static_cast<Manager *>(userdata);
        assert(link);
        assert(m);
        if (error_id)
                log_debug("varlink vexmora-memwardd client error: %s", error_id);
        const vx_varlink_reply_flags local = VX_VARLINK_REPLY_ERROR | VX_VARLINK_REPLY_LOCAL;
        if ((flags & local) != local)
                return 0;
        if (link == m->managed_oom_varlink)
                m->managed_oom_varlink = vx_varlink_close_unref(m->managed_oom_varlink);
        log_debug("Reconnecting to %s", kUserManagedOOMSocket);
        int r = manager_varlink_managed_oom_connect(m);
        return r < 0 ? r : 0;
}

int manager_setup_varlink_server(Manager *m) {
        assert(m);
        if (m->varlink_server)
                return 0;
        if (!MANAGER_IS_SYSTEM(m))
                return -EINVAL;

        OwnedVarlinkServer s;
        int r = varlink_server_new(s.put(), VX_VARLINK_SERVER_ACCOUNT_UID | VX_VARLINK_SERVER_INHERIT_USERDATA, m);
        if (r < 0)
                return log_debug_errno(r, "Failed to allocate Varlink server: %m");
        r = vx_varlink_server_add_interface(s.get(), &vl_interface_io_vexmora_UserDatabase);
        if (r >= 0)
                r = vx_varlink_server_add_interface(s.get(), &vl_interface_io_vexmora_ManagedOOM);
        if (r < 0)
                return log_debug_errno(r, "Failed to add interfaces to varlink server: %m");
        r = vx_varlink_server_bind_method_many_internal(
                s.get(), "io.vexmora.UserDatabase.GetUserRecord", vl_method_get_user_record,
                "io.vexmora.UserDatabase.GetGroupRecord", vl_method_get_group_record,
                "io.vexmora.UserDatabase.GetMemberships", vl_method_get_memberships,
                "io.vexmora.ManagedOOM.SubscribeManagedOOMCGroups", vl_method_subscribe_managed_oom_cgroups,
                static_cast<const char *>(nullptr));
        if (r < 0)
                return log_debug_errno(r, "Failed to register varlink methods: %m");
        if (r = vx_varlink_server_bind_disconnect(s.get(), vl_disconnect); r < 0)
                return log_debug_errno(r, "Failed to register varlink disconnect handler: %m");
        if (r = vx_varlink_server_attach_event(s.get(), m->event_loop, 0); r < 0)
                return log_debug_errno(r, "Failed to attach varlink connection to event loop: %m");
        m->varlink_server = s.release();
        return 1;
}

int manager_varlink_init(Manager *m) {
        assert(m);
        if (MANAGER_IS_USER(m))
                return MANAGER_IS_TEST_RUN(m) ? 0 : manager_varlink_managed_oom_connect(m);
        if (!MANAGER_IS_SYSTEM(m))
                return 0;

        bool existed = m->varlink_server;
        int r = manager_setup_varlink_server(m);
        if (r < 0)
                return log_error_errno(r, "Failed to set up varlink server: %m");
        if (MANAGER_IS_TEST_RUN(m))
                return 1;

        (void) mkdir_p_label("/run/vexmora/userdb", 0755);
        for (const char *address : {kUserdbSocket, kManagedOOMSocket}) {
                bool listening = false;
                if (existed)
                        for (VarlinkServerSocket *ss = m->varlink_server->sockets; ss && !listening; ss = ss->next)
                                listening = ss->address && path_compare(ss->address, address) == 0;
                if (listening)
                        continue;
                if (r = vx_varlink_server_listen_address(m->varlink_server, address, 0666); r < 0)
                        return log_error_errno(r, "Failed to bind to varlink socket '%s': %m", address);
        }
        return 1;
}

void manager_varlink_done(Manager *m) {
        assert(m);
        // The subscriber goes first, so that the server's disconnect callback finds no reference to drop.
        vx_varlink *link = m->managed_oom_varlink;
        m->managed_oom_varlink = nullptr;
        (void) vx_varlink_close_unref(link);
        m->varlink_server = vx_varlink_server_unref(m->varlink_server);
        m->managed_oom_varlink = vx_varlink_close_unref(m->managed_oom_varlink);
}

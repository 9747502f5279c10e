// The user database's query core: which services are asked, the parallel calls and their replies,
// and the guard that keeps our NSS module from calling back into the services.
#include "userdb.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>

#include "alloc-util.h"
#include "dirent-util.h"
#include "dlopen-util.h"
#include "fd-util.h"
#include "json-util.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"
#include "userdb-internal.h"

namespace {

constexpr const char *kMultiplexer = "io.vexmora.Multiplexer";
constexpr const char *kDynamicUser = "io.vexmora.DynamicUser";
constexpr const char *kNameServiceSwitch = "io.vexmora.NameServiceSwitch";
constexpr const char *kDropIn = "io.vexmora.DropIn";

// Filter fields a service may not know. The client matches every result itself, so dropping them
// changes nothing but the work the service does. "uuid" is among them: no service interface has it.
char *const kOptionalFields[] = {
        const_cast<char *>("fuzzyNames"), const_cast<char *>("dispositionMask"),
        const_cast<char *>("uidMin"),     const_cast<char *>("uidMax"),
        const_cast<char *>("gidMin"),     const_cast<char *>("gidMax"),
        const_cast<char *>("uuid"),       nullptr,
};

vx_varlink *link_release(vx_varlink *link) {
        if (!link)
                return nullptr;
        vx_varlink_set_userdata(link, nullptr);
        return vx_varlink_close_unref(link);
}

// The last reply of a connection arrived (or it failed): store r and let the connection go. No
// record and a record that fails the filter are final answers and win over anything stored.
void finish_link(UserDBIterator *it, vx_varlink *link, int r) {
        if (r == -ESRCH || r == -ENOEXEC)
                it->error = -r;
        else if (r < 0 && it->error == 0)
                it->error = -r;
        if (set_remove(it->links, link))
                link_release(link);
}

int map_error(const char *error_id, vx_json_variant *parameters) {
        if (streq(error_id, "io.vexmora.UserDatabase.NoRecordFound") ||
            streq(error_id, "io.vexmora.UserDatabase.ConflictingRecordFound") ||
            vx_varlink_error_is_invalid_parameter(error_id, parameters, "userName") > 0 ||
            vx_varlink_error_is_invalid_parameter(error_id, parameters, "groupName") > 0)
                return -ESRCH;
        if (streq(error_id, "io.vexmora.UserDatabase.NonMatchingRecordFound"))
                return -ENOEXEC;
        if (streq(error_id, "io.vexmora.UserDatabase.ServiceNotAvailable"))
                return -EHOSTDOWN;
        if (streq(error_id, "io.vexmora.UserDatabase.EnumerationNotSupported"))
                return -EOPNOTSUPP;
        if (streq(error_id, "io.vexmora.TimedOut"))
                return -ETIMEDOUT;
        return -EIO;
}

// 1 when the service refused one of the optional filter fields and was asked again without them; 0
// when that does not apply. A failed restart is that connection's error.
int maybe_restart_query(UserDBIterator *it, vx_varlink *link, vx_json_variant *parameters, const char *error_id) {
        bool applies = false;
        for (char *const *f = kOptionalFields; *f && !applies; f++)
                applies = vx_varlink_error_is_invalid_parameter(error_id, parameters, *f) > 0 &&
                          vx_json_variant_by_key(it->query, *f);
        if (!applies)
                return 0;

        OwnedJsonVariant patched{vx_json_variant_ref(it->query)};
        if (int r = vx_json_variant_filter(inout(patched), const_cast<char **>(kOptionalFields)); r < 0)
                return r;
        const char *path = vx_varlink_get_description(link);
        if (!path)
                return -EINVAL;
        if (int r = userdb_connect(it, path, it->method, it->more, patched.get()); r < 0)
                return r;
        log_debug("Restarted query to service '%s' due to missing features.", path);
        return 1;
}

// The directory the services live in must be root's alone: any socket there is trusted with
// privileged sections.
int check_socket_dir(int dir_fd) {
        struct stat st;
        if (fstat(dir_fd, &st) < 0)
                return log_debug_errno(errno, "Failed to stat %s: %m", USERDB_SOCKET_DIR);
        if (st.st_uid != 0 || (st.st_mode & S_IWOTH))
                return log_debug_errno(SYNTHETIC_ERRNO(EPERM),
                                       "%s is not owned by root or writable by others, not asking its services.",
                                       USERDB_SOCKET_DIR);
        return 0;
}

bool socket_is_root_owned(int dir_fd, const char *name) {
        struct stat st;
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
                log_debug_errno(errno, "Failed to stat %s%s, skipping: %m", USERDB_SOCKET_DIR, name);
                return false;
        }
        if (st.st_uid != 0) {
                log_debug("%s%s is not owned by root, skipping.", USERDB_SOCKET_DIR, name);
                return false;
        }
        return true;
}

// The list of names in an environment variable, split at ":" with empty items dropped.
int env_service_list(const char *name, char ***ret) {
        const char *e = getenv(name);
        if (!e) {
                *ret = nullptr;
                return 0;
        }
        return strv_split_full(ret, e, ":", EXTRACT_PLAIN_BACKSLASH) < 0 ? -ENOMEM : 0;
}

bool service_wanted(const char *name, char **exclude, char **only) {
        if (strv_contains(exclude, name))
                return false;
        return !only || strv_contains(only, name);
}

constexpr vx_json_dispatch_field record_fields[] = {
        {"record", _VX_JSON_VARIANT_TYPE_INVALID, vx_json_dispatch_variant, 0, 0},
        {"incomplete", VX_JSON_VARIANT_BOOLEAN, vx_json_dispatch_stdbool, sizeof(vx_json_variant *), 0},
        {},
};

struct RecordReply {
        vx_json_variant *record;
        bool incomplete;
};
static_assert(offsetof(RecordReply, incomplete) == sizeof(vx_json_variant *));

constexpr UserRecordLoadFlags kServiceLoadFlags = 0x201F0080;

int dispatch_record_reply(vx_json_variant *parameters, OwnedJsonVariant &record, bool &incomplete) {
        RecordReply reply{};
        int r = vx_json_dispatch(parameters, record_fields, VX_JSON_ALLOW_EXTENSIONS, &reply);
        record.reset(reply.record);
        if (r < 0)
                return r;
        if (!record)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Reply is missing record key");
        incomplete = reply.incomplete;
        return 0;
}

int handle_user_reply(UserDBIterator *it, vx_json_variant *parameters) {
        assert_se(!it->found_user);
        OwnedJsonVariant v;
        bool incomplete = false;
        if (int r = dispatch_record_reply(parameters, v, incomplete); r < 0)
                return r;
        OwnedUserRecord u{user_record_new()};
        if (!u)
                return -ENOMEM;
        if (int r = user_record_load(u.get(), v.get(), kServiceLoadFlags); r < 0)
                return r;
        if (!u->service)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "User record does not carry service information, refusing.");
        u->incomplete = incomplete;
        if (streq_ptr(u->user_name, "root"))
                it->synthesize_root = false;
        if (u->uid == UID_NOBODY)
                it->synthesize_nobody = false;
        it->n_found++;
        it->found_user = u.release();
        return 0;
}

int handle_group_reply(UserDBIterator *it, vx_json_variant *parameters) {
        assert_se(!it->found_group);
        OwnedJsonVariant v;
        bool incomplete = false;
        if (int r = dispatch_record_reply(parameters, v, incomplete); r < 0)
                return r;
        OwnedGroupRecord g{group_record_new()};
        if (!g)
                return -ENOMEM;
        if (int r = group_record_load(g.get(), v.get(), kServiceLoadFlags); r < 0)
                return r;
        if (!g->service)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Group record does not carry service information, refusing.");
        g->incomplete = incomplete;
        if (streq_ptr(g->group_name, "root"))
                it->synthesize_root = false;
        if (g->gid == GID_NOBODY)
                it->synthesize_nobody = false;
        it->n_found++;
        it->found_group = g.release();
        return 0;
}

struct MembershipReply {
        char *user_name;
        char *group_name;
};

constexpr vx_json_dispatch_field membership_fields[] = {
        {"userName", VX_JSON_VARIANT_STRING, json_dispatch_user_group_name, offsetof(MembershipReply, user_name),
         VX_JSON_RELAX},
        {"groupName", VX_JSON_VARIANT_STRING, json_dispatch_user_group_name, offsetof(MembershipReply, group_name),
         VX_JSON_RELAX},
        {},
};

int handle_membership_reply(UserDBIterator *it, vx_json_variant *parameters) {
        assert_se(!it->found_user_name);
        assert_se(!it->found_group_name);
        MembershipReply reply{};
        int r = vx_json_dispatch(parameters, membership_fields, VX_JSON_ALLOW_EXTENSIONS, &reply);
        OwnedStr user{reply.user_name}, group{reply.group_name};
        if (r < 0)
                return r;
        // Half a pair would wait for its other half, which no later reply brings.
        if (!user || !group)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Membership reply lacks the user or the group name, refusing.");
        it->found_user_name = user.release();
        it->found_group_name = group.release();
        it->n_found++;
        return 0;
}

int append_match(vx_json_variant **query, const UserDBMatch *match, const char *min_field, const char *max_field) {
        if (!match)
                return 0;
        if (match->uid_min > 0)
                if (vx_json_variant_set_field_unsigned(query, min_field, match->uid_min) < 0)
                        return -ENOMEM;
        if (match->uid_max < UINT32_MAX - 1)
                if (vx_json_variant_set_field_unsigned(query, max_field, match->uid_max) < 0)
                        return -ENOMEM;
        return query_append_common(query, match);
}

} // namespace

UserDBIterator *userdb_iterator_new(LookupWhat what, UserDBFlags flags) {
        auto *it = static_cast<UserDBIterator *>(calloc(1, sizeof(UserDBIterator)));
        if (!it)
                return nullptr;
        it->what = what;
        it->flags = flags;
        it->synthesize_root = it->synthesize_nobody = !(flags & USERDB_NO_SYNTHETIC_INTRINSIC);
        return it;
}

UserDBIterator *userdb_iterator_free(UserDBIterator *it) {
        if (!it)
                return nullptr;
        vx_json_variant_unref(it->query);
        while (vx_varlink *link = static_cast<vx_varlink *>(set_steal_first(it->links)))
                link_release(link);
        set_free(it->links);
        strv_free(it->dropins);
        switch (it->what) {
        case LOOKUP_USER:
                user_record_unref(it->found_user);
                if (it->nss_iterating)
                        endpwent();
                break;
        case LOOKUP_GROUP:
                group_record_unref(it->found_group);
                if (it->nss_iterating)
                        endgrent();
                break;
        default:
                free(it->found_user_name);
                free(it->found_group_name);
                strv_free(it->members_of_group);
                free(it->filter_user_name);
                free(it->filter_group_name);
                if (it->nss_iterating)
                        endgrent();
                break;
        }
        vx_event_unref(it->event);
        // Logged, not asserted: the caller may be PID 1, and NSS answering again is no reason to die.
        if (it->nss_blocked)
                if (int r = userdb_block_nss_vexmora(false); r < 0)
                        log_debug_errno(r, "Failed to unblock NSS module, ignoring: %m");
        free(it);
        return nullptr;
}

void userdb_iterator_freep(UserDBIterator **iterator) {
        if (iterator)
                *iterator = userdb_iterator_free(*iterator);
}

int userdb_block_nss_vexmora(bool b) {
        // By soname, so that the loader's own search finds the module wherever the layout puts it.
        constexpr const char *soname = "libnss_vexmora.so.2";
        void *dl = dlopen(soname, RTLD_NOW | RTLD_NODELETE);
        if (!dl) {
                log_debug("Failed to dlopen(%s), ignoring: %s", soname, dlerror());
                return 0;
        }
        log_debug("Loaded '%s' via dlopen()", soname);
        auto call = reinterpret_cast<int (*)(bool)>(dlsym(dl, "_nss_vexmora_block"));
        int r;
        if (!call)
                r = log_debug_errno(SYNTHETIC_ERRNO(ELIBBAD), "Unable to find symbol _nss_vexmora_block in %s: %s",
                                    soname, dlerror());
        else
                r = call(b);
        safe_dlclose(dl);
        return r;
}

int userdb_connect(UserDBIterator *it, const char *path, const char *method, bool more, vx_json_variant *query) {
        vx_varlink *raw = nullptr;
        if (int r = vx_varlink_connect_address(&raw, path); r < 0)
                return log_debug_errno(r, "Unable to connect to %s: %m", path);
        Owned<vx_varlink, link_release> link{raw};
        vx_varlink_set_userdata(link.get(), it);

        if (!it->event)
                if (int r = vx_event_new(&it->event); r < 0)
                        return log_debug_errno(r, "Unable to allocate event loop: %m");
        if (int r = vx_varlink_attach_event(link.get(), it->event, 0); r < 0)
                return log_debug_errno(r, "Failed to attach varlink connection to event loop: %m");
        if (int r = vx_varlink_set_description(link.get(), path); r < 0)
                return log_debug_errno(r, "Failed to set varlink connection description: %m");
        if (int r = vx_varlink_bind_reply(link.get(), userdb_on_query_reply); r < 0)
                return log_debug_errno(r, "Failed to bind reply callback: %m");

        OwnedStr service;
        if (int r = path_extract_filename(path, service.put()); r < 0)
                return log_debug_errno(r, "Failed to extract service name from socket path: %m");
        OwnedJsonVariant patched{vx_json_variant_ref(query)};
        if (int r = vx_json_variant_set_field_string(inout(patched), "service", service.get()); r < 0)
                return log_debug_errno(r, "Unable to set service JSON field: %m");

        int r = more ? vx_varlink_observe(link.get(), method, patched.get())
                     : vx_varlink_invoke(link.get(), method, patched.get());
        if (r < 0)
                return log_debug_errno(r, "Failed to invoke varlink method: %m");
        if (int k = set_ensure_put(&it->links, &trivial_hash_ops, link.get()); k < 0)
                return log_debug_errno(k, "Failed to add varlink connection to set: %m");
        link.release();
        return 0;
}

int userdb_start_query(UserDBIterator *it, const char *method, bool more, vx_json_variant *query, UserDBFlags flags) {
        if (flags & USERDB_SKIP_VARLINK)
                return -ENOLINK;
        assert_se(!it->query);
        it->method = method;
        it->query = vx_json_variant_ref(query);
        it->more = more;

        OwnedStrv exclude, only;
        if (const char *e = getenv("VEXMORA_BYPASS_USERDB")) {
                int b = parse_boolean(e);
                if (b > 0)
                        return -ENOLINK;
                if (b < 0 && env_service_list("VEXMORA_BYPASS_USERDB", exclude.put()) < 0)
                        return -ENOMEM;
        }
        if (env_service_list("VEXMORA_ONLY_USERDB", only.put()) < 0)
                return -ENOMEM;

        OwnedDir d{opendir(USERDB_SOCKET_DIR)};
        if (!d)
                return errno == ENOENT ? -ESRCH : -errno;
        if (int r = check_socket_dir(dirfd(d.get())); r < 0)
                return r;

        constexpr UserDBFlags kNoMultiplexer = USERDB_SKIP_NSS | USERDB_SKIP_DROPIN | USERDB_SKIP_DYNAMIC_USER |
                                               USERDB_NO_MULTIPLEXER | USERDB_NO_SYNTHETIC_INTRINSIC |
                                               USERDB_NO_SYNTHETIC_FOREIGN;
        if (!(flags & kNoMultiplexer) && service_wanted(kMultiplexer, exclude.get(), only.get()) &&
            socket_is_root_owned(dirfd(d.get()), kMultiplexer) &&
            userdb_connect(it, USERDB_SOCKET_DIR "io.vexmora.Multiplexer", method, more, query) >= 0) {
                it->nss_covered = it->dropin_covered = true;
                return 0;
        }

        int first_error = 0;
        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                const char *name = de->d_name;
                if (hidden_or_backup_file(name) || streq(name, kMultiplexer))
                        continue;
                if ((flags & USERDB_SKIP_DYNAMIC_USER) && streq(name, kDynamicUser))
                        continue;
                if ((flags & (USERDB_SKIP_NSS | USERDB_NO_MULTIPLEXER)) && streq(name, kNameServiceSwitch))
                        continue;
                if ((flags & (USERDB_SKIP_DROPIN | USERDB_NO_MULTIPLEXER)) && streq(name, kDropIn))
                        continue;
                if (!service_wanted(name, exclude.get(), only.get()))
                        continue;
                if (!socket_is_root_owned(dirfd(d.get()), name))
                        continue;
                OwnedStr path{strjoin(USERDB_SOCKET_DIR, name)};
                if (!path)
                        return -ENOMEM;
                int r = userdb_connect(it, path.get(), method, more, query);
                if (r < 0) {
                        if (first_error == 0)
                                first_error = r;
                        continue;
                }
                if (streq(name, kNameServiceSwitch))
                        it->nss_covered = true;
                if (streq(name, kDropIn))
                        it->dropin_covered = true;
        }
        if (entries.error() < 0)
                return entries.error();
        if (set_isempty(it->links))
                return first_error < 0 ? first_error : -ESRCH;
        return 0;
}

int userdb_on_query_reply(vx_varlink *link, vx_json_variant *parameters, const char *error_id,
                          vx_varlink_reply_flags flags, void *userdata) {
        auto *it = static_cast<UserDBIterator *>(userdata);
        if (!it)
                return 0;

        int r;
        if (error_id) {
                log_debug("Got lookup error: %s", error_id);
                r = maybe_restart_query(it, link, parameters, error_id);
                if (r > 0)
                        r = 0;
                else if (r == 0)
                        r = map_error(error_id, parameters);
        } else {
                switch (it->what) {
                case LOOKUP_USER:
                        r = handle_user_reply(it, parameters);
                        break;
                case LOOKUP_GROUP:
                        r = handle_group_reply(it, parameters);
                        break;
                default:
                        r = handle_membership_reply(it, parameters);
                        break;
                }
                if (r >= 0 && (flags & VX_VARLINK_REPLY_CONTINUES))
                        return 0;
        }
        finish_link(it, link, r);
        return 0;
}

int userdb_process(UserDBIterator *it, UserRecord **ret_user_record, GroupRecord **ret_group_record,
                   char **ret_user_name, char **ret_group_name) {
        for (;;) {
                if (it->what == LOOKUP_USER && it->found_user) {
                        UserRecord *u = TAKE_PTR(it->found_user);
                        if (ret_user_record)
                                *ret_user_record = u;
                        else
                                user_record_unref(u);
                        if (ret_group_record)
                                *ret_group_record = nullptr;
                        if (ret_user_name)
                                *ret_user_name = nullptr;
                        if (ret_group_name)
                                *ret_group_name = nullptr;
                        return 0;
                }
                if (it->what == LOOKUP_GROUP && it->found_group) {
                        GroupRecord *g = TAKE_PTR(it->found_group);
                        if (ret_group_record)
                                *ret_group_record = g;
                        else
                                group_record_unref(g);
                        if (ret_user_record)
                                *ret_user_record = nullptr;
                        if (ret_user_name)
                                *ret_user_name = nullptr;
                        if (ret_group_name)
                                *ret_group_name = nullptr;
                        return 0;
                }
                if (it->what == LOOKUP_MEMBERSHIP && it->found_user_name && it->found_group_name) {
                        OwnedStr user{TAKE_PTR(it->found_user_name)}, group{TAKE_PTR(it->found_group_name)};
                        if (ret_user_record)
                                *ret_user_record = nullptr;
                        if (ret_group_record)
                                *ret_group_record = nullptr;
                        if (ret_user_name)
                                *ret_user_name = user.release();
                        if (ret_group_name)
                                *ret_group_name = group.release();
                        return 0;
                }
                if (set_isempty(it->links))
                        return it->error == 0 ? -ESRCH : -it->error;
                if (!it->event)
                        return -ESRCH;
                if (int r = vx_event_run(it->event, UINT64_MAX); r < 0)
                        return r;
        }
}

int query_append_common(vx_json_variant **query, const UserDBMatch *match) {
        if (!match)
                return 0;
        if (!strv_isempty(match->fuzzy_names))
                if (vx_json_variant_set_field_strv(query, "fuzzyNames", match->fuzzy_names) < 0)
                        return -ENOMEM;
        if (!vx_id128_is_null(match->uuid))
                if (vx_json_variant_set_field_uuid(query, "uuid", match->uuid) < 0)
                        return -ENOMEM;
        if ((match->disposition_mask & USER_DISPOSITION_MASK_ALL) == USER_DISPOSITION_MASK_ALL)
                return 0;
        OwnedStrv names;
        for (int d = 0; d < _USER_DISPOSITION_MAX; d++)
                if (match->disposition_mask & (UINT64_C(1) << d))
                        if (strv_extend(inout(names), user_disposition_to_string(static_cast<UserDisposition>(d))) < 0)
                                return -ENOMEM;
        if (vx_json_variant_set_field_strv(query, "dispositionMask", names.get()) < 0)
                return -ENOMEM;
        return 0;
}

int query_append_uid_match(vx_json_variant **query, const UserDBMatch *match) {
        return append_match(query, match, "uidMin", "uidMax");
}

int query_append_gid_match(vx_json_variant **query, const UserDBMatch *match) {
        return append_match(query, match, "gidMin", "gidMax");
}

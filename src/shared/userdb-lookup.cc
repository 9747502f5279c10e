// User database lookups and enumerations over the four sources: services, drop-in files, NSS and the
// synthetic records.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "alloc-util.h"
#include "conf-files.h"
#include "errno-util.h"
#include "log.h"
#include "path-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-record-nss.h"
#include "user-util.h"
#include "userdb-dropin.h"
#include "userdb-internal.h"
#include "userdb.h"

namespace {

constexpr const char *kGetUserRecord = "io.vexmora.UserDatabase.GetUserRecord";
constexpr const char *kGetGroupRecord = "io.vexmora.UserDatabase.GetGroupRecord";
constexpr const char *kGetMemberships = "io.vexmora.UserDatabase.GetMemberships";
constexpr ConfFilesFlags kListFlags = CONF_FILES_ACCEPT_REGULAR | CONF_FILES_SKIP_MASKED;

int block_nss(UserDBIterator *it) {
        if (it->nss_blocked)
                return 0;
        if (int r = userdb_block_nss_vexmora(true); r < 0)
                return r;
        it->nss_blocked = true;
        return 1;
}

void list_dropins(UserDBIterator *it, const char *suffix, ConfFilesFlags flags, const char *what) {
        int r = conf_files_list_nulstr(&it->dropins, suffix, nullptr, flags, USERDB_DROPIN_DIR_NULSTR("userdb"));
        if (r < 0)
                log_debug_errno(r, "Failed to find %s drop-ins, ignoring: %m", what);
}

// Membership files are listed by base name: only the name says who is in which group.
void discover_membership_dropins(UserDBIterator *it) {
        list_dropins(it, ".membership", kListFlags | CONF_FILES_BASE_NAMES, "membership");
}

bool foreign_suffix(const char *name, uid_t *ret) {
        const char *e = startswith(name, "foreign-");
        uid_t n;
        if (!e || parse_uid(e, &n) < 0 || n > 0xFFFF)
                return false;
        *ret = n;
        return true;
}

bool foreign_id(uint32_t id, uid_t *ret) {
        if (id < FOREIGN_UID_BASE || id > FOREIGN_UID_BASE + 0xFFFF)
                return false;
        *ret = id - FOREIGN_UID_BASE;
        return true;
}

// A single lookup: the services (a record that fails the filter ends it), then the fallbacks.
template <class Record, auto Unref, auto Matches, class Fallbacks>
int single_lookup(LookupWhat what, const char *method, vx_json_variant *query, const UserDBMatch *match,
                  UserDBFlags flags, Record **ret, Fallbacks fallbacks) {
        OwnedUserDBIterator it{userdb_iterator_new(what, flags)};
        if (!it)
                return -ENOMEM;
        Owned<Record, Unref> found;
        int r = userdb_start_query(it.get(), method, false, query, flags);
        if (r >= 0) {
                if constexpr (std::is_same_v<Record, UserRecord>)
                        r = userdb_process(it.get(), found.put(), nullptr, nullptr, nullptr);
                else
                        r = userdb_process(it.get(), nullptr, found.put(), nullptr, nullptr);
                if (r == -ENOEXEC)
                        return r;
        }
        if (r < 0)
                r = fallbacks(it.get(), found.put());
        if (r < 0)
                return r;
        if (match && !Matches(found.get(), match))
                return -ENOEXEC;
        if (ret)
                *ret = found.release();
        return 0;
}

// The fallbacks after the services, each asked while nothing was found. Only a builder's failure is
// reported as such; any other miss is -ESRCH.
struct UserFallback {
        const char *name;
        uid_t uid;

        int operator()(UserDBIterator *it, UserRecord **ret) const {
                UserDBFlags flags = it->flags;
                if (!(flags & USERDB_SKIP_DROPIN) && !it->dropin_covered) {
                        int r = name ? dropin_user_record_by_name(name, nullptr, flags, ret)
                                     : dropin_user_record_by_uid(uid, nullptr, flags, ret);
                        if (r >= 0)
                                return r;
                }
                if (!(flags & USERDB_SKIP_NSS) && !it->nss_covered && block_nss(it) >= 0) {
                        bool shadow = !(flags & USERDB_NO_SHADOW);
                        int r = name ? nss_user_record_by_name(name, shadow, ret)
                                     : nss_user_record_by_uid(uid, shadow, ret);
                        if (r >= 0)
                                return r;
                }
                if (!(flags & USERDB_NO_SYNTHETIC_INTRINSIC)) {
                        if (name ? streq(name, "root") : uid == 0)
                                return synthetic_root_user_build(ret);
                        if ((name ? streq(name, "nobody") : uid == UID_NOBODY) && synthesize_nobody())
                                return synthetic_nobody_user_build(ret);
                }
                uid_t n;
                if (!(flags & USERDB_NO_SYNTHETIC_FOREIGN) && (name ? foreign_suffix(name, &n) : foreign_id(uid, &n)))
                        return synthetic_foreign_user_build(n, ret);
                return -ESRCH;
        }
};

int intrinsic_group_build(const char *name, gid_t gid, GroupRecord **ret) {
        return group_record_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "groupName",
                                  VX_JSON_BUILD_STRING, name, VX_JSON_BUILD_PAIR, "gid", VX_JSON_BUILD_UNSIGNED,
                                  uint64_t{gid}, VX_JSON_BUILD_PAIR, "disposition", VX_JSON_BUILD_STRING, "intrinsic",
                                  VX_JSON_BUILD_OBJECT_END);
}

struct GroupFallback {
        const char *name;
        gid_t gid;

        int operator()(UserDBIterator *it, GroupRecord **ret) const {
                UserDBFlags flags = it->flags;
                if (!(flags & USERDB_SKIP_DROPIN) && !it->dropin_covered) {
                        int r = name ? dropin_group_record_by_name(name, nullptr, flags, ret)
                                     : dropin_group_record_by_gid(gid, nullptr, flags, ret);
                        if (r >= 0)
                                return r;
                }
                if (!(flags & USERDB_SKIP_NSS) && !it->nss_covered && block_nss(it) >= 0) {
                        bool shadow = !(flags & USERDB_NO_SHADOW);
                        int r = name ? nss_group_record_by_name(name, shadow, ret)
                                     : nss_group_record_by_gid(gid, shadow, ret);
                        if (r >= 0)
                                return r;
                }
                if (!(flags & USERDB_NO_SYNTHETIC_INTRINSIC)) {
                        if (name ? streq(name, "root") : gid == 0)
                                return intrinsic_group_build("root", 0, ret);
                        if ((name ? streq(name, "nobody") : gid == GID_NOBODY) && synthesize_nobody())
                                return intrinsic_group_build("nobody", GID_NOBODY, ret);
                }
                gid_t n;
                if (!(flags & USERDB_NO_SYNTHETIC_FOREIGN) && (name ? foreign_suffix(name, &n) : foreign_id(gid, &n)))
                        return synthetic_foreign_group_build(n, ret);
                return -ESRCH;
        }
};

int build_query(const char *key, const char *name, uint32_t id, OwnedJsonVariant &q) {
        int r = name ? vx_json_variant_set_field_string(inout(q), key, name)
                     : vx_json_variant_set_field_unsigned(inout(q), key, id);
        return r < 0 ? -ENOMEM : 0;
}

struct NssUsers {
        using Entry = struct passwd;
        using Shadow = struct spwd;
        using Record = UserRecord;
        static constexpr const char *what = "user";
        static Entry *next() { return getpwent(); }
        static void end() { endpwent(); }
        static const char *name(const Entry *e) { return e->pw_name; }
        static bool is_nobody(const Entry *e) { return e->pw_uid == UID_NOBODY; }
        static int shadow(const Entry *e, Shadow *sh, char **buffer) { return nss_spwd_for_passwd(e, sh, buffer); }
        static char *secret(const Shadow *sh) { return sh->sp_pwdp; }
        static int convert(const Entry *e, const Shadow *sh, Record **ret) {
                return nss_passwd_to_user_record(e, sh, ret);
        }
};

struct NssGroups {
        using Entry = struct group;
        using Shadow = struct sgrp;
        using Record = GroupRecord;
        static constexpr const char *what = "group";
        static Entry *next() { return getgrent(); }
        static void end() { endgrent(); }
        static const char *name(const Entry *e) { return e->gr_name; }
        static bool is_nobody(const Entry *e) { return e->gr_gid == GID_NOBODY; }
        static int shadow(const Entry *e, Shadow *sh, char **buffer) { return nss_sgrp_for_group(e, sh, buffer); }
        static char *secret(const Shadow *sh) { return sh->sg_passwd; }
        static int convert(const Entry *e, const Shadow *sh, Record **ret) {
                return nss_group_to_group_record(e, sh, ret);
        }
};

// NSS entries are converted as they come; one that our records refuse is skipped, not the end of
// the listing.
template <typename Db>
int nss_next(UserDBIterator *it, typename Db::Record **ret) {
        while (it->nss_iterating) {
                errno = 0;
                typename Db::Entry *e = Db::next();
                if (!e) {
                        if (errno != 0)
                                log_debug_errno(errno, "Failure to iterate NSS %s database, ignoring: %m", Db::what);
                        it->nss_iterating = false;
                        Db::end();
                        break;
                }
                if (streq_ptr(Db::name(e), "root"))
                        it->synthesize_root = false;
                if (Db::is_nobody(e))
                        it->synthesize_nobody = false;
                typename Db::Shadow sh;
                OwnedStr buffer;
                bool have = false, incomplete = true;
                if (!(it->flags & USERDB_NO_SHADOW)) {
                        int r = Db::shadow(e, &sh, buffer.put());
                        if (r < 0) {
                                log_debug_errno(r, "Failed to acquire shadow entry for %s %s, ignoring: %m", Db::what,
                                                Db::name(e));
                                incomplete = ERRNO_IS_PRIVILEGE(r);
                        } else
                                have = true, incomplete = false;
                }
                typename Db::Record *rec = nullptr;
                int r = Db::convert(e, have ? &sh : nullptr, &rec);
                if (char *secret = have ? Db::secret(&sh) : nullptr)
                        explicit_bzero(secret, strlen(secret));
                if (r == -ENOMEM)
                        return r;
                if (r < 0) {
                        log_debug_errno(r, "Failed to convert NSS %s %s, skipping: %m", Db::what,
                                        strempty(Db::name(e)));
                        continue;
                }
                rec->incomplete = incomplete;
                it->n_found++;
                *ret = rec;
                return 1;
        }
        return 0;
}

// The id of a listed drop-in path whose file name is "<id><suffix>"; 0 for other names.
int dropin_id(const char *path, const char *suffix, uid_t *ret) {
        OwnedStr fn;
        if (int r = path_extract_filename(path, fn.put()); r < 0)
                return r;
        char *e = endswith(fn.get(), suffix);
        if (!e)
                return 0;
        *e = 0;
        return parse_uid(fn.get(), ret) >= 0 ? 1 : 0;
}

int userdb_iterator_get_one(UserDBIterator *it, UserRecord **ret) {
        if (int r = nss_next<NssUsers>(it, ret); r != 0)
                return r < 0 ? r : 0;
        for (; it->dropins && it->dropins[it->current_dropin]; it->current_dropin++) {
                const char *path = it->dropins[it->current_dropin];
                uid_t uid;
                int r = dropin_id(path, ".user", &uid);
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                r = dropin_user_record_by_uid(uid, path, it->flags, ret);
                if (r < 0) {
                        log_debug_errno(r, "Failed to parse user record for UID %u, ignoring: %m", uid);
                        continue;
                }
                it->current_dropin++;
                it->n_found++;
                return 0;
        }
        int r = userdb_process(it, ret, nullptr, nullptr, nullptr);
        if (r >= 0)
                return r;
        if (it->synthesize_root) {
                it->synthesize_root = false;
                it->n_found++;
                return synthetic_root_user_build(ret);
        }
        // Listings show nobody only where lookups would find it.
        if (it->synthesize_nobody && synthesize_nobody()) {
                it->synthesize_nobody = false;
                it->n_found++;
                return synthetic_nobody_user_build(ret);
        }
        return it->n_found > 0 ? -ESRCH : r;
}

int groupdb_iterator_get_one(UserDBIterator *it, GroupRecord **ret) {
        if (int r = nss_next<NssGroups>(it, ret); r != 0)
                return r < 0 ? r : 0;
        for (; it->dropins && it->dropins[it->current_dropin]; it->current_dropin++) {
                const char *path = it->dropins[it->current_dropin];
                gid_t gid;
                int r = dropin_id(path, ".group", &gid);
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                r = dropin_group_record_by_gid(gid, path, it->flags, ret);
                if (r < 0) {
                        log_debug_errno(r, "Failed to parse group record for GID %u, ignoring: %m", gid);
                        continue;
                }
                it->current_dropin++;
                it->n_found++;
                return 0;
        }
        int r = userdb_process(it, nullptr, ret, nullptr, nullptr);
        if (r >= 0)
                return r;
        if (it->synthesize_root) {
                it->synthesize_root = false;
                it->n_found++;
                return intrinsic_group_build("root", 0, ret);
        }
        if (it->synthesize_nobody && synthesize_nobody()) {
                it->synthesize_nobody = false;
                it->n_found++;
                return intrinsic_group_build("nobody", GID_NOBODY, ret);
        }
        return it->n_found > 0 ? -ESRCH : r;
}

// The shared set-up of the enumerations; nss_open opens the NSS side (NULL: none).
int start_enumeration(LookupWhat what, const char *method, vx_json_variant *query, UserDBFlags flags,
                      const char *suffix, ConfFilesFlags list_flags, const char *what_name,
                      int (*nss_open)(UserDBIterator *), OwnedUserDBIterator &it) {
        it.reset(userdb_iterator_new(what, flags));
        if (!it)
                return -ENOMEM;
        int qr = userdb_start_query(it.get(), method, true, query, flags);
        if (!(flags & USERDB_SKIP_NSS) && (qr < 0 || !it->nss_covered))
                if (int r = nss_open(it.get()); r < 0)
                        return r;
        if (!(flags & USERDB_SKIP_DROPIN) && (qr < 0 || !it->dropin_covered))
                list_dropins(it.get(), suffix, list_flags, what_name);
        if (qr < 0 && !it->nss_iterating && !it->members_of_group && strv_isempty(it->dropins))
                return qr;
        return 0;
}

int open_passwd(UserDBIterator *it) {
        if (int r = block_nss(it); r < 0)
                return r;
        setpwent();
        it->nss_iterating = true;
        return 0;
}

int open_group(UserDBIterator *it) {
        if (int r = block_nss(it); r < 0)
                return r;
        setgrent();
        it->nss_iterating = true;
        return 0;
}

// Membership by group looks the group up once instead of walking the database.
int open_one_group(UserDBIterator *it) {
        if (int r = block_nss(it); r < 0)
                return r;
        OwnedGroupRecord g;
        if (nss_group_record_by_name(it->filter_group_name, false, g.put()) < 0)
                return 0;
        OwnedStrv members{strv_copy(g->members)};
        OwnedStr name{strdup(g->group_name)};
        if (!members || !name)
                return -ENOMEM;
        it->members_of_group = members.release();
        it->index_members_of_group = 0;
        it->found_group_name = name.release();
        return 0;
}

int membership_start(const char *key, const char *name, UserDBFlags flags, UserDBIterator **ret) {
        if (name && !valid_user_group_name(name, VALID_USER_RELAX))
                return -EINVAL;
        OwnedJsonVariant q;
        if (name && build_query(key, name, 0, q) < 0)
                return -ENOMEM;
        OwnedUserDBIterator it{userdb_iterator_new(LOOKUP_MEMBERSHIP, flags)};
        if (!it)
                return -ENOMEM;
        bool by_group = name && streq(key, "groupName");
        if (name) {
                char *copy = strdup(name);
                if (!copy)
                        return -ENOMEM;
                (by_group ? it->filter_group_name : it->filter_user_name) = copy;
        }
        int qr = userdb_start_query(it.get(), kGetMemberships, true, q.get(), flags);
        if (!(flags & USERDB_SKIP_NSS) && (qr < 0 || !it->nss_covered))
                if (int r = by_group ? open_one_group(it.get()) : open_group(it.get()); r < 0)
                        return r;
        if (!(flags & USERDB_SKIP_DROPIN) && (qr < 0 || !it->dropin_covered))
                discover_membership_dropins(it.get());
        if (qr < 0 && !it->nss_iterating && !it->members_of_group && strv_isempty(it->dropins))
                return qr;
        *ret = it.release();
        return 0;
}

bool name_passes(const char *name, const char *filter) {
        return filter ? streq(name, filter) : valid_user_group_name(name, VALID_USER_RELAX);
}

int copy_pair(const char *user, const char *group, char **ret_user, char **ret_group) {
        OwnedStr u, g;
        if (ret_user && !(u = OwnedStr{strdup(user)}))
                return -ENOMEM;
        if (ret_group && !(g = OwnedStr{strdup(group)}))
                return -ENOMEM;
        if (ret_user)
                *ret_user = u.release();
        if (ret_group)
                *ret_group = g.release();
        return 0;
}

// The next group of the NSS walk whose member list gives pairs; 0 when the walk ended.
int nss_next_membership_group(UserDBIterator *it) {
        while (it->nss_iterating) {
                errno = 0;
                struct group *gr = getgrent();
                if (!gr) {
                        if (errno != 0)
                                log_debug_errno(errno, "Failure during NSS group iteration, ignoring: %m");
                        it->nss_iterating = false;
                        endgrent();
                        break;
                }
                if (it->filter_user_name ? !strv_contains(gr->gr_mem, it->filter_user_name) : strv_isempty(gr->gr_mem))
                        continue;
                OwnedStr name{strdup(gr->gr_name)};
                OwnedStrv members{it->filter_user_name ? strv_new(it->filter_user_name) : strv_copy(gr->gr_mem)};
                if (!name || !members)
                        return -ENOMEM;
                it->found_group_name = name.release();
                it->members_of_group = members.release();
                it->index_members_of_group = 0;
                return 1;
        }
        return 0;
}

} // namespace

int userdb_by_name(const char *name, const UserDBMatch *match, UserDBFlags flags, UserRecord **ret) {
        if (!name)
                return -EINVAL;
        uid_t uid;
        if ((flags & USERDB_NUMERIC_NAMES) && parse_uid(name, &uid) >= 0)
                return userdb_by_uid(uid, match, flags, ret);
        if (!valid_user_group_name(name, VALID_USER_RELAX))
                return -EINVAL;
        OwnedJsonVariant q;
        if (build_query("userName", name, 0, q) < 0 ||
            (userdb_match_is_set(match) && query_append_uid_match(inout(q), match) < 0))
                return -ENOMEM;
        return single_lookup<UserRecord, user_record_unref, user_record_match>(
                LOOKUP_USER, kGetUserRecord, q.get(), match, flags, ret, UserFallback{name, UID_INVALID});
}

int userdb_by_uid(uid_t uid, const UserDBMatch *match, UserDBFlags flags, UserRecord **ret) {
        if (!uid_is_valid(uid))
                return -EINVAL;
        OwnedJsonVariant q;
        if (build_query("uid", nullptr, uid, q) < 0 ||
            (userdb_match_is_set(match) && query_append_uid_match(inout(q), match) < 0))
                return -ENOMEM;
        return single_lookup<UserRecord, user_record_unref, user_record_match>(
                LOOKUP_USER, kGetUserRecord, q.get(), match, flags, ret, UserFallback{nullptr, uid});
}

int groupdb_by_name(const char *name, const UserDBMatch *match, UserDBFlags flags, GroupRecord **ret) {
        if (!name)
                return -EINVAL;
        gid_t gid;
        if ((flags & USERDB_NUMERIC_NAMES) && parse_gid(name, &gid) >= 0)
                return groupdb_by_gid(gid, match, flags, ret);
        if (!valid_user_group_name(name, VALID_USER_RELAX))
                return -EINVAL;
        OwnedJsonVariant q;
        if (build_query("groupName", name, 0, q) < 0 ||
            (userdb_match_is_set(match) && query_append_gid_match(inout(q), match) < 0))
                return -ENOMEM;
        return single_lookup<GroupRecord, group_record_unref, group_record_match>(
                LOOKUP_GROUP, kGetGroupRecord, q.get(), match, flags, ret, GroupFallback{name, GID_INVALID});
}

int groupdb_by_gid(gid_t gid, const UserDBMatch *match, UserDBFlags flags, GroupRecord **ret) {
        if (!gid_is_valid(gid))
                return -EINVAL;
        OwnedJsonVariant q;
        if (build_query("gid", nullptr, gid, q) < 0 ||
            (userdb_match_is_set(match) && query_append_gid_match(inout(q), match) < 0))
                return -ENOMEM;
        return single_lookup<GroupRecord, group_record_unref, group_record_match>(
                LOOKUP_GROUP, kGetGroupRecord, q.get(), match, flags, ret, GroupFallback{nullptr, gid});
}

int userdb_all(const UserDBMatch *match, UserDBFlags flags, UserDBIterator **ret) {
        OwnedJsonVariant q;
        if (userdb_match_is_set(match) && query_append_uid_match(inout(q), match) < 0)
                return -ENOMEM;
        OwnedUserDBIterator it;
        if (int r = start_enumeration(LOOKUP_USER, kGetUserRecord, q.get(), flags, ".user", kListFlags, "user",
                                      open_passwd, it);
            r < 0)
                return r;
        *ret = it.release();
        return 0;
}

int groupdb_all(const UserDBMatch *match, UserDBFlags flags, UserDBIterator **ret) {
        OwnedJsonVariant q;
        if (userdb_match_is_set(match) && query_append_gid_match(inout(q), match) < 0)
                return -ENOMEM;
        OwnedUserDBIterator it;
        if (int r = start_enumeration(LOOKUP_GROUP, kGetGroupRecord, q.get(), flags, ".group", kListFlags, "group",
                                      open_group, it);
            r < 0)
                return r;
        *ret = it.release();
        return 0;
}

int userdb_iterator_get(UserDBIterator *it, const UserDBMatch *match, UserRecord **ret) {
        assert_se(it->what == LOOKUP_USER);
        for (;;) {
                OwnedUserRecord u;
                if (int r = userdb_iterator_get_one(it, u.put()); r < 0)
                        return r;
                if (match && !user_record_match(u.get(), match))
                        continue;
                if (ret)
                        *ret = u.release();
                return 0;
        }
}

int groupdb_iterator_get(UserDBIterator *it, const UserDBMatch *match, GroupRecord **ret) {
        assert_se(it->what == LOOKUP_GROUP);
        for (;;) {
                OwnedGroupRecord g;
                if (int r = groupdb_iterator_get_one(it, g.put()); r < 0)
                        return r;
                if (match && !group_record_match(g.get(), match))
                        continue;
                if (ret)
                        *ret = g.release();
                return 0;
        }
}

int membershipdb_all(UserDBFlags flags, UserDBIterator **ret) {
        return membership_start(nullptr, nullptr, flags, ret);
}

int membershipdb_by_user(const char *name, UserDBFlags flags, UserDBIterator **ret) {
        if (!name)
                return -EINVAL;
        return membership_start("userName", name, flags, ret);
}

int membershipdb_by_group(const char *name, UserDBFlags flags, UserDBIterator **ret) {
        if (!name)
                return -EINVAL;
        return membership_start("groupName", name, flags, ret);
}

int membershipdb_iterator_get(UserDBIterator *it, char **ret_user, char **ret_group) {
        assert_se(it->what == LOOKUP_MEMBERSHIP);
        for (;;) {
                if (!it->members_of_group)
                        if (int r = nss_next_membership_group(it); r <= 0) {
                                if (r < 0)
                                        return r;
                                break;
                        }
                if (it->members_of_group[it->index_members_of_group]) {
                        int r = copy_pair(it->members_of_group[it->index_members_of_group], it->found_group_name,
                                          ret_user, ret_group);
                        if (r < 0)
                                return r;
                        it->index_members_of_group++;
                        return 0;
                }
                it->members_of_group = strv_free(it->members_of_group);
                free(TAKE_PTR(it->found_group_name));
        }

        for (; it->dropins && it->dropins[it->current_dropin]; it->current_dropin++) {
                const char *fn = it->dropins[it->current_dropin];
                const char *e = endswith(fn, ".membership");
                if (!e)
                        continue;
                OwnedStr user{strndup(fn, static_cast<size_t>(e - fn))};
                if (!user)
                        return -ENOMEM;
                char *colon = strchr(user.get(), ':');
                if (!colon)
                        continue;
                *colon = 0;
                const char *group = colon + 1;
                if (!name_passes(user.get(), it->filter_user_name) || !name_passes(group, it->filter_group_name))
                        continue;
                if (int r = copy_pair(user.get(), group, ret_user, ret_group); r < 0)
                        return r;
                it->current_dropin++;
                it->n_found++;
                return 0;
        }

        int r = userdb_process(it, nullptr, nullptr, ret_user, ret_group);
        if (r < 0 && it->n_found > 0)
                return -ESRCH;
        return r;
}

int membershipdb_by_group_strv(const char *name, UserDBFlags flags, char ***ret) {
        OwnedUserDBIterator it;
        if (int r = membershipdb_by_group(name, flags, it.put()); r < 0)
                return r;
        OwnedStrv members;
        size_t n = 0;
        for (;;) {
                char *user = nullptr;
                int r = membershipdb_iterator_get(it.get(), &user, nullptr);
                if (r == -ESRCH)
                        break;
                if (r < 0)
                        return r;
                if (strv_consume_with_size(inout(members), &n, user) < 0)
                        return -ENOMEM;
        }
        strv_sort_uniq(members.get());
        *ret = members.release();
        return 0;
}

// Drop-in record files: finding them by name or id, merging the privileged companion, loading.
#include "userdb-dropin.h"

#include <errno.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "path-util.h"
#include "string-util.h"
#include "user-util.h"

namespace {

constexpr UserRecordLoadFlags kDropinLoadFlags = 0x20160080, kAllowPrivileged = 0x10000;

// The privileged companion of the file at path: 1 when merged into *v, 0 when there is none, -EACCES
// when we may not read it, or another error.
int merge_companion(vx_json_variant **v, const char *path, const char *name, uint32_t id, const char *suffix) {
        OwnedStr dir, companion;
        if (int r = path_extract_directory(path, dir.put()); r < 0)
                return r;
        int k = name ? asprintf(companion.put(), "%s/%s%s", dir.get(), name, suffix)
                     : asprintf(companion.put(), "%s/%u%s", dir.get(), id, suffix);
        if (k < 0)
                return -ENOMEM;
        OwnedJsonVariant privileged;
        int r = vx_json_parse_file(nullptr, companion.get(), VX_JSON_PARSE_SENSITIVE, privileged.put(), nullptr,
                                   nullptr);
        if (ERRNO_IS_PRIVILEGE(r))
                return -EACCES;
        // A name too long for the companion's suffix can have no companion.
        if (IN_SET(r, -ENOENT, -ENAMETOOLONG))
                return 0;
        if (r < 0)
                return r;
        if (vx_json_variant_merge_object(v, privileged.get()) < 0)
                return -ENOMEM;
        return 1;
}

// The parsed file with its companion merged; privileged_ok when the privileged data is all here.
int parse_dropin(FILE *f, const char *path, const char *name, uint32_t id, bool id_valid, UserDBFlags flags,
                 const char *suffix, OwnedJsonVariant &v, bool &privileged_ok) {
        if (int r = vx_json_parse_file(f, path, 0, v.put(), nullptr, nullptr); r < 0)
                return r;
        privileged_ok = false;
        if ((flags & USERDB_NO_SHADOW) || !path || (!name && !id_valid))
                return 0;
        int r = merge_companion(inout(v), path, name, id, suffix);
        if (r == -EACCES)
                return 0;
        if (r < 0)
                return r;
        privileged_ok = true;
        return 0;
}

int open_dropin(const char *file_name, const char *path, OwnedFile &f, OwnedStr &found) {
        int r;
        if (path) {
                f.reset(fopen(path, "re"));
                r = f ? 0 : -errno;
                if (r == 0 && !(found = OwnedStr{strdup(path)}))
                        return -ENOMEM;
        } else {
                if (!filename_is_valid(file_name))
                        return -ESRCH;
                r = search_and_fopen_nulstr(file_name, "re", nullptr, USERDB_DROPIN_DIR_NULSTR("userdb"), f.put(),
                                            found.put());
        }
        return r == -ENOENT ? -ESRCH : r;
}

} // namespace

int load_user(FILE *f, const char *path, const char *name, uid_t uid, UserDBFlags flags, UserRecord **ret) {
        OwnedJsonVariant v;
        bool privileged_ok = false;
        if (int r = parse_dropin(f, path, name, uid, uid_is_valid(uid), flags, ".user-privileged", v, privileged_ok);
            r < 0)
                return r;
        OwnedUserRecord u{user_record_new()};
        if (!u)
                return -ENOMEM;
        if (int r = user_record_load(u.get(), v.get(), kDropinLoadFlags | (privileged_ok ? kAllowPrivileged : 0));
            r < 0)
                return r;
        if (name && !user_record_matches_user_name(u.get(), name))
                return -EINVAL;
        if (uid_is_valid(uid) && u->uid != uid)
                return -EINVAL;
        u->incomplete = !privileged_ok;
        if (ret)
                *ret = u.release();
        return 0;
}

int load_group(FILE *f, const char *path, const char *name, gid_t gid, UserDBFlags flags, GroupRecord **ret) {
        OwnedJsonVariant v;
        bool privileged_ok = false;
        if (int r = parse_dropin(f, path, name, gid, gid_is_valid(gid), flags, ".group-privileged", v, privileged_ok);
            r < 0)
                return r;
        OwnedGroupRecord g{group_record_new()};
        if (!g)
                return -ENOMEM;
        if (int r = group_record_load(g.get(), v.get(), kDropinLoadFlags | (privileged_ok ? kAllowPrivileged : 0));
            r < 0)
                return r;
        if (name && !group_record_matches_group_name(g.get(), name))
                return -EINVAL;
        if (gid_is_valid(gid) && g->gid != gid)
                return -EINVAL;
        g->incomplete = !privileged_ok;
        if (ret)
                *ret = g.release();
        return 0;
}

int dropin_user_record_by_name(const char *name, const char *path, UserDBFlags flags, UserRecord **ret) {
        OwnedStr file_name{strjoin(name, ".user")}, found;
        if (!file_name)
                return -ENOMEM;
        OwnedFile f;
        if (int r = open_dropin(file_name.get(), path, f, found); r < 0)
                return r;
        return load_user(f.get(), found.get(), name, UID_INVALID, flags, ret);
}

int dropin_user_record_by_uid(uid_t uid, const char *path, UserDBFlags flags, UserRecord **ret) {
        assert_se(uid_is_valid(uid));
        OwnedStr file_name, found;
        if (asprintf(file_name.put(), "%u.user", uid) < 0)
                return -ENOMEM;
        OwnedFile f;
        if (int r = open_dropin(file_name.get(), path, f, found); r < 0)
                return r;
        return load_user(f.get(), found.get(), nullptr, uid, flags, ret);
}

int dropin_group_record_by_name(const char *name, const char *path, UserDBFlags flags, GroupRecord **ret) {
        OwnedStr file_name{strjoin(name, ".group")}, found;
        if (!file_name)
                return -ENOMEM;
        OwnedFile f;
        if (int r = open_dropin(file_name.get(), path, f, found); r < 0)
                return r;
        return load_group(f.get(), found.get(), name, GID_INVALID, flags, ret);
}

int dropin_group_record_by_gid(gid_t gid, const char *path, UserDBFlags flags, GroupRecord **ret) {
        assert_se(gid_is_valid(gid));
        OwnedStr file_name, found;
        if (asprintf(file_name.put(), "%u.group", gid) < 0)
                return -ENOMEM;
        OwnedFile f;
        if (int r = open_dropin(file_name.get(), path, f, found); r < 0)
                return r;
        return load_group(f.get(), found.get(), nullptr, gid, flags, ret);
}

// POSIX access control lists: granting a user access, read-only and writable files, default-ACL
// groups, parsing ACL texts and merging entries into a file's ACL.
#include "acl-util.h"

#include <acl/libacl.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string_view>

#include "alloc-util.h"
#include "errno-util.h"
#include "log.h"
#include "strv.h"
#include "user-util.h"

namespace {

// acl_get_qualifier() hands out a copy, released with acl_free().
template <class Id>
int entry_qualifier(acl_entry_t entry, Id *ret) {
        void *q = acl_get_qualifier(entry);
        if (!q)
                return errno_or_else(EINVAL);
        *ret = *static_cast<Id *>(q);
        acl_free(q);
        return 0;
}

int entry_tag(acl_entry_t entry, acl_tag_t *ret) {
        return acl_get_tag_type(entry, ret) < 0 ? errno_or_else(EINVAL) : 0;
}

// Adds or removes one permission of an entry; 1 when that changed it.
int entry_set_perm(acl_entry_t entry, acl_perm_t perm, bool on) {
        acl_permset_t permset;
        if (acl_get_permset(entry, &permset) < 0)
                return -errno;
        int r = acl_get_perm(permset, perm);
        if (r < 0)
                return -errno;
        if ((r > 0) == on)
                return 0;
        if ((on ? acl_add_perm(permset, perm) : acl_delete_perm(permset, perm)) < 0)
                return -errno;
        if (acl_set_permset(entry, permset) < 0)
                return -errno;
        return 1;
}

int acl_has_tag(acl_t acl, acl_tag_t wanted) {
        AclEntries entries{acl};
        for (acl_entry_t e : entries) {
                acl_tag_t tag;
                if (int r = entry_tag(e, &tag); r < 0)
                        return r;
                if (tag == wanted)
                        return 1;
        }
        return entries.error();
}

// The file's access ACL, or -EOPNOTSUPP (and the like) where the file system keeps none.
int fd_get_access_acl(int fd, OwnedAcl &ret) {
        acl_t acl = acl_get_fd(fd);
        if (!acl)
                return -errno;
        ret.reset(acl);
        return 0;
}

// The entry of acl that an entry of tag and qualifier would replace: owner, owning group, mask and
// other exist once, named users and groups once per qualifier.
int find_acl_entry(acl_t acl, acl_entry_t wanted, acl_entry_t *ret) {
        acl_tag_t wanted_tag;
        if (int r = entry_tag(wanted, &wanted_tag); r < 0)
                return r;

        AclEntries entries{acl};
        for (acl_entry_t e : entries) {
                acl_tag_t tag;
                if (int r = entry_tag(e, &tag); r < 0)
                        return r;
                if (tag != wanted_tag)
                        continue;
                if (tag == ACL_USER || tag == ACL_GROUP) {
                        // uid_t and gid_t are both 32-bit ids.
                        uid_t a = UID_INVALID, b = UID_INVALID;
                        if (int r = entry_qualifier(wanted, &a); r < 0)
                                return r;
                        if (int r = entry_qualifier(e, &b); r < 0)
                                return r;
                        if (a != b)
                                continue;
                }
                *ret = e;
                return 1;
        }
        if (entries.error() < 0)
                return entries.error();
        return 0;
}

int acl_from_text_checked(const char *text, acl_t *ret) {
        acl_t acl = acl_from_text(text);
        if (!acl)
                return -errno;
        *ret = acl;
        return 0;
}

} // namespace

int acl_find_uid(acl_t acl, uid_t uid, acl_entry_t *ret_entry) {
        assert_se(uid_is_valid(uid));

        AclEntries entries{acl};
        for (acl_entry_t e : entries) {
                acl_tag_t tag;
                if (int r = entry_tag(e, &tag); r < 0)
                        return r;
                if (tag != ACL_USER)
                        continue;
                uid_t u = UID_INVALID;
                if (int r = entry_qualifier(e, &u); r < 0)
                        return r;
                if (u == uid) {
                        if (ret_entry)
                                *ret_entry = e;
                        return 1;
                }
        }
        if (entries.error() < 0)
                return entries.error();
        if (ret_entry)
                *ret_entry = nullptr;
        return 0;
}

int calc_acl_mask_if_needed(acl_t *acl_p) {
        bool needed = false;
        AclEntries entries{*acl_p};
        for (acl_entry_t e : entries) {
                acl_tag_t tag;
                if (int r = entry_tag(e, &tag); r < 0)
                        return r;
                if (tag == ACL_MASK)
                        return 0;
                if (tag == ACL_USER || tag == ACL_GROUP)
                        needed = true;
        }
        if (entries.error() < 0)
                return entries.error();
        if (!needed)
                return 0;
        if (acl_calc_mask(acl_p) < 0)
                return -errno;
        return 1;
}

int add_base_acls_if_needed(acl_t *acl_p, const char *path) {
        bool have_user_obj = false, have_group_obj = false, have_other = false;
        {
                AclEntries entries{*acl_p};
                for (acl_entry_t e : entries) {
                        acl_tag_t tag;
                        if (int r = entry_tag(e, &tag); r < 0)
                                return r;
                        have_user_obj = have_user_obj || tag == ACL_USER_OBJ;
                        have_group_obj = have_group_obj || tag == ACL_GROUP_OBJ;
                        have_other = have_other || tag == ACL_OTHER;
                }
                if (entries.error() < 0)
                        return entries.error();
        }
        if (have_user_obj && have_group_obj && have_other)
                return 0;

        struct stat st;
        if (stat(path, &st) < 0)
                return -errno;
        OwnedAcl basic{acl_from_mode(st.st_mode)};
        if (!basic)
                return -errno;

        AclEntries entries{basic.get()};
        for (acl_entry_t src : entries) {
                acl_tag_t tag;
                if (int r = entry_tag(src, &tag); r < 0)
                        return r;
                if ((tag == ACL_USER_OBJ && have_user_obj) || (tag == ACL_GROUP_OBJ && have_group_obj) ||
                    (tag == ACL_OTHER && have_other))
                        continue;
                acl_entry_t dst;
                if (acl_create_entry(acl_p, &dst) < 0 || acl_copy_entry(dst, src) < 0)
                        return -errno;
        }
        return entries.error();
}

int fd_add_uid_acl_permission(int fd, uid_t uid, unsigned mask) {
        OwnedAcl acl;
        if (int r = fd_get_access_acl(fd, acl); r < 0)
                return r;

        acl_entry_t entry;
        int r = acl_find_uid(acl.get(), uid, &entry);
        if (r < 0)
                return r;
        if (r == 0 && (acl_create_entry(inout(acl), &entry) < 0 || acl_set_tag_type(entry, ACL_USER) < 0 ||
                       acl_set_qualifier(entry, &uid) < 0))
                return -errno;

        for (acl_perm_t perm : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
                if (mask & perm)
                        if (r = entry_set_perm(entry, perm, true); r < 0)
                                return r;

        if (r = calc_acl_mask_if_needed(inout(acl)); r < 0)
                return r;
        if (acl_set_fd(fd, acl.get()) < 0)
                return -errno;
        return 0;
}

int fd_acl_make_read_only_fallback(int fd) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if ((st.st_mode & 0222) == 0)
                return 0;
        if (fchmod(fd, st.st_mode & 0555) < 0)
                return -errno;
        return 1;
}

int fd_acl_make_writable_fallback(int fd) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (st.st_mode & 0200)
                return 0;
        if (fchmod(fd, (st.st_mode & 07777) | 0200) < 0)
                return -errno;
        return 1;
}

int fd_acl_make_read_only(int fd) {
        OwnedAcl acl;
        if (int r = fd_get_access_acl(fd, acl); r < 0)
                return ERRNO_IS_NOT_SUPPORTED(r) ? fd_acl_make_read_only_fallback(fd) : r;

        // The mask bounds the owning group when there is one; without it the owning group's own
        // write permission is all that stands, and must go too.
        int has_mask = acl_has_tag(acl.get(), ACL_MASK);
        if (has_mask < 0)
                return has_mask;

        bool changed = false;
        AclEntries entries{acl.get()};
        for (acl_entry_t e : entries) {
                acl_tag_t tag;
                if (int r = entry_tag(e, &tag); r < 0)
                        return r;
                if (tag != ACL_USER_OBJ && tag != ACL_MASK && tag != ACL_OTHER && (tag != ACL_GROUP_OBJ || has_mask))
                        continue;
                int r = entry_set_perm(e, ACL_WRITE, false);
                if (r < 0)
                        return r;
                changed = changed || r > 0;
        }
        if (entries.error() < 0)
                return entries.error();
        if (!changed)
                return 0;

        if (acl_set_fd(fd, acl.get()) < 0) {
                if (ERRNO_IS_NOT_SUPPORTED(errno))
                        return fd_acl_make_read_only_fallback(fd);
                return -errno;
        }
        return 1;
}

int fd_acl_make_writable(int fd) {
        OwnedAcl acl;
        if (int r = fd_get_access_acl(fd, acl); r < 0)
                return ERRNO_IS_NOT_SUPPORTED(r) ? fd_acl_make_writable_fallback(fd) : r;

        acl_entry_t owner = nullptr;
        AclEntries entries{acl.get()};
        for (acl_entry_t e : entries) {
                acl_tag_t tag;
                if (int r = entry_tag(e, &tag); r < 0)
                        return r;
                if (tag == ACL_USER_OBJ) {
                        owner = e;
                        break;
                }
        }
        if (entries.error() < 0)
                return entries.error();
        // Every valid access ACL has an owner entry.
        if (!owner)
                return -EINVAL;

        int r = entry_set_perm(owner, ACL_WRITE, true);
        if (r <= 0)
                return r;

        if (acl_set_fd(fd, acl.get()) < 0) {
                if (ERRNO_IS_NOT_SUPPORTED(errno))
                        return fd_acl_make_writable_fallback(fd);
                return -errno;
        }
        return 1;
}

int acl_search_groups(const char *path, char ***ret_groups) {
        OwnedAcl acl{acl_get_file(path, ACL_TYPE_DEFAULT)};
        if (!acl)
                return -errno;

        OwnedStrv groups;
        bool found = false;
        AclEntries entries{acl.get()};
        for (acl_entry_t e : entries) {
                acl_tag_t tag;
                if (int r = entry_tag(e, &tag); r < 0)
                        return r;
                if (tag != ACL_GROUP)
                        continue;
                gid_t gid = GID_INVALID;
                if (int r = entry_qualifier(e, &gid); r < 0)
                        return r;

                int r = in_gid(gid);
                if (r < 0)
                        return r;
                if (r > 0) {
                        if (!ret_groups)
                                return 1;
                        found = true;
                }
                if (ret_groups) {
                        char *name = gid_to_name(gid);
                        if (!name)
                                return -ENOMEM;
                        if (r = strv_consume(inout(groups), name); r < 0)
                                return r;
                }
        }
        if (entries.error() < 0)
                return entries.error();

        if (ret_groups)
                *ret_groups = TAKE_PTR(groups);
        return found;
}

int parse_acl(const char *text, acl_t *ret_acl_access, acl_t *ret_acl_access_exec, acl_t *ret_acl_default,
              bool want_mask) {
        OwnedStrv a, e, d;

        std::string_view rest = text;
        while (!rest.empty()) {
                size_t comma = rest.find(',');
                std::string_view item = rest.substr(0, comma);
                rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
                if (item.empty())
                        continue;

                // Fields may be empty; only their number is checked here, libacl judges the rest.
                size_t n_fields = 1;
                for (char c : item)
                        n_fields += c == ':';
                if (n_fields != 3 && n_fields != 4)
                        return -EINVAL;

                bool is_default = false;
                if (n_fields == 4) {
                        std::string_view first = item.substr(0, item.find(':'));
                        if (first != "default" && first != "d")
                                return -EINVAL;
                        item.remove_prefix(first.size() + 1);
                        is_default = true;
                }

                OwnedStr entry{strndup(item.data(), item.size())};
                if (!entry)
                        return -ENOMEM;
                // "X" grants execute where it makes sense: such rules go to a list of their own.
                bool had_x = false;
                for (char *p = strrchr(entry.get(), ':') + 1; *p; p++)
                        if (*p == 'X') {
                                *p = 'x';
                                had_x = true;
                        }

                OwnedStrv &list = is_default ? d : had_x ? e : a;
                if (int r = strv_consume(inout(list), TAKE_PTR(entry)); r < 0)
                        return r;
        }

        OwnedAcl acl_access, acl_exec, acl_default;
        struct {
                OwnedStrv &list;
                OwnedAcl &acl;
                bool mask;
        } lists[] = {{a, acl_access, want_mask}, {e, acl_exec, false}, {d, acl_default, want_mask}};
        for (auto &l : lists) {
                if (!l.list)
                        continue;
                OwnedStr joined{strv_join(l.list.get(), ",")};
                if (!joined)
                        return -ENOMEM;
                if (int r = acl_from_text_checked(joined.get(), l.acl.put()); r < 0)
                        return r;
                if (l.mask)
                        if (int r = calc_acl_mask_if_needed(inout(l.acl)); r < 0)
                                return r;
        }

        *ret_acl_access = TAKE_PTR(acl_access);
        *ret_acl_access_exec = TAKE_PTR(acl_exec);
        *ret_acl_default = TAKE_PTR(acl_default);
        return 0;
}

int acls_for_file(const char *path, acl_type_t type, acl_t acl, acl_t *ret) {
        OwnedAcl applied{acl_get_file(path, type)};
        if (!applied)
                return -errno;

        AclEntries entries{acl};
        for (acl_entry_t i : entries) {
                acl_entry_t j;
                int r = find_acl_entry(applied.get(), i, &j);
                if (r < 0)
                        return r;
                if (r == 0 && acl_create_entry(inout(applied), &j) < 0)
                        return -errno;
                if (acl_copy_entry(j, i) < 0)
                        return -errno;
        }
        if (entries.error() < 0)
                return entries.error();

        if (ret)
                *ret = TAKE_PTR(applied);
        return 0;
}

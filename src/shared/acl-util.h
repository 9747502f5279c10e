// POSIX access control lists: granting a user access, read-only and writable files, default-ACL
// groups, parsing ACL texts and merging entries into a file's ACL.
#pragma once

#include <stdbool.h>
#include <sys/acl.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <type_traits>

#include "owned.h"

extern "C" {
#endif

// Every function returns 0 or a positive value on success, -errno of the failing libacl or system
// call otherwise.

// 1 and the entry when acl holds a named-user entry for uid (which must be valid), 0 and NULL when not.
int acl_find_uid(acl_t acl, uid_t uid, acl_entry_t *ret_entry);
// 1 when the mask entry was computed because *acl has named users or groups but no mask, else 0.
int calc_acl_mask_if_needed(acl_t *acl_p);
// Adds the owner, owning-group and other entries *acl_p lacks, taken from the mode of path.
int add_base_acls_if_needed(acl_t *acl_p, const char *path);

// Adds the permissions of mask (4 read, 2 write, 1 execute) to uid's entry of the file's access ACL,
// creating the entry and the mask as needed. -EOPNOTSUPP where the file system keeps no ACLs.
int fd_add_uid_acl_permission(int fd, uid_t uid, unsigned mask);

// Takes every write permission away (owner, mask, other, and the owning group where no mask limits
// it); on a file system without ACLs the mode loses 0222 and its set-ID and sticky bits.
// 1 when something changed, 0 when the file was read-only already.
int fd_acl_make_read_only(int fd);
// Gives the owner write permission. 1 when changed, 0 when the owner could write already.
int fd_acl_make_writable(int fd);
// The same two on the file mode alone.
int fd_acl_make_read_only_fallback(int fd);
int fd_acl_make_writable_fallback(int fd);

// Looks at the named groups of the default ACL of the directory at path: 1 when the caller is a
// member of one of them, else 0. With ret_groups, all their names in ACL order (the number for a
// group without a name; NULL when there are none).
int acl_search_groups(const char *path, char ***ret_groups);

// Parses "[d[efault]:]tag:qualifier:perms,…": the access entries, the access entries whose
// permissions named "X" (given as "x", for the caller to apply to directories and executables), and
// the default entries, each NULL when there are none. want_mask computes the mask of the access and
// default ACLs. -EINVAL for an item of other than 3 or 4 fields or a fourth field other than
// "d"/"default"; libacl's error for text it refuses.
int parse_acl(const char *text, acl_t *ret_acl_access, acl_t *ret_acl_access_exec, acl_t *ret_acl_default,
              bool want_mask);

// The ACL of the given type of path with the entries of acl merged in: an entry of the same tag
// (and, for named users and groups, the same qualifier) is replaced, others are added. Not applied
// to the file; ret may be NULL.
int acls_for_file(const char *path, acl_type_t type, acl_t acl, acl_t *ret);

#ifdef __cplusplus
}

using OwnedAcl = Owned<std::remove_pointer_t<acl_t>, acl_free>;

// The entries of an ACL as a range:
//
//   AclEntries entries{acl};
//   for (acl_entry_t e : entries) …
//   if (entries.error() < 0) …    // -errno once acl_get_entry() failed
class AclEntries {
      public:
        explicit AclEntries(acl_t acl) noexcept : acl_(acl) {}
        AclEntries(const AclEntries &) = delete;
        AclEntries &operator=(const AclEntries &) = delete;

        class iterator {
              public:
                acl_entry_t operator*() const noexcept { return entry_; }
                iterator &operator++() noexcept {
                        entry_ = range_->next(ACL_NEXT_ENTRY);
                        return *this;
                }
                bool operator!=(const iterator &o) const noexcept { return entry_ != o.entry_; }

              private:
                friend class AclEntries;
                iterator(AclEntries *range, acl_entry_t entry) noexcept : range_(range), entry_(entry) {}
                AclEntries *range_;
                acl_entry_t entry_;
        };

        iterator begin() noexcept { return iterator(this, next(ACL_FIRST_ENTRY)); }
        iterator end() noexcept { return iterator(this, nullptr); }
        int error() const noexcept { return error_; }

      private:
        acl_entry_t next(int which) noexcept {
                acl_entry_t e;
                int r = acl_get_entry(acl_, which, &e);
                if (r < 0)
                        error_ = -errno;
                return r > 0 ? e : nullptr;
        }

        acl_t acl_;
        int error_ = 0;
};
#endif

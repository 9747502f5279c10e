// Granting and revoking a seat user's access to device nodes.
#include "devnode-acl.h"

#include <dirent.h>
#include <acl/libacl.h>
#include <errno.h>
#include <sys/acl.h>

#include "acl-util.h"
#include "alloc-util.h"
#include "device-private.h"
#include "dirent-util.h"
#include "fs-util.h"
#include "glyph-util.h"
#include "log.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"
#include "vexmora/vx-device.h"

static constexpr const char STATIC_UACCESS_DIR[] = "/run/hevo/static_node-tags/uaccess";

static int errno_or(int fallback) {
        return errno > 0 ? -errno : fallback;
}

// Deletes every named-user entry. 1 when one was deleted.
static int acl_drop_named_users(acl_t acl) {
        bool changed = false;
        for (;;) {
                // Deleting moves libacl's cursor, so each pass starts over.
                acl_entry_t found = nullptr;
                AclEntries entries{acl};
                for (acl_entry_t e : entries) {
                        acl_tag_t tag;
                        if (acl_get_tag_type(e, &tag) < 0)
                                return errno_or(-EIO);
                        if (tag == ACL_USER) {
                                found = e;
                                break;
                        }
                }
                if (entries.error() < 0)
                        return entries.error();
                if (!found)
                        return changed;
                if (acl_delete_entry(acl, found) < 0)
                        return errno_or(-EIO);
                changed = true;
        }
}

// Makes sure uid's entry grants read and write. 1 when the ACL changed.
static int acl_grant_rw(acl_t *acl, uid_t uid) {
        acl_entry_t entry;
        int r = acl_find_uid(*acl, uid, &entry);
        if (r < 0)
                return r;
        bool changed = false;
        if (r == 0) {
                if (acl_create_entry(acl, &entry) < 0 || acl_set_tag_type(entry, ACL_USER) < 0 ||
                    acl_set_qualifier(entry, &uid) < 0)
                        return errno_or(-EIO);
                changed = true;
        }

        acl_permset_t permset;
        if (acl_get_permset(entry, &permset) < 0)
                return errno_or(-EIO);
        int rd = acl_get_perm(permset, ACL_READ), wr = acl_get_perm(permset, ACL_WRITE);
        if (rd < 0 || wr < 0)
                return errno_or(-EIO);
        if (rd == 0 || wr == 0) {
                if (acl_add_perm(permset, ACL_READ | ACL_WRITE) < 0 || acl_set_permset(entry, permset) < 0)
                        return errno_or(-EIO);
                changed = true;
        }
        return changed;
}

int devnode_acl(const char *path, bool flush, bool del, uid_t old_uid, bool add, uid_t new_uid) {
        OwnedAcl acl{acl_get_file(path, ACL_TYPE_ACCESS)};
        if (!acl)
                return errno_or(-EIO);

        bool changed = false;
        int r;
        if (flush) {
                r = acl_drop_named_users(acl.get());
                if (r < 0)
                        return r;
                changed = r > 0;
        } else if (del && old_uid != 0) {
                acl_entry_t entry;
                r = acl_find_uid(acl.get(), old_uid, &entry);
                if (r < 0)
                        return r;
                if (r > 0) {
                        if (acl_delete_entry(acl.get(), entry) < 0)
                                return errno_or(-EIO);
                        changed = true;
                }
        }

        if (add && new_uid != 0) {
                // acl_create_entry() may move the ACL: the owner's slot follows it.
                r = acl_grant_rw(inout(acl), new_uid);
                if (r < 0)
                        return r;
                changed = changed || r > 0;
        }

        if (!changed)
                return 0;

        if (acl_calc_mask(inout(acl)) < 0)
                return errno_or(-EIO);
        if (acl_set_file(path, ACL_TYPE_ACCESS, acl.get()) < 0)
                return errno_or(-EIO);
        return 0;
}

static int collect_seat_nodes(Set **nodes, const char *seat) {
        OwnedDeviceEnumerator e;
        int r = vx_device_enumerator_new(e.put());
        if (r < 0)
                return r;
        r = vx_device_enumerator_add_match_tag(e.get(), "uaccess");
        if (r < 0)
                return r;

        for (vx_device *d = vx_device_enumerator_get_device_first(e.get()); d;
             d = vx_device_enumerator_get_device_next(e.get())) {
                if (vx_device_has_current_tag(d, "uaccess") <= 0)
                        continue;

                const char *sn = nullptr;
                if (vx_device_get_property_value(d, "ID_SEAT", &sn) < 0 || isempty(sn))
                        sn = "seat0";
                if (!streq(seat, sn))
                        continue;

                const char *node;
                if (vx_device_get_devname(d, &node) < 0)
                        continue;

                log_device_debug(d, "Found hevo node %s for seat %s", node, seat);
                r = set_put_strdup(nodes, node);
                if (r < 0)
                        return r;
        }
        return 0;
}

static int collect_static_nodes(Set **nodes, const char *seat) {
        Owned<DIR, closedir> dir{opendir(STATIC_UACCESS_DIR)};
        if (!dir)
                return errno == ENOENT ? 0 : -errno;

        DirEntries entries{dir.get()};
        for (struct dirent *de : entries) {
                if (hidden_or_backup_file(de->d_name))
                        continue;

                OwnedStr target;
                int r = readlinkat_malloc(dirfd(dir.get()), de->d_name, target.put());
                if (r == -ENOENT)
                        continue;
                if (r < 0) {
                        log_debug_errno(r, "Unable to read symlink '%s/%s', ignoring: %m", STATIC_UACCESS_DIR,
                                        de->d_name);
                        continue;
                }

                log_debug("Found static node %s for seat %s", target.get(), seat);
                r = set_ensure_consume(nodes, &string_hash_ops_free, target.release());
                if (r < 0)
                        return r;
        }
        return entries.error();
}

int devnode_acl_all(const char *seat, bool flush, bool del, uid_t old_uid, bool add, uid_t new_uid) {
        if (isempty(seat))
                seat = "seat0";

        OwnedSetFree nodes;
        int r = collect_seat_nodes(inout(nodes), seat);
        if (r < 0)
                return r;
        r = collect_static_nodes(inout(nodes), seat);
        if (r < 0)
                return r;

        int ret = 0;
        for (const char *n : set_items<const char *>(nodes.get())) {
                log_debug("Changing ACLs at %s for seat %s (uid %u%s%u%s%s)", n, seat, old_uid,
                          special_glyph_full(SPECIAL_GLYPH_ARROW_RIGHT, false), new_uid, del ? " del" : "",
                          add ? " add" : "");

                r = devnode_acl(n, flush, del, old_uid, add, new_uid);
                if (r == -ENOENT)
                        log_debug("Device %s disappeared while setting ACLs", n);
                else if (r < 0 && ret == 0)
                        ret = r;
        }
        return ret;
}

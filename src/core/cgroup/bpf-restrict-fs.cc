// The file-system restriction: which file-system types a unit's processes may open files on, enforced by one
// BPF LSM program that the manager attaches once, with a map from cgroup id to the unit's magic numbers.
#include "bpf-restrict-fs.h"

#include <errno.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "bpf-foreign.h"
#include "bpf-link.h"
#include "bpf-objects.h"
#include "bpf-program.h"
#include "bpf-skeleton.h"
#include "cgroup-internal.h"
#include "cgroup.h"
#include "fd-util.h"
#include "filesystems.h"
#include "lsm-util.h"
#include "manager.h"
#include "set.h"
#include "unit.h"

// The opened object with its map, program and (once attached) link, as a skeleton names them.
struct restrict_fs_bpf {
        // Opening stores the addresses of the fields below in the skeleton, so the record has to
        // stay where it is until the skeleton is destroyed; bpf_skeleton_object_free keeps that
        // order.
        struct bpf_object_skeleton *skeleton;
        struct bpf_object *obj;
        struct bpf_map *cgroup_hash;
        struct bpf_program *restrict_filesystems;
        struct bpf_link *restrict_filesystems_link; // destroyed with the object
};

namespace {

// Capacity of the outer map, one entry per cgroup. When it is full, the last step of
// bpf_restrict_fs_update fails for a cgroup that has no entry yet.
constexpr size_t kMaxCgroups = 2048;
// The mode entry under key 0 takes one of these places, which leaves 127 for distinct magic
// numbers.
constexpr size_t kMaxMagics = 128;

// -1 means not probed yet, 0 unsupported, 1 supported. Once it is 0 or 1 nothing here sets it
// back.
int restrict_fs_cache = -1;

using OwnedRestrictFsBpf = Owned<restrict_fs_bpf, [](restrict_fs_bpf *p) { bpf_restrict_fs_destroy(p); }>;

// An inner map as the program reads it: 4-byte keys and values.
int inner_map_new() {
        // The same shape serves as the template for loading and for each cgroup's own map: the
        // kernel accepts an inner map only if its type and its key and value sizes match the
        // template. The caller owns the returned descriptor.
        return bpf_map_new("restrict_fs_in", BPF_MAP_TYPE_HASH, sizeof(uint32_t), sizeof(uint32_t), kMaxMagics, 0);
}

// Opens, configures and loads the object but does not attach it, so both the probe and
// bpf_restrict_fs_setup can use it. *ret is written only on success; on an earlier return the
// owner frees whatever exists by then.
int prepare_restrict_fs_bpf(restrict_fs_bpf **ret) {
        // The zeroed memory matters: if opening fails, the skeleton pointer is still null and the
        // cleanup just frees the record.
        auto *obj = static_cast<restrict_fs_bpf *>(calloc(1, sizeof(restrict_fs_bpf)));
        if (!obj)
                return log_error_errno(SYNTHETIC_ERRNO(ENOMEM), "bpf-restrict-fs: Failed to open BPF object: %m");
        OwnedRestrictFsBpf owned{obj};
        const vx::BpfSkeletonMap maps[] = {{"cgroup_hash", &obj->cgroup_hash, nullptr}};
        const vx::BpfSkeletonProg progs[] = {
                {"restrict_filesystems", &obj->restrict_filesystems, &obj->restrict_filesystems_link}};
        if (int r = vx::bpf_skeleton_open("restrict_fs_bpf", vx::bpf_object_restrict_fs,
                                          vx::bpf_object_restrict_fs_size, &obj->obj, maps, progs, &obj->skeleton);
            r < 0)
                return log_error_errno(r, "bpf-restrict-fs: Failed to open BPF object: %m");

        // Size and inner layout have to be set before the load, which creates the map in the
        // kernel with fixed properties.
        if (int r = sym_bpf_map__set_max_entries(obj->cgroup_hash, kMaxCgroups); r < 0)
                return log_error_errno(r, "bpf-restrict-fs: Failed to resize BPF map '%s': %m",
                                       sym_bpf_map__name(obj->cgroup_hash));

        // This map is only a template and never receives entries. It must stay open until the load
        // has read its layout; the outer map keeps no reference to it, so closing it on return is
        // fine.
        OwnedFd inner{inner_map_new()};
        if (inner.get() < 0)
                return log_error_errno(inner.get(), "bpf-restrict-fs: Failed to create BPF map: %m");
        if (int r = sym_bpf_map__set_inner_map_fd(obj->cgroup_hash, inner.get()); r < 0)
                return log_error_errno(r, "bpf-restrict-fs: Failed to set inner map fd: %m");

        if (int r = vx::bpf_skeleton_load(obj->skeleton); r < 0)
                return log_error_errno(r, "bpf-restrict-fs: Failed to load BPF object: %m");

        *ret = owned.release();
        return 0;
}

} // namespace

// The skeleton knows the address of restrict_filesystems_link, so destroying it also drops an
// attached link, and with it the enforcement.
void bpf_restrict_fs_destroy(restrict_fs_bpf *prog) {
        (void) vx::bpf_skeleton_object_free(prog);
}

// The checks run from cheap to costly, ending in a trial load and link. Every outcome of a probe
// is cached, also a failed load, so a later call does not try again.
bool bpf_restrict_fs_supported(bool initialize) {
        if (restrict_fs_cache >= 0)
                return restrict_fs_cache;
        // The cache stays at -1 here, so a later call with initialize set still runs the probe.
        if (!initialize)
                return false;
        if (!cgroup_bpf_supported())
                return (restrict_fs_cache = 0);

        int r = lsm_supported("bpf");
        if (r < 0) {
                log_warning_errno(r, "bpf-restrict-fs: Can't determine whether the BPF LSM module is used: %m");
                return (restrict_fs_cache = 0);
        }
        if (r == 0) {
                log_info("bpf-restrict-fs: BPF LSM hook not enabled in the kernel, BPF LSM not supported.");
                return (restrict_fs_cache = 0);
        }

        // A throwaway object: it is destroyed on return, and bpf_restrict_fs_setup loads one of
        // its own.
        OwnedRestrictFsBpf obj;
        if (prepare_restrict_fs_bpf(obj.put()) < 0)
                return (restrict_fs_cache = 0);
        if (!bpf_can_link_lsm_program(obj->restrict_filesystems)) {
                log_warning("bpf-restrict-fs: Failed to link program; assuming BPF LSM is not available.");
                return (restrict_fs_cache = 0);
        }
        return (restrict_fs_cache = 1);
}

int bpf_restrict_fs_setup(Manager *m) {
        assert(m);
        OwnedRestrictFsBpf obj;
        if (int r = prepare_restrict_fs_bpf(obj.put()); r < 0)
                return r;

        // The link is checked before it goes into the skeleton's slot. If attaching fails, the
        // slot stays null and the owner frees an object that was never attached.
        struct bpf_link *link = sym_bpf_program__attach_lsm(obj->restrict_filesystems);
        if (int r = bpf_get_error_translated(link); r != 0)
                return log_error_errno(r, "bpf-restrict-fs: Failed to link '%s' LSM BPF program: %m",
                                       sym_bpf_program__name(obj->restrict_filesystems));
        log_info("bpf-restrict-fs: LSM BPF program attached");
        obj->restrict_filesystems_link = link;

        // The former program goes only after the new one is attached. The new object has its own,
        // empty cgroup_hash, so entries of the former map do not carry over, and descriptors taken
        // from it are no longer valid.
        bpf_restrict_fs_destroy(m->restrict_fs_bpf);
        m->restrict_fs_bpf = obj.release();
        return 0;
}

// The descriptor belongs to the loaded object: callers must not close it, nor keep it beyond the
// next setup or destroy.
int bpf_restrict_fs_map_fd(Unit *u) {
        assert(u);
        if (!u->manager->restrict_fs_bpf)
                return -ENOMEDIUM;
        return sym_bpf_map__fd(u->manager->restrict_fs_bpf->cgroup_hash);
}

// Builds a new inner map for each call instead of editing the present one. For an allow list with
// one file system whose only magic number is 0xEF53, it holds 0 -> 1 (the mode) and 0xEF53 -> 1;
// for a deny list the first entry is 0 -> 0.
int bpf_restrict_fs_update(const Set *filesystems, uint64_t cgroup_id, int outer_map_fd, bool allow_list) {
        OwnedFd inner{inner_map_new()};
        if (inner.get() < 0)
                return log_error_errno(inner.get(), "bpf-restrict-fs: Failed to create inner BPF map: %m");

        // The entry goes into the outer map only once complete: the program reads a missing key 0 as "allowed".
        uint32_t zero = 0, mode = allow_list ? 1 : 0;
        if (int r = bpf_map_update_element(inner.get(), &zero, &mode); r < 0)
                return log_error_errno(r, "bpf-restrict-fs: Error initializing map: %m");

        for (const char *name : set_items<const char *>(filesystems)) {
                const statfs_f_type_t *magics;
                if (fs_type_from_string(name, &magics) < 0) {
                        log_warning("bpf-restrict-fs: Invalid filesystem name '%s', ignoring.", name);
                        continue;
                }
                log_debug("bpf-restrict-fs: Restricting filesystem access to '%s'", name);
                // A 0 ends the list of magic numbers, so none of them can collide with key 0,
                // which holds the mode.
                for (size_t i = 0; magics[i] != 0; i++) {
                        // The key is the low 32 bits, whatever the width or sign of
                        // statfs_f_type_t.
                        uint32_t key = static_cast<uint32_t>(magics[i]), one = 1;
                        if (int r = bpf_map_update_element(inner.get(), &key, &one); r < 0)
                                return log_error_errno(r, "bpf-restrict-fs: Failed to update BPF map: %m");
                }
        }

        // User space passes a descriptor as the value, and the kernel stores a reference to the
        // map behind it. That reference keeps the inner map alive after our descriptor is closed
        // on return.
        uint32_t inner_fd = static_cast<uint32_t>(inner.get());
        if (int r = bpf_map_update_element(outer_map_fd, &cgroup_id, &inner_fd); r < 0)
                return log_error_errno(r, "bpf-restrict-fs: Error populating BPF map: %m");
        return 0;
}

int bpf_restrict_fs_cleanup(Unit *u) {
        assert(u);
        // Asking without initialize keeps the cleanup of a unit from setting off a probe; if none
        // has run, there is nothing to remove.
        if (!bpf_restrict_fs_supported(false) || !u->manager->restrict_fs_bpf)
                return 0;
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        // An id of 0 counts as "no cgroup known", so there is no key to delete.
        if (!crt || crt->cgroup_id == 0)
                return 0;
        int fd = sym_bpf_map__fd(u->manager->restrict_fs_bpf->cgroup_hash);
        if (fd < 0)
                return log_unit_error_errno(u, fd, "bpf-restrict-fs: Failed to get BPF map fd: %m");
        // A missing entry is normal, since a unit without the restriction has none.
        if (sym_bpf_map_delete_elem(fd, &crt->cgroup_id) < 0 && errno != ENOENT)
                return log_unit_debug_errno(u, errno,
                                            "bpf-restrict-fs: Failed to delete cgroup entry from LSM BPF map: %m");
        return 0;
}

// A group is expanded by calling this function for each member, so a member may itself be a group;
// groups must not contain each other in a circle, or the recursion would not end.
int bpf_restrict_fs_parse_filesystem(const char *name, Set **filesystems, FilesystemParseFlags flags, const char *unit,
                                     const char *filename, unsigned line) {
        assert(name);
        assert(filesystems);

        if (name[0] == '@') {
                const FilesystemSet *set = filesystem_set_find(name);
                if (!set) {
                        log_syntax(unit, (flags & FILESYSTEM_PARSE_LOG) ? LOG_WARNING : LOG_DEBUG, filename, line, 0,
                                   "bpf-restrict-fs: Unknown filesystem group, ignoring: %s", name);
                        return 0;
                }
                // The members lie one after another, each with its terminating NUL, and an empty
                // string ends them: "a\0b\0\0" gives "a", then "b". The log flag is dropped for
                // members, so an unknown group among them is reported at debug level only.
                for (const char *i = set->value; *i; i += strlen(i) + 1)
                        if (int r = bpf_restrict_fs_parse_filesystem(i, filesystems, flags & ~FILESYSTEM_PARSE_LOG,
                                                                     unit, filename, line);
                            r < 0)
                                return r;
                return 0;
        }

        // A plain word is added to an allow list and removed when the setting is a deny list; with
        // "~" it is the other way round. So invert=0, allow=1 adds, and so does invert=1, allow=0,
        // while equal values remove.
        bool invert = flags & FILESYSTEM_PARSE_INVERT, allow = flags & FILESYSTEM_PARSE_ALLOW_LIST;
        if (invert == allow) {
                // The set holds its own copies of the names, so the one taken out has to be freed
                // here.
                free(set_remove(*filesystems, name));
                return 0;
        }
        if (int r = set_put_strdup(filesystems, name); r < 0) {
                if (flags & FILESYSTEM_PARSE_LOG)
                        log_oom();
                return -ENOMEM;
        }
        return 0;
}

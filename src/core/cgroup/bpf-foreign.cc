// Foreign BPF programs: programs that another tool loaded and pinned, attached to a unit's cgroup as its
// BPFProgram= setting names them; and the probe of whether cgroup BPF can be used at all.
#include "bpf-foreign.h"

#include <errno.h>
#include <stdlib.h>

#include <linux/magic.h>

#include "alloc-util.h"
#include "bpf-dlopen.h"
#include "bpf-program.h"
#include "cgroup-internal.h"
#include "cgroup.h"
#include "hashmap.h"
#include "initrd-util.h"
#include "siphash24.h"
#include "stat-util.h"
#include "unit.h"

namespace {

struct BPFForeignKey {
        uint32_t prog_id;
        uint32_t attach_type;
};

void bpf_foreign_key_hash_func(const void *p, SipHash *state) {
        const auto *k = static_cast<const BPFForeignKey *>(p);
        siphash24_compress(&k->prog_id, sizeof(k->prog_id), state);
        siphash24_compress(&k->attach_type, sizeof(k->attach_type), state);
}

int bpf_foreign_key_compare_func(const void *a, const void *b) {
        const auto *x = static_cast<const BPFForeignKey *>(a), *y = static_cast<const BPFForeignKey *>(b);
        if (x->prog_id != y->prog_id)
                return x->prog_id < y->prog_id ? -1 : 1;
        if (x->attach_type != y->attach_type)
                return x->attach_type < y->attach_type ? -1 : 1;
        return 0;
}

void bpf_foreign_program_free(void *p) {
        bpf_program_free(static_cast<BPFProgram *>(p));
}

constexpr HashOps bpf_foreign_by_key_hash_ops = {bpf_foreign_key_hash_func, bpf_foreign_key_compare_func, free,
                                                 bpf_foreign_program_free};

int cgroup_bpf_supported_cache = -1;

int bpf_foreign_prepare(Unit *u, uint32_t attach_type, const char *path) {
        int r = is_fs_type_at(AT_FDCWD, path, BPF_FS_MAGIC);
        if (r == -ENOENT) {
                log_unit_warning(u, "bpf-foreign: foreign program %s does not exist, skipping.", path);
                return 0;
        }
        if (r < 0)
                return log_unit_error_errno(u, r, "bpf-foreign: Failed to determine filesystem type of %s: %m", path);
        if (r == 0)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(EINVAL),
                                            "bpf-foreign: Path in BPF filesystem is expected.");

        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(EINVAL), "Failed to get control group runtime object.");

        OwnedBPFProgram prog;
        if (r = bpf_program_new_from_bpffs_path(path, prog.put()); r < 0)
                return log_unit_error_errno(u, r, "bpf-foreign: Failed to create foreign BPF program: %m");
        uint32_t prog_id;
        if (r = bpf_program_get_id_by_fd(prog->kernel_fd, &prog_id); r < 0)
                return log_unit_error_errno(u, r, "bpf-foreign: Failed to get BPF program id from fd: %m");

        Owned<BPFForeignKey, free> key{static_cast<BPFForeignKey *>(malloc(sizeof(BPFForeignKey)))};
        if (!key)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOMEM),
                                            "bpf-foreign: Failed to create foreign BPF program key from path '%s': %m",
                                            path);
        *key = {prog_id, attach_type};

        r = hashmap_ensure_put(&crt->bpf_foreign_by_key, &bpf_foreign_by_key_hash_ops, key.get(), prog.get());
        if (r == -EEXIST) {
                log_unit_warning_errno(u, r, "bpf-foreign: Foreign BPF program already exists, ignoring: %m");
                return 0;
        }
        if (r < 0)
                return log_unit_error_errno(u, r, "bpf-foreign: Failed to put foreign BPF program into map: %m");
        (void) key.release();
        (void) prog.release();
        return 0;
}

} // namespace

bool cgroup_bpf_supported(void) {
        if (cgroup_bpf_supported_cache >= 0)
                return cgroup_bpf_supported_cache;

        // Only the full cgroup2 layout: units' cgroups in the hybrid one also carry v1 controllers.
        int r = cg_all_unified();
        if (r < 0) {
                log_warning_errno(r, "Can't determine whether the unified hierarchy is used: %m");
                return (cgroup_bpf_supported_cache = 0);
        }
        if (r == 0) {
                log_info("Not running with unified cgroup hierarchy, disabling cgroup BPF features.");
                return (cgroup_bpf_supported_cache = 0);
        }
        if (r = dlopen_bpf(); r < 0) {
                log_full_errno(in_initrd() ? LOG_DEBUG : LOG_INFO, r,
                               "Failed to open libbpf, cgroup BPF features disabled: %m");
                return (cgroup_bpf_supported_cache = 0);
        }
        return (cgroup_bpf_supported_cache = 1);
}

int bpf_foreign_install(Unit *u) {
        assert(u);
        CGroupContext *cc = unit_get_cgroup_context(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!cc || !crt)
                return 0;

        OwnedStr path;
        if (int r = cg_get_path(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path, nullptr, path.put()); r < 0)
                return log_unit_error_errno(u, r, "bpf-foreign: Failed to get cgroup path: %m");

        int prepare_error = 0;
        for (const CGroupBPFForeignProgram *p = cc->bpf_foreign_programs; p; p = p->next) {
                int r = bpf_foreign_prepare(u, p->attach_type, p->bpffs_path);
                if (r < 0 && prepare_error == 0)
                        prepare_error = r;
        }

        int attach_error = 0;
        for (auto [key, prog] : hashmap_entries<BPFForeignKey *, BPFProgram *>(crt->bpf_foreign_by_key)) {
                int r = bpf_program_cgroup_attach(prog, static_cast<int>(key->attach_type), path.get(),
                                                  BPF_F_ALLOW_MULTI);
                if (r < 0) {
                        log_unit_error_errno(u, r, "bpf-foreign: Attaching foreign BPF program to cgroup %s failed: %m",
                                             path.get());
                        if (attach_error == 0)
                                attach_error = r;
                }
        }
        return prepare_error < 0 ? prepare_error : attach_error;
}

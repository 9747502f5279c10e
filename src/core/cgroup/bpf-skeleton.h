// Opening, loading and destroying an embedded BPF object through libbpf's skeleton interface, with the
// map and program pointers filled by name; libbpf is reached only through its run-time slots.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <span>

#include "bpf-dlopen.h"

// Preparing an object for a unit logs an error of the unit; a probe (no unit) logs at the level given.
#define log_bpf_prepare_errno(u, level, error, ...)                                                                    \
        ((u) ? log_unit_error_errno(u, error, __VA_ARGS__) : log_full_errno(level, error, __VA_ARGS__))

namespace vx {

struct BpfSkeletonMap {
        const char *name;
        struct bpf_map **map;
        void **mmaped; // for a global data map written before loading, else NULL
};

struct BpfSkeletonProg {
        const char *name;
        struct bpf_program **prog;
        // A slot that libbpf destroys along with the object: our links live elsewhere, so it stays NULL.
        struct bpf_link **link;
};

// Opens the object (libbpf loaded first if needed) and fills *obj and the pointers of maps and progs.
// Returns 0 and the skeleton in *ret, or -ENOMEM, -EOPNOTSUPP without libbpf, or libbpf's error.
int bpf_skeleton_open(const char *name, const unsigned char *data, size_t size, struct bpf_object **obj,
                      std::span<const BpfSkeletonMap> maps, std::span<const BpfSkeletonProg> progs,
                      struct bpf_object_skeleton **ret);
// Loads the opened object into the kernel. Returns 0 or libbpf's error.
int bpf_skeleton_load(struct bpf_object_skeleton *s);
// Closes the object (its programs stay alive as long as links hold them) and frees s. NULL does nothing.
// Returns NULL.
struct bpf_object_skeleton *bpf_skeleton_destroy(struct bpf_object_skeleton *s);

// Destroys the skeleton of a program's record and frees the record. NULL does nothing. Returns NULL.
template <class T>
T *bpf_skeleton_object_free(T *obj) {
        if (obj) {
                bpf_skeleton_destroy(obj->skeleton);
                free(obj);
        }
        return nullptr;
}

// Whether the kernel loads programs of the type, by libbpf's probe of either interface; false without libbpf.
bool bpf_program_type_supported(enum bpf_prog_type type);

// Attaches prog to the cgroup directory cgroup_fd as a BPF link. Returns 0 and the link, or -errno (the
// kernel's internal "not supported" read as -EOPNOTSUPP).
int bpf_skeleton_attach_cgroup(struct bpf_program *prog, int cgroup_fd, struct bpf_link **ret);

} // namespace vx

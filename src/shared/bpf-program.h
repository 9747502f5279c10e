// Cgroup BPF programs: built from instructions or opened from a pin, loaded, attached to one cgroup and
// carried across re-execution; thin wrappers of bpf(2) for maps, pins and program ids.
#pragma once

#include <linux/bpf.h>
#include <stdint.h>
#include <stdio.h>

#include "hash-funcs.h"
#include "macro.h"
#include "owned.h"

typedef struct FDSet FDSet;
typedef struct Set Set;

// A program under construction or loaded, with at most one cgroup attachment. Single owner:
// bpf_program_free().
typedef struct BPFProgram {
        int kernel_fd; // negative (-EBADF) while not loaded
        uint32_t prog_type;
        char *prog_name; // at most 15 characters, or NULL

        size_t n_instructions;
        struct bpf_insn *instructions;

        char *attached_path; // the cgroup directory; NULL when not attached
        int attached_type;
        uint32_t attached_flags; // 0, BPF_F_ALLOW_OVERRIDE or BPF_F_ALLOW_MULTI
} BPFProgram;

#ifdef __cplusplus
extern "C" {
#endif

// Identity keys, released with bpf_program_free().
extern const HashOps bpf_program_hash_ops;

// Returns 0, -ENAMETOOLONG for a name over 15 characters, or -ENOMEM.
int bpf_program_new(uint32_t prog_type, const char *prog_name, BPFProgram **ret);
// A program for the one pinned at path on the BPF file system, its type read from the kernel. Returns 0 or -errno.
int bpf_program_new_from_bpffs_path(const char *path, BPFProgram **ret);
// Detaches the program (ignoring failure) and closes it. NULL does nothing. Returns NULL.
BPFProgram *bpf_program_free(BPFProgram *p);

// Returns 0, -EBUSY once loaded, or -ENOMEM.
int bpf_program_add_instructions(BPFProgram *p, const struct bpf_insn *instructions, size_t count);
// Loads the instructions (licence "GPL"); the verifier's log goes to log_buf when given. A loaded program
// only has its log buffer cleared. Returns 0 or -errno.
int bpf_program_load_kernel(BPFProgram *p, char *log_buf, size_t log_size);
// Takes the program pinned at path as the kernel program. Returns 0, -EBUSY once loaded, or -errno.
int bpf_program_load_from_bpf_fs(BPFProgram *p, const char *path);

// Attaches to the cgroup directory at path, loading first if needed. Attaching again the same way is a
// no-op, except with BPF_F_ALLOW_OVERRIDE, which attaches again. Returns 0, -EINVAL for flags other than
// 0, BPF_F_ALLOW_OVERRIDE and BPF_F_ALLOW_MULTI, -EBUSY when attached otherwise, or -errno.
int bpf_program_cgroup_attach(BPFProgram *p, int type, const char *path, uint32_t flags);
// Returns 0 (also when the cgroup is gone), -EUNATCH when not attached, or -errno with the attachment kept.
int bpf_program_cgroup_detach(BPFProgram *p);

// BPF_OBJ_PIN of a program descriptor at path. Returns 0 or -errno.
int bpf_program_pin(int prog_fd, const char *bpffs_path);
// The kernel's id of a loaded program. Returns 0 or -errno.
int bpf_program_get_id_by_fd(int prog_fd, uint32_t *ret_id);

// A new map named name, with characters outside [a-zA-Z0-9.] made "_"; a name of more than 15 keeps its
// first 8, "_" and 6 hex digits of the SHA-256 of the whole name. Returns its descriptor, -EINVAL for a
// size or count beyond 32 bits, or -errno.
int bpf_map_new(const char *name, enum bpf_map_type type, size_t key_size, size_t value_size, size_t max_entries,
                uint32_t flags);
// Creates or replaces the element. Returns 0 or -errno.
int bpf_map_update_element(int fd, const void *key, void *value);
// Returns 0, -ENOENT for a missing key, or -errno.
int bpf_map_lookup_element(int fd, const void *key, void *value);

// Writes key=<descriptor in fds> <attach type> <escaped path> for an attached program and forgets the
// attachment, which then outlives this process. A NULL or detached program writes nothing. Returns 0,
// -EINVAL for an attach type without a name, or -errno.
int bpf_program_serialize_attachment(FILE *f, FDSet *fds, const char *key, BPFProgram *p);
// The same for each program of the set, stopping at the first failure, which is returned.
int bpf_program_serialize_attachment_set(FILE *f, FDSet *fds, const char *key, Set *set);
// Replaces *bpfp (freeing it) by an attached program owning the descriptor named by value, taken out of fds.
// Returns 0, -EINVAL for a malformed value or an unknown type, -EBADF for a negative descriptor, -ENOENT when
// fds lacks it, or -ENOMEM; *bpfp is untouched on failure.
int bpf_program_deserialize_attachment(const char *value, FDSet *fds, BPFProgram **bpfp);
// The same, adding the program to *bpf_set (created when NULL). Returns 0 or the errors above.
int bpf_program_deserialize_attachment_set(const char *value, FDSet *fds, Set **bpf_set);

// The cgroup attach types by their number; NULL (to_string) or -EINVAL (from_string) for the others.
const char *bpf_cgroup_attach_type_to_string(int i) _const_;
int bpf_cgroup_attach_type_from_string(const char *s) _pure_;

#ifdef __cplusplus
}

using OwnedBPFProgram = Owned<BPFProgram, bpf_program_free>;
#endif

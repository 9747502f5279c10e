// What generator programs share: unit files with their header, dependency links and drop-ins, the
// set-up services of file systems, swap, quota and disk set-up units, and their logging.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Creates dir/name exclusively (or, with ret_temp_path, a temporary file in dir) and writes the
// generated-by header. Returns 0, -EEXIST for an existing file (logged naming source when given), or
// -errno.
int generator_open_unit_file_full(const char *dir, const char *source, const char *name, FILE **ret_file,
                                  char **ret_final_path, char **ret_temp_path);
// Links dir/dst (with dep_type: dir/dst.dep_type/<name of src, instance filled in>) to src; an
// existing link counts as success. Returns 0, -EISDIR for a src ending in "/", or -errno.
int generator_add_symlink_full(const char *dir, const char *dst, const char *dep_type, const char *src,
                               const char *instance);
// The drop-in dir/src.d/50-order-<dst>.conf ordering src after dst (instantiated). Returns 0 or -errno.
int generator_add_ordering(const char *dir, const char *src, const char *dst, const char *instance);
int generator_enable_remount_fs_service(const char *dir);

// Writes the check service of what into f (or links the root check for where "/"); 0 when checking
// is skipped. -EINVAL for a device path with control characters.
int generator_write_fsck_deps(FILE *f, const char *dir, const char *what, const char *where, const char *fstype);
int write_fsck_sysroot_service(const char *unit, const char *dir, const char *what, const char *extra_after);
int generator_write_device_deps(const char *dir, const char *what, const char *where, const char *opts);
int generator_write_initrd_root_device_deps(const char *dir, const char *what);
// Turns a device time-out option into a drop-in of the device unit; ret_filtered (may be NULL) gets
// opts without it. Returns 0, -EINVAL for options with control characters, or -errno.
int generator_write_timeouts(const char *dir, const char *what, const char *where, const char *opts,
                             char **ret_filtered);
int generator_write_blockdev_dependency(FILE *f, const char *what);

int generator_hook_up_mkswap(const char *dir, const char *what);
int generator_hook_up_mkfs(const char *dir, const char *what, const char *where, const char *type);
// Returns 1 when the quota check was set up, 0 for file systems that keep quota themselves,
// -EOPNOTSUPP when quota can't be used, or -errno.
int generator_hook_up_quotacheck(const char *dir, const char *what, const char *where, const char *target,
                                 const char *fstype);
int generator_hook_up_quotaon(const char *dir, const char *where, const char *target);
int generator_hook_up_growfs(const char *dir, const char *where, const char *target);
int generator_hook_up_pcrfs(const char *dir, const char *where, const char *target);

int generator_write_cryptsetup_unit_section(FILE *f, const char *source);
int generator_write_veritysetup_unit_section(FILE *f, const char *source);
// The [Service] sections; every value is written as one quoted word. Return 0, -EINVAL for a value
// with control characters, -ENOMEM.
int generator_write_cryptsetup_service_section(FILE *f, const char *name, const char *what, const char *key_file,
                                               const char *options);
int generator_write_veritysetup_service_section(FILE *f, const char *name, const char *data_what, const char *hash_what,
                                                const char *roothash, const char *options);

void log_setup_generator(void);
bool generator_soft_rebooted(void);

#ifdef __cplusplus
}

static inline int generator_open_unit_file(const char *dir, const char *source, const char *name, FILE **ret_file) {
        return generator_open_unit_file_full(dir, source, name, ret_file, nullptr, nullptr);
}
static inline int generator_add_symlink(const char *dir, const char *dst, const char *dep_type, const char *src) {
        return generator_add_symlink_full(dir, dst, dep_type, src, nullptr);
}
#endif

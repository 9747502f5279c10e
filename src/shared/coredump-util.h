// The kernel's core dump controls: the filter of a process, the system-wide switch, the dumpable flag,
// and the identity entries of a process's ELF auxiliary vector.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The bits of /proc/<pid>/coredump_filter, numbered as the kernel numbers them.
typedef enum CoredumpFilter {
        COREDUMP_FILTER_PRIVATE_ANONYMOUS = 0,
        COREDUMP_FILTER_SHARED_ANONYMOUS,
        COREDUMP_FILTER_PRIVATE_FILE_BACKED,
        COREDUMP_FILTER_SHARED_FILE_BACKED,
        COREDUMP_FILTER_ELF_HEADERS,
        COREDUMP_FILTER_PRIVATE_HUGE,
        COREDUMP_FILTER_SHARED_HUGE,
        COREDUMP_FILTER_PRIVATE_DAX,
        COREDUMP_FILTER_SHARED_DAX,
        _COREDUMP_FILTER_MAX,
        _COREDUMP_FILTER_INVALID = -EINVAL,
} CoredumpFilter;

// The kernel's own default: anonymous memory, ELF headers and private huge pages.
#define COREDUMP_FILTER_MASK_DEFAULT                                                                                   \
        ((UINT64_C(1) << COREDUMP_FILTER_PRIVATE_ANONYMOUS) | (UINT64_C(1) << COREDUMP_FILTER_SHARED_ANONYMOUS) |      \
         (UINT64_C(1) << COREDUMP_FILTER_ELF_HEADERS) | (UINT64_C(1) << COREDUMP_FILTER_PRIVATE_HUGE))
#define COREDUMP_FILTER_MASK_ALL UINT32_MAX

#ifdef __cplusplus
extern "C" {
#endif

// The name of a bit; NULL outside 0..8.
const char *coredump_filter_to_string(CoredumpFilter i);
// The bit of a name, or -EINVAL.
CoredumpFilter coredump_filter_from_string(const char *s);
// A filter setting: whitespace-separated words, each "default", "all", a bit name or a hexadecimal
// number, ORed together ("all" replaces what came before). Returns 0, -EINVAL for a word that is
// none of these, -ERANGE for a number beyond 64 bits, or the splitter's error; ret is written only
// on success.
int coredump_filter_mask_from_string(const char *s, uint64_t *ret);

// Writes the calling process's filter. Returns 0 or -errno.
int set_coredump_filter(uint64_t value);
// Turns core dumps off for the whole system by piping every core to a program that discards it. Does
// nothing inside a container, whose core pattern would be the host's; a failure is only logged.
void disable_coredumps(void);
// prctl(PR_SET_DUMPABLE, mode). Returns 0 or -errno.
int set_dumpable(int mode);

// Reads AT_SECURE, AT_UID, AT_EUID, AT_GID and AT_EGID from an auxiliary vector of the given ELF
// class, storing each as it is met. Returns 0; -EPROTONOSUPPORT for an unknown class; -EIO for a
// size that is no multiple of one entry; -ENODATA when no AT_NULL entry with value 0 ends it (what
// was met before stays stored). Failures are logged at log_level.
int parse_auxv(int log_level, uint8_t elf_class, const void *auxv, size_t size_bytes, int *ret_at_secure,
               uid_t *ret_uid, uid_t *ret_euid, gid_t *ret_gid, gid_t *ret_egid);

#ifdef __cplusplus
}
#endif

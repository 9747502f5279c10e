/* Credentials of a bus peer or of any process: each item present or absent, filled from /proc on request. */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vx_bus_creds vx_bus_creds;

/* The items, one bit each in a credentials mask. */
enum {
        VX_BUS_CREDS_PID = UINT64_C(1) << 0,
        VX_BUS_CREDS_TID = UINT64_C(1) << 1,
        VX_BUS_CREDS_PPID = UINT64_C(1) << 2,
        VX_BUS_CREDS_UID = UINT64_C(1) << 3,
        VX_BUS_CREDS_EUID = UINT64_C(1) << 4,
        VX_BUS_CREDS_SUID = UINT64_C(1) << 5,
        VX_BUS_CREDS_FSUID = UINT64_C(1) << 6,
        VX_BUS_CREDS_GID = UINT64_C(1) << 7,
        VX_BUS_CREDS_EGID = UINT64_C(1) << 8,
        VX_BUS_CREDS_SGID = UINT64_C(1) << 9,
        VX_BUS_CREDS_FSGID = UINT64_C(1) << 10,
        VX_BUS_CREDS_SUPPLEMENTARY_GIDS = UINT64_C(1) << 11,
        VX_BUS_CREDS_COMM = UINT64_C(1) << 12,
        VX_BUS_CREDS_TID_COMM = UINT64_C(1) << 13,
        VX_BUS_CREDS_EXE = UINT64_C(1) << 14,
        VX_BUS_CREDS_CMDLINE = UINT64_C(1) << 15,
        VX_BUS_CREDS_CGROUP = UINT64_C(1) << 16,
        VX_BUS_CREDS_UNIT = UINT64_C(1) << 17,
        VX_BUS_CREDS_SLICE = UINT64_C(1) << 18,
        VX_BUS_CREDS_USER_UNIT = UINT64_C(1) << 19,
        VX_BUS_CREDS_USER_SLICE = UINT64_C(1) << 20,
        VX_BUS_CREDS_SESSION = UINT64_C(1) << 21,
        VX_BUS_CREDS_OWNER_UID = UINT64_C(1) << 22,
        VX_BUS_CREDS_EFFECTIVE_CAPS = UINT64_C(1) << 23,
        VX_BUS_CREDS_PERMITTED_CAPS = UINT64_C(1) << 24,
        VX_BUS_CREDS_INHERITABLE_CAPS = UINT64_C(1) << 25,
        VX_BUS_CREDS_BOUNDING_CAPS = UINT64_C(1) << 26,
        VX_BUS_CREDS_SELINUX_CONTEXT = UINT64_C(1) << 27,
        VX_BUS_CREDS_AUDIT_SESSION_ID = UINT64_C(1) << 28,
        VX_BUS_CREDS_AUDIT_LOGIN_UID = UINT64_C(1) << 29,
        VX_BUS_CREDS_TTY = UINT64_C(1) << 30,
        VX_BUS_CREDS_UNIQUE_NAME = UINT64_C(1) << 31,
        VX_BUS_CREDS_WELL_KNOWN_NAMES = UINT64_C(1) << 32,
        VX_BUS_CREDS_DESCRIPTION = UINT64_C(1) << 33,
        VX_BUS_CREDS_PIDFD = UINT64_C(1) << 34,
        /* A request, never an item: fill what is missing from /proc. */
        VX_BUS_CREDS_AUGMENT = UINT64_C(1) << 63,
        _VX_BUS_CREDS_ALL = (UINT64_C(1) << 35) - 1,
};

/* The process pid (0: the caller) or the one behind pidfd, with the items of mask read from /proc.
 * -EINVAL for a negative pid, -EBADF for a negative pidfd, -EOPNOTSUPP for a mask beyond
 * _VX_BUS_CREDS_ALL, -ESRCH when the process is gone or exits while it is read. */
int vx_bus_creds_new_from_pid(vx_bus_creds **ret, pid_t pid, uint64_t mask);
int vx_bus_creds_new_from_pidfd(vx_bus_creds **ret, int pidfd, uint64_t mask);

vx_bus_creds *vx_bus_creds_ref(vx_bus_creds *c);
vx_bus_creds *vx_bus_creds_unref(vx_bus_creds *c);

/* The items present, and those of them that were read from /proc. */
uint64_t vx_bus_creds_get_mask(const vx_bus_creds *c);
uint64_t vx_bus_creds_get_augmented_mask(const vx_bus_creds *c);

/* Each getter returns 0, -ENODATA for an item that is absent, -ENXIO for one that is present but
 * empty (no parent, executable, command line, terminal, audit session or login uid), -EINVAL for
 * NULL arguments. Strings and vectors are borrowed from c. */
int vx_bus_creds_get_pid(vx_bus_creds *c, pid_t *ret);
int vx_bus_creds_get_pidfd_dup(vx_bus_creds *c, int *ret_fd);
int vx_bus_creds_get_tid(vx_bus_creds *c, pid_t *ret);
int vx_bus_creds_get_ppid(vx_bus_creds *c, pid_t *ret);
int vx_bus_creds_get_uid(vx_bus_creds *c, uid_t *ret);
int vx_bus_creds_get_euid(vx_bus_creds *c, uid_t *ret);
int vx_bus_creds_get_suid(vx_bus_creds *c, uid_t *ret);
int vx_bus_creds_get_fsuid(vx_bus_creds *c, uid_t *ret);
int vx_bus_creds_get_gid(vx_bus_creds *c, gid_t *ret);
int vx_bus_creds_get_egid(vx_bus_creds *c, gid_t *ret);
int vx_bus_creds_get_sgid(vx_bus_creds *c, gid_t *ret);
int vx_bus_creds_get_fsgid(vx_bus_creds *c, gid_t *ret);
/* Returns the number of groups. */
int vx_bus_creds_get_supplementary_gids(vx_bus_creds *c, const gid_t **ret);
int vx_bus_creds_get_comm(vx_bus_creds *c, const char **ret);
int vx_bus_creds_get_tid_comm(vx_bus_creds *c, const char **ret);
int vx_bus_creds_get_exe(vx_bus_creds *c, const char **ret);
int vx_bus_creds_get_cmdline(vx_bus_creds *c, char ***ret);
int vx_bus_creds_get_cgroup(vx_bus_creds *c, const char **ret);
/* The unit, slice, session and owner are derived from the cgroup path; -ENXIO when it names none. */
int vx_bus_creds_get_unit(vx_bus_creds *c, const char **ret);
int vx_bus_creds_get_user_unit(vx_bus_creds *c, const char **ret);
int vx_bus_creds_get_slice(vx_bus_creds *c, const char **ret);
int vx_bus_creds_get_user_slice(vx_bus_creds *c, const char **ret);
int vx_bus_creds_get_session(vx_bus_creds *c, const char **ret);
int vx_bus_creds_get_owner_uid(vx_bus_creds *c, uid_t *ret);
/* 1 when capability is in the set, 0 when not or beyond the kernel's highest; -EINVAL for a
 * negative capability. */
int vx_bus_creds_has_effective_cap(vx_bus_creds *c, int capability);
int vx_bus_creds_has_permitted_cap(vx_bus_creds *c, int capability);
int vx_bus_creds_has_inheritable_cap(vx_bus_creds *c, int capability);
int vx_bus_creds_has_bounding_cap(vx_bus_creds *c, int capability);
int vx_bus_creds_get_selinux_context(vx_bus_creds *c, const char **ret);
int vx_bus_creds_get_audit_session_id(vx_bus_creds *c, uint32_t *ret);
int vx_bus_creds_get_audit_login_uid(vx_bus_creds *c, uid_t *ret);
int vx_bus_creds_get_tty(vx_bus_creds *c, const char **ret);
int vx_bus_creds_get_unique_name(vx_bus_creds *c, const char **ret);
int vx_bus_creds_get_well_known_names(vx_bus_creds *c, char ***ret);
int vx_bus_creds_get_description(vx_bus_creds *c, const char **ret);

#ifdef __cplusplus
}

#if __has_include("owned.h")
#include "owned.h"
using OwnedBusCreds = Owned<vx_bus_creds, vx_bus_creds_unref>;
#endif
#endif

// Credentials of a bus peer or process: the record, and how it is made and completed from /proc.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "pidref.h"
#include "vexmora/vx-bus-creds.h"

// The items derived from the cgroup path; present whenever the path is.
#define VX_BUS_CREDS_CGROUP_FAMILY                                                                                     \
        (VX_BUS_CREDS_CGROUP | VX_BUS_CREDS_UNIT | VX_BUS_CREDS_SLICE | VX_BUS_CREDS_USER_UNIT |                       \
         VX_BUS_CREDS_USER_SLICE | VX_BUS_CREDS_SESSION | VX_BUS_CREDS_OWNER_UID)

// Where each capability set starts, in units of the words per set.
enum {
        CAP_OFFSET_INHERITABLE = 0,
        CAP_OFFSET_PERMITTED = 1,
        CAP_OFFSET_EFFECTIVE = 2,
        CAP_OFFSET_BOUNDING = 3,
};

struct vx_bus_creds {
        bool allocated; // a record of its own, not the one inside a message
        unsigned n_ref;

        uint64_t mask;
        uint64_t augmented; // the items of mask that came from /proc

        uid_t uid, euid, suid, fsuid;
        gid_t gid, egid, sgid, fsgid;

        gid_t *supplementary_gids;
        unsigned n_supplementary_gids;

        pid_t ppid; // 0: no parent
        pid_t pid;
        pid_t tid;
        int pidfd;

        char *comm;
        char *tid_comm;
        char *exe; // NULL: the process has none

        char *cmdline; // NUL-separated as in /proc; NULL when empty
        size_t cmdline_size;
        char **cmdline_array;

        char *cgroup;
        char *session, *unit, *user_unit, *slice, *user_slice; // derived from cgroup on request

        char *tty; // NULL: no controlling terminal

        uint32_t *capability; // four sets of cap_words() words each

        uint32_t audit_session_id;
        uid_t audit_login_uid;

        char *label;
        char *unique_name;

        char **well_known_names;
        bool well_known_names_driver : 1;
        bool well_known_names_local : 1;

        char *cgroup_root;

        char *description, *unescaped_description;
};

#ifdef __cplusplus
extern "C" {
#endif

// A new record with nothing present. NULL when memory runs out.
vx_bus_creds *bus_creds_new(void);
// Releases what every record owns, an embedded one too.
void bus_creds_done(vx_bus_creds *c);
// Fills the missing items of mask from /proc when it holds VX_BUS_CREDS_AUGMENT, for pidref, else
// for the record's own pidfd or pid, and the thread tid (<= 0: the record's). Returns 0, -EBUSY
// when pidref names another process than the record, -ESRCH when the process is gone or exits
// meanwhile, or the read errors; items already read stay.
int bus_creds_add_more(vx_bus_creds *c, uint64_t mask, const PidRef *pidref, pid_t tid);
// A new record for pidref, augmented with mask and checked to still be about that process.
int bus_creds_new_from_pidref(vx_bus_creds **ret, const PidRef *pidref, uint64_t mask);
// c itself (one more reference) when it has every item of mask or mask does not ask to augment;
// else a new record with the items of mask that c has, augmented. Returns 0, -ENOMEM, or the
// errors of augmentation.
int bus_creds_extend_by_pid(vx_bus_creds *c, uint64_t mask, vx_bus_creds **ret);

#ifdef __cplusplus
}
#endif

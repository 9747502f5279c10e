// Whether we run in a virtual machine, a container, a user namespace or a chroot, and the names of
// the kinds of virtualization.
#pragma once

#include <errno.h>
#include <stdbool.h>

#include "macro.h"

typedef enum Virtualization {
        VIRTUALIZATION_NONE = 0,

        VIRTUALIZATION_VM_FIRST,
        VIRTUALIZATION_KVM = VIRTUALIZATION_VM_FIRST,
        VIRTUALIZATION_AMAZON,
        VIRTUALIZATION_QEMU,
        VIRTUALIZATION_BOCHS,
        VIRTUALIZATION_XEN,
        VIRTUALIZATION_UML,
        VIRTUALIZATION_VMWARE,
        VIRTUALIZATION_ORACLE,
        VIRTUALIZATION_MICROSOFT,
        VIRTUALIZATION_ZVM,
        VIRTUALIZATION_PARALLELS,
        VIRTUALIZATION_BHYVE,
        VIRTUALIZATION_QNX,
        VIRTUALIZATION_ACRN,
        VIRTUALIZATION_POWERVM,
        VIRTUALIZATION_APPLE,
        VIRTUALIZATION_SRE,
        VIRTUALIZATION_GOOGLE,
        VIRTUALIZATION_VM_OTHER,
        VIRTUALIZATION_VM_LAST = VIRTUALIZATION_VM_OTHER,

        VIRTUALIZATION_CONTAINER_FIRST,
        VIRTUALIZATION_VEXMORA_PODRUN = VIRTUALIZATION_CONTAINER_FIRST,
        VIRTUALIZATION_LXC_LIBVIRT,
        VIRTUALIZATION_LXC,
        VIRTUALIZATION_OPENVZ,
        VIRTUALIZATION_DOCKER,
        VIRTUALIZATION_PODMAN,
        VIRTUALIZATION_RKT,
        VIRTUALIZATION_WSL,
        VIRTUALIZATION_PROOT,
        VIRTUALIZATION_POUCH,
        VIRTUALIZATION_CONTAINER_OTHER,
        VIRTUALIZATION_CONTAINER_LAST = VIRTUALIZATION_CONTAINER_OTHER,

        _VIRTUALIZATION_MAX,
        _VIRTUALIZATION_INVALID = -EINVAL,
        _VIRTUALIZATION_ERRNO_MAX = -4095, // lets every negative errno be held
} Virtualization;

#ifdef __cplusplus
extern "C" {
#endif

// The kind of virtual machine we run in: VIRTUALIZATION_NONE or a VM kind. Cached per thread once
// decided; a failure to read the evidence that decides is returned as -errno and not cached.
Virtualization detect_vm(void);
// The kind of container we run in: VIRTUALIZATION_NONE or (as a rule) a container kind, named by the
// container manager where it says. Cached per thread; returns the read error of a container manager
// file (not cached).
Virtualization detect_container(void);
// detect_container() when that is not VIRTUALIZATION_NONE, else detect_vm().
Virtualization detect_virtualization(void);

// 1 in a user namespace other than the initial one, 0 if not, or -errno.
int running_in_userns(void);
// 1 in a chroot, 0 if not ($VEXMORA_IN_CHROOT and $VEXMORA_IGNORE_CHROOT decide first), -ENOSYS when
// /proc is mounted but PID 1's root cannot be seen, or -errno.
int running_in_chroot(void);

const char *virtualization_to_string(Virtualization v) _const_;
// Returns the kind, or -EINVAL for an unknown name.
Virtualization virtualization_from_string(const char *s) _pure_;

#ifdef __cplusplus
}
#endif

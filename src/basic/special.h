// The units the manager, its generators and the install logic name themselves: each name is written
// here once, so that a unit the code pulls in and the unit on disk cannot drift apart.
#pragma once

#include <stddef.h>

// Boot and shutdown targets.
inline constexpr char SPECIAL_DEFAULT_TARGET[] = "default.target";
inline constexpr char SPECIAL_SYSINIT_TARGET[] = "sysinit.target";
inline constexpr char SPECIAL_BASIC_TARGET[] = "basic.target";
inline constexpr char SPECIAL_MULTI_USER_TARGET[] = "multi-user.target";
inline constexpr char SPECIAL_GRAPHICAL_TARGET[] = "graphical.target";
inline constexpr char SPECIAL_RESCUE_TARGET[] = "rescue.target";
inline constexpr char SPECIAL_EMERGENCY_TARGET[] = "emergency.target";
inline constexpr char SPECIAL_SHUTDOWN_TARGET[] = "shutdown.target";
inline constexpr char SPECIAL_UMOUNT_TARGET[] = "umount.target";
inline constexpr char SPECIAL_EXIT_TARGET[] = "exit.target";
inline constexpr char SPECIAL_HALT_TARGET[] = "halt.target";
inline constexpr char SPECIAL_POWEROFF_TARGET[] = "poweroff.target";
inline constexpr char SPECIAL_REBOOT_TARGET[] = "reboot.target";
inline constexpr char SPECIAL_KEXEC_TARGET[] = "kexec.target";
inline constexpr char SPECIAL_SOFT_REBOOT_TARGET[] = "soft-reboot.target";
inline constexpr char SPECIAL_CTRL_ALT_DEL_TARGET[] = "ctrl-alt-del.target";
inline constexpr char SPECIAL_KBREQUEST_TARGET[] = "kbrequest.target";
inline constexpr char SPECIAL_SIGPWR_TARGET[] = "sigpwr.target";

// Targets the unit types order themselves against.
inline constexpr char SPECIAL_LOCAL_FS_TARGET[] = "local-fs.target";
inline constexpr char SPECIAL_LOCAL_FS_PRE_TARGET[] = "local-fs-pre.target";
inline constexpr char SPECIAL_REMOTE_FS_TARGET[] = "remote-fs.target";
inline constexpr char SPECIAL_REMOTE_FS_PRE_TARGET[] = "remote-fs-pre.target";
inline constexpr char SPECIAL_SWAP_TARGET[] = "swap.target";
inline constexpr char SPECIAL_NETWORK_TARGET[] = "network.target";
inline constexpr char SPECIAL_NETWORK_ONLINE_TARGET[] = "network-online.target";
inline constexpr char SPECIAL_TIMERS_TARGET[] = "timers.target";
inline constexpr char SPECIAL_TIME_SYNC_TARGET[] = "time-sync.target";
inline constexpr char SPECIAL_TIME_SET_TARGET[] = "time-set.target";
inline constexpr char SPECIAL_SOCKETS_TARGET[] = "sockets.target";
inline constexpr char SPECIAL_PATHS_TARGET[] = "paths.target";
inline constexpr char SPECIAL_INITRD_ROOT_DEVICE_TARGET[] = "initrd-root-device.target";
inline constexpr char SPECIAL_INITRD_ROOT_FS_TARGET[] = "initrd-root-fs.target";
inline constexpr char SPECIAL_INITRD_FS_TARGET[] = "initrd-fs.target";
inline constexpr char SPECIAL_INITRD_USR_FS_TARGET[] = "initrd-usr-fs.target";

// The units the manager makes itself: the root of the slice tree, the system's slice, the manager's
// own processes and the root file system.
inline constexpr char SPECIAL_ROOT_SLICE[] = "-.slice";
inline constexpr char SPECIAL_SYSTEM_SLICE[] = "system.slice";
inline constexpr char SPECIAL_INIT_SCOPE[] = "init.scope";
inline constexpr char SPECIAL_ROOT_MOUNT[] = "-.mount";
inline constexpr char SPECIAL_TMP_MOUNT[] = "tmp.mount";

// Services and sockets the manager depends on or watches.
inline constexpr char SPECIAL_DBUS_SERVICE[] = "dbus.service";
inline constexpr char SPECIAL_DBUS_SOCKET[] = "dbus.socket";
inline constexpr char SPECIAL_SCRIVEND_SERVICE[] = "vexmora-scrivend.service";
inline constexpr char SPECIAL_SCRIVEND_SOCKET[] = "vexmora-scrivend.socket";
inline constexpr char SPECIAL_MEMWARDD_SERVICE[] = "vexmora-memwardd.service";
inline constexpr char SPECIAL_HEVOD_SERVICE[] = "vexmora-hevod.service";
inline constexpr char SPECIAL_REMOUNT_FS_SERVICE[] = "vexmora-remount-fs.service";
inline constexpr char SPECIAL_TMPFILES_SETUP_SERVICE[] = "vexmora-tmpfiles-setup.service";
inline constexpr char SPECIAL_MODPROBE_LOOP_SERVICE[] = "modprobe@loop.service";
inline constexpr char SPECIAL_MODPROBE_DM_MOD_SERVICE[] = "modprobe@dm_mod.service";
inline constexpr char SPECIAL_MODPROBE_DM_VERITY_SERVICE[] = "modprobe@dm_verity.service";

// Services the generators hook file systems up with.
inline constexpr char SPECIAL_FSCK_ROOT_SERVICE[] = "vexmora-fsck-root.service";
inline constexpr char SPECIAL_FSCK_USR_SERVICE[] = "vexmora-fsck-usr.service";
inline constexpr char SPECIAL_QUOTACHECK_SERVICE[] = "vexmora-quotacheck@.service";
inline constexpr char SPECIAL_QUOTAON_SERVICE[] = "quotaon@.service";
inline constexpr char SPECIAL_GROWFS_SERVICE[] = "vexmora-growfs@.service";
inline constexpr char SPECIAL_GROWFS_ROOT_SERVICE[] = "vexmora-growfs-root.service";
inline constexpr char SPECIAL_PCRFS_SERVICE[] = "vexmora-pcrfs@.service";
inline constexpr char SPECIAL_PCRFS_ROOT_SERVICE[] = "vexmora-pcrfs-root.service";

// A special unit as the last component of a cgroup path: "/init.scope".
template <size_t N>
struct SpecialCgroupLeaf {
        char s[N + 1];
        constexpr SpecialCgroupLeaf(const char (&name)[N]) : s{'/'} {
                for (size_t i = 0; i < N; i++)
                        s[i + 1] = name[i];
        }
};

inline constexpr SpecialCgroupLeaf SPECIAL_INIT_SCOPE_LEAF{SPECIAL_INIT_SCOPE};
inline constexpr SpecialCgroupLeaf SPECIAL_SYSTEM_SLICE_LEAF{SPECIAL_SYSTEM_SLICE};

// The end of the system once the manager is gone.
#include "shutdown.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/loop.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/statvfs.h>
#include <sys/swap.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "alloc-util.h"
#include "dirent-util.h"
#include "dm-util.h"
#include "escape.h"
#include "fd-util.h"
#include "fileio.h"
#include "killall.h"
#include "libmount-util.h"
#include "log.h"
#include "mount-setup.h"
#include "path-util.h"
#include "process-util.h"
#include "reboot-util.h"
#include "stdio-util.h"
#include "string-util.h"
#include "virt.h"
#include "watchdog.h"

namespace init {

namespace {

// Rounds of the storage tear-down: each may free what the next one needs (a file system holding a
// loop device's file, a device-mapper device stacked on a loop device).
constexpr unsigned kMaxRounds = 16;
constexpr usec_t kDefaultStopTimeout = 90 * USEC_PER_SEC;

int read_mount_table(OwnedMntTable *table, OwnedMntIter *iter) {
        if (int r = libmount_parse("/proc/self/mountinfo", nullptr, table->put(), iter->put()); r < 0)
                return log_warning_errno(r, "Failed to parse /proc/self/mountinfo: %m");
        return 0;
}

// Calls f(path) for each mount point of the table at or below prefix that may go: not the root, not the
// API file systems. The walk is the table's own, in its order or backward (MNT_ITER_BACKWARD), so that
// the way down needs no list that memory could fail to hold.
template <class F>
int for_each_mount(struct libmnt_table *table, struct libmnt_iter *iter, int direction, const char *prefix, F f) {
        mnt_reset_iter(iter, direction);
        struct libmnt_fs *fs;
        int r;
        while ((r = mnt_table_next_fs(table, iter, &fs)) == 0) {
                const char *path = mnt_fs_get_target(fs);
                if (!path || path_equal(path, "/") || !path_startswith(path, prefix))
                        continue;
                if (mount_point_is_api(path) || mount_point_ignore(path))
                        continue;
                f(path);
        }
        if (r < 0)
                return log_warning_errno(r, "Failed to read /proc/self/mountinfo: %m");
        return 0;
}

size_t depth(const char *path) {
        size_t n = 0;
        for (const char *p = path; *p; p++)
                n += *p == '/';
        return n;
}

bool is_read_only(const char *path) {
        struct statvfs st;
        return statvfs(path, &st) >= 0 && (st.f_flag & ST_RDONLY);
}

// A read-only remount of the file system itself, which every one of its mounts then shows.
bool remount_ro(const char *path) {
        if (is_read_only(path))
                return false;
        if (mount(nullptr, path, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) < 0) {
                log_debug_errno(errno, "Failed to remount %s read-only, ignoring: %m", path);
                return false;
        }
        log_info("Remounted %s read-only.", path);
        return true;
}

bool unmount_or_remount_ro(const char *path) {
        if (umount2(path, UMOUNT_NOFOLLOW) >= 0) {
                log_info("Unmounted %s.", path);
                return true;
        }
        log_debug_errno(errno, "Failed to unmount %s, remounting it read-only: %m", path);
        return remount_ro(path);
}

} // namespace

int unmount_file_systems(const char *prefix) {
        OwnedMntTable table;
        OwnedMntIter iter;
        if (int r = read_mount_table(&table, &iter); r < 0)
                return r;
        size_t deepest = 0;
        if (int r = for_each_mount(table.get(), iter.get(), MNT_ITER_FORWARD, prefix,
                                   [&](const char *p) { deepest = std::max(deepest, depth(p)); });
            r < 0)
                return r;

        // The deepest first; of mounts at one depth the later first, over-mounts before what they cover.
        bool changed = false;
        for (size_t d = deepest; d > 0; d--) {
                int r = for_each_mount(table.get(), iter.get(), MNT_ITER_BACKWARD, prefix, [&](const char *p) {
                        if (depth(p) == d)
                                changed |= unmount_or_remount_ro(p);
                });
                if (r < 0)
                        return r;
        }
        return changed;
}

int remount_read_only(const char *prefix) {
        OwnedMntTable table;
        OwnedMntIter iter;
        int r = read_mount_table(&table, &iter);
        if (r >= 0)
                r = for_each_mount(table.get(), iter.get(), MNT_ITER_FORWARD, prefix,
                                   [](const char *p) { (void) remount_ro(p); });
        // The root needs no table: it goes read-only even when the table could not be read.
        if (path_equal(prefix, "/"))
                (void) remount_ro("/");
        return r;
}

int swaps_off(void) {
        OwnedStr text;
        if (int r = read_virtual_file_at(AT_FDCWD, "/proc/swaps", SIZE_MAX, text.put(), nullptr); r < 0)
                return r == -ENOENT ? 0 : log_warning_errno(r, "Failed to read /proc/swaps: %m");
        bool changed = false;
        std::string_view rest = text.get();
        // The first line names the columns.
        for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
                rest.remove_prefix(end + 1);
                std::string_view field = rest.substr(0, rest.find_first_of(" \t\n"));
                if (field.empty())
                        continue;
                // Blanks and backslashes in the name are written as octal escapes.
                OwnedStr path;
                if (ssize_t q = cunescape_length_with_prefix(field.data(), field.size(), nullptr,
                                                             static_cast<CUnescapeFlags>(0), path.put());
                    q < 0) {
                        if (q == -ENOMEM)
                                return log_oom();
                        continue;
                }
                if (swapoff(path.get()) < 0) {
                        log_warning_errno(errno, "Failed to deactivate swap %s: %m", path.get());
                        continue;
                }
                log_info("Deactivated swap %s.", path.get());
                changed = true;
        }
        return changed;
}

namespace {

// Calls on_device with the name of each block device of /sys/block whose name starts with prefix.
template <class F>
int for_each_block_device(const char *prefix, F on_device) {
        OwnedDir d{opendir("/sys/block")};
        if (!d)
                return errno == ENOENT ? 0 : log_warning_errno(errno, "Failed to open /sys/block: %m");
        DirEntries entries{d.get()};
        for (struct dirent *de : entries)
                if (startswith(de->d_name, prefix))
                        on_device(de->d_name);
        if (entries.error() < 0)
                return log_warning_errno(entries.error(), "Failed to read /sys/block: %m");
        return 0;
}

// "/sys/block/<device>/<attribute>" on the stack: a device's name is a directory entry's, at most NAME_MAX
// long, and the attributes are short names of this file.
struct BlockAttribute {
        char buf[STRLEN("/sys/block//") + NAME_MAX + 32 + 1];
        BlockAttribute(const char *device, const char *attribute) {
                xsprintf(buf, "/sys/block/%s/%s", device, attribute);
        }
        const char *get() const { return buf; }
};

// A loop device is bound while its backing file is named.
bool loop_bound(const char *name) {
        return access(BlockAttribute(name, "loop/backing_file").get(), F_OK) >= 0;
}

} // namespace

int detach_dm_devices(void) {
        bool changed = false;
        int r = for_each_block_device("dm-", [&](const char *sysname) {
                OwnedStr name;
                if (read_one_line_file(BlockAttribute(sysname, "dm/name").get(), name.put()) < 0)
                        return;
                if (int q = dm_device_remove(name.get()); q < 0) {
                        log_debug_errno(q, "Failed to remove device-mapper device %s, ignoring: %m", name.get());
                        return;
                }
                log_info("Detached device-mapper device %s.", name.get());
                changed = true;
        });
        return r < 0 ? r : changed;
}

int detach_loop_devices(void) {
        bool changed = false;
        int r = for_each_block_device("loop", [&](const char *sysname) {
                if (!loop_bound(sysname))
                        return;
                char node[STRLEN("/dev/") + NAME_MAX + 1];
                xsprintf(node, "/dev/%s", sysname);
                {
                        OwnedFd fd{open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
                        if (!fd || ioctl(fd.get(), LOOP_CLR_FD) < 0) {
                                log_debug_errno(errno, "Failed to detach loop device %s, ignoring: %m", node);
                                return;
                        }
                }
                // One still held open only detaches itself when the last holder lets go.
                if (loop_bound(sysname))
                        return;
                log_info("Detached loop device %s.", node);
                changed = true;
        });
        return r < 0 ? r : changed;
}

namespace {

// Every process left: SIGTERM and a while to end, then SIGKILL.
void kill_remaining(usec_t timeout) {
        log_info("Sending SIGTERM to remaining processes...");
        if (broadcast_signal(SIGTERM, /* wait_for_exit= */ true, /* send_sighup= */ true, timeout) > 0)
                log_notice("Some processes did not end in time.");
        log_info("Sending SIGKILL to remaining processes...");
        (void) broadcast_signal(SIGKILL, /* wait_for_exit= */ true, /* send_sighup= */ false, timeout);
}

// Whether a step of the tear-down asks for another round: it changed something, or memory ran out before
// it could see what there is.
bool another_round(int r) {
        return r > 0 || r == -ENOMEM;
}

void tear_down_storage() {
        for (unsigned round = 0; round < kMaxRounds; round++) {
                bool again = false;
                again |= another_round(swaps_off());
                again |= another_round(unmount_file_systems("/"));
                again |= another_round(detach_dm_devices());
                again |= another_round(detach_loop_devices());
                if (!again)
                        return;
        }
        log_warning("Storage still in use after %u rounds, going on.", kMaxRounds);
}

[[noreturn]] void reboot_for(ManagerObjective objective) {
        switch (objective) {
        case MANAGER_REBOOT:
                log_info("Rebooting.");
                (void) reboot_with_parameter(REBOOT_PARAM_FALLBACK);
                break;
        case MANAGER_KEXEC:
                if (kexec_loaded()) {
                        log_info("Rebooting with kexec.");
                        (void) reboot(RB_KEXEC);
                        log_warning_errno(errno, "Failed to execute the kexec kernel, rebooting: %m");
                } else
                        log_warning("No kexec kernel loaded, rebooting.");
                (void) reboot(RB_AUTOBOOT);
                break;
        case MANAGER_HALT:
                log_info("Halting system.");
                (void) reboot(RB_HALT_SYSTEM);
                break;
        default:
                log_info("Powering off.");
                (void) reboot(RB_POWER_OFF);
                break;
        }
        log_emergency_errno(errno, "Failed to end the system: %m");
        freeze();
}

} // namespace

void end_system(const Ending &e) {
        if (getpid_cached() != 1)
                exit(e.exit_code);
        bool container = detect_container() > 0;
        // PID 1 of a container hands its exit code to the container manager.
        if (e.objective == MANAGER_EXIT && container)
                exit(e.exit_code);

        // A hang from here on resets the machine, if a watchdog is asked for the way down.
        if (IN_SET(e.objective, MANAGER_REBOOT, MANAGER_KEXEC) && e.watchdog > 0 && e.watchdog != USEC_INFINITY) {
                if (int r = watchdog_setup(e.watchdog); r < 0 && r != -ENOENT)
                        log_warning_errno(r, "Failed to arm the watchdog for the reboot, ignoring: %m");
        } else
                watchdog_close(/* disarm= */ true);

        // Bounded even when the units' stops are not.
        kill_remaining(e.stop_timeout == USEC_INFINITY ? kDefaultStopTimeout : e.stop_timeout);
        sync();
        // The container manager owns the storage; the host's is ours to put away.
        if (!container) {
                tear_down_storage();
                (void) remount_read_only("/");
                sync();
        }
        reboot_for(e.objective);
}

} // namespace init

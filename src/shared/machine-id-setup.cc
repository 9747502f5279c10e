// Setting up the machine ID at boot, transiently where /etc is read-only, and committing it later.
#include "machine-id-setup.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "alloc-util.h"
#include "chase.h"
#include "creds-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "io-util.h"
#include "id128-util.h"
#include "initrd-util.h"
#include "log.h"
#include "mkdir.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "namespace-util.h"
#include "path-util.h"
#include "process-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "sync-util.h"
#include "virt.h"
#include "vexmora/vx-daemon.h"

namespace {

// root with its trailing slashes dropped, then suffix; the host's path for an empty root. NULL on exhausted
// memory.
OwnedStr root_path(const char *root, const char *suffix) {
        OwnedStr r{strjoin(strempty(root), suffix)};
        if (!r)
                return r;
        size_t n = strlen(strempty(root));
        while (n > 0 && root[n - 1] == '/')
                n--;
        memmove(r.get() + n, r.get() + strlen(strempty(root)), strlen(suffix) + 1);
        return r;
}

bool is_host(const char *root) {
        return empty_or_root(root);
}

void acquire_from_credential(bool *firmware, vx_id128_t *ret, bool *found) {
        OwnedStr data;
        size_t size = 0;
        int r = read_credential_with_decryption("system.machine_id", reinterpret_cast<void **>(data.put()), &size);
        if (r < 0) {
                log_warning_errno(r, "Failed to read system.machine_id credential, ignoring: %m");
                return;
        }
        if (r == 0)
                return;

        OwnedStr s{strndup(data.get(), size)};
        if (!s) {
                log_oom_debug();
                return;
        }
        delete_trailing_chars(s.get(), WHITESPACE);
        if (streq(s.get(), "firmware")) {
                *firmware = true;
                return;
        }
        vx_id128_t id;
        r = vx_id128_from_string(s.get(), &id);
        if (r < 0) {
                log_warning_errno(r, "Failed to parse system.machine_id credential, ignoring: %m");
                return;
        }
        log_info("Initializing machine ID from credential.");
        if (vx_id128_is_null(id)) {
                *firmware = true;
                return;
        }
        *ret = id;
        *found = true;
}

int acquire_machine_id(const char *root, bool firmware, vx_id128_t *ret, bool *ret_reused) {
        bool host = is_host(root) && running_in_chroot() <= 0;
        vx_id128_t id;

        if (host && id128_read_at(AT_FDCWD, "/run/machine-id", ID128_FORMAT_PLAIN, &id) >= 0) {
                log_info("Reusing machine ID stored in /run/machine-id.");
                *ret = id;
                *ret_reused = true;
                return 0;
        }
        *ret_reused = false;

        int fd = chase_and_open("/var/lib/dbus/machine-id", root,
                                CHASE_PREFIX_ROOT | CHASE_NOFOLLOW_LAST | CHASE_MUST_BE_REGULAR,
                                O_RDONLY | O_CLOEXEC | O_NOCTTY, nullptr);
        if (fd >= 0) {
                OwnedFd dbus{fd};
                if (id128_read_fd(dbus.get(), ID128_FORMAT_PLAIN | ID128_FORBID_NULL, &id) >= 0) {
                        log_info("Initializing machine ID from D-Bus machine ID.");
                        *ret = id;
                        return 0;
                }
        }

        if (host) {
                bool found = false;
                acquire_from_credential(&firmware, &id, &found);
                if (found) {
                        *ret = id;
                        return 0;
                }

                if (detect_container() > 0) {
                        OwnedStr e;
                        if (getenv_for_pid(1, "container_uuid", e.put()) > 0 &&
                            vx_id128_from_string(e.get(), &id) >= 0) {
                                log_info("Initializing machine ID from container UUID.");
                                *ret = id;
                                return 0;
                        }
                } else if (IN_SET(detect_vm(), VIRTUALIZATION_KVM, VIRTUALIZATION_AMAZON, VIRTUALIZATION_QEMU,
                                  VIRTUALIZATION_XEN) ||
                           firmware) {
                        if (id128_get_product(&id) >= 0) {
                                log_info("Initializing machine ID from SMBIOS/DMI UUID.");
                                *ret = id;
                                return 0;
                        }
                }
        }

        if (int r = vx_id128_randomize(&id); r < 0)
                return log_error_errno(r, "Failed to generate randomized machine ID: %m");
        log_info("Initializing machine ID from random generator.");
        *ret = id;
        return 0;
}

// Opens the ID file read-write, else read-only; the umask is 0 for the creation.
int open_machine_id(const char *etc, bool *ret_writable) {
        mode_t old_umask = umask(0);
        ScopeGuard restore_umask{[old_umask] { umask(old_umask); }};

        (void) mkdirat_parents(AT_FDCWD, etc, 0755);
        int fd = open(etc, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0444);
        if (fd >= 0) {
                *ret_writable = true;
                return fd;
        }
        int first = errno;
        fd = open(etc, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
                *ret_writable = false;
                return fd;
        }
        if (first == EROFS && errno == ENOENT)
                return log_error_errno(SYNTHETIC_ERRNO(ENOENT),
                                       "System cannot boot: Missing /etc/machine-id and /etc is mounted read-only.\n"
                                       "Booting up is supported only when:\n"
                                       "1) /etc/machine-id exists and is populated.\n"
                                       "2) /etc/machine-id exists and is empty.\n"
                                       "3) /etc/machine-id is missing and /etc is writable.\n");
        return log_error_errno(errno, "Cannot open %s: %m", etc);
}

// Writes the ID to the /run copy (unless it came from there) and mounts it read-only over the /etc file.
int install_transient(const char *etc, const char *root, vx_id128_t id, bool reused, bool force_transient) {
        OwnedStr run = root_path(root, "/run/machine-id");
        if (!run)
                return log_oom();
        if (!reused) {
                mode_t old_umask = umask(0022);
                int r = id128_write_at(AT_FDCWD, run.get(), ID128_FORMAT_PLAIN, id);
                umask(old_umask);
                if (r < 0) {
                        (void) unlink(run.get());
                        return log_error_errno(r, "Cannot write %s: %m", run.get());
                }
        }

        if (int r = mount_verbose_full(LOG_ERR, run.get(), etc, nullptr, MS_BIND, nullptr, true); r < 0) {
                (void) unlink(run.get());
                return r;
        }
        log_full(force_transient ? LOG_DEBUG : LOG_INFO, "Installed transient %s file.", etc);
        return mount_verbose_full(LOG_WARNING, nullptr, etc, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr, true);
}

} // namespace

int machine_id_setup(const char *root, vx_id128_t machine_id, unsigned flags, vx_id128_t *ret) {
        bool force_transient = flags & MACHINE_ID_SETUP_FORCE_TRANSIENT;
        bool force_firmware = flags & MACHINE_ID_SETUP_FORCE_FIRMWARE;
        OwnedStr etc_path = root_path(root, "/etc/machine-id");
        if (!etc_path)
                return log_oom();
        const char *etc = etc_path.get();

        bool writable;
        int fd = open_machine_id(etc, &writable);
        if (fd < 0)
                return fd;
        OwnedFd file{fd};

        vx_id128_t id = machine_id;
        bool reused = false, write = true;
        if (vx_id128_is_null(id) || force_firmware) {
                if (id128_read_fd(file.get(), ID128_FORMAT_PLAIN, &id) >= 0)
                        write = false;
                else if (int r = acquire_machine_id(root, force_firmware, &id, &reused); r < 0)
                        return r;
        }

        if (write) {
                bool transient = force_transient || !writable;
                if (writable) {
                        if (lseek(file.get(), 0, SEEK_SET) < 0)
                                return log_error_errno(errno, "Failed to seek %s: %m", etc);
                        if (ftruncate(file.get(), 0) < 0)
                                return log_error_errno(errno, "Failed to truncate %s: %m", etc);
                        if (!force_transient) {
                                if (int r = id128_write_fd(file.get(), ID128_FORMAT_PLAIN | ID128_SYNC_AFTER_WRITE, id);
                                    r < 0)
                                        return log_error_errno(r, "Failed to write %s: %m", etc);
                        } else {
                                if (int r = loop_write(file.get(), "uninitialized\n", SIZE_MAX); r < 0)
                                        return log_error_errno(r, "Failed to write uninitialized %s: %m", etc);
                                if (int r = fsync_full(file.get()); r < 0)
                                        return log_error_errno(r, "Failed to sync %s: %m", etc);
                        }
                }
                if (transient) {
                        file.reset();
                        if (int r = install_transient(etc, root, id, reused, force_transient); r < 0)
                                return r;
                }
        }

        if (!in_initrd()) {
                char s[VX_ID128_STRING_MAX];
                (void) vx_notifyf(false, "X_VEXMORA_MACHINE_ID=%s", vx_id128_to_string(id, s));
        }
        if (ret)
                *ret = id;
        return 0;
}

int machine_id_commit(const char *root) {
        for (const char *d : {"/etc/", "/var/"}) {
                OwnedStr p = root_path(root, d);
                if (!p)
                        return log_oom();
                if (int r = syncfs_path(AT_FDCWD, p.get()); r < 0)
                        return log_error_errno(r, "Cannot sync %s: %m", p.get());
        }
        sync();

        OwnedStr etc_path = root_path(root, "/etc/machine-id");
        if (!etc_path)
                return log_oom();
        const char *etc = etc_path.get();
        int r = path_is_mount_point_full(etc, nullptr, 0);
        if (r < 0)
                return log_error_errno(r, "Failed to determine whether %s is a mount point: %m", etc);
        if (r == 0) {
                log_debug("%s is not a mount point. Nothing to do.", etc);
                return 0;
        }

        vx_id128_t id;
        {
                OwnedFd fd{open(etc, O_RDONLY | O_CLOEXEC | O_NOCTTY)};
                if (!fd)
                        return log_error_errno(errno, "Cannot open %s: %m", etc);
                r = fd_is_temporary_fs(fd.get());
                if (r < 0)
                        return log_error_errno(r, "Failed to determine whether %s is on a temporary file system: %m",
                                               etc);
                if (r == 0)
                        return log_error_errno(SYNTHETIC_ERRNO(EROFS), "%s is not on a temporary file system.", etc);
                if (r = id128_read_fd(fd.get(), ID128_FORMAT_PLAIN, &id); r < 0)
                        return log_error_errno(r, "We didn't find a valid machine ID in %s: %m", etc);
        }

        int mntns_fd = -EBADF;
        if (r = namespace_open(0, nullptr, &mntns_fd, nullptr, nullptr, nullptr); r < 0)
                return log_error_errno(r, "Can't fetch current mount namespace: %m");
        OwnedFd initial_ns{mntns_fd};

        if (r = detach_mount_namespace(); r < 0)
                return log_error_errno(r, "Failed to set up new mount namespace: %m");

        // A failure below must not leave the caller in the private namespace, away from every later mount.
        ScopeGuard back{[&initial_ns] { (void) setns(initial_ns.get(), CLONE_NEWNS); }};

        // Only in the private namespace does the real file show: the mount stays for everyone else meanwhile.
        if (r = umount_verbose(LOG_ERR, etc, 0); r < 0)
                return r;
        if (r = id128_write_at(AT_FDCWD, etc, ID128_FORMAT_PLAIN | ID128_SYNC_AFTER_WRITE, id); r < 0)
                return log_error_errno(r, "Cannot write %s. This is mandatory to get a persistent machine ID: %m", etc);

        back.disarm();
        if (r = namespace_enter(-EBADF, initial_ns.get(), -EBADF, -EBADF, -EBADF); r < 0)
                return log_warning_errno(r,
                                         "Failed to switch back to initial mount namespace: %m.\n"
                                         "We'll keep transient %s file until next reboot.",
                                         etc);

        if (umount2(etc, MNT_DETACH) < 0)
                return log_warning_errno(errno,
                                         "Failed to unmount transient %s file: %m.\n"
                                         "We keep that mount until next reboot.",
                                         etc);
        return 0;
}

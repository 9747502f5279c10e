// What an image carries (host name, machine ID, release data, an init system), read in a child that mounts
// the image in a mount namespace of its own.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "chase.h"
#include "copy.h"
#include "dissect-image.h"
#include "env-file.h"
#include "fd-util.h"
#include "fileio.h"
#include "hostname-setup.h"
#include "io-util.h"
#include "log.h"
#include "mkdir.h"
#include "namespace-util.h"
#include "os-util.h"
#include "process-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"

namespace {

// Reads descriptive files from an image without mounting it in the caller's own mount namespace. A
// forked child mounts the image read-only and sends each item through a pipe of its own, while the
// parent reads the pipes in the same order, parses them and reaps the child. A separate pipe
// carries the child's errno. The parent stores results in the image only after the child has
// succeeded, so a failure leaves the earlier values in place.
constexpr const char *kDissectRoot = "/run/vexmora/dissect-root";

// Anything larger is no metadata: the child skips it, so that a crafted image can't make the parent
// (often privileged) read without end.
constexpr uint64_t kMaxItemSize = 4 * 1024 * 1024;

// The values index the pipes and kItems, and give the order in which child and parent go through
// them, so the table has to be kept in the same order.
enum MetadataItem {
        META_HOSTNAME,
        META_MACHINE_ID,
        META_MACHINE_INFO,
        META_OS_RELEASE,
        META_INITRD_RELEASE,
        META_LAYERPACK_RELEASE,
        META_ETCPACK_RELEASE,
        META_HAS_INIT_SYSTEM,
        _META_MAX,
};

// Unused places in paths are null and end the search; the entries without paths are found through
// the image's name instead.
struct ItemSource {
        const char *name;
        const char *paths[3]; // tried in order below the mounted image
};

constexpr ItemSource kItems[_META_MAX] = {
        {"hostname", {"/etc/hostname"}},
        {"machine-id", {"/etc/machine-id"}},
        {"machine-info", {"/etc/machine-info"}},
        {"os-release", {"/etc/os-release", "/usr/lib/os-release"}},
        {"initrd-release", {"/etc/initrd-release", "/usr/lib/initrd-release"}},
        {"layerpack-release", {}},
        {"etcpack-release", {}},
        {"has-init-system", {"/usr/lib/vexmora/vexmora", "/lib/vexmora/vexmora", "/sbin/init"}},
};

// Child: one item's file into its pipe, unless it is too large to be metadata or no regular file (a FIFO or
// a device would have the child, and its caller, wait or read without end).
int send_file(int fd, int pipe_fd, const char *what) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (!S_ISREG(st.st_mode)) {
                log_debug("%s file of image is not a regular file, skipping.", what);
                return 0;
        }
        // The size is checked up front so that a large file is left out entirely, not cut off; the
        // limit on the copy below still holds if the file grows meanwhile.
        if (static_cast<uint64_t>(st.st_size) > kMaxItemSize) {
                log_debug("%s file of image is larger than 4 MiB, skipping.", what);
                return 0;
        }
        int r = copy_bytes_full(fd, pipe_fd, kMaxItemSize, static_cast<CopyFlags>(0), nullptr, nullptr, nullptr,
                                nullptr);
        return r < 0 ? r : 0;
}

int send_item(const DissectedImage *m, const char *where, MetadataItem k, int pipe_fd) {
        const ItemSource &item = kItems[k];

        if (k == META_HAS_INIT_SYSTEM) {
                uint8_t found = 0;
                // Goes through all three places without a null check, so this item has to fill
                // each of them.
                for (const char *p : item.paths) {
                        int r = chase(p, where, CHASE_PREFIX_ROOT, nullptr, nullptr);
                        if (r >= 0) {
                                found = 1;
                                break;
                        }
                        if (r != -ENOENT)
                                log_debug_errno(r, "Failed to resolve %s, ignoring: %m", p);
                }
                // One byte is sent whether or not an init system was found, so the parent can tell
                // "none" (0) from a child that never got this far (end of file).
                return loop_write_full(pipe_fd, &found, sizeof(found), USEC_INFINITY);
        }

        OwnedFd fd;
        int r = -ENOENT;
        if (k == META_LAYERPACK_RELEASE || k == META_ETCPACK_RELEASE) {
                // Without a name there is no release file to look for; the pipe is closed empty
                // and the parent sees an item without data.
                if (!m->image_name)
                        return 0;
                r = open_extension_release(where, k == META_LAYERPACK_RELEASE ? IMAGE_LAYERPACK : IMAGE_ETCPACK,
                                           m->image_name, false, nullptr, fd.put());
        } else
                for (const char *p : item.paths) {
                        if (!p)
                                break;
                        // Non-blocking, or opening a FIFO would wait for a writer.
                        r = chase_and_open(p, where, CHASE_PREFIX_ROOT, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                                           nullptr);
                        if (r >= 0) {
                                fd.reset(r);
                                break;
                        }
                }
        if (r < 0) {
                log_debug_errno(r, "Failed to read %s file of image, ignoring: %m",
                                item.paths[0] ? item.paths[0] : item.name);
                // A file that is absent or can't be opened isn't a failure of the whole run.
                // Errors while copying are, as send_file() returns them to run_child().
                return 0;
        }
        return send_file(fd.get(), pipe_fd, item.name);
}

// Never returns: each path ends in report_errno_and_exit(). The mount is made after the namespace
// is detached, so it isn't left behind in the caller's namespace.
_noreturn_ void run_child(DissectedImage *m, int userns_fd, DissectImageFlags extra_flags, const char *where,
                          OwnedFd (&rd)[_META_MAX], OwnedFd (&wr)[_META_MAX], OwnedFd &error_rd, int error_fd) {
        error_rd.reset();

        int r = userns_fd < 0 ? detach_mount_namespace_harder(0, 0) : detach_mount_namespace_userns(userns_fd);
        if (r < 0) {
                log_debug_errno(r, "Failed to detach mount namespace: %m");
                report_errno_and_exit(error_fd, r);
        }

        r = dissected_image_mount(m, where, UID_INVALID, UID_INVALID, -EBADF,
                                  extra_flags | DISSECT_IMAGE_RO | DISSECT_IMAGE_ONLY_ROOT_AND_USR |
                                          DISSECT_IMAGE_USR_WITHOUT_ROOT);
        if (r < 0) {
                log_debug_errno(r, "Failed to mount dissected image: %m");
                report_errno_and_exit(error_fd, r);
        }

        for (int k = 0; k < _META_MAX; k++) {
                // With its own copy of the read end closed, the child's write fails instead of
                // blocking forever if the parent is gone.
                rd[k].reset();
                if (r = send_item(m, where, static_cast<MetadataItem>(k), wr[k].get()); r < 0)
                        report_errno_and_exit(error_fd, r);
                // Closing the write end is what ends the item for the parent, which reads until
                // end of file before it turns to the next pipe.
                wr[k].reset();
        }
        report_errno_and_exit(error_fd, 0);
}

// Parent: what a parser left unread, so that the child never waits on a full pipe.
void drain(FILE *f) {
        char buf[4096];
        while (fread(buf, 1, sizeof(buf), f) > 0) {
        }
}

// Collects the results until the child's fate is known. The defaults mean unknown: null strings,
// an all-zero ID and -1 for the init system.
struct Metadata {
        OwnedStr hostname;
        vx_id128_t machine_id = {};
        OwnedStrv machine_info, os_release, initrd_release, layerpack_release, etcpack_release;
        int has_init_system = -1;
};

void parse_machine_id(FILE *f, vx_id128_t *ret) {
        OwnedStr line;
        int n = read_line_full(f, 1024 * 1024, static_cast<ReadLineFlags>(0), line.put());
        if (n < 0)
                log_debug_errno(n, "Failed to read /etc/machine-id of image: %m");
        else if (n == 33) {
                if (int r = vx_id128_from_string(line.get(), ret); r < 0)
                        log_debug_errno(r, "Image contains invalid /etc/machine-id: %s", line.get());
        } else if (n == 0)
                log_debug("/etc/machine-id file of image is empty.");
        else if (streq(line.get(), "uninitialized"))
                log_debug("/etc/machine-id file of image is uninitialized (likely aborted first boot).");
        else
                log_debug("/etc/machine-id file of image has unexpected length %i.", n);
}

// what: how the failure message names the item. The pairs parser wants a stream it can seek in.
void parse_pairs(FILE *f, const char *name, const char *what, OwnedStrv &ret) {
        OwnedStr data;
        size_t size = 0;
        int r = read_full_stream_full(f, name, UINT64_MAX, kMaxItemSize, READ_FULL_FILE_FAIL_WHEN_LARGER, data.put(),
                                      &size);
        // An empty stream, which is also how a missing file arrives, skips the parser and leaves
        // ret null without an error.
        if (r >= 0 && size > 0) {
                OwnedFile m{fmemopen(data.get(), size, "r")};
                r = m ? load_env_file_pairs(m.get(), name, ret.put()) : -errno;
        }
        if (r < 0)
                log_debug_errno(r, "Failed to read %s of image: %m", what);
}

void parse_item(MetadataItem k, FILE *f, Metadata &md) {
        switch (k) {
        case META_HOSTNAME:
                if (int r = read_etc_hostname_stream(f, md.hostname.put()); r < 0 && r != -ENOENT)
                        log_debug_errno(r, "Failed to read /etc/hostname of image: %m");
                break;
        case META_MACHINE_ID:
                parse_machine_id(f, &md.machine_id);
                break;
        case META_MACHINE_INFO:
                parse_pairs(f, "machine-info", "/etc/machine-info", md.machine_info);
                break;
        case META_OS_RELEASE:
                parse_pairs(f, "os-release", "OS release file", md.os_release);
                break;
        case META_INITRD_RELEASE:
                parse_pairs(f, "initrd-release", "initrd release file", md.initrd_release);
                break;
        case META_LAYERPACK_RELEASE:
                parse_pairs(f, "layerpack-release", "layerpack release file", md.layerpack_release);
                break;
        case META_ETCPACK_RELEASE:
                parse_pairs(f, "etcpack-release", "etcpack release file", md.etcpack_release);
                break;
        case META_HAS_INIT_SYSTEM: {
                // The byte is a boolean; end of file instead of it leaves has_init_system at -1.
                int c = fgetc(f);
                if (c == EOF)
                        log_debug_errno(ferror(f) ? (errno > 0 ? -errno : -EIO) : -EIO,
                                        "Failed to read has-init-system boolean: %m");
                else
                        md.has_init_system = c != 0;
                break;
        }
        case _META_MAX:
                break;
        }
}

// Moves the list into the image and frees the old one. A null value is moved as well, so an item
// the image lacks clears what was stored before.
void replace_strv(char **&field, OwnedStrv &value) {
        strv_free(field);
        field = value.release();
}

void store_item(DissectedImage *m, MetadataItem k, Metadata &md) {
        switch (k) {
        case META_HOSTNAME:
                free(m->hostname);
                m->hostname = md.hostname.release();
                break;
        case META_MACHINE_ID:
                m->machine_id = md.machine_id;
                break;
        case META_MACHINE_INFO:
                replace_strv(m->machine_info, md.machine_info);
                break;
        case META_OS_RELEASE:
                replace_strv(m->os_release, md.os_release);
                break;
        case META_INITRD_RELEASE:
                replace_strv(m->initrd_release, md.initrd_release);
                break;
        case META_LAYERPACK_RELEASE:
                replace_strv(m->layerpack_release, md.layerpack_release);
                break;
        case META_ETCPACK_RELEASE:
                replace_strv(m->etcpack_release, md.etcpack_release);
                break;
        case META_HAS_INIT_SYSTEM:
                m->has_init_system = md.has_init_system;
                break;
        case _META_MAX:
                break;
        }
}

} // namespace

// Runs the same parse, drain and store steps on a stream the caller supplies, without a child.
// Content that can't be parsed is logged and still returns 0, with the field reset to its default.
int dissected_image_read_metadata_item(unsigned item, FILE *f, DissectedImage *image) {
        assert_return(f && image, -EINVAL);
        if (item >= _META_MAX)
                return -EINVAL;
        Metadata md;
        parse_item(static_cast<MetadataItem>(item), f, md);
        drain(f);
        store_item(image, static_cast<MetadataItem>(item), md);
        return 0;
}

// The directory is merely a place to mount on, so one that exists already is fine. Since each
// child mounts there in a namespace of its own, several processes can use it at once. ret may be
// null if only its creation is wanted.
int get_common_dissect_directory(char **ret) {
        if (int r = mkdirat_parents(AT_FDCWD, kDissectRoot, 0755); r < 0)
                return log_debug_errno(r, "Failed to create parent dirs of mount point '%s': %m", kDissectRoot);
        if (mkdir(kDissectRoot, 0000) < 0 && errno != EEXIST)
                return log_debug_errno(errno, "Failed to create mount point '%s': %m", kDissectRoot);
        if (ret) {
                char *s = strdup(kDissectRoot);
                if (!s)
                        return -ENOMEM;
                *ret = s;
        }
        return 0;
}

int dissected_image_acquire_metadata(DissectedImage *m, int userns_fd, DissectImageFlags extra_flags) {
        assert_return(m, -EINVAL);

        sigset_t chld, saved;
        assert_se(sigemptyset(&chld) == 0 && sigaddset(&chld, SIGCHLD) == 0);
        // SIGCHLD stays blocked until the child has been waited for. The guard restoring the mask
        // is declared before the one that kills the child, so on an early return the child is
        // reaped first.
        assert_se(sigprocmask(SIG_BLOCK, &chld, &saved) == 0);
        ScopeGuard restore_mask{[&] { assert_se(sigprocmask(SIG_SETMASK, &saved, nullptr) == 0); }};

        OwnedFd rd[_META_MAX], wr[_META_MAX];
        for (int k = 0; k < _META_MAX; k++) {
                int p[2];
                if (pipe2(p, O_CLOEXEC) < 0)
                        return -errno;
                rd[k].reset(p[0]);
                wr[k].reset(p[1]);
        }

        OwnedStr where;
        if (int r = get_common_dissect_directory(where.put()); r < 0)
                return r;
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                return -errno;
        OwnedFd error_rd{p[0]}, error_wr{p[1]};

        pid_t pid = 0;
        ScopeGuard kill_child{[&] { sigkill_waitp(&pid); }};
        int r = safe_fork_full("(vx-dissect)", nullptr, nullptr, 0, FORK_RESET_SIGNALS | FORK_DEATHSIG_SIGTERM, &pid);
        if (r < 0)
                return r;
        if (r == 0)
                run_child(m, userns_fd, extra_flags, where.get(), rd, wr, error_rd, error_wr.get());

        // The parent's copy must go, or the read at the end would wait for an end of file that
        // can't come.
        error_wr.reset();
        Metadata md;
        for (int k = 0; k < _META_MAX; k++) {
                // Closed for the same reason before this pipe is read. Following the child's order
                // matters too: an item larger than the pipe's buffer blocks the child until the
                // parent gets to it.
                wr[k].reset();
                OwnedFile f{take_fdopen(rd[k], "r")};
                if (!f)
                        return -errno;
                parse_item(static_cast<MetadataItem>(k), f.get(), md);
                drain(f.get());
        }

        int status = wait_for_terminate_and_check("(vx-dissect)", pid, static_cast<WaitFlags>(0));
        if (status < 0)
                return status;
        // The child has been reaped and its number may be reused, so the guard must not signal it
        // any more.
        pid = 0;

        int e;
        // Read after the wait without risk of a deadlock, since a single int fits into the pipe's
        // buffer. End of file means that no error was reported; a full int is the child's errno,
        // and a partial one gives -EIO.
        ssize_t n = read(error_rd.get(), &e, sizeof(e));
        if (n < 0)
                return -errno;
        if (n == static_cast<ssize_t>(sizeof(e)))
                return e < 0 ? e : -EIO;
        if (n != 0)
                return -EIO;
        // Checked after the pipe because a reported errno says more than an exit status; this
        // catches a child that failed without reporting.
        if (status != 0)
                return -EPROTO;

        for (int k = 0; k < _META_MAX; k++)
                store_item(m, static_cast<MetadataItem>(k), md);
        return 0;
}

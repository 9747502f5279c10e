// The host secret that binds credentials to this machine: a root-only file made once, checked on every read.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "blockdev-util.h"
#include "chattr-util.h"
#include "creds-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "io-util.h"
#include "log.h"
#include "memory-util.h"
#include "mkdir.h"
#include "path-util.h"
#include "random-util.h"
#include "stat-util.h"
#include "tmpfile-util.h"

namespace {

// Finds or creates a file holding a 16-byte machine ID followed by random bytes, and hands callers
// a copy of those bytes. get_credential_host_secret() locates the file, opens it relative to its
// directory, verifies it and compares the stored ID with this machine's. When the file is missing,
// or bound to another ID, and the caller allows generation, make_credential_host_secret() writes a
// complete temporary file and links it into place. Processes may race here, so the lookup runs in
// a bounded loop that starts over whenever the file appears or vanishes underneath it.
constexpr size_t SECRET_SIZE = 4096;
// Checked before the buffer is allocated, so a huge file can't force a huge allocation. It is
// looser than SECRET_SIZE because that tighter limit applies only once the machine ID matches; a
// larger file with a foreign ID can still reach the replacement step.
constexpr off_t SECRET_FILE_SIZE_MAX = 16 * 1024 * 1024;
// Binds the secret file to the machine ID; changing it orphans every host-bound credential.
constexpr vx_id128_t CREDENTIAL_SECRET_APP_ID = {
        .bytes = {0x52, 0xf7, 0x14, 0xfc, 0xa7, 0xe1, 0x41, 0x6f, 0xa9, 0x3c, 0x68, 0x4b, 0xa2, 0x05, 0x8d, 0x5e}};
constexpr unsigned SECRET_CHATTR_FLAGS = FS_SECRM_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOCOW_FL;

// The on-disk layout, written as one raw block. The reader doesn't use this type: it compares the
// first 16 bytes with the machine ID and takes the rest as the secret, so reordering or adding
// fields breaks existing files.
struct SecretRecord {
        vx_id128_t machine_id;
        uint8_t data[SECRET_SIZE];
};
// Rules out padding: the struct goes to disk as it lies in memory, and the reader expects the
// secret to start right at byte 16, for a total of 4112 bytes.
static_assert(sizeof(SecretRecord) == 16 + SECRET_SIZE);

// Splits the location into directory and file name, since the caller opens the directory once and
// reaches the file through it. *ret_dirname borrows from dirname and is valid only as long as that
// buffer keeps its string.
int secret_location(const char **ret_dirname, OwnedStr &dirname, OwnedStr &filename) {
        const char *e = secure_getenv("VEXMORA_CREDENTIAL_SECRET");
        if (!e) {
                dirname.reset(strdup("/var/lib/vexmora"));
                filename.reset(strdup("credential.secret"));
                // Both copies are checked together; whichever one succeeded stays with the
                // caller's buffer, which releases it.
                if (!dirname || !filename)
                        return -ENOMEM;
        } else {
                // An override such as "/srv/keys/host" gives "/srv/keys" and "host". A relative
                // path is refused because it would depend on the current directory.
                if (!path_is_absolute(e) || !path_is_normalized(e))
                        return -EINVAL;
                if (int r = path_extract_directory(e, dirname.put()); r < 0)
                        return r;
                if (int r = path_extract_filename(e, filename.put()); r < 0)
                        return r;
        }
        *ret_dirname = dirname.get();
        return 0;
}

// Returns null only when out of memory, and then leaves *ret as it was. On success the caller owns
// the new buffer.
struct iovec *copy_secret(const void *p, size_t n, struct iovec *ret) {
        // malloc(0) may return null, which would look like a failed allocation, so an empty input
        // still asks for one byte.
        void *copy = malloc(n ? n : 1);
        if (!copy)
                return nullptr;
        memcpy(copy, p, n);
        *ret = {copy, n};
        return ret;
}

} // namespace

// Purely advisory: it returns nothing, and a failed check only produces a debug message, so
// neither creating nor reading the secret ever fails because of it.
void warn_not_encrypted(int fd, CredentialSecretFlags flags, const char *dirname, const char *filename) {
        if (!(flags & CREDENTIAL_SECRET_WARN_NOT_ENCRYPTED))
                return;
        int r = fd_is_encrypted(fd);
        if (r < 0)
                log_debug_errno(r, "Failed to determine if credential secret file '%s/%s' is encrypted.", dirname,
                                filename);
        else if (r == 0)
                log_warning("Credential secret file '%s/%s' is not located on encrypted media, using anyway.", dirname,
                            filename);
}

// Everything happens on a temporary file until the final link, so no other process can open a
// half-written secret under fn. Losing a race for the name shows up as -EEXIST, which the caller
// takes as a cue to reread. ret may be null when only the file is wanted.
int make_credential_host_secret(int dfd, vx_id128_t machine_id, CredentialSecretFlags flags, const char *dirname,
                                const char *fn, struct iovec *ret) {
        assert_se(dfd >= 0 && fn);

        // Set only if the temporary file has a name of its own; the cleanup guard and the link
        // step both depend on whether it is null.
        OwnedStr t;
        int tfd = open_tmpfile_linkable_at(dfd, fn, O_WRONLY | O_CLOEXEC, t.put());
        if (tfd < 0)
                return log_debug_errno(tfd, "Failed to create temporary file for credential host secret: %m");
        OwnedFd fd{tfd};
        // Covers every early return below, including a failed link. ENOENT is ignored since a name
        // that is already gone needs no removal.
        ScopeGuard remove_named([&] {
                if (t && unlinkat(dfd, t.get(), 0) < 0 && errno != ENOENT)
                        log_debug_errno(errno, "Failed to remove temporary credential key: %m");
        });

        // Done while the file is still empty, because the no-copy-on-write attribute is only
        // dependable on files without data. File systems differ in which attributes they support,
        // so failure doesn't stop the creation.
        if (int r = chattr_full(fd.get(), nullptr, SECRET_CHATTR_FLAGS, SECRET_CHATTR_FLAGS, nullptr, nullptr,
                                CHATTR_FALLBACK_PER_BIT);
            r < 0)
                log_debug_errno(r, "Failed to set file attributes for secrets file, ignoring: %m");

        OwnedSecret<SecretRecord> rec{static_cast<SecretRecord *>(malloc(sizeof(SecretRecord)))};
        if (!rec)
                return -ENOMEM;
        rec->machine_id = machine_id;
        if (int r = crypto_random_bytes(rec->data, sizeof(rec->data)); r < 0)
                return r;

        if (int r = loop_write_full(fd.get(), rec.get(), sizeof(SecretRecord), USEC_INFINITY); r < 0)
                return r;
        // The descriptor is already open for writing, so dropping write permission doesn't affect
        // it. The mode has to be exact before the file gets its name, as the reader refuses
        // anything but 0400.
        if (fchmod(fd.get(), 0400) < 0)
                return -errno;
        // Flushes the content before the name exists, so a crash can't leave fn pointing at a
        // secret that never reached the disk.
        if (fsync(fd.get()) < 0)
                return -errno;

        warn_not_encrypted(fd.get(), flags, dirname, fn);

        if (int r = link_tmpfile_at(fd.get(), dfd, t.get(), fn, LINK_TMPFILE_FSYNC); r < 0)
                return log_debug_errno(r, "Failed to link host key into place: %m");
        t.reset(); // linked: nothing to remove

        // The file is already in place here. If this copy fails the caller gets -ENOMEM, but the
        // secret stays and a later call reads it.
        if (ret && !copy_secret(rec->data, sizeof(rec->data), ret))
                return -ENOMEM;
        return 0;
}

// Each pass of the loop ends in success, a final error, or a restart after the file changed hands.
// ret is filled only on success.
int get_credential_host_secret(CredentialSecretFlags flags, struct iovec *ret) {
        vx_id128_t machine_id;
        // Derived from the machine ID and the application ID above, so the raw machine ID is not
        // what ends up in the file.
        if (int r = vx_id128_get_machine_app_specific(CREDENTIAL_SECRET_APP_ID, &machine_id); r < 0)
                return r;

        OwnedStr dirname_buf, fn_buf;
        const char *dirname;
        if (int r = secret_location(&dirname, dirname_buf, fn_buf); r < 0)
                return r;
        const char *fn = fn_buf.get();

        (void) mkdirat_parents(AT_FDCWD, dirname, 0755);
        // Also reports trouble from the ignored mkdirat_parents() call: if the parents could not
        // be made, this open fails.
        int dir_fd = open_mkdir_at_full(AT_FDCWD, dirname, O_CLOEXEC, {}, 0755);
        if (dir_fd < 0)
                return log_debug_errno(dir_fd, "Failed to create or open directory '%s': %m", dirname);
        OwnedFd dfd{dir_fd};

        // A secret on a temporary file system would be gone after a reboot, along with the means
        // to decrypt what was encrypted with it. Checked before anything is created.
        if (flags & CREDENTIAL_SECRET_FAIL_ON_TEMPORARY_FS) {
                int r = fd_is_temporary_fs(dfd.get());
                if (r < 0)
                        return log_debug_errno(r, "Failed to check directory '%s': %m", dirname);
                if (r > 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOMEDIUM),
                                               "Directory '%s' is on a temporary file system, refusing.", dirname);
        }

        // Three passes cover the usual sequence: one to find and unlink a foreign secret, one to
        // create the new one, and one to reread if another process was faster.
        for (unsigned attempt = 0; attempt < 3; attempt++) {
                // O_NOFOLLOW makes a symbolic link in the last component fail with ELOOP rather
                // than ENOENT, so it never leads to generating a secret.
                int secret_fd = openat(dfd.get(), fn, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
                if (secret_fd < 0) {
                        if (errno == ENOENT && (flags & CREDENTIAL_SECRET_GENERATE)) {
                                int r = make_credential_host_secret(dfd.get(), machine_id, flags, dirname, fn, ret);
                                if (r == -EEXIST) {
                                        log_debug_errno(r,
                                                        "Credential secret %s/%s appeared while we were creating it, "
                                                        "rereading.",
                                                        dirname, fn);
                                        continue;
                                }
                                if (r < 0)
                                        return log_debug_errno(r, "Failed to create credential secret %s/%s: %m",
                                                               dirname, fn);
                                return 0;
                        }
                        return log_debug_errno(errno, "Failed to open %s/%s: %m", dirname, fn);
                }
                OwnedFd fd{secret_fd};

                struct stat st;
                // The checks use the opened descriptor, not the path, so they describe the very
                // file that is read below even if the name is switched meanwhile.
                if (fstat(fd.get(), &st) < 0)
                        return log_debug_errno(errno, "Failed to stat %s/%s: %m", dirname, fn);
                if (int r = stat_verify_regular(&st); r < 0)
                        return log_debug_errno(r, "%s/%s is not a regular file: %m", dirname, fn);
                if (st.st_nlink == 0) // removed meanwhile
                        continue;
                // A second hard link would keep the secret reachable under another name after the
                // unlink below.
                if (st.st_nlink > 1)
                        return log_debug_errno(SYNTHETIC_ERRNO(EPERM), "%s/%s has too many links, refusing.", dirname,
                                               fn);
                if ((st.st_mode & 07777) != 0400)
                        return log_debug_errno(SYNTHETIC_ERRNO(EPERM), "%s/%s has permissive access mode, refusing.",
                                               dirname, fn);
                // Requires at least one byte after the ID: 16 bytes are refused, 17 pass this
                // check.
                if (st.st_size <= static_cast<off_t>(sizeof(vx_id128_t)))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "%s/%s is too small, refusing.", dirname, fn);
                if (st.st_size > SECRET_FILE_SIZE_MAX)
                        return log_debug_errno(SYNTHETIC_ERRNO(E2BIG), "%s/%s is too big, refusing.", dirname, fn);

                size_t size = st.st_size;
                OwnedSecret<uint8_t> buf{static_cast<uint8_t *>(malloc(size + 1))};
                if (!buf)
                        return -ENOMEM;
                // Asks for one byte more than fstat() reported, so a file that grew since then
                // returns size + 1 and is caught, just as a short read is.
                ssize_t n = read(fd.get(), buf.get(), size + 1);
                if (n < 0)
                        return log_debug_errno(errno, "Failed to read %s/%s: %m", dirname, fn);
                if (static_cast<size_t>(n) != size)
                        return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to read %s/%s.", dirname, fn);

                if (memcmp(buf.get(), &machine_id, sizeof(machine_id)) == 0) {
                        // A file written by make_credential_host_secret() gives 4112 - 16 = 4096,
                        // exactly the limit.
                        size_t secret_size = size - sizeof(machine_id);
                        if (secret_size > SECRET_SIZE)
                                return log_debug_errno(SYNTHETIC_ERRNO(E2BIG), "%s/%s is too big, refusing.", dirname,
                                                       fn);
                        warn_not_encrypted(fd.get(), flags, dirname, fn);
                        if (ret && !copy_secret(buf.get() + sizeof(machine_id), secret_size, ret))
                                return -ENOMEM;
                        return 0;
                }

                // Another machine's secret (a cloned image, or a machine ID changed). Only a caller that may
                // make a new one replaces it: a reader under a wrong machine ID, such as a container sharing
                // the directory, must not destroy the secret every other credential depends on.
                if (!(flags & CREDENTIAL_SECRET_GENERATE))
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOENT),
                                               "%s/%s is bound to another machine, not using it.", dirname, fn);

                // Serialises processes that all found the same foreign secret. The lock belongs to
                // this open file, not to the name, which is why the link count must be read again
                // once it is held.
                if (flock(fd.get(), LOCK_EX) < 0)
                        return log_debug_errno(errno, "Failed to flock %s/%s: %m", dirname, fn);
                if (fstat(fd.get(), &st) < 0)
                        return log_debug_errno(errno, "Failed to stat %s/%s: %m", dirname, fn);
                if (st.st_nlink == 0) // another process replaced it first
                        continue;
                if (st.st_nlink > 1)
                        return log_debug_errno(SYNTHETIC_ERRNO(EPERM), "%s/%s unexpectedly has too many links.",
                                               dirname, fn);
                // Falls through to the next pass, where the open is expected to fail with ENOENT
                // and lead to generation.
                if (unlinkat(dfd.get(), fn, 0) < 0)
                        return log_debug_errno(errno, "Failed to unlink %s/%s: %m", dirname, fn);
        }

        // Reached when each pass was used up by a concurrent change or by the replacement itself.
        return log_debug_errno(SYNTHETIC_ERRNO(EIO), "All attempts to create secret store in %s failed.", dirname);
}

// Image locks: lock files next to an image and, keyed by its inode, under /run.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "alloc-util.h"
#include "discover-image.h"
#include "env-util.h"
#include "log.h"
#include "mkdir.h"
#include "os-util.h"
#include "owned.h"
#include "path-util.h"
#include "string-util.h"

namespace {

// The lock files made here share this directory and are told apart by prefix: block- and inode-
// for what an image is, name- for what it is called.
constexpr const char *kLockDir = "/run/vexmora/podrun/locks";

// Only a value that getenv_bool() parses as false turns locking off. Unset gives -ENXIO and
// garbage another negative errno, and since both differ from 0 the result is true.
bool image_locking_enabled() {
        int r = getenv_bool("VEXMORA_PODRUN_LOCK");
        if (r < 0 && r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_PODRUN_LOCK, locking images: %m");
        return r != 0;
}

void make_lock_dirs() {
        (void) mkdir_p("/run/vexmora/podrun", 0755);
        (void) mkdir(kLockDir, 0700);
}

// The name of the global lock of what path is, NULL when it can't be looked at.
int global_lock_name(const char *path, char **ret) {
        struct stat st;
        // A failed stat isn't an error: the caller gets 0 with NULL and goes on with the local
        // lock alone. Since stat() follows links, and a device is keyed by its own number, several
        // paths to one object share one lock; device 8:1 gives block-8:1 whatever its node is
        // called.
        if (stat(path, &st) < 0) {
                *ret = nullptr;
                return 0;
        }

        char *s;
        int n;
        if (S_ISBLK(st.st_mode))
                n = asprintf(&s, "%s/block-%u:%u", kLockDir, major(st.st_rdev), minor(st.st_rdev));
        else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
                n = asprintf(&s, "%s/inode-%lu:%lu", kLockDir, static_cast<unsigned long>(st.st_dev),
                             static_cast<unsigned long>(st.st_ino));
        else
                return -ENOTTY;
        if (n < 0)
                return -ENOMEM;
        *ret = s;
        return 0;
}

} // namespace

int image_path_lock(const char *path, int operation, LockFile *ret_global, LockFile *ret_local) {
        assert_return(path, -EINVAL);
        assert_return(ret_local, -EINVAL);

        // LOCK_NB is only a modifier: LOCK_EX | LOCK_NB leaves LOCK_EX here. The full operation
        // still goes to both lock calls.
        int kind = operation & ~LOCK_NB;
        if (!path_is_absolute(path) || (kind != LOCK_SH && kind != LOCK_EX))
                return -EINVAL;

        auto no_locks = [&] {
                *ret_local = LOCK_FILE_INIT;
                if (ret_global)
                        *ret_global = LOCK_FILE_INIT;
                return 0;
        };
        if (!image_locking_enabled())
                return no_locks();
        // The running system can't be taken from under itself.
        if (path_equal(path, "/"))
                return kind == LOCK_EX ? -EBUSY : no_locks();

        OwnedStr global_path;
        if (ret_global)
                if (int r = global_lock_name(path, global_path.put()); r < 0)
                        return r;

        LockFile local = LOCK_FILE_INIT;
        // Until release() below, a failed global lock drops the local one too, so no error return
        // leaves a lock behind.
        LockFileGuard local_guard{&local};
        if (!path_startswith(path, "/dev/")) {
                // On a read-only file system no lock file can be made beside the image. A reader
                // goes on with the empty local lock; a writer gets the error.
                int r = make_lock_file_for(path, operation, &local);
                if (r == -EROFS && kind == LOCK_SH)
                        log_debug_errno(r, "Failed to create shared lock for '%s', ignoring: %m", path);
                else if (r < 0)
                        return r;
        }

        LockFile global = LOCK_FILE_INIT;
        if (global_path) {
                make_lock_dirs();
                if (int r = make_lock_file_at(AT_FDCWD, global_path.get(), operation, &global); r < 0)
                        return r;
        }

        (void) local_guard.release();
        *ret_local = local;
        if (ret_global)
                *ret_global = global;
        return 0;
}

int image_name_lock(const char *name, int operation, LockFile *ret) {
        assert_return(name, -EINVAL);
        assert_return(ret, -EINVAL);

        // Tested before the switch for locking, so the host's name is refused even when locking is
        // off.
        if (streq(name, ".host"))
                return -EBUSY;
        if (!image_name_is_valid(name))
                return -EINVAL;
        if (!image_locking_enabled()) {
                *ret = LOCK_FILE_INIT;
                return 0;
        }

        OwnedStr p{strjoin(kLockDir, "/name-", name)};
        if (!p)
                return -ENOMEM;
        make_lock_dirs();
        return make_lock_file_at(AT_FDCWD, p.get(), operation, ret);
}

// Handing the manager's state to a new instance of this program.
#include "reexecute.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "fdset.h"
#include "log.h"
#include "process-util.h"
#include "string-util.h"
#include "switch-root.h"

namespace init {

namespace {

// The root to switch to for the objective, or NULL for none.
const char *new_root(Manager *m, ManagerObjective objective) {
        if (objective == MANAGER_SWITCH_ROOT)
                return m->switch_root_path ?: "/sysroot";
        if (objective == MANAGER_SOFT_REBOOT)
                return m->switch_root_path;
        return nullptr;
}

} // namespace

int reexecute(Manager *m, ManagerObjective objective, const char *self) {
        const bool switching_root = objective == MANAGER_SWITCH_ROOT;
        // A soft reboot asked for without the shutdown transaction still ends now: the next instance
        // tells how long user space took to come back from here.
        if (objective == MANAGER_SOFT_REBOOT &&
            !dual_timestamp_is_set(&m->timestamps[MANAGER_TIMESTAMP_SHUTDOWN_START]))
                dual_timestamp_now(&m->timestamps[MANAGER_TIMESTAMP_SHUTDOWN_START]);

        FILE *raw = nullptr;
        if (int r = manager_open_serialization(m, &raw); r < 0)
                return log_error_errno(r, "Failed to create serialization file: %m");
        Owned<FILE, fclose> f{raw};
        OwnedFDSet fds{fdset_new()};
        if (!fds)
                return log_oom();
        if (int r = manager_serialize(m, f.get(), fds.get(), switching_root); r < 0)
                return log_error_errno(r, "Failed to serialize state: %m");
        if (fflush(f.get()) != 0 || fseeko(f.get(), 0, SEEK_SET) < 0)
                return log_error_errno(errno, "Failed to rewind serialization fd: %m");

        const char *root = new_root(m, objective);
        if (root) {
                log_info("Switching root to %s.", root);
                // From the initrd the old root's contents go, and the old root with its mounts is detached: the
                // real root keeps nothing of it. A soft reboot leaves the old root alone.
                unsigned flags = switching_root ? SWITCH_ROOT_DESTROY_OLD_ROOT : SWITCH_ROOT_RECURSIVE_RUN;
                if (int r = switch_root(root, nullptr, flags); r < 0)
                        return log_error_errno(r, "Failed to switch root, trying to continue: %m");
        }
        const char *program = root && m->switch_root_init_path ? m->switch_root_init_path : self;

        int sfd = fileno(f.get());
        char opt[STRLEN("--deserialize=") + DECIMAL_STR_MAX(int)];
        snprintf(opt, sizeof opt, "--deserialize=%d", sfd);
        // The program, the stream, "--user", "--switched-root" and the end.
        char *args[5] = {const_cast<char *>(program), opt};
        size_t n = 2;
        if (MANAGER_IS_USER(m))
                args[n++] = const_cast<char *>("--user");
        if (switching_root)
                args[n++] = const_cast<char *>("--switched-root");
        args[n] = nullptr;

        if (int r = fdset_put(fds.get(), sfd); r < 0)
                return log_error_errno(r, "Failed to keep serialization fd: %m");
        (void) f.release(); // the set owns the descriptor now; the FILE goes with the process image

        // Only the stream and the state's descriptors cross the exec: everything else of this
        // instance (its loop, sockets and logs) is closed first, so nothing stray lives on. There is
        // no way back from here.
        log_close();
        int r = fdset_close_others(fds.get());
        if (r >= 0)
                r = fdset_cloexec(fds.get(), false);
        if (r >= 0) {
                execv(program, args);
                r = -errno;
                // An init of the new root that cannot run: this program, as it is there.
                if (program != self) {
                        args[0] = const_cast<char *>(self);
                        execv(self, args);
                        r = -errno;
                }
        }
        (void) log_open();
        log_emergency_errno(r, "Failed to execute %s: %m", program);
        if (getpid_cached() == 1)
                freeze();
        _exit(EXIT_FAILURE);
}

} // namespace init

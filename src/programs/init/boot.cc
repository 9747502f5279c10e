// The start of the system as this program sees it.
#include "boot.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "build.h"
#include "fileio.h"
#include "hostname-setup.h"
#include "import-creds.h"
#include "initrd-util.h"
#include "log.h"
#include "loopback-setup.h"
#include "machine-id-setup.h"
#include "mount-setup.h"
#include "process-util.h"
#include "string-util.h"
#include "terminal-util.h"
#include "virt.h"

namespace init {

namespace {

constexpr char kExecutor[] = "/usr/lib/vexmora/vexmora-executor";

} // namespace

bool machine_id_missing(void) {
        OwnedStr id;
        int r = read_one_line_file("/etc/machine-id", id.put());
        return r == -ENOENT || (r >= 0 && (isempty(id.get()) || streq(id.get(), "uninitialized")));
}

BootStamps take_boot_stamps(RuntimeScope scope, const DualTimestamp &userspace) {
        BootStamps s;
        s.userspace = userspace;
        if (in_initrd())
                s.initrd = s.userspace;
        // Inside a container the kernel started long before and for someone else.
        if (scope == RUNTIME_SCOPE_SYSTEM && detect_container() <= 0)
                s.kernel = DualTimestamp{.realtime = usec_sub_unsigned(s.userspace.realtime, s.userspace.monotonic),
                                         .monotonic = 0};
        return s;
}

void hand_over_boot_stamps(Manager *m, const BootStamps &s) {
        m->timestamps[MANAGER_TIMESTAMP_KERNEL] = s.kernel;
        m->timestamps[MANAGER_TIMESTAMP_INITRD] = s.initrd;
        m->timestamps[MANAGER_TIMESTAMP_USERSPACE] = s.userspace;
}

int mount_api_filesystems(bool booting) {
        // /proc first: the later rows read the kernel command line.
        int r = mount_setup_early();
        if (r >= 0)
                r = mount_setup(/* relabel= */ false, /* leave_propagation= */ !booting);
        // A legacy hierarchy only when the kernel command line asks for one and it is forced.
        if (r >= 0 && booting)
                r = mount_cgroup_legacy_controllers(/* relabel= */ false);
        if (r < 0)
                return log_emergency_errno(r, "Failed to mount API filesystems: %m");
        return 0;
}

int early_setup(bool switched_root, bool *ret_first_boot) {
        // Credentials first: the machine ID and the host name may come from them. The initrd imported them
        // into /run, which came along.
        if (!switched_root) {
                (void) import_credentials();
                lock_down_efi_variables();
        }
        *ret_first_boot = machine_id_missing();
        // Units, logs and the bus take the machine ID for granted: without one the system does not boot.
        if (int r = machine_id_setup(nullptr, VX_ID128_NULL, 0, nullptr); r < 0)
                return r;
        (void) hostname_setup(/* really= */ true);
        if (int q = loopback_setup(); q < 0)
                log_warning_errno(q, "Failed to set up the loopback interface, ignoring: %m");
        return 0;
}

int find_executor(char **ret_path) {
        const char *name = kExecutor + STRLEN("/usr/lib/vexmora/");
        const char *override = nullptr;
        OwnedStr path;
        if (find_environment_binary(name, &override) >= 0)
                path.reset(strdup(override));
        else if (OwnedStr built; find_build_dir_binary(name, built.put()) >= 0 && access(built.get(), X_OK) >= 0)
                path = std::move(built);
        else
                path.reset(strdup(kExecutor));
        if (!path)
                return -ENOMEM;
        int r = access(path.get(), X_OK) < 0 ? -errno : 0;
        *ret_path = path.release();
        return r;
}

int freeze_or_fail(const char *reason) {
        if (getpid_cached() != 1) {
                log_error("%s", reason);
                return EXIT_FAILURE;
        }
        log_emergency("%s. Freezing execution.", reason);
        (void) status_printf(ANSI_HIGHLIGHT_RED "!!!!!!" ANSI_NORMAL, ShowStatusFlags(0), "Freezing execution: %s",
                             reason);
        freeze();
}

} // namespace init

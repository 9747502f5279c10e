// The security labels of the command: the SELinux context and the AppArmor profile it is executed into,
// and the SMACK label the process takes before the exec.
#include "labels.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <selinux/selinux.h>

#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "lsm-util.h"
#include "sandbox.h"
#include "selinux-util.h"
#include "smack-util.h"
#include "string-util.h"

namespace executor {
namespace {

// Ends the start with status, or with "-" (ignore) lets it go on: because of reason, or of the
// kernel's error r when reason is NULL.
int refuse_label(const char *setting, const char *label, bool ignore, int status, const char *reason, int r) {
        int level = ignore ? LOG_NOTICE : LOG_ERR;
        const char *tail = ignore ? ", ignoring" : "";
        if (reason)
                log_full(level, "%s=%s cannot be applied: %s%s.", setting, label, reason, tail);
        else
                log_full_errno(level, r, "%s=%s cannot be applied%s: %m", setting, label, tail);
        return ignore ? 0 : status;
}

int apply_selinux_context(const ExecContext &c) {
        const char *label = c.selinux_context;
        auto refuse = [&](const char *reason, int r) {
                return refuse_label("SELinuxContext", label, c.selinux_context_ignore, EXIT_SELINUX_CONTEXT, reason, r);
        };
        if (!mac_selinux_use())
                return refuse("SELinux is not enabled", 0);
        if (setexeccon_raw(label) < 0)
                return refuse(nullptr, -errno);
        // Before a policy is loaded the kernel takes every context for its initial one, "kernel", and
        // the command would run as that. The library answers from what it set, so the kernel is asked.
        // It ends the context with a NUL; a longer one than fits is no "kernel" either.
        char taken[64] = {};
        OwnedFd attr{open("/proc/thread-self/attr/exec", O_RDONLY | O_CLOEXEC)};
        if (!attr || read(attr.get(), taken, sizeof taken - 1) < 0)
                return refuse(nullptr, -errno);
        if (streq(taken, "kernel") && !streq(label, "kernel")) {
                (void) setexeccon_raw(nullptr);
                return refuse("no SELinux policy is loaded, the kernel takes every context for \"kernel\"", 0);
        }
        return 0;
}

int apply_apparmor_profile(const ExecContext &c) {
        const char *profile = c.apparmor_profile;
        auto refuse = [&](const char *reason, int r) {
                return refuse_label("AppArmorProfile", profile, c.apparmor_profile_ignore, EXIT_APPARMOR_PROFILE,
                                    reason, r);
        };
        if (!mac_apparmor_use())
                return refuse("AppArmor is not enabled", 0);
        // Kernels whose modules share the attributes have no directory of AppArmor's own.
        const char *attr = access("/proc/self/attr/apparmor/exec", F_OK) == 0 ? "/proc/self/attr/apparmor/exec"
                                                                              : "/proc/self/attr/exec";
        std::string request = std::string("exec ") + profile;
        if (int r = write_string_file(attr, request.c_str(), WRITE_STRING_FILE_UNBUFFERED); r < 0)
                return refuse(r == -ENOENT ? "no such profile is loaded" : nullptr, r);
        return 0;
}

// The manager's default label stands in for a unit that sets none; only the unit's own may be ignored.
int apply_smack_label(const Invocation &inv) {
        const ExecContext &c = inv.context;
        const char *label = c.smack_process_label ?: inv.params.fallback_smack_process_label;
        bool own = c.smack_process_label;
        auto refuse = [&](const char *reason, int r) {
                return refuse_label("SmackProcessLabel", label, own && c.smack_process_label_ignore,
                                    EXIT_SMACK_PROCESS_LABEL, reason, r);
        };
        if (!mac_smack_use())
                return own ? refuse("SMACK is not active", 0) : 0;
        if (int r = mac_smack_apply_pid(0, label); r < 0)
                return refuse(nullptr, r);
        return 0;
}

} // namespace

int apply_security_labels(const Invocation &inv) {
        const ExecContext &c = inv.context;
        if (!command_is_sandboxed(inv))
                return 0;
        if (c.selinux_context)
                if (int status = apply_selinux_context(c); status != 0)
                        return status;
        if (c.apparmor_profile)
                if (int status = apply_apparmor_profile(c); status != 0)
                        return status;
        if (c.smack_process_label || inv.params.fallback_smack_process_label)
                if (int status = apply_smack_label(inv); status != 0)
                        return status;
        return 0;
}

} // namespace executor

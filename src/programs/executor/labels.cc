// The security labels of the command: the SELinux context and the AppArmor profile it is executed into,
// and the SMACK label the process takes before the exec. Each is written to the process's own
// attribute file, opened before the unit's root replaced the host's.
#include "labels.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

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

int refuse_selinux(const ExecContext &c, const char *reason, int r) {
        return refuse_label("SELinuxContext", c.selinux_context, c.selinux_context_ignore, EXIT_SELINUX_CONTEXT, reason,
                            r);
}

int refuse_apparmor(const ExecContext &c, const char *reason, int r) {
        return refuse_label("AppArmorProfile", c.apparmor_profile, c.apparmor_profile_ignore, EXIT_APPARMOR_PROFILE,
                            reason, r);
}

// The manager's default label stands in for a unit that sets none; only the unit's own may be ignored.
int refuse_smack(const Invocation &inv, const char *label, const char *reason, int r) {
        const ExecContext &c = inv.context;
        return refuse_label("SmackProcessLabel", label, c.smack_process_label && c.smack_process_label_ignore,
                            EXIT_SMACK_PROCESS_LABEL, reason, r);
}

// The first of the attribute files that the kernel has: the module's own directory, else the one it
// shares with the others.
int open_attribute(const char *own, const char *shared, int flags, OwnedFd *ret) {
        for (const char *path : {own, shared}) {
                OwnedFd fd{open(path, flags | O_CLOEXEC | O_NOCTTY)};
                if (fd) {
                        *ret = std::move(fd);
                        return 0;
                }
                if (errno != ENOENT)
                        return -errno;
        }
        return -ENOENT;
}

int write_attribute(int fd, const std::string &value) {
        ssize_t n = write(fd, value.data(), value.size());
        if (n < 0)
                return -errno;
        return static_cast<size_t>(n) == value.size() ? 0 : -EIO;
}

int apply_selinux_context(const ExecContext &c, SecurityLabels &l) {
        const char *label = c.selinux_context;
        if (int r = write_attribute(l.selinux_exec.get(), std::string(label) + '\0'); r < 0)
                return refuse_selinux(c, nullptr, r);
        // Before a policy is loaded the kernel takes every context for its initial one, "kernel", and the
        // command would run as that. It ends the context with a NUL; a longer one than fits is no
        // "kernel" either.
        char taken[64] = {};
        if (pread(l.selinux_exec_read.get(), taken, sizeof taken - 1, 0) < 0)
                return refuse_selinux(c, nullptr, -errno);
        if (streq(taken, "kernel") && !streq(label, "kernel")) {
                (void) write_attribute(l.selinux_exec.get(), std::string(1, '\0'));
                return refuse_selinux(c, "no SELinux policy is loaded, the kernel takes every context for \"kernel\"",
                                      0);
        }
        return 0;
}

} // namespace

int prepare_security_labels(const Invocation &inv, SecurityLabels *ret) {
        const ExecContext &c = inv.context;
        if (!command_is_sandboxed(inv))
                return 0;
        if (c.selinux_context) {
                if (!mac_selinux_use()) {
                        if (int status = refuse_selinux(c, "SELinux is not enabled", 0); status != 0)
                                return status;
                } else if (int r = open_attribute("/proc/thread-self/attr/selinux/exec", "/proc/thread-self/attr/exec",
                                                  O_WRONLY, &ret->selinux_exec);
                           r < 0 ||
                           (r = open_attribute("/proc/thread-self/attr/selinux/exec", "/proc/thread-self/attr/exec",
                                               O_RDONLY, &ret->selinux_exec_read)) < 0) {
                        if (int status = refuse_selinux(c, nullptr, r); status != 0)
                                return status;
                }
        }
        if (c.apparmor_profile) {
                if (!mac_apparmor_use()) {
                        if (int status = refuse_apparmor(c, "AppArmor is not enabled", 0); status != 0)
                                return status;
                } else if (int r = open_attribute("/proc/thread-self/attr/apparmor/exec", "/proc/thread-self/attr/exec",
                                                  O_WRONLY, &ret->apparmor_exec);
                           r < 0) {
                        if (int status = refuse_apparmor(c, nullptr, r); status != 0)
                                return status;
                }
        }
        if (const char *label = c.smack_process_label ?: inv.params.fallback_smack_process_label) {
                // Where SMACK is not active the manager's default is nothing to set.
                if (!mac_smack_use()) {
                        if (c.smack_process_label)
                                if (int status = refuse_smack(inv, label, "SMACK is not active", 0); status != 0)
                                        return status;
                } else if (int r = open_attribute("/proc/thread-self/attr/smack/current",
                                                  "/proc/thread-self/attr/current", O_WRONLY, &ret->smack_current);
                           r < 0) {
                        if (int status = refuse_smack(inv, label, nullptr, r); status != 0)
                                return status;
                } else
                        ret->smack_label = label;
        }
        return 0;
}

int apply_security_labels(const Invocation &inv, SecurityLabels &labels) {
        const ExecContext &c = inv.context;
        if (labels.selinux_exec)
                if (int status = apply_selinux_context(c, labels); status != 0)
                        return status;
        if (labels.apparmor_exec)
                if (int r = write_attribute(labels.apparmor_exec.get(), std::string("exec ") + c.apparmor_profile);
                    r < 0)
                        if (int status = refuse_apparmor(c, r == -ENOENT ? "no such profile is loaded" : nullptr, r);
                            status != 0)
                                return status;
        if (labels.smack_current)
                if (int r = write_attribute(labels.smack_current.get(), labels.smack_label); r < 0)
                        if (int status = refuse_smack(inv, labels.smack_label, nullptr, r); status != 0)
                                return status;
        return 0;
}

} // namespace executor

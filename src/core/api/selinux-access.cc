// The SELinux gate of the manager's bus methods: the caller's label against the unit's access label
// (class "service") or against the manager's own context (class "system").
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <libaudit.h>
#include <selinux/avc.h>
#include <selinux/selinux.h>

#include "access-check.h"
#include "audit-fd.h"
#include "bus-error.h"
#include "log.h"
#include "selinux-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Becomes true only when the cache is open and both callbacks are installed. A failed attempt
// leaves it false, so the next check tries again.
bool initialized = false;

// Sets the AccessDenied error "what: <error's text>" and returns -error.
int refuse(vx_bus_error *ret, int error, const char *what) {
        // %m takes its text from errno, so the code has to be there before the message is
        // formatted.
        errno = error;
        (void) vx_bus_error_setf(ret, BUS_ERROR_ACCESS_DENIED, "%s: %m", what);
        return -error;
}

// A failed lookup prints n/a. Printing the variable instead would show its initial 0, which reads
// as root.
void format_id(char *buf, size_t size, int r, unsigned long id) {
        if (r < 0)
                snprintf(buf, size, "n/a");
        else
                snprintf(buf, size, "%lu", id);
}

// Called by libselinux while it writes an AVC message: who asked, and for what.
int audit_callback(void *auditdata, security_class_t, char *msgbuf, size_t msgbufsize) {
        // This is the audit_info that mac_selinux_access_check_internal() hands to
        // selinux_check_access(); its creds and strings may be null, and each is tested before
        // use.
        const SelinuxAuditData *d = static_cast<const SelinuxAuditData *>(auditdata);
        if (msgbufsize == 0)
                return 0;
        uid_t uid = 0, login_uid = 0;
        gid_t gid = 0;
        char auid[32], euid[32], egid[32];
        format_id(auid, sizeof auid, d->creds ? vx_bus_creds_get_audit_login_uid(d->creds, &login_uid) : -ENODATA,
                  login_uid);
        format_id(euid, sizeof euid, d->creds ? vx_bus_creds_get_euid(d->creds, &uid) : -ENODATA, uid);
        format_id(egid, sizeof egid, d->creds ? vx_bus_creds_get_egid(d->creds, &gid) : -ENODATA, gid);

        int n = snprintf(msgbuf, msgbufsize, "auid=%s uid=%s gid=%s", auid, euid, egid);
        const struct {
                const char *key, *value;
        } fields[] = {{"path", d->path}, {"cmdline", d->cmdline}, {"function", d->function}};
        for (const auto &f : fields) {
                if (!f.value)
                        continue;
                // snprintf() returns the length the full text would have had, so n can exceed the
                // buffer, and the subtraction below would then wrap around. With 20 bytes,
                // "auid=1000 uid=0 gid=0" gives n = 21 and no field is added.
                if (n < 0 || static_cast<size_t>(n) >= msgbufsize)
                        break;
                int k = snprintf(msgbuf + n, msgbufsize - static_cast<size_t>(n), " %s=\"%s\"", f.key, f.value);
                // A failed write makes n negative, which the test above catches in the next round.
                n = k < 0 ? k : n + k;
        }
        return 0;
}

// Called by libselinux with its messages: AVC and error messages go to the audit log while we have
// the audit socket, everything to our log otherwise.
int log_callback(int type, const char *fmt, ...) {
        va_list ap;
        int fd = get_audit_fd();
        if (fd >= 0) {
                char *text = nullptr;
                va_start(ap, fmt);
                int r = vasprintf(&text, fmt, ap);
                va_end(ap);
                // If the text could not be built, the message falls through to our own log instead
                // of being lost.
                if (r >= 0) {
                        if (type == SELINUX_AVC)
                                (void) audit_log_user_avc_message(fd, AUDIT_USER_AVC, text, nullptr, nullptr, nullptr,
                                                                  getuid());
                        else if (type == SELINUX_ERROR)
                                (void) audit_log_user_avc_message(fd, AUDIT_USER_SELINUX_ERR, text, nullptr, nullptr,
                                                                  nullptr, getuid());
                        free(text);
                        return 0;
                }
        }

        int level;
        switch (type) {
        case SELINUX_ERROR:
                level = LOG_ERR;
                break;
        case SELINUX_WARNING:
                level = LOG_WARNING;
                break;
        case SELINUX_INFO:
                level = LOG_INFO;
                break;
        default:
                level = LOG_NOTICE;
        }
        // Only the format gets the prefix; its placeholders are still to be filled in by
        // log_internalv().
        OwnedStr prefixed{strjoin("selinux: ", fmt)};
        if (!prefixed)
                return 0;
        // The argument list is started afresh, because a failed vasprintf() above may already have
        // used up the first one.
        va_start(ap, fmt);
        (void) log_internalv(LOG_AUTH | level, 0, PROJECT_FILE, __LINE__, __func__, prefixed.get(), ap);
        va_end(ap);
        return 0;
}

// Opens the access-vector cache once. 1 when it is open, 0 when a permissive kernel lets us go on
// without it, or a negative errno with ret set.
int access_init(vx_bus_error *ret) {
        if (initialized)
                return 1;
        if (avc_open(nullptr, 0) != 0) {
                // Saved at once, since security_getenforce() may change errno.
                int e = errno > 0 ? errno : EINVAL;
                // If the mode cannot be read the call gives -1, which is not 0 and so is treated
                // like enforcing.
                bool permissive = security_getenforce() == 0;
                log_full_errno(permissive ? LOG_WARNING : LOG_ERR, e, "Failed to open the SELinux AVC: %m");
                if (permissive)
                        return 0;
                return refuse(ret, e, "Failed to open the SELinux AVC");
        }
        // The union holds one function at a time, so it is filled again before the second
        // registration.
        union selinux_callback cb;
        cb.func_audit = audit_callback;
        selinux_set_callback(SELINUX_CB_AUDIT, cb);
        cb.func_log = log_callback;
        selinux_set_callback(SELINUX_CB_LOG, cb);
        initialized = true;
        return 1;
}

} // namespace

int mac_selinux_access_check_internal(vx_bus_message *call, const char *unit_path, const char *unit_label,
                                      const char *permission, const char *function, vx_bus_error *error) {
        assert_se(call);
        assert_se(permission);
        assert_se(function);

        // Without SELinux there is no policy to ask, and 0 lets the method go on.
        if (!mac_selinux_use())
                return 0;
        int r = access_init(error);
        if (r <= 0)
                return r;
        // Read once, after the cache is known to be open, so that the bus error, the result and
        // the debug line all follow the same mode.
        bool enforce = mac_selinux_enforcing();

        OwnedBusCreds creds;
        r = vx_bus_query_sender_creds(call,
                                      VX_BUS_CREDS_PID | VX_BUS_CREDS_EUID | VX_BUS_CREDS_EGID | VX_BUS_CREDS_CMDLINE |
                                              VX_BUS_CREDS_AUDIT_LOGIN_UID | VX_BUS_CREDS_SELINUX_CONTEXT |
                                              VX_BUS_CREDS_AUGMENT,
                                      creds.put());
        if (r < 0)
                return r;
        // A label read from /proc may belong to a process that took over the sender's PID.
        assert_return((vx_bus_creds_get_augmented_mask(creds.get()) & VX_BUS_CREDS_SELINUX_CONTEXT) == 0, -EPERM);
        const char *scon;
        r = vx_bus_creds_get_selinux_context(creds.get(), &scon);
        // Without the sender's label there is no source context to compare, so the failure is
        // returned in either mode.
        if (r < 0)
                return r;

        // Owns the string from getcon_raw() until the function returns. It is declared outside the
        // branch because tcon points into it and is still used by the check and the debug line.
        OwnedSecurityContext own;
        const char *tcon, *tclass;
        if (unit_label) {
                tcon = unit_label;
                tclass = "service";
        } else {
                char *c = nullptr;
                if (getcon_raw(&c) < 0) {
                        int e = errno > 0 ? errno : EINVAL;
                        log_warning_errno(e, "SELinux getcon_raw() failed%s (perm=%s): %m", enforce ? "" : ", ignoring",
                                          permission);
                        if (!enforce)
                                return 0;
                        return refuse(error, e, "Failed to get current context");
                }
                own.reset(c);
                // Success does not rule out a null or empty context, so the string is tested as
                // well. Permissive mode goes on without a check; enforcing mode refuses.
                if (!c || !c[0]) {
                        if (!enforce)
                                return 0;
                        return refuse(error, EOPNOTSUPP, "We appear not to have any SELinux context");
                }
                tcon = c;
                tclass = "system";
        }

        char **cmdline = nullptr;
        OwnedStr joined;
        // The command line only serves the records, so failing to get it does not stop the check,
        // and audit_callback() leaves the field out. Running out of memory while joining it does
        // end the call.
        if (vx_bus_creds_get_cmdline(creds.get(), &cmdline) >= 0 && cmdline) {
                joined.reset(strv_join(cmdline, " "));
                if (!joined)
                        return -ENOMEM;
        }

        // A local is enough, as libselinux uses it for audit_callback() during the check below.
        SelinuxAuditData audit_info = {
                .creds = creds.get(),
                .path = unit_path,
                .cmdline = joined.get(),
                .function = function,
        };
        r = selinux_check_access(scon, tcon, tclass, permission, &audit_info);
        if (r < 0) {
                // errno is copied before later calls can change it, and EPERM fills in when it is
                // unset, so that a denial always makes r negative.
                int e = errno > 0 ? errno : EPERM;
                r = -e;
                if (enforce)
                        (void) refuse(error, e, "SELinux policy denies access");
        }

        // r still holds a denial here in permissive mode, so the debug line shows what enforcing
        // would have refused.
        if (log_get_max_level() >= LOG_DEBUG) {
                const char *c = joined.get();
                log_debug_errno(r,
                                "SELinux access check scon=%s tcon=%s tclass=%s perm=%s state=%s function=%s path=%s "
                                "cmdline=%s: %m",
                                scon, tcon, tclass, permission, enforce ? "enforcing" : "permissive", function,
                                unit_path ?: "n/a", c && c[0] ? c : "n/a");
        }

        // A denial with EACCES returns -EACCES when enforcing. When permissive it returns 0, and
        // the bus error was left unset too, so the caller does not get success together with an
        // error.
        return enforce ? r : 0;
}

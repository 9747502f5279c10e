// The SELinux stand-in (see test/support/selinux-standin.h), preloaded over libselinux: what needs the kernel's
// SELinux is played from the script; the rest goes on to libselinux, unless a fault is scripted for it.
#include "selinux-standin.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <selinux/avc.h>
#include <selinux/context.h>
#include <selinux/label.h>
#include <selinux/selinux.h>

namespace {

// Takes the place of libselinux functions and answers them from one script record, which the test
// reaches through vx_selinux_standin(). Most calls are first appended to the record's text log,
// then checked against the scripted faults where they can fail, and only then answered from the
// record or passed to the real library through REAL(). Access checks also drive the audit and log
// callbacks that the program registered earlier through selinux_set_callback().
SelinuxStandin standin = {.policyload = 1, .process_class = 2};
// Both start out null as static data, so a denial before any registration calls nothing.
union selinux_callback audit_cb, log_cb;

// Appends "name(argument);" or "name;" to the log. The end is found anew each time, so a test can
// empty the log by zeroing its first byte. Text that no longer fits is cut, and the log stays
// terminated.
void log_call(const char *name, const char *argument = nullptr) {
        size_t used = strlen(standin.calls);
        size_t room = sizeof(standin.calls) - used;
        if (argument)
                snprintf(standin.calls + used, room, "%s(%s);", name, argument);
        else
                snprintf(standin.calls + used, room, "%s;", name);
}

// A scripted failure: sets errno and returns true.
bool failing(const char *name) {
        // An entry with an empty name is unused. A matching entry is not used up: the function
        // keeps failing until the test clears it.
        for (auto &f : standin.faults)
                if (f.function[0] && strcmp(f.function, name) == 0) {
                        errno = f.error;
                        return true;
                }
        return false;
}

// Finds the next definition in library search order, the one this preloaded library hides. Calling
// the function by its own name would come back here.
template <class F>
F real(const char *name) {
        void *f = dlsym(RTLD_NEXT, name);
        if (!f) {
                fprintf(stderr, "selinux-standin: no %s behind the stand-in\n", name);
                abort();
        }
        return reinterpret_cast<F>(f);
}

// Takes both the pointer type and the symbol name from one word, so the cast follows the header's
// declaration.
#define REAL(name) real<decltype(&name)>(#name)

// The array is taken by reference so that sizeof(slot) is 256 and not a pointer's size. Null and
// "" both store an empty string; only the log tells them apart, as "null" and nothing. A scripted
// failure leaves the slot as it was.
int set_context(char (&slot)[256], const char *name, const char *context) {
        log_call(name, context ?: "null");
        if (failing(name))
                return -1;
        snprintf(slot, sizeof(slot), "%s", context ?: "");
        // Success may change errno too: callers that promise to keep it must save it.
        errno = ENOTUNIQ;
        return 0;
}

// Returns a heap copy that the caller owns and releases with freecon().
int copy_context(const char *name, const char *context, char **ret) {
        log_call(name);
        if (failing(name))
                return -1;
        *ret = strdup(context);
        return *ret ? 0 : -1;
}

} // namespace

extern "C" {

SelinuxStandin *vx_selinux_standin(void) {
        return &standin;
}

int is_selinux_enabled(void) {
        log_call(__func__);
        return standin.enabled;
}

// Can be made to fail, while selinux_status_getenforce() reports the same value with no fault
// check.
int security_getenforce(void) {
        log_call(__func__);
        return failing(__func__) ? -1 : standin.enforce;
}

int selinux_status_open(int fallback) {
        log_call(__func__, fallback ? "1" : "0");
        // errno is touched only for a negative result; 0 and positive results pass as scripted.
        if (standin.status_open < 0)
                errno = standin.status_errno;
        return standin.status_open;
}

void selinux_status_close(void) {
        log_call(__func__);
}

int selinux_status_getenforce(void) {
        log_call(__func__);
        return standin.enforce;
}

int selinux_status_policyload(void) {
        log_call(__func__);
        if (standin.policyload < 0)
                errno = EINVAL;
        return standin.policyload;
}

int setfscreatecon_raw(const char *context) {
        return set_context(standin.fscreate, __func__, context);
}

int setsockcreatecon(const char *context) {
        return set_context(standin.sockcreate, __func__, context);
}

// Shares its slot with setsockcreatecon(), so the last call of either wins; the log shows which
// one it was.
int setsockcreatecon_raw(const char *context) {
        return set_context(standin.sockcreate, __func__, context);
}

int getcon_raw(char **con) {
        return copy_context(__func__, standin.our_context, con);
}

int getpeercon_raw(int, char **con) {
        return copy_context(__func__, standin.peer_context, con);
}

// Only "process" is known. For other names 0 is returned, which libselinux uses for an unknown
// class.
security_class_t string_to_security_class(const char *name) {
        log_call(__func__, name);
        return strcmp(name, "process") == 0 ? standin.process_class : 0;
}

// The class appears in the log only: contexts A and B give "computed:A|B" whatever tclass is.
int security_compute_create_raw(const char *scon, const char *tcon, security_class_t tclass, char **newcon) {
        char buf[1024];
        snprintf(buf, sizeof(buf), "%s|%s|%u", scon ?: "null", tcon ?: "null", tclass);
        log_call(__func__, buf);
        if (failing(__func__))
                return -1;
        // The kernel refuses a computation without both contexts.
        if (!scon || !tcon) {
                errno = EINVAL;
                return -1;
        }
        snprintf(buf, sizeof(buf), "computed:%s|%s", scon, tcon);
        *newcon = strdup(buf);
        return 0;
}

// The handle comes from the real library, so the lookup and close functions below must pass it on
// there as well.
struct selabel_handle *selabel_open(unsigned int backend, const struct selinux_opt *opts, unsigned nopts) {
        log_call(__func__);
        if (failing(__func__))
                return nullptr;
        return REAL(selabel_open)(backend, opts, nopts);
}

void selabel_close(struct selabel_handle *handle) {
        log_call(__func__);
        REAL(selabel_close)(handle);
}

int selabel_lookup_raw(struct selabel_handle *handle, char **con, const char *key, int type) {
        log_call(__func__, key);
        if (failing(__func__))
                return -1;
        return REAL(selabel_lookup_raw)(handle, con, key, type);
}

// Fault names are compared whole, so a fault for setfilecon does not affect setfilecon_raw.
int setfilecon(const char *path, const char *con) {
        log_call(__func__, con);
        if (failing(__func__))
                return -1;
        return REAL(setfilecon)(path, con);
}

int setfilecon_raw(const char *path, const char *con) {
        log_call(__func__, con);
        if (failing(__func__))
                return -1;
        return REAL(setfilecon_raw)(path, con);
}

int getfilecon_raw(const char *path, char **con) {
        log_call(__func__);
        if (failing(__func__))
                return -1;
        return REAL(getfilecon_raw)(path, con);
}

// A context_t made here is the real library's own, which is why the functions taking one forward
// it.
context_t context_new(const char *con) {
        log_call(__func__);
        if (failing(__func__))
                return nullptr;
        return REAL(context_new)(con);
}

const char *context_range_get(context_t con) {
        log_call(__func__);
        return REAL(context_range_get)(con);
}

int context_range_set(context_t con, const char *range) {
        log_call(__func__, range);
        if (failing(__func__))
                return -1;
        return REAL(context_range_set)(con, range);
}

// The string belongs to the context and ends with it, so it must not go to freecon().
char *context_str(context_t con) {
        log_call(__func__);
        return REAL(context_str)(con);
}

void context_free(context_t con) {
        REAL(context_free)(con);
}

// Forwarded without a log entry, as context_free() is.
void freecon(char *con) {
        REAL(freecon)(con);
}

int avc_open(struct selinux_opt *, unsigned) {
        log_call(__func__);
        return failing(__func__) ? -1 : 0;
}

// Keeps the audit and log callbacks for selinux_check_access(); other types are logged and
// dropped. Nothing is passed to the real library, so its own messages do not reach these
// callbacks.
void selinux_set_callback(int type, union selinux_callback cb) {
        log_call(__func__, type == SELINUX_CB_AUDIT ? "audit" : type == SELINUX_CB_LOG ? "log" : "other");
        if (type == SELINUX_CB_AUDIT)
                audit_cb = cb;
        else if (type == SELINUX_CB_LOG)
                log_cb = cb;
}

// Grants access unless the permission is listed in standin.deny. A denial first fills the audit
// text, then sends the log message that quotes it, and returns -1 even when enforce is 0.
int selinux_check_access(const char *scon, const char *tcon, const char *tclass, const char *perm, void *auditdata) {
        char buf[1024];
        snprintf(buf, sizeof(buf), "%s|%s|%s|%s", scon, tcon, tclass, perm);
        log_call(__func__, buf);
        char word[80];
        // Each entry in the deny list ends in a blank, the last one too: "stop " denies stop. The
        // blank keeps a shorter name such as "sto" from matching.
        snprintf(word, sizeof(word), "%s ", perm);
        if (!strstr(standin.deny, word))
                return 0;
        // Without an audit callback the message would otherwise quote the previous denial's text.
        standin.audit_text[0] = 0;
        if (audit_cb.func_audit) {
                // A scripted size of 0 means 256. A small size lets a test see how the callback
                // copes with little room; a large one is held to the real buffer.
                size_t size = standin.audit_buffer ?: 256;
                if (size > sizeof(standin.audit_text))
                        size = sizeof(standin.audit_text);
                audit_cb.func_audit(auditdata, 0, standin.audit_text, size);
        }
        if (log_cb.func_log)
                log_cb.func_log(SELINUX_AVC,
                                "avc:  denied  { %s } for %s scontext=%s tcontext=%s tclass=%s permissive=%d", perm,
                                standin.audit_text, scon, tcon, tclass, standin.enforce ? 0 : 1);
        // Set last, because the callbacks may change errno.
        errno = standin.deny_errno;
        return -1;
}

// Hides the C library's function for the whole process, so everything but a scripted SO_PEERSEC
// query must pass through.
int getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen) {
        if (level != SOL_SOCKET || optname != SO_PEERSEC || !standin.peer_label[0])
                return REAL(getsockopt)(fd, level, optname, optval, optlen);
        socklen_t n = static_cast<socklen_t>(strlen(standin.peer_label));
        // Reports the needed length with ERANGE, as the kernel does: a 30-byte label with room for
        // 16 sets *optlen to 30, and a retry with 30 succeeds. The length leaves out the
        // terminating NUL, which is not copied either.
        if (*optlen < n) {
                *optlen = n;
                errno = ERANGE;
                return -1;
        }
        memcpy(optval, standin.peer_label, n);
        *optlen = n;
        return 0;
}
}

// SELinux labels over libselinux, with the rule that labelling problems are fatal only while enforcing.
#include "selinux-util.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <selinux/avc.h>

#include <utility>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "label.h"
#include "log.h"
#include "path-util.h"
#include "process-util.h"
#include "string-util.h"
#include "time-format.h"
#include "time-util.h"

namespace {

// mac_selinux_init_lazy() moves No to Lazy, a successful selinux_init() moves to Yes, and
// mac_selinux_finish() goes back to No. Yes does not imply an open label database: after a
// permissive failure to open it, label_hnd is still null.
enum class Initialized { No, Yes, Lazy };

// Process-wide and unsynchronized: every caller runs on the event-loop thread.
int cached_use = -1;
Initialized initialized = Initialized::No;
// True only while the status page itself is open, so mac_selinux_enforcing() may read the mode
// from it. status_opened is also true with the netlink fallback and decides whether there is
// something to close.
bool have_status_page = false;
bool status_opened = false;
struct selabel_handle *label_hnd = nullptr;
// The policy load count noted when label_hnd was last opened or reopened;
// mac_selinux_maybe_reload() compares against it.
int last_policyload = 0;

// Logs at error level while enforcing, else as a warning, and evaluates to -error only while enforcing. The
// error is taken before the mode is read, which may change errno.
#define log_enforcing_errno(error, ...)                                                                                \
        ({                                                                                                             \
                int _enf_error = (error);                                                                              \
                bool _enforcing = mac_selinux_enforcing();                                                             \
                (void) log_full_errno(_enforcing ? LOG_ERR : LOG_WARNING, _enf_error, __VA_ARGS__);                    \
                _enforcing ? -ERRNO_VALUE(_enf_error) : 0;                                                             \
        })

// Clearing have_status_page as well sends mac_selinux_enforcing() back to asking the kernel
// instead of a closed page.
void close_status_page() {
        if (status_opened)
                selinux_status_close();
        status_opened = have_status_page = false;
}

// Opens the file-context database, replacing the open one only on success: a permissive failure keeps the
// previous database (none at first), and labelling is skipped without one.
int open_label_db() {
        struct mallinfo2 before_mallinfo = {};
        usec_t before_timestamp = 0;
        bool debug = log_get_max_level() >= LOG_DEBUG;
        // The heap and clock readings serve the debug message alone, so they are skipped at lower
        // log levels.
        if (debug) {
                before_mallinfo = mallinfo2();
                before_timestamp = now(CLOCK_MONOTONIC);
        }

        OwnedLabelHandle hnd{selabel_open(SELABEL_CTX_FILE, nullptr, 0)};
        if (!hnd)
                return log_enforcing_errno(errno, "Failed to initialize SELinux labeling handle: %m");

        if (debug) {
                struct mallinfo2 after_mallinfo = mallinfo2();
                usec_t after_timestamp = now(CLOCK_MONOTONIC);
                // The heap may have shrunk between the two readings, and the unsigned difference
                // would then wrap to a huge number; it is reported as 0 instead.
                size_t grown = after_mallinfo.uordblks > before_mallinfo.uordblks
                                       ? after_mallinfo.uordblks - before_mallinfo.uordblks
                                       : 0;
                char buf[FORMAT_TIMESPAN_MAX];
                // The size is rounded up to whole KiB: 1 byte grown shows as 1K, 2048 bytes as 2K.
                log_debug("Successfully loaded SELinux database in %s, size on heap is %zuK.",
                          format_timespan(buf, sizeof(buf), after_timestamp - before_timestamp, 0),
                          (grown + 1023) / 1024);
        }

        if (label_hnd)
                selabel_close(label_hnd);
        label_hnd = TAKE_PTR(hnd);
        return 0;
}

// The hooks that selinux_init() registers for code creating inodes: pre sets the thread's creation
// context, post clears it. The object is static, so initializing again after mac_selinux_finish()
// registers the same address.
const LabelOps selinux_label_ops = {
        .pre = mac_selinux_label_pre,
        .post = mac_selinux_label_post,
};

// force: initialize now (mac_selinux_init); else only when marked lazy. Returns 1 when SELinux may be used
// (initialized, or not asked to be), 0 after a permissive failure, or a negative errno.
int selinux_init(bool force) {
        if (initialized == Initialized::Yes)
                return 1;
        // With neither kind of initialization asked for, the labelling calls still go on. Those
        // given an explicit context work as usual, while those that look a path up find label_hnd
        // null and do nothing.
        if (!force && initialized != Initialized::Lazy)
                return 1;

        int r = selinux_status_open(/* fallback= */ 1);
        if (r < 0) {
                // Lacking permission for the status page is tolerated even while enforcing; the
                // cost is that policy reloads go unnoticed. Other errors end here, and a
                // permissive 0 leaves the state as it was, so a lazy setup is tried again at the
                // next labelling call.
                if (!IN_SET(errno, EPERM, EACCES))
                        return log_enforcing_errno(errno, "Failed to open SELinux status page: %m");
                log_warning_errno(errno, "selinux_status_open() with netlink fallback failed, not checking for policy "
                                         "reloads: %m");
        } else {
                status_opened = true;
                if (r == 1)
                        log_warning("selinux_status_open() failed to open the status page, using the netlink "
                                    "fallback.");
                else
                        have_status_page = true;
        }

        // The status page comes first because a failure in here asks for the enforcing mode, which
        // is read from the page when there is one.
        r = open_label_db();
        if (r < 0) {
                // The state is not Yes yet, so a later attempt opens the status page again and
                // must find it closed.
                close_status_page();
                return r;
        }

        r = label_ops_set(&selinux_label_ops);
        if (r < 0)
                return r;

        // The baseline for reload checks. Without an open status page this is negative, and so is
        // the later reading, which mac_selinux_maybe_reload() takes as no reload.
        last_policyload = selinux_status_policyload();
        initialized = Initialized::Yes;
        return 1;
}

// The common start of the labelling calls: 1 to go on, else what the caller returns.
int selinux_start() {
        // Callers test for r <= 0 and return r as it is, so SELinux being off looks like success
        // to them. The context queries turn that 0 into -EOPNOTSUPP, as they have no context to
        // give.
        if (!mac_selinux_use())
                return 0;
        return selinux_init(/* force= */ false);
}

// label_path serves the lookup and the messages; the inode changed is the one behind fd. The mode
// comes from fstat() because file-context entries can depend on the file type.
int selinux_fix_fd(int fd, const char *label_path, LabelFixFlags flags) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;

        // A reload can replace label_hnd, so it has to come before the handle is used.
        mac_selinux_maybe_reload();
        if (!label_hnd)
                return 0;

        char *c = nullptr;
        if (selabel_lookup_raw(label_hnd, &c, label_path, st.st_mode) < 0) {
                // ENOENT means that the policy names no context for this path, and the inode keeps
                // the one it has.
                if (errno == ENOENT)
                        return 0;
                return log_enforcing_errno(errno, "Unable to lookup intended SELinux security context of %s: %m",
                                           label_path);
        }
        OwnedSecurityContext fcon{c};

        // setfilecon_raw() wants a path. The /proc path of fd leads to the very inode held open,
        // even if its name has been given to something else meanwhile.
        if (setfilecon_raw(format_proc_fd_path(fd), fcon.get()) < 0) {
                // Kept aside because getfilecon_raw() below may overwrite errno, and the message
                // is to show why setting the context failed.
                int error = errno;
                if (ERRNO_IS_NOT_SUPPORTED(error))
                        return 0;
                if (error == EROFS && (flags & LABEL_IGNORE_EROFS))
                        return 0;

                // Failing to set the context does not matter if the inode already carries it, as
                // on a read-only file system that was labelled before. Only a differing or
                // unreadable context is reported.
                char *o = nullptr;
                if (getfilecon_raw(format_proc_fd_path(fd), &o) >= 0) {
                        OwnedSecurityContext oldcon{o};
                        if (streq(oldcon ? oldcon.get() : "", fcon ? fcon.get() : ""))
                                return 0;
                }
                return log_enforcing_errno(error, "Unable to fix SELinux security context of %s: %m", label_path);
        }
        return 0;
}

int create_file_prepare_abspath(const char *abspath, mode_t mode) {
        mac_selinux_maybe_reload();
        if (!label_hnd)
                return 0;

        char *c = nullptr;
        if (selabel_lookup_raw(label_hnd, &c, abspath, mode) < 0) {
                if (errno == ENOENT)
                        return 0;
                return log_enforcing_errno(errno, "Failed to determine SELinux security context for %s: %m", abspath);
        }
        OwnedSecurityContext filecon{c};

        // The context applies to what this thread creates from now on, until it is cleared. A
        // return of 0 does not tell whether one was set, so callers clear it after any success.
        if (setfscreatecon_raw(filecon.get()) < 0)
                return log_enforcing_errno(errno, "Failed to set SELinux security context %s for %s: %m", filecon.get(),
                                           abspath);
        return 0;
}

// getcon_raw() and friends: -errno, or -EOPNOTSUPP for an empty context.
template <class F>
int get_context(F f, OwnedSecurityContext &ret) {
        // ret is replaced only on success. The string is owned before the check for emptiness, so
        // it is freed on that path too.
        char *c = nullptr;
        if (f(&c) < 0)
                return -errno;
        OwnedSecurityContext con{c};
        if (isempty(con.get()))
                return -EOPNOTSUPP;
        ret = std::move(con);
        return 0;
}

} // namespace

bool mac_selinux_use(void) {
        // is_selinux_enabled() may report an error as a negative number; comparing with 0 counts
        // that as disabled. The answer is then reused until mac_selinux_retest().
        if (cached_use < 0)
                cached_use = is_selinux_enabled() > 0;
        return cached_use;
}

void mac_selinux_retest(void) {
        cached_use = -1;
}

bool mac_selinux_enforcing(void) {
        // security_getenforce() gives 1, 0 or -1 for an error. The -1 is nonzero and so counts as
        // enforcing, which makes labelling failures fatal when the mode cannot be found out.
        int r = have_status_page ? selinux_status_getenforce() : security_getenforce();
        return r != 0;
}

int mac_selinux_init(void) {
        if (!mac_selinux_use())
                return 0;
        return selinux_init(/* force= */ true);
}

int mac_selinux_init_lazy(void) {
        // Only No is changed, so calling this after a full initialization does not cause a second
        // one.
        if (initialized == Initialized::No)
                initialized = Initialized::Lazy;
        return 0;
}

void mac_selinux_finish(void) {
        if (label_hnd) {
                selabel_close(label_hnd);
                // Reset because labelling calls may still come: with state No they get past
                // selinux_start(), and the null handle makes the path lookups stop instead of
                // using a closed database.
                label_hnd = nullptr;
        }
        close_status_page();
        initialized = Initialized::No;
}

void mac_selinux_maybe_reload(void) {
        if (initialized != Initialized::Yes)
                return;

        int policyload = selinux_status_policyload();
        // Without a count there is nothing to compare, so the open database stays in use.
        if (policyload < 0) {
                log_debug_errno(errno, "Failed to get SELinux policyload from status page: %m");
                return;
        }
        if (policyload == last_policyload)
                return;

        log_debug("SELinux reload %d", policyload);
        (void) open_label_db();
        // Noted even when reopening failed. The previous database then serves on, and the next
        // attempt waits for another policy load rather than being repeated at each labelling call.
        last_policyload = policyload;
}

int mac_selinux_fix_full(int atfd, const char *inode_path, const char *label_path, LabelFixFlags flags) {
        assert_se(atfd >= 0 || atfd == AT_FDCWD);
        assert_se(atfd >= 0 || inode_path);

        if (int r = selinux_start(); r <= 0)
                return r;
        if (!label_hnd)
                return 0;

        LabelFixTarget t;
        // A result of 0 or less is final: there is nothing to label or the target could not be
        // opened. Otherwise t carries the descriptor and the path to look up, and must live until
        // selinux_fix_fd() returns.
        if (int r = label_fix_target(atfd, inode_path, label_path, flags, &t); r <= 0)
                return r;
        return selinux_fix_fd(t.fd, t.label_path, flags);
}

int mac_selinux_apply(const char *path, const char *label) {
        assert_se(path);
        assert_se(label);

        if (int r = selinux_start(); r <= 0)
                return r;

        // The context is given, so no database is needed. Unlike the _raw calls, setfilecon()
        // takes the label in its translated form, and it follows a final symlink.
        if (setfilecon(path, label) < 0)
                return log_enforcing_errno(errno, "Failed to set SELinux security context %s on path %s: %m", label,
                                           path);
        return 0;
}

int mac_selinux_apply_fd(int fd, const char *path, const char *label) {
        assert_se(fd >= 0);
        assert_se(label);

        if (int r = selinux_start(); r <= 0)
                return r;

        if (setfilecon(format_proc_fd_path(fd), label) < 0)
                return log_enforcing_errno(errno, "Failed to set SELinux security context %s on path %s: %m", label,
                                           path ?: "n/a");
        return 0;
}

int mac_selinux_get_create_label_from_exe(const char *exe, char **ret_label) {
        assert_se(exe);
        assert_se(ret_label);

        int r = selinux_start();
        // A query has no neutral answer, so a start that yields 0 becomes -EOPNOTSUPP here instead
        // of a success with *ret_label unset.
        if (r <= 0)
                return r < 0 ? r : -EOPNOTSUPP;

        OwnedSecurityContext mycon, fcon;
        if (r = get_context([](char **c) { return getcon_raw(c); }, mycon); r < 0)
                return r;
        if (r = get_context([exe](char **c) { return getfilecon_raw(exe, c); }, fcon); r < 0)
                return r;

        // Class numbers belong to the loaded policy, so the class is looked up by name; 0 means
        // that the policy does not know it.
        security_class_t sclass = string_to_security_class("process");
        if (sclass == 0)
                return -ENOSYS;

        // Our own context is the source and the file's is the target; the policy's transition rule
        // for the pair gives the result.
        if (security_compute_create_raw(mycon.get(), fcon.get(), sclass, ret_label) < 0)
                return -errno;
        return 0;
}

int mac_selinux_get_our_label(char **ret_label) {
        assert_se(ret_label);

        int r = selinux_start();
        if (r <= 0)
                return r < 0 ? r : -EOPNOTSUPP;

        OwnedSecurityContext con;
        if (r = get_context([](char **c) { return getcon_raw(c); }, con); r < 0)
                return r;
        *ret_label = TAKE_PTR(con);
        return 0;
}

int mac_selinux_get_child_mls_label(int socket_fd, const char *exe, const char *exec_label, char **ret_label) {
        assert_se(socket_fd >= 0);
        assert_se(exe);
        assert_se(ret_label);

        int r = selinux_start();
        if (r <= 0)
                return r < 0 ? r : -EOPNOTSUPP;

        OwnedSecurityContext mycon, peercon, fcon;
        if (r = get_context([](char **c) { return getcon_raw(c); }, mycon); r < 0)
                return r;
        if (r = get_context([socket_fd](char **c) { return getpeercon_raw(socket_fd, c); }, peercon); r < 0)
                return r;
        // The transition happens on the context the child is executed with: the given one, else the file's.
        if (!exec_label) {
                if (r = get_context([exe](char **c) { return getfilecon_raw(exe, c); }, fcon); r < 0)
                        return r;
                // Borrowed from fcon, which is declared at function level so that it outlives the
                // use at the end.
                exec_label = fcon.get();
        }

        OwnedContext bcon{context_new(mycon.get())};
        if (!bcon)
                return -ENOMEM;
        OwnedContext pcon{context_new(peercon.get())};
        if (!pcon)
                return -ENOMEM;

        const char *range = context_range_get(pcon.get());
        if (!range)
                return -errno;
        // Only the range changes; user, role and type stay ours. With u:r:t:s0 for us and s0:c1 as
        // the peer's range, the source context becomes u:r:t:s0:c1.
        if (context_range_set(bcon.get(), range) != 0)
                return -errno;

        // The string belongs to bcon: it is not freed here and is valid as long as bcon lives
        // unchanged.
        const char *bcon_str = context_str(bcon.get());
        if (!bcon_str)
                return -ENOMEM;

        security_class_t sclass = string_to_security_class("process");
        if (sclass == 0)
                return -ENOSYS;

        if (security_compute_create_raw(bcon_str, exec_label, sclass, ret_label) < 0)
                return -errno;
        return 0;
}

int mac_selinux_create_file_prepare_at(int dir_fd, const char *path, mode_t mode) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);

        if (int r = selinux_start(); r <= 0)
                return r;
        if (!label_hnd)
                return 0;

        // As with the *at() system calls, an absolute path makes dir_fd irrelevant.
        if (path && path_is_absolute(path))
                return create_file_prepare_abspath(path, mode);

        // File contexts are matched by absolute path, so the directory's path is put in front: a
        // dir_fd open on /etc and "foo" give /etc/foo. With no path the directory itself is looked
        // up.
        OwnedStr abspath;
        if (dir_fd == AT_FDCWD) {
                if (int r = safe_getcwd(abspath.put()); r < 0)
                        return r;
        } else if (int r = fd_get_path(dir_fd, abspath.put()); r < 0)
                return r;
        if (!isempty(path) && !path_extend(inout(abspath), path))
                return -ENOMEM;

        return create_file_prepare_abspath(abspath.get(), mode);
}

int mac_selinux_create_file_prepare_label(const char *path, const char *label) {
        // Tested before selinux_start(), so a call without a label does not set off the lazy
        // initialization.
        if (!label)
                return 0;

        if (int r = selinux_start(); r <= 0)
                return r;

        if (setfscreatecon_raw(label) < 0)
                return log_enforcing_errno(errno, "Failed to set specified SELinux security context '%s' for '%s': %m",
                                           label, path ?: "n/a");
        return 0;
}

void mac_selinux_create_file_clear(void) {
        // This runs right after the creation attempt, whose errno the caller may still want to
        // read.
        PROTECT_ERRNO;

        if (selinux_start() <= 0)
                return;
        setfscreatecon_raw(nullptr);
}

int mac_selinux_create_socket_prepare(const char *label) {
        assert_se(label);

        if (int r = selinux_start(); r <= 0)
                return r;

        // This sets the context of the socket object itself. The file that bind() makes for an
        // AF_UNIX path follows the file creation context, which mac_selinux_bind() handles.
        if (setsockcreatecon(label) < 0)
                return log_enforcing_errno(errno, "Failed to set SELinux security context %s for sockets: %m", label);
        return 0;
}

void mac_selinux_create_socket_clear(void) {
        PROTECT_ERRNO;

        if (selinux_start() <= 0)
                return;
        setsockcreatecon_raw(nullptr);
}

int mac_selinux_bind(int fd, const struct sockaddr *addr, socklen_t addrlen) {
        assert_se(fd >= 0);
        assert_se(addr);
        assert_se(addrlen >= sizeof(sa_family_t));

        // Turns errno into the return value at once, so later library calls cannot disturb the
        // result.
        auto plain_bind = [&] { return bind(fd, addr, addrlen) < 0 ? -errno : 0; };

        int r = selinux_start();
        if (r < 0)
                return r;
        if (r == 0 || !label_hnd || addr->sa_family != AF_UNIX)
                return plain_bind();

        // Abstract addresses and over-long ones (which bind() refuses anyway) are not looked up.
        const auto *un = reinterpret_cast<const struct sockaddr_un *>(addr);
        // For an address without any path bytes this wraps around; the first test below catches
        // that case before the number is looked at.
        size_t room = addrlen - offsetof(struct sockaddr_un, sun_path);
        if (addrlen <= offsetof(struct sockaddr_un, sun_path) || un->sun_path[0] == 0 || room > 4096)
                return plain_bind();

        // sun_path need not end in a NUL when the address fills it, so the length is bounded by
        // addrlen. The copy adds the terminator the lookup needs.
        OwnedStr path{strndup(un->sun_path, strnlen(un->sun_path, room))};
        if (!path)
                return -ENOMEM;

        mac_selinux_maybe_reload();
        if (!label_hnd)
                return plain_bind();

        OwnedStr abspath;
        if (!path_is_absolute(path.get())) {
                if (r = path_make_absolute_cwd(path.get(), abspath.put()); r < 0)
                        return r;
                path = std::move(abspath);
        }

        char *c = nullptr;
        if (selabel_lookup_raw(label_hnd, &c, path.get(), S_IFSOCK) < 0) {
                if (errno == ENOENT)
                        return plain_bind();
                // While enforcing, the error is returned and nothing is bound. In permissive mode
                // the macro gives 0 and the socket is bound without a prepared context.
                if (r = log_enforcing_errno(errno, "Failed to determine SELinux security context for %s: %m",
                                            path.get());
                    r < 0)
                        return r;
                return plain_bind();
        }
        OwnedSecurityContext fcon{c};

        if (setfscreatecon_raw(fcon.get()) < 0) {
                if (r = log_enforcing_errno(errno, "Failed to set SELinux security context %s for %s: %m", fcon.get(),
                                            path.get());
                    r < 0)
                        return r;
                return plain_bind();
        }

        // The result is taken before the creation context is cleared. Clearing happens whether or
        // not bind() succeeded, or this thread's next files would get the socket's context.
        r = plain_bind();
        (void) setfscreatecon_raw(nullptr);
        return r;
}

int mac_selinux_label_pre(int dir_fd, const char *path, mode_t mode) {
        return mac_selinux_create_file_prepare_at(dir_fd, path, mode);
}

// The creation context belongs to the thread and not to a file, so clearing it needs none of the
// arguments.
int mac_selinux_label_post(int, const char *, bool) {
        mac_selinux_create_file_clear();
        return 0;
}

// The PAM session of PAMName=: opened with the manager's rights before the identity switch, its
// variables merged into the command's environment, and held by a keeper process that closes it once
// the command has exited. The command goes on as this process, under the PID the manager knows.
#include "pam.h"

#include <dirent.h>
#include <poll.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "alloc-util.h"
#include "dirent-util.h"
#include "environment.h"
#include "fd-util.h"
#include "log.h"
#include "parse-util.h"
#include "pidref.h"
#include "process-util.h"
#include "strv.h"

namespace executor {
namespace {

// A unit's process has nobody to answer a module's question.
int no_conversation(int, const struct pam_message **, struct pam_response **, void *) {
        log_debug("A PAM module asked a question, which nobody answers for a unit's process.");
        return PAM_CONV_ERR;
}

// The descriptors open above 2.
int open_descriptors(std::vector<int> *ret) {
        OwnedDir d{opendir("/proc/self/fd")};
        if (!d)
                return -errno;
        std::vector<int> fds;
        DirEntries entries{d.get()};
        for (struct dirent *de : entries)
                if (int fd = parse_fd(de->d_name); fd > 2 && fd != dirfd(d.get()))
                        fds.push_back(fd);
        if (entries.error() < 0)
                return entries.error();
        *ret = std::move(fds);
        return 0;
}

// The session belongs to the unit's user: a command that keeps root's rights ("+", "!", or a control
// command under PermissionsStartOnly=) runs outside it.
bool runs_as_user(const Invocation &inv) {
        return FLAGS_SET(inv.params.flags, EXEC_APPLY_PERMISSIONS) &&
               (inv.command.flags & (EXEC_COMMAND_FULLY_PRIVILEGED | EXEC_COMMAND_NO_SETUID)) == 0;
}

// The keeper: waits for the unit's process to end, then closes the session. The signals of the
// unit's stop are blocked, so that the session outlives the command, however long that takes.
[[noreturn]] void keep_session(pam_handle_t *handle, int unit_pidfd) {
        struct pollfd p = {.fd = unit_pidfd, .events = POLLIN, .revents = 0};
        while (poll(&p, 1, -1) < 0)
                if (errno != EINTR) {
                        log_error_errno(-errno, "Failed to wait for the unit's process, closing its PAM session: %m");
                        break;
                }

        int closed = pam_close_session(handle, PAM_SILENT);
        if (closed != PAM_SUCCESS)
                log_error("Failed to close PAM session: %s", pam_strerror(handle, closed));
        int deleted = pam_setcred(handle, PAM_DELETE_CRED | PAM_SILENT);
        if (deleted != PAM_SUCCESS)
                log_error("Failed to release PAM credentials: %s", pam_strerror(handle, deleted));
        (void) pam_end(handle, closed != PAM_SUCCESS ? closed : deleted);
        _exit(closed == PAM_SUCCESS && deleted == PAM_SUCCESS ? EXIT_SUCCESS : EXIT_PAM);
}

} // namespace

int open_pam_session(const Invocation &inv, const Identity &id, char ***env) {
        const ExecContext &c = inv.context;
        if (!c.pam_name || !runs_as_user(inv))
                return 0;

        OwnedStr user{identity_user_name(inv, id)};
        if (!user)
                return log_oom(), EXIT_MEMORY;

        // What is open now is the unit's; what the modules open belongs to the session.
        std::vector<int> unit_fds;
        if (int r = open_descriptors(&unit_fds); r < 0)
                return log_error_errno(r, "Failed to list open descriptors: %m"), EXIT_PAM;

        static const struct pam_conv conversation = {.conv = no_conversation, .appdata_ptr = nullptr};
        pam_handle_t *handle = nullptr;
        int code = pam_start(c.pam_name, user.get(), &conversation, &handle);
        if (code != PAM_SUCCESS)
                return log_error("Failed to start PAM service %s for user %s: %s", c.pam_name, user.get(),
                                 pam_strerror(handle, code)),
                       EXIT_PAM;

        bool established = false, opened = false;
        ScopeGuard end{[&] {
                if (opened)
                        (void) pam_close_session(handle, PAM_SILENT);
                if (established)
                        (void) pam_setcred(handle, PAM_DELETE_CRED | PAM_SILENT);
                (void) pam_end(handle, code);
        }};
        auto failed = [&](const char *step) {
                log_error("Failed to %s of PAM service %s for user %s: %s", step, c.pam_name, user.get(),
                          pam_strerror(handle, code));
                return EXIT_PAM;
        };

        const char *tty = exec_context_may_touch_tty(&c) ? exec_context_tty_path(&c) : nullptr;
        if (tty && (code = pam_set_item(handle, PAM_TTY, tty)) != PAM_SUCCESS)
                return failed("set the terminal");
        if ((code = pam_acct_mgmt(handle, PAM_SILENT)) != PAM_SUCCESS)
                return failed("check the account");
        if ((code = pam_setcred(handle, PAM_ESTABLISH_CRED | PAM_SILENT)) != PAM_SUCCESS)
                return failed("establish the credentials");
        established = true;
        if ((code = pam_open_session(handle, PAM_SILENT)) != PAM_SUCCESS)
                return failed("open the session");
        opened = true;

        OwnedStrv session_env{pam_getenvlist(handle)};
        if (!session_env || merge_session_environment(c, session_env.get(), env) < 0)
                return log_oom(), EXIT_MEMORY;

        std::vector<int> keep;
        if (int r = open_descriptors(&keep); r < 0)
                return log_error_errno(r, "Failed to list open descriptors: %m"), EXIT_PAM;
        std::erase_if(keep, [&](int fd) { return std::ranges::find(unit_fds, fd) != unit_fds.end(); });
        std::vector<int> session_fds = keep;

        // The keeper learns of the command's end through a descriptor on this process, which the command
        // goes on being; the reaper adopts it, so that the command finds no child it did not make.
        OwnedFd self{pidfd_open(getpid(), 0)};
        if (!self)
                return log_error_errno(-errno, "Failed to open a descriptor on the unit's process: %m"), EXIT_PAM;
        keep.push_back(self.get());
        sigset_t stop_signals, saved;
        assert_se(sigemptyset(&stop_signals) >= 0);
        for (int sig : {SIGTERM, SIGINT, SIGHUP})
                assert_se(sigaddset(&stop_signals, sig) >= 0);
        if (sigprocmask(SIG_BLOCK, &stop_signals, &saved) < 0)
                return log_error_errno(-errno, "Failed to block signals: %m"), EXIT_PAM;
        int r = safe_fork_full("(vexmora-pam)", nullptr, keep.data(), keep.size(),
                               FORK_CLOSE_ALL_FDS | FORK_REARRANGE_STDIO | FORK_REOPEN_LOG | FORK_DETACH | FORK_LOG,
                               nullptr);
        if (r == 0)
                keep_session(handle, self.get());
        (void) sigprocmask(SIG_SETMASK, &saved, nullptr);
        if (r < 0)
                return log_error_errno(r, "Failed to fork the PAM session's keeper: %m"), EXIT_PAM;

        // The modules' descriptors stay with the keeper, and this copy of the handle goes without ending
        // the session.
        (void) fd_cloexec_many(session_fds.data(), session_fds.size(), true);
        end.disarm();
        (void) pam_end(handle, PAM_SUCCESS | PAM_DATA_SILENT);
        log_debug("Opened PAM session of service %s for user %s.", c.pam_name, user.get());
        return 0;
}

} // namespace executor

// The password agent protocol: the question published as a file, answers received as datagrams from agents;
// and the terminal agent started for the length of an operation.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "ask-password-internal.h"
#include "ask-password.h"
#include "exec-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "inotify-util.h"
#include "log.h"
#include "memory-util.h"
#include "nulstr-util.h"
#include "process-util.h"
#include "random-util.h"
#include "signal-util.h"
#include "socket-util.h"
#include "strv.h"
#include "terminal-util.h"
#include "tmpfile-util.h"

#define TTY_AGENT_PATH "/usr/bin/vexmora-tty-ask-password-agent"

namespace {

pid_t agent_pid = 0;

// A value with a line break would add lines of its own to the question, a Socket= line among them.
bool value_fits_line(const char *s) {
        return !s || !strchr(s, '\n');
}

// The reply socket: only we and root can send to it, and every datagram carries its sender.
int make_reply_socket(const char *path) {
        OwnedFd fd{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
        if (!fd)
                return -errno;
        union sockaddr_union sa = {};
        int len = sockaddr_un_set_path(&sa.un, path);
        if (len < 0)
                return len;

        mode_t old = umask(0177);
        int r = bind(fd.get(), &sa.sa, len) < 0 ? -errno : 0;
        umask(old);
        if (r < 0)
                return r;
        int one = 1;
        if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) < 0) {
                r = -errno;
                (void) unlink(path);
                return r;
        }
        return TAKE_FD(fd);
}

// Writes the question under a temporary name and renames it, so that agents never see a partial file.
int write_question(int dir_fd, const char *name, const char *socket_path, const AskPasswordRequest *req, usec_t until,
                   AskPasswordFlags flags) {
        OwnedFile f;
        OwnedStr temp;
        if (int r = fopen_temporary_at(dir_fd, name, f.put(), temp.put()); r < 0)
                return r;
        ScopeGuard remove_temp{[&] { (void) unlinkat(dir_fd, temp.get(), 0); }};

        fprintf(f.get(),
                "[Ask]\n"
                "PID=%i\n"
                "Socket=%s\n"
                "AcceptCached=%i\n"
                "Echo=%i\n"
                "NotAfter=%" PRIu64 "\n"
                "Silent=%i\n",
                static_cast<int>(getpid_cached()), socket_path, !!(flags & ASK_PASSWORD_ACCEPT_CACHED),
                !!(flags & ASK_PASSWORD_ECHO), static_cast<uint64_t>(until), !!(flags & ASK_PASSWORD_SILENT));
        if (req && req->message)
                fprintf(f.get(), "Message=%s\n", req->message);
        if (req && req->icon)
                fprintf(f.get(), "Icon=%s\n", req->icon);
        if (req && req->id)
                fprintf(f.get(), "Id=%s\n", req->id);

        if (fchmod(fileno(f.get()), 0644) < 0)
                return -errno;
        if (int r = fflush_and_check(f.get()); r < 0)
                return r;
        if (renameat(dir_fd, temp.get(), dir_fd, name) < 0)
                return -errno;
        remove_temp.disarm();
        return 0;
}

// Returns 1 with the answers of one datagram, 0 when it is to be ignored (or none was there), or -errno.
int receive_reply(int fd, char ***ret) {
        char buf[ASK_PASSWORD_LINE_MAX + 1];
        ScopeGuard erase{[&] { explicit_bzero_safe(buf, sizeof(buf)); }};
        union {
                struct cmsghdr header;
                uint8_t raw[CMSG_SPACE(sizeof(struct ucred))];
        } control;
        struct iovec iov = {.iov_base = buf, .iov_len = sizeof(buf)};
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = &control;
        mh.msg_controllen = sizeof(control);

        ssize_t n = recvmsg_safe(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (IN_SET(n, -EAGAIN, -EINTR))
                return 0;
        if (n == -EXFULL) {
                log_debug("Got message with truncated payload data, ignoring.");
                return 0;
        }
        if (n == -ECHRNG) {
                log_debug("Got message with truncated control data (unexpected fds sent?), ignoring.");
                return 0;
        }
        if (n < 0)
                return static_cast<int>(n);
        // Descriptors are no part of a reply.
        struct ucred ucred;
        bool have_ucred = cmsg_find_and_copy_data(&mh, SOL_SOCKET, SCM_CREDENTIALS, &ucred, sizeof(ucred));
        cmsg_close_all(&mh);

        if (n == 0) {
                log_debug("Message too short");
                return 0;
        }
        if (!have_ucred) {
                log_debug("Received message without credentials. Ignoring.");
                return 0;
        }
        if (ucred.uid != getuid() && ucred.uid != 0) {
                log_debug("Got response from bad user. Ignoring.");
                return 0;
        }
        return ask_password_parse_agent_reply(buf, static_cast<size_t>(n), ret);
}

} // namespace

int ask_password_parse_agent_reply(const char *buf, size_t n, char ***ret) {
        assert_return(buf || n == 0, -EINVAL);
        assert_return(ret, -EINVAL);

        if (n > 0 && buf[0] == '-')
                return -ECANCELED;
        if (n == 0 || buf[0] != '+') {
                log_debug("Invalid packet");
                return 0;
        }

        // "+" alone is one empty password.
        OwnedStrvErase l{n == 1 ? strv_new("") : strv_parse_nulstr(buf + 1, n - 1)};
        if (!l)
                return -ENOMEM;
        if (strv_isempty(l.get())) {
                log_debug("Invalid packet");
                return 0;
        }
        *ret = TAKE_PTR(l);
        return 1;
}

int ask_password_agent(const AskPasswordRequest *req, usec_t until, AskPasswordFlags flags, char ***ret) {
        assert_return(ret, -EINVAL);

        if (flags & ASK_PASSWORD_HEADLESS)
                return -ENOEXEC;
        if (flags & ASK_PASSWORD_NO_AGENT)
                return -EUNATCH;
        if (req && !(value_fits_line(req->message) && value_fits_line(req->icon) && value_fits_line(req->id)))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Password question with a line break, refusing.");

        // Blocked while we wait, so that an interruption still removes the question; they stay pending.
        sigset_t mask, saved_mask;
        assert_se(sigemptyset(&mask) == 0);
        assert_se(sigset_add_many(&mask, SIGINT, SIGTERM) >= 0);
        if (int r = pthread_sigmask(SIG_BLOCK, &mask, &saved_mask); r != 0)
                return -r;
        ScopeGuard restore_mask{[&] { (void) pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr); }};

        OwnedStr dir_path;
        int r = ask_password_open_directory(flags, dir_path.put());
        if (r < 0)
                return r;
        OwnedFd dir{r};

        OwnedFd notify;
        if (ask_password_cache_wanted(req, flags)) {
                if (r = ask_password_keyring(req, flags, ret); r != -ENOKEY)
                        return r;
                notify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
                if (!notify)
                        return -errno;
                if (r = inotify_add_watch_fd(notify.get(), dir.get(), IN_ONLYDIR | IN_ATTRIB); r < 0)
                        return r;
        }

        uint64_t question_id, socket_id;
        random_bytes(&question_id, sizeof(question_id));
        random_bytes(&socket_id, sizeof(socket_id));
        char name[STRLEN("ask.") + DECIMAL_STR_MAX(uint64_t)];
        snprintf(name, sizeof(name), "ask.%" PRIu64, question_id);

        OwnedFd signal_fd{signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC)};
        if (!signal_fd)
                return -errno;

        OwnedStr socket_path;
        if (asprintf(socket_path.put(), "%s/sck.%" PRIx64, dir_path.get(), socket_id) < 0)
                return -ENOMEM;
        r = make_reply_socket(socket_path.get());
        if (r < 0)
                return r;
        OwnedFd sock{r};
        ScopeGuard remove_socket{[&] { (void) unlink(socket_path.get()); }};

        if (r = write_question(dir.get(), name, socket_path.get(), req, until, flags); r < 0)
                return r;
        ScopeGuard remove_question{[&] { (void) unlinkat(dir.get(), name, 0); }};

        for (;;) {
                struct pollfd p[3] = {{.fd = sock.get(), .events = POLLIN, .revents = 0},
                                      {.fd = signal_fd.get(), .events = POLLIN, .revents = 0},
                                      {.fd = notify.get(), .events = POLLIN, .revents = 0}};
                if (r = ask_password_poll(p, notify ? 3 : 2, until); r < 0)
                        return r;
                if (p[1].revents)
                        return -EINTR;
                if (notify && p[2].revents && (r = ask_password_watch_fired(notify.get(), req, flags, ret)) != -ENOKEY)
                        return r;
                if (p[0].revents == 0)
                        continue;
                if (p[0].revents != POLLIN)
                        return -EIO;

                OwnedStrvErase l;
                r = receive_reply(sock.get(), l.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                if (req && req->keyring)
                        (void) add_to_keyring_and_log(req->keyring, flags, l.get());
                *ret = TAKE_PTR(l);
                return 0;
        }
}

int ask_password_agent_open(void) {
        if (agent_pid > 0)
                return 0;

        int r = terminal_agent_may_start();
        if (r <= 0)
                return r;

        pid_t pid;
        r = fork_agent("(vx-askpwagent)", nullptr, 0, &pid, TTY_AGENT_PATH, TTY_AGENT_PATH, "--watch");
        if (r < 0)
                return log_error_errno(r, "Failed to fork TTY ask password agent: %m");
        agent_pid = pid;
        return 1;
}

int ask_password_agent_open_if_enabled(BusTransport transport, bool ask_password) {
        if (transport != BUS_TRANSPORT_LOCAL || !ask_password)
                return 0;
        return ask_password_agent_open();
}

int ask_password_agent_close(void) {
        return terminal_agent_stop(&agent_pid);
}

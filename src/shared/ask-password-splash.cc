// The boot splash: asking it for a password over its socket, and sending it raw status messages.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ask-password-internal.h"
#include "ask-password.h"
#include "fd-util.h"
#include "io-util.h"
#include "log.h"
#include "memory-util.h"
#include "nulstr-util.h"
#include "socket-util.h"
#include "strv.h"

#define SPLASH_SOCKET "@/org/freedesktop/plymouthd"
// The message and its NUL are counted in one byte.
#define SPLASH_MESSAGE_MAX 254U

namespace {

// The message is cut at a character boundary where its length would not fit its byte.
int send_question(int fd, const char *message, bool cached) {
        if (cached)
                return loop_write(fd, "c", 2);

        size_t n = strlen(message);
        if (n > SPLASH_MESSAGE_MAX) {
                n = SPLASH_MESSAGE_MAX;
                while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80)
                        n--;
        }
        char packet[3 + SPLASH_MESSAGE_MAX + 1];
        packet[0] = '*';
        packet[1] = 2;
        packet[2] = static_cast<char>(n + 1);
        memcpy(packet + 3, message, n);
        packet[3 + n] = 0;
        return loop_write(fd, packet, n + 4);
}

} // namespace

int plymouth_connect(int flags) {
        union sockaddr_union sa = {};
        int len = sockaddr_un_set_path(&sa.un, SPLASH_SOCKET);
        if (len < 0)
                return len;

        OwnedFd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0)};
        if (!fd)
                return -errno;
        if (connect(fd.get(), &sa.sa, len) < 0)
                return -errno;

        // Any process may bind an abstract name: only root's socket gets our questions and is believed.
        struct ucred ucred;
        if (int r = getpeercred(fd.get(), &ucred); r < 0)
                return r;
        if (ucred.uid != 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EPERM),
                                       "Boot splash socket belongs to UID %u, not root, refusing.",
                                       static_cast<unsigned>(ucred.uid));
        return TAKE_FD(fd);
}

int plymouth_send_raw(const void *raw, size_t size, int flags) {
        assert_return(raw || size == 0, -EINVAL);

        // Never waits, whatever the caller's flags: the splash may be stuck, and the manager must go on.
        int r = plymouth_connect(flags | SOCK_NONBLOCK);
        if (r < 0)
                return r;
        OwnedFd fd{r};
        return loop_write_full(fd.get(), raw, size, 0);
}

int ask_password_parse_splash_reply(const char *buf, size_t n, char ***ret) {
        assert_return(buf || n == 0, -EINVAL);
        assert_return(ret, -EINVAL);

        if (n == 0)
                return 0;
        switch (buf[0]) {
        case 0x02: // one answer
        case 0x09: // several answers
        {
                if (n < 5)
                        return 0;
                uint32_t size;
                memcpy(&size, buf + 1, sizeof(size));
                // In 64 bits: a length near 2^32 must not wrap past the check.
                if (static_cast<uint64_t>(size) + 5 > ASK_PASSWORD_LINE_MAX)
                        return -EIO;
                if (n < size + 5)
                        return 0;
                OwnedStrvErase l{strv_parse_nulstr(buf + 5, size)};
                if (!l)
                        return -ENOMEM;
                if (strv_isempty(l.get()))
                        return log_debug_errno(SYNTHETIC_ERRNO(ECANCELED), "Received an empty password.");
                *ret = TAKE_PTR(l);
                return 1;
        }
        case 0x05: // no answer
                return -ENOENT;
        default:
                return -EIO;
        }
}

int ask_password_plymouth(const AskPasswordRequest *req, usec_t until, AskPasswordFlags flags, const char *flag_file,
                          char ***ret) {
        assert_return(ret, -EINVAL);

        if (flags & ASK_PASSWORD_HEADLESS)
                return -ENOEXEC;

        OwnedFd notify;
        if (flag_file) {
                int fd = ask_password_watch_flag_file(flag_file);
                if (fd < 0)
                        return fd;
                notify.reset(fd);
        }

        int r = plymouth_connect(SOCK_NONBLOCK);
        if (r < 0)
                return r;
        OwnedFd fd{r};

        const char *message = req && req->message ? req->message : "Password:";
        bool cached = flags & ASK_PASSWORD_ACCEPT_CACHED;
        if (r = send_question(fd.get(), message, cached); r < 0)
                return r;

        char buf[ASK_PASSWORD_LINE_MAX];
        size_t n = 0;
        ScopeGuard erase{[&] { explicit_bzero_safe(buf, sizeof(buf)); }};
        for (;;) {
                if (flag_file && access(flag_file, F_OK) < 0)
                        return -errno;

                struct pollfd p[2] = {{.fd = fd.get(), .events = POLLIN, .revents = 0},
                                      {.fd = notify.get(), .events = POLLIN, .revents = 0}};
                if (r = ask_password_poll(p, notify ? 2 : 1, until); r < 0)
                        return r;
                if (notify && p[1].revents)
                        (void) flush_fd(notify.get());
                if (!p[0].revents)
                        continue;

                ssize_t k = read(fd.get(), buf + n, sizeof(buf) - n);
                if (k < 0) {
                        if (IN_SET(errno, EAGAIN, EINTR))
                                continue;
                        return -errno;
                }
                if (k == 0)
                        return -EIO;
                n += static_cast<size_t>(k);

                OwnedStrvErase l;
                r = ask_password_parse_splash_reply(buf, n, l.put());
                if (r == 0)
                        continue;
                if (r == -ENOENT && cached) {
                        // Nothing cached: ask the person.
                        cached = false;
                        explicit_bzero_safe(buf, n);
                        n = 0;
                        if (r = send_question(fd.get(), message, false); r < 0)
                                return r;
                        continue;
                }
                if (r < 0)
                        return r;
                *ret = TAKE_PTR(l);
                return 0;
        }
}

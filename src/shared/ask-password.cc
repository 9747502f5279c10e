// Asking for a secret: the choice of source, the kernel keyring cache, and the terminal prompt with its line
// editor.
#include "ask-password.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "ask-password-internal.h"
#include "creds-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fs-util.h"
#include "glyph-util.h"
#include "inotify-util.h"
#include "io-util.h"
#include "log.h"
#include "memory-util.h"
#include "mkdir.h"
#include "nulstr-util.h"
#include "parse-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"
#include "time-format.h"
#include "utf8.h"
#include "vexmora/vx-path.h"

#define KEYRING_CACHE_TIMEOUT_DEFAULT (150 * USEC_PER_SEC)
#define PRESS_TAB "(press TAB for no echo) "
#define NO_ECHO "(no echo) "

namespace {

// The cache key's serial. Key management that is missing or forbidden (a system call filter) counts as no
// key: -ENOKEY.
int lookup_cache_key(const char *keyname) {
        long serial = syscall(SYS_request_key, "user", keyname, nullptr, 0);
        if (serial >= 0)
                return static_cast<int>(serial);
        int r = -errno;
        if (r == -EPERM || ERRNO_IS_NOT_SUPPORTED(r))
                return -ENOKEY;
        return r;
}

// The special keyrings by name, in the order of their serials -1, -2, …
constexpr const char *special_keyrings[] = {"thread", "process", "session", "user", "user-session", "group"};

// Where pushes go: $VEXMORA_ASK_PASSWORD_KEYRING_TYPE, else the user keyring; read once.
key_serial_t cache_keyring(void) {
        static bool loaded = false;
        static key_serial_t keyring = KEY_SPEC_USER_KEYRING;
        if (loaded)
                return keyring;
        loaded = true;

        const char *e = secure_getenv("VEXMORA_ASK_PASSWORD_KEYRING_TYPE");
        if (!e)
                return keyring;
        int serial;
        if (safe_atoi(e, &serial) >= 0 && serial >= 0)
                keyring = serial;
        else if (ssize_t i = string_table_lookup(special_keyrings, ELEMENTSOF(special_keyrings), e); i >= 0)
                keyring = static_cast<key_serial_t>(-1 - i);
        else
                log_debug("Invalid value in $VEXMORA_ASK_PASSWORD_KEYRING_TYPE, ignoring: %s", e);
        return keyring;
}

int push_answers(const char *keyname, AskPasswordFlags flags, char **passwords, usec_t timeout) {
        OwnedStrvErase l;
        if (int old = lookup_cache_key(keyname); old >= 0) {
                if (int r = retrieve_key(old, l.put()); r < 0)
                        return r;
        } else if (old != -ENOKEY)
                return old;

        int added = strv_extend_strv(inout(l), passwords, true);
        if (added < 0)
                return added;
        if (added == 0) // all cached already: nothing for the watchers to look at
                return 0;
        OwnedSecret<char> joined;
        size_t n;
        if (int r = strv_make_nulstr(l.get(), joined.put(), &n); r < 0)
                return r;

        // NUL bytes only between the answers.
        long serial = syscall(SYS_add_key, "user", keyname, joined.get(), n > 0 ? n - 1 : 0,
                              static_cast<long>(cache_keyring()));
        if (serial < 0)
                return -errno;

        if (timeout != USEC_INFINITY) {
                uint64_t sec = std::min<uint64_t>(timeout / USEC_PER_SEC + (timeout % USEC_PER_SEC != 0), UINT_MAX);
                if (syscall(SYS_keyctl, KEYCTL_SET_TIMEOUT, serial, static_cast<unsigned long>(sec), 0, 0) < 0)
                        log_debug_errno(errno, "Failed to adjust kernel keyring key timeout: %m");
        }

        // Prompts waiting for the cache watch the directory's time stamps.
        // The key is in already, so a failure here is not one of adding it.
        if (int dir = ask_password_open_directory(flags, nullptr); dir >= 0) {
                OwnedFd fd{dir};
                (void) touch_fd(fd.get(), USEC_INFINITY);
        }

        log_debug("Added key to kernel keyring as %i.", static_cast<int>(serial));
        return 0;
}

// Returns 1 with the credential's answers, 0 to go on to the next source, or -ENOMEM.
int answers_from_credential(const char *name, char ***ret) {
        void *data = nullptr;
        size_t size = 0;
        int r = read_credential(name, &data, &size);
        if (IN_SET(r, -ENXIO, -ENOENT))
                return 0;
        if (r == -ENOMEM)
                return r;
        OwnedSecret<char> payload{static_cast<char *>(data)};

        OwnedStrvErase l;
        if (r >= 0) {
                l.reset(strv_parse_nulstr(payload.get(), size));
                if (!l)
                        return -ENOMEM;
        }
        if (strv_isempty(l.get())) {
                log_debug("Found an empty password in credential.");
                return 0;
        }
        *ret = TAKE_PTR(l);
        return 1;
}

// Watches the ask-password directory, so that a push by another process wakes the prompt. Without it the
// prompt still works, only the cache is not asked again.
void watch_cache_pushes(int notify, AskPasswordFlags flags) {
        OwnedStr path;
        OwnedFd dir{ask_password_open_directory(flags, path.put())};
        if (!dir)
                return;
        if (int r = inotify_add_watch_fd(notify, dir.get(), IN_ONLYDIR | IN_ATTRIB); r < 0)
                log_debug_errno(r, "Failed to watch %s, ignoring: %m", path.get());
}

const char *grey(void) {
        switch (get_color_mode()) {
        case COLOR_16:
                return ANSI_GREY_16;
        case COLOR_256:
        case COLOR_24BIT:
                return ANSI_GREY_256;
        default:
                return "";
        }
}

// Returns whether the TAB hint went out with the prompt.
bool write_prompt(int fd, const AskPasswordRequest *req, AskPasswordFlags flags) {
        bool colors =
                (flags & ASK_PASSWORD_CONSOLE_COLOR) ? dev_console_colors_enabled() : get_color_mode() != COLOR_OFF;
        bool hint = !(flags & (ASK_PASSWORD_ECHO | ASK_PASSWORD_SILENT));

        bool lock = !(flags & ASK_PASSWORD_HIDE_EMOJI) && emoji_enabled();
        OwnedStr s{strjoin(colors ? ANSI_HIGHLIGHT : "", lock ? special_glyph(SPECIAL_GLYPH_LOCK_WITH_KEY) : "",
                           lock ? " " : "", req && req->message ? req->message : "Password:", " ",
                           hint && colors ? grey() : "", hint ? PRESS_TAB : "", colors ? ANSI_NORMAL : "")};
        if (!s) {
                log_oom();
                return false;
        }
        return loop_write(fd, s.get(), strlen(s.get())) >= 0 && hint;
}

void line_write(const PasswordLine *l, const char *s, size_t n = SIZE_MAX) {
        if (l->fd >= 0)
                (void) loop_write(l->fd, s, n);
}

// The characters the text takes on screen: its code points, or its bytes when it is not valid UTF-8.
size_t line_cells(const PasswordLine *l) {
        size_t n = utf8_n_codepoints(l->text);
        return n == SIZE_MAX ? l->length : n;
}

void line_clear(PasswordLine *l) {
        explicit_bzero_safe(l->text, l->length);
        l->length = l->shown = 0;
}

void line_backspace(PasswordLine *l) {
        if (l->length == 0) {
                if (!l->typed && !l->silent) {
                        l->silent = true;
                        line_write(l, NO_ECHO);
                } else
                        line_write(l, "\a");
                return;
        }

        if (!l->silent)
                (void) backspace_chars(l->fd, 1);
        size_t cut = 1;
        if (utf8_is_valid_n(l->text, l->length))
                cut = static_cast<size_t>(l->text + l->length - utf8_prev_char(l->text + l->length));
        l->length -= cut;
        explicit_bzero_safe(l->text + l->length, cut);
        l->shown = std::min(l->shown, l->length);
}

void line_add(PasswordLine *l, char c) {
        if (l->length >= ASK_PASSWORD_LINE_MAX) {
                line_write(l, "\a");
                return;
        }
        l->text[l->length++] = c;
        l->typed = true;
        if (l->silent || l->fd < 0)
                return;

        // A character is shown once all its bytes are there.
        size_t pending = l->length - l->shown;
        if (utf8_encoded_valid_unichar(l->text + l->shown, pending) != static_cast<int>(pending))
                return;
        if (l->echo)
                line_write(l, l->text + l->shown, pending);
        else
                line_write(l, special_glyph(SPECIAL_GLYPH_BULLET));
        l->shown = l->length;
}

} // namespace

int ask_password_poll(struct pollfd *p, size_t n, usec_t until) {
        for (;;) {
                usec_t left = USEC_INFINITY;
                if (timestamp_is_set(until)) {
                        usec_t t = now(CLOCK_MONOTONIC);
                        if (t >= until)
                                return -ETIME;
                        left = until - t;
                }
                int r = ppoll_usec(p, n, left);
                if (r == -EINTR)
                        continue;
                return r == 0 ? -ETIME : r;
        }
}

int ask_password_watch_fired(int notify, const AskPasswordRequest *req, AskPasswordFlags flags, char ***ret) {
        (void) flush_fd(notify);
        if (!ask_password_cache_wanted(req, flags))
                return -ENOKEY;
        return ask_password_keyring(req, flags, ret);
}

int ask_password_open_directory(AskPasswordFlags flags, char **ret_path) {
        OwnedStr path;
        if (flags & ASK_PASSWORD_USER) {
                int r = acquire_user_ask_password_directory(path.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        return -ENXIO;
        } else {
                path.reset(strdup("/run/vexmora/ask-password"));
                if (!path)
                        return -ENOMEM;
        }

        if (int r = mkdir_p_label(path.get(), 0755); r < 0)
                return log_debug_errno(r, "Failed to create directory '%s': %m", path.get());
        OwnedFd fd{open(path.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (!fd)
                return log_debug_errno(errno, "Failed to open directory '%s': %m", path.get());
        if (ret_path)
                *ret_path = TAKE_PTR(path);
        return TAKE_FD(fd);
}

int ask_password_watch_flag_file(const char *path) {
        OwnedFd fd{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
        if (!fd)
                return -errno;
        if (inotify_add_watch(fd.get(), path, IN_ATTRIB) < 0)
                return -errno;
        return TAKE_FD(fd);
}

usec_t keyring_cache_timeout(void) {
        static bool loaded = false;
        static usec_t timeout = KEYRING_CACHE_TIMEOUT_DEFAULT;
        if (loaded)
                return timeout;
        loaded = true;

        const char *e = secure_getenv("VEXMORA_ASK_PASSWORD_KEYRING_TIMEOUT_SEC");
        if (!e)
                return timeout;
        if (usec_t t; parse_sec(e, &t) >= 0)
                timeout = t;
        else
                log_debug("Invalid value in $VEXMORA_ASK_PASSWORD_KEYRING_TIMEOUT_SEC, ignoring: %s", e);
        return timeout;
}

int retrieve_key(key_serial_t serial, char ***ret) {
        assert_return(ret, -EINVAL);

        void *data;
        size_t size;
        if (int r = keyring_read(serial, &data, &size); r < 0)
                return r;
        OwnedSecret<char> payload{static_cast<char *>(data)};
        char **l = strv_parse_nulstr(payload.get(), size);
        if (!l)
                return -ENOMEM;
        *ret = l;
        return 0;
}

int ask_password_keyring(const AskPasswordRequest *req, AskPasswordFlags flags, char ***ret) {
        assert_return(req && req->keyring, -EINVAL);
        assert_return(ret, -EINVAL);

        if (!(flags & ASK_PASSWORD_ACCEPT_CACHED))
                return -EUNATCH;
        int serial = lookup_cache_key(req->keyring);
        if (serial < 0)
                return serial;

        OwnedStrvErase l;
        if (int r = retrieve_key(serial, l.put()); r < 0)
                return r;
        if (strv_isempty(l.get()))
                return log_debug_errno(SYNTHETIC_ERRNO(ENOKEY), "Found an empty password from keyring.");
        *ret = TAKE_PTR(l);
        return 0;
}

int add_to_keyring_and_log(const char *keyname, AskPasswordFlags flags, char **passwords) {
        assert_return(keyname, -EINVAL);

        if (!(flags & ASK_PASSWORD_PUSH_CACHE))
                return 0;
        usec_t timeout = keyring_cache_timeout();
        if (timeout == 0 || strv_isempty(passwords))
                return 0;
        if (int r = push_answers(keyname, flags, passwords, timeout); r < 0)
                log_debug_errno(r, "Failed to add password to kernel keyring: %m");
        return 0;
}

int acquire_user_ask_password_directory(char **ret) {
        assert_return(ret, -EINVAL);

        int r = vx_path_lookup(VX_PATH_USER_RUN, "vexmora/ask-password", ret);
        if (r == -ENXIO) {
                *ret = nullptr;
                return 0;
        }
        return r < 0 ? r : 1;
}

void password_line_init(PasswordLine *l, int fd, AskPasswordFlags flags) {
        assert_se(l);
        *l = PasswordLine{
                .fd = fd < 0 ? -EBADF : fd,
                .echo = static_cast<bool>(flags & ASK_PASSWORD_ECHO),
                .silent = static_cast<bool>(flags & ASK_PASSWORD_SILENT),
                .hint_shown = false,
                .typed = false,
                .length = 0,
                .shown = 0,
                .text = {},
        };
}

int password_line_feed(PasswordLine *l, char c) {
        assert_se(l);

        if (l->hint_shown) {
                (void) backspace_chars(l->fd, strlen(PRESS_TAB));
                l->hint_shown = false;
        }

        switch (c) {
        case 0:
        case '\n':
                return 1;
        case 4: // Ctrl-D
                line_write(l, "(skipped)");
                return log_debug_errno(SYNTHETIC_ERRNO(ECANCELED), "Password query was cancelled.");
        case 21: // Ctrl-U
                if (!l->silent)
                        (void) backspace_chars(l->fd, line_cells(l));
                line_clear(l);
                return 0;
        case '\b':
        case 127:
                line_backspace(l);
                return 0;
        case '\t':
                if (!l->silent) {
                        (void) backspace_chars(l->fd, line_cells(l));
                        line_write(l, NO_ECHO);
                        l->silent = true;
                        return 0;
                }
                break;
        }
        line_add(l, c);
        return 0;
}

int ask_password_tty(int tty_fd, const AskPasswordRequest *req, usec_t until, AskPasswordFlags flags,
                     const char *flag_file, char ***ret) {
        assert_return(ret, -EINVAL);

        if (flags & ASK_PASSWORD_HEADLESS)
                return -ENOEXEC;
        if (flags & ASK_PASSWORD_NO_TTY)
                return -EUNATCH;

        OwnedFd notify;
        if (flag_file) {
                int fd = ask_password_watch_flag_file(flag_file);
                if (fd < 0)
                        return fd;
                notify.reset(fd);
        }
        if (ask_password_cache_wanted(req, flags)) {
                if (!notify) {
                        notify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
                        if (!notify)
                                return -errno;
                }
                if (int r = ask_password_keyring(req, flags, ret); r != -ENOKEY)
                        return r;
                watch_cache_pushes(notify.get(), flags);
        }

        OwnedFd own_tty;
        if (tty_fd < 0) {
                // Without a terminal nothing is shown and standard input is read.
                own_tty.reset(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
                tty_fd = own_tty.get();
        }

        // The terminal stops echoing before the prompt appears, so that nothing typed after it is shown.
        struct termios old;
        bool restore = false;
        ScopeGuard restore_tty{[&] {
                if (!restore)
                        return;
                (void) loop_write(tty_fd, "\n", 1);
                (void) tcsetattr(tty_fd, TCSADRAIN, &old);
        }};
        PasswordLine line;
        password_line_init(&line, tty_fd, flags);
        ScopeGuard erase{[&] { explicit_bzero_safe(&line, sizeof(line)); }};
        if (tty_fd >= 0) {
                if (tcgetattr(tty_fd, &old) < 0)
                        return -errno;
                struct termios t = old;
                termios_disable_echo(&t);
                if (tcsetattr(tty_fd, TCSADRAIN, &t) < 0)
                        return -errno;
                restore = true;
                line.hint_shown = write_prompt(tty_fd, req, flags);
        }

        int input = tty_fd >= 0 ? tty_fd : STDIN_FILENO;
        for (;;) {
                if (flag_file && access(flag_file, F_OK) < 0)
                        return -errno;

                struct pollfd p[2] = {{.fd = input, .events = POLLIN, .revents = 0},
                                      {.fd = notify.get(), .events = POLLIN, .revents = 0}};
                int r = ask_password_poll(p, notify ? 2 : 1, until);
                if (r < 0)
                        return r;
                if (notify && p[1].revents && (r = ask_password_watch_fired(notify.get(), req, flags, ret)) != -ENOKEY)
                        return r;
                if (!p[0].revents)
                        continue;

                char c;
                ssize_t k = read(input, &c, 1);
                if (k < 0) {
                        if (IN_SET(errno, EAGAIN, EINTR))
                                continue;
                        return -errno;
                }
                r = password_line_feed(&line, k == 0 ? 0 : c);
                if (r < 0)
                        return r;
                if (r > 0)
                        break;
        }

        OwnedStrvErase l{strv_new(line.text)};
        if (!l)
                return -ENOMEM;
        if (req && req->keyring)
                (void) add_to_keyring_and_log(req->keyring, flags, l.get());
        *ret = TAKE_PTR(l);
        return 0;
}

int ask_password_auto(const AskPasswordRequest *req, usec_t until, AskPasswordFlags flags, char ***ret) {
        assert_return(ret, -EINVAL);

        if (!(flags & ASK_PASSWORD_NO_CREDENTIAL) && req && req->credential)
                if (int r = answers_from_credential(req->credential, ret); r != 0)
                        return r < 0 ? r : 0;

        // The terminal and the agents look at the cache themselves.
        bool tty = !(flags & ASK_PASSWORD_NO_TTY) && isatty_safe(STDIN_FILENO);
        if (ask_password_cache_wanted(req, flags) && (flags & ASK_PASSWORD_NO_AGENT) && !tty)
                if (int r = ask_password_keyring(req, flags, ret); r != -ENOKEY)
                        return r;

        if (tty)
                return ask_password_tty(-EBADF, req, until, flags, nullptr, ret);
        if (!(flags & ASK_PASSWORD_NO_AGENT))
                return ask_password_agent(req, until, flags, ret);
        return -EUNATCH;
}

// Asking a person for a secret: from a credential, the kernel keyring's short-lived cache, the terminal, the
// boot splash or the password agents, and the terminal agent started for the length of an operation.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include "keyring-util.h"
#include "macro.h"
#include "bus-util.h"
#include "time-util.h"

// The longest answer typed on the terminal, and what a splash or agent reply may hold.
#define ASK_PASSWORD_LINE_MAX 2048U

typedef enum AskPasswordFlags : unsigned {
        ASK_PASSWORD_ACCEPT_CACHED = 1 << 0, // answers cached in the kernel keyring may be returned
        ASK_PASSWORD_PUSH_CACHE = 1 << 1,    // answers typed are added to the cache
        ASK_PASSWORD_ECHO = 1 << 2,          // typed characters are shown as typed
        ASK_PASSWORD_SILENT = 1 << 3,        // nothing is shown while typing
        ASK_PASSWORD_NO_TTY = 1 << 4,
        ASK_PASSWORD_NO_AGENT = 1 << 5,
        ASK_PASSWORD_CONSOLE_COLOR = 1 << 6, // colors decided as for /dev/console
        ASK_PASSWORD_NO_CREDENTIAL = 1 << 7,
        ASK_PASSWORD_HIDE_EMOJI = 1 << 8,
        ASK_PASSWORD_HEADLESS = 1 << 9, // every interactive source refuses
        ASK_PASSWORD_USER = 1 << 10,    // the per-user ask-password directory
} AskPasswordFlags;

// What to ask for. Every field is borrowed and may be NULL.
typedef struct AskPasswordRequest {
        const char *message;    // "Password:" when NULL
        const char *keyring;    // the key answers are cached under; NULL: no cache
        const char *icon;       // for graphical agents
        const char *id;         // who asks, for agents
        const char *credential; // a credential that may hold the answer
} AskPasswordRequest;

// The line a password is typed into on the terminal, fed one byte at a time. Holds the secret: erase it.
typedef struct PasswordLine {
        int fd;          // the terminal it is shown on, or negative for none
        bool echo;       // characters shown as typed rather than as bullets
        bool silent;     // nothing shown
        bool hint_shown; // the TAB hint is still on screen
        bool typed;      // something was typed since the start
        size_t length;
        size_t shown; // bytes already shown; what follows is the start of a character not complete yet
        char text[ASK_PASSWORD_LINE_MAX + 1];
} PasswordLine;

#ifdef __cplusplus
FLAGS_OPERATORS(AskPasswordFlags)

extern "C" {
#endif

// Tries a credential, the cache, the terminal (when standard input is one) and the agents, in that order.
// Returns 0 with the answers (erase them: strv_free_erase()), the first decisive error of a source, or
// -EUNATCH when no source was allowed or available.
int ask_password_auto(const AskPasswordRequest *req, usec_t until, AskPasswordFlags flags, char ***ret);
// Prompts on tty_fd (negative: /dev/tty, else nothing is shown and standard input is read). With
// flag_file, the prompt ends once that file is gone. Returns 0 with one answer, -ENOEXEC (headless), -EUNATCH
// (no tty), -ECANCELED (Ctrl-D), -ETIME, -ENOENT (flag file gone), the cache's answer or error, or -errno.
int ask_password_tty(int tty_fd, const AskPasswordRequest *req, usec_t until, AskPasswordFlags flags,
                     const char *flag_file, char ***ret);
// Asks the boot splash. Returns 0 with the answers, -ENOEXEC (headless), -EPERM for a splash socket that is
// not root's, -ENOENT (no cached answer, or the flag file gone), -ECANCELED (an empty answer), -EIO (a
// malformed reply or the splash gone), -ETIME, or -errno.
int ask_password_plymouth(const AskPasswordRequest *req, usec_t until, AskPasswordFlags flags, const char *flag_file,
                          char ***ret);
// Publishes the question to the password agents and waits for a reply. Returns 0 with the answers,
// -ENOEXEC (headless), -EUNATCH (no agent), -ENXIO (no user directory), -EINVAL for a message, icon or id
// with a line break, -ECANCELED (the agent said so), -EINTR (SIGINT or SIGTERM, left pending), -ETIME, -EIO,
// the cache's answer or error, or -errno.
int ask_password_agent(const AskPasswordRequest *req, usec_t until, AskPasswordFlags flags, char ***ret);

// Looks the request's keyring key up. Returns 0 with the cached answers, -EUNATCH without
// ASK_PASSWORD_ACCEPT_CACHED, -ENOKEY when there is no key, an empty one or no key management, or -errno.
int ask_password_keyring(const AskPasswordRequest *req, AskPasswordFlags flags, char ***ret);
// The key's payload split at NUL bytes. Returns 0, -ENOMEM, or the error of reading it.
int retrieve_key(key_serial_t serial, char ***ret);
// How long answers stay cached: $VEXMORA_ASK_PASSWORD_KEYRING_TIMEOUT_SEC, else 150 s; read once.
usec_t keyring_cache_timeout(void);
// With ASK_PASSWORD_PUSH_CACHE, a cache timeout and answers: merges the answers into the cache key and wakes
// waiting prompts. Returns 0: failures are only logged.
int add_to_keyring_and_log(const char *keyname, AskPasswordFlags flags, char **passwords);

// "vexmora/ask-password" below $XDG_RUNTIME_DIR. Returns 1 with it, 0 and NULL when the variable is unset or
// not absolute, or -ENOMEM.
int acquire_user_ask_password_directory(char **ret);

// Starts the terminal agent when we have a controlling terminal. Returns 1 started, 0 not needed (running
// already, no terminal), -EPERM outside the main thread, or -errno.
int ask_password_agent_open(void);
// ask_password_agent_open() for local transports when asking is wanted; else 0.
int ask_password_agent_open_if_enabled(BusTransport transport, bool ask_password);
// Stops the terminal agent. Returns 0 or the error of stopping it.
int ask_password_agent_close(void);

// A stream socket connected to the boot splash, with the extra socket type flags. Returns it, -EPERM when the
// socket is not root's, or -errno.
int plymouth_connect(int flags);
// Sends bytes to the boot splash without waiting. Returns 0, -EAGAIN when its socket is full, or the errors
// of plymouth_connect().
int plymouth_send_raw(const void *raw, size_t size, int flags);

// The line editor of the terminal prompt.
void password_line_init(PasswordLine *l, int fd, AskPasswordFlags flags);
// Returns 0 for more input, 1 once the line is complete (its text NUL-terminated), or -ECANCELED for Ctrl-D.
int password_line_feed(PasswordLine *l, char c);

// A splash reply of n bytes. Returns 1 with the answers, 0 when more bytes are needed, -ENOENT when the
// splash has no answer, -ECANCELED for an empty answer, -EIO for a malformed reply, or -ENOMEM.
int ask_password_parse_splash_reply(const char *buf, size_t n, char ***ret);
// An agent's reply datagram. Returns 1 with the answers, 0 for one to ignore, -ECANCELED, or -ENOMEM.
int ask_password_parse_agent_reply(const char *buf, size_t n, char ***ret);

#ifdef __cplusplus
}
#endif

// What the prompts of the password sources share: deadlines, the ask-password directory and inotify waits.
#pragma once

#include <poll.h>

#include "ask-password.h"

// Waits for the descriptors until the deadline (0 and USEC_INFINITY: none), through EINTR. Returns the number
// ready, -ETIME, or ppoll()'s error.
int ask_password_poll(struct pollfd *p, size_t n, usec_t until);

// After a watch fired: drains it and, when the request may use the cache, looks it up again. Returns 0 with the
// answers, -ENOKEY when there are none, or the error of the lookup.
int ask_password_watch_fired(int notify, const AskPasswordRequest *req, AskPasswordFlags flags, char ***ret);

// The system's ask-password directory, or with ASK_PASSWORD_USER the user's, created with mode 0755 when
// missing and opened; ret_path (optional) gets its path. Returns the descriptor, -ENXIO when the user one is
// asked for and there is none, -ENOMEM, or the error of creating or opening it (logged at debug level).
int ask_password_open_directory(AskPasswordFlags flags, char **ret_path);

// A new inotify descriptor (non-blocking, close-on-exec) watching path for attribute changes. Returns it or
// -errno.
int ask_password_watch_flag_file(const char *path);

// Whether the request names a cache key that may answer.
static inline bool ask_password_cache_wanted(const AskPasswordRequest *req, AskPasswordFlags flags) {
        return req && req->keyring && (flags & ASK_PASSWORD_ACCEPT_CACHED);
}

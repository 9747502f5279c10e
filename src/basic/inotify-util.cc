// inotify watches by descriptor or with logging, and the walk over the events of one read.
#include "inotify-util.h"

#include <errno.h>

#include "fd-util.h"
#include "log.h"

int inotify_add_watch_fd(int fd, int what, uint32_t mask) {
        assert_se(fd >= 0);
        assert_se(what >= 0);

        int wd = inotify_add_watch(fd, format_proc_fd_path(what), mask);
        if (wd < 0) {
                if (errno != ENOENT)
                        return -errno;
                // The /proc link is missing: tell a closed descriptor apart from a missing /proc.
                return proc_fd_enoent_errno();
        }
        return wd;
}

int inotify_add_watch_and_warn(int fd, const char *pathname, uint32_t mask) {
        assert_se(fd >= 0);
        assert_se(pathname);

        int wd = inotify_add_watch(fd, pathname, mask);
        if (wd < 0) {
                if (errno == ENOSPC)
                        return log_error_errno(errno, "Failed to add a watch for %s: inotify watch limit reached",
                                               pathname);
                return log_error_errno(errno, "Failed to add a watch for %s: %m", pathname);
        }
        return wd;
}

int inotify_event_next(union inotify_event_buffer *buffer, size_t size, struct inotify_event **iterator,
                       int log_level) {
        assert_se(buffer);
        assert_se(iterator);

        const size_t header = offsetof(struct inotify_event, name);
        size_t offset = 0;
        if (*iterator) {
                assert_message_se(reinterpret_cast<uint8_t *>(*iterator) >= buffer->raw,
                                  "(uint8_t*) *iterator >= buffer->raw");
                offset = static_cast<size_t>(reinterpret_cast<uint8_t *>(*iterator) - buffer->raw) + header +
                         (*iterator)->len;
        }

        if (offset == size)
                return 0;

        // The kernel never cuts an event, but a buffer handed in from elsewhere may be.
        if (offset > size || size - offset < header) {
                log_full(log_level, "Received invalid inotify event, ignoring.");
                return 0;
        }

        uint8_t *p = buffer->raw + offset;
        assert_se(reinterpret_cast<uintptr_t>(p) % alignof(struct inotify_event) == 0);
        struct inotify_event *e = reinterpret_cast<struct inotify_event *>(p);
        if (size - offset - header < e->len) {
                log_full(log_level, "Received invalid inotify event, ignoring.");
                return 0;
        }

        *iterator = e;
        return 1;
}

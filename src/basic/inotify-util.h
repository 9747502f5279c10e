// inotify helpers: watches added by descriptor or with a logged failure, and a safe walk over the events
// of one read.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/inotify.h>
#include <syslog.h>

#include "macro.h"

// One event with the longest possible name and its NUL: a read of this size never fails for lack of room.
#define INOTIFY_EVENT_MAX (offsetof(struct inotify_event, name) + NAME_MAX + 1)

// What one read() of an inotify descriptor fills, aligned for the event records in it. No
// struct inotify_event member: its flexible name array would keep the buffer out of other records.
union inotify_event_buffer {
        uint8_t raw[INOTIFY_EVENT_MAX] __attribute__((__aligned__(__alignof__(struct inotify_event))));
};

#ifdef __cplusplus
extern "C" {
#endif

// Watches the file behind what (any descriptor, O_PATH ones too) through /proc/self/fd. Returns the watch
// descriptor, -EBADF when what is not open, -ENOSYS without /proc, or -errno.
int inotify_add_watch_fd(int fd, int what, uint32_t mask);
// inotify_add_watch() that logs its failure at error level. Returns the watch descriptor, -ENOSPC when the
// watch limit is reached, or -errno.
int inotify_add_watch_and_warn(int fd, const char *pathname, uint32_t mask);
// Steps *iterator (NULL to start) to the next complete event among the size bytes read into buffer.
// Returns 1 with *iterator moved, or 0 at the end; a truncated event is logged at log_level and ends the
// walk.
int inotify_event_next(union inotify_event_buffer *buffer, size_t size, struct inotify_event **iterator, int log_level);

#ifdef __cplusplus
}

// The events of one read as a range:
//
//   ssize_t l = read(fd, &buffer, sizeof(buffer));
//   …
//   for (struct inotify_event *e : inotify_events(&buffer, l)) …
class InotifyEvents {
      public:
        InotifyEvents(union inotify_event_buffer *buffer, size_t size, int log_level) noexcept
            : buffer_(buffer), size_(size), log_level_(log_level) {}

        class iterator {
              public:
                struct inotify_event *operator*() const noexcept {
                        return e_;
                }
                iterator &operator++() noexcept {
                        if (inotify_event_next(range_->buffer_, range_->size_, &e_, range_->log_level_) <= 0)
                                e_ = nullptr;
                        return *this;
                }
                bool operator!=(const iterator &o) const noexcept { return e_ != o.e_; }

              private:
                friend class InotifyEvents;
                iterator(const InotifyEvents *range, struct inotify_event *e) noexcept : range_(range), e_(e) {}
                const InotifyEvents *range_;
                struct inotify_event *e_;
        };

        iterator begin() const noexcept { return ++iterator(this, nullptr); }
        iterator end() const noexcept { return iterator(this, nullptr); }

      private:
        union inotify_event_buffer *buffer_;
        size_t size_;
        int log_level_;
};

static inline InotifyEvents inotify_events(union inotify_event_buffer *buffer, size_t size,
                                           int log_level = LOG_DEBUG) noexcept {
        return InotifyEvents(buffer, size, log_level);
}
#endif

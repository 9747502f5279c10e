// Memory-pressure sources: the kernel's pressure-stall triggers on the process's cgroup or the whole
// system, or a socket, FIFO or device the service manager chose; and giving memory back.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/magic.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "event-source.h"
#include "event-util.h"
#include "fd-util.h"
#include "format-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "mempool.h"
#include "path-util.h"
#include "psi-util.h"
#include "socket-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "time-format.h"

namespace {

// "some" stalls of 200 ms within 2 s.
constexpr const char *PRESSURE_DEFAULT_TYPE = "some";
// Both values reach the trigger text as plain microseconds: 200 ms is written as 200000 and 2 s as
// 2000000. The threshold must not exceed the window, the rule
// vx_event_source_set_memory_pressure_period() also enforces.
constexpr uint64_t PRESSURE_DEFAULT_THRESHOLD_USEC = MEMORY_PRESSURE_DEFAULT_THRESHOLD_USEC;
constexpr uint64_t PRESSURE_DEFAULT_WINDOW_USEC = MEMORY_PRESSURE_DEFAULT_WINDOW_USEC;

// The mask depends on write_buffer_size, so this has to run again once the buffer is drained;
// until then the source would wake for writability and not for pressure. epoll reports EPOLLERR
// and EPOLLHUP whether asked for or not, which is why memory_pressure_initiate_dispatch() can meet
// them although neither mask names them here.
int source_memory_pressure_register(vx_event_source *s, int enabled) {
        // A trigger still to be written: the descriptor only waits until it can take it.
        uint32_t events =
                s->memory_pressure.write_buffer_size > 0 ? static_cast<uint32_t>(EPOLLOUT) : s->memory_pressure.events;
        struct epoll_event ev = {
                .events = events | (enabled == VX_EVENT_ONESHOT ? static_cast<uint32_t>(EPOLLONESHOT) : 0u),
                .data = {.ptr = s},
        };
        // epoll refuses to add a descriptor twice and to modify one it does not hold, so
        // registered must mirror the kernel's state. It is set only after the call succeeds.
        if (epoll_ctl(s->event->epoll_fd, s->memory_pressure.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD,
                      s->memory_pressure.fd, &ev) < 0)
                return -errno;
        s->memory_pressure.registered = true;
        return 0;
}

void source_memory_pressure_unregister(vx_event_source *s) {
        // A forked child shares the epoll instance with its parent: it must not change it.
        if (event_origin_changed(s->event) || !s->memory_pressure.registered)
                return;
        // A failure is only logged, and registered is cleared either way, so the next registration
        // uses EPOLL_CTL_ADD.
        if (epoll_ctl(s->event->epoll_fd, EPOLL_CTL_DEL, s->memory_pressure.fd, nullptr) < 0)
                log_debug_errno(errno, "Failed to remove source %s (type %s) from epoll, ignoring: %m",
                                event_source_description_or_na(s), event_source_type_to_string(s->type));
        s->memory_pressure.registered = false;
}

// Puts the source at the head of the loop's list of triggers still to be written. The links live
// in the source itself, so nothing is allocated and this cannot fail. A source already listed is
// left where it is, since linking it twice would corrupt the chain.
void source_memory_pressure_add_to_write_list(vx_event_source *s) {
        if (s->memory_pressure.in_write_list)
                return;
        vx_event *e = s->event;
        s->memory_pressure.write_list_prev = nullptr;
        s->memory_pressure.write_list_next = e->memory_pressure_write_list;
        if (e->memory_pressure_write_list)
                e->memory_pressure_write_list->memory_pressure.write_list_prev = s;
        e->memory_pressure_write_list = s;
        s->memory_pressure.in_write_list = true;
}

// Unlinks the source and does nothing when it is not listed. It reads s->event to reach the list
// head, so it must run while the source is still attached to its loop.
void source_memory_pressure_remove_from_write_list(vx_event_source *s) {
        if (!s->memory_pressure.in_write_list)
                return;
        MemoryPressureSourceData &d = s->memory_pressure;
        // No predecessor means the source is the head, so the loop's pointer moves on. With A, B,
        // C listed, removing A makes B the head and clears B's back link; removing B joins A and
        // C.
        if (d.write_list_prev)
                d.write_list_prev->memory_pressure.write_list_next = d.write_list_next;
        else
                s->event->memory_pressure_write_list = d.write_list_next;
        if (d.write_list_next)
                d.write_list_next->memory_pressure.write_list_prev = d.write_list_prev;
        d.write_list_next = d.write_list_prev = nullptr;
        d.in_write_list = false;
}

// Returns 1 when part of the trigger is left to write, 0 when it is written (or the source was
// turned off because the kernel refused it), or an error.
int source_memory_pressure_write(vx_event_source *s) {
        MemoryPressureSourceData &d = s->memory_pressure;
        // From the first attempt on, the setters for type and period return -EBUSY: part of the
        // text may already be with the kernel or the notifier, and the rest must match it.
        d.locked = true;
        // The usual case at a dispatch for pressure, when the trigger went out long ago.
        if (d.write_buffer_size == 0)
                return 0;

        ssize_t n = write(d.fd, d.write_buffer, d.write_buffer_size);
        if (n < 0) {
                if (!IN_SET(errno, EAGAIN, EINTR)) {
                        // A kernel that lists pressure files but takes no triggers: do without.
                        log_debug_errno(errno, "Writing memory pressure settings to kernel failed, disabling memory "
                                               "pressure event source: %m");
                        // The unwritten buffer stays with the source. Returning 0 lets the loop
                        // carry on; memory_pressure_loop_prepare() then finds the source no longer
                        // online and does not register it.
                        assert_se(vx_event_source_set_enabled(s, VX_EVENT_OFF) >= 0);
                        return 0;
                }
                n = 0;
        }

        // Compares against the full size: of a 20-byte trigger, n = 20 ends here, n = 12 goes on
        // to keep the last 8 bytes, and n = 0 leaves the buffer as it is for another try.
        if (static_cast<size_t>(n) == d.write_buffer_size) {
                // The pointer is cleared together with the size, so that memory_pressure_free()
                // does not free the buffer a second time.
                free(std::exchange(d.write_buffer, nullptr));
                d.write_buffer_size = 0;
                // Written: now wait for pressure itself.
                if (d.registered && event_source_is_online(s))
                        if (int r = source_memory_pressure_register(s, s->enabled); r < 0)
                                return r;
                return 0;
        }
        if (n == 0)
                return 0;

        // The rest moves to a block of its own, because write_buffer is later passed to free() and
        // must point at the start of an allocation. With 20 bytes and n = 12, the new block holds
        // bytes 12 to 19 and the size becomes 8.
        void *rest = memdup(static_cast<uint8_t *>(d.write_buffer) + n, d.write_buffer_size - static_cast<size_t>(n));
        if (!rest)
                return -ENOMEM;
        free(d.write_buffer);
        d.write_buffer = rest;
        d.write_buffer_size -= static_cast<size_t>(n);
        return 1;
}

// While the source is on the write list this reports success without touching epoll. Turning such
// a source on is therefore cheap, and memory_pressure_loop_prepare() registers it after the write
// if it is online by then.
int memory_pressure_online(vx_event_source *s, int enabled, bool) {
        // Registered only once the trigger is written, by the write list.
        if (s->memory_pressure.in_write_list)
                return 0;
        return source_memory_pressure_register(s, enabled);
}

void memory_pressure_offline(vx_event_source *s, bool) {
        source_memory_pressure_unregister(s);
}

// Events that arrive while the source is already pending are added to the earlier ones, so an
// EPOLLIN is not lost when an EPOLLHUP follows before the dispatch. Once it is no longer pending,
// the old bits are replaced.
int memory_pressure_process_wakeup(vx_event_source *s, uint32_t revents) {
        if (s->pending)
                s->memory_pressure.revents |= revents;
        else
                s->memory_pressure.revents = revents;
        return source_set_pending(s, true);
}

// Decides whether a wake-up means pressure. Returns 0 when it does, 1 when there is nothing for
// the callback (the wake-up only served to write the trigger), and a negative errno on failure.
// The write comes first because a wake-up for EPOLLOUT arrives here too.
int memory_pressure_initiate_dispatch(vx_event_source *s) {
        int r = source_memory_pressure_write(s);
        if (r != 0)
                return r;

        uint32_t revents = s->memory_pressure.revents;
        // A hang-up or error counts as -EIO only when no pressure came with it: EPOLLIN | EPOLLHUP
        // goes on to the read, EPOLLHUP alone fails, and EPOLLOUT alone returns 1.
        if (!(revents & (EPOLLIN | EPOLLPRI)))
                return revents & (EPOLLHUP | EPOLLERR | EPOLLRDHUP) ? -EIO : 1;

        if (revents & EPOLLIN) {
                // What the notifier wrote only says "pressure": drop it.
                uint8_t buf[4096];
                // The descriptor is level-triggered, so unread bytes would wake the loop again at
                // once. One read of up to 4096 bytes is enough: anything beyond that is reported
                // at the next poll. EAGAIN and EINTR still count as pressure, since the event
                // itself was seen.
                if (read(s->memory_pressure.fd, buf, sizeof buf) < 0 && !IN_SET(errno, EAGAIN, EINTR))
                        return -errno;
        }
        return 0;
}

int memory_pressure_dispatch(vx_event_source *s) {
        return s->memory_pressure.callback(s, s->userdata);
}

// Leaving the write list matters as much as leaving epoll: the list holds bare pointers, and
// memory_pressure_loop_prepare() would otherwise follow one to a source that is gone.
void memory_pressure_disconnect(vx_event_source *s) {
        source_memory_pressure_remove_from_write_list(s);
        source_memory_pressure_unregister(s);
}

// The source owns its descriptor unconditionally, unlike an I/O source with its owned flag. A
// trigger that was never fully written is released here as well.
void memory_pressure_free(vx_event_source *s) {
        s->memory_pressure.fd = safe_close(s->memory_pressure.fd);
        free(std::exchange(s->memory_pressure.write_buffer, nullptr));
        s->memory_pressure.write_buffer_size = 0;
}

// Makes the first attempt to write each listed trigger, then registers the source. Each round
// takes one source off the list before anything can fail, so the loop ends, and after an error the
// sources not yet reached stay listed for the next call.
int memory_pressure_loop_prepare(vx_event *e) {
        while (vx_event_source *s = e->memory_pressure_write_list) {
                // Must come before the write and the registration: memory_pressure_online() skips
                // a source for as long as it is marked as listed.
                source_memory_pressure_remove_from_write_list(s);
                // The trigger is written even when the source is off. It is not registered then,
                // but a later switch to on finds it off the list and registers it directly.
                if (int r = source_memory_pressure_write(s); r < 0)
                        return r;
                // Written or not, the descriptor now waits: for the rest of the trigger or for pressure.
                if (!s->memory_pressure.registered && event_source_is_online(s))
                        if (int r = source_memory_pressure_register(s, s->enabled); r < 0)
                                return r;
        }
        return 0;
}

// The trigger text of the type, threshold and window, with its NUL.
int format_trigger(const char *type, uint64_t threshold, uint64_t window, char **ret, size_t *ret_size) {
        char *t;
        // The kernel's format is the type, the threshold and the window, separated by single
        // blanks. "some", 200000 and 2000000 give "some 200000 2000000": asprintf() returns 19 and
        // the reported size is 20, counting the NUL.
        int n = asprintf(&t, "%s %" PRIu64 " %" PRIu64, type, threshold, window);
        if (n < 0)
                return -ENOMEM;
        *ret = t;
        *ret_size = static_cast<size_t>(n) + 1;
        return 0;
}

// Where to watch, from the environment or the process's cgroup. *ret_fallback is the path to try
// when the first does not exist.
int memory_pressure_choose_path(char **ret_path, char **ret_fallback, void **ret_trigger, size_t *ret_trigger_size,
                                bool *ret_locked) {
        // The environment takes precedence over the cgroup, and its settings come out locked, so
        // the program cannot alter what the service manager chose. secure_getenv() yields nothing
        // in a process running with raised privileges, which then uses the defaults below.
        if (const char *watch = secure_getenv("MEMORY_PRESSURE_WATCH")) {
                if (isempty(watch) || path_compare(watch, "/dev/null") == 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EHOSTDOWN),
                                               "Memory pressure logic is explicitly disabled via "
                                               "$MEMORY_PRESSURE_WATCH.");
                if (!path_is_absolute(watch) || !path_is_normalized(watch))
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "$MEMORY_PRESSURE_WATCH set to invalid path: %s", watch);
                OwnedStr path{strdup(watch)};
                if (!path)
                        return -ENOMEM;
                void *trigger = nullptr;
                size_t size = 0;
                // Without this variable the size stays 0: the target is opened read-only and
                // registered straight away, with nothing to write. The decoded bytes are sent as
                // they are and need not be text, so their length is carried along and not derived
                // from a NUL.
                if (const char *w = secure_getenv("MEMORY_PRESSURE_WRITE"))
                        if (int r = unbase64mem_full(w, SIZE_MAX, false, &trigger, &size); r < 0)
                                return r;
                *ret_path = TAKE_PTR(path);
                *ret_fallback = nullptr;
                *ret_trigger = trigger;
                *ret_trigger_size = size;
                *ret_locked = true;
                return 0;
        }

        int r = is_pressure_supported();
        if (r < 0)
                return r;
        if (r == 0)
                return -EOPNOTSUPP;

        OwnedStr path, fallback;
        r = cg_all_unified();
        if (r < 0)
                return r;
        // Only the unified hierarchy offers memory.pressure per cgroup. Elsewhere the system-wide
        // file is the first choice, and with no fallback left its absence means the feature is
        // unsupported.
        if (r > 0) {
                OwnedStr cg;
                if (int k = cg_pid_get_path(VEXMORA_CGROUP_CONTROLLER, 0, cg.put()); k < 0)
                        return k;
                // A process in the cgroup /a.slice/b.service watches
                // /sys/fs/cgroup/a.slice/b.service/memory.pressure.
                path.reset(path_join("/sys/fs/cgroup", cg.get(), "memory.pressure"));
                fallback.reset(strdup("/proc/pressure/memory"));
                if (!path || !fallback)
                        return -ENOMEM;
        } else {
                path.reset(strdup("/proc/pressure/memory"));
                if (!path)
                        return -ENOMEM;
        }

        char *trigger = nullptr;
        size_t size = 0;
        if (int k = format_trigger(PRESSURE_DEFAULT_TYPE, PRESSURE_DEFAULT_THRESHOLD_USEC, PRESSURE_DEFAULT_WINDOW_USEC,
                                   &trigger, &size);
            k < 0)
                return k;
        *ret_path = TAKE_PTR(path);
        *ret_fallback = TAKE_PTR(fallback);
        *ret_trigger = trigger;
        *ret_trigger_size = size;
        *ret_locked = false;
        return 0;
}

// Opens what to watch: its descriptor, and the events that signal pressure on it.
int memory_pressure_open(const char *path, const char *fallback, bool from_environment, bool writable,
                         uint32_t *ret_events) {
        // O_PATH only pins the file without opening it for I/O. It works on a socket, which open()
        // otherwise refuses, and the type check and the later connect or reopen then concern the
        // same file even if the path is replaced in between.
        OwnedFd path_fd{open(path, O_PATH | O_CLOEXEC)};
        if (path_fd.get() < 0) {
                if (errno != ENOENT)
                        return -errno;
                // A missing path is the caller's configuration error when it came from the
                // environment (-ENOENT), but a missing kernel feature when it was the default
                // (-EOPNOTSUPP). Errors other than ENOENT do not lead to the fallback.
                if (!fallback)
                        return from_environment ? -ENOENT : -EOPNOTSUPP;
                path_fd.reset(open(fallback, O_PATH | O_CLOEXEC));
                if (path_fd.get() < 0)
                        return errno == ENOENT ? -EOPNOTSUPP : -errno;
        }

        struct stat st;
        if (fstat(path_fd.get(), &st) < 0)
                return -errno;

        if (S_ISSOCK(st.st_mode)) {
                OwnedFd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
                if (fd.get() < 0)
                        return -errno;
                if (int r = connect_unix_path(fd.get(), path_fd.get(), nullptr); r < 0)
                        return r;
                *ret_events = EPOLLIN;
                return TAKE_FD(fd);
        }
        if (S_ISDIR(st.st_mode))
                return -EISDIR;
        if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
                return -EBADF;

        // O_NONBLOCK keeps the loop from stalling in the read and write calls, which both expect
        // EAGAIN, and lets a FIFO be opened for reading before it has a writer. O_NOCTTY keeps a
        // terminal device from becoming the controlling terminal. Write access is asked for only
        // when there is a trigger to send.
        int fd = fd_reopen(path_fd.get(), O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (writable ? O_RDWR : O_RDONLY));
        if (fd < 0)
                return fd;
        OwnedFd owned{fd};

        if (S_ISREG(st.st_mode)) {
                // Only the kernel's pressure files signal through EPOLLPRI; any other file would just be
                // always readable.
                struct statfs sfs;
                if (fstatfs(fd, &sfs) < 0)
                        return -errno;
                if (!is_fs_type(&sfs, PROC_SUPER_MAGIC) && !is_fs_type(&sfs, CGROUP2_SUPER_MAGIC))
                        return -ENOTTY;
                *ret_events = EPOLLPRI;
        } else
                *ret_events = EPOLLIN;
        return TAKE_FD(owned);
}

// The first word of the trigger, the stall type: its length, or -EINVAL when it is no known type
// followed by a blank.
ssize_t trigger_type_length(const vx_event_source *s) {
        const char *b = static_cast<const char *>(s->memory_pressure.write_buffer);
        size_t size = s->memory_pressure.write_buffer_size;
        const void *blank = b ? memchr(b, ' ', size) : nullptr;
        if (!blank)
                return -EINVAL;
        size_t l = static_cast<size_t>(static_cast<const char *>(blank) - b);
        if (!((l == 4 && memcmp(b, "some", 4) == 0) || (l == 4 && memcmp(b, "full", 4) == 0)))
                return -EINVAL;
        return static_cast<ssize_t>(l);
}

// Replaces the trigger when the new bytes differ. Returns 1 when replaced, 0 when equal.
int replace_trigger(vx_event_source *s, char *text, size_t size) {
        OwnedStr owned{text};
        MemoryPressureSourceData &d = s->memory_pressure;
        if (size == d.write_buffer_size && memcmp(text, d.write_buffer, size) == 0)
                return 0;
        free(d.write_buffer);
        d.write_buffer = owned.release();
        d.write_buffer_size = size;
        return 1;
}

} // namespace

const EventSourceOps event_kind::memory_pressure_ops = {
        .can_rate_limit = true,
        .online = memory_pressure_online,
        .offline = memory_pressure_offline,
        .initiate_dispatch = memory_pressure_initiate_dispatch,
        .dispatch = memory_pressure_dispatch,
        .process_wakeup = memory_pressure_process_wakeup,
        .disconnect = memory_pressure_disconnect,
        .free = memory_pressure_free,
        .loop_prepare_early = memory_pressure_loop_prepare,
};

int memory_pressure_callback(vx_event_source *, void *) {
        return vx_event_trim_memory();
}

int vx_event_add_memory_pressure(vx_event *e, vx_event_source **ret, vx_event_handler_t callback, void *userdata) {
        assert_return_event(e);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(!event_origin_changed(e), -ECHILD);

        // Without ret the source is floating. The owner releases it on each early return below,
        // along with the buffer and descriptor it has been given by then.
        OwnedEventSource s{source_new(e, !ret, SOURCE_MEMORY_PRESSURE)};
        if (!s)
                return -ENOMEM;
        s->wakeup = WAKEUP_EVENT_SOURCE;
        // Marks the descriptor as absent until the open succeeds; 0 would be a valid descriptor
        // number.
        s->memory_pressure.fd = -EBADF;
        s->memory_pressure.callback = callback ?: memory_pressure_callback;
        s->userdata = userdata;
        s->enabled = VX_EVENT_ON;

        OwnedStr path, fallback;
        void *trigger = nullptr;
        size_t trigger_size = 0;
        bool locked = false;
        if (int r = memory_pressure_choose_path(path.put(), fallback.put(), &trigger, &trigger_size, &locked); r < 0)
                return r;
        s->memory_pressure.write_buffer = trigger;
        s->memory_pressure.write_buffer_size = trigger_size;
        s->memory_pressure.locked = locked;

        uint32_t events = 0;
        // locked doubles as "from the environment", since memory_pressure_choose_path() sets it in
        // just that case.
        int fd = memory_pressure_open(path.get(), fallback.get(), locked, trigger_size > 0, &events);
        if (fd < 0)
                return fd;
        s->memory_pressure.fd = fd;
        s->memory_pressure.events = events;

        // Putting off the write until the loop prepares its next iteration gives the caller time
        // to adjust a default trigger with the setters. A source without a trigger has nothing to
        // wait for and is registered at once.
        if (trigger_size > 0)
                source_memory_pressure_add_to_write_list(s.get());
        else if (int r = source_memory_pressure_register(s.get(), s->enabled); r < 0)
                return r;

        // A floating source belongs to the loop.
        vx_event_source *added = TAKE_PTR(s);
        if (ret)
                *ret = added;
        return 0;
}

int vx_event_source_set_memory_pressure_type(vx_event_source *s, const char *ty) {
        assert_return(s, -EINVAL);
        assert_return(s->type == SOURCE_MEMORY_PRESSURE, -EDOM);
        assert_return(ty, -EINVAL);
        assert_return(s->event && !event_origin_changed(s->event), -ECHILD);

        if (!streq(ty, "some") && !streq(ty, "full"))
                return -EINVAL;
        if (s->memory_pressure.locked)
                return -EBUSY;

        ssize_t l = trigger_type_length(s);
        if (l < 0)
                return static_cast<int>(l);
        const char *b = static_cast<const char *>(s->memory_pressure.write_buffer);
        size_t size = s->memory_pressure.write_buffer_size;
        if (static_cast<size_t>(l) == strlen(ty) && memcmp(b, ty, strlen(ty)) == 0)
                return 0;

        // Everything from the blank on is kept, the NUL included. Changing "some 200000 2000000"
        // to "full" has l = 4 and size = 20, so rest = 16 and the new size is again 20.
        size_t rest = size - static_cast<size_t>(l);
        size_t new_size = strlen(ty) + rest;
        char *n = static_cast<char *>(malloc(new_size));
        if (!n)
                return -ENOMEM;
        memcpy(n, ty, strlen(ty));
        memcpy(n + strlen(ty), b + l, rest);
        return replace_trigger(s, n, new_size);
}

int vx_event_source_set_memory_pressure_period(vx_event_source *s, uint64_t threshold_usec, uint64_t window_usec) {
        assert_return(s, -EINVAL);
        assert_return(s->type == SOURCE_MEMORY_PRESSURE, -EDOM);
        assert_return(s->event && !event_origin_changed(s->event), -ECHILD);

        // Arguments are checked before the lock, so a bad value gives -ERANGE or -EINVAL even on a
        // locked source. A threshold equal to the window is accepted.
        if (threshold_usec <= 0 || threshold_usec >= UINT64_MAX)
                return -ERANGE;
        if (window_usec <= 0 || window_usec >= UINT64_MAX)
                return -ERANGE;
        if (threshold_usec > window_usec)
                return -EINVAL;
        if (s->memory_pressure.locked)
                return -EBUSY;

        ssize_t l = trigger_type_length(s);
        if (l < 0)
                return static_cast<int>(l);
        // One byte more than the longest type, all zero, so the four copied letters end in a NUL
        // for format_trigger(). This keeps a type set earlier when only the period changes.
        char type[5] = {};
        memcpy(type, s->memory_pressure.write_buffer, static_cast<size_t>(l));

        char *text = nullptr;
        size_t size = 0;
        if (int r = format_trigger(type, threshold_usec, window_usec, &text, &size); r < 0)
                return r;
        return replace_trigger(s, text, size);
}

int vx_event_trim_memory(void) {
        log_debug("Memory pressure event, trimming malloc() memory.");

        struct mallinfo2 before = mallinfo2();
        usec_t start = now(CLOCK_MONOTONIC);
        // The pools go first, so that whatever they hand back to malloc() can leave the process in
        // the same pass.
        hashmap_trim_pools();
        // Returns 1 when memory went back to the system and 0 when there was none to give; neither
        // is an error, and the function returns 0 in both cases.
        int r = malloc_trim(0);
        usec_t end = now(CLOCK_MONOTONIC);

        if (r > 0)
                log_debug("Successfully trimmed some memory.");
        else
                log_debug("Couldn't trim any memory.");

        struct mallinfo2 after = mallinfo2();
        // Heap (arena) and mmap()ed blocks (hblkhd) are compared separately, and one that grew
        // counts as 0, since the unsigned difference would wrap. If the arena falls from 900 to
        // 600 KiB while hblkhd rises from 100 to 200 KiB, the result is 300 KiB.
        size_t trimmed = (before.arena > after.arena ? before.arena - after.arena : 0) +
                         (before.hblkhd > after.hblkhd ? before.hblkhd - after.hblkhd : 0);

        char span[FORMAT_TIMESPAN_MAX], bytes[FORMAT_BYTES_MAX];
        log_struct(LOG_DEBUG, LOG_MESSAGE_ID("f9b0be465ad540d0850ad32172d57c21"), "TRIMMED_BYTES=%zu", trimmed,
                   "TRIMMED_USEC=%" PRIu64, end - start,
                   LOG_MESSAGE("Memory trimming took %s, returned %s to OS.",
                               format_timespan(span, sizeof span, end - start, 0),
                               format_bytes(bytes, sizeof bytes, trimmed)));
        return 0;
}

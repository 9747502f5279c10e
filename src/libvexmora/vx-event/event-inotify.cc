// Inotify sources: one inotify instance per priority, one kernel watch per inode shared by every
// source on it (with the union of their masks), and each event handed to every interested source
// before the next one is read.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "event-source.h"
#include "fd-util.h"
#include "inotify-util.h"
#include "log.h"
#include "owned.h"

// One inotify instance, serving the sources of one priority.
struct InotifyData {
        WakeupType wakeup;
        int fd;
        int64_t priority;
        Hashmap *inodes; // InodeData by (dev, ino)
        Hashmap *wd;     // InodeData by watch descriptor
        union inotify_event_buffer buffer;
        size_t buffer_filled; // starting with the event being processed
        unsigned n_pending;   // sources marked pending: no further event is taken while above 0
        unsigned n_busy;      // callbacks running on the buffered event: not freed while above 0
        // The front event was handed to its sources: once none of them is pending any more it is done
        // with, however their marks went, and is never handed out twice.
        bool front_delivered;
        // On the loop's list while it holds events that can be processed (and no source waits for
        // dispatch of the front one).
        InotifyData *buffered_next, *buffered_prev;
        bool buffered;
        // Out of epoll's ready list while its event waits for sources held back by their rate limit:
        // more events queued in the kernel would otherwise wake the loop without end.
        bool muted;
};

// One watched inode within one instance.
struct InodeData {
        ino_t ino;
        dev_t dev;
        int fd;     // open only until the next prepare, for adding and changing the watch
        char *path; // of that descriptor; NULL without /proc
        int wd;     // -1 while there is no watch
        uint32_t combined_mask;
        vx_event_source *event_sources;
        InotifyData *inotify_data;
        InodeData *to_close_next, *to_close_prev;
        bool to_close;
};

namespace {

void inode_data_hash_func(const InodeData *d, SipHash *state) {
        uint64_t dev = d->dev, ino = d->ino;
        siphash24_compress(&dev, sizeof dev, state);
        siphash24_compress(&ino, sizeof ino, state);
}

int inode_data_compare(const InodeData *x, const InodeData *y) {
        if (x->dev != y->dev)
                return x->dev < y->dev ? -1 : 1;
        if (x->ino != y->ino)
                return x->ino < y->ino ? -1 : 1;
        return 0;
}

const HashOps inode_data_hash_ops = {typed_hash<inode_data_hash_func>, typed_compare<inode_data_compare>, nullptr,
                                     nullptr};

int inotify_data_set_muted(vx_event *e, InotifyData *d, bool b) {
        return event_fd_set_muted(e, d->fd, d, &d->muted, b);
}

// Unmutes an instance that may have work again; a failure leaves it for the next change.
void inotify_data_unmute(vx_event *e, InotifyData *d) {
        if (int r = inotify_data_set_muted(e, d, false); r < 0)
                log_debug_errno(r, "Failed to watch inotify fd again, ignoring: %m");
}

// Whether a source waiting for the front event can be dispatched.
bool inotify_data_has_online_pending(InotifyData *d) {
        for (InodeData *inode : hashmap_values<InodeData *>(d->inodes))
                for (vx_event_source *s = inode->event_sources; s; s = s->inotify.inode_next)
                        if (s->pending && event_source_is_online(s))
                                return true;
        return false;
}

// The buffered list holds exactly the instances with events that processing may take: some bytes,
// and no source waiting to be dispatched with the front event. An instance whose pending source is
// held back by its rate limit thus never makes the loop poll without sleeping.
void inotify_data_update_buffered(vx_event *e, InotifyData *d) {
        bool want = d->buffer_filled > 0 && d->n_pending == 0;
        if (d->n_pending == 0 && d->muted)
                inotify_data_unmute(e, d);
        if (want == d->buffered)
                return;
        if (want) {
                d->buffered_prev = nullptr;
                d->buffered_next = e->buffered_inotify_data_list;
                if (d->buffered_next)
                        d->buffered_next->buffered_prev = d;
                e->buffered_inotify_data_list = d;
        } else {
                if (d->buffered_prev)
                        d->buffered_prev->buffered_next = d->buffered_next;
                else
                        e->buffered_inotify_data_list = d->buffered_next;
                if (d->buffered_next)
                        d->buffered_next->buffered_prev = d->buffered_prev;
                d->buffered_next = d->buffered_prev = nullptr;
        }
        d->buffered = want;
}

void inode_data_to_close_add(vx_event *e, InodeData *inode) {
        if (inode->to_close)
                return;
        inode->to_close_prev = nullptr;
        inode->to_close_next = e->inode_data_to_close_list;
        if (inode->to_close_next)
                inode->to_close_next->to_close_prev = inode;
        e->inode_data_to_close_list = inode;
        inode->to_close = true;
}

void inode_data_close_fd(vx_event *e, InodeData *inode) {
        inode->fd = safe_close(inode->fd);
        if (!inode->to_close)
                return;
        if (inode->to_close_prev)
                inode->to_close_prev->to_close_next = inode->to_close_next;
        else
                e->inode_data_to_close_list = inode->to_close_next;
        if (inode->to_close_next)
                inode->to_close_next->to_close_prev = inode->to_close_prev;
        inode->to_close_next = inode->to_close_prev = nullptr;
        inode->to_close = false;
}

void event_free_inotify_data(vx_event *e, InotifyData *d) {
        assert_se(hashmap_isempty(d->inodes));
        assert_se(hashmap_isempty(d->wd));

        d->buffer_filled = 0;
        inotify_data_update_buffered(e, d);
        hashmap_free(d->inodes);
        hashmap_free(d->wd);
        hashmap_remove(e->inotify_data, &d->priority);

        // A forked child shares the epoll instance with its parent.
        if (d->fd >= 0 && !event_origin_changed(e) && epoll_ctl(e->epoll_fd, EPOLL_CTL_DEL, d->fd, nullptr) < 0)
                log_debug_errno(errno, "Failed to remove inotify fd from epoll, ignoring: %m");
        safe_close(d->fd);
        free(d);
}

void event_gc_inotify_data(vx_event *e, InotifyData *d) {
        if (!d || !hashmap_isempty(d->inodes) || d->n_busy > 0)
                return;
        event_free_inotify_data(e, d);
}

void event_free_inode_data(vx_event *e, InodeData *inode) {
        InotifyData *d = inode->inotify_data;
        inode_data_close_fd(e, inode);

        if (inode->wd >= 0) {
                // The watch belongs to an instance the parent of a forked child still uses.
                if (d->fd >= 0 && !event_origin_changed(e) && inotify_rm_watch(d->fd, inode->wd) < 0 && errno != EINVAL)
                        log_debug_errno(errno, "Failed to remove watch descriptor %i from inotify, ignoring: %m",
                                        inode->wd);
                hashmap_remove(d->wd, INT_TO_PTR(inode->wd));
        }
        hashmap_remove(d->inodes, inode);
        free(inode->path);
        free(inode);
}

// Releases an inode no source watches any longer, and then its instance if that is left empty.
void event_gc_inode_data(vx_event *e, InodeData *inode) {
        if (!inode || inode->event_sources)
                return;
        InotifyData *d = inode->inotify_data;
        event_free_inode_data(e, inode);
        event_gc_inotify_data(e, d);
}

int event_make_inotify_data(vx_event *e, int64_t priority, InotifyData **ret) {
        if (auto *d = static_cast<InotifyData *>(hashmap_get(e->inotify_data, &priority))) {
                *ret = d;
                return 0;
        }

        OwnedFd fd{fd_move_above_stdio(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))};
        if (!fd)
                return -errno;

        Owned<InotifyData, free> d{static_cast<InotifyData *>(calloc(1, sizeof(InotifyData)))};
        if (!d)
                return -ENOMEM;
        d->wakeup = WAKEUP_INOTIFY_DATA;
        d->fd = fd.get();
        d->priority = priority;

        if (int r = hashmap_ensure_put(&e->inotify_data, &uint64_hash_ops, &d->priority, d.get()); r < 0)
                return r;
        // Taken back by hand: event_free_inotify_data() would remove an epoll registration that never was.
        ScopeGuard unput{[&] { hashmap_remove(e->inotify_data, &d->priority); }};

        struct epoll_event ev = {.events = EPOLLIN, .data = {.ptr = d.get()}};
        if (epoll_ctl(e->epoll_fd, EPOLL_CTL_ADD, d->fd, &ev) < 0)
                return -errno;

        unput.disarm();
        (void) TAKE_FD(fd);
        *ret = TAKE_PTR(d);
        return 1;
}

int event_make_inode_data(InotifyData *d, dev_t dev, ino_t ino, InodeData **ret) {
        InodeData key = {.ino = ino, .dev = dev};
        if (auto *inode = static_cast<InodeData *>(hashmap_get(d->inodes, &key))) {
                *ret = inode;
                return 0;
        }

        Owned<InodeData, free> inode{static_cast<InodeData *>(calloc(1, sizeof(InodeData)))};
        if (!inode)
                return -ENOMEM;
        inode->ino = ino;
        inode->dev = dev;
        inode->fd = -EBADF;
        inode->wd = -1;
        inode->inotify_data = d;

        if (int r = hashmap_ensure_put(&d->inodes, &inode_data_hash_ops, inode.get(), inode.get()); r < 0)
                return r;
        *ret = TAKE_PTR(inode);
        return 1;
}

// The inode (dev, ino) in the instance of priority, each made when it is new. Returns 0 or -errno,
// with nothing left of what was made on failure.
int event_make_inotify_inode(vx_event *e, int64_t priority, dev_t dev, ino_t ino, InodeData **ret) {
        InotifyData *d = nullptr;
        if (int r = event_make_inotify_data(e, priority, &d); r < 0)
                return r;
        ScopeGuard gc_data{[&] { event_gc_inotify_data(e, d); }};
        if (int r = event_make_inode_data(d, dev, ino, ret); r < 0)
                return r;
        gc_data.disarm();
        return 0;
}

// Gives an inode without a descriptor one: the donated one when there is one to take, else a
// duplicate of fd; with its path for vx_event_source_get_inotify_path().
int inode_data_open(vx_event *e, InodeData *inode, int fd, OwnedFd *donated) {
        if (inode->fd >= 0)
                return 0;

        if (donated)
                inode->fd = TAKE_FD(*donated);
        else {
                inode->fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
                if (inode->fd < 0) {
                        inode->fd = -EBADF;
                        return -errno;
                }
        }
        inode_data_to_close_add(e, inode);

        // An inode watched before was opened before: the name it goes by now replaces the old one.
        OwnedStr path;
        int r = fd_get_path(inode->fd, path.put());
        if (r == -ENOSYS)
                return 0;
        if (r < 0)
                return r;
        free(inode->path);
        inode->path = TAKE_PTR(path);
        return 0;
}

void inode_data_link(InodeData *inode, vx_event_source *s) {
        s->inotify.inode_prev = nullptr;
        s->inotify.inode_next = inode->event_sources;
        if (s->inotify.inode_next)
                s->inotify.inode_next->inotify.inode_prev = s;
        inode->event_sources = s;
        s->inotify.inode_data = inode;
}

void inode_data_unlink(InodeData *inode, vx_event_source *s) {
        if (s->inotify.inode_prev)
                s->inotify.inode_prev->inotify.inode_next = s->inotify.inode_next;
        else
                inode->event_sources = s->inotify.inode_next;
        if (s->inotify.inode_next)
                s->inotify.inode_next->inotify.inode_prev = s->inotify.inode_prev;
        s->inotify.inode_next = s->inotify.inode_prev = nullptr;
        s->inotify.inode_data = nullptr;
}

// Gives the kernel the union of the masks of the inode's sources. Returns 1 when the watch changed,
// 0 when it was right already, or -errno.
int inode_data_realize_watch(InodeData *inode) {
        InotifyData *d = inode->inotify_data;

        uint32_t combined = 0;
        bool all_excl_unlink = true;
        for (vx_event_source *s = inode->event_sources; s; s = s->inotify.inode_next) {
                combined |= s->inotify.mask;
                if (!(s->inotify.mask & IN_EXCL_UNLINK))
                        all_excl_unlink = false;
        }
        // Flags of adding a watch, not events; excluding unlinked children only if every source wants that.
        combined &= ~(IN_ONESHOT | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK);
        if (all_excl_unlink)
                combined |= IN_EXCL_UNLINK;

        if (inode->wd >= 0 && combined == inode->combined_mask)
                return 0;

        if (int r = hashmap_ensure_allocated(&d->wd, nullptr); r < 0)
                return r;

        int wd = inotify_add_watch_fd(d->fd, inode->fd, combined);
        if (wd < 0)
                return wd;
        ScopeGuard rm_watch{[&] { (void) inotify_rm_watch(d->fd, wd); }};

        if (inode->wd < 0) {
                if (int r = hashmap_put(d->wd, INT_TO_PTR(wd), inode); r < 0)
                        return r;
                inode->wd = wd;
        } else if (inode->wd != wd) {
                log_debug("Weird, the watch descriptor we already knew for this inode changed?");
                return -EINVAL;
        }

        rm_watch.disarm();
        inode->combined_mask = combined;
        return 1;
}

// Drops the event at the front of the buffer.
void event_inotify_data_drop(vx_event *e, InotifyData *d, size_t sz) {
        assert_se(sz <= d->buffer_filled);
        memmove(d->buffer.raw, d->buffer.raw + sz, d->buffer_filled - sz);
        d->buffer_filled -= sz;
        d->front_delivered = false;
        inotify_data_update_buffered(e, d);
}

const struct inotify_event *inotify_data_front(const InotifyData *d) {
        return reinterpret_cast<const struct inotify_event *>(d->buffer.raw);
}

// Marks the online sources of inode that want ev pending.
int inode_data_mark_pending(InodeData *inode, const struct inotify_event *ev, bool everyone) {
        for (vx_event_source *s = inode->event_sources; s; s = s->inotify.inode_next) {
                if (event_source_is_offline(s))
                        continue;
                // Losing the watch, its file system or events concerns everyone.
                if (everyone || (ev->mask & (IN_IGNORED | IN_UNMOUNT)) || (s->inotify.mask & ev->mask & IN_ALL_EVENTS))
                        if (int r = source_set_pending(s, true); r < 0)
                                return r;
        }
        return 0;
}

int event_inotify_data_process(vx_event *e, InotifyData *d) {
        while (d->buffer_filled > 0) {
                if (d->buffer_filled < sizeof(struct inotify_event))
                        return -EIO;
                const struct inotify_event *ev = inotify_data_front(d);
                size_t sz = sizeof(struct inotify_event) + ev->len;
                if (d->buffer_filled < sz)
                        return -EIO;

                // Its last pending source was disabled or released instead of dispatched.
                if (d->front_delivered) {
                        event_inotify_data_drop(e, d, sz);
                        continue;
                }

                if (ev->mask & IN_Q_OVERFLOW) {
                        for (InodeData *inode : hashmap_values<InodeData *>(d->inodes))
                                if (int r = inode_data_mark_pending(inode, ev, true); r < 0)
                                        return r;
                } else {
                        auto *inode = static_cast<InodeData *>(hashmap_get(d->wd, INT_TO_PTR(ev->wd)));
                        if (!inode) {
                                // A watch removed before: nobody to tell.
                                event_inotify_data_drop(e, d, sz);
                                continue;
                        }
                        if (ev->mask & IN_IGNORED) {
                                hashmap_remove(d->wd, INT_TO_PTR(inode->wd));
                                inode->wd = -1;
                        }
                        if (int r = inode_data_mark_pending(inode, ev, false); r < 0)
                                return r;
                }

                // Kept until every source it went to was dispatched.
                if (d->n_pending > 0) {
                        d->front_delivered = true;
                        return 0;
                }
                event_inotify_data_drop(e, d, sz);
        }
        return 0;
}

int inotify_loop_wakeup(vx_event *e, void *data, uint32_t revents, int64_t threshold, int64_t *min_priority) {
        auto *d = static_cast<InotifyData *>(data);
        if (revents != EPOLLIN)
                return -EIO;
        if (d->n_pending > 0 && !inotify_data_has_online_pending(d))
                return inotify_data_set_muted(e, d, true);
        if (d->n_pending > 0 || d->buffer_filled > 0 || d->priority > threshold)
                return 0;

        ssize_t n = read(d->fd, d->buffer.raw, sizeof d->buffer.raw);
        if (n < 0)
                return IN_SET(errno, EAGAIN, EINTR) ? 0 : -errno;
        d->buffer_filled = static_cast<size_t>(n);
        inotify_data_update_buffered(e, d);
        if (n == 0)
                return 0;
        *min_priority = std::min(*min_priority, d->priority);
        return 1;
}

int inotify_loop_after_poll(vx_event *e) {
        for (InotifyData *d = e->buffered_inotify_data_list, *next; d; d = next) {
                // Processing may take d off the list.
                next = d->buffered_next;
                if (int r = event_inotify_data_process(e, d); r < 0)
                        return r;
        }
        return 0;
}

void inotify_loop_prepare_late(vx_event *e) {
        // Watches are added and changed through these; the kernel needs them no longer.
        while (InodeData *inode = e->inode_data_to_close_list)
                inode_data_close_fd(e, inode);
}

void inotify_loop_free(vx_event *e) {
        for (InotifyData *d : hashmap_values<InotifyData *>(e->inotify_data))
                event_free_inotify_data(e, d);
}

int inotify_online(vx_event_source *s, int, bool) {
        // It may be the one the front event waits for.
        if (InodeData *inode = s->inotify.inode_data)
                return inotify_data_set_muted(s->event, inode->inotify_data, false);
        return 0;
}

void inotify_pending_changed(vx_event_source *s) {
        InodeData *inode = s->inotify.inode_data;
        if (!inode)
                return;
        InotifyData *d = inode->inotify_data;
        if (s->pending)
                d->n_pending++;
        else {
                assert_se(d->n_pending > 0);
                d->n_pending--;
        }
        inotify_data_update_buffered(s->event, d);
}

int inotify_dispatch(vx_event_source *s) {
        // Taken now: the callback may release the source.
        vx_event *e = s->event;
        InotifyData *d = s->inotify.inode_data->inotify_data;
        const struct inotify_event *ev = inotify_data_front(d);
        size_t sz = sizeof(struct inotify_event) + ev->len;

        d->n_busy++;
        int r = s->inotify.callback(s, ev, s->userdata);
        d->n_busy--;

        if (d->n_pending == 0)
                event_inotify_data_drop(e, d, sz);
        event_gc_inotify_data(e, d);
        return r;
}

void inotify_disconnect(vx_event_source *s) {
        InodeData *inode = s->inotify.inode_data;
        if (!inode)
                return;
        InotifyData *d = inode->inotify_data;

        inode_data_unlink(inode, s);
        if (s->pending) {
                assert_se(d->n_pending > 0);
                d->n_pending--;
                inotify_data_update_buffered(s->event, d);
        }
        event_gc_inode_data(s->event, inode);
}

// Moves the source to the instance of another priority, while its inode still has a descriptor to
// add the watch there with.
int inotify_set_priority(vx_event_source *s, int64_t priority) {
        vx_event *e = s->event;
        InodeData *old_inode = s->inotify.inode_data;
        // A pending source's event is in the buffer of the instance it would leave.
        if (old_inode->fd < 0 || s->pending)
                return -EOPNOTSUPP;

        InodeData *new_inode;
        if (int r = event_make_inotify_inode(e, priority, old_inode->dev, old_inode->ino, &new_inode); r < 0)
                return r;
        // Collecting the inode collects its instance too.
        ScopeGuard gc_new{[&] { event_gc_inode_data(e, new_inode); }};

        if (int r = inode_data_open(e, new_inode, old_inode->fd, nullptr); r < 0)
                return r;
        inode_data_unlink(old_inode, s);
        inode_data_link(new_inode, s);
        ScopeGuard move_back{[&] {
                inode_data_unlink(new_inode, s);
                inode_data_link(old_inode, s);
        }};
        if (int r = inode_data_realize_watch(new_inode); r < 0)
                return r;
        move_back.disarm();
        gc_new.disarm();

        s->priority = priority;
        event_gc_inode_data(e, old_inode);
        return 0;
}

int inotify_exit_callback(vx_event_source *s, const struct inotify_event *, void *userdata) {
        return vx_event_exit(vx_event_source_get_event(s), PTR_TO_INT(userdata));
}

// The source, its instance (priority 0) and its inode, with the watch in place. With donate, fd is
// closed on every path unless an inode took it.
int inotify_add(vx_event *e, vx_event_source **ret, bool floating, int fd, bool donate, uint32_t mask,
                vx_event_inotify_handler_t callback, void *userdata) {
        OwnedFd donated{donate ? fd : -EBADF};

        assert_return_event(e);
        assert_return(fd >= 0, -EBADF);
        assert_return(e->state != VX_EVENT_FINISHED, -ESTALE);
        assert_return(!event_origin_changed(e), -ECHILD);
        // Masks are ours to combine: the kernel's own merging would bypass that.
        if (mask & IN_MASK_ADD)
                return -EINVAL;

        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;

        OwnedEventSource s{source_new(e, floating, SOURCE_INOTIFY)};
        if (!s)
                return -ENOMEM;
        s->enabled = mask & IN_ONESHOT ? VX_EVENT_ONESHOT : VX_EVENT_ON;
        s->inotify.callback = callback ?: inotify_exit_callback;
        s->inotify.mask = mask;
        s->userdata = userdata;

        InodeData *inode;
        if (int r = event_make_inotify_inode(e, 0, st.st_dev, st.st_ino, &inode); r < 0)
                return r;
        // Collecting the inode collects its instance too.
        ScopeGuard gc_inode{[&] { event_gc_inode_data(e, inode); }};
        // A donated descriptor the inode does not take goes when this returns.
        if (int r = inode_data_open(e, inode, fd, donate ? &donated : nullptr); r < 0)
                return r;

        inode_data_link(inode, s.get());
        // From here on releasing the source collects them.
        gc_inode.disarm();
        if (int r = inode_data_realize_watch(inode); r < 0)
                return r;

        *ret = TAKE_PTR(s);
        return 0;
}

} // namespace

const EventSourceOps event_kind::inotify_ops = {
        .can_rate_limit = true,
        .online = inotify_online,
        .set_priority = inotify_set_priority,
        .pending_changed = inotify_pending_changed,
        .dispatch = inotify_dispatch,
        .disconnect = inotify_disconnect,
        .loop_prepare_late = inotify_loop_prepare_late,
        .loop_wakeup = inotify_loop_wakeup,
        .loop_after_poll = inotify_loop_after_poll,
        .loop_free = inotify_loop_free,
};

int event_add_inotify_fd_internal(vx_event *e, vx_event_source **ret, int fd, bool donate, uint32_t mask,
                                  vx_event_inotify_handler_t callback, void *userdata) {
        vx_event_source *s;
        if (int r = inotify_add(e, &s, !ret, fd, donate, mask, callback, userdata); r < 0)
                return r;
        if (ret)
                *ret = s;
        return 0;
}

int vx_event_add_inotify_fd(vx_event *e, vx_event_source **ret, int fd, uint32_t mask,
                            vx_event_inotify_handler_t callback, void *userdata) {
        return event_add_inotify_fd_internal(e, ret, fd, false, mask, callback, userdata);
}

int vx_event_add_inotify(vx_event *e, vx_event_source **ret, const char *path, uint32_t mask,
                         vx_event_inotify_handler_t callback, void *userdata) {
        assert_return(path, -EINVAL);

        int flags = O_PATH | O_CLOEXEC;
        if (mask & IN_ONLYDIR)
                flags |= O_DIRECTORY;
        if (mask & IN_DONT_FOLLOW)
                flags |= O_NOFOLLOW;
        int fd = open(path, flags);
        if (fd < 0)
                return -errno;

        vx_event_source *s;
        if (int r = inotify_add(e, &s, !ret, fd, true, mask, callback, userdata); r < 0)
                return r;
        (void) vx_event_source_set_description(s, path);
        if (ret)
                *ret = s;
        return 0;
}

int vx_event_source_get_inotify_mask(vx_event_source *s, uint32_t *ret) {
        assert_return(s, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(s->type == SOURCE_INOTIFY, -EDOM);
        assert_return(s->event && !event_origin_changed(s->event), -ECHILD);
        *ret = s->inotify.mask;
        return 0;
}

int vx_event_source_get_inotify_path(vx_event_source *s, const char **ret) {
        assert_return(s, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return(s->type == SOURCE_INOTIFY, -EDOM);
        assert_return(!s->event || !event_origin_changed(s->event), -ECHILD);
        if (!s->inotify.inode_data)
                return -ESTALE;
        if (!s->inotify.inode_data->path)
                return -ENOSYS;
        *ret = s->inotify.inode_data->path;
        return 0;
}

// Automount units: an autofs mount point on Where= that starts the mount unit of the same path when
// something touches it, and asks the kernel to expire the mount when it has been idle.
#include "automount.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/auto_fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "automount-bus.h"
#include "alloc-util.h"
#include "bus-error.h"
#include "fd-util.h"
#include "fstab-util.h"
#include "io-util.h"
#include "job.h"
#include "label-util.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "mkdir.h"
#include "mount-util.h"
#include "mount.h"
#include "mountpoint-util.h"
#include "parse-util.h"
#include "path-util.h"
#include "process-util.h"
#include "serialize.h"
#include "special.h"
#include "string-table.h"
#include "string-util.h"
#include "time-format.h"
#include "unit-dependency.h"
#include "unit-name.h"

// The kernel's device-ioctl header declares types inside an anonymous union, which C++ refuses: its
// parameter block is restated here, field for field, and pinned to the kernel's layout and codes.
struct autofs_dev_ioctl {
        // The header is four 32-bit fields, 16 bytes, followed by an 8-byte union and then the
        // path, which puts path at offset 24. The static_asserts further down hold these offsets;
        // moving or widening a field changes what the kernel reads.
        uint32_t ver_major;
        uint32_t ver_minor;
        uint32_t size; // of the whole block, path included
        int32_t ioctlfd;
        union {
                struct {
                        uint32_t version;
                } protover; // also PROTOSUBVER's answer
                struct {
                        uint32_t devid;
                } openmount;
                struct {
                        uint32_t token;
                } ready;
                struct {
                        uint32_t token;
                        int32_t status;
                } fail;
                struct {
                        uint64_t timeout;
                } timeout;
                struct {
                        uint32_t how;
                } expire;
        };
        char path[];
};

namespace {

// Each code packs direction, argument size, the AUTOFS_IOCTL type byte and a command number. The
// size comes from the struct, so VERSION works out as read-write 0xc0, size 24 as 0x18, type 0x93
// and command 0x71: 0xc0189371. Growing the struct would silently yield codes that the kernel does
// not know.
enum : unsigned long {
        AUTOFS_DEV_IOCTL_VERSION = _IOWR(AUTOFS_IOCTL, 0x71, struct autofs_dev_ioctl),
        AUTOFS_DEV_IOCTL_PROTOVER = _IOWR(AUTOFS_IOCTL, 0x72, struct autofs_dev_ioctl),
        AUTOFS_DEV_IOCTL_PROTOSUBVER = _IOWR(AUTOFS_IOCTL, 0x73, struct autofs_dev_ioctl),
        AUTOFS_DEV_IOCTL_OPENMOUNT = _IOWR(AUTOFS_IOCTL, 0x74, struct autofs_dev_ioctl),
        AUTOFS_DEV_IOCTL_READY = _IOWR(AUTOFS_IOCTL, 0x76, struct autofs_dev_ioctl),
        AUTOFS_DEV_IOCTL_FAIL = _IOWR(AUTOFS_IOCTL, 0x77, struct autofs_dev_ioctl),
        AUTOFS_DEV_IOCTL_TIMEOUT = _IOWR(AUTOFS_IOCTL, 0x7a, struct autofs_dev_ioctl),
        AUTOFS_DEV_IOCTL_EXPIRE = _IOWR(AUTOFS_IOCTL, 0x7c, struct autofs_dev_ioctl),
};

} // namespace

// These checks fail the build when the restated block or the kernel's packet differs from what the
// code below reads and writes. The flexible path member adds nothing to sizeof, so the block is 24
// bytes and the path begins right behind it.
static_assert(sizeof(struct autofs_dev_ioctl) == 24);
static_assert(offsetof(struct autofs_dev_ioctl, ioctlfd) == 12);
static_assert(offsetof(struct autofs_dev_ioctl, openmount) == 16);
static_assert(offsetof(struct autofs_dev_ioctl, fail.status) == 20);
static_assert(offsetof(struct autofs_dev_ioctl, path) == 24);
// A packet is read from the pipe as one unit of this size, so a different size would leave the
// next read starting in the middle of a packet. The fields and the 256-byte name end at 300, and
// the 64-bit inode number's alignment pads that to 304.
static_assert(sizeof(union autofs_v5_packet_union) == 304);
static_assert(offsetof(struct autofs_v5_packet, hdr.type) == 4);
static_assert(offsetof(struct autofs_v5_packet, wait_queue_token) == 8);
static_assert(offsetof(struct autofs_v5_packet, pid) == 32);
static_assert(autofs_ptype_missing_direct == 5 && autofs_ptype_expire_direct == 6);
static_assert(AUTOFS_DEV_IOCTL_VERSION == 0xc0189371 && AUTOFS_DEV_IOCTL_PROTOVER == 0xc0189372);
static_assert(AUTOFS_DEV_IOCTL_PROTOSUBVER == 0xc0189373 && AUTOFS_DEV_IOCTL_OPENMOUNT == 0xc0189374);
static_assert(AUTOFS_DEV_IOCTL_READY == 0xc0189376 && AUTOFS_DEV_IOCTL_FAIL == 0xc0189377);
static_assert(AUTOFS_DEV_IOCTL_TIMEOUT == 0xc018937a && AUTOFS_DEV_IOCTL_EXPIRE == 0xc018937c);

namespace {

// Indexed by AutomountResult, so the order must follow the enum. The strings are also what
// automount_serialize writes and automount_deserialize_item parses: a renamed entry is no longer
// recognised when state written under the old name is read back.
const char *const automount_result_table[_AUTOMOUNT_RESULT_MAX] = {
        "success", "resources", "unmounted", "start-limit-hit", "mount-start-limit-hit",
};

// Indexed directly by the state, which must therefore be a valid, non-negative AutomountState.
// Waiting and running both map to active, so units that depend on this one see no change when the
// mount behind it comes and goes.
UnitActiveState state_to_active_state(AutomountState s) {
        static constexpr UnitActiveState table[_AUTOMOUNT_STATE_MAX] = {UNIT_INACTIVE, UNIT_ACTIVE, UNIT_ACTIVE,
                                                                        UNIT_FAILED};
        return table[s];
}

// Clears and fills the fixed 24 bytes and nothing behind them. A caller that appends a path has to
// allocate the room itself and raise size afterwards, as open_ioctl_fd does. The descriptor starts
// out negative, so a request that forgets to set it cannot hit descriptor 0.
void init_ioctl(struct autofs_dev_ioctl *param) {
        *param = {};
        param->ver_major = 1;
        param->ver_minor = 0;
        param->size = sizeof(*param);
        param->ioctlfd = -EBADF;
}

// Sends one version query for the mount behind ioctl_fd and stores the answer in *ret. On failure
// it returns a negative errno and leaves *ret untouched, so the caller should initialise it.
int autofs_protocol(int dev_autofs_fd, int ioctl_fd, unsigned long request, uint32_t *ret) {
        struct autofs_dev_ioctl param;
        init_ioctl(&param);
        param.ioctlfd = ioctl_fd;
        if (ioctl(dev_autofs_fd, request, &param) < 0)
                return -errno;
        // PROTOVER and PROTOSUBVER answer in the same place.
        *ret = param.protover.version;
        return 0;
}

// Infinity becomes 0, which switches expiry off in the kernel. Other values are rounded up to
// whole seconds: 500 ms gives (500000 + 999999) / 1000000 = 1, 1.5 s gives 2, and exactly 2 s
// stays 2.
int autofs_set_timeout(int dev_autofs_fd, int ioctl_fd, usec_t usec) {
        struct autofs_dev_ioctl param;
        init_ioctl(&param);
        param.ioctlfd = ioctl_fd;
        // The kernel counts whole seconds; rounding down would make a short timeout none at all.
        param.timeout.timeout = usec == USEC_INFINITY ? 0 : (usec + USEC_PER_SEC - 1) / USEC_PER_SEC;
        return ioctl(dev_autofs_fd, AUTOFS_DEV_IOCTL_TIMEOUT, &param) < 0 ? -errno : 0;
}

// Answers one kernel request and so wakes the processes waiting on that token. Status 0 goes out
// as READY; anything else goes out as FAIL with the negative errno, which is what the waiting
// system call then reports.
int autofs_send_ready(int dev_autofs_fd, int ioctl_fd, uint32_t token, int status) {
        struct autofs_dev_ioctl param;
        init_ioctl(&param);
        param.ioctlfd = ioctl_fd;
        unsigned long request = AUTOFS_DEV_IOCTL_READY;
        if (status != 0) {
                param.fail.token = token;
                param.fail.status = status;
                request = AUTOFS_DEV_IOCTL_FAIL;
        } else
                param.ready.token = token;
        return ioctl(dev_autofs_fd, request, &param) < 0 ? -errno : 0;
}

// The dependency is put in place by automount_add_trigger_dependencies when the unit loads. It can
// be gone later, so the result may be null and callers have to handle that.
Unit *automount_triggered_unit(Automount *a) {
        return unit_has_dependency(&a->meta, UNIT_ATOM_TRIGGERS, nullptr);
}

int automount_dispatch_io(vx_event_source *s, int fd, uint32_t events, void *userdata);
int automount_dispatch_expire(vx_event_source *s, usec_t usec, void *userdata);

// Gives up the autofs mount: stops listening, answers whoever still waits, then unmounts. An open
// pipe_fd is the sign that this unit holds a mount, so for a unit that never got one, or has
// already let it go, the call does nothing.
void unmount_autofs(Automount *a) {
        if (a->pipe_fd < 0)
                return;
        // The event source goes before the descriptor it watches, so the event loop is never left
        // polling a closed descriptor or one whose number has been reused.
        a->pipe_event_source = vx_event_source_disable_unref(a->pipe_event_source);
        a->pipe_fd = safe_close(a->pipe_fd);

        // The next instance takes the mount over through the serialized pipe, with its waiting processes.
        ManagerObjective o = a->meta.manager->objective;
        // The descriptor is closed in this case too, but the mount stays and the tokens go
        // unanswered. A failure sent here would reach processes that the next instance can still
        // serve.
        if (o == MANAGER_RELOAD || o == MANAGER_REEXECUTE)
                return;
        // A unit handed over with its pipe whose file has gone since knows no mount point to answer for.
        if (!a->where)
                return;

        (void) automount_send_ready(a, a->tokens, -EHOSTDOWN);
        (void) automount_send_ready(a, a->expire_tokens, -EHOSTDOWN);
        // This has to follow the two answers above: open_ioctl_fd finds the autofs mount by its
        // path, and after the unmount there would be nothing to find. MNT_DETACH lets the unmount
        // succeed even while processes still hold the directory open.
        if (int r = repeat_unmount(a->where, MNT_DETACH | UMOUNT_NOFOLLOW); r < 0)
                log_unit_error_errno(&a->meta, r, "Failed to unmount: %m");
}

// State changes go through here so that their side effects stay in step: the expiry timer runs in
// no state but running, and the autofs mount is kept in waiting and running and dropped in the
// others.
void automount_set_state(Automount *a, AutomountState state) {
        Unit *u = &a->meta;
        if (state != AUTOMOUNT_RUNNING)
                (void) vx_event_source_set_enabled(a->expire_event_source, VX_EVENT_OFF);
        if (state != AUTOMOUNT_WAITING && state != AUTOMOUNT_RUNNING)
                unmount_autofs(a);

        AutomountState old = a->state;
        if (state != old) {
                // Queued before the state is overwritten, so that a change signal still pending
                // goes out with the old state rather than being merged into the new one.
                bus_unit_send_pending_change_signal(u, /* including_new= */ false);
                a->state = state;
                log_unit_debug(u, "Changed %s -> %s", automount_state_to_string(old), automount_state_to_string(state));
        }
        // Sent even when the state did not change, for instance when a second process touches the
        // path while the unit is already running. Listeners then see the same active state twice.
        unit_notify(u, state_to_active_state(old), state_to_active_state(state), UNIT_NOTIFY_RELOAD_SUCCESS);
}

// Ends the unit and picks the final state from the result. The first failure wins: if result
// already holds "resources", a later call with success or with another failure leaves it alone and
// the unit ends as failed. With success throughout it ends as dead. Setting the state also
// releases the mount through unmount_autofs.
void automount_enter_dead(Automount *a, AutomountResult f) {
        if (a->result == AUTOMOUNT_SUCCESS)
                a->result = f;
        if (a->result == AUTOMOUNT_SUCCESS)
                unit_log_success(&a->meta);
        else
                unit_log_failure(&a->meta, automount_result_to_string(a->result));
        automount_set_state(a, a->result != AUTOMOUNT_SUCCESS ? AUTOMOUNT_FAILED : AUTOMOUNT_DEAD);
}

// Tokens are stored as pointer values in a set that is created on first use. Zero has no place in
// it, because automount_send_ready takes a zero as the end of the set.
int token_put(Set **s, uint32_t token) {
        return set_ensure_put(s, nullptr, UINT_TO_PTR(token));
}

// The steps of entering waiting that can fail; on failure *mounted tells whether the mount was made.
int automount_setup(Automount *a, int *ret_pipe_fd, dev_t *ret_dev_id, bool *mounted) {
        // Nothing but pipe_event_source is stored in the unit here; the descriptors belong to
        // local owners until the very end. An early return therefore closes them by itself and
        // leaves the caller just the event source and the mount to undo.
        Unit *u = &a->meta;
        Manager *m = u->manager;

        if (int r = unit_fail_if_noncanonical(u, a->where); r < 0)
                return r;

        (void) mkdir_p_label(a->where, a->directory_mode);
        unit_warn_if_dir_nonempty(u, a->where);

        // Opened before anything is mounted. Without this device no request could be answered, and
        // processes that touch the mount point would hang.
        int dev_autofs_fd = open_dev_autofs(m);
        if (dev_autofs_fd < 0)
                return dev_autofs_fd;

        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                return log_unit_warning_errno(u, errno, "Failed to allocate autofs pipe: %m");
        OwnedFd pipe_read{p[0]}, pipe_write{p[1]};
        if (int r = fd_nonblock(pipe_read.get(), true); r < 0)
                return log_unit_warning_errno(u, r, "Failed to make read side of pipe non-blocking: %m");

        OwnedStr options, name;
        // The kernel gets the pipe by number, so pipe_write must still be open when the mount is
        // made. pgrp exempts the manager's own process group from triggering; otherwise its own
        // accesses to the path would wait for an answer from itself. Protocol 5 at both ends
        // matches the v5 packets read later. With extra options "ro" the string ends in
        // "direct,ro", without any it ends in "direct".
        if (asprintf(options.put(), "fd=%i,pgrp=%i,minproto=5,maxproto=5,direct%s%s", pipe_write.get(),
                     static_cast<int>(getpgrp()), isempty(a->extra_options) ? "" : ",",
                     strempty(a->extra_options)) < 0 ||
            asprintf(name.put(), "vexmora-%i", static_cast<int>(getpid_cached())) < 0)
                return log_oom();

        if (int r = mount_verbose_full(LOG_WARNING, name.get(), a->where, "autofs", 0, options.get(),
                                       /* follow_symlink= */ false);
            r < 0)
                return r;
        *mounted = true;

        // The kernel now holds its own reference to the write end. With this copy closed, the read
        // end reports a hangup as soon as the autofs mount goes away, which automount_dispatch_io
        // relies on to notice a foreign unmount. Closing it before the mount would leave the fd=
        // option pointing at nothing.
        pipe_write.reset();

        // Taken after the mount, so st_dev is the device number of the autofs mount itself. It is
        // kept as dev_id, by which the mount is found again later and told apart from whatever
        // gets mounted on top.
        struct stat st;
        if (stat(a->where, &st) < 0)
                return log_unit_warning_errno(u, errno, "Failed to stat new automount point '%s': %m", a->where);

        int ioctl_fd = open_ioctl_fd(dev_autofs_fd, a->where, st.st_dev);
        if (ioctl_fd < 0)
                return log_unit_warning_errno(u, ioctl_fd, "Failed to open automount ioctl fd for '%s': %m", a->where);
        // This descriptor is needed for setup alone. Later answers open a fresh one through
        // open_ioctl_fd, so it may close on return.
        OwnedFd ioctl_owned{ioctl_fd};

        uint32_t major = 0, minor = 0;
        int r = autofs_protocol(dev_autofs_fd, ioctl_fd, AUTOFS_DEV_IOCTL_PROTOVER, &major);
        if (r >= 0)
                r = autofs_protocol(dev_autofs_fd, ioctl_fd, AUTOFS_DEV_IOCTL_PROTOSUBVER, &minor);
        if (r < 0)
                return log_unit_warning_errno(u, r, "Failed to validate autofs protocol for '%s': %m", a->where);
        log_unit_debug(u, "Autofs protocol version %u.%u", major, minor);

        if (r = autofs_set_timeout(dev_autofs_fd, ioctl_fd, a->timeout_idle_usec); r < 0)
                return log_unit_warning_errno(u, r, "Failed to set autofs timeout for '%s': %m", a->where);

        // Last of the steps that can fail. Once the source is in place the pipe descriptor is
        // released to the caller, which must store it in pipe_fd before the event loop runs again,
        // as automount_dispatch_io asserts that the two match.
        if (r = vx_event_add_io(m->event_loop, &a->pipe_event_source, pipe_read.get(), EPOLLIN, automount_dispatch_io,
                                a);
            r < 0)
                return log_unit_warning_errno(u, r, "Failed to allocate IO event source for autofs mount '%s': %m",
                                              a->where);
        (void) vx_event_source_set_description(a->pipe_event_source, "automount-io");

        *ret_pipe_fd = pipe_read.release();
        *ret_dev_id = st.st_dev;
        return 0;
}

// Makes the autofs mount and starts listening for requests. The unit must not hold a pipe yet, or
// that descriptor would be overwritten and lost. Failure is not returned but shows as the failed
// state.
void automount_enter_waiting(Automount *a) {
        assert(a->pipe_fd < 0 && a->where);

        // Tokens belong to one particular autofs mount. Any left from an earlier one would mean
        // nothing to the mount made below.
        set_clear(a->tokens);

        bool mounted = false;
        int pipe_fd = -EBADF;
        dev_t dev_id = 0;
        if (automount_setup(a, &pipe_fd, &dev_id, &mounted) < 0) {
                // pipe_fd has not been set at this point, so the unmount_autofs call reached
                // through automount_enter_dead returns at once. The event source and the mount
                // therefore have to be undone here by hand.
                a->pipe_event_source = vx_event_source_disable_unref(a->pipe_event_source);
                if (mounted)
                        if (int r = repeat_unmount(a->where, MNT_DETACH | UMOUNT_NOFOLLOW); r < 0)
                                log_unit_warning_errno(&a->meta, r, "Failed to unmount, ignoring: %m");
                return automount_enter_dead(a, AUTOMOUNT_FAILURE_RESOURCES);
        }
        a->pipe_fd = pipe_fd;
        a->dev_id = dev_id;
        automount_set_state(a, AUTOMOUNT_WAITING);
}

// Reacts to an access by queueing a start job for the mount unit. The caller has already stored
// the token, and it is not answered here on the normal path: the process stays blocked until
// automount_trigger_notify learns how the mount went. The paths that end in automount_enter_dead
// release it with -EHOSTDOWN.
void automount_enter_running(Automount *a) {
        Unit *u = &a->meta;

        if (u->load_state != UNIT_LOADED) {
                log_unit_error(u, "Suppressing automount event since unit is no longer loaded.");
                return automount_enter_dead(a, AUTOMOUNT_FAILURE_RESOURCES);
        }

        // A start job now would work against the queued stop. The waiting processes get an error
        // straight away instead of hanging until the unit goes down.
        if (unit_stop_pending(u)) {
                log_unit_debug(u, "Suppressing automount request since unit stop is scheduled.");
                (void) automount_send_ready(a, a->tokens, -EHOSTDOWN);
                (void) automount_send_ready(a, a->expire_tokens, -EHOSTDOWN);
                return;
        }

        (void) mkdir_p_label(a->where, a->directory_mode);

        // st_dev tells what is visible at the path. If it equals dev_id, the autofs mount is on
        // top and the real mount is still absent. If it differs, the real file system is already
        // there and the waiting processes can simply be let through.
        struct stat st;
        if (lstat(a->where, &st) < 0) {
                log_unit_warning_errno(u, errno, "Failed to stat automount point: %m");
                return automount_enter_dead(a, AUTOMOUNT_FAILURE_RESOURCES);
        }

        // Something else is mounted over the autofs mount already: nothing to start.
        if (!S_ISDIR(st.st_mode) || st.st_dev != a->dev_id) {
                log_unit_info(u, "Automount point already active?");
                (void) automount_send_ready(a, a->tokens, 0);
                return;
        }

        Unit *trigger = automount_triggered_unit(a);
        if (!trigger) {
                log_unit_error(u, "Unit to trigger vanished.");
                return automount_enter_dead(a, AUTOMOUNT_FAILURE_RESOURCES);
        }

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        // This merely queues the job, so success says nothing yet about the mount itself. An error
        // here means that no outcome will be reported later, which is why the unit gives up
        // instead of leaving the tokens waiting.
        int r = manager_add_job_full(u->manager, JOB_START, trigger, JOB_REPLACE, TransactionAddFlags(0), nullptr,
                                     &error, nullptr);
        if (r < 0) {
                log_unit_warning(u, "Failed to queue mount startup job: %s", bus_error_message(&error, r));
                return automount_enter_dead(a, AUTOMOUNT_FAILURE_RESOURCES);
        }
        // Running is entered as soon as the job is queued, before anything is mounted. If the
        // mount fails, automount_trigger_notify takes the unit back to waiting.
        automount_set_state(a, AUTOMOUNT_RUNNING);
}

// Reads one request from the kernel and turns it into a job. It returns 0 in every case, because
// problems are recorded in the unit's own state and not handed to the event loop.
int automount_dispatch_io(vx_event_source *s, int fd, uint32_t events, void *userdata) {
        (void) s;
        auto *a = static_cast<Automount *>(userdata);
        Unit *u = &a->meta;
        assert(fd == a->pipe_fd);

        // Tested before the comparison with EPOLLIN, so a hangup that arrives together with
        // readable data still counts as a hangup. A packet left in the pipe of a vanished mount
        // could not be answered anyway.
        if (events & (EPOLLHUP | EPOLLERR)) {
                log_unit_error(u, "Got hangup/error on autofs pipe from kernel. Likely our automount point has been "
                                  "unmounted by someone or something else?");
                automount_enter_dead(a, AUTOMOUNT_FAILURE_UNMOUNTED);
                return 0;
        }
        if (events != EPOLLIN) {
                log_unit_error(u, "Got invalid poll event %u on pipe (fd=%d)", events, fd);
                automount_enter_dead(a, AUTOMOUNT_FAILURE_RESOURCES);
                return 0;
        }

        // The packet is read whole, with polling for the rest if part of it is still to come. A
        // short read or an error ends the unit, since the position of the next packet in the pipe
        // would then be unknown.
        union autofs_v5_packet_union packet;
        if (int r = loop_read_exact(a->pipe_fd, &packet, sizeof(packet), /* do_poll= */ true); r < 0) {
                log_unit_error_errno(u, r, "Invalid read from pipe: %m");
                automount_enter_dead(a, AUTOMOUNT_FAILURE_RESOURCES);
                return 0;
        }

        switch (packet.hdr.type) {
        case autofs_ptype_missing_direct:
                if (packet.v5_packet.pid > 0) {
                        OwnedStr comm;
                        (void) pid_get_comm(static_cast<pid_t>(packet.v5_packet.pid), comm.put());
                        log_unit_info(u, "Got automount request for %s, triggered by %u (%s)", a->where,
                                      packet.v5_packet.pid, strna(comm.get()));
                } else
                        log_unit_debug(u, "Got direct mount request on %s", a->where);

                // Stored before anything else happens, because the token is the one handle by
                // which the blocked process can be released. Every later outcome, including
                // automount_enter_dead, finds it in the set.
                if (int r = token_put(&a->tokens, packet.v5_packet.wait_queue_token); r < 0) {
                        log_unit_error_errno(u, r, "Failed to remember token: %m");
                        automount_enter_dead(a, AUTOMOUNT_FAILURE_RESOURCES);
                        break;
                }
                automount_enter_running(a);
                break;

        // The kernel found the mount idle and asks for it to be taken away. The token is kept
        // until the mount unit has stopped; automount_trigger_notify then answers 0 if the mount
        // is gone or -ENODEV if it is still there, which ends the expire ioctl in the child
        // process. The timer is off meanwhile, so no further expiry round starts on top of this
        // one.
        case autofs_ptype_expire_direct: {
                log_unit_debug(u, "Got direct umount request on %s", a->where);
                (void) vx_event_source_set_enabled(a->expire_event_source, VX_EVENT_OFF);

                if (int r = token_put(&a->expire_tokens, packet.v5_packet.wait_queue_token); r < 0) {
                        log_unit_error_errno(u, r, "Failed to remember token: %m");
                        automount_enter_dead(a, AUTOMOUNT_FAILURE_RESOURCES);
                        break;
                }
                Unit *trigger = automount_triggered_unit(a);
                if (!trigger) {
                        log_unit_error(u, "Unit to trigger vanished.");
                        automount_enter_dead(a, AUTOMOUNT_FAILURE_RESOURCES);
                        break;
                }
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                // Expiry goes through an ordinary stop job rather than a direct unmount, so the
                // mount unit's state and its dependencies stay consistent.
                int r = manager_add_job_full(u->manager, JOB_STOP, trigger, JOB_REPLACE, TransactionAddFlags(0),
                                             nullptr, &error, nullptr);
                if (r < 0) {
                        log_unit_warning(u, "Failed to queue unmount job: %s", bus_error_message(&error, r));
                        automount_enter_dead(a, AUTOMOUNT_FAILURE_RESOURCES);
                }
                break;
        }

        default:
                log_unit_error(u, "Received unknown automount request %i", packet.hdr.type);
                break;
        }
        return 0;
}

// Timer callback that has the kernel look for an idle mount. The kernel replies with an expire
// packet on the pipe, handled in automount_dispatch_io, while the child waits inside the ioctl.
// The parent just rearms the timer and returns to the event loop.
int automount_dispatch_expire(vx_event_source *s, usec_t usec, void *userdata) {
        (void) s, (void) usec;
        auto *a = static_cast<Automount *>(userdata);
        Unit *u = &a->meta;
        int dev_autofs_fd = u->manager->dev_autofs_fd;

        int ioctl_fd = open_ioctl_fd(dev_autofs_fd, a->where, a->dev_id);
        if (ioctl_fd < 0)
                return log_unit_error_errno(u, ioctl_fd, "Couldn't open autofs ioctl fd: %m");
        OwnedFd ioctl_owned{ioctl_fd};

        // The expire ioctl waits for the unmount that the manager itself carries out: only a child may
        // sit in it.
        int keep[] = {dev_autofs_fd, ioctl_fd};
        int r = safe_fork_full("(vx-expire)", nullptr, keep, ELEMENTSOF(keep),
                               ForkFlags(FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_LOG | FORK_REOPEN_LOG),
                               nullptr);
        if (r < 0)
                return log_unit_error_errno(u, r, "Failed to start expire job: %m");
        if (r == 0) {
                // Each successful ioctl has expired something, so the request is repeated until
                // nothing idle is left, which the kernel reports as EAGAIN. That is the normal end
                // and is not logged. An error such as a refused unmount also ends the loop, but
                // with a warning.
                for (;;) {
                        struct autofs_dev_ioctl param;
                        init_ioctl(&param);
                        param.ioctlfd = ioctl_fd;
                        param.expire.how = 0;
                        if (ioctl(dev_autofs_fd, AUTOFS_DEV_IOCTL_EXPIRE, &param) < 0) {
                                if (errno != EAGAIN)
                                        log_warning_errno(errno, "Failed to expire automount, ignoring: %m");
                                break;
                        }
                }
                // Leaves without running the exit handlers and stdio flushes inherited from the
                // manager, which belong to the parent.
                _exit(EXIT_SUCCESS);
        }
        return automount_start_expire(a);
}

// Ties this unit to the .mount unit of the same name. The triggers dependency is what
// automount_triggered_unit looks up later, and the ordering places the automount ahead of the
// mount it starts.
int automount_add_trigger_dependencies(Automount *a) {
        Unit *x = nullptr;
        if (int r = unit_load_related_unit(&a->meta, ".mount", &x); r < 0)
                return r;
        return unit_add_two_dependencies(&a->meta, UNIT_BEFORE, UNIT_TRIGGERS, x, /* add_reference= */ true,
                                         UNIT_DEPENDENCY_IMPLICIT);
}

// Applies to the system manager and not to user managers, and can be switched off per unit. The
// automount is set up between the two local file system targets. Conflicting with the umount
// target, while ordered before it, gets the unit stopped before that target is reached at
// shutdown.
int automount_add_default_dependencies(Automount *a) {
        Unit *u = &a->meta;
        if (!u->default_dependencies || !MANAGER_IS_SYSTEM(u->manager))
                return 0;
        if (int r = unit_add_dependency_by_name(u, UNIT_BEFORE, SPECIAL_LOCAL_FS_TARGET, true, UNIT_DEPENDENCY_DEFAULT);
            r < 0)
                return r;
        if (int r = unit_add_dependency_by_name(u, UNIT_AFTER, SPECIAL_LOCAL_FS_PRE_TARGET, true,
                                                UNIT_DEPENDENCY_DEFAULT);
            r < 0)
                return r;
        return unit_add_two_dependencies_by_name(u, UNIT_BEFORE, UNIT_CONFLICTS, SPECIAL_UMOUNT_TARGET, true,
                                                 UNIT_DEPENDENCY_DEFAULT);
}

// Runs last in automount_load, when where is filled in and simplified. Its own refusals carry
// ENOEXEC, which marks the unit's settings as bad rather than reporting a runtime failure.
int automount_verify(Automount *a) {
        Unit *u = &a->meta;

        if (path_compare(a->where, "/") == 0)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC),
                                            "Cannot have an automount unit for the root directory. Refusing.");

        // The mount unit is found through the shared name, so path and name must agree: /mnt/data
        // belongs in mnt-data.automount. Under any other name the trigger dependency would lead to
        // a mount unit for a different path.
        OwnedStr name;
        if (int r = unit_name_from_path(a->where, ".automount", name.put()); r < 0)
                return log_unit_error_errno(u, r, "Failed to generate unit name from path: %m");
        if (!unit_has_name(u, name.get()))
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC),
                                            "Where= setting doesn't match unit name. Refusing.");

        // automount_setup writes these options itself. A second fd= or pgrp= from the user would
        // follow in the same string and could redirect the kernel to another pipe or process
        // group.
        for (const char *option : {"fd", "pgrp", "minproto", "maxproto", "direct", "indirect"}) {
                // The names list is NUL-separated and ends with an empty name.
                char names[16] = {};
                // At most 14 of the 16 zeroed bytes are written, so at least two NULs remain: one
                // ends the name, the other is the empty name that ends the list. The longest
                // option has 8 characters, so none is cut short.
                strncpy(names, option, sizeof(names) - 2);
                if (fstab_filter_options(a->extra_options, names, nullptr, nullptr, nullptr, nullptr) != 0)
                        return log_unit_error_errno(u, SYNTHETIC_ERRNO(ENOEXEC),
                                                    "ExtraOptions= setting may not contain reserved option %s.",
                                                    option);
        }
        return 0;
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(automount_result, AutomountResult, automount_result_table)

int open_dev_autofs(Manager *m) {
        assert(m);
        // One descriptor serves all automount units. The manager keeps it until
        // automount_shutdown, so callers must not close the value returned here.
        if (m->dev_autofs_fd >= 0)
                return m->dev_autofs_fd;

        (void) label_fix_full(AT_FDCWD, "/dev/autofs", nullptr, LabelFixFlags(0));

        OwnedFd fd{open("/dev/autofs", O_RDONLY | O_CLOEXEC)};
        if (!fd)
                return log_error_errno(errno, "Failed to open /dev/autofs: %m");

        struct autofs_dev_ioctl param;
        init_ioctl(&param);
        param.ioctlfd = -1;
        // Checks that the device speaks this interface before the descriptor is cached. On failure
        // the owner closes it, dev_autofs_fd stays negative, and the next call tries again.
        if (ioctl(fd.get(), AUTOFS_DEV_IOCTL_VERSION, &param) < 0)
                return log_error_errno(errno, "Failed to issue AUTOFS_DEV_IOCTL_VERSION ioctl: %m");
        log_debug("Autofs kernel version %u.%u", param.ver_major, param.ver_minor);

        m->dev_autofs_fd = fd.release();
        return m->dev_autofs_fd;
}

// Opens a control descriptor for the autofs mount at where, even when another file system covers
// it; devid says which mount on that path is meant. The caller owns the result and must close it.
// Failures come back as a negative errno.
int open_ioctl_fd(int dev_autofs_fd, const char *where, dev_t devid) {
        assert(where);
        // A unit read back before the device was opened has nothing to answer through.
        if (dev_autofs_fd < 0)
                return -EBADF;

        size_t l = strlen(where);
        Owned<struct autofs_dev_ioctl, free> param{
                // The path travels in the same block, directly behind the header, and its
                // terminating NUL is counted. For "/mnt" that is 24 + 4 + 1 = 29 bytes, and size
                // below must say the same.
                static_cast<struct autofs_dev_ioctl *>(calloc(1, sizeof(struct autofs_dev_ioctl) + l + 1))};
        if (!param)
                return -ENOMEM;
        init_ioctl(param.get());
        param->size = static_cast<uint32_t>(sizeof(struct autofs_dev_ioctl) + l + 1);
        param->openmount.devid = static_cast<uint32_t>(devid);
        memcpy(param->path, where, l + 1);

        if (ioctl(dev_autofs_fd, AUTOFS_DEV_IOCTL_OPENMOUNT, param.get()) < 0)
                return -errno;
        // The kernel returns the new descriptor in the block rather than as the ioctl's result, so
        // a successful call has to be checked again here.
        if (param->ioctlfd < 0)
                return -EIO;
        (void) fd_cloexec(param->ioctlfd, true);
        return param->ioctlfd;
}

// Answers every token in the set with the same status and empties the set on the way. Status is 0
// or a negative errno. If the control descriptor cannot be opened, the function returns early and
// the tokens stay in the set.
int automount_send_ready(Automount *a, Set *tokens, int status) {
        assert(a && status <= 0);
        if (set_isempty(tokens))
                return 0;

        int ioctl_fd = open_ioctl_fd(a->meta.manager->dev_autofs_fd, a->where, a->dev_id);
        if (ioctl_fd < 0)
                return ioctl_fd;
        OwnedFd ioctl_owned{ioctl_fd};

        if (status != 0) {
                errno = -status;
                log_unit_debug_errno(&a->meta, status, "Sending failure: %m");
        } else
                log_unit_debug(&a->meta, "Sending success.");

        int r = 0;
        // Stealing removes each token before it is answered, so none is answered twice, and an
        // empty set yields the zero that ends the loop. One failed answer does not stop the
        // others; the last error is what gets returned.
        for (uint32_t token; (token = PTR_TO_UINT(set_steal_first(tokens))) != 0;)
                if (int k = autofs_send_ready(a->meta.manager->dev_autofs_fd, ioctl_fd, token, status); k < 0)
                        r = k;
        return r;
}

// Arms the timer that runs automount_dispatch_expire, creating it on first use and reusing it
// afterwards. It fires once per call, so the callback has to call this again to keep the checks
// going.
int automount_start_expire(Automount *a) {
        assert(a);
        // The unit-file parser reads TimeoutIdleSec=0 as infinity: neither expires.
        if (a->timeout_idle_usec == 0 || a->timeout_idle_usec == USEC_INFINITY)
                return 0;

        // Checking three times per idle period keeps an idle mount from lingering long past its
        // timeout. A timeout of 30 s is checked every 10 s; one of 2 s would give about 0.67 s and
        // is raised to the minimum of 1 s.
        usec_t period = std::max(a->timeout_idle_usec / 3, USEC_PER_SEC);
        if (a->expire_event_source) {
                if (int r = vx_event_source_set_time_relative(a->expire_event_source, period); r < 0)
                        return r;
                return vx_event_source_set_enabled(a->expire_event_source, VX_EVENT_ONESHOT);
        }
        int r = vx_event_add_time_relative(a->meta.manager->event_loop, &a->expire_event_source, CLOCK_MONOTONIC,
                                           period, 0, automount_dispatch_expire, a);
        if (r < 0)
                return r;
        (void) vx_event_source_set_description(a->expire_event_source, "automount-expire");
        return 0;
}

void automount_init(Unit *u) {
        Automount *a = AUTOMOUNT(u);
        assert(u->load_state == UNIT_STUB);
        // Must not stay zero, since 0 is a valid descriptor and a non-negative pipe_fd means to
        // unmount_autofs that a mount is held.
        a->pipe_fd = -EBADF;
        a->directory_mode = 0755;
        u->ignore_on_isolate = true;
}

void automount_done(Unit *u) {
        Automount *a = AUTOMOUNT(u);
        // Comes first because answering the waiting processes and unmounting use where and both
        // token sets, which are freed below.
        unmount_autofs(a);
        free_and_clear(a->where);
        free_and_clear(a->extra_options);
        a->tokens = set_free(a->tokens);
        a->expire_tokens = set_free(a->expire_tokens);
        a->expire_event_source = vx_event_source_disable_unref(a->expire_event_source);
}

// Fills in the path, then adds the dependencies, then checks the result. The order matters: the
// parent path and the checks need where to be set and simplified.
int automount_load(Unit *u) {
        Automount *a = AUTOMOUNT(u);
        assert(u->load_state == UNIT_STUB);

        if (int r = unit_load_fragment_and_dropin(u, /* fragment_required= */ true); r < 0)
                return r;
        if (u->load_state != UNIT_LOADED)
                return 0;

        // Without Where= the path is derived from the unit name, so mnt-data.automount stands for
        // /mnt/data.
        if (!a->where) {
                if (int r = unit_name_to_path(u->id, &a->where); r < 0)
                        return r;
        }
        path_simplify(a->where);

        if (int r = automount_add_trigger_dependencies(a); r < 0)
                return r;

        // The root has no parent; it is refused below, with the message that says why.
        OwnedStr parent;
        if (int r = path_extract_directory(a->where, parent.put()); r < 0 && r != -EADDRNOTAVAIL)
                return r;
        // The directory that holds the mount point has to be reachable first. For /srv/data this
        // requires whatever is mounted for /srv, but not /srv/data itself, which would make the
        // unit depend on the mount it is meant to trigger.
        if (parent)
                if (int r = unit_add_mounts_for(u, parent.get(), UNIT_DEPENDENCY_IMPLICIT, UNIT_MOUNT_REQUIRES); r < 0)
                        return r;

        if (int r = automount_add_default_dependencies(a); r < 0)
                return r;
        return automount_verify(a);
}

// Resumes a unit that was active before a reload or re-execution, from what
// automount_deserialize_item has collected. Until now the live state is still dead; the saved one
// is kept in deserialized_state and taken over once the pipe is being watched again.
int automount_coldplug(Unit *u) {
        Automount *a = AUTOMOUNT(u);
        assert(a->state == AUTOMOUNT_DEAD);

        if (a->deserialized_state != AUTOMOUNT_WAITING && a->deserialized_state != AUTOMOUNT_RUNNING)
                return 0;

        // The path is not serialized. It normally comes from loading the unit file, and when that
        // gave none it can still be rebuilt from the unit's name.
        if (!a->where)
                if (int r = unit_name_to_path(u->id, &a->where); r < 0)
                        return r;

        // Without the pipe nobody can answer the kernel: the mount left behind would block every access.
        if (a->pipe_fd < 0) {
                log_unit_warning(u, "Automount point %s was handed over without its pipe, unmounting.", a->where);
                // EINVAL means that the path is not a mount point, so the leftover is already gone
                // and no warning is due. The tokens are dropped as well, as they belonged to that
                // mount.
                if (int r = repeat_unmount(a->where, MNT_DETACH | UMOUNT_NOFOLLOW); r < 0 && r != -EINVAL)
                        log_unit_warning_errno(u, r, "Failed to unmount, ignoring: %m");
                set_clear(a->tokens);
                set_clear(a->expire_tokens);
                return 0;
        }

        // Needed before the pipe is watched: the first packet may have to be answered at once, and
        // open_ioctl_fd refuses to work without the device.
        if (int r = open_dev_autofs(u->manager); r < 0)
                return r;

        if (int r = vx_event_add_io(u->manager->event_loop, &a->pipe_event_source, a->pipe_fd, EPOLLIN,
                                    automount_dispatch_io, a);
            r < 0)
                return r;
        (void) vx_event_source_set_description(a->pipe_event_source, "automount-io");

        // A timer does not survive the handover, so a running unit starts a full new period here.
        // Failing to do so costs the idle unmount but not the automount itself, hence just a
        // warning.
        if (a->deserialized_state == AUTOMOUNT_RUNNING)
                if (int r = automount_start_expire(a); r < 0)
                        log_unit_warning_errno(u, r, "Failed to start expiration timer, ignoring: %m");

        automount_set_state(a, a->deserialized_state);
        return 0;
}

void automount_dump(Unit *u, FILE *f, const char *prefix) {
        Automount *a = AUTOMOUNT(u);
        prefix = strempty(prefix);
        char buf[FORMAT_TIMESPAN_MAX];
        fprintf(f,
                "%sAutomount State: %s\n"
                "%sResult: %s\n"
                "%sWhere: %s\n"
                "%sExtraOptions: %s\n"
                "%sDirectoryMode: %04o\n"
                "%sTimeoutIdleUSec: %s\n",
                prefix, automount_state_to_string(a->state), prefix, automount_result_to_string(a->result), prefix,
                strna(a->where), prefix, strempty(a->extra_options), prefix, static_cast<unsigned>(a->directory_mode),
                prefix, format_timespan(buf, sizeof(buf), a->timeout_idle_usec, USEC_PER_SEC));
}

// Called for a unit that is dead or failed. It returns 1 once setup has been attempted; whether
// setup worked shows in the unit's state, since automount_enter_waiting reports failure by
// entering the failed state.
int automount_start(Unit *u) {
        Automount *a = AUTOMOUNT(u);
        assert(a->state == AUTOMOUNT_DEAD || a->state == AUTOMOUNT_FAILED);

        // A mount point already in place would be hidden under the new autofs mount. The
        // comparison with > 0 also lets through errors, such as a directory that does not exist
        // yet and that automount_setup will create.
        if (path_is_mount_point_full(a->where, nullptr, 0) > 0)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(EEXIST),
                                            "Path %s is already a mount point, refusing start.", a->where);
        if (int r = unit_test_trigger_loaded(u); r < 0)
                return r;
        if (int r = unit_acquire_invocation_id(u); r < 0)
                return r;

        // Must be reset before setup starts. automount_enter_dead keeps the first failure it sees,
        // so a result left from the previous run would mask the new one.
        a->result = AUTOMOUNT_SUCCESS;
        automount_enter_waiting(a);
        return 1;
}

int automount_stop(Unit *u) {
        Automount *a = AUTOMOUNT(u);
        assert(a->state == AUTOMOUNT_WAITING || a->state == AUTOMOUNT_RUNNING);
        automount_enter_dead(a, AUTOMOUNT_SUCCESS);
        return 1;
}

// Writes what the next instance needs to take over the live autofs mount: the pipe, the device
// number by which the mount is found, and the tokens of processes still blocked. A lost token
// would leave its process waiting without an answer.
int automount_serialize(Unit *u, FILE *f, FDSet *fds) {
        Automount *a = AUTOMOUNT(u);
        (void) serialize_item(f, "state", automount_state_to_string(a->state));
        (void) serialize_item(f, "result", automount_result_to_string(a->result));
        (void) serialize_item_format(f, "dev-id", "%lu", static_cast<unsigned long>(a->dev_id));
        for (void *p : set_items(a->tokens))
                (void) serialize_item_format(f, "token", "%u", PTR_TO_UINT(p));
        for (void *p : set_items(a->expire_tokens))
                (void) serialize_item_format(f, "expire-token", "%u", PTR_TO_UINT(p));
        if (int r = serialize_fd(f, fds, "pipe-fd", a->pipe_fd); r < 0)
                return r;
        return 0;
}

// Reads back one key written by automount_serialize. A bad value or an unknown key is logged and
// skipped and the function still returns 0, so one damaged line does not stop the rest from being
// restored.
int automount_deserialize_item(Unit *u, const char *key, const char *value, FDSet *fds) {
        Automount *a = AUTOMOUNT(u);
        if (streq(key, "state")) {
                AutomountState s = automount_state_from_string(value);
                if (s < 0)
                        log_unit_debug(u, "Failed to parse state value: %s", value);
                else
                        a->deserialized_state = s;
        } else if (streq(key, "result")) {
                AutomountResult f = automount_result_from_string(value);
                if (f < 0)
                        log_unit_debug(u, "Failed to parse result value: %s", value);
                else if (f != AUTOMOUNT_SUCCESS)
                        a->result = f;
        } else if (streq(key, "dev-id")) {
                unsigned long long d;
                if (safe_atollu(value, &d) < 0)
                        log_unit_debug(u, "Failed to parse dev-id value: %s", value);
                else
                        a->dev_id = static_cast<dev_t>(d);
        } else if (streq(key, "token") || streq(key, "expire-token")) {
                // The two keys differ in their first letter, which is enough to choose the set.
                // Zero is rejected because it would end the loop in automount_send_ready early and
                // leave the tokens behind it unanswered.
                bool expire = key[0] == 'e';
                unsigned token;
                if (safe_atou(value, &token) < 0 || token == 0)
                        log_unit_debug(u, "Failed to parse token value: %s", value);
                else if (int r = token_put(expire ? &a->expire_tokens : &a->tokens, token); r < 0)
                        log_unit_error_errno(u, r,
                                             expire ? "Failed to add expire token to set: %m"
                                                    : "Failed to add token to set: %m");
        } else if (streq(key, "pipe-fd")) {
                // A descriptor read earlier is closed first, so that a repeated key does not leak
                // it.
                a->pipe_fd = safe_close(a->pipe_fd);
                a->pipe_fd = deserialize_fd(fds, value);
        } else
                log_unit_debug(u, "Unknown serialization key: %s", key);
        return 0;
}

UnitActiveState automount_active_state(Unit *u) {
        return state_to_active_state(AUTOMOUNT(u)->state);
}

const char *automount_sub_state_to_string(Unit *u) {
        return automount_state_to_string(AUTOMOUNT(u)->state);
}

// The automount is of use for as long as its mount unit is, so the decision is passed on to that
// unit. Without a mount unit there is nothing left to trigger.
bool automount_may_gc(Unit *u) {
        Unit *trigger = automount_triggered_unit(AUTOMOUNT(u));
        if (!trigger)
                return true;
        return UNIT_VTABLE(trigger)->may_gc(trigger);
}

// The result is cleared in every state, while the state moves only from failed to dead; a waiting
// or running unit stays as it is.
void automount_reset_failed(Unit *u) {
        Automount *a = AUTOMOUNT(u);
        if (a->state == AUTOMOUNT_FAILED)
                automount_set_state(a, AUTOMOUNT_DEAD);
        a->result = AUTOMOUNT_SUCCESS;
}

// Learns what became of the mount unit and answers the tokens gathered in automount_dispatch_io.
// Access tokens wait for the mount to appear, expire tokens for it to go away, so the same mount
// state can mean success for one set and failure for the other.
void automount_trigger_notify(Unit *u, Unit *other) {
        Automount *a = AUTOMOUNT(u);
        assert(other);

        if (a->state != AUTOMOUNT_WAITING && a->state != AUTOMOUNT_RUNNING)
                return;
        // The mount unit has been started too often and is refused further starts. Staying in
        // waiting would let each new access trigger another doomed attempt, so the automount is
        // taken down.
        if (other->start_limit_hit)
                return automount_enter_dead(a, AUTOMOUNT_FAILURE_MOUNT_START_LIMIT_HIT);
        // While a job is pending the mount's state is not final. Answering now could fail
        // processes whose mount is about to succeed.
        if (other->job)
                return;

        // The cast holds because the triggered unit comes from the ".mount" dependency added at
        // load, and because Unit is the first part of Mount.
        MountState s = reinterpret_cast<Mount *>(other)->state;
        if (s == MOUNT_MOUNTED || s == MOUNT_REMOUNTING) {
                (void) automount_send_ready(a, a->tokens, 0);
                if (int r = automount_start_expire(a); r < 0)
                        log_unit_warning_errno(u, r, "Failed to start expiration timer, ignoring: %m");
                automount_set_state(a, AUTOMOUNT_RUNNING);
        }

        // A mount that stayed or failed cannot be taken away; one that went is what the kernel asked for.
        if (IN_SET(s, MOUNT_MOUNTING, MOUNT_MOUNTING_DONE, MOUNT_MOUNTED, MOUNT_REMOUNTING, MOUNT_REMOUNTING_SIGTERM,
                   MOUNT_REMOUNTING_SIGKILL, MOUNT_UNMOUNTING_SIGTERM, MOUNT_UNMOUNTING_SIGKILL, MOUNT_FAILED))
                (void) automount_send_ready(a, a->expire_tokens, -ENODEV);
        if (s == MOUNT_DEAD)
                (void) automount_send_ready(a, a->expire_tokens, 0);

        // The real mount is gone or going, so processes waiting for it get ENODEV and the unit
        // returns to waiting, where the next access triggers a new start. After a completed
        // expiry, for example, the state is MOUNT_DEAD: expire tokens have just been answered with
        // 0, and this sets the unit back to waiting and turns the timer off.
        if (IN_SET(s, MOUNT_DEAD, MOUNT_UNMOUNTING, MOUNT_REMOUNTING_SIGTERM, MOUNT_REMOUNTING_SIGKILL,
                   MOUNT_UNMOUNTING_SIGTERM, MOUNT_UNMOUNTING_SIGKILL, MOUNT_FAILED)) {
                (void) automount_send_ready(a, a->tokens, -ENODEV);
                automount_set_state(a, AUTOMOUNT_WAITING);
        }
}

void automount_shutdown(Manager *m) {
        m->dev_autofs_fd = safe_close(m->dev_autofs_fd);
}

bool automount_supported(void) {
        // Negative means not checked yet. The answer is then kept for the life of the process, so
        // a device node that appears later goes unnoticed.
        static int supported = -1;
        if (supported < 0)
                supported = access("/dev/autofs", F_OK) >= 0;
        return supported;
}

// Exceeding the start limit puts the unit into the failed state right here, because
// automount_start will not be reached to record it. No mount is held at that point, so nothing
// needs unmounting.
int automount_test_startable(Unit *u) {
        if (int r = unit_test_start_limit(u); r < 0) {
                automount_enter_dead(AUTOMOUNT(u), AUTOMOUNT_FAILURE_START_LIMIT_HIT);
                return r;
        }
        return 1;
}

namespace {

// Filled by a lambda at compile time, as C++ has no array initialisers that name their index.
// Results not listed stay null and have no message of their own.
constexpr std::array<const char *, _JOB_RESULT_MAX> finished_start_job = [] {
        std::array<const char *, _JOB_RESULT_MAX> t{};
        t[JOB_DONE] = "Set up automount %s.";
        t[JOB_FAILED] = "Failed to set up automount %s.";
        return t;
}();
constexpr std::array<const char *, _JOB_RESULT_MAX> finished_stop_job = [] {
        std::array<const char *, _JOB_RESULT_MAX> t{};
        t[JOB_DONE] = "Unset automount %s.";
        t[JOB_FAILED] = "Failed to unset automount %s.";
        return t;
}();

} // namespace

// Connects the functions above to the generic unit code. The sections string is a NUL-separated
// list, and the literal's own terminating NUL supplies the empty entry that ends it, so the "\0"
// after "Install" must stay.
const UnitVTable automount_vtable = {
        .object_size = sizeof(Automount),
        .private_section = "Automount",
        .sections = "Unit\0"
                    "Automount\0"
                    "Install\0",
        .init = automount_init,
        .done = automount_done,
        .load = automount_load,
        .coldplug = automount_coldplug,
        .dump = automount_dump,
        .start = automount_start,
        .stop = automount_stop,
        .serialize = automount_serialize,
        .deserialize_item = automount_deserialize_item,
        .active_state = automount_active_state,
        .sub_state_to_string = automount_sub_state_to_string,
        .may_gc = automount_may_gc,
        .reset_failed = automount_reset_failed,
        .bus_set_property = bus_automount_set_property,
        .trigger_notify = automount_trigger_notify,
        .shutdown = automount_shutdown,
        .supported = automount_supported,
        .test_startable = automount_test_startable,
        .status_message_formats =
                {
                        .finished_start_job = finished_start_job.data(),
                        .finished_stop_job = finished_stop_job.data(),
                },
        .can_transient = true,
        .can_trigger = true,
        .can_fail = true,
        .exclude_from_switch_root_serialization = true,
};

// Swap units following the kernel's swap table: the open /proc/swaps and its source, the scan that
// creates a unit for every name of a listed swap area, the state changes that swapon and swapoff by
// anybody bring, and the units of one device node chained so that all but one follow.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/stat.h>

#include "alloc-util.h"
#include "device.h"
#include "escape.h"
#include "fd-util.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "log.h"
#include "manager.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"
#include "swap.h"
#include "unit-name.h"
#include "unit.h"
#include "units-internal.h"
#include "vexmora/vx-device.h"
#include "vexmora/vx-event.h"
#include "virt.h"

namespace {

// streq_ptr() also holds when both strings are null. swap_following() uses this to tell the unit
// named after the node itself from the units named after links to it.
bool what_is_devnode(const Swap *s) {
        return streq_ptr(s->what, s->devnode);
}

// Finds or creates the unit for one name of a listed area. what gives the unit its name,
// what_proc_swaps is the path as the kernel lists it. For a listed /dev/sda2, the link
// /dev/disk/by-label/swap gets a unit of its own, whose table_spec.what is still /dev/sda2. With
// set_flags false the two scan marks stay as they are.
int swap_setup_unit(Manager *m, const char *what, const char *what_proc_swaps, int priority, bool set_flags) {
        OwnedStr name;
        if (int r = unit_name_from_path(what, ".swap", name.put()); r < 0)
                return log_error_errno(r, "Failed to generate unit name from path: %m");

        Unit *u = manager_get_unit(m, name.get());
        OwnedUnit created; // dropped again where it cannot be set up
        Swap *s;
        if (u) {
                s = SWAP(u);
                // One record holds one table entry, so a second listed path that leads to the same
                // unit name is refused while the first is still in the table.
                if (s->from_table && s->table_spec.what && !path_equal(s->table_spec.what, what_proc_swaps))
                        return log_error_errno(SYNTHETIC_ERRNO(EEXIST),
                                               "Swap appeared twice with different device paths %s and %s, refusing.",
                                               s->table_spec.what, what_proc_swaps);
        } else {
                if (int r = unit_new_for_name(m, sizeof(Swap), name.get(), created.put()); r < 0)
                        return log_warning_errno(r, "Failed to load swap unit '%s': %m", name.get());
                u = created.get();
                s = SWAP(u);
                s->what = strdup(what);
                if (!s->what)
                        return log_oom();
                // Loading is only queued. By the time swap_load() runs, from_table is set below,
                // and a unit file is then not required.
                unit_add_to_load_queue(u);
        }

        // A path kept from an earlier scan is not copied again. Nothing after this step can fail,
        // which is why a new unit is handed over to the manager only then.
        if (!s->table_spec.what) {
                s->table_spec.what = strdup(what_proc_swaps);
                if (!s->table_spec.what)
                        return log_oom();
        }
        (void) created.release();
        // A unit referenced without a file of its own has what it needs now that the kernel lists it.
        if (IN_SET(u->load_state, UNIT_NOT_FOUND, UNIT_BAD_SETTING, UNIT_ERROR)) {
                u->load_state = UNIT_LOADED;
                u->load_error = 0;
        }
        if (set_flags) {
                s->is_active = true;
                // Has to come before from_table is set, because the old value tells whether the
                // area is new to this unit. On the first scan after a swapon it is false and
                // just_activated becomes true; on the next scan it is true and just_activated
                // becomes false.
                s->just_activated = !s->from_table;
        }
        s->from_table = true;
        // Each scan takes over the kernel's priority, which swap_get_priority() then prefers to
        // the configured one.
        s->table_spec.priority = priority;
        s->table_spec.priority_set = true;
        unit_add_to_dbus_queue(u);
        return 0;
}

// Gives a listed area one unit for the path in the table, one for the device node and one for each
// usable link. Only a failure for the listed path ends the work; a failure for one of the other
// names leaves the rest in place.
void swap_process_new(Manager *m, const char *device, int priority, bool set_flags) {
        if (swap_setup_unit(m, device, device, priority, set_flags) < 0)
                return;

        struct stat st;
        // A swap file, or a path that cannot be examined, has no node or links to look up, so the
        // unit made above stays the only one.
        if (stat(device, &st) < 0 || !S_ISBLK(st.st_mode))
                return;
        OwnedDevice d;
        if (int r = vx_device_new_from_stat_rdev(d.put(), &st); r < 0) {
                log_full_errno(r == -ENOENT ? LOG_DEBUG : LOG_WARNING, r, "Failed to allocate device for swap %s: %m",
                               device);
                return;
        }

        // The same area under each of its names.
        const char *dn;
        if (vx_device_get_devname(d.get(), &dn) >= 0 && !streq(dn, device))
                (void) swap_setup_unit(m, dn, device, priority, set_flags);

        for (const char *link = vx_device_get_devlink_first(d.get()); link;
             link = vx_device_get_devlink_next(d.get())) {
                // The listed path has its unit already, and links below /dev/block/ get none.
                if (path_equal(link, device) || path_startswith(link, "/dev/block/"))
                        continue;
                struct stat lst;
                // A link that leads to another device, or to something that is no block device, is
                // passed over. A link on which stat() fails still gets its unit, since nothing
                // shows that it leads elsewhere.
                if (stat(link, &lst) >= 0 && (!S_ISBLK(lst.st_mode) || lst.st_rdev != st.st_rdev))
                        continue;
                (void) swap_setup_unit(m, link, device, priority, set_flags);
        }
}

// For a scan that broke off. Marks set by the lines read before the error would otherwise survive
// into the next scan and make an area look listed that is no longer in the table.
void reset_scan_bits(Manager *m) {
        m->units_per_type[UNIT_SWAP].for_each([](Unit *u) {
                Swap *s = SWAP(u);
                s->is_active = false;
                s->just_activated = false;
        });
}

int swap_dispatch_io_checked(Manager *m, uint32_t revents) {
        // The kernel reports a change of the swap table as EPOLLPRI on the open file, which is
        // also the event swap_enumerate() asks for.
        assert(revents & EPOLLPRI);
        (void) revents;
        return swap_process_proc_swaps(m);
}

} // namespace

// Reads the table and refreshes the units' records without changing a unit's state. A rescan
// passes set_flags as true and compares the marks afterwards; the enumeration passes false,
// because swap_coldplug() works out the state from from_table alone.
int swap_load_proc_swaps(Manager *m, bool set_flags) {
        assert(m);
        FILE *f = m->proc_swaps;
        if (!f)
                return 0;
        // The file stays open for the event source, so each reading has to start again at the top.
        rewind(f);

        // Line by line: a malformed line is skipped whole, and the next one is read as it stands.
        char *line = nullptr;
        size_t n = 0;
        // Refers to the pointer instead of copying it, because getline() may move the buffer when
        // a longer line comes.
        struct LineFree {
                char *&p;
                ~LineFree() { free(p); }
        } line_free{line};
        // The first line holds the column titles. A table that ends before it or right after it
        // lists no swap.
        if (getline(&line, &n, f) < 0)
                return 0;
        for (unsigned i = 1;; i++) {
                if (getline(&line, &n, f) < 0)
                        break;
                OwnedStr dev;
                int prio = 0;
                // Fields with a star are read but not counted, so a complete line gives 2: from
                // "/dev/sda2 partition 1048572 0 -2" come the path and -2.
                if (sscanf(line, "%ms %*s %*s %*s %i", dev.put(), &prio) != 2) {
                        log_warning("Failed to parse /proc/swaps:%u, skipping.", i);
                        continue;
                }
                OwnedStr d;
                // The kernel writes blanks within a path as octal escapes, which keeps the path
                // one field for the scan above. Here /var/swap\040file becomes "/var/swap file"
                // again.
                if (ssize_t k = cunescape_length_with_prefix(dev.get(), strlen(dev.get()), nullptr, CUNESCAPE_KEEP_BAD,
                                                             d.put());
                    k < 0)
                        return log_error_errno(k, "Failed to unescape device path: %m");
                // Marks the node as found through swap; swap_process_proc_swaps() takes the mark
                // back once the unit is no longer listed.
                device_found_node(m, d.get(), DEVICE_FOUND_SWAP, DEVICE_FOUND_SWAP);
                swap_process_new(m, d.get(), prio, set_flags);
        }
        return 0;
}

// Brings the unit states in line with the table, on a table event and from swap_sigchld_event().
// The scan only leaves marks, and the loop below acts on them and wipes them. Returns 1 after a
// full pass and 0 when the scan failed, in which case no state is touched.
int swap_process_proc_swaps(Manager *m) {
        assert(m);
        if (swap_load_proc_swaps(m, /* set_flags= */ true) < 0) {
                reset_scan_bits(m);
                return 0;
        }
        // New units get their files and dependencies before their states change.
        manager_dispatch_load_queue(m);

        m->units_per_type[UNIT_SWAP].for_each([&](Unit *u) {
                Swap *s = SWAP(u);
                if (!s->is_active) {
                        // The table record is dropped before the state changes, so that whatever
                        // the change sets off already sees the unit as not listed.
                        if (s->from_table) {
                                free_and_clear(s->table_spec.what);
                                s->from_table = false;
                        }
                        // In a state such as SWAP_DEACTIVATING the exit of the control process
                        // decides what follows. Setting the same state again only repeats the
                        // notification and wakes waiting jobs of the same device.
                        if (s->state == SWAP_ACTIVE)
                                // Somebody else ran swapoff.
                                swap_enter_dead(s, SWAP_SUCCESS);
                        else
                                swap_set_state(s, s->state);
                        if (s->what)
                                device_found_node(m, s->what, DEVICE_NOT_FOUND, DEVICE_FOUND_SWAP);
                } else if (s->just_activated) {
                        // When the area shows up while our own swapon is still running,
                        // SWAP_ACTIVATING turns into SWAP_ACTIVATING_DONE, and the exit of swapon
                        // completes the step to SWAP_ACTIVE.
                        if (IN_SET(s->state, SWAP_DEAD, SWAP_FAILED)) {
                                // Somebody else ran swapon.
                                (void) unit_acquire_invocation_id(u);
                                // An old failure has to go first, since swap_enter_active() never
                                // overwrites a failure that is already recorded.
                                swap_cycle_clear(s);
                                swap_enter_active(s, SWAP_SUCCESS);
                        } else if (s->state == SWAP_ACTIVATING)
                                swap_set_state(s, SWAP_ACTIVATING_DONE);
                        else
                                swap_set_state(s, s->state);
                }
                // The next scan only ever sets is_active, so it depends on finding it false here.
                s->is_active = false;
                s->just_activated = false;
        });
        return 1;
}

int swap_dispatch_io(vx_event_source *source, int fd, uint32_t revents, void *userdata) {
        (void) source;
        (void) fd;
        auto *m = static_cast<Manager *>(userdata);
        assert(m);
        return swap_dispatch_io_checked(m, revents);
}

void swap_shutdown(Manager *m) {
        assert(m);
        // The source watches the descriptor of the file, so it goes before the file is closed.
        // swap_enumerate() also calls this after a setup that got only halfway, hence the check
        // for an open file.
        m->swap_event_source = vx_event_source_disable_unref(m->swap_event_source);
        if (m->proc_swaps) {
                fclose(m->proc_swaps);
                m->proc_swaps = nullptr;
        }
        m->swaps_by_devnode = hashmap_free(m->swaps_by_devnode);
}

void swap_enumerate(Manager *m) {
        assert(m);
        // A repeated enumeration keeps the open file and its watch and just reads the table again.
        if (!m->proc_swaps) {
                m->proc_swaps = fopen("/proc/swaps", "re");
                if (!m->proc_swaps) {
                        if (errno == ENOENT)
                                log_debug_errno(errno, "Not swap enabled, skipping enumeration.");
                        else
                                log_warning_errno(errno, "Failed to open /proc/swaps, ignoring: %m");
                        return;
                }
                int r = vx_event_add_io(m->event_loop, &m->swap_event_source, fileno(m->proc_swaps), EPOLLPRI,
                                        swap_dispatch_io, m);
                if (r < 0) {
                        log_error_errno(r, "Failed to watch /proc/swaps: %m");
                        return swap_shutdown(m);
                }
                if (r = vx_event_source_set_priority(m->swap_event_source, -11); r < 0) {
                        log_error_errno(r, "Failed to change /proc/swaps priority: %m");
                        return swap_shutdown(m);
                }
                (void) vx_event_source_set_description(m->swap_event_source, "swap-proc");
        }
        if (swap_load_proc_swaps(m, /* set_flags= */ false) < 0)
                swap_shutdown(m);
}

// The answer is worked out once and kept for the life of the process. An error from
// detect_container() is negative and counts as no container.
bool swap_supported(void) {
        static int supported = -1;
        if (supported < 0)
                supported = access("/proc/swaps", F_OK) >= 0 && detect_container() <= 0;
        return supported;
}

// Moves a unit from the list of its old device node to that of devnode; null only takes it out.
// The map holds the head of each list. devnode must not be the unit's own string, because that one
// is freed before the copy is made.
int swap_set_devnode(Swap *s, const char *devnode) {
        Manager *m = s->meta.manager;
        // Leaving a list never makes the map: a unit freed after the shutdown finds none.
        if (devnode)
                if (int r = hashmap_ensure_allocated(&m->swaps_by_devnode, &path_hash_ops); r < 0)
                        return r;

        if (s->devnode) {
                Swap *head = static_cast<Swap *>(hashmap_get(m->swaps_by_devnode, s->devnode));
                Swap *next = s->same_devnode_next;
                if (s->same_devnode_prev)
                        s->same_devnode_prev->same_devnode_next = next;
                if (next)
                        next->same_devnode_prev = s->same_devnode_prev;
                // Take a list of A and B with A as head. Taking out A puts B under the key, taking
                // out B leaves A there, and taking out the last unit removes the entry.
                if (head == s || !head)
                        head = next;
                s->same_devnode_next = s->same_devnode_prev = nullptr;
                // The key is the head's own string: the map never keeps a freed one.
                if (m->swaps_by_devnode && head)
                        (void) hashmap_replace(m->swaps_by_devnode, head->devnode, head);
                else if (m->swaps_by_devnode)
                        (void) hashmap_remove(m->swaps_by_devnode, s->devnode);
                free_and_clear(s->devnode);
        }
        if (!devnode)
                return 0;

        s->devnode = strdup(devnode);
        if (!s->devnode)
                return -ENOMEM;
        // The newcomer goes in front, so the entry has to change to its record and its string.
        Swap *head = static_cast<Swap *>(hashmap_get(m->swaps_by_devnode, s->devnode));
        s->same_devnode_next = head;
        if (head)
                head->same_devnode_prev = s;
        int r = hashmap_replace(m->swaps_by_devnode, s->devnode, s);
        return r < 0 ? r : 0;
}

// Puts units that exist already on the list of the new device, under the node's name and under its
// links. No unit is created here.
int swap_process_device_new(Manager *m, vx_device *dev) {
        assert(m);
        assert(dev);
        const char *dn;
        if (vx_device_get_devname(dev, &dn) < 0)
                return 0;
        OwnedStr name;
        if (int r = unit_name_from_path(dn, ".swap", name.put()); r < 0) {
                log_debug_errno(r, "Cannot convert device name '%s' to unit name, ignoring: %m", dn);
                return 0;
        }
        int result = 0;
        if (Unit *u = manager_get_unit(m, name.get()))
                result = swap_set_devnode(SWAP(u), dn);

        // A link that cannot become a unit name is skipped. When a unit cannot be moved, the error
        // is kept for the return value and the remaining links still get their turn.
        for (const char *link = vx_device_get_devlink_first(dev); link; link = vx_device_get_devlink_next(dev)) {
                OwnedStr n;
                int r = unit_name_from_path(link, ".swap", n.put());
                if (r == -EINVAL)
                        continue;
                if (r < 0)
                        return r;
                if (Unit *u = manager_get_unit(m, n.get()))
                        if (int k = swap_set_devnode(SWAP(u), dn); k < 0)
                                result = k;
        }
        return result;
}

int swap_process_device_remove(Manager *m, vx_device *dev) {
        assert(m);
        assert(dev);
        const char *dn;
        if (vx_device_get_devname(dev, &dn) < 0)
                return 0;
        int result = 0;
        // Each round takes out the head, and the next unit takes its place in the map until the
        // list is empty. An error has to end the loop, as the same head could come back without
        // end.
        while (Swap *s = static_cast<Swap *>(hashmap_get(m->swaps_by_devnode, dn)))
                if (int r = swap_set_devnode(s, nullptr); r < 0) {
                        result = r;
                        break;
                }
        return result;
}

// Picks the unit that stands for the device. A unit with its own file follows nobody; otherwise a
// unit with a file is preferred, then the one named after the node, then the head of the list.
// Without files, the unit for /dev/sda2 stands alone and the unit for /dev/disk/by-label/swap
// follows it.
Unit *swap_following(Unit *u) {
        Swap *s = SWAP(u);
        if (s->from_file)
                return nullptr;
        Swap *head = swap_devnode_list_head(s);
        for (Swap *o = head; o; o = o->same_devnode_next)
                if (o != s && o->from_file)
                        return &o->meta;
        if (what_is_devnode(s))
                return nullptr;
        for (Swap *o = s->same_devnode_next; o; o = o->same_devnode_next)
                if (what_is_devnode(o))
                        return &o->meta;
        for (Swap *o = s->same_devnode_prev; o; o = o->same_devnode_prev)
                if (what_is_devnode(o))
                        return &o->meta;
        return head == s ? nullptr : &head->meta;
}

// Returns 1 and a set of the other units on the device, which the caller then owns, or 0 and null
// when the unit is alone. On failure *ret is left untouched.
int swap_following_set(Unit *u, Set **ret) {
        Swap *s = SWAP(u);
        assert(ret);
        if (!s->same_devnode_next && !s->same_devnode_prev) {
                *ret = nullptr;
                return 0;
        }
        OwnedSet set{set_new(nullptr)};
        if (!set)
                return -ENOMEM;
        for (Swap *o = swap_devnode_list_head(s); o; o = o->same_devnode_next)
                if (o != s && set_put(set.get(), o) < 0)
                        return -ENOMEM;
        *ret = set.release();
        return 1;
}

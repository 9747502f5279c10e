// Controller masks, invalidation, the realize queue and the realization of one unit's cgroup.
#include "cgroup.h"

#include <errno.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "bpf-firewall.h"
#include "cgroup-internal.h"
#include "cgroup-setup.h"
#include "errno-util.h"
#include "exec-context.h"
#include "log.h"
#include "manager.h"
#include "memory-util.h"
#include "nulstr-util.h"
#include "special.h"
#include "string-util.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "unit-queue.h"
#include "unit.h"
#include "vexmora/vx-id128.h"

namespace {

// Controllers that are handled in pairs: CPU with CPUACCT, IO with BLKIO. Wanting or invalidating
// one half brings in the other, so the two halves do not drift apart in the masks computed below.
constexpr CGroupMask CGROUP_MASK_CPU_JOINED = CGroupMask(CGROUP_MASK_CPU | CGROUP_MASK_CPUACCT);
constexpr CGroupMask CGROUP_MASK_IO_JOINED = CGroupMask(CGROUP_MASK_IO | CGROUP_MASK_BLKIO);

// Completes a pair of which at least one half is set and passes other bits through: CPUACCT alone
// becomes CPU|CPUACCT, MEMORY stays MEMORY. Applying it twice changes nothing more.
CGroupMask widen(CGroupMask m) {
        if (m & CGROUP_MASK_CPU_JOINED)
                m |= CGROUP_MASK_CPU_JOINED;
        if (m & CGROUP_MASK_IO_JOINED)
                m |= CGROUP_MASK_IO_JOINED;
        return m;
}

// Tells whether a CPU or memory-node list was configured at all. It looks at the allocation and
// not at the bits in it.
bool cpu_set_has(const CPUSet &s) {
        return s.set && s.allocated > 0;
}

// Translates a unit's settings into the controllers they need. UINT64_MAX and USEC_INFINITY mean
// unset. Startup values count whatever state the manager is in, so leaving startup changes
// attribute values but not the set of controllers. The result is not yet limited to what the
// system supports; unit_get_target_mask() does that.
CGroupMask cgroup_context_get_mask(Unit *u, const CGroupContext *c) {
        unsigned mask = 0;
        // Accounting alone does not ask for a fixed bit: get_cpu_accounting_mask() decides what it
        // needs. An explicit weight, share or quota below does require the CPU controller.
        if (c->cpu_accounting)
                mask |= get_cpu_accounting_mask();
        if (c->cpu_weight != UINT64_MAX || c->startup_cpu_weight != UINT64_MAX || c->cpu_shares != UINT64_MAX ||
            c->startup_cpu_shares != UINT64_MAX || c->cpu_quota_per_sec_usec != USEC_INFINITY)
                mask |= CGROUP_MASK_CPU;
        if (cpu_set_has(c->cpuset_cpus) || cpu_set_has(c->startup_cpuset_cpus) || cpu_set_has(c->cpuset_mems) ||
            cpu_set_has(c->startup_cpuset_mems))
                mask |= CGROUP_MASK_CPUSET;
        if (c->io_accounting || c->io_weight != UINT64_MAX || c->startup_io_weight != UINT64_MAX ||
            c->io_device_weights || c->io_device_latencies || c->io_device_limits || c->blockio_accounting ||
            c->blockio_weight != UINT64_MAX || c->startup_blockio_weight != UINT64_MAX || c->blockio_device_weights ||
            c->blockio_device_bandwidths)
                mask |= CGROUP_MASK_IO | CGROUP_MASK_BLKIO;
        if (c->memory_accounting || c->memory_limit != UINT64_MAX || unit_has_unified_memory_config(u, c))
                mask |= CGROUP_MASK_MEMORY;
        // Asks for the device controller and its BPF counterpart together. The filter by supported
        // controllers later drops what this system lacks.
        if (c->device_allow || c->device_policy != CGROUP_DEVICE_POLICY_AUTO)
                mask |= CGROUP_MASK_DEVICES | CGROUP_MASK_BPF_DEVICES;
        if (c->tasks_accounting || cgroup_tasks_max_isset(&c->tasks_max))
                mask |= CGROUP_MASK_PIDS;
        return widen(CGroupMask(mask));
}

// The BPF features the unit needs. Address lists act downwards: one set on a slice makes each unit
// below it need the firewall too. Accounting, IP filters and the other BPF settings count just for
// the unit that has them.
CGroupMask unit_get_bpf_mask(Unit *u, const CGroupContext *c) {
        unsigned mask = 0;
        bool firewall = c->ip_accounting || !set_isempty(c->ip_address_allow) || !set_isempty(c->ip_address_deny) ||
                        c->ip_filters_ingress || c->ip_filters_egress;
        // Climbs the slices until one has an address list. For a service without lists in a slice
        // whose parent denies some addresses, the second step finds that list and sets the
        // firewall bit.
        for (Unit *p = unit_slice(u); !firewall && p; p = unit_slice(p)) {
                const CGroupContext *pc = unit_get_cgroup_context(p);
                if (!pc)
                        break;
                firewall = !set_isempty(pc->ip_address_allow) || !set_isempty(pc->ip_address_deny);
        }
        if (firewall)
                mask |= CGROUP_MASK_BPF_FIREWALL;
        if (c->bpf_foreign_programs)
                mask |= CGROUP_MASK_BPF_FOREIGN;
        if (c->socket_bind_allow || c->socket_bind_deny)
                mask |= CGROUP_MASK_BPF_SOCKET_BIND;
        if (!set_isempty(c->restrict_network_interfaces))
                mask |= CGROUP_MASK_BPF_RESTRICT_NETWORK_INTERFACES;
        return CGroupMask(mask);
}

// Controllers wanted by the target that are not yet realized, or to be enabled that are not enabled.
bool unit_has_mask_enables_realized(Unit *u, CGroupMask target, CGroupMask enable) {
        // True when nothing is missing; surplus controllers do not matter. With CPU and MEMORY
        // realized and just CPU wanted, the answer is yes. The v1 bits are compared with the
        // realized mask and the v2 bits with the enabled mask, which is what children may use. A
        // unit not yet realized gives false.
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        return crt && crt->cgroup_realized && (target & CGROUP_MASK_V1 & ~crt->cgroup_realized_mask) == 0 &&
               (enable & CGROUP_MASK_V2 & ~crt->cgroup_enabled_mask) == 0;
}

// Nothing is both present and no longer wanted: a member whose needs shrank must give its controllers
// up too, or its parent can never disable them.
bool unit_has_mask_disables_realized(Unit *u, CGroupMask target, CGroupMask enable) {
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        // The mirror image: surplus counts, missing controllers do not. A unit that is not
        // realized holds nothing it could give up, so the answer is true.
        return !crt || !crt->cgroup_realized ||
               ((crt->cgroup_realized_mask & CGROUP_MASK_V1 & ~target) == 0 &&
                (crt->cgroup_enabled_mask & CGROUP_MASK_V2 & ~enable) == 0);
}

// A cgroup made just now has no attributes yet: removing any would only be refused.
void cgroup_xattr_apply(Unit *u, bool fresh) {
        Manager *m = u->manager;
        CGroupContext *c = unit_get_cgroup_context(u);
        if (!c)
                return;
        // Each attribute below is either set or removed on every pass, so one left by an earlier
        // configuration does not outlive the setting behind it.
        bool delegate = unit_cgroup_delegate(u);
        auto remove = [&](const char *name) {
                if (!fresh)
                        unit_remove_xattr_graceful(u, name);
        };

        // At most one of the two marks may remain. Switching from omit to avoid sets the avoid
        // mark and then removes the stale omit mark; with neither preference both are removed.
        if (c->moom_preference == MANAGED_OOM_PREFERENCE_OMIT)
                unit_set_xattr_graceful(u, "user.memwardd_omit", "1", 1);
        if (c->moom_preference == MANAGED_OOM_PREFERENCE_AVOID)
                unit_set_xattr_graceful(u, "user.memwardd_avoid", "1", 1);
        if (c->moom_preference != MANAGED_OOM_PREFERENCE_AVOID)
                remove("user.memwardd_avoid");
        if (c->moom_preference != MANAGED_OOM_PREFERENCE_OMIT)
                remove("user.memwardd_omit");

        // Units that run no processes of their own have no exec context, and nothing is touched
        // for them here.
        if (ExecContext *ec = unit_get_exec_context(u)) {
                Set *allowed = ec->log_filter_allowed_patterns, *denied = ec->log_filter_denied_patterns;
                if (set_isempty(allowed) && set_isempty(denied))
                        remove("user.scrivend_log_filter_patterns");
                else {
                        OwnedStr a, d;
                        size_t an = 0, dn = 0;
                        // If either list cannot be built, the attribute is left as it was rather
                        // than replaced by half a filter.
                        if (int r = set_make_nulstr(allowed, a.put(), &an); r < 0)
                                log_debug_errno(r, "Failed to make nulstr from set: %m");
                        else if (r = set_make_nulstr(denied, d.put(), &dn); r < 0)
                                log_debug_errno(r, "Failed to make nulstr from set: %m");
                        else {
                                // Each list's size counts the NUL after its last entry; the value has none.
                                an = an > 0 ? an - 1 : 0;
                                dn = dn > 0 ? dn - 1 : 0;
                                // Allowed patterns, one separator byte, denied patterns. With
                                // "foo" allowed and "ab" denied the list sizes are 4 and 3,
                                // trimmed to 3 and 2, so n is 6. Within a list the entries stay
                                // separated by NUL.
                                size_t n = an + 1 + dn;
                                OwnedStr buf{static_cast<char *>(malloc(n))};
                                if (!buf)
                                        log_debug("Out of memory.");
                                else {
                                        memcpy_safe(buf.get(), a.get(), an);
                                        // The byte 0xff does not occur in valid UTF-8, so it can
                                        // be told apart from pattern text. It is written even when
                                        // one list is empty: a value that starts with it has no
                                        // allowed patterns.
                                        buf.get()[an] = '\xff';
                                        memcpy_safe(buf.get() + an + 1, d.get(), dn);
                                        unit_set_xattr_graceful(u, "user.scrivend_log_filter_patterns", buf.get(), n);
                                }
                        }
                }
        }

        // Needs both delegation and the setting; losing either one takes the attribute away.
        if (delegate && c->coredump_receive)
                unit_set_xattr_graceful(u, "user.coredump_receive", "1", 1);
        else
                remove("user.coredump_receive");

        // A user manager stops here. On Linux, trusted.* attributes need CAP_SYS_ADMIN, and the
        // marks below are kept by the system manager.
        if (!MANAGER_IS_SYSTEM(m))
                return;

        if (!vx_id128_is_null(u->invocation_id)) {
                // A 128-bit ID is 32 hexadecimal digits. The buffer also has room for the
                // terminating NUL, which is left out of the attribute by passing 32 as the size.
                char s[VX_ID128_STRING_MAX];
                vx_id128_to_string(u->invocation_id, s);
                // Stored under two names: trusted.* is visible just to privileged readers, while
                // user.* can be read by ordinary processes.
                unit_set_xattr_graceful(u, "trusted.invocation_id", s, 32);
                unit_set_xattr_graceful(u, "user.invocation_id", s, 32);
        } else {
                remove("trusted.invocation_id");
                remove("user.invocation_id");
        }

        if (delegate) {
                unit_set_xattr_graceful(u, "trusted.delegate", "1", 1);
                unit_set_xattr_graceful(u, "user.delegate", "1", 1);
        } else {
                remove("trusted.delegate");
                remove("user.delegate");
        }

        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return;
        // Calls cg_set_xattr() directly because the graceful helper hides the error needed here.
        // The trusted name is tried when user.* attributes are not supported; another error, such
        // as a denied access, is logged with no second try.
        if (u->survive_final_kill_signal) {
                int r = cg_set_xattr(crt->cgroup_path, "user.survive_final_kill_signal", "1", 1, 0);
                if (r < 0 && ERRNO_IS_NOT_SUPPORTED(r))
                        r = cg_set_xattr(crt->cgroup_path, "trusted.survive_final_kill_signal", "1", 1, 0);
                if (r < 0)
                        log_debug_errno(r,
                                        "Failed to set 'survive_final_kill_signal' xattr on control group %s, "
                                        "ignoring: %m",
                                        empty_to_root(crt->cgroup_path));
        } else {
                // Either name may have been used earlier, depending on support, so both are
                // cleared.
                remove("user.survive_final_kill_signal");
                remove("trusted.survive_final_kill_signal");
        }
}

// Tells whether the slice's last full walk still counts. It does while the manager's generation
// and its set of supported controllers are the ones noted then, since both feed the masks. A slice
// without a runtime has nowhere to note this and gets a full walk each time.
bool family_walked_in_full(const CGroupRuntime *crt, const Manager *m) {
        return crt && crt->family_generation == m->cgroup_masks_generation &&
               crt->family_supported == m->cgroup_supported;
}

// The unit's realized masks changed: the next family walk of its slice looks at it again.
void family_recheck_later(Unit *u) {
        // The set belongs to the slice, not to the unit itself: the slice is the one that later
        // looks through its members.
        Unit *slice = unit_slice(u);
        CGroupRuntime *crt = slice ? unit_get_cgroup_runtime(slice) : nullptr;
        if (!family_walked_in_full(crt, u->manager))
                return; // that walk goes over every member anyway
        // If the unit cannot be remembered, the stamp is dropped instead, so the next walk covers
        // all members and does not miss this one.
        if (set_ensure_put(&crt->family_recheck, &trivial_hash_ops, u) < 0)
                crt->family_generation = 0;
}

// Whether the member needs queueing: realized, active and out of date. A realized member that is not
// up to date, or whose state was not looked at, is kept for the next walk's look.
bool family_member_out_of_date(Unit *member, bool *keep) {
        // Gives two answers. Not realized: neither queue nor keep. Realized but inactive: keep
        // without queueing. Active and out of date: both. Active and up to date: neither.
        CGroupRuntime *crt = unit_get_cgroup_runtime(member);
        if (!crt || !crt->cgroup_realized) {
                *keep = false;
                return false;
        }
        *keep = true;
        // The masks of an inactive member are not compared, so it stays on the list to be looked
        // at once it is active again.
        if (inactive_or_failed(unit_active_state(member)))
                return false;
        *keep = !unit_has_mask_realized(member, unit_get_target_mask(member), unit_get_enable_mask(member));
        return *keep;
}

// Clears the members mask (the children likely changed) and queues every out-of-date member.
void family_walk_all(Unit *slice, CGroupRuntime *crt) {
        Manager *m = slice->manager;
        if (crt) {
                // Has to come before the loop. A member's target mask includes the slice's members
                // mask, so the first comparison computes that anew from the present children and
                // the others reuse it. A stale cache would make members look up to date.
                crt->cgroup_members_mask_valid = false;
                set_clear(crt->family_recheck);
        }
        // Turns false when a member that must be kept could not be stored. The stamp is then 0 and
        // the short walk is not relied on next time.
        bool complete = true;
        unit_foreach_dependency_plain(slice, UNIT_ATOM_SLICE_OF, [&](Unit *member) {
                bool keep;
                if (family_member_out_of_date(member, &keep))
                        unit_add_to_cgroup_realize_queue(member);
                if (keep && crt && set_ensure_put(&crt->family_recheck, &trivial_hash_ops, member) < 0)
                        complete = false;
                return true;
        });
        if (crt) {
                // Stamped after the loop, when the recheck list is filled; the two together are
                // what family_walk_kept() depends on.
                crt->family_generation = complete ? m->cgroup_masks_generation : 0;
                crt->family_supported = m->cgroup_supported;
        }
}

// Nothing that feeds the masks changed since the last full walk: its members mask holds, and only the
// members kept then or realized since can be out of date. False when memory ran out before it could look:
// the caller walks all members instead.
bool family_walk_kept(CGroupRuntime *crt) {
        size_t n = set_size(crt->family_recheck);
        if (n == 0)
                return true;
        // Works on a copy, because the loop below removes entries from the set it would otherwise
        // be iterating over.
        Owned<Unit *, free> kept{malloc_array<Unit *>(n)};
        if (!kept)
                return false;
        size_t k = 0;
        for (Unit *member : set_items<Unit *>(crt->family_recheck))
                kept.get()[k++] = member;
        for (size_t i = 0; i < k; i++) {
                Unit *member = kept.get()[i];
                bool keep;
                if (family_member_out_of_date(member, &keep))
                        unit_add_to_cgroup_realize_queue(member);
                // Members that are up to date or no longer realized drop out.
                // family_recheck_later() puts one back as soon as its masks change.
                if (!keep)
                        set_remove(crt->family_recheck, member);
        }
        return true;
}

// Makes the cgroup match the masks it is given: picks the path, creates the cgroup, enables
// controllers for children, records the result, sorts out v1 hierarchies and then writes settings
// and attributes. Callers must have prepared the ancestors first. Failure to pick the path or
// create the cgroup is returned; later steps log a warning and go on.
int unit_update_cgroup(Unit *u, CGroupMask target, CGroupMask enable, ManagerState state) {
        Manager *m = u->manager;
        if (!unit_get_cgroup_context(u))
                return 0;
        // Refused before anything is touched, so the masks and the cgroup of a frozen unit stay as
        // they are.
        if (u->freezer_state != FREEZER_RUNNING)
                return log_unit_error_errno(u, -EBUSY, "Cannot realize cgroup for frozen unit.");

        if (int r = unit_pick_cgroup_path(u); r < 0)
                return r;
        // Read after the path was picked; from then on both runtime and path are taken to exist.
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        assert(crt);
        const char *path = crt->cgroup_path;

        // Positive when something was created just now, 0 when it all existed, negative on error.
        // The difference matters twice below: for enabling controllers and for removing old
        // attributes.
        int created = cg_create_everywhere(m->cgroup_supported, target, path);
        if (created < 0)
                return log_unit_error_errno(u, created, "Failed to create cgroup %s: %m", empty_to_root(path));

        if (cg_unified_controller(VEXMORA_CGROUP_CONTROLLER) > 0) {
                OwnedStr fs;
                // Starts at 0, so a failed lookup records an unknown ID and does not keep that of
                // an earlier cgroup.
                uint64_t id = 0;
                if (int r = cg_get_path(VEXMORA_CGROUP_CONTROLLER, path, nullptr, fs.put()); r < 0)
                        log_unit_warning_errno(u, r, "Failed to get full cgroup path on cgroup %s, ignoring: %m",
                                               empty_to_root(path));
                else if (r = cg_path_get_cgroupid(fs.get(), &id); r < 0)
                        log_unit_full_errno(u, ERRNO_IS_NOT_SUPPORTED(r) ? LOG_DEBUG : LOG_WARNING, r,
                                            "Failed to get cgroup ID of cgroup %s, ignoring: %m", fs.get());
                crt->cgroup_id = id;
        }
        (void) unit_watch_cgroup(u);
        (void) unit_watch_cgroup_memory(u);

        CGroupMask migrate_mask{};
        // A delegated cgroup that already existed and was realized is left out: whoever it was
        // delegated to manages the controllers below it, and setting them again would override
        // those choices. Its migrate mask stays empty as well.
        if (created > 0 || !crt->cgroup_realized || !unit_cgroup_delegate(u)) {
                CGroupMask result{};
                if (int r = cg_enable_everywhere(m->cgroup_supported, enable, path, &result); r < 0)
                        log_unit_warning_errno(u, r, "Failed to enable/disable controllers on cgroup %s, ignoring: %m",
                                               empty_to_root(path));
                // Keeps what the call reported back, not what was asked for, so a controller that
                // could not be enabled still shows up as missing in the next comparison.
                crt->cgroup_enabled_mask = result;
                // The controllers that change in either direction: CPU realized and CPU|MEMORY
                // wanted gives MEMORY. It must be computed before the realized mask is overwritten
                // below.
                migrate_mask = CGroupMask(crt->cgroup_realized_mask ^ target);
        }

        crt->cgroup_realized = true;
        crt->cgroup_realized_mask = target;
        // Comes after both masks are stored, because the slice's next walk compares exactly these.
        family_recheck_later(u);

        // Just for systems with v1 hierarchies. A negative answer, where the layout could not be
        // determined, skips this as well.
        if (cg_all_unified() == 0) {
                if (int r = cg_migrate_v1_controllers(m->cgroup_supported, migrate_mask, path, migrate_callback, u);
                    r < 0)
                        log_unit_warning_errno(u, r, "Failed to migrate controller cgroups from %s, ignoring: %m",
                                               empty_to_root(path));
                bool is_root_slice = unit_has_name(u, SPECIAL_ROOT_SLICE);
                // Follows the migration on purpose: the kernel does not remove a cgroup that still
                // has processes in it. The inverted mask selects the controllers the unit does not
                // need.
                if (int r = cg_trim_v1_controllers(m->cgroup_supported, CGroupMask(~target), path, !is_root_slice);
                    r < 0)
                        log_unit_warning_errno(u, r, "Failed to delete controller cgroups %s, ignoring: %m",
                                               empty_to_root(path));
        }

        // Settings are written once the cgroup exists and its controllers are arranged. The whole
        // target is applied, not just the difference from before.
        cgroup_context_apply(u, target, state);
        cgroup_xattr_apply(u, created > 0);
        // The manager lives in "init.scope": its pressure watch follows the cgroup it now sits in.
        if (unit_has_name(u, SPECIAL_INIT_SCOPE))
                (void) manager_setup_memory_pressure_event_source(m);
        return 0;
}

// Prepares the path from the top down. In cgroup v2 a child can use a controller just when its
// parent has enabled it, so the slice above is done first and its failure ends the attempt.
int unit_realize_cgroup_now_enable(Unit *u, ManagerState state) {
        if (Unit *slice = unit_slice(u))
                if (int r = unit_realize_cgroup_now_enable(slice, state); r < 0)
                        return r;
        CGroupMask target = unit_get_target_mask(u), enable = unit_get_enable_mask(u);
        if (unit_has_mask_enables_realized(u, target, enable))
                return 0;
        // This pass adds and takes nothing away: with CPU realized and MEMORY wanted it asks for
        // both. Other members may still use what the slice has; giving up controllers is left to
        // the disable pass.
        if (CGroupRuntime *crt = unit_get_cgroup_runtime(u)) {
                target |= crt->cgroup_realized_mask;
                enable |= crt->cgroup_enabled_mask;
        }
        return unit_update_cgroup(u, target, enable, state);
}

// Works from the bottom up, because in cgroup v2 a parent cannot disable a controller while a
// child still has it enabled for its own children. Units other than slices have no members and
// return at once.
int unit_realize_cgroup_now_disable(Unit *u, ManagerState state) {
        if (u->type != UNIT_SLICE)
                return 0;
        int ret = 0;
        unit_foreach_dependency_restarting(u, UNIT_ATOM_SLICE_OF, [&](Unit *member) {
                CGroupRuntime *crt = unit_get_cgroup_runtime(member);
                if (!crt || !crt->cgroup_realized)
                        return true;
                // A failure deeper down is not returned; the member itself is still tried.
                if (member->type == UNIT_SLICE)
                        (void) unit_realize_cgroup_now_disable(member, state);
                CGroupMask target = unit_get_target_mask(member), enable = unit_get_enable_mask(member);
                if (unit_has_mask_disables_realized(member, target, enable))
                        return true;
                crt = unit_get_cgroup_runtime(member);
                // This pass takes away and adds nothing: with CPU|MEMORY realized and MEMORY|IO
                // wanted the member is left with MEMORY. It gets IO when it is realized itself.
                int r = unit_update_cgroup(member, CGroupMask(target & crt->cgroup_realized_mask),
                                           CGroupMask(enable & crt->cgroup_enabled_mask), state);
                // The first member that fails ends the loop, and its error stops the realization
                // that asked for this pass.
                if (r < 0) {
                        ret = r;
                        return false;
                }
                return true;
        });
        return ret;
}

// Brings one unit up to date in a fixed order: members below give up surplus controllers, the
// slices above enable missing ones, then the unit itself is updated with its exact masks.
int unit_realize_cgroup_now(Unit *u, ManagerState state) {
        // Leaves the queue before anything can fail. The dispatcher takes the first entry until
        // there is none, so a failing unit left in the queue would keep it busy forever.
        unit_remove_from_cgroup_realize_queue(u);
        CGroupMask target = unit_get_target_mask(u), enable = unit_get_enable_mask(u);
        if (unit_has_mask_realized(u, target, enable))
                return 0;
        if (int r = unit_realize_cgroup_now_disable(u, state); r < 0)
                return r;
        if (Unit *slice = unit_slice(u))
                if (int r = unit_realize_cgroup_now_enable(slice, state); r < 0)
                        return r;
        if (int r = unit_update_cgroup(u, target, enable, state); r < 0)
                return r;
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        assert_se(crt);
        // Cleared at the very end. If an earlier step fails, the bits stay set and the unit still
        // counts as out of date.
        crt->cgroup_invalidated_mask = CGroupMask(0);
        return 0;
}

} // namespace

// Null for a unit that is in no slice, which is what ends the upward walks in this code.
Unit *unit_slice(Unit *u) {
        return unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr);
}

CGroupRuntime *unit_get_cgroup_runtime(const Unit *u) {
        return u->cgroup_runtime;
}

// Creates the runtime on first use and returns the same one afterwards. Null means that the unit
// has no cgroup context, that its type keeps no runtime, or that memory ran out; callers cannot
// tell these apart.
CGroupRuntime *unit_setup_cgroup_runtime(Unit *u) {
        assert(u);
        if (!unit_get_cgroup_context(u) || !UNIT_VTABLE(u)->has_cgroup_runtime)
                return nullptr;
        if (!u->cgroup_runtime)
                u->cgroup_runtime = cgroup_runtime_new();
        return u->cgroup_runtime;
}

// Needs a type that can delegate as well as the setting. A negative type is caught first, since
// the type's vtable is looked up next.
bool unit_cgroup_delegate(Unit *u) {
        assert(u);
        if (u->type < 0 || !UNIT_VTABLE(u)->can_delegate)
                return false;
        const CGroupContext *c = unit_get_cgroup_context(u);
        return c && c->delegate;
}

CGroupMask unit_get_delegate_mask(Unit *u) {
        if (!unit_cgroup_delegate(u))
                return CGroupMask(0);
        // With v1 hierarchies, or when the layout is unknown, controllers are not handed to a unit
        // whose processes give up their privileges. Delegation itself stays on; just this mask
        // becomes empty.
        if (cg_all_unified() <= 0) {
                const ExecContext *e = unit_get_exec_context(u);
                if (e && !exec_context_maintains_privileges(e))
                        return CGroupMask(0);
        }
        // Unlike widen(), this completes the CPU pair and leaves the IO pair as configured.
        CGroupMask m = unit_get_cgroup_context(u)->delegate_controllers;
        if (m & CGROUP_MASK_CPU_JOINED)
                m |= CGROUP_MASK_CPU_JOINED;
        return m;
}

// What the unit needs for itself: settings, BPF features and delegated controllers. A unit that is
// not loaded needs nothing and so adds nothing to the masks of its slices.
CGroupMask unit_get_own_mask(Unit *u) {
        const CGroupContext *c = unit_get_cgroup_context(u);
        if (!c || u->load_state != UNIT_LOADED)
                return CGroupMask(0);
        return CGroupMask(cgroup_context_get_mask(u, c) | unit_get_bpf_mask(u, c) | unit_get_delegate_mask(u));
}

// What the units below need, through all levels, without the unit's own needs. With a service
// wanting MEMORY and a nested slice whose service wants PIDS, the result is MEMORY|PIDS. The
// answer is cached in the runtime until unit_invalidate_cgroup_members_masks() or a full family
// walk clears it; without a runtime it is computed anew on each call.
CGroupMask unit_get_members_mask(Unit *u) {
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (crt && crt->cgroup_members_mask_valid)
                return crt->cgroup_members_mask;
        unsigned mask = 0;
        if (u->type == UNIT_SLICE)
                unit_foreach_dependency_plain(u, UNIT_ATOM_SLICE_OF, [&](Unit *member) {
                        mask |= unit_get_own_mask(member) | unit_get_members_mask(member);
                        return true;
                });
        crt = unit_get_cgroup_runtime(u);
        if (crt) {
                crt->cgroup_members_mask = CGroupMask(mask);
                crt->cgroup_members_mask_valid = true;
        }
        return CGroupMask(mask);
}

// Includes the unit itself, since it is one of its slice's members. In cgroup v2 a controller is
// enabled for all children of a cgroup at once, so what one sibling needs reaches the others. A
// unit without a slice falls back to its own needs.
CGroupMask unit_get_siblings_mask(Unit *u) {
        if (Unit *slice = unit_slice(u))
                return unit_get_members_mask(slice);
        return CGroupMask(unit_get_own_mask(u) | unit_get_members_mask(u));
}

// Starts at the unit itself, so its own disabled controllers count together with those of the
// slices above. A slice cannot win back what one above it disabled.
CGroupMask unit_get_ancestor_disable_mask(Unit *u) {
        unsigned mask = 0;
        for (Unit *p = u; p; p = unit_slice(p))
                if (const CGroupContext *c = unit_get_cgroup_context(p))
                        mask |= c->disable_controllers;
        return CGroupMask(mask);
}

// Controllers to enable for the children. The unit's own needs are absent because they are met one
// level up, in its parent.
CGroupMask unit_get_enable_mask(Unit *u) {
        return CGroupMask(unit_get_members_mask(u) & u->manager->cgroup_supported & ~unit_get_ancestor_disable_mask(u));
}

// Controllers the unit's own cgroup should have. If it wants MEMORY and a sibling wants PIDS, both
// get MEMORY|PIDS, less whatever is unsupported or disabled on the way up.
CGroupMask unit_get_target_mask(Unit *u) {
        CGroupMask own = unit_get_own_mask(u);
        // Checked on the unfiltered mask: the return below drops an unsupported firewall bit, and
        // its absence would then go unnoticed.
        if ((own & CGROUP_MASK_BPF_FIREWALL) && !(u->manager->cgroup_supported & CGROUP_MASK_BPF_FIREWALL))
                emit_bpf_firewall_warning(u);
        return CGroupMask((own | unit_get_members_mask(u) | unit_get_siblings_mask(u)) & u->manager->cgroup_supported &
                          ~unit_get_ancestor_disable_mask(u));
}

void unit_invalidate_cgroup(Unit *u, CGroupMask m) {
        assert(u);
        // The settings behind the mask may have changed too.
        u->manager->cgroup_masks_generation++;
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!unit_get_cgroup_context(u) || !crt || m == 0)
                return;
        m = widen(m);
        // Nothing new to invalidate, so the unit is not queued. A fresh runtime has all bits set
        // and returns here too; its first realization comes through unit_realize_cgroup().
        if ((crt->cgroup_invalidated_mask & m) == m)
                return;
        crt->cgroup_invalidated_mask |= m;
        unit_add_to_cgroup_realize_queue(u);
}

// Goes down the tree because address lists on a slice apply to the units below it, as
// unit_get_bpf_mask() shows. A unit whose firewall bit is already set ends the descent at that
// point.
void unit_invalidate_cgroup_bpf(Unit *u) {
        assert(u);
        u->manager->cgroup_masks_generation++;
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!unit_get_cgroup_context(u) || !crt || (crt->cgroup_invalidated_mask & CGROUP_MASK_BPF_FIREWALL))
                return;
        crt->cgroup_invalidated_mask |= CGROUP_MASK_BPF_FIREWALL;
        unit_add_to_cgroup_realize_queue(u);
        if (u->type == UNIT_SLICE)
                unit_foreach_dependency_plain(u, UNIT_ATOM_SLICE_OF, [](Unit *member) {
                        unit_invalidate_cgroup_bpf(member);
                        return true;
                });
}

// For when a unit's needs change. Each slice above has them in its cached members mask, so the
// caches are dropped all the way up. An ancestor without a runtime ends the walk.
void unit_invalidate_cgroup_members_masks(Unit *u) {
        u->manager->cgroup_masks_generation++;
        for (Unit *p = u; p; p = unit_slice(p)) {
                CGroupRuntime *crt = unit_get_cgroup_runtime(p);
                if (!crt)
                        return;
                crt->cgroup_members_mask_valid = false;
        }
}

// The mask names the controllers with startup settings that cgroup_context_get_mask() looks at.
// Their values differ between startup and normal running, so they have to be written again when
// the state changes.
void manager_invalidate_startup_units(Manager *m) {
        assert(m);
        for (Unit *u : hashmap_values<Unit *>(m->startup_refresh_units))
                unit_invalidate_cgroup(u, CGroupMask(CGROUP_MASK_CPU | CGROUP_MASK_CPUSET | CGROUP_MASK_IO_JOINED));
}

void unit_add_to_cgroup_realize_queue(Unit *u) {
        assert(u);
        (void) unit_queue_add_tail<UnitQueue::CgroupRealize>(u);
}

void unit_remove_from_cgroup_realize_queue(Unit *u) {
        assert(u);
        (void) unit_queue_remove<UnitQueue::CgroupRealize>(u);
}

void unit_add_family_to_cgroup_realize_queue(Unit *u) {
        assert(u);
        assert_se(u->type == UNIT_SLICE);
        // A slice goes over all its members once per generation, and again after a walk below it, which
        // may have changed its members mask; otherwise it looks only at the members it kept.
        bool all = false;
        // Once one level has had a full walk, the levels above get one too, because the lower walk
        // drops a members mask that theirs is built from. The short walk is tried just while no
        // lower level needed the full one.
        for (Unit *slice = u; slice; slice = unit_slice(slice)) {
                CGroupRuntime *crt = unit_get_cgroup_runtime(slice);
                all = all || !family_walked_in_full(crt, u->manager) || !family_walk_kept(crt);
                if (all)
                        family_walk_all(slice, crt);
                // Queued without a check, after its out-of-date members. If the slice turns out to
                // be up to date, its realization returns early.
                unit_add_to_cgroup_realize_queue(slice);
        }
}

// Works the queue until it is empty, including units added on the way. The manager state is read
// once, so the whole batch gets the same settings. The count returned includes dropped and failed
// units.
unsigned manager_dispatch_cgroup_realize_queue(Manager *m) {
        assert(m);
        ManagerState state = manager_state(m);
        unsigned n = 0;
        while (Unit *u = m->cgroup_realize_queue.first()) {
                assert_se(u->in_cgroup_realize_queue);
                // A unit that has stopped in the meantime needs no cgroup. It has to be taken out
                // here, as the realize call that normally does so is not reached.
                if (inactive_or_failed(unit_active_state(u)))
                        unit_remove_from_cgroup_realize_queue(u);
                else if (int r = unit_realize_cgroup_now(u, state); r < 0)
                        log_warning_errno(r, "Failed to realize cgroups for queued unit %s, ignoring: %m", u->id);
                n++;
        }
        return n;
}

// Realizes this unit at once and leaves its relatives to the queue. They have to be looked at
// because the unit's needs enter their masks through the shared slice.
int unit_realize_cgroup(Unit *u) {
        assert(u);
        if (!unit_get_cgroup_context(u))
                return 0;
        if (Unit *slice = unit_slice(u))
                unit_add_family_to_cgroup_realize_queue(slice);
        return unit_realize_cgroup_now(u, manager_state(u->manager));
}

// Exact equality, where the enable and disable variants each look in one direction: the XOR
// catches missing and surplus controllers alike. A matching mask is still not enough while some
// setting is invalidated and waiting to be written.
bool unit_has_mask_realized(Unit *u, CGroupMask target, CGroupMask enable) {
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        return crt && crt->cgroup_realized && ((crt->cgroup_realized_mask ^ target) & CGROUP_MASK_V1) == 0 &&
               ((crt->cgroup_enabled_mask ^ enable) & CGROUP_MASK_V2) == 0 && crt->cgroup_invalidated_mask == 0;
}

// Reads the named cpuset attribute from the unit's cgroup. -ENODATA covers each case where there
// is nothing to read: no cgroup, controller not realized, v1 hierarchies in use or no such file.
// Other errors are passed on.
int unit_get_cpuset(Unit *u, CPUSet *ret, const char *name) {
        assert(u);
        assert(ret);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path || !(crt->cgroup_realized_mask & CGROUP_MASK_CPUSET))
                return -ENODATA;
        int r = cg_all_unified();
        if (r < 0)
                return r;
        if (r == 0)
                return -ENODATA;
        OwnedStr v;
        r = cg_get_attribute("cpuset", crt->cgroup_path, name, v.put());
        if (r == -ENOENT)
                return -ENODATA;
        if (r < 0)
                return r;
        return parse_cpu_set(v.get(), ret);
}

// For attributes that are merely informative: a unit without a cgroup is skipped and a failure is
// logged at debug level. Flags of 0 create the attribute or replace an existing value.
void unit_set_xattr_graceful(Unit *u, const char *name, const void *data, size_t size) {
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path)
                return;
        if (int r = cg_set_xattr(crt->cgroup_path, name, data, size, 0); r < 0)
                log_unit_debug_errno(u, r, "Failed to set '%s' xattr on control group %s, ignoring: %m", name,
                                     empty_to_root(crt->cgroup_path));
}

void unit_remove_xattr_graceful(Unit *u, const char *name) {
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path)
                return;
        int r = cg_remove_xattr(crt->cgroup_path, name);
        // A missing attribute or a vanished cgroup is the wanted outcome, so neither is logged.
        if (r < 0 && !IN_SET(r, -ENODATA, -ENOENT))
                log_unit_debug_errno(u, r, "Failed to remove '%s' xattr flag on control group %s, ignoring: %m", name,
                                     empty_to_root(crt->cgroup_path));
}

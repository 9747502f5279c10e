// The network-interface restriction: the interfaces on which a unit's processes may send and receive, enforced
// by two cgroup socket-buffer BPF programs linked to the unit's cgroup.
#include "bpf-restrict-ifaces.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "bpf-foreign.h"
#include "bpf-link.h"
#include "bpf-objects.h"
#include "bpf-skeleton.h"
#include "cgroup-internal.h"
#include "cgroup.h"
#include "fd-util.h"
#include "fdset.h"
#include "netlink-util.h"
#include "set.h"
#include "unit.h"

namespace {

// The opened object with its map, read-only data and programs, as a skeleton names them.
struct restrict_ifaces_bpf {
        // Destroyed before the record is freed, because it holds the addresses of the fields
        // below.
        struct bpf_object_skeleton *skeleton;
        struct bpf_object *obj;
        struct bpf_map *vx_restrictif;
        struct bpf_map *rodata_map;
        void *rodata; // is_allow_list, writable until loading
        struct bpf_program *vx_restrictif_e;
        struct bpf_program *vx_restrictif_i;
        // The skeleton wants a link slot for each program. These stay null because the install
        // gets its links through bpf_skeleton_attach_cgroup, so destroying the object leaves those
        // links alone.
        struct bpf_link *unused_links[2];
};

using OwnedRestrictIfacesBpf = Owned<restrict_ifaces_bpf, vx::bpf_skeleton_object_free<restrict_ifaces_bpf>>;

// -1 until the first probe, then 0 or 1 for the rest of the process.
int restrict_ifaces_cache = -1;

// Only opens the object, so that the caller can still change the map size and the read-only data.
// Errors are returned without a log line; prepare_restrict_ifaces_bpf logs them.
int restrict_ifaces_bpf_open(restrict_ifaces_bpf **ret) {
        OwnedRestrictIfacesBpf obj{static_cast<restrict_ifaces_bpf *>(calloc(1, sizeof(restrict_ifaces_bpf)))};
        if (!obj)
                return -ENOMEM;
        const vx::BpfSkeletonMap maps[] = {
                {"vx_restrictif", &obj->vx_restrictif, nullptr},
                {".rodata", &obj->rodata_map, &obj->rodata},
        };
        const vx::BpfSkeletonProg progs[] = {
                {"vx_restrictif_e", &obj->vx_restrictif_e, &obj->unused_links[0]},
                {"vx_restrictif_i", &obj->vx_restrictif_i, &obj->unused_links[1]},
        };
        if (int r = vx::bpf_skeleton_open("restrict_ifaces_bpf", vx::bpf_object_restrict_ifaces,
                                          vx::bpf_object_restrict_ifaces_size, &obj->obj, maps, progs, &obj->skeleton);
            r < 0)
                return r;
        // prepare_restrict_ifaces_bpf writes through this pointer, so an object without mapped
        // read-only data is refused here.
        if (!obj->rodata)
                return -EINVAL;
        *ret = obj.release();
        return 0;
}

// The mode and the map size are fixed by the load, so each install prepares a new object rather
// than changing the one in use. The probe passes neither unit nor names. *ret is set only once the
// map is filled.
int prepare_restrict_ifaces_bpf(Unit *u, bool is_allow_list, const Set *names, restrict_ifaces_bpf **ret) {
        OwnedRestrictIfacesBpf obj;
        if (int r = restrict_ifaces_bpf_open(obj.put()); r < 0)
                return log_bpf_prepare_errno(u, LOG_DEBUG, r, "restrict-interfaces: Failed to open BPF object: %m");

        size_t n = set_size(names);
        // The kernel refuses a hash map with no entries, so an empty set still asks for one: three
        // names give a size of 3, none gives 1.
        if (int r = sym_bpf_map__set_max_entries(obj->vx_restrictif, n ?: 1); r < 0)
                return log_bpf_prepare_errno(u, LOG_WARNING, r,
                                             "restrict-interfaces: Failed to resize BPF map '%s': %m",
                                             sym_bpf_map__name(obj->vx_restrictif));

        *static_cast<uint8_t *>(obj->rodata) = is_allow_list;
        // The mode byte has to be in place by now, since the load hands the read-only data to the
        // kernel and it can't be changed afterwards.
        if (int r = vx::bpf_skeleton_load(obj->skeleton); r < 0)
                return log_bpf_prepare_errno(u, LOG_DEBUG, r, "restrict-interfaces: Failed to load BPF object: %m");

        // The descriptor exists only after the load, which is why the names are entered here and
        // not along with the other settings.
        int map_fd = sym_bpf_map__fd(obj->vx_restrictif);
        // Declared outside the loop so that a connection opened for one lookup can serve the
        // following ones.
        OwnedNetlink rtnl;
        for (const char *name : set_items<const char *>(names)) {
                // The map holds indices, not names. An interface that appears or gets another
                // index later is therefore matched only after a further install.
                int ifindex = rtnl_resolve_ifname_full(inout(rtnl), _RESOLVE_IFNAME_ALL, name, nullptr, nullptr);
                if (ifindex < 0) {
                        if (u)
                                log_unit_warning_errno(u, ifindex,
                                                       "restrict-interfaces: Couldn't find index of network interface "
                                                       "'%s', ignoring: %m",
                                                       name);
                        else
                                log_warning_errno(ifindex,
                                                  "restrict-interfaces: Couldn't find index of network interface '%s', "
                                                  "ignoring: %m",
                                                  name);
                        // A skipped name does not fail the install. The map then just has fewer
                        // entries than it has room for.
                        continue;
                }
                uint32_t key = static_cast<uint32_t>(ifindex);
                uint8_t dummy = 0;
                // The map is used as a set: the key counts and the value says nothing. Two names
                // of one interface resolve to the same index and, with BPF_ANY, share an entry, so
                // the number of names is always enough room.
                if (sym_bpf_map_update_elem(map_fd, &key, &dummy, BPF_ANY) < 0)
                        return log_bpf_prepare_errno(u, LOG_WARNING, -errno,
                                                     "restrict-interfaces: Failed to update BPF map '%s' fd: %m",
                                                     sym_bpf_map__name(obj->vx_restrictif));
        }

        *ret = obj.release();
        return 0;
}

// The links of this install replace those of the earlier one and those handed over by the previous manager.
void release_earlier_links(CGroupRuntime *crt) {
        // The runtime holds the links that keep the programs attached, so this ends the earlier
        // enforcement. An install must therefore call it only after its own links exist, or when
        // there is nothing left to enforce.
        crt->restrict_ifaces_ingress_bpf_link = bpf_link_free(crt->restrict_ifaces_ingress_bpf_link);
        crt->restrict_ifaces_egress_bpf_link = bpf_link_free(crt->restrict_ifaces_egress_bpf_link);
        fdset_close(crt->initial_restrict_ifaces_link_fds, false);
}

} // namespace

// Checks the general cgroup support first, then the program type, and last loads a real object and
// tries to link it, as a kernel may know the type and still refuse the link. The outcome is
// cached, whichever step decides it.
bool bpf_restrict_ifaces_supported(void) {
        if (restrict_ifaces_cache >= 0)
                return restrict_ifaces_cache;
        if (!cgroup_bpf_supported())
                return (restrict_ifaces_cache = 0);
        if (!vx::bpf_program_type_supported(BPF_PROG_TYPE_CGROUP_SKB)) {
                log_debug("restrict-interfaces: BPF program type cgroup_skb is not supported");
                return (restrict_ifaces_cache = 0);
        }
        OwnedRestrictIfacesBpf obj;
        // Without a unit, failures are logged at the level each step gives instead of as unit
        // errors. Without names, the map gets its minimum size of 1.
        if (int r = prepare_restrict_ifaces_bpf(nullptr, true, nullptr, obj.put()); r < 0) {
                log_debug_errno(r, "restrict-interfaces: Failed to load BPF object: %m");
                return (restrict_ifaces_cache = 0);
        }
        // The ingress program is tried on behalf of both.
        return (restrict_ifaces_cache = bpf_can_link_program(obj->vx_restrictif_i));
}

// The descriptor keeps the previous manager's program attached while this manager starts up;
// release_earlier_links closes it at the next install. No direction is recorded, since the
// descriptors are only closed or handed on together.
int bpf_restrict_ifaces_add_initial_link_fd(Unit *u, int fd) {
        assert(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return -EINVAL;
        if (!crt->initial_restrict_ifaces_link_fds) {
                crt->initial_restrict_ifaces_link_fds = fdset_new();
                if (!crt->initial_restrict_ifaces_link_fds)
                        return log_oom();
        }
        if (int r = fdset_put(crt->initial_restrict_ifaces_link_fds, fd); r < 0)
                return log_unit_error_errno(
                        u, r, "restrict-interfaces: Failed to put restrict-ifaces-bpf-fd %d to restored fdset: %m", fd);
        return 0;
}

// Everything that can fail comes before the earlier links are released: path, load, opening the
// cgroup and both attachments. A failed install thus leaves the earlier restriction in force.
int bpf_restrict_ifaces_install(Unit *u) {
        assert(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return 0;
        CGroupContext *cc = unit_get_cgroup_context(u);
        // An empty set means no restriction in either mode, so an empty allow list does not block
        // all interfaces.
        if (!cc || set_isempty(cc->restrict_network_interfaces)) {
                // Nothing to enforce any more: what an earlier install or manager attached goes.
                release_earlier_links(crt);
                return 0;
        }

        OwnedStr path;
        if (int r = cg_get_path(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path, nullptr, path.put()); r < 0)
                return log_unit_error_errno(u, r, "restrict-interfaces: Failed to get cgroup path: %m");

        OwnedRestrictIfacesBpf obj;
        if (int r = prepare_restrict_ifaces_bpf(u, cc->restrict_network_interfaces_is_allow_list,
                                                cc->restrict_network_interfaces, obj.put());
            r < 0)
                return r;

        // The descriptor is needed only for attaching; the links do not depend on it and it is
        // closed on return.
        OwnedFd cgroup_fd{open(path.get(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (cgroup_fd.get() < 0)
                return -errno;

        // Both are owned locally until the end: if the egress program can't be attached, the new
        // ingress link is destroyed on return and the unit is not left with half of the new
        // restriction.
        OwnedBpfLink ingress, egress;
        if (int r = vx::bpf_skeleton_attach_cgroup(obj->vx_restrictif_i, cgroup_fd.get(), ingress.put()); r < 0)
                return log_unit_error_errno(u, r, "restrict-interfaces: Failed to create ingress cgroup link: %m");
        if (int r = vx::bpf_skeleton_attach_cgroup(obj->vx_restrictif_e, cgroup_fd.get(), egress.put()); r < 0)
                return log_unit_error_errno(u, r, "restrict-interfaces: Failed to create egress cgroup link: %m");

        // Only now that the new links hold do the earlier ones go, so that no packet slips through meanwhile.
        release_earlier_links(crt);
        // Ownership passes to the runtime. The loaded object is destroyed on return, but the links
        // keep the programs alive and the programs keep their map.
        crt->restrict_ifaces_ingress_bpf_link = ingress.release();
        crt->restrict_ifaces_egress_bpf_link = egress.release();
        return 0;
}

// Chooses between two sources: the links of this manager's own install, or else the descriptors it
// inherited. They are not mixed, because an install releases the inherited ones.
int bpf_restrict_ifaces_serialize(Unit *u, FILE *f, FDSet *fds) {
        assert(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return 0;
        // No install since the previous manager handed its links over: they go on to the next one, or the
        // restriction would end with the reload after this one.
        if (!crt->restrict_ifaces_ingress_bpf_link && !fdset_isempty(crt->initial_restrict_ifaces_link_fds)) {
                // Ingress and egress share one key, as the receiving function takes just a
                // descriptor and no direction.
                static const char *const keys[] = {"restrict-ifaces-bpf-fd"};
                return bpf_serialize_link_fds(f, fds, crt->initial_restrict_ifaces_link_fds, keys, ELEMENTSOF(keys));
        }
        if (int r = bpf_serialize_link(f, fds, "restrict-ifaces-bpf-fd", crt->restrict_ifaces_ingress_bpf_link); r < 0)
                return r;
        return bpf_serialize_link(f, fds, "restrict-ifaces-bpf-fd", crt->restrict_ifaces_egress_bpf_link);
}

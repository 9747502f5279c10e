// The socket-bind restriction: which family, protocol and port a unit's processes may bind to, enforced
// by two cgroup socket-address BPF programs linked to the unit's cgroup.
#include "bpf-socket-bind.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "bpf-foreign.h"
#include "bpf-link.h"
#include "bpf-objects.h"
#include "bpf-skeleton.h"
#include "bpf/socket-bind-rule.h"
#include "cgroup-internal.h"
#include "cgroup.h"
#include "fd-util.h"
#include "fdset.h"
#include "unit.h"

namespace {

// The rules are written into the maps as raw bytes and read by the BPF program with the layout it
// was built with. The size is 4 + 4 + 2 + 2 = 12 bytes without padding; a change to the struct
// needs the BPF object to be rebuilt as well.
static_assert(sizeof(struct socket_bind_rule) == 12);
static_assert(offsetof(struct socket_bind_rule, protocol) == 4);
static_assert(offsetof(struct socket_bind_rule, nr_ports) == 8);
static_assert(offsetof(struct socket_bind_rule, port_min) == 10);

// The opened object with its maps and programs, as a skeleton names them.
struct socket_bind_bpf {
        // Holds the addresses of the fields below from opening on, so it is destroyed before the
        // record is freed.
        struct bpf_object_skeleton *skeleton;
        struct bpf_object *obj;
        // Each map holds the rules of one list under consecutive keys from 0.
        struct bpf_map *vx_bind_allow;
        struct bpf_map *vx_bind_deny;
        struct bpf_program *vx_bind4;
        struct bpf_program *vx_bind6;
        // Present because the skeleton takes a slot per program. They stay null: the links of an
        // install belong to the unit's runtime and must outlive this object.
        struct bpf_link *unused_links[2];
};

using OwnedSocketBindBpf = Owned<socket_bind_bpf, vx::bpf_skeleton_object_free<socket_bind_bpf>>;

// Stops after opening, since the map sizes depend on the unit's rules and can be set only before
// the load. Logging is left to the caller.
int socket_bind_bpf_open(socket_bind_bpf **ret) {
        OwnedSocketBindBpf obj{static_cast<socket_bind_bpf *>(calloc(1, sizeof(socket_bind_bpf)))};
        if (!obj)
                return -ENOMEM;
        const vx::BpfSkeletonMap maps[] = {
                {"vx_bind_allow", &obj->vx_bind_allow, nullptr},
                {"vx_bind_deny", &obj->vx_bind_deny, nullptr},
        };
        const vx::BpfSkeletonProg progs[] = {
                {"vx_bind4", &obj->vx_bind4, &obj->unused_links[0]},
                {"vx_bind6", &obj->vx_bind6, &obj->unused_links[1]},
        };
        if (int r = vx::bpf_skeleton_open("socket_bind_bpf", vx::bpf_object_socket_bind,
                                          vx::bpf_object_socket_bind_size, &obj->obj, maps, progs, &obj->skeleton);
            r < 0)
                return r;
        *ret = obj.release();
        return 0;
}

size_t count_items(const CGroupSocketBindItem *head) {
        size_t n = 0;
        for (const CGroupSocketBindItem *i = head; i; i = i->next)
                n++;
        return n;
}

// Writes the list in its order under the keys 0, 1, 2 and so on: two rules fill keys 0 and 1 of a
// map sized for 2. The map must be loaded and have room for the whole list. Returns 0 or the
// negative errno of the first failed write.
int update_rules_map(int map_fd, const CGroupSocketBindItem *head) {
        // An empty list still has a map of one entry, because of the minimum size. That entry gets
        // an explicit rule with the "never" family instead of keeping its initial content.
        if (!head) {
                uint32_t key = 0;
                socket_bind_rule never = {SOCKET_BIND_RULE_FAMILY_NEVER, 0, 0, 0};
                return sym_bpf_map_update_elem(map_fd, &key, &never, BPF_ANY) < 0 ? -errno : 0;
        }
        uint32_t key = 0;
        for (const CGroupSocketBindItem *i = head; i; i = i->next) {
                // The values are given by position and so rely on the field order: family,
                // protocol, number of ports, first port. Ten ports from 8000 on are stored as 10
                // and 8000.
                socket_bind_rule rule = {static_cast<uint32_t>(i->address_family),
                                         static_cast<uint32_t>(i->ip_protocol), i->nr_ports, i->port_min};
                if (sym_bpf_map_update_elem(map_fd, &key, &rule, BPF_ANY) < 0)
                        return -errno;
                key++;
        }
        return 0;
}

// The order is fixed: the sizes before the load, the rules after it, when the maps have
// descriptors. Since attaching is left to the caller, the programs do not run before both maps are
// complete. The probe passes no unit and two empty lists.
int prepare_socket_bind_bpf(Unit *u, const CGroupSocketBindItem *allow, const CGroupSocketBindItem *deny,
                            socket_bind_bpf **ret) {
        size_t n_allow = count_items(allow), n_deny = count_items(deny);
        // Checked before anything is opened. Each list has the limit to itself, and a list of
        // exactly SOCKET_BIND_MAX_RULES rules is still accepted.
        if (n_allow > SOCKET_BIND_MAX_RULES || n_deny > SOCKET_BIND_MAX_RULES)
                return log_bpf_prepare_errno(u, LOG_WARNING, SYNTHETIC_ERRNO(EINVAL),
                                             "bpf-socket-bind: Maximum number of socket bind rules=%i is exceeded",
                                             SOCKET_BIND_MAX_RULES);

        OwnedSocketBindBpf obj;
        if (int r = socket_bind_bpf_open(obj.put()); r < 0)
                return log_bpf_prepare_errno(u, LOG_DEBUG, r, "bpf-socket-bind: Failed to open BPF object: %m");

        // Sized to the list, with 1 for an empty one, as the kernel refuses a map without entries.
        if (int r = sym_bpf_map__set_max_entries(obj->vx_bind_allow, n_allow ?: 1); r < 0)
                return log_bpf_prepare_errno(u, LOG_WARNING, r, "bpf-socket-bind: Failed to resize BPF map '%s': %m",
                                             sym_bpf_map__name(obj->vx_bind_allow));
        if (int r = sym_bpf_map__set_max_entries(obj->vx_bind_deny, n_deny ?: 1); r < 0)
                return log_bpf_prepare_errno(u, LOG_WARNING, r, "bpf-socket-bind: Failed to resize BPF map '%s': %m",
                                             sym_bpf_map__name(obj->vx_bind_deny));

        if (int r = vx::bpf_skeleton_load(obj->skeleton); r < 0)
                return log_bpf_prepare_errno(u, LOG_DEBUG, r, "bpf-socket-bind: Failed to load BPF object: %m");

        if (int r = update_rules_map(sym_bpf_map__fd(obj->vx_bind_allow), allow); r < 0)
                return log_bpf_prepare_errno(u, LOG_WARNING, r,
                                             "bpf-socket-bind: Failed to put socket bind allow rules into BPF map '%s'",
                                             sym_bpf_map__name(obj->vx_bind_allow));
        if (int r = update_rules_map(sym_bpf_map__fd(obj->vx_bind_deny), deny); r < 0)
                return log_bpf_prepare_errno(u, LOG_WARNING, r,
                                             "bpf-socket-bind: Failed to put socket bind deny rules into BPF map '%s'",
                                             sym_bpf_map__name(obj->vx_bind_deny));

        *ret = obj.release();
        return 0;
}

// The links of this install replace those of the earlier one and those handed over by the previous manager.
void release_earlier_links(CGroupRuntime *crt) {
        // Dropping the links detaches the programs of the earlier install. Both fields take the
        // result of the free, so that no pointer to a freed link stays behind; on a first install
        // they are null already.
        crt->ipv4_socket_bind_link = bpf_link_free(crt->ipv4_socket_bind_link);
        crt->ipv6_socket_bind_link = bpf_link_free(crt->ipv6_socket_bind_link);
        fdset_close(crt->initial_socket_bind_link_fds, false);
}

} // namespace

// Unlike the probe for network interfaces, this one keeps no result: each call loads and links a
// trial object again, so a caller that asks often should remember the answer.
bool bpf_socket_bind_supported(void) {
        if (!cgroup_bpf_supported())
                return false;
        if (!vx::bpf_program_type_supported(BPF_PROG_TYPE_CGROUP_SOCK_ADDR)) {
                log_debug("bpf-socket-bind: BPF program type cgroup_sock_addr is not supported");
                return false;
        }
        OwnedSocketBindBpf obj;
        // Two empty lists take the same path as a unit's rules, including the write of the "never"
        // rule into both maps, so the probe covers map updates too.
        if (int r = prepare_socket_bind_bpf(nullptr, nullptr, nullptr, obj.put()); r < 0) {
                log_debug_errno(r, "bpf-socket-bind: socket bind filtering is not supported: %m");
                return false;
        }
        // The IPv4 program is tried on behalf of both.
        return bpf_can_link_program(obj->vx_bind4);
}

// Until the next install these descriptors are what keeps the restriction of the previous manager
// in force. Without a runtime there is nowhere to keep them, hence the error.
int bpf_socket_bind_add_initial_link_fd(Unit *u, int fd) {
        assert(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return log_unit_error_errno(u, SYNTHETIC_ERRNO(EINVAL), "Failed to get control group runtime object.");
        // Created with the first descriptor, so a unit that inherits nothing has no set.
        if (!crt->initial_socket_bind_link_fds) {
                crt->initial_socket_bind_link_fds = fdset_new();
                if (!crt->initial_socket_bind_link_fds)
                        return log_oom();
        }
        if (int r = fdset_put(crt->initial_socket_bind_link_fds, fd); r < 0)
                return log_unit_error_errno(u, r, "bpf-socket-bind: Failed to put BPF fd %d to initial fdset", fd);
        return 0;
}

// Works on the new object and links alone until both programs are attached, and only then touches
// the runtime. An error on the way leaves the earlier links, or the inherited descriptors, in
// force.
int bpf_socket_bind_install(Unit *u) {
        assert(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return 0;
        CGroupContext *cc = unit_get_cgroup_context(u);
        // One list is enough to need the programs; the other map then holds the "never" rule.
        if (!cc || (!cc->socket_bind_allow && !cc->socket_bind_deny)) {
                // Nothing to enforce any more: what an earlier install or manager attached goes.
                release_earlier_links(crt);
                return 0;
        }

        OwnedStr path;
        if (int r = cg_get_path(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path, nullptr, path.put()); r < 0)
                return log_unit_error_errno(u, r, "bpf-socket-bind: Failed to get cgroup path: %m");

        OwnedSocketBindBpf obj;
        if (int r = prepare_socket_bind_bpf(u, cc->socket_bind_allow, cc->socket_bind_deny, obj.put()); r < 0)
                return log_unit_error_errno(u, r, "bpf-socket-bind: Failed to load BPF object: %m");

        // Only the attaching needs the descriptor, so it may be closed on return.
        OwnedFd cgroup_fd{open(path.get(), O_RDONLY | O_CLOEXEC)};
        if (cgroup_fd.get() < 0)
                return log_unit_error_errno(u, errno, "bpf-socket-bind: Failed to open cgroup %s for reading: %m",
                                            path.get());

        // If the IPv6 program can't be attached, the new IPv4 link is destroyed on return, so a
        // unit does not end up with a new rule set for one family and the old one for the other.
        OwnedBpfLink ipv4, ipv6;
        if (int r = vx::bpf_skeleton_attach_cgroup(obj->vx_bind4, cgroup_fd.get(), ipv4.put()); r < 0)
                return log_unit_error_errno(u, r, "bpf-socket-bind: Failed to link '%s' cgroup-bpf program: %m",
                                            sym_bpf_program__name(obj->vx_bind4));
        if (int r = vx::bpf_skeleton_attach_cgroup(obj->vx_bind6, cgroup_fd.get(), ipv6.put()); r < 0)
                return log_unit_error_errno(u, r, "bpf-socket-bind: Failed to link '%s' cgroup-bpf program: %m",
                                            sym_bpf_program__name(obj->vx_bind6));

        // Only now that the new links hold do the earlier ones go, so that no bind slips through meanwhile.
        release_earlier_links(crt);
        // The runtime owns the links from here on. They keep the programs and, through them, the
        // rule maps alive when the object is destroyed on return.
        crt->ipv4_socket_bind_link = ipv4.release();
        crt->ipv6_socket_bind_link = ipv6.release();
        return 0;
}

// Hands over either the inherited descriptors or the links of the last install. The IPv4 link
// stands for both in the test, as an install sets the two together.
int bpf_socket_bind_serialize(Unit *u, FILE *f, FDSet *fds) {
        assert(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt)
                return 0;
        // No install since the previous manager handed its links over: they go on to the next one, or the
        // restriction would end with the reload after this one.
        if (!crt->ipv4_socket_bind_link && !fdset_isempty(crt->initial_socket_bind_link_fds)) {
                // The set does not record which family a descriptor belonged to. The receiving
                // function puts both into one set again, where they are closed or passed on
                // together.
                static const char *const keys[] = {"ipv4-socket-bind-bpf-link", "ipv6-socket-bind-bpf-link"};
                return bpf_serialize_link_fds(f, fds, crt->initial_socket_bind_link_fds, keys, ELEMENTSOF(keys));
        }
        // An error for the IPv4 link ends the call before anything is written for IPv6.
        if (int r = bpf_serialize_link(f, fds, "ipv4-socket-bind-bpf-link", crt->ipv4_socket_bind_link); r < 0)
                return r;
        return bpf_serialize_link(f, fds, "ipv6-socket-bind-bpf-link", crt->ipv6_socket_bind_link);
}

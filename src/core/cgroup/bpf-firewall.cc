// IP firewall and IP accounting: cgroup-skb programs over prefix maps and counter maps, the support
// probe, installation without a gap, custom pinned filters and the counters.
#include "bpf-firewall.h"

#include <endian.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bpf-insn.h"
#include "bpf-program.h"
#include "cgroup-internal.h"
#include "cgroup-util.h"
#include "cgroup.h"
#include "fd-util.h"
#include "in-addr-prefix-util.h"
#include "log.h"
#include "manager.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "unit.h"
#include "virt.h"

namespace b = bpf_insn_build;

namespace {

// Verdict bits: register r8 of the programs and the value of the prefix maps.
constexpr int ACCESS_ALLOWED = 1, ACCESS_DENIED = 2;

int cached_support = -1;
// The errno behind an unsupported result, kept for emit_bpf_firewall_warning(); 0 until the probe
// has found one.
int unsupported_reason = 0;
bool warning_shown = false;

int bpf_call(int cmd, union bpf_attr *attr) {
        long r = syscall(__NR_bpf, cmd, attr, sizeof(union bpf_attr));
        return r < 0 ? -errno : static_cast<int>(r);
}

int unsupported(int reason) {
        unsupported_reason = reason;
        return cached_support = BPF_FIREWALL_UNSUPPORTED;
}

constexpr struct bpf_insn kTrivial[] = {
        b::mov64_imm(BPF_REG_0, 1),
        b::exit_insn(),
};

// The kernel's prefix trie dictates this layout: the prefix length in host byte order, then the
// address in network byte order. The programs build the same bytes on their stack, so a change
// here has to be made in add_lookup_instructions() too.
struct Key4 {
        uint32_t prefixlen;
        uint8_t address[4];
};
struct Key6 {
        uint32_t prefixlen;
        uint8_t address[16];
};
// Padding would shift or lengthen the key. The sizes, 4 + 4 and 4 + 16 bytes, are also passed as
// the key sizes of the maps.
static_assert(sizeof(Key4) == 8 && sizeof(Key6) == 20);

// The protocol field of the packet context holds the ethernet protocol in network byte order.
constexpr int32_t protocol_be(uint16_t p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // 0x0800 becomes 0x0008 and 0x86DD becomes 0xDD86. The inner cast to 16 bits drops what
        // the shift moved above them and keeps the value positive, so that the immediate, which is
        // sign-extended to 64 bits for the comparison, equals the zero-extended protocol in r7.
        return static_cast<int32_t>(static_cast<uint16_t>((p >> 8) | (p << 8)));
#else
        return p;
#endif
}

// Sets the verdict bit in r8 when the packet's address (source on ingress, destination on egress) is in
// the map.
int add_lookup_instructions(BPFProgram *p, int map_fd, int protocol, bool is_ingress, int verdict) {
        // Emits 15 instructions: leave if the protocol differs, copy the address to the stack,
        // look it up. The address takes the size bytes below the frame pointer and the prefix
        // length the 4 bytes below that, so together they form one key. The length is the full
        // one, 32 or 128 bits, and the trie finds the longest entry covering the address. The
        // first jump's offset of 14 leads just past the last instruction, so it depends on their
        // number.
        int32_t size, offset;
        if (protocol == ETH_P_IP) {
                size = 4;
                offset = is_ingress ? 12 : 16;
        } else {
                assert(protocol == ETH_P_IPV6);
                size = 16;
                offset = is_ingress ? 8 : 24;
        }
        const struct bpf_insn insn[] = {
                b::jmp_imm(BPF_JNE, BPF_REG_7, protocol_be(static_cast<uint16_t>(protocol)), 14),
                b::mov64_reg(BPF_REG_1, BPF_REG_6),
                b::mov32_imm(BPF_REG_2, offset),
                b::mov64_reg(BPF_REG_3, BPF_REG_10),
                b::alu64_imm(BPF_ADD, BPF_REG_3, -size),
                b::mov32_imm(BPF_REG_4, size),
                b::call(BPF_FUNC_skb_load_bytes),
                b::ld_map_fd(BPF_REG_1, map_fd),
                b::ld_imm64_high(),
                b::mov64_reg(BPF_REG_2, BPF_REG_10),
                b::alu64_imm(BPF_ADD, BPF_REG_2, -(size + 4)),
                b::st_mem(BPF_W, BPF_REG_2, 0, size * 8),
                b::call(BPF_FUNC_map_lookup_elem),
                b::jmp_imm(BPF_JEQ, BPF_REG_0, 0, 1),
                b::alu32_imm(BPF_OR, BPF_REG_8, verdict),
        };
        return bpf_program_add_instructions(p, insn, ELEMENTSOF(insn));
}

// Takes the place of the lookups when a prefix set covers all addresses: the bit is set for each
// packet, whatever its protocol.
int add_instructions_for_ip_any(BPFProgram *p, int verdict) {
        const struct bpf_insn insn[] = {
                b::alu32_imm(BPF_OR, BPF_REG_8, verdict),
        };
        return bpf_program_add_instructions(p, insn, ELEMENTSOF(insn));
}

// Needed for the jump that skips both counting blocks. The static_assert below ties it to the real
// length, so adding an instruction fails the build until this number follows.
constexpr int16_t kCountLength = 10;

// Adds to the counter at index what set_value puts in r1; leaves r0 clobbered.
int add_count_instructions(BPFProgram *p, int counter_fd, int32_t index, const struct bpf_insn &set_value) {
        // The index goes through the stack because the lookup takes a pointer to its key.
        // set_value runs after the call, since helper calls clobber r1 to r5; it may rely on r6,
        // which survives them. By then r0 is the address of the counter. The addition is atomic
        // because several CPUs can run the program at once, and the verifier insists on the null
        // test before r0 is used.
        const struct bpf_insn insn[] = {
                b::mov64_imm(BPF_REG_0, index),
                b::stx_mem(BPF_W, BPF_REG_10, BPF_REG_0, -4),
                b::mov64_reg(BPF_REG_2, BPF_REG_10),
                b::alu64_imm(BPF_ADD, BPF_REG_2, -4),
                b::ld_map_fd(BPF_REG_1, counter_fd),
                b::ld_imm64_high(),
                b::call(BPF_FUNC_map_lookup_elem),
                b::jmp_imm(BPF_JEQ, BPF_REG_0, 0, 2),
                set_value,
                b::atomic_add64(BPF_REG_0, BPF_REG_1, 0),
        };
        static_assert(ELEMENTSOF(insn) == kCountLength);
        return bpf_program_add_instructions(p, insn, ELEMENTSOF(insn));
}

// A prefix map for n entries of one address family, named after the unit.
int new_prefix_map(const char *prefix, const char *id, size_t key_size, size_t n) {
        OwnedStr name{strjoin(prefix, id)};
        if (!name)
                return -ENOMEM;
        // The kernel refuses prefix tries without BPF_F_NO_PREALLOC. n is the maximum number of
        // entries, so it has to cover all prefixes that will be stored.
        return bpf_map_new(name.get(), BPF_MAP_TYPE_LPM_TRIE, key_size, sizeof(uint64_t), n, BPF_F_NO_PREALLOC);
}

// Closes only our descriptors: the kernel holds its own references to the maps of a loaded
// program, so an installed program goes on working with its old maps during a recompilation.
void close_access_maps(CGroupRuntime *crt) {
        crt->ipv4_allow_map_fd = safe_close(crt->ipv4_allow_map_fd);
        crt->ipv6_allow_map_fd = safe_close(crt->ipv6_allow_map_fd);
        crt->ipv4_deny_map_fd = safe_close(crt->ipv4_deny_map_fd);
        crt->ipv6_deny_map_fd = safe_close(crt->ipv6_deny_map_fd);
}

// Builds the program of one direction in the order preamble, lookups, decision, counting, exit.
// The maps must exist already, as their descriptors are written into the instructions; a negative
// descriptor leaves its part out. With neither rules nor a counter, *ret becomes null and the
// result is 0. Nothing is attached here.
int bpf_firewall_compile_bpf(Unit *u, const char *prog_name, bool is_ingress, BPFProgram **ret, bool ip_allow_any,
                             bool ip_deny_any) {
        assert(u);
        assert(ret);

        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt) {
                *ret = nullptr;
                return 0;
        }
        int counter_fd = is_ingress ? crt->ip_accounting_ingress_map_fd : crt->ip_accounting_egress_map_fd;
        // An any verdict counts as enabled although it has no map; otherwise a unit with only such
        // a rule would get no program.
        bool access_enabled = crt->ipv4_allow_map_fd >= 0 || crt->ipv6_allow_map_fd >= 0 ||
                              crt->ipv4_deny_map_fd >= 0 || crt->ipv6_deny_map_fd >= 0 || ip_allow_any || ip_deny_any;
        if (counter_fd < 0 && !access_enabled) {
                *ret = nullptr;
                return 0;
        }

        OwnedBPFProgram p;
        if (int r = bpf_program_new(BPF_PROG_TYPE_CGROUP_SKB, prog_name, p.put()); r < 0)
                return r;

        // r6 keeps the context across calls, w7 the protocol, w8 collects the verdict bits.
        const struct bpf_insn preamble[] = {
                b::mov64_reg(BPF_REG_6, BPF_REG_1),
                b::ldx_mem(BPF_W, BPF_REG_7, BPF_REG_6, offsetof(struct __sk_buff, protocol)),
                b::mov32_imm(BPF_REG_8, 0),
        };
        if (int r = bpf_program_add_instructions(p.get(), preamble, ELEMENTSOF(preamble)); r < 0)
                return r;

        if (access_enabled) {
                // The order of the lookups does not matter, since each one only adds its bit to r8
                // and the decision is taken after all of them.
                struct {
                        int fd, protocol, verdict;
                } lookups[] = {
                        {crt->ipv4_deny_map_fd, ETH_P_IP, ACCESS_DENIED},
                        {crt->ipv6_deny_map_fd, ETH_P_IPV6, ACCESS_DENIED},
                        {crt->ipv4_allow_map_fd, ETH_P_IP, ACCESS_ALLOWED},
                        {crt->ipv6_allow_map_fd, ETH_P_IPV6, ACCESS_ALLOWED},
                };
                for (auto &l : lookups)
                        if (l.fd >= 0)
                                if (int r = add_lookup_instructions(p.get(), l.fd, l.protocol, is_ingress, l.verdict);
                                    r < 0)
                                        return r;
                if (ip_allow_any)
                        if (int r = add_instructions_for_ip_any(p.get(), ACCESS_ALLOWED); r < 0)
                                return r;
                if (ip_deny_any)
                        if (int r = add_instructions_for_ip_any(p.get(), ACCESS_DENIED); r < 0)
                                return r;
        }

        // Dropped only when a deny entry matched and no allow entry did.
        const struct bpf_insn decision[] = {
                b::mov64_imm(BPF_REG_0, 1),
                b::jmp_imm(BPF_JNE, BPF_REG_8, ACCESS_DENIED, 1),
                b::mov64_imm(BPF_REG_0, 0),
        };
        // By the value of r8: 0 (no match), 1 (allowed) and 3 (both) leave r0 at 1 and the packet
        // passes; only 2 reaches the move of 0. With a denied /8 and an allowed /16 inside it, an
        // address in the /16 gets 3 and passes, while one elsewhere in the /8 gets 2 and is
        // dropped.
        if (int r = bpf_program_add_instructions(p.get(), decision, ELEMENTSOF(decision)); r < 0)
                return r;

        if (counter_fd >= 0) {
                // Index 0 counts packets, index 1 bytes; dropped packets are not counted.
                const struct bpf_insn skip_dropped[] = {b::jmp_imm(BPF_JEQ, BPF_REG_0, 0, 2 * kCountLength + 1)};
                // The jump of 21 covers two blocks of 10 and the restoring move after them, so a
                // dropped packet arrives at the exit with r0 still 0.
                if (int r = bpf_program_add_instructions(p.get(), skip_dropped, ELEMENTSOF(skip_dropped)); r < 0)
                        return r;
                if (int r = add_count_instructions(p.get(), counter_fd, 0, b::mov64_imm(BPF_REG_1, 1)); r < 0)
                        return r;
                if (int r = add_count_instructions(
                            p.get(), counter_fd, 1,
                            b::ldx_mem(BPF_W, BPF_REG_1, BPF_REG_6, offsetof(struct __sk_buff, len)));
                    r < 0)
                        return r;
                // The counting leaves r0 with a counter's address or 0. Only packets that pass get
                // here, so 1 is the right verdict again.
                const struct bpf_insn restore[] = {b::mov64_imm(BPF_REG_0, 1)};
                if (int r = bpf_program_add_instructions(p.get(), restore, ELEMENTSOF(restore)); r < 0)
                        return r;
        }

        const struct bpf_insn end[] = {b::exit_insn()};
        if (int r = bpf_program_add_instructions(p.get(), end, ELEMENTSOF(end)); r < 0)
                return r;

        *ret = TAKE_PTR(p);
        return 0;
}

// The stored value is not read by the programs, which test only whether an entry was found; the
// verdict they add is fixed in their instructions. A prefix named at several levels overwrites its
// own entry with the same value. A family that occurs in the set needs a valid descriptor.
int bpf_firewall_add_access_items(Set *prefixes, int ipv4_map_fd, int ipv6_map_fd, int verdict) {
        uint64_t value = static_cast<uint64_t>(verdict);
        for (auto *a : set_items<InAddrPrefix *>(prefixes)) {
                int r;
                if (a->family == AF_INET) {
                        Key4 key = {a->prefixlen, {}};
                        memcpy(key.address, &a->address.in, sizeof key.address);
                        r = bpf_map_update_element(ipv4_map_fd, &key, &value);
                } else if (a->family == AF_INET6) {
                        Key6 key = {a->prefixlen, {}};
                        memcpy(key.address, &a->address.in6, sizeof key.address);
                        r = bpf_map_update_element(ipv6_map_fd, &key, &value);
                } else
                        return -EAFNOSUPPORT;
                if (r < 0)
                        return r;
        }
        return 0;
}

// The prefix set of one verdict at a level, reduced once.
int level_prefixes(CGroupContext *cc, int verdict, Set **ret) {
        Set *s = verdict == ACCESS_ALLOWED ? cc->ip_address_allow : cc->ip_address_deny;
        bool *reduced = verdict == ACCESS_ALLOWED ? &cc->ip_address_allow_reduced : &cc->ip_address_deny_reduced;
        // The set is reduced in place in the context, so a slice above many units is not reduced
        // again for each of them. The flag is set only after success, and a failed reduction is
        // tried again on the next call.
        if (!*reduced) {
                if (int r = in_addr_prefixes_reduce(s); r < 0)
                        return r;
                *reduced = true;
        }
        *ret = s;
        return 0;
}

// Walks twice from the unit up through its slices: first to count the prefixes per family, then to
// fill the maps. The counting comes first because a map's capacity is fixed when it is created. A
// prefix named by both the unit and its slice is counted twice but takes one entry, so the
// capacity may exceed the need. The outputs are written only on success, and the caller then owns
// the descriptors.
int bpf_firewall_prepare_access_maps(Unit *u, int verdict, int *ret_ipv4_map_fd, int *ret_ipv6_map_fd,
                                     bool *ret_has_any) {
        assert(ret_ipv4_map_fd);
        assert(ret_ipv6_map_fd);
        assert(ret_has_any);

        size_t n4 = 0, n6 = 0;
        for (Unit *p = u; p; p = unit_slice(p)) {
                CGroupContext *cc = unit_get_cgroup_context(p);
                if (!cc)
                        continue;
                Set *s;
                if (int r = level_prefixes(cc, verdict, &s); r < 0)
                        return r;
                for (auto *a : set_items<InAddrPrefix *>(s)) {
                        if (a->family == AF_INET)
                                n4++;
                        else if (a->family == AF_INET6)
                                n6++;
                }
                // One level that covers all addresses settles the verdict for the whole chain, so
                // no maps are needed and the levels above are not looked at.
                if (in_addr_prefixes_is_any(s)) {
                        *ret_ipv4_map_fd = *ret_ipv6_map_fd = -EBADF;
                        *ret_has_any = true;
                        return 0;
                }
        }

        OwnedFd ipv4_fd, ipv6_fd;
        // A family without prefixes gets no map; the compile step leaves out the lookup for a
        // descriptor below 0.
        if (n4 > 0) {
                ipv4_fd.reset(new_prefix_map("4_", u->id, sizeof(Key4), n4));
                if (ipv4_fd.get() < 0)
                        return ipv4_fd.get();
        }
        if (n6 > 0) {
                ipv6_fd.reset(new_prefix_map("6_", u->id, sizeof(Key6), n6));
                if (ipv6_fd.get() < 0)
                        return ipv6_fd.get();
        }

        for (Unit *p = u; p; p = unit_slice(p)) {
                CGroupContext *cc = unit_get_cgroup_context(p);
                if (!cc)
                        continue;
                Set *s = verdict == ACCESS_ALLOWED ? cc->ip_address_allow : cc->ip_address_deny;
                if (int r = bpf_firewall_add_access_items(s, ipv4_fd.get(), ipv6_fd.get(), verdict); r < 0)
                        return r;
        }

        *ret_ipv4_map_fd = ipv4_fd.release();
        *ret_ipv6_map_fd = ipv6_fd.release();
        *ret_has_any = false;
        return 0;
}

int bpf_firewall_prepare_accounting_maps(Unit *u, bool enabled, CGroupRuntime *crt) {
        // Turning accounting off closes the maps and clears ip_accounting_extra, so that counting
        // starts from zero when it is turned on again.
        if (!enabled) {
                crt->ip_accounting_ingress_map_fd = safe_close(crt->ip_accounting_ingress_map_fd);
                crt->ip_accounting_egress_map_fd = safe_close(crt->ip_accounting_egress_map_fd);
                for (uint64_t &v : crt->ip_accounting_extra)
                        v = 0;
                return 0;
        }

        // Existing maps stay, so the counts go on across recompilation.
        struct {
                int *fd;
                const char *prefix;
        } maps[] = {
                {&crt->ip_accounting_ingress_map_fd, "I_"},
                {&crt->ip_accounting_egress_map_fd, "E_"},
        };
        // If the second map cannot be created, the first one stays in the runtime and is used by
        // the next call.
        for (auto &m : maps) {
                if (*m.fd >= 0)
                        continue;
                OwnedStr name{strjoin(m.prefix, u->id)};
                if (!name)
                        return -ENOMEM;
                int fd = bpf_map_new(name.get(), BPF_MAP_TYPE_ARRAY, sizeof(uint32_t), sizeof(uint64_t), 2, 0);
                if (fd < 0)
                        return fd;
                *m.fd = fd;
        }
        return 0;
}

// Empties the set first, so that it holds just the programs of the current paths. The first
// failure ends the loop and leaves the programs loaded until then in the set. A program belongs to
// the loop's local owner until the set has taken it.
int load_bpf_progs_from_fs_to_set(Unit *u, char **filter_paths, Set **set) {
        set_clear(*set);
        for (char *path : strv_range(filter_paths)) {
                OwnedBPFProgram prog;
                if (int r = bpf_program_new(BPF_PROG_TYPE_CGROUP_SKB, nullptr, prog.put()); r < 0)
                        return log_unit_error_errno(u, r, "bpf-firewall: Allocation of SKB BPF program failed: %m");
                if (int r = bpf_program_load_from_bpf_fs(prog.get(), path); r < 0)
                        return log_unit_error_errno(u, r, "bpf-firewall: Loading of custom BPF program %s failed: %m",
                                                    path);
                if (int r = set_ensure_put(set, &bpf_program_hash_ops, prog.get()); r < 0)
                        return log_oom();
                (void) TAKE_PTR(prog);
        }
        return 0;
}

// Moves the programs one by one from the loaded set to the installed one. Each changes its owner
// before it is attached, so one that fails to attach stays in the installed set and is freed with
// it, while those after it remain in the loaded set. After success the loaded set is empty, so
// bpf_firewall_load_custom() has to fill it again before the next install.
int attach_custom_bpf_progs(Unit *u, const char *path, int attach_type, Set **set, Set **set_installed) {
        set_clear(*set_installed);
        for (;;) {
                OwnedBPFProgram taken{static_cast<BPFProgram *>(set_steal_first(*set))};
                if (!taken)
                        break;
                if (int r = set_ensure_put(set_installed, &bpf_program_hash_ops, taken.get()); r < 0)
                        return log_oom();
                BPFProgram *prog = taken.release();
                if (int r = bpf_program_cgroup_attach(prog, attach_type, path, BPF_F_ALLOW_MULTI); r < 0)
                        return log_unit_error_errno(u, r,
                                                    "bpf-firewall: Attaching custom %s BPF program to cgroup %s "
                                                    "failed: %m",
                                                    attach_type == BPF_CGROUP_INET_INGRESS ? "ingress" : "egress",
                                                    path);
        }
        return 0;
}

} // namespace

// Probes in steps and stops at the first that fails: hierarchy, allocation, load, detach call,
// then an attach with BPF_F_ALLOW_MULTI. A missing feature is cached with its reason and returned
// as BPF_FIREWALL_UNSUPPORTED; only a failure to determine the hierarchy returns an error, and
// that is not cached.
int bpf_firewall_supported(void) {
        if (cached_support >= 0)
                return cached_support;

        int r = cg_unified_controller(VEXMORA_CGROUP_CONTROLLER);
        if (r < 0)
                return log_error_errno(r, "bpf-firewall: Can't determine whether the unified hierarchy is used: %m");
        if (r == 0) {
                log_debug("bpf-firewall: Not running with unified cgroup hierarchy, BPF firewalling is not supported.");
                return unsupported(-EUCLEAN);
        }

        OwnedBPFProgram prog;
        if (r = bpf_program_new(BPF_PROG_TYPE_CGROUP_SKB, nullptr, prog.put()); r < 0) {
                log_debug_errno(r, "bpf-firewall: Can't allocate CGROUP SKB BPF program, BPF firewalling is not "
                                   "supported: %m");
                return unsupported(r);
        }
        if (r = bpf_program_add_instructions(prog.get(), kTrivial, ELEMENTSOF(kTrivial)); r < 0) {
                log_debug_errno(r, "bpf-firewall: Can't add trivial instructions to CGROUP SKB BPF program, BPF "
                                   "firewalling is not supported: %m");
                return unsupported(r);
        }
        if (r = bpf_program_load_kernel(prog.get(), nullptr, 0); r < 0) {
                log_debug_errno(r, "bpf-firewall: Can't load kernel CGROUP SKB BPF program, BPF firewalling is not "
                                   "supported: %m");
                return unsupported(r);
        }

        // Invalid descriptors on purpose: a kernel that knows the call answers EBADF.
        union bpf_attr attr = {};
        // No cgroup or program can be found behind these descriptors, so the call changes nothing.
        // What matters is which error comes back: EBADF shows that the command got as far as
        // looking them up.
        attr.attach_type = BPF_CGROUP_INET_EGRESS;
        attr.target_fd = static_cast<uint32_t>(-EBADF);
        attr.attach_bpf_fd = static_cast<uint32_t>(-EBADF);
        r = bpf_call(BPF_PROG_DETACH, &attr);
        if (r >= 0) {
                log_debug("bpf-firewall: Wut? Kernel accepted our invalid BPF_PROG_DETACH call? Something is weird, "
                          "assuming BPF firewalling is broken and hence not supported.");
                return unsupported(-EBADE);
        }
        if (r != -EBADF) {
                log_debug_errno(r, "bpf-firewall: Didn't get EBADF from BPF_PROG_DETACH, BPF firewalling is not "
                                   "supported: %m");
                return unsupported(r);
        }

        // The same test with the flag added. The kernel checks the flags before the descriptors,
        // so EBADF means that the flag is known and EINVAL that it is not.
        attr = {};
        attr.attach_type = BPF_CGROUP_INET_EGRESS;
        attr.target_fd = static_cast<uint32_t>(-EBADF);
        attr.attach_bpf_fd = static_cast<uint32_t>(-EBADF);
        attr.attach_flags = BPF_F_ALLOW_MULTI;
        r = bpf_call(BPF_PROG_ATTACH, &attr);
        if (r >= 0) {
                log_debug("bpf-firewall: Wut? Kernel accepted our invalid BPF_PROG_ATTACH+BPF_F_ALLOW_MULTI call? "
                          "Something is weird, assuming BPF firewalling is broken and hence not supported.");
                return unsupported(-EBADE);
        }
        if (r == -EBADF) {
                log_debug(
                        "bpf-firewall: Got EBADF when using BPF_F_ALLOW_MULTI, which indicates it is supported. Yay!");
                return cached_support = BPF_FIREWALL_SUPPORTED_WITH_MULTI;
        }
        if (r == -EINVAL)
                log_debug("bpf-firewall: Got EINVAL error when using BPF_F_ALLOW_MULTI, which indicates it's not "
                          "supported.");
        else
                log_debug_errno(r, "bpf-firewall: Got unexpected error when using BPF_F_ALLOW_MULTI, assuming it's not "
                                   "supported: %m");
        // This is still support: one program per cgroup and direction can be attached. The callers
        // rule out slices and custom filters in this case.
        return cached_support = BPF_FIREWALL_SUPPORTED;
}

void emit_bpf_firewall_warning(Unit *u) {
        assert(u);
        if (warning_shown || MANAGER_IS_TEST_RUN(u->manager))
                return;
        // In a container, a refusal for lack of permission is to be expected, so it is logged at
        // debug level. It counts as shown all the same, and later calls return at once.
        bool quiet = IN_SET(unsupported_reason, -EACCES, -EPERM) && detect_container() > 0;
        log_unit_full_errno(u, quiet ? LOG_DEBUG : LOG_WARNING, unsupported_reason,
                            "unit configures an IP firewall, but %s.\n(This warning is only shown for the first unit "
                            "using IP firewalling.)",
                            getuid() != 0 ? "not running as root"
                                          : "the local system does not support BPF/cgroup firewalling");
        warning_shown = true;
}

namespace {

// The kind of support there is, or -EOPNOTSUPP (logged for the unit) where there is none.
int firewall_support(Unit *u) {
        int supported = bpf_firewall_supported();
        if (supported < 0)
                return supported;
        if (supported == BPF_FIREWALL_UNSUPPORTED)
                return log_unit_debug_errno(u, SYNTHETIC_ERRNO(EOPNOTSUPP),
                                            "bpf-firewall: BPF firewalling not supported, proceeding without.");
        return supported;
}

} // namespace

// The first of two steps: it prepares the maps and builds the programs into ip_bpf_ingress and
// ip_bpf_egress, for bpf_firewall_install() to attach. The installed programs are not touched, so
// they go on filtering when a step here fails. The maps have to come before the programs, which
// contain their descriptors.
int bpf_firewall_compile(Unit *u) {
        assert(u);
        CGroupContext *cc = unit_get_cgroup_context(u);
        if (!cc)
                return -EINVAL;
        CGroupRuntime *crt = unit_setup_cgroup_runtime(u);
        if (!crt)
                return -ENOMEM;

        int supported = firewall_support(u);
        if (supported < 0)
                return supported;
        bool is_slice = u->type == UNIT_SLICE;
        // A program attached without the flag keeps the cgroups below it from having their own, so
        // a slice cannot be given one.
        if (supported != BPF_FIREWALL_SUPPORTED_WITH_MULTI && is_slice)
                return log_unit_debug_errno(u, SYNTHETIC_ERRNO(EOPNOTSUPP),
                                            "bpf-firewall: BPF_F_ALLOW_MULTI is not supported, not doing BPF firewall "
                                            "on slice units.");
        bool multi = supported == BPF_FIREWALL_SUPPORTED_WITH_MULTI;

        // What an earlier compile left unattached is dropped, along with the descriptors of its
        // access maps. The accounting maps are not closed here, because their counts have to
        // survive.
        crt->ip_bpf_ingress = bpf_program_free(crt->ip_bpf_ingress);
        crt->ip_bpf_egress = bpf_program_free(crt->ip_bpf_egress);
        close_access_maps(crt);

        // A slice only counts: the units below it carry its rules in their own maps.
        bool allow_any = false, deny_any = false;
        if (!is_slice) {
                if (int r = bpf_firewall_prepare_access_maps(u, ACCESS_ALLOWED, &crt->ipv4_allow_map_fd,
                                                             &crt->ipv6_allow_map_fd, &allow_any);
                    r < 0)
                        return log_unit_error_errno(u, r, "bpf-firewall: Preparation of BPF allow maps failed: %m");
                if (int r = bpf_firewall_prepare_access_maps(u, ACCESS_DENIED, &crt->ipv4_deny_map_fd,
                                                             &crt->ipv6_deny_map_fd, &deny_any);
                    r < 0)
                        return log_unit_error_errno(u, r, "bpf-firewall: Preparation of BPF deny maps failed: %m");
        }

        if (int r = bpf_firewall_prepare_accounting_maps(u, cc->ip_accounting, crt); r < 0)
                return log_unit_error_errno(u, r, "bpf-firewall: Preparation of BPF accounting maps failed: %m");

        // Both any flags go to both directions, since the rules are about the remote address: the
        // source on ingress, the destination on egress. A program name is passed only where
        // BPF_F_ALLOW_MULTI is supported.
        if (int r = bpf_firewall_compile_bpf(u, multi ? "vx_fw_ingress" : nullptr, true, &crt->ip_bpf_ingress,
                                             allow_any, deny_any);
            r < 0)
                return log_unit_error_errno(u, r, "bpf-firewall: Compilation of ingress BPF program failed: %m");
        if (int r = bpf_firewall_compile_bpf(u, multi ? "vx_fw_egress" : nullptr, false, &crt->ip_bpf_egress, allow_any,
                                             deny_any);
            r < 0)
                return log_unit_error_errno(u, r, "bpf-firewall: Compilation of egress BPF program failed: %m");
        return 0;
}

// Only loads the pinned programs; bpf_firewall_install() attaches them after the built ones.
// Without filters for either direction it returns 0 before asking for support.
int bpf_firewall_load_custom(Unit *u) {
        assert(u);
        CGroupContext *cc = unit_get_cgroup_context(u);
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!cc || !crt)
                return 0;
        if (strv_isempty(cc->ip_filters_ingress) && strv_isempty(cc->ip_filters_egress))
                return 0;

        int supported = bpf_firewall_supported();
        if (supported < 0)
                return supported;
        if (supported != BPF_FIREWALL_SUPPORTED_WITH_MULTI)
                return log_unit_debug_errno(u, SYNTHETIC_ERRNO(EOPNOTSUPP),
                                            "bpf-firewall: BPF_F_ALLOW_MULTI not supported, cannot attach custom BPF "
                                            "programs.");

        if (int r = load_bpf_progs_from_fs_to_set(u, cc->ip_filters_ingress, &crt->ip_bpf_custom_ingress); r < 0)
                return r;
        return load_bpf_progs_from_fs_to_set(u, cc->ip_filters_egress, &crt->ip_bpf_custom_egress);
}

// The second step: it attaches what bpf_firewall_compile() built and drops what was installed
// before. A null pending program means that none is needed, and the old one is then just removed.
// Since a successful attach takes the pending program, each install needs a compile before it; a
// second install on its own would remove the filters.
int bpf_firewall_install(Unit *u) {
        assert(u);
        CGroupContext *cc = unit_get_cgroup_context(u);
        if (!cc)
                return -EINVAL;
        CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (!crt || !crt->cgroup_path || !crt->cgroup_realized)
                return -EINVAL;

        int supported = firewall_support(u);
        if (supported < 0)
                return supported;
        bool multi = supported == BPF_FIREWALL_SUPPORTED_WITH_MULTI;
        if (!multi && u->type == UNIT_SLICE)
                return log_unit_debug_errno(u, SYNTHETIC_ERRNO(EOPNOTSUPP),
                                            "bpf-firewall: BPF_F_ALLOW_MULTI not supported, not doing BPF firewall on "
                                            "slice units.");
        if (!multi && (!set_isempty(crt->ip_bpf_custom_ingress) || !set_isempty(crt->ip_bpf_custom_egress)))
                return log_unit_debug_errno(u, SYNTHETIC_ERRNO(EOPNOTSUPP),
                                            "bpf-firewall: BPF_F_ALLOW_MULTI not supported, cannot attach custom BPF "
                                            "programs.");

        OwnedStr path;
        if (int r = cg_get_path(VEXMORA_CGROUP_CONTROLLER, crt->cgroup_path, nullptr, path.put()); r < 0)
                return log_unit_error_errno(u, r, "bpf-firewall: Failed to determine cgroup path: %m");

        // With several programs per hook the old ones stay attached until the new ones are; with one per hook
        // they have to go first.
        uint32_t flags = multi ? BPF_F_ALLOW_MULTI : 0;
        OwnedBPFProgram old_ingress, old_egress;
        // Taking the pointers clears the installed fields, which from then on tell whether a new
        // program was attached. The local owners free the old programs at the latest on return,
        // unless a failure path hands them back.
        if (multi) {
                old_ingress.reset(TAKE_PTR(crt->ip_bpf_ingress_installed));
                old_egress.reset(TAKE_PTR(crt->ip_bpf_egress_installed));
        } else {
                crt->ip_bpf_ingress_installed = bpf_program_free(crt->ip_bpf_ingress_installed);
                crt->ip_bpf_egress_installed = bpf_program_free(crt->ip_bpf_egress_installed);
        }

        if (crt->ip_bpf_egress) {
                if (int r = bpf_program_cgroup_attach(crt->ip_bpf_egress, BPF_CGROUP_INET_EGRESS, path.get(), flags);
                    r < 0) {
                        // The old programs keep guarding the cgroup.
                        crt->ip_bpf_ingress_installed = old_ingress.release();
                        crt->ip_bpf_egress_installed = old_egress.release();
                        return log_unit_error_errno(u, r,
                                                    "bpf-firewall: Attaching egress BPF program to cgroup %s "
                                                    "failed: %m",
                                                    path.get());
                }
                crt->ip_bpf_egress_installed = TAKE_PTR(crt->ip_bpf_egress);
        }

        if (crt->ip_bpf_ingress) {
                if (int r = bpf_program_cgroup_attach(crt->ip_bpf_ingress, BPF_CGROUP_INET_INGRESS, path.get(), flags);
                    r < 0) {
                        crt->ip_bpf_ingress_installed = old_ingress.release();
                        // A new egress program that is already attached stays, and its predecessor
                        // goes with old_egress. The old one is given back only when there was no
                        // new one.
                        if (!crt->ip_bpf_egress_installed)
                                crt->ip_bpf_egress_installed = old_egress.release();
                        return log_unit_error_errno(u, r,
                                                    "bpf-firewall: Attaching ingress BPF program to cgroup %s "
                                                    "failed: %m",
                                                    path.get());
                }
                crt->ip_bpf_ingress_installed = TAKE_PTR(crt->ip_bpf_ingress);
        }

        // The new programs are in place: the old ones go now (detaching them).
        old_ingress.reset();
        old_egress.reset();

        // Custom filters run beside the built programs on the same hook, and a packet has to pass
        // all of them.
        if (int r = attach_custom_bpf_progs(u, path.get(), BPF_CGROUP_INET_EGRESS, &crt->ip_bpf_custom_egress,
                                            &crt->ip_bpf_custom_egress_installed);
            r < 0)
                return r;
        return attach_custom_bpf_progs(u, path.get(), BPF_CGROUP_INET_INGRESS, &crt->ip_bpf_custom_ingress,
                                       &crt->ip_bpf_custom_ingress_installed);
}

// Either output may be null. The packet count goes through a local variable, so *ret_packets is
// untouched when reading the bytes fails.
int bpf_firewall_read_accounting(int map_fd, uint64_t *ret_bytes, uint64_t *ret_packets) {
        if (map_fd < 0)
                return -EBADF;
        uint64_t packets = 0;
        if (ret_packets) {
                uint32_t key = 0;
                if (int r = bpf_map_lookup_element(map_fd, &key, &packets); r < 0)
                        return r;
        }
        if (ret_bytes) {
                uint32_t key = 1;
                if (int r = bpf_map_lookup_element(map_fd, &key, ret_bytes); r < 0)
                        return r;
        }
        if (ret_packets)
                *ret_packets = packets;
        return 0;
}

// Stops at the first error, so a failure on the second counter leaves the packets cleared and the
// bytes as they were.
int bpf_firewall_reset_accounting(int map_fd) {
        if (map_fd < 0)
                return -EBADF;
        for (uint32_t key = 0; key < 2; key++) {
                uint64_t value = 0;
                if (int r = bpf_map_update_element(map_fd, &key, &value); r < 0)
                        return r;
        }
        return 0;
}

// Gives up all firewall state of a unit, pending and installed alike. Freeing the installed
// programs detaches them, so these filters no longer apply to the cgroup afterwards. Each field
// takes the return value of the call that released it, so none keeps a stale descriptor or
// pointer.
void bpf_firewall_close(CGroupRuntime *crt) {
        assert(crt);
        crt->ip_accounting_ingress_map_fd = safe_close(crt->ip_accounting_ingress_map_fd);
        crt->ip_accounting_egress_map_fd = safe_close(crt->ip_accounting_egress_map_fd);
        close_access_maps(crt);

        crt->ip_bpf_ingress = bpf_program_free(crt->ip_bpf_ingress);
        crt->ip_bpf_ingress_installed = bpf_program_free(crt->ip_bpf_ingress_installed);
        crt->ip_bpf_egress = bpf_program_free(crt->ip_bpf_egress);
        crt->ip_bpf_egress_installed = bpf_program_free(crt->ip_bpf_egress_installed);

        crt->ip_bpf_custom_ingress = set_free(crt->ip_bpf_custom_ingress);
        crt->ip_bpf_custom_egress = set_free(crt->ip_bpf_custom_egress);
        crt->ip_bpf_custom_ingress_installed = set_free(crt->ip_bpf_custom_ingress_installed);
        crt->ip_bpf_custom_egress_installed = set_free(crt->ip_bpf_custom_egress_installed);
}

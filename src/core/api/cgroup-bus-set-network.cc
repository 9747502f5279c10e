// The IP accounting and access lists, the BPF programs and the socket and interface restrictions of a unit, set over
// the bus.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "af-list.h"
#include "bpf-firewall.h"
#include "bpf-program.h"
#include "cgroup-dump.h"
#include "cgroup.h"
#include "escape.h"
#include "in-addr-prefix-util.h"
#include "memstream-util.h"
#include "parse-util.h"
#include "socket-util.h"

#include "cgroup-bus-set-internal.h"

namespace cgroup_bus_set {

namespace {

// Turns bus calls on a unit's network settings into changes to its CGroupContext and into lines of
// its settings file. A list setter reads and checks the entries first; a call whose flags are not
// applying ends there with 1 and leaves the context as it was. In an applying call an array with
// entries changes the list held in the context, while an empty array clears it. The setter then
// writes the list as it now stands, not just what the call brought, after a bare "name=" line that
// resets what was read before. The two tables at the end tie the property names to the setters,
// and a setter that serves two properties picks its list by the name it is given.
void store_ip_accounting(Unit *u, bool b) {
        unit_get_cgroup_context(u)->ip_accounting = b;
        // IP accounting marks the BPF part of the cgroup instead of a controller mask, which is
        // why it has a store function of its own for set_bool().
        unit_invalidate_cgroup_bpf(u);
}

// Adds address prefixes to the allow or the deny list. The message is an array of (family, address
// bytes, prefix length), read by hand here because the address is itself a byte array.
int set_ip_address_access(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        bool allow = streq(name, "IPAddressAllow");
        // Pointers to the context's fields, not copies of them: the code below can create, extend
        // or free either list through the same variable.
        Set **list = allow ? &c->ip_address_allow : &c->ip_address_deny;
        bool *reduced = allow ? &c->ip_address_allow_reduced : &c->ip_address_deny_reduced;

        if (int r = vx_bus_message_enter_container(message, 'a', "(iayu)"); r < 0)
                return r;
        // The call's prefixes are collected here and merged once the whole array has been read. A
        // bad third entry thus refuses the call with the first two not yet in the unit's list.
        OwnedSet added;
        bool any = false;
        int r;
        // The result is positive for each struct entered, 0 at the end of the array and negative
        // on a broken message. The loop leaves with one of the last two in r, which
        // bus_setter_end_array() then gets.
        while ((r = vx_bus_message_enter_container(message, 'r', "iayu")) > 0) {
                int32_t family;
                const void *bytes;
                size_t size;
                uint32_t prefixlen;
                if (r = vx_bus_message_read(message, "i", &family); r < 0)
                        return r;
                if (r = vx_bus_message_read_array(message, 'y', &bytes, &size); r < 0)
                        return r;
                if (r = vx_bus_message_read(message, "u", &prefixlen); r < 0)
                        return r;
                // The struct is left before its values are checked, so that the continue further
                // down finds the message at the next entry.
                if (r = vx_bus_message_exit_container(message); r < 0)
                        return r;
                if (!IN_SET(family, AF_INET, AF_INET6))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects IPv4 or IPv6 addresses only.", name);
                // The address length in bytes that the family calls for; the prefix limit is
                // derived from it as well.
                size_t want = family == AF_INET ? 4 : 16;
                if (size != want)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "IP address has wrong size for family (%s, expected %zu, got %zu)",
                                                 af_to_name(family), want, size);
                // The limit is 32 bits for IPv4 and 128 for IPv6: a length of 32 on an IPv4
                // address names a single host and passes, 33 is refused.
                if (prefixlen > want * 8)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Prefix length %" PRIu32 " too large for address family %s.",
                                                 prefixlen, af_to_name(family));
                any = true;
                if (!unit_write_flags_is_applying(flags))
                        continue;
                // The cast to eight bits loses nothing, as the length was found to be 128 at most.
                InAddrPrefix prefix = {.family = family, .prefixlen = static_cast<uint8_t>(prefixlen)};
                // The size was compared with the family's 4 or 16 bytes above, so the copy stays
                // within the address field.
                memcpy(&prefix.address, bytes, size);
                if (r = in_addr_prefix_add(inout(added), &prefix); r < 0)
                        return r;
        }
        if (r = bus_setter_end_array(message, r); r < 0)
                return r;
        // A checking call has now validated all the entries and ends without touching the context
        // or the file.
        if (!unit_write_flags_is_applying(flags))
                return 1;

        unit_invalidate_cgroup_bpf(u);
        // The reset line comes first. If memory runs out here, text is null, add_line() leaves it
        // so and write_lines() reports -ENOMEM.
        OwnedStr text{strjoin(name, "=\n")};
        // Entries extend the list that is already there. An array without entries is the request
        // to drop the list, and then the reset line is all that gets written.
        if (any) {
                *reduced = false;
                if (r = in_addr_prefixes_merge(list, added.get()); r < 0)
                        return r;
                // In address order, so that the same list always gives the same lines.
                Owned<void *, free> sorted;
                size_t n;
                // The sorted array holds pointers to the prefixes of the set. Freeing the array at
                // the end of the block leaves the prefixes themselves with the set.
                if (r = set_dump_sorted(*list, sorted.put(), &n); r < 0)
                        return r;
                for (size_t i = 0; i < n; i++) {
                        const auto *p = static_cast<const InAddrPrefix *>(sorted.get()[i]);
                        // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminating null;
                        // the extra bytes make room for a suffix as long as "/128".
                        char buf[INET6_ADDRSTRLEN + 5];
                        if (in_addr_prefix_to_string(p->family, &p->address, p->prefixlen, buf, sizeof buf) < 0)
                                continue;
                        add_line(text, name, buf);
                }
        } else {
                *reduced = true;
                *list = set_free(*list);
        }
        return write_lines(u, flags, name, text);
}

// Adds pinned filter program paths to the ingress or egress list. The array is read through the
// lambda, which bus_setter_read_each() runs on the entries; the result is negative on failure and
// 0 when the array was empty.
int set_ip_filter_paths(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        char ***list = streq(name, "IPIngressFilterPath") ? &c->ip_filters_ingress : &c->ip_filters_egress;
        auto each = [&](const char *path) {
                // The empty string is tested first, then a path with redundant or parent
                // components, then a relative one. All three give the same error.
                if (isempty(path) || !path_is_normalized(path) || !path_is_absolute(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects a normalized absolute path.", name);
                // Written as received: the path must not be able to end its line.
                if (int r = bus_setter_check_text(name, path, flags, error); r < 0)
                        return r;
                // A path that is already listed is skipped, so sending the same path twice leaves
                // one entry and one line.
                if (unit_write_flags_is_applying(flags) && !strv_contains(*list, path))
                        if (strv_extend(list, path) < 0)
                                return log_oom();
                return 0;
        };
        int any = bus_setter_read_each<const char *>(message, "s", each);
        if (any < 0)
                return any;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        // No entries in the array means that the list is to be emptied.
        if (!any)
                *list = strv_free(*list);
        unit_invalidate_cgroup_bpf(u);
        OwnedStr text{strjoin(name, "=\n")};
        for (char *p : strv_range(*list))
                add_line(text, name, p);
        // with_paths() doubles a "%" in the paths, as the loader would otherwise take it for the
        // start of a specifier.
        int r = write_lines(u, with_paths(flags), name, text);
        if (r < 0)
                return r;

        // Reached with the setting already stored and written: missing kernel support is reported
        // in the log and does not refuse the call. An emptied list needs no support and skips the
        // test.
        if (!strv_isempty(*list)) {
                // Static, hence shared by all units and by both the ingress and the egress
                // property: the first message is a warning, later ones go out at debug level.
                static bool warned = false;
                r = bpf_firewall_supported();
                if (r < 0)
                        return r;
                if (r != BPF_FIREWALL_SUPPORTED_WITH_MULTI) {
                        log_full(warned ? LOG_DEBUG : LOG_WARNING,
                                 "Transient unit %s configures an IP firewall with BPF, but the local system does not "
                                 "support BPF/cgroup firewalling with multiple filters.\n"
                                 "Starting this unit will fail! (This warning is only shown for the first started "
                                 "transient unit using IP firewalling.)",
                                 u->id);
                        warned = true;
                }
        }
        return 1;
}

// Adds pairs of attach type and pinned program path to the unit's list of foreign BPF programs.
int set_bpf_program(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        CGroupContext *c = unit_get_cgroup_context(u);
        auto each = [&](const char *type, const char *path) {
                // The type is converted during checking too, so that an unknown name is refused
                // before anything is applied.
                int attach = bpf_cgroup_attach_type_from_string(type);
                if (attach < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s expects a valid BPF attach type, got '%s'.", name, type);
                if (isempty(path) || !path_is_normalized(path) || !path_is_absolute(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects a normalized absolute path.", name);
                // Like the filter paths, this one ends up in a settings line and goes through the
                // same text check.
                if (int r = bus_setter_check_text(name, path, flags, error); r < 0)
                        return r;
                if (!unit_write_flags_is_applying(flags))
                        return 0;
                // A failure to add the program goes back through the reader and ends the call
                // before anything is written.
                return cgroup_context_add_bpf_foreign_program(c, attach, path);
        };
        int any = bus_setter_read_each<const char *, const char *>(message, "(ss)", each);
        if (any < 0)
                return any;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        // The loop takes off the head of the list until none is left; it ends because the removal
        // moves the head on.
        if (!any)
                while (c->bpf_foreign_programs)
                        cgroup_context_remove_bpf_foreign_program(c, c->bpf_foreign_programs);
        OwnedStr text{strjoin(name, "=\n")};
        // Walks from the tail back to the head, so the lines come out in the reverse of the list's
        // own order. A line has the form BPFProgram=type:path.
        for (const CGroupBPFForeignProgram *p = list_tail(c->bpf_foreign_programs); p; p = p->prev)
                add_line(text, name, bpf_cgroup_attach_type_to_string(p->attach_type), ":", p->bpffs_path);
        int r = write_lines(u, with_paths(flags), name, text);
        if (r < 0)
                return r;

        // The programs depend on the unified cgroup hierarchy. Without it the setting is kept and
        // a debug message tells that the start will fail; a negative result means the hierarchy
        // could not be determined.
        if (c->bpf_foreign_programs) {
                r = cg_all_unified();
                if (r < 0)
                        return r;
                if (r == 0)
                        log_debug("Transient unit %s configures a BPF program pinned to BPF filesystem, but the local "
                                  "system does not support that.\nStarting this unit will fail!",
                                  u->id);
        }
        return 1;
}

// The rules are written whole after a reset line, like every other list: without it a drop-in would add
// its rules to those it means to replace, and the transient file would repeat the earlier ones.
int set_socket_bind(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        // The list is chosen by name: SocketBindAllow takes the allow list, and the other name
        // that the table gives this setter takes the deny list.
        CGroupContext *c = unit_get_cgroup_context(u);
        CGroupSocketBindItem **list = streq(name, "SocketBindAllow") ? &c->socket_bind_allow : &c->socket_bind_deny;
        auto each = [&](int32_t family, int32_t protocol, uint16_t n_ports, uint16_t port_min) {
                // AF_UNSPEC stands for a rule that is not tied to a family, as protocol 0 below
                // stands for one not tied to TCP or UDP.
                if (!IN_SET(family, AF_UNSPEC, AF_INET, AF_INET6))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects INET or INET6 family, if specified.", name);
                if (!IN_SET(protocol, 0, IPPROTO_TCP, IPPROTO_UDP))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects TCP or UDP protocol, if specified.", name);
                // The range runs from port_min to port_min + n_ports - 1, so the sum may reach
                // 65536 but not pass it. Start 65535 with one port gives 65536 and is accepted;
                // with two ports it gives 65537 and is refused.
                if (static_cast<uint32_t>(port_min) + n_ports > 65536)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects maximum port value lesser than 65536.", name);
                // Port 0 cannot begin a range. With both numbers 0 the rule has no port range, and
                // that passes.
                if (port_min == 0 && n_ports != 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "%s= expects port range starting with positive value.", name);
                if (!unit_write_flags_is_applying(flags))
                        return 0;
                const CGroupSocketBindItem item = {
                        .address_family = family, .ip_protocol = protocol, .nr_ports = n_ports, .port_min = port_min};
                if (cgroup_context_add_socket_bind_item_dup(list, &item) < 0)
                        return log_oom();
                return 0;
        };
        int any = bus_setter_read_each<int32_t, int32_t, uint16_t, uint16_t>(message, "(iiqq)", each);
        if (any < 0)
                return any;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        // An empty array clears the rules. Otherwise lacking support is logged at debug level, and
        // the rules are still stored and written.
        if (!any)
                cgroup_context_remove_socket_bind(list);
        else if (!(u->manager->cgroup_supported & CGROUP_MASK_BPF_SOCKET_BIND))
                log_debug("Unit %s configures source compiled BPF programs but the local system does not support "
                          "that.\nStarting this unit will fail!",
                          u->id);
        // The rules' formatter writes to a stream: the lines are built in one in memory.
        MemStream m{};
        // Releases the stream on the early returns below.
        MemStreamGuard m_guard{&m};
        FILE *f = memstream_init(&m);
        if (!f)
                return -ENOMEM;
        // The reset line, which the other setters put into their OwnedStr at the start.
        fprintf(f, "%s=\n", name);
        // Goes from the tail to the head. The dump function prints the rule alone, so the name
        // before it and the line break after it are added here.
        for (const CGroupSocketBindItem *i = list_tail(*list); i; i = i->prev) {
                fprintf(f, "%s=", name);
                cgroup_context_dump_socket_bind_item(i, f);
                fputc('\n', f);
        }
        OwnedStr text;
        // The finished buffer passes to text, which frees it. A failure shows in r, so
        // write_line() can be called directly, without the null test of write_lines().
        if (int r = memstream_finalize(&m, text.put(), nullptr); r < 0)
                return r;
        write_line(u, flags, name, text.get());
        return 1;
}

// The whole resulting set is written, and only names that were applied: a drop-in replaces its
// predecessor, and a skipped name could carry a line break into the file.
int set_restrict_network_interfaces(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                                    vx_bus_error *) {
        // The context holds one set of names and one flag saying whether it is an allow or a deny
        // list. A call of the same kind adds names, and one of the other kind takes names out.
        // With eth0 and eth1 allowed, a deny call for eth1 leaves eth0 allowed and writes
        // RestrictNetworkInterfaces=eth0.
        CGroupContext *c = unit_get_cgroup_context(u);
        bool is_allow;
        OwnedStrv names;
        if (int r = bus_read_flagged_strv(message, &is_allow, names.put()); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        // An empty list drops the set and puts the flag back to its deny value, whichever kind the
        // call named.
        if (strv_isempty(names.get())) {
                c->restrict_network_interfaces_is_allow_list = false;
                c->restrict_network_interfaces = set_free(c->restrict_network_interfaces);
        } else {
                // The kind is settled only while the set is empty. Were it taken over from each
                // call, a deny call would turn the names already allowed into denied ones.
                if (set_isempty(c->restrict_network_interfaces))
                        c->restrict_network_interfaces_is_allow_list = is_allow;
                for (char *n : strv_range(names.get())) {
                        // Alternative interface names are accepted as well. A bad name is left out
                        // with a warning, and the rest of the call still applies.
                        if (!ifname_valid_full(n, IFNAME_VALID_ALTNAME)) {
                                log_warning("Invalid interface name, ignoring: %s", n);
                                continue;
                        }
                        if (c->restrict_network_interfaces_is_allow_list == is_allow) {
                                // The set stores a duplicate of its own, because names and its
                                // strings are freed when the function returns.
                                if (set_put_strdup(&c->restrict_network_interfaces, n) < 0)
                                        return log_oom();
                        } else
                                free(set_remove(c->restrict_network_interfaces, n));
                }
        }

        // Sorted, so that the same set always gives the same line. The names stay the set's.
        Owned<char *, free> sorted{set_get_strv(c->restrict_network_interfaces)};
        if (!sorted)
                return -ENOMEM;
        // Sorts the array of pointers in place; the set is not affected.
        strv_sort(sorted.get());
        OwnedStr text{strjoin(name, "=\n")};
        // When no names remain, for example after a removal, the reset line stands alone.
        if (!strv_isempty(sorted.get())) {
                OwnedStr joined{strv_join(sorted.get(), " ")};
                if (!joined)
                        return -ENOMEM;
                // A leading "~" marks a deny list: denying eth0 and eth1 gives
                // RestrictNetworkInterfaces=~eth0 eth1.
                add_line(text, name, c->restrict_network_interfaces_is_allow_list ? "" : "~", joined.get());
        }
        return write_lines(u, flags, name, text);
}

// Refuses an NFT table or set name, escaped for the message.
int invalid_nft_name(vx_bus_error *error, const char *what, const char *s) {
        // Escaping needs memory. If that fails, the message says "n/a" in place of the name, and
        // the refusal stands.
        OwnedStr e{cescape(s)};
        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid NFT %s name %s.", what, e ? e.get() : "n/a");
}

// Every set of the context is written, not only those of the call, as for the other lists.
int set_nft_set(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        // An entry names what is to be put into the NFT set, the protocol family, the table and
        // the set. An array with entries adds to the context's sets, an empty one clears them.
        CGroupContext *c = unit_get_cgroup_context(u);
        auto each = [&](int32_t source, int32_t nfproto, const char *table, const char *set) {
                if (!IN_SET(source, NFT_SET_SOURCE_CGROUP, NFT_SET_SOURCE_USER, NFT_SET_SOURCE_GROUP))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid source %d.", source);
                // A protocol without a name is refused, since the written line is made from the
                // name and not from the number.
                if (!nfproto_to_string(nfproto))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid protocol %d.", nfproto);
                // Table and set are checked as NFT identifiers before they go into a line whose
                // fields are divided by colons.
                if (!nft_identifier_valid(table))
                        return invalid_nft_name(error, "table", table);
                if (!nft_identifier_valid(set))
                        return invalid_nft_name(error, "set", set);
                if (!unit_write_flags_is_applying(flags))
                        return 0;
                return nft_set_add(&c->nft_set_context, static_cast<NFTSetSource>(source), nfproto, table, set);
        };
        int any = bus_setter_read_each<int32_t, int32_t, const char *, const char *>(message, "(iiss)", each);
        if (any < 0)
                return any;
        if (!unit_write_flags_is_applying(flags))
                return 1;

        if (!any)
                nft_set_context_clear(&c->nft_set_context);
        OwnedStr text{strjoin(name, "=\n")};
        for (size_t i = 0; i < c->nft_set_context.n_sets; i++) {
                const NFTSet *s = &c->nft_set_context.sets[i];
                // The line has the form NFTSet=source:protocol:table:set, with the first two
                // fields turned back from numbers into names.
                add_line(text, name, nft_set_source_to_string(s->source), ":", nfproto_to_string(s->nfproto), ":",
                         s->table, ":", s->set);
        }
        return write_lines(u, with_paths(flags), name, text);
}

// These are the names the setters receive. Where one setter serves a pair, it compares with one
// name of the pair and takes the other list for anything else, so a further row for it needs a
// change in the setter too.
const BusPropertySetter network_rows[] = {
        {"IPAccounting", set_bool<store_ip_accounting>},
        {"IPAddressAllow", set_ip_address_access},
        {"IPAddressDeny", set_ip_address_access},
        {"SocketBindAllow", set_socket_bind},
        {"SocketBindDeny", set_socket_bind},
        {"RestrictNetworkInterfaces", set_restrict_network_interfaces},
        {"NFTSet", set_nft_set},
};

// The programs a unit's cgroup is given only while a transient unit is being created.
const BusPropertySetter network_creation_rows[] = {
        {"IPIngressFilterPath", set_ip_filter_paths},
        {"IPEgressFilterPath", set_ip_filter_paths},
        {"BPFProgram", set_bpf_program},
};

} // namespace

// The flag is true for the table whose rows count only during creation. Constants have internal
// linkage by default; the extern declaration in the internal header is what makes these visible to
// other files.
const BusPropertySetterTable network_setters{network_rows, false},
        network_creation_setters{network_creation_rows, true};

} // namespace cgroup_bus_set

// What the policy tables are written with: one entry per attribute number or range, sets whose entry
// count is checked against the documented one while compiling, and union members.
#pragma once

#include <array>
#include <iterator>
#include <stddef.h>
#include <stdint.h>

#include "netlink-types.h"

namespace netlink_tables {

inline constexpr NetlinkPolicy policy(NetlinkAttributeType type, size_t size = 0) {
        NetlinkPolicy p;
        p.type = type;
        p.size = size;
        return p;
}

inline constexpr NetlinkPolicy flag = policy(NETLINK_TYPE_FLAG);
inline constexpr NetlinkPolicy u8 = policy(NETLINK_TYPE_U8);
inline constexpr NetlinkPolicy u16 = policy(NETLINK_TYPE_U16);
inline constexpr NetlinkPolicy u32 = policy(NETLINK_TYPE_U32);
inline constexpr NetlinkPolicy u64 = policy(NETLINK_TYPE_U64);
inline constexpr NetlinkPolicy s32 = policy(NETLINK_TYPE_S32);
inline constexpr NetlinkPolicy hw_address = policy(NETLINK_TYPE_ETHER_ADDR);
inline constexpr NetlinkPolicy cache_info = policy(NETLINK_TYPE_CACHE_INFO);
inline constexpr NetlinkPolicy socket_address = policy(NETLINK_TYPE_SOCKADDR);
// Nested payloads that no set describes (lightweight tunnel encapsulations): raw data only.
inline constexpr NetlinkPolicy nested_without_set = policy(NETLINK_TYPE_NESTED);

// A string of at most max_length bytes without its NUL; 0 for no limit.
inline constexpr NetlinkPolicy string(size_t max_length = 0) {
        return policy(NETLINK_TYPE_STRING, max_length);
}
inline constexpr NetlinkPolicy binary(size_t documented_length = 0) {
        return policy(NETLINK_TYPE_BINARY, documented_length);
}
// 4 or 16 where the attribute holds one family only.
inline constexpr NetlinkPolicy ip_address(size_t documented_length = 0) {
        return policy(NETLINK_TYPE_IN_ADDR, documented_length);
}
inline constexpr NetlinkPolicy nested(const NetlinkPolicySet *set, size_t header_size = 0) {
        NetlinkPolicy p = policy(NETLINK_TYPE_NESTED, header_size);
        p.policy_set = set;
        return p;
}
inline constexpr NetlinkPolicy union_by_string(const NetlinkPolicySetUnion *u) {
        NetlinkPolicy p = policy(NETLINK_TYPE_NESTED_UNION_BY_STRING);
        p.policy_set_union = u;
        return p;
}
inline constexpr NetlinkPolicy union_by_family(const NetlinkPolicySetUnion *u, size_t header_size = 0) {
        NetlinkPolicy p = policy(NETLINK_TYPE_NESTED_UNION_BY_FAMILY, header_size);
        p.policy_set_union = u;
        return p;
}

inline constexpr NetlinkPolicySetUnionElement by_string(const char *kind, NetlinkPolicySet set) {
        NetlinkPolicySetUnionElement e{};
        e.string = kind;
        e.policy_set = set;
        return e;
}
inline constexpr NetlinkPolicySetUnionElement by_family(int family, NetlinkPolicySet set) {
        NetlinkPolicySetUnionElement e{};
        e.family = family;
        e.policy_set = set;
        return e;
}

// One attribute number, or every number from first to last, with its policy.
struct PolicyEntry {
        uint16_t first, last;
        NetlinkPolicy policy;
        constexpr PolicyEntry(uint16_t n, NetlinkPolicy p) : first(n), last(n), policy(p) {}
        constexpr PolicyEntry(uint16_t a, uint16_t b, NetlinkPolicy p) : first(a), last(b), policy(p) {}
};

// Never defined: reaching it while compiling a table stops the build.
void policy_table_has_overlapping_or_reversed_entries();

template <size_t M>
constexpr size_t highest_number(const PolicyEntry (&entries)[M]) {
        size_t h = 0;
        for (const PolicyEntry &e : entries)
                h = e.last > h ? e.last : h;
        return h;
}

template <size_t N, size_t M>
constexpr std::array<NetlinkPolicy, N> policy_array(const PolicyEntry (&entries)[M]) {
        std::array<NetlinkPolicy, N> a{};
        for (const PolicyEntry &e : entries) {
                if (e.first > e.last)
                        policy_table_has_overlapping_or_reversed_entries();
                for (size_t n = e.first; n <= e.last; n++) {
                        if (a[n].type != NETLINK_TYPE_UNSPEC)
                                policy_table_has_overlapping_or_reversed_entries();
                        a[n] = e.policy;
                }
        }
        return a;
}

} // namespace netlink_tables

// name_set: the attributes of one container level. Its entry count follows from the highest number
// listed and must be the documented count, whatever the build's kernel headers say.
#define POLICY_SET(name, count, ...)                                                                                   \
        constexpr netlink_tables::PolicyEntry name##_entries[] = {__VA_ARGS__};                                        \
        constexpr auto name##_policies =                                                                               \
                netlink_tables::policy_array<netlink_tables::highest_number(name##_entries) + 1>(name##_entries);      \
        static_assert(name##_policies.size() == (count), "entry count of " #name);                                     \
        constexpr NetlinkPolicySet name##_set = {(count), name##_policies.data()}

// name_union: the members of a union in the order they are searched.
#define POLICY_SET_UNION(name, count, match_attribute, ...)                                                            \
        constexpr NetlinkPolicySetUnionElement name##_elements[] = {__VA_ARGS__};                                      \
        static_assert(std::size(name##_elements) == (count), "member count of " #name);                                \
        constexpr NetlinkPolicySetUnion name##_union = {(count), name##_elements, (match_attribute)}

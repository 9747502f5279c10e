/* Netlink: connections to the kernel's netlink protocols and typed, table-checked messages. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vx-event.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ether_addr;
struct ifa_cacheinfo;
struct in6_addr;
struct in_addr;
struct sockaddr_in;
struct sockaddr_in6;
struct sock_filter;

typedef struct vx_netlink vx_netlink;
typedef struct vx_netlink_message vx_netlink_message;
typedef struct vx_netlink_slot vx_netlink_slot;

/* A reply callback gets the reply (NULL for an empty dump, an error message for a failure or a
 * time-out); a match callback gets the broadcast. A negative result is logged and ignored; a match
 * callback that returns non-zero keeps older matches from seeing the message. */
typedef int (*vx_netlink_message_handler_t)(vx_netlink *nl, vx_netlink_message *m, void *userdata);
typedef void (*vx_netlink_destroy_t)(void *userdata);

/* Connections. A route-netlink connection; -ENOMEM or -errno. */
int vx_netlink_open(vx_netlink **ret);
/* Adopts a netlink socket, which the connection then owns. -EBADF for a negative fd, -EIO when the
 * socket's protocol can't be read; on failure the caller still owns fd. */
int vx_netlink_open_fd(vx_netlink **ret, int fd);
vx_netlink *vx_netlink_ref(vx_netlink *nl);
/* Always returns NULL. */
vx_netlink *vx_netlink_unref(vx_netlink *nl);

/* The calls below that use the connection refuse a forked child with -ECHILD. Timeouts are relative
 * microseconds: 0 is the default (25 s, or $VEXMORA_NETLINK_DEFAULT_TIMEOUT), UINT64_MAX none. */

/* Numbers and sends m: 1, -EPERM when m was sent already, -errno. */
int vx_netlink_send(vx_netlink *nl, vx_netlink_message *m, uint32_t *serial);
/* Numbers and sends the messages with one write: the bytes written. ret_serial (freed by the caller)
 * gets the serials only on success. */
int vx_netlink_sendv(vx_netlink *nl, vx_netlink_message **messages, size_t count, uint32_t **ret_serial);
/* Sends m and waits for its reply: 1 with the reply (an acknowledgement too), 0 and NULL for an empty
 * dump; the kernel's negative error, -ETIMEDOUT, -errno. A dump comes as one chain
 * (vx_netlink_message_next()). */
int vx_netlink_call(vx_netlink *nl, vx_netlink_message *m, uint64_t timeout, vx_netlink_message **ret);
/* The waiting half of vx_netlink_call() for a message sent with serial. */
int vx_netlink_read(vx_netlink *nl, uint32_t serial, uint64_t timeout, vx_netlink_message **ret);
/* Sends m; vx_netlink_process() hands the reply to callback. With ret_slot NULL the slot is owned by
 * the connection. 1; -EXFULL with 65535 calls pending. */
int vx_netlink_call_async(vx_netlink *nl, vx_netlink_slot **ret_slot, vx_netlink_message *m,
                          vx_netlink_message_handler_t callback, vx_netlink_destroy_t destroy_callback, void *userdata,
                          uint64_t timeout, const char *description);
/* Broadcasts of a route-netlink message type; the connection joins their groups while a match needs
 * them. -EOPNOTSUPP for a type without a group. */
int vx_netlink_add_match(vx_netlink *nl, vx_netlink_slot **ret_slot, uint16_t type,
                         vx_netlink_message_handler_t callback, vx_netlink_destroy_t destroy_callback, void *userdata,
                         const char *description);

/* One step: a time-out, a reply or a broadcast. 1 when something was done (ret gets a message no
 * callback claimed, or NULL), 0 when there was nothing; -EBUSY from inside a callback. */
int vx_netlink_process(vx_netlink *nl, vx_netlink_message **ret);
/* Waits for input or the next deadline: 1 ready, 0 time-out. Returns 0 at once while messages wait. */
int vx_netlink_wait(vx_netlink *nl, uint64_t timeout);
/* POLLIN, or 0 while messages wait to be processed. */
int vx_netlink_get_events(vx_netlink *nl);
/* 1 and the CLOCK_MONOTONIC time of the next step (0 while messages wait), or 0 and UINT64_MAX. */
int vx_netlink_get_timeout(vx_netlink *nl, uint64_t *ret);
/* Drives the connection from a loop (NULL: the thread's default loop). -EBUSY when attached. */
int vx_netlink_attach_event(vx_netlink *nl, vx_event *e, int64_t priority);
/* -ENXIO when not attached. */
int vx_netlink_detach_event(vx_netlink *nl);
vx_event *vx_netlink_get_event(vx_netlink *nl);
/* A classic socket filter on what the kernel hands over; len 0 removes it. */
int vx_netlink_attach_filter(vx_netlink *nl, size_t len, const struct sock_filter *filter);
/* Makes the receive buffer at least size: 0 unchanged, 1 changed. */
int vx_netlink_increase_rxbuf(vx_netlink *nl, size_t size);

/* Slots: dropping the last reference cancels the registration; the destroy callback runs once, when
 * the slot is freed. */
vx_netlink_slot *vx_netlink_slot_ref(vx_netlink_slot *slot);
/* Always returns NULL. */
vx_netlink_slot *vx_netlink_slot_unref(vx_netlink_slot *slot);
/* NULL once the registration ended. */
vx_netlink *vx_netlink_slot_get_netlink(vx_netlink_slot *slot);
void *vx_netlink_slot_get_userdata(vx_netlink_slot *slot);
/* Returns the previous userdata. */
void *vx_netlink_slot_set_userdata(vx_netlink_slot *slot, void *userdata);
/* 1 when one is set. */
int vx_netlink_slot_get_destroy_callback(vx_netlink_slot *slot, vx_netlink_destroy_t *ret);
int vx_netlink_slot_set_destroy_callback(vx_netlink_slot *slot, vx_netlink_destroy_t callback);
int vx_netlink_slot_get_floating(vx_netlink_slot *slot);
/* A floating slot is owned by its connection. 1 changed, 0 unchanged; -ESTALE once disconnected. */
int vx_netlink_slot_set_floating(vx_netlink_slot *slot, int b);
/* 1 with the slot's own text, 0 and NULL without one. */
int vx_netlink_slot_get_description(vx_netlink_slot *slot, const char **ret);
/* 1 changed, 0 unchanged, -ENOMEM. */
int vx_netlink_slot_set_description(vx_netlink_slot *slot, const char *description);

/* Generic netlink: families by name, resolved through the kernel's controller once per connection.
 * -EOPNOTSUPP for a family without attribute tables or one the kernel does not know. */
int vx_genl_socket_open(vx_netlink **ret);
int vx_genl_message_new(vx_netlink *nl, const char *family_name, uint8_t cmd, vx_netlink_message **ret);
/* Borrowed. -ENOENT for a message of a family not resolved on nl. */
int vx_genl_message_get_family_name(vx_netlink *nl, vx_netlink_message *m, const char **ret);
/* -EBADMSG for a message too short to hold the generic header. */
int vx_genl_message_get_command(vx_netlink *nl, vx_netlink_message *m, uint8_t *ret);
/* Broadcasts of the family's multicast group, of command cmd (0: any). -ENOENT for a group the
 * family does not have. */
int vx_genl_add_match(vx_netlink *nl, vx_netlink_slot **ret_slot, const char *family_name,
                      const char *multicast_group_name, uint8_t cmd, vx_netlink_message_handler_t callback,
                      vx_netlink_destroy_t destroy_callback, void *userdata, const char *description);

/* Netfilter netlink: nf_tables changes in transaction batches. Families are the NFPROTO_* values
 * 0, 1, 2, 3, 5, 7 and 10; -EINVAL for any other and for a message number above 255. */
int vx_nfnl_socket_open(vx_netlink **ret);
int vx_nfnl_message_new(vx_netlink *nfnl, vx_netlink_message **ret, int nfproto, uint16_t subsys, uint16_t msg_type,
                        uint16_t flags);
/* Writes the messages, all of one subsystem (else -EINVAL and nothing is sealed or written), between a
 * batch-begin and a batch-end message in one write. ret_serials (freed by the caller) gets the messages'
 * serials. A short write gives -EIO; a batch the kernel refused whole (no CAP_NET_ADMIN: -EPERM, an
 * unknown subsystem) its error, with nothing left to read. */
int vx_nfnl_send_batch(vx_netlink *nfnl, vx_netlink_message **messages, size_t count, uint32_t **ret_serials);
/* Sends the batch and reads the reply of every message, after a failure too: 0, or the first failure in
 * batch order (the kernel's error for that message, -ETIMEDOUT). ret_messages (count replies, each and
 * the array released by the caller) is handed out only on success. */
int vx_nfnl_call_batch(vx_netlink *nfnl, vx_netlink_message **messages, size_t count, uint64_t usec,
                       vx_netlink_message ***ret_messages);
/* nf_tables requests; the caller fills rules (NFTA_RULE_EXPRESSIONS) and set elements
 * (NFTA_SET_ELEM_LIST_ELEMENTS) before sending. */
int vx_nfnl_nft_message_new_table(vx_netlink *nfnl, vx_netlink_message **ret, int nfproto, const char *table);
int vx_nfnl_nft_message_new_basechain(vx_netlink *nfnl, vx_netlink_message **ret, int nfproto, const char *table,
                                      const char *chain, const char *type, uint8_t hook, int prio);
int vx_nfnl_nft_message_new_rule(vx_netlink *nfnl, vx_netlink_message **ret, int nfproto, const char *table,
                                 const char *chain);
int vx_nfnl_nft_message_new_set(vx_netlink *nfnl, vx_netlink_message **ret, int nfproto, const char *table,
                                const char *set_name, uint32_t setid, uint32_t klen);
/* add: NFT_MSG_NEWSETELEM, else NFT_MSG_DELSETELEM. */
int vx_nfnl_nft_message_new_setelems(vx_netlink *nfnl, vx_netlink_message **ret, int add, int nfproto,
                                     const char *table, const char *set_name);
/* One element into the open NFTA_SET_ELEM_LIST_ELEMENTS container (else -EINVAL): the key, the data when
 * given, the flags when not 0. A failure leaves no part of the element behind. */
int vx_nfnl_nft_message_append_setelem(vx_netlink_message *m, uint32_t index, const void *key, size_t key_len,
                                       const void *data, size_t data_len, uint32_t elem_flags);

vx_netlink_message *vx_netlink_message_ref(vx_netlink_message *m);
/* Always returns NULL; also drops the parts of a multipart reply chained behind m. */
vx_netlink_message *vx_netlink_message_unref(vx_netlink_message *m);

int vx_netlink_message_get_type(vx_netlink_message *m, uint16_t *ret);
/* -EINVAL for flags 0. */
int vx_netlink_message_set_flags(vx_netlink_message *m, uint16_t flags);
/* On route netlink only for the get requests that the kernel can dump, else -EINVAL. */
int vx_netlink_message_set_request_dump(vx_netlink_message *m, int dump);
int vx_netlink_message_is_broadcast(vx_netlink_message *m);
int vx_netlink_message_is_error(vx_netlink_message *m);
/* The negative errno (or 0) an error message carries, -EBADMSG for a value below -4095; 0 for every other
 * message. */
int vx_netlink_message_get_errno(vx_netlink_message *m);
/* The next part of a multipart reply, or NULL. */
vx_netlink_message *vx_netlink_message_next(vx_netlink_message *m);
/* Seals m and restarts reading at the top level. -EOPNOTSUPP or -ENOENT when nl does not know the
 * message type. */
int vx_netlink_message_rewind(vx_netlink_message *m, vx_netlink *nl);

/* Appending: every attribute number is checked against the policy of the current container.
 * -EPERM on a sealed message, -EOPNOTSUPP for a number the container does not allow, -EINVAL for one
 * of another type or for a string longer than the policy allows, -ENOBUFS when the message would
 * outgrow its size limit (it is then unchanged). Values are stored in host byte order. */
int vx_netlink_message_append_flag(vx_netlink_message *m, uint16_t attr_type);
int vx_netlink_message_append_u8(vx_netlink_message *m, uint16_t attr_type, uint8_t data);
int vx_netlink_message_append_u16(vx_netlink_message *m, uint16_t attr_type, uint16_t data);
int vx_netlink_message_append_u32(vx_netlink_message *m, uint16_t attr_type, uint32_t data);
int vx_netlink_message_append_u64(vx_netlink_message *m, uint16_t attr_type, uint64_t data);
int vx_netlink_message_append_s8(vx_netlink_message *m, uint16_t attr_type, int8_t data);
int vx_netlink_message_append_s16(vx_netlink_message *m, uint16_t attr_type, int16_t data);
int vx_netlink_message_append_s32(vx_netlink_message *m, uint16_t attr_type, int32_t data);
int vx_netlink_message_append_s64(vx_netlink_message *m, uint16_t attr_type, int64_t data);
int vx_netlink_message_append_string(vx_netlink_message *m, uint16_t attr_type, const char *data);
/* One attribute per string; a failing string leaves those before it appended. */
int vx_netlink_message_append_strv(vx_netlink_message *m, uint16_t attr_type, const char *const *data);
int vx_netlink_message_append_in_addr(vx_netlink_message *m, uint16_t attr_type, const struct in_addr *data);
int vx_netlink_message_append_in6_addr(vx_netlink_message *m, uint16_t attr_type, const struct in6_addr *data);
int vx_netlink_message_append_sockaddr_in(vx_netlink_message *m, uint16_t attr_type, const struct sockaddr_in *data);
int vx_netlink_message_append_sockaddr_in6(vx_netlink_message *m, uint16_t attr_type, const struct sockaddr_in6 *data);
int vx_netlink_message_append_ether_addr(vx_netlink_message *m, uint16_t attr_type, const struct ether_addr *data);
int vx_netlink_message_append_cache_info(vx_netlink_message *m, uint16_t attr_type, const struct ifa_cacheinfo *data);
/* Raw bytes; the policy is not consulted. */
int vx_netlink_message_append_data(vx_netlink_message *m, uint16_t attr_type, const void *data, size_t len);
/* Opens container_type, appends the raw data attribute inside it and closes it again. */
int vx_netlink_message_append_container_data(vx_netlink_message *m, uint16_t container_type, uint16_t attr_type,
                                             const void *data, size_t len);

/* Containers while building. Opening gives -ERANGE when 31 levels are open already. */
int vx_netlink_message_open_container(vx_netlink_message *m, uint16_t attr_type);
/* Appends key as the union's kind attribute, then opens the container with the kind's attributes;
 * -EOPNOTSUPP (nothing appended) for a kind the union does not know. */
int vx_netlink_message_open_container_union(vx_netlink_message *m, uint16_t attr_type, const char *key);
/* -EINVAL at the top level. */
int vx_netlink_message_close_container(vx_netlink_message *m);
/* An array: elements numbered by the caller, each with the current container's attributes. */
int vx_netlink_message_open_array(vx_netlink_message *m, uint16_t attr_type);
/* Drops the array being built and everything in it. -EINVAL at the top level. */
int vx_netlink_message_cancel_array(vx_netlink_message *m);

/* Reading (sealed messages only, else -EPERM): -ENODATA for a missing attribute, -EOPNOTSUPP and
 * -EINVAL as for appending, -EIO for a payload shorter than the value (or a string without NUL),
 * -ENOBUFS for a longer one. A NULL destination tests for presence and size only. Values flagged as
 * network byte order are converted to host order. */
int vx_netlink_message_read(vx_netlink_message *m, uint16_t attr_type, size_t size, void *data);
int vx_netlink_message_read_u8(vx_netlink_message *m, uint16_t attr_type, uint8_t *data);
int vx_netlink_message_read_u16(vx_netlink_message *m, uint16_t attr_type, uint16_t *data);
int vx_netlink_message_read_u32(vx_netlink_message *m, uint16_t attr_type, uint32_t *data);
int vx_netlink_message_read_u64(vx_netlink_message *m, uint16_t attr_type, uint64_t *data);
int vx_netlink_message_read_ether_addr(vx_netlink_message *m, uint16_t attr_type, struct ether_addr *data);
int vx_netlink_message_read_cache_info(vx_netlink_message *m, uint16_t attr_type, struct ifa_cacheinfo *info);
int vx_netlink_message_read_in_addr(vx_netlink_message *m, uint16_t attr_type, struct in_addr *data);
int vx_netlink_message_read_in6_addr(vx_netlink_message *m, uint16_t attr_type, struct in6_addr *data);
/* The string points into the message. */
int vx_netlink_message_read_string(vx_netlink_message *m, uint16_t attr_type, const char **data);
int vx_netlink_message_read_string_strdup(vx_netlink_message *m, uint16_t attr_type, char **data);
/* Every attr_type string directly inside container_type, in order; NULL when there is none. */
int vx_netlink_message_read_strv(vx_netlink_message *m, uint16_t container_type, uint16_t attr_type, char ***ret);
/* The policy is not consulted. Returns the payload length; with data, a copy with a NUL appended. */
int vx_netlink_message_read_data(vx_netlink_message *m, uint16_t attr_type, void **data);
/* 1 present, 0 absent. */
int vx_netlink_message_has_flag(vx_netlink_message *m, uint16_t attr_type);

/* Containers while reading. Entering gives -EINVAL when 31 levels are entered already. */
int vx_netlink_message_enter_container(vx_netlink_message *m, uint16_t attr_type);
int vx_netlink_message_enter_array(vx_netlink_message *m, uint16_t attr_type);
/* -EINVAL at the top level or on a message being built. */
int vx_netlink_message_exit_container(vx_netlink_message *m);
/* The highest attribute number at the current level. */
int vx_netlink_message_get_max_attribute(vx_netlink_message *m, uint16_t *ret);

/* Route netlink: requests on links, addresses, routes, neighbours, rules, queueing disciplines,
 * address labels, bridge multicast entries, namespace ids and nexthops. Constructors and accessors
 * return -EINVAL for a connection or message of another kind and for invalid arguments, without
 * side effects; the prefix-length setters -ERANGE for a length the family does not allow. */
int vx_rtnl_message_new_link(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int ifindex);
int vx_rtnl_message_new_addr(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int ifindex, int family);
int vx_rtnl_message_new_addr_update(vx_netlink *rtnl, vx_netlink_message **ret, int ifindex, int family);
int vx_rtnl_message_new_route(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int family,
                              uint8_t protocol);
int vx_rtnl_message_new_nexthop(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int family,
                                uint8_t protocol);
int vx_rtnl_message_new_neigh(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int ifindex, int family);
int vx_rtnl_message_new_routing_policy_rule(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type,
                                            int family);
int vx_rtnl_message_new_traffic_control(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int ifindex,
                                        uint32_t handle, uint32_t parent);
int vx_rtnl_message_new_addrlabel(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int ifindex,
                                  int family);
int vx_rtnl_message_new_mdb(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type, int ifindex);
int vx_rtnl_message_new_nsid(vx_netlink *rtnl, vx_netlink_message **ret, uint16_t nlmsg_type);

int vx_rtnl_message_link_get_ifindex(vx_netlink_message *m, int *ifindex);
int vx_rtnl_message_link_set_family(vx_netlink_message *m, uint8_t family);
int vx_rtnl_message_link_get_family(vx_netlink_message *m, int *family);
int vx_rtnl_message_link_set_type(vx_netlink_message *m, uint16_t type);
int vx_rtnl_message_link_get_type(vx_netlink_message *m, uint16_t *type);
int vx_rtnl_message_link_get_flags(vx_netlink_message *m, uint32_t *flags);
/* -EINVAL for change 0. */
int vx_rtnl_message_link_set_flags(vx_netlink_message *m, uint32_t flags, uint32_t change);

int vx_rtnl_message_addr_get_ifindex(vx_netlink_message *m, int *ifindex);
int vx_rtnl_message_addr_get_family(vx_netlink_message *m, int *family);
int vx_rtnl_message_addr_set_prefixlen(vx_netlink_message *m, uint8_t prefixlen);
int vx_rtnl_message_addr_get_prefixlen(vx_netlink_message *m, uint8_t *prefixlen);
int vx_rtnl_message_addr_set_flags(vx_netlink_message *m, uint8_t flags);
int vx_rtnl_message_addr_get_flags(vx_netlink_message *m, uint8_t *flags);
int vx_rtnl_message_addr_set_scope(vx_netlink_message *m, uint8_t scope);
int vx_rtnl_message_addr_get_scope(vx_netlink_message *m, uint8_t *scope);

int vx_rtnl_message_route_get_family(vx_netlink_message *m, int *family);
int vx_rtnl_message_route_set_dst_prefixlen(vx_netlink_message *m, uint8_t prefixlen);
int vx_rtnl_message_route_get_dst_prefixlen(vx_netlink_message *m, uint8_t *prefixlen);
int vx_rtnl_message_route_set_src_prefixlen(vx_netlink_message *m, uint8_t prefixlen);
int vx_rtnl_message_route_get_src_prefixlen(vx_netlink_message *m, uint8_t *prefixlen);
int vx_rtnl_message_route_set_tos(vx_netlink_message *m, uint8_t tos);
int vx_rtnl_message_route_get_tos(vx_netlink_message *m, uint8_t *tos);
int vx_rtnl_message_route_set_table(vx_netlink_message *m, uint8_t table);
int vx_rtnl_message_route_get_table(vx_netlink_message *m, uint8_t *table);
int vx_rtnl_message_route_get_protocol(vx_netlink_message *m, uint8_t *protocol);
int vx_rtnl_message_route_set_scope(vx_netlink_message *m, uint8_t scope);
int vx_rtnl_message_route_get_scope(vx_netlink_message *m, uint8_t *scope);
int vx_rtnl_message_route_set_type(vx_netlink_message *m, uint8_t type);
int vx_rtnl_message_route_get_type(vx_netlink_message *m, uint8_t *type);
int vx_rtnl_message_route_set_flags(vx_netlink_message *m, uint32_t flags);
int vx_rtnl_message_route_get_flags(vx_netlink_message *m, uint32_t *flags);

int vx_rtnl_message_nexthop_get_family(vx_netlink_message *m, int *family);
int vx_rtnl_message_nexthop_set_flags(vx_netlink_message *m, uint32_t flags);
int vx_rtnl_message_nexthop_get_flags(vx_netlink_message *m, uint32_t *flags);
int vx_rtnl_message_nexthop_get_protocol(vx_netlink_message *m, uint8_t *protocol);

int vx_rtnl_message_neigh_get_ifindex(vx_netlink_message *m, int *ifindex);
int vx_rtnl_message_neigh_get_family(vx_netlink_message *m, int *family);
int vx_rtnl_message_neigh_set_state(vx_netlink_message *m, uint16_t state);
int vx_rtnl_message_neigh_get_state(vx_netlink_message *m, uint16_t *state);
int vx_rtnl_message_neigh_set_flags(vx_netlink_message *m, uint8_t flags);
int vx_rtnl_message_neigh_get_flags(vx_netlink_message *m, uint8_t *flags);

/* -ERANGE above 128, whatever the family. */
int vx_rtnl_message_addrlabel_set_prefixlen(vx_netlink_message *m, uint8_t prefixlen);
int vx_rtnl_message_addrlabel_get_prefixlen(vx_netlink_message *m, uint8_t *prefixlen);

int vx_rtnl_message_routing_policy_rule_get_family(vx_netlink_message *m, int *family);
int vx_rtnl_message_routing_policy_rule_set_dst_prefixlen(vx_netlink_message *m, uint8_t prefixlen);
int vx_rtnl_message_routing_policy_rule_get_dst_prefixlen(vx_netlink_message *m, uint8_t *prefixlen);
int vx_rtnl_message_routing_policy_rule_set_src_prefixlen(vx_netlink_message *m, uint8_t prefixlen);
int vx_rtnl_message_routing_policy_rule_get_src_prefixlen(vx_netlink_message *m, uint8_t *prefixlen);
int vx_rtnl_message_routing_policy_rule_set_tos(vx_netlink_message *m, uint8_t tos);
int vx_rtnl_message_routing_policy_rule_get_tos(vx_netlink_message *m, uint8_t *tos);
int vx_rtnl_message_routing_policy_rule_set_table(vx_netlink_message *m, uint8_t table);
int vx_rtnl_message_routing_policy_rule_get_table(vx_netlink_message *m, uint8_t *table);
int vx_rtnl_message_routing_policy_rule_set_action(vx_netlink_message *m, uint8_t action);
int vx_rtnl_message_routing_policy_rule_get_action(vx_netlink_message *m, uint8_t *action);
int vx_rtnl_message_routing_policy_rule_set_flags(vx_netlink_message *m, uint32_t flags);
int vx_rtnl_message_routing_policy_rule_get_flags(vx_netlink_message *m, uint32_t *flags);

int vx_rtnl_message_traffic_control_get_ifindex(vx_netlink_message *m, int *ifindex);
int vx_rtnl_message_traffic_control_get_handle(vx_netlink_message *m, uint32_t *handle);
int vx_rtnl_message_traffic_control_get_parent(vx_netlink_message *m, uint32_t *parent);

/* The address family of a link, address, route, neighbour, rule or nexthop message; -EOPNOTSUPP for
 * other messages. */
int vx_rtnl_message_get_family(vx_netlink_message *m, int *family);

#ifdef __cplusplus
}

// The project's own C++ code holds connections and messages through its ownership idioms.
#if __has_include("owned.h")
#include "owned.h"
using OwnedNetlink = Owned<vx_netlink, vx_netlink_unref>;
using OwnedNetlinkMessage = Owned<vx_netlink_message, vx_netlink_message_unref>;
using OwnedNetlinkSlot = Owned<vx_netlink_slot, vx_netlink_slot_unref>;
#endif
#endif

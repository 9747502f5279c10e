/* The network daemon's published state of the system and of each link, read afresh on every call, and a
 * monitor that wakes its user when a link's state changes. */
#pragma once

#include <inttypes.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Unless said otherwise each returns 0, -ENOENT when the state file is missing, -ENODATA when the key is
 * absent or empty, -EINVAL for a NULL output or an ifindex that is not positive, or -ENOMEM. Strings and
 * vectors are new and owned by the caller; list getters return the number of entries. */

/* The system as a whole. */
int vx_network_get_operational_state(char **state);
int vx_network_get_carrier_state(char **state);
int vx_network_get_address_state(char **state);
int vx_network_get_ipv4_address_state(char **state);
int vx_network_get_ipv6_address_state(char **state);
int vx_network_get_online_state(char **state);
/* Whitespace-separated lists, duplicates dropped. */
int vx_network_get_dns(char ***ret);
int vx_network_get_ntp(char ***ret);
int vx_network_get_search_domains(char ***ret);
int vx_network_get_route_domains(char ***ret);

/* One link, by interface index. */
int vx_network_link_get_setup_state(int ifindex, char **state);
int vx_network_link_get_network_file(int ifindex, char **filename);
int vx_network_link_get_netdev_file(int ifindex, char **filename);
int vx_network_link_get_operational_state(int ifindex, char **state);
int vx_network_link_get_required_family_for_online(int ifindex, char **state);
int vx_network_link_get_required_operstate_for_online(int ifindex, char **state);
int vx_network_link_get_carrier_state(int ifindex, char **state);
int vx_network_link_get_address_state(int ifindex, char **state);
int vx_network_link_get_ipv4_address_state(int ifindex, char **state);
int vx_network_link_get_ipv6_address_state(int ifindex, char **state);
int vx_network_link_get_online_state(int ifindex, char **state);
int vx_network_link_get_activation_policy(int ifindex, char **policy);
int vx_network_link_get_dhcp6_client_iaid_string(int ifindex, char **iaid);
int vx_network_link_get_dhcp6_client_duid_string(int ifindex, char **duid);
int vx_network_link_get_llmnr(int ifindex, char **llmnr);
int vx_network_link_get_mdns(int ifindex, char **mdns);
int vx_network_link_get_dns_over_tls(int ifindex, char **dns_over_tls);
int vx_network_link_get_dnssec(int ifindex, char **dnssec);
int vx_network_link_get_captive_portal(int ifindex, char **captive_portal);
/* ':'-separated with C escapes decoded; returns 0. */
int vx_network_link_get_network_file_dropins(int ifindex, char ***filenames);
int vx_network_link_get_netdev_file_dropins(int ifindex, char ***filenames);
/* 1 or 0, or -EINVAL for a value that is no boolean. */
int vx_network_link_get_required_for_online(int ifindex);
int vx_network_link_get_dns_default_route(int ifindex);
int vx_network_link_get_dnssec_negative_trust_anchors(int ifindex, char ***nta);
int vx_network_link_get_dns(int ifindex, char ***ret);
int vx_network_link_get_ntp(int ifindex, char ***ret);
int vx_network_link_get_sip(int ifindex, char ***ret);
int vx_network_link_get_search_domains(int ifindex, char ***domains);
int vx_network_link_get_route_domains(int ifindex, char ***domains);
/* Interface indices followed by one 0 entry (NULL when there are none); returns their number, or
 * -EINVAL for a word that is no positive index. */
int vx_network_link_get_carrier_bound_to(int ifindex, int **ifindexes);
int vx_network_link_get_carrier_bound_by(int ifindex, int **ifindexes);
/* stat() of the link's state file (st may be NULL to test that it exists); 0 or -errno. */
int vx_network_link_get_stat(int ifindex, struct stat *st);

/* An inotify descriptor behind an opaque handle. */
typedef struct vx_network_monitor vx_network_monitor;

/* category NULL or "links" (-EINVAL otherwise). Until the links directory exists the monitor watches
 * for it to appear. Returns 0 or -errno. */
int vx_network_monitor_new(vx_network_monitor **ret, const char *category);
/* Closes the descriptor; returns NULL. */
vx_network_monitor *vx_network_monitor_unref(vx_network_monitor *m);
/* Consumes what woke the descriptor, following the links directory as it appears. */
int vx_network_monitor_flush(vx_network_monitor *m);
int vx_network_monitor_get_fd(vx_network_monitor *m);
int vx_network_monitor_get_events(vx_network_monitor *m);
int vx_network_monitor_get_timeout(vx_network_monitor *m, uint64_t *timeout_usec);

#ifdef __cplusplus
}
#endif

// The human-readable form of resource-control settings.
#pragma once

#include <stdio.h>

typedef struct CGroupSocketBindItem CGroupSocketBindItem;

#ifdef __cplusplus
extern "C" {
#endif

// One SocketBindAllow=/SocketBindDeny= rule: "[ipv4:|ipv6:][tcp:|udp:]any|port|first-last".
void cgroup_context_dump_socket_bind_item(const CGroupSocketBindItem *item, FILE *f);

#ifdef __cplusplus
}
#endif

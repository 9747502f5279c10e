// The human-readable form of resource-control settings.
#pragma once

#include <stddef.h>
#include <stdio.h>

typedef struct CGroupSocketBindItem CGroupSocketBindItem;
typedef struct Unit Unit;

#ifdef __cplusplus
extern "C" {
#endif

// One SocketBindAllow=/SocketBindDeny= rule: "[ipv4:|ipv6:][tcp:|udp:]any|port|first-last".
void cgroup_context_dump_socket_bind_item(const CGroupSocketBindItem *item, FILE *f);
// Every rule of the list from items on, separated by single spaces; nothing for an empty list.
void cgroup_context_dump_socket_bind_items(const CGroupSocketBindItem *items, FILE *f);

// The remark after a memory setting's line: "" when the kernel holds the configured value (to the
// page) or cannot be asked, " (different value in kernel: N)", or " (error getting kernel value: …)".
// Start-up settings are known only while the manager starts or stops. Writes and returns buf.
const char *format_cgroup_memory_limit_comparison(Unit *u, const char *name, char *buf, size_t size);

// One "<prefix><Setting>: <value>" line per setting of the unit's resource control.
void cgroup_context_dump(Unit *u, FILE *f, const char *prefix);

#ifdef __cplusplus
}
#endif

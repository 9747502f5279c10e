// The human-readable form of resource-control settings.
#include "cgroup-dump.h"

#include <inttypes.h>
#include <stdint.h>

#include "af-list.h"
#include "cgroup-context.h"
#include "ip-protocol-list.h"
#include "macro.h"

void cgroup_context_dump_socket_bind_item(const CGroupSocketBindItem *item, FILE *f) {
        assert(item);
        assert(f);
        if (const char *family = af_to_ipv4_ipv6(item->address_family))
                fprintf(f, "%s:", family);
        if (const char *protocol = ip_protocol_to_tcp_udp(item->ip_protocol))
                fprintf(f, "%s:", protocol);
        if (item->nr_ports == 0)
                fputs("any", f);
        else if (item->nr_ports == 1)
                fprintf(f, "%" PRIu16, item->port_min);
        else
                fprintf(f, "%" PRIu16 "-%" PRIu16, item->port_min,
                        static_cast<uint16_t>(item->port_min + item->nr_ports - 1));
}

// Network interface indexes as interface names.
#pragma once

#include <net/if.h>

#include "macro.h"

typedef enum FormatIfnameFlag : unsigned {
        FORMAT_IFNAME_NUMERIC_FALLBACK = 1 << 0, // an index without interface is written as a number
        FORMAT_IFNAME_PERCENT_PREFIX = 1 << 1,   // … with a '%' in front (only with the flag above)
} FormatIfnameFlag;

#ifdef __cplusplus
FLAGS_OPERATORS(FormatIfnameFlag)

extern "C" {
#endif

// The name of interface ifindex into buf (IF_NAMESIZE bytes). Returns 0, -EINVAL for an index of 0 or
// below, or the error of the lookup when there is no such interface and no numeric fallback.
int format_ifname_full(int ifindex, FormatIfnameFlag flag, char buf[IF_NAMESIZE]);
// The same in a new string; -ENOMEM.
int format_ifname_full_alloc(int ifindex, FormatIfnameFlag flag, char **ret);

#ifdef __cplusplus
}
#endif

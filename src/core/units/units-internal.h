// What the unit types' files share among themselves.
#pragma once

#include "service.h"
#include "swap.h"
#include "time-format.h"

// The first failure sticks: a later one does not overwrite the reason the service failed.
inline void service_record_result(ServiceResult *where, ServiceResult f) {
        if (*where == SERVICE_SUCCESS)
                *where = f;
}

// A time span as the dumps show it, to the second.
inline const char *dump_timespan(char *buf, usec_t t) {
        return format_timespan(buf, FORMAT_TIMESPAN_MAX, t, USEC_PER_SEC);
}

// The first swap of the list of those that name the same device node.
inline Swap *swap_devnode_list_head(Swap *s) {
        while (s->same_devnode_prev)
                s = s->same_devnode_prev;
        return s;
}

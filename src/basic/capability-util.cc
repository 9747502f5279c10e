// Linux capabilities of the calling process.
#include "capability-util.h"

#include <errno.h>
#include <sys/capability.h>

#include "owned.h"

namespace {

void cap_release(cap_t c) {
        cap_free(c);
}

} // namespace

int have_effective_cap(int cap) {
        Owned<struct _cap_struct, cap_release> caps{cap_get_proc()};
        if (!caps)
                return -errno;

        cap_flag_value_t fv = CAP_CLEAR;
        if (cap_get_flag(caps.get(), cap, CAP_EFFECTIVE, &fv) < 0)
                return -errno;
        return fv == CAP_SET;
}

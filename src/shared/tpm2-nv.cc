// TPM2 NV indexes and the listing of populated TPM handles.
#include "tpm2-nv.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>

#include <algorithm>

#include "alloc-util.h"
#include "log.h"

int tpm2_get_capability_handles(Tpm2Context *c, TPM2_HANDLE first_handle, size_t max, TPM2_HANDLE **ret_handles,
                                size_t *ret_n_handles) {
        assert_se(c);
        assert_se(ret_handles);
        assert_se(ret_n_handles);

        Owned<TPM2_HANDLE, free> handles;
        size_t n_handles = 0;
        TPM2_HANDLE current = first_handle;
        int more = 0;
        for (size_t left = max; left > 0;) {
                TPMU_CAPABILITIES capability;
                more = tpm2_get_capability(c, TPM2_CAP_HANDLES, current,
                                           static_cast<uint32_t>(std::min<size_t>(left, UINT32_MAX)), &capability);
                if (more < 0)
                        return more;

                const TPML_HANDLE &list = capability.handles;
                if (list.count == 0)
                        break;
                // More than asked for is the TPM's fault, not a reason to overrun the caller's maximum.
                if (list.count > left)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                               "TPM listed %" PRIu32 " handles, asked for at most %zu.", list.count,
                                               left);

                if (!GREEDY_REALLOC_APPEND(inout(handles), &n_handles, list.handle, list.count))
                        return log_oom_debug();

                left -= list.count;
                current = list.handle[list.count - 1] + 1;
                if (!more)
                        break;
        }

        *ret_handles = TAKE_PTR(handles);
        *ret_n_handles = n_handles;
        return n_handles < max ? more : 1;
}

// Linux capabilities of the calling process.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 1 if cap is in the calling thread's effective set, 0 if not, or -errno.
int have_effective_cap(int cap);

#ifdef __cplusplus
}
#endif

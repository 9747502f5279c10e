// The volatile mode asked for on the kernel command line.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum VolatileMode {
        VOLATILE_NO,
        VOLATILE_YES,
        VOLATILE_STATE,
        VOLATILE_OVERLAY,
        _VOLATILE_MODE_MAX,
        _VOLATILE_MODE_INVALID = -22, // -EINVAL
} VolatileMode;

const char *volatile_mode_to_string(VolatileMode m);
// Boolean words give "no" or "yes"; else the name. Returns the mode or -EINVAL.
VolatileMode volatile_mode_from_string(const char *s);

// "vexmora.volatile" of the kernel command line: 0 with VOLATILE_NO when absent, 1 with the mode when given
// (a bare key means "yes"), -EINVAL for an unknown value (ret untouched), or the lookup's error.
int query_volatile_mode(VolatileMode *ret);

#ifdef __cplusplus
}
#endif

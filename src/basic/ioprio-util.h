// I/O scheduling class names and priority levels.
#pragma once

#include "macro.h"

// The kernel's I/O priority classes and levels. Its own header is not usable from C++ (newer
// versions name a parameter "class").
enum {
        IOPRIO_CLASS_NONE = 0,
        IOPRIO_CLASS_RT = 1,
        IOPRIO_CLASS_BE = 2,
        IOPRIO_CLASS_IDLE = 3,
};
#define IOPRIO_NR_LEVELS 8

// Classes 0..3 have names; numbers up to this one are accepted (the kernel judges the rest).
#define IOPRIO_N_CLASSES 8

#ifdef __cplusplus
extern "C" {
#endif

// The class name ("none", "realtime", "best-effort", "idle"), or the number as text for the
// unnamed classes. Returns 0, -ERANGE outside 0..8, or -ENOMEM.
int ioprio_class_to_string_alloc(int ioprio_class, char **ret);
// A class name or a number 0..8; -EINVAL otherwise (also for NULL).
int ioprio_class_from_string(const char *s) _pure_;
// A priority level 0..7. Returns 0, the number parser's error, or -EINVAL outside the range.
int ioprio_parse_priority(const char *s, int *ret);

#ifdef __cplusplus
}
#endif

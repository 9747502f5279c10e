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

// The kernel's priority word: the class above bit 13, the level below it. ioprio_get(2) and
// ioprio_set(2) take IOPRIO_WHO_PROCESS with 0 for the calling process.
#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_PRIO_MASK ((1 << IOPRIO_CLASS_SHIFT) - 1)
#define IOPRIO_WHO_PROCESS 1

static inline int ioprio_prio_value(int ioprio_class, int level) {
        return (ioprio_class << IOPRIO_CLASS_SHIFT) | level;
}
static inline int ioprio_prio_class(int word) {
        return word >> IOPRIO_CLASS_SHIFT;
}
static inline int ioprio_prio_data(int word) {
        return word & IOPRIO_PRIO_MASK;
}

// What class "none" stands for: best effort at level 4, the kernel's default.
#define IOPRIO_DEFAULT_CLASS_AND_PRIO ((IOPRIO_CLASS_BE << IOPRIO_CLASS_SHIFT) | 4)

// The word, or the kernel's default in place of class "none".
static inline int ioprio_normalize(int word) {
        return ioprio_prio_class(word) == IOPRIO_CLASS_NONE ? IOPRIO_DEFAULT_CLASS_AND_PRIO : word;
}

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

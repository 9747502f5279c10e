// The cgroup-context section of the executor state stream, driven by one constant key table.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "exec-serialize-context.h"

typedef struct CGroupContext CGroupContext;

typedef struct ExecCGroupContextKey {
        const char *key; // a key ending in "-" is a prefix: the rest of the key names an item
        ExecSerializeWhen when;
        int (*write)(FILE *f, const char *key, const CGroupContext *c);
        int (*read)(CGroupContext *c, const char *suffix, const char *value);
} ExecCGroupContextKey;

#ifdef __cplusplus
extern "C" {
#endif

const ExecCGroupContextKey *exec_cgroup_context_keys(size_t *ret_n);
// Writes the section and its closing empty line. 0 or the first item's error.
int exec_cgroup_context_serialize(const CGroupContext *c, FILE *f);
// Reads the section up to its end into c. 0 or the first failing line's error.
int exec_cgroup_context_deserialize(CGroupContext *c, FILE *f);

#ifdef __cplusplus
}
#endif

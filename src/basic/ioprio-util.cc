// I/O scheduling class names and priority levels.
#include "ioprio-util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "parse-util.h"
#include "string-table.h"

static constexpr const char *const ioprio_class_table[] = {
        "none",
        "realtime",
        "best-effort",
        "idle",
};
static_assert(ELEMENTSOF(ioprio_class_table) == IOPRIO_CLASS_IDLE + 1);

int ioprio_class_to_string_alloc(int ioprio_class, char **ret) {
        if (ioprio_class < 0 || ioprio_class > IOPRIO_N_CLASSES)
                return -ERANGE;

        char *s;
        if (const char *name = string_table_name(ioprio_class_table, ioprio_class))
                s = strdup(name);
        else if (asprintf(&s, "%i", ioprio_class) < 0)
                s = nullptr;
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int ioprio_class_from_string(const char *s) {
        ssize_t i = string_table_lookup(ioprio_class_table, ELEMENTSOF(ioprio_class_table), s);
        if (i >= 0 || !s)
                return static_cast<int>(i);

        unsigned u;
        if (safe_atou_full(s, 0, &u) < 0 || u > IOPRIO_N_CLASSES)
                return -EINVAL;
        return static_cast<int>(u);
}

int ioprio_parse_priority(const char *s, int *ret) {
        assert_se(s);
        assert_se(ret);

        int i;
        if (int r = safe_atoi(s, &i); r < 0)
                return r;
        if (i < 0 || i >= IOPRIO_NR_LEVELS)
                return -EINVAL;
        *ret = i;
        return 0;
}

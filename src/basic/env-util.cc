// Environment variables of the process and environment blocks.
#include "env-util.h"

#include <errno.h>
#include <stdlib.h>

#include "log.h"
#include "parse-util.h"
#include "string-util.h"

int getenv_bool(const char *p) {
        const char *e = getenv(p);
        if (!e)
                return -ENXIO;
        return parse_boolean(e);
}

int secure_getenv_bool(const char *p) {
        const char *e = secure_getenv(p);
        if (!e)
                return -ENXIO;
        return parse_boolean(e);
}

char *strv_env_pairs_get(char **l, const char *name) {
        assert_se(name);

        char *result = nullptr;
        if (!l)
                return nullptr;
        for (char **p = l; p[0] && p[1]; p += 2)
                if (streq(p[0], name))
                        result = p[1];
        return result;
}

// Environment variables of the process and environment blocks.
#include "env-util.h"

#include <errno.h>
#include <stdlib.h>

#include "parse-util.h"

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

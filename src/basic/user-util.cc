// User and group identities: validity of ids and turning ids back into names.
#include "user-util.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "owned.h"
#include "parse-util.h"

bool uid_is_valid(uid_t uid) {
        return uid != (uid_t) -1 && uid != (uid_t) 0xFFFFU;
}

int parse_uid(const char *s, uid_t *ret) {
        unsigned u;
        if (int r = safe_atou_full(s, 10 | SAFE_ATO_NO_LEADING_SPACE | SAFE_ATO_NO_LEADING_ZERO | SAFE_ATO_NO_SIGN, &u);
            r < 0)
                return r;
        if (!uid_is_valid(u))
                return -ENXIO;
        if (ret)
                *ret = u;
        return 0;
}

// The database's name for uid, or NULL when there is none (or the lookup failed). *oom is set
// when memory ran out.
static char *lookup_user_name(uid_t uid, bool *oom) {
        long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
        size_t bufsize = sz > 0 ? (size_t) sz : 4096;

        for (;;) {
                OwnedStr buf{static_cast<char *>(malloc(bufsize))};
                if (!buf) {
                        *oom = true;
                        return nullptr;
                }

                struct passwd pw, *result = nullptr;
                int r = getpwuid_r(uid, &pw, buf.get(), bufsize, &result);
                if (r == ERANGE) {
                        if (bufsize > SIZE_MAX / 2) {
                                *oom = true;
                                return nullptr;
                        }
                        bufsize *= 2;
                        continue;
                }
                if (r != 0 || !result || !result->pw_name || !result->pw_name[0])
                        return nullptr;

                char *name = strdup(result->pw_name);
                if (!name)
                        *oom = true;
                return name;
        }
}

char *uid_to_name(uid_t uid) {
        if (uid == 0)
                return strdup("root");
        if (NOBODY_BUILT_IN && uid == UID_NOBODY)
                return strdup("nobody");

        if (uid_is_valid(uid)) {
                bool oom = false;
                char *name = lookup_user_name(uid, &oom);
                if (name || oom)
                        return name;
        }

        char *s;
        if (asprintf(&s, "%u", (unsigned) uid) < 0)
                return nullptr;
        return s;
}

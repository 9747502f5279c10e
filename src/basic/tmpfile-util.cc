// Temporary names next to a target, so that the final step is a rename within one directory.
#include "tmpfile-util.h"

#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "random-util.h"
#include "string-util.h"

// The longest file name (255) less the ".#" prefix.
static constexpr size_t TEMPFN_ROOM = 253;

int tempfn_build(const char *path, const char *extra, const char *suffix, bool child, char **ret) {
        assert_se(path);
        assert_se(ret);

        size_t extra_len = extra ? strlen(extra) : 0, suffix_len = suffix ? strlen(suffix) : 0;
        if ((extra && strchr(extra, '/')) || (suffix && strchr(suffix, '/')))
                return -EINVAL;
        if (extra_len + suffix_len > TEMPFN_ROOM)
                return -EINVAL;

        Owned<char, free> dir, fn;
        if (child) {
                dir.reset(strdup(path));
                if (!dir)
                        return -ENOMEM;
        } else {
                int r = path_extract_directory(path, &out(dir));
                if (r < 0 && r != -EDESTADDRREQ)
                        return r;
                r = path_extract_filename(path, &out(fn));
                if (r < 0)
                        return r;
                size_t room = TEMPFN_ROOM - extra_len - suffix_len;
                if (strlen(fn.get()) > room)
                        fn.get()[room] = '\0';
        }

        Owned<char, free> name{strjoin(".#", extra ?: "", fn ? fn.get() : "", suffix ?: "")};
        if (!name)
                return -ENOMEM;

        if (dir) {
                Owned<char, free> joined{path_join(dir.get(), name.get())};
                if (!joined)
                        return -ENOMEM;
                path_simplify_full(joined.get(), PathSimplifyFlags(0));
                name = std::move(joined);
        }

        if (!path_is_valid_full(name.get(), /* accept_dot_dot= */ true))
                return -EINVAL;

        *ret = name.release();
        return 0;
}

int tempfn_random(const char *path, const char *extra, char **ret) {
        assert_se(path);
        assert_se(ret);

        uint64_t u;
        random_bytes(&u, sizeof(u));
        char suffix[17];
        snprintf(suffix, sizeof(suffix), "%016" PRIx64, u);
        return tempfn_build(path, extra, suffix, /* child= */ false, ret);
}

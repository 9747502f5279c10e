// Host name files.
#include "hostname-setup.h"

#include <errno.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "hostname-util.h"
#include "log.h"
#include "string-util.h"

int read_etc_hostname_stream(FILE *f, char **ret) {
        assert_se(f);
        assert_se(ret);

        for (;;) {
                OwnedStr line;
                int r = read_stripped_line(f, LONG_LINE_MAX, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        return -ENOENT;
                if (isempty(line.get()) || line.get()[0] == '#')
                        continue;

                hostname_cleanup(line.get());
                // Only the first name counts, even when it is broken.
                if (!hostname_is_valid(line.get(), HOSTNAME_ALLOW_TRAILING_DOT))
                        return -EBADMSG;
                *ret = TAKE_PTR(line);
                return 0;
        }
}

int read_etc_hostname(const char *path, char **ret) {
        OwnedFile f{fopen(path ?: "/etc/hostname", "re")};
        if (!f)
                return -errno;
        return read_etc_hostname_stream(f.get(), ret);
}

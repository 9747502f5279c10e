// Reading and writing files and streams.
#include "fileio.h"

#include <errno.h>
#include <stdio_ext.h>

#include "log.h"

int fflush_and_check(FILE *f) {
        assert_se(f);

        errno = 0;
        fflush(f);
        if (ferror(f))
                return errno > 0 ? -errno : -EIO;
        return 0;
}

int fputs_with_separator(FILE *f, const char *s, const char *separator, bool *space) {
        assert_se(s);
        assert_se(space);

        if (!f)
                f = stdout;
        if (*space && fputs(separator ?: " ", f) < 0)
                return -EIO;
        *space = true;
        if (fputs(s, f) < 0)
                return -EIO;
        return 0;
}

FILE *open_memstream_unlocked(char **ptr, size_t *sizeloc) {
        FILE *f = open_memstream(ptr, sizeloc);
        if (!f)
                return nullptr;
        __fsetlocking(f, FSETLOCKING_BYCALLER);
        return f;
}

FILE *fmemopen_unlocked(void *buf, size_t size, const char *mode) {
        FILE *f = fmemopen(buf, size, mode);
        if (!f)
                return nullptr;
        __fsetlocking(f, FSETLOCKING_BYCALLER);
        return f;
}

// MemStream: a stdio stream writing into a growing memory buffer that is handed over at the end.
#include "memstream-util.h"

#include <errno.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "owned.h"

FILE *memstream_init(MemStream *m) {
        assert_se(m);
        assert_se(!m->f);

        m->f = open_memstream_unlocked(&m->buf, &m->sz);
        return m->f;
}

int memstream_finalize(MemStream *m, char **ret_buf, size_t *ret_size) {
        assert_se(m);
        assert_se(m->f);
        assert_se(ret_buf);

        // A write failure shows in the stream's error flag, which the flush reports.
        (void) fputc(0, m->f);
        if (int r = fflush_and_check(m->f); r < 0)
                return r;

        m->f = safe_fclose(m->f);
        if (!m->buf)
                return -ENOMEM;
        assert_se(m->sz > 0);

        if (ret_size)
                *ret_size = m->sz - 1;
        *ret_buf = TAKE_PTR(m->buf);
        m->sz = 0;
        return 0;
}

void memstream_done(MemStream *m) {
        assert_se(m);

        // Closing writes the final size and buffer address, so free only afterwards.
        m->f = safe_fclose(m->f);
        free(m->buf);
        m->buf = nullptr;
        m->sz = 0;
}

int memstream_dump_internal(int level, int error, const char *file, int line, const char *func, MemStream *m) {
        assert_se(m);

        OwnedStr text;
        if (int r = memstream_finalize(m, text.put(), nullptr); r < 0)
                return log_full_errno(level, r, "Failed to flush memstream: %m");

        return log_dump_internal(level, error, file, line, func, text.get());
}

// Fuzz target for the readers of the metadata a dissecting child sends: the first byte picks the item,
// the rest is what came through its pipe.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "dissect-image.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        log_set_max_level(LOG_CRIT);

        DissectedImage *m;
        assert_se(dissected_image_new(nullptr, &m) >= 0);
        // fmemopen() wants a buffer of its own, of at least one byte.
        char *buf = static_cast<char *>(malloc(size));
        assert_se(buf);
        memcpy(buf, data + 1, size - 1);
        FILE *f = size > 1 ? fmemopen(buf, size - 1, "r") : fopen("/dev/null", "re");
        assert_se(f);
        assert_se(dissected_image_read_metadata_item(data[0] % 8, f, m) == 0);
        assert_se(feof(f) || ferror(f));
        fclose(f);
        free(buf);
        dissected_image_unref(m);
        return 0;
}

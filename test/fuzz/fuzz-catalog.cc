// Fuzz target for the catalog database reader: the input is written as a database, then every ID it
// names is looked up and the whole table listed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "catalog.h"
#include "fd-util.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        char path[] = "/tmp/fuzz-catalog-XXXXXX";
        int fd = mkstemp(path);
        assert_se(fd >= 0);
        assert_se(write(fd, data, size) == static_cast<ssize_t>(size));
        safe_close(fd);

        vx_id128_t id = {};
        for (size_t at = 40; at + 16 <= size && at < 40 + 56 * 8; at += 56) {
                memcpy(id.bytes, data + at, 16);
                char *t = nullptr;
                if (catalog_get(path, id, &t) == 0)
                        assert_se(t);
                free(t);
        }
        OwnedFile out{fopen("/dev/null", "we")};
        assert_se(out);
        (void) catalog_list(out.get(), path, false);
        (void) catalog_list(out.get(), path, true);
        unlink(path);
        return 0;
}

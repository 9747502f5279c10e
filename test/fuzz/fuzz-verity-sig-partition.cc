// Fuzz target for reading the verity signature partition of an image.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dissect-image.h"
#include "fd-util.h"
#include "log.h"
#include "memfd-util.h"

// Copies the input to a memory file, describes all of it as the root verity signature partition of
// a new image, and runs the loader on it twice. Both passes share the image and the descriptor,
// while each has its own settings, released before the next begins.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        OwnedFd fd{memfd_create_wrapper("fuzz-verity-sig-partition", 0)};
        assert_se(fd);
        assert_se(write(fd.get(), data, size) == static_cast<ssize_t>(size));

        DissectedImage *m = nullptr;
        assert_se(dissected_image_new(nullptr, &m) == 0);
        DissectedPartition &p = m->partitions[PARTITION_ROOT_VERITY_SIG];
        p.found = true;
        p.offset = 0;
        p.size = size;

        // Once without a root hash, once with one it must match.
        for (int given = 0; given < 2; given++) {
                VeritySettings v = VERITY_SETTINGS_DEFAULT;
                if (given) {
                        // On the heap because v owns the hash: verity_settings_done() releases it.
                        v.root_hash = malloc(32);
                        assert_se(v.root_hash);
                        memset(v.root_hash, 0xab, 32);
                        v.root_hash_size = 32;
                }
                int r = dissected_image_load_verity_sig_partition(m, fd.get(), &v);
                // A result of 0 fails too: with the partition marked found, the loader must either
                // take it or report an error.
                assert_se(r == 1 || r < 0);
                if (r == 1)
                        assert_se(v.root_hash && v.root_hash_sig);
                verity_settings_done(&v);
        }
        dissected_image_unref(m);
        return 0;
}

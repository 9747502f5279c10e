// Fuzz target for dissecting an image held in a memory file, under each kind of flag set.
#include <stdint.h>
#include <unistd.h>

#include "dissect-image.h"
#include "fd-util.h"
#include "log.h"
#include "memfd-util.h"

// Writes the input once to a memory file, probes its sector size once, then dissects it under each
// of the eight pairings of four flag sets with two verity choices. Each pairing gets a new
// DissectedImage, so nothing found in one run carries over to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        OwnedFd fd{memfd_create_wrapper("fuzz-dissect-image", 0)};
        assert_se(fd);
        assert_se(write(fd.get(), data, size) == static_cast<ssize_t>(size));

        static const DissectImageFlags flag_sets[] = {
                DissectImageFlags{},
                DISSECT_IMAGE_GPT_ONLY,
                DISSECT_IMAGE_NO_PARTITION_TABLE | DISSECT_IMAGE_ANY_VAR_UUID,
                DISSECT_IMAGE_ANY_LINUX_AS_ROOT | DISSECT_IMAGE_ANY_VAR_UUID | DISSECT_IMAGE_EMPTY_OK |
                        DISSECT_IMAGE_NEED_ROOT | DISSECT_IMAGE_USR_WITHOUT_ROOT,
        };
        // Without verity settings, and with empty ones, which make verity partitions candidates.
        VeritySettings empty = VERITY_SETTINGS_DEFAULT;
        const VeritySettings *verities[] = {nullptr, &empty};

        uint32_t sector_size;
        // Bytes that give no sector size end the input here, before a DissectedImage has been
        // allocated.
        if (probe_sector_size(fd.get(), &sector_size) < 0)
                return 0;
        for (DissectImageFlags flags : flag_sets)
                for (const VeritySettings *v : verities) {
                        DissectedImage *m = nullptr;
                        assert_se(dissected_image_new("/fuzz/image.raw", &m) == 0);
                        // dissect_image() takes neither size as an argument, so both are set on m
                        // before the call.
                        m->image_size = size;
                        m->sector_size = sector_size;
                        int r = dissect_image(m, fd.get(), "/fuzz/image.raw", v, nullptr, nullptr, flags);
                        // Arbitrary bytes may well be refused with a negative errno; only a
                        // positive result breaks the contract.
                        assert_se(r <= 0);
                        if (r == 0)
                                (void) dissected_image_architecture(m);
                        dissected_image_unref(m);
                }
        return 0;
}

// Fuzz target for the boot stub's kernel inflater: any bytes as the image's gzip member (a bare 10-byte
// header, a DEFLATE stream, a trailer whose size field sizes the destination). Whatever the member, the
// inflater writes only within the destination it was given, reads only within the member, and gives its
// work area back.
#include <stdint.h>
#include <stdlib.h>

#include "bootstub/firmware.h"
#include "bootstub/kernel-image.h"
#include "fake-firmware.h"

namespace bs = bootstub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 1 << 20)
                return 0;
        vxtest::FakeFirmware fw;
        fw.back_memory(48 << 20);
        // An exact copy, so that a read past the member's end hits the sanitizer's redzone.
        auto *member = static_cast<uint8_t *>(malloc(size ?: 1));
        if (!member)
                abort();
        for (size_t i = 0; i < size; i++)
                member[i] = data[i];
        bs::stub_payload = {member, size, 4096};

        uint64_t alloc_size = 0;
        if (!bs::efi_error(bs::payload_inflate_begin(&alloc_size))) {
                uint64_t destination = 0;
                // Larger kernels than the fake memory holds are the allocation's to refuse.
                if (alloc_size == 0 || alloc_size > (32 << 20) ||
                    bs::efi_error(bs::allocate_pages_below(alloc_size, &destination, bs::ADDRESS_CEILING)))
                        bs::payload_inflate_release();
                else
                        (void) bs::payload_inflate_run(destination, alloc_size);
        }
        bs::stub_payload = {};
        free(member);
        return 0;
}

// Fuzz target for the boot stub's command line: any UTF-16 load options convert within the limit, without
// reading past their size, and parse as options.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bootstub/command-line.h"
#include "bootstub/efi.h"
#include "fake-firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 16384)
                return 0;
        vxtest::FakeFirmware fw;
        // Exactly the input, so that a read past LoadOptionsSize shows under the sanitizer.
        std::vector<uint8_t> options(data, data + size);
        bootstub::EFI_LOADED_IMAGE_PROTOCOL image = {};
        image.LoadOptions = options.empty() ? nullptr : options.data();
        image.LoadOptionsSize = static_cast<uint32_t>(size);
        char *text = bootstub::load_options_to_utf8(&image);
        if (!text)
                abort();
        if (strlen(text) > bootstub::COMMAND_LINE_MAX)
                abort();
        if (bootstub::apply_stub_options(text) != bootstub::EFI_SUCCESS)
                abort();
        fw.bs.FreePool(text);
        if (!fw.pool.empty())
                abort();
        return 0;
}

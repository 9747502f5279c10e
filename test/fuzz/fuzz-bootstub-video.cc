// Fuzz target for the boot stub's "video=efifb:" option: any text leaves a request of a known kind.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "bootstub/graphics.h"
#include "bootstub/stub-state.h"
#include "fake-firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        std::string text(reinterpret_cast<const char *>(data), size);
        vxtest::FakeFirmware fw;
        bootstub::parse_video_request(text.c_str());
        const bootstub::VideoRequest &v = bootstub::stub_options.video;
        if (v.kind > bootstub::VIDEO_LIST)
                abort();
        if (v.kind == bootstub::VIDEO_BY_RESOLUTION && (v.format < -1 || v.format > 1 || (v.format != -1 && v.depth)))
                abort();
        return 0;
}

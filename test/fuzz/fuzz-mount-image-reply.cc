// Fuzz target for the reader of the image-mounting service's MountImage reply: the reply's JSON text,
// read without a connection (every descriptor index is then one that never came).
#include <stdint.h>
#include <string.h>

#include <string>

#include "dissect-image.h"
#include "log.h"
#include "vexmora/vx-json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        std::string text(reinterpret_cast<const char *>(data), size);
        if (strlen(text.c_str()) != size)
                return 0;
        OwnedJsonVariant v;
        if (vx_json_parse(text.c_str(), 0, v.put(), nullptr, nullptr) < 0)
                return 0;
        OwnedDissectedImage m;
        if (imgattachd_mount_image_reply(nullptr, "/images/fuzz.raw", v.get(), m.put()) >= 0 && !m)
                __builtin_trap();
        return 0;
}

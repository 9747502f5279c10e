// Fuzz target for GPT partition type names and UUID texts.
#include <stdint.h>

#include <string>

#include "gpt.h"
#include "log.h"
#include "string-util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data), size);

        GptPartitionType t;
        int r = gpt_partition_type_from_string(text.c_str(), &t);
        if (r < 0) {
                assert_se(r == -EINVAL);
                return 0;
        }
        assert_se(r == 0);
        // What a name or an ID gives is the first row of its UUID, found again by that UUID.
        GptPartitionType again = gpt_partition_type_from_uuid(t.uuid);
        assert_se(vx_id128_equal(again.uuid, t.uuid) && streq_ptr(again.name, t.name));
        char buf[VX_ID128_UUID_STRING_MAX];
        assert_se(gpt_partition_type_uuid_to_string_harder(t.uuid, buf));
        if (t.designator >= 0)
                assert_se(partition_designator_to_string(t.designator));
        (void) gpt_partition_label_valid(text.c_str());
        return 0;
}

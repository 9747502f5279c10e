// Fuzz target for image policy strings: what parses formats back into a policy that parses equal, and a
// simplified one into a policy that parses too.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "alloc-util.h"
#include "image-policy.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data), size);

        Owned<ImagePolicy, free> p;
        int r = image_policy_from_string(text.c_str(), p.put());
        if (r < 0) {
                assert_se(r == -EINVAL || r == -EBADSLT || r == -ENOTUNIQ || r == -EBADRQC);
                assert_se(!p);
                return 0;
        }
        assert_se(p && p->n_policies <= _PARTITION_DESIGNATOR_MAX);

        OwnedStr full;
        assert_se(image_policy_to_string(p.get(), false, full.put()) == 0);
        Owned<ImagePolicy, free> again;
        assert_se(image_policy_from_string(full.get(), again.put()) == 0);
        assert_se(image_policy_equal(p.get(), again.get()));

        OwnedStr simple;
        assert_se(image_policy_to_string(p.get(), true, simple.put()) == 0);
        assert_se(image_policy_from_string(simple.get(), nullptr) == 0);

        Owned<ImagePolicy, free> both;
        r = image_policy_intersect(p.get(), &image_policy_service, both.put());
        assert_se(r == 0 || r == -ENAVAIL);
        return 0;
}

// Image policies: which partitions of a disk image may be used, and how.
#include "image-policy.h"

#include <errno.h>

#include "log.h"

int image_policy_to_string(const ImagePolicy * /*policy*/, bool /*simplify*/, char **ret) {
        assert_se(ret);
        // No policy object can exist before the image code defines one, so there is nothing to print.
        return -EOPNOTSUPP;
}

// Security-label hooks: the seam through which the security modules label files this layer creates.
#include "label.h"

#include <errno.h>

#include "log.h"

namespace {

// Registered once at start-up, before other threads create files: no locking.
const LabelOps *label_ops = nullptr;

} // namespace

int label_ops_set(const LabelOps *ops) {
        assert_se(ops);

        if (label_ops)
                return -EBUSY;
        label_ops = ops;
        return 0;
}

void label_ops_reset(void) {
        label_ops = nullptr;
}

int label_ops_pre(int dir_fd, const char *path, mode_t mode) {
        if (!label_ops || !label_ops->pre)
                return 0;
        return label_ops->pre(dir_fd, path, mode);
}

int label_ops_post(int fd, const char *path, bool created) {
        if (!label_ops || !label_ops->post)
                return 0;
        return label_ops->post(fd, path, !!created);
}

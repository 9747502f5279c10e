// Helpers for struct iovec arrays.
#include "iovec-util.h"

#include <stdlib.h>

#include "log.h"

void iovec_array_free(struct iovec *iovec, size_t n_iovec) {
        assert_se(iovec || n_iovec == 0);

        for (size_t i = 0; i < n_iovec; i++)
                free(iovec[i].iov_base);
        free(iovec);
}

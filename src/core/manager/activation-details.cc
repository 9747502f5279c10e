// The reference counting of activation details.
#include "activation-details.h"

#include <assert.h>
#include <stdlib.h>

ActivationDetails *activation_details_ref(ActivationDetails *info) {
        if (!info)
                return nullptr;
        assert(info->n_ref > 0);
        info->n_ref++;
        return info;
}

ActivationDetails *activation_details_unref(ActivationDetails *info) {
        if (!info)
                return nullptr;
        assert(info->n_ref > 0);
        if (--info->n_ref > 0)
                return nullptr;
        free(info->trigger_unit_name);
        free(info);
        return nullptr;
}

// The reference counting of activation details.
#include "activation-details.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>

#include "serialize.h"
#include "string-util.h"
#include "unit-name.h"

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

int activation_details_serialize(ActivationDetails *info, FILE *f) {
        if (!info || info->trigger_unit_type < 0 || info->trigger_unit_type >= _UNIT_TYPE_MAX)
                return 0;
        (void) serialize_item(f, "activation-details-unit-type", unit_type_to_string(info->trigger_unit_type));
        if (info->trigger_unit_name)
                (void) serialize_item(f, "activation-details-unit-name", info->trigger_unit_name);
        return 0;
}

int activation_details_deserialize(const char *key, const char *value, ActivationDetails **info) {
        assert(key);
        assert(value);
        assert(info);
        if (streq(key, "activation-details-unit-type")) {
                UnitType t = unit_type_from_string(value);
                if (t < 0)
                        return -EINVAL;
                auto *n = static_cast<ActivationDetails *>(calloc(1, sizeof(ActivationDetails)));
                if (!n)
                        return -ENOMEM;
                n->n_ref = 1;
                n->trigger_unit_type = t;
                activation_details_unref(*info);
                *info = n;
                return 0;
        }
        if (!*info)
                return -EINVAL;
        if (streq(key, "activation-details-unit-name")) {
                if (!unit_name_is_valid(value, UnitNameFlags(UNIT_NAME_PLAIN | UNIT_NAME_INSTANCE)))
                        return -EINVAL;
                return free_and_strdup(&(*info)->trigger_unit_name, value) < 0 ? -ENOMEM : 0;
        }
        return -EINVAL;
}

// Activation details: creation, reference counting, the serialized form and the environment and
// name/value pairs handed to started processes and the bus.
#include "activation-details.h"

#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>

#include "alloc-util.h"
#include "log.h"
#include "path.h"
#include "serialize.h"
#include "string-util.h"
#include "strv.h"
#include "timer.h"
#include "unit.h"

// In UnitType order: C++ has no array designators.
static_assert(UNIT_TIMER == 7 && UNIT_PATH == 8);
const ActivationDetailsVTable *activation_details_vtable[_UNIT_TYPE_MAX] = {
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        &activation_details_timer_vtable,
        &activation_details_path_vtable,
};

static const ActivationDetailsVTable *details_vtable(UnitType t) {
        return t >= 0 && t < _UNIT_TYPE_MAX ? activation_details_vtable[t] : nullptr;
}

// A zeroed record of the type's size (at least the header) with one reference.
static ActivationDetails *details_alloc(UnitType t, const ActivationDetailsVTable *vt) {
        auto *info = static_cast<ActivationDetails *>(calloc(1, std::max(vt->object_size, sizeof(ActivationDetails))));
        if (!info)
                return nullptr;
        info->n_ref = 1;
        info->trigger_unit_type = t;
        return info;
}

ActivationDetails *activation_details_new(Unit *trigger_unit) {
        assert(trigger_unit);
        assert(trigger_unit->type >= 0 && trigger_unit->type < _UNIT_TYPE_MAX);
        assert(trigger_unit->id);
        const ActivationDetailsVTable *vt = details_vtable(trigger_unit->type);
        assert(vt);

        Owned<ActivationDetails, free> info{details_alloc(trigger_unit->type, vt)};
        if (!info)
                return nullptr;
        info->trigger_unit_name = strdup(trigger_unit->id);
        if (!info->trigger_unit_name)
                return nullptr;
        if (vt->init)
                vt->init(info.get(), trigger_unit);
        return info.release();
}

ActivationDetails *activation_details_ref(ActivationDetails *info) {
        if (!info)
                return nullptr;
        unsigned *q = &info->n_ref;
        assert_se(*q > 0);
        assert_se(*q < UINT_MAX);
        (*q)++;
        return info;
}

ActivationDetails *activation_details_unref(ActivationDetails *p) {
        if (!p)
                return nullptr;
        assert_se(p->n_ref > 0);
        if (--p->n_ref > 0)
                return nullptr;
        if (const ActivationDetailsVTable *vt = details_vtable(p->trigger_unit_type); vt && vt->done)
                vt->done(p);
        free(p->trigger_unit_name);
        free(p);
        return nullptr;
}

void activation_details_serialize(ActivationDetails *info, FILE *f) {
        assert(f);
        if (!info || info->trigger_unit_type < 0 || info->trigger_unit_type >= _UNIT_TYPE_MAX)
                return;
        (void) serialize_item(f, "activation-details-unit-type", unit_type_to_string(info->trigger_unit_type));
        if (info->trigger_unit_name)
                (void) serialize_item(f, "activation-details-unit-name", info->trigger_unit_name);
        if (const ActivationDetailsVTable *vt = details_vtable(info->trigger_unit_type); vt && vt->serialize)
                vt->serialize(info, f);
}

int activation_details_deserialize(const char *key, const char *value, ActivationDetails **info) {
        assert(key);
        assert(value);
        assert(info);

        if (!*info) {
                if (!streq(key, "activation-details-unit-type"))
                        return -EINVAL;
                UnitType t = unit_type_from_string(value);
                if (t < 0)
                        return t;
                const ActivationDetailsVTable *vt = details_vtable(t);
                if (!vt)
                        return -EINVAL;
                *info = details_alloc(t, vt);
                return *info ? 0 : -ENOMEM;
        }

        if (streq(key, "activation-details-unit-name"))
                return free_and_strdup(&(*info)->trigger_unit_name, value) < 0 ? -ENOMEM : 0;

        const ActivationDetailsVTable *vt = details_vtable((*info)->trigger_unit_type);
        if (!vt || !vt->deserialize)
                return -EINVAL;
        return vt->deserialize(key, value, info);
}

// Both appenders: the trigger unit's entry (when it has a name), then the tail's.
static int details_append(ActivationDetails *info, char ***strv, bool pairs) {
        assert(strv);
        if (!info)
                return 0;

        int n = 0;
        if (!isempty(info->trigger_unit_name)) {
                int r = pairs ? strv_extend_many(strv, "trigger_unit", info->trigger_unit_name)
                              : strv_consume(strv, strjoin("TRIGGER_UNIT=", info->trigger_unit_name));
                if (r < 0)
                        return -ENOMEM;
                n = 1;
        }

        const ActivationDetailsVTable *vt = details_vtable(info->trigger_unit_type);
        auto append = vt ? (pairs ? vt->append_pair : vt->append_env) : nullptr;
        if (!append)
                return n;
        int r = append(info, strv);
        if (r < 0)
                return r;
        return n + r;
}

int activation_details_append_env(ActivationDetails *info, char ***strv) {
        return details_append(info, strv, false);
}

int activation_details_append_pair(ActivationDetails *info, char ***strv) {
        return details_append(info, strv, true);
}

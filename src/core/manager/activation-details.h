// What triggered a unit's activation: the triggering unit, counted by reference and handed from the
// trigger to the start job.
#pragma once

#include <stdio.h>

#include "unit-def.h"

typedef struct ActivationDetails {
        unsigned n_ref;
        UnitType trigger_unit_type;
        char *trigger_unit_name;
} ActivationDetails;

extern "C" {

// NULL allowed. The unref frees the record with its last reference and returns NULL.
ActivationDetails *activation_details_ref(ActivationDetails *info);
ActivationDetails *activation_details_unref(ActivationDetails *info);
// Writes "activation-details-unit-type" and "-unit-name"; nothing for details of no valid type. 0.
int activation_details_serialize(ActivationDetails *info, FILE *f);
// "activation-details-unit-type" makes the details (replacing any), the other keys fill them: 0,
// -EINVAL for a bad value, a key before the type or an unknown key, or -ENOMEM.
int activation_details_deserialize(const char *key, const char *value, ActivationDetails **info);

} // extern "C"

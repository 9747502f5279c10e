// What triggered a unit's activation: the triggering unit, counted by reference and handed from the
// trigger to the start job.
#pragma once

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

} // extern "C"

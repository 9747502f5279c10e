// What triggered a unit's activation: the triggering unit and what its type adds (when a timer
// elapsed, which path changed), counted by reference and handed from the trigger to the start job.
#pragma once

#include <stdio.h>

#include "unit-def.h"

typedef struct Unit Unit;

// The header of every record; the triggering type's tail follows it in the same allocation.
typedef struct ActivationDetails {
        unsigned n_ref;
        UnitType trigger_unit_type;
        char *trigger_unit_name;
} ActivationDetails;

// What a triggering type adds to the header. Every slot may be empty.
typedef struct ActivationDetailsVTable {
        size_t object_size; // of the whole record, header included
        void (*init)(ActivationDetails *info, Unit *trigger_unit);
        void (*done)(ActivationDetails *info); // frees what the tail owns
        void (*serialize)(ActivationDetails *info, FILE *f);
        // One of the tail's keys: 0, -EINVAL for a key it does not know or a bad value, -ENOMEM.
        int (*deserialize)(const char *key, const char *value, ActivationDetails **info);
        // Append the tail's variables, or its name/value pairs (two strings each): how many, or -errno.
        int (*append_env)(ActivationDetails *info, char ***strv);
        int (*append_pair)(ActivationDetails *info, char ***strv);
} ActivationDetailsVTable;

extern "C" {

// By UnitType; only the types that trigger by time or by path have one. Writable, so that those types
// and tests can install theirs.
extern const ActivationDetailsVTable *activation_details_vtable[_UNIT_TYPE_MAX];

// A record with one reference for trigger_unit (of a type with a table, with an id), its tail filled
// by the type. NULL when memory runs out.
ActivationDetails *activation_details_new(Unit *trigger_unit);
// NULL allowed. The unref frees the record with its last reference and returns NULL.
ActivationDetails *activation_details_ref(ActivationDetails *info);
ActivationDetails *activation_details_unref(ActivationDetails *info);
// Writes "activation-details-unit-type", "-unit-name" when set, then the tail's keys; nothing for
// NULL or details of no valid type.
void activation_details_serialize(ActivationDetails *info, FILE *f);
// With *info NULL only "activation-details-unit-type" is taken, making the details of that type; then
// "activation-details-unit-name" sets the name and every other key goes to the type. 0, -EINVAL for a
// key before the type, a type without a table, a key nobody knows or a bad value, or -ENOMEM.
int activation_details_deserialize(const char *key, const char *value, ActivationDetails **info);
// Appends "TRIGGER_UNIT=<name>" (when the name is not empty) and the type's variables to *strv: how
// many were added, or -ENOMEM or the type's error.
int activation_details_append_env(ActivationDetails *info, char ***strv);
// The same as name/value pairs, "trigger_unit" first: how many pairs were added, or -errno.
int activation_details_append_pair(ActivationDetails *info, char ***strv);

} // extern "C"

// A per-type table of activation details installed in the timer slot for the life of the object, with a
// tail that holds one text: what the type would add (when a timer elapsed, which path changed).
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "activation-details.h"
#include "serialize.h"
#include "string-util.h"
#include "strv.h"
#include "unit.h"

namespace vxtest {

// Supplies an activation-details type whose only payload is one heap string, and swaps its table
// into the global timer slot while a guard object lives. The table's callbacks reach that string
// through one cast helper: init and deserialize set it, serialize, append_env and append_pair read
// it, and done frees it. The counter of done calls is zeroed when a guard is constructed, not when
// it ends, so a test can still read it afterwards.
struct ScriptedActivationDetails {
        ActivationDetails header;
        char *what; // "activation-details-scripted-what", TRIGGER_SCRIPTED=, pair "trigger_scripted"
};

inline unsigned &scripted_details_done_calls() {
        static unsigned n = 0;
        return n;
}

// The cast holds because header is the first member and the table's object_size covers the whole
// record, tail included.
inline ScriptedActivationDetails *scripted_details(ActivationDetails *info) {
        return reinterpret_cast<ScriptedActivationDetails *>(info);
}

inline const ActivationDetailsVTable scripted_activation_details_vtable = {
        .object_size = sizeof(ScriptedActivationDetails),
        .init = [](ActivationDetails *info, Unit *u) { scripted_details(info)->what = strjoin("after ", u->id); },
        .done =
                [](ActivationDetails *info) {
                        scripted_details_done_calls()++;
                        free(scripted_details(info)->what);
                },
        .serialize =
                [](ActivationDetails *info, FILE *f) {
                        if (scripted_details(info)->what)
                                (void) serialize_item(f, "activation-details-scripted-what",
                                                      scripted_details(info)->what);
                },
        .deserialize =
                [](const char *key, const char *value, ActivationDetails **info) {
                        if (!streq(key, "activation-details-scripted-what"))
                                return -EINVAL;
                        // Replaces whatever text the record already holds, so *info must point to
                        // an existing record of this type.
                        return free_and_strdup(&scripted_details(*info)->what, value) < 0 ? -ENOMEM : 0;
                },
        .append_env =
                [](ActivationDetails *info, char ***strv) {
                        if (!scripted_details(info)->what)
                                return 0;
                        // The joined string is handed over and not freed here. The result is 1
                        // when an entry was added and 0 when there is no text; for unit a.timer
                        // the entry reads "TRIGGER_SCRIPTED=after a.timer".
                        return strv_consume(strv, strjoin("TRIGGER_SCRIPTED=", scripted_details(info)->what)) < 0
                                       ? -ENOMEM
                                       : 1;
                },
        .append_pair =
                [](ActivationDetails *info, char ***strv) {
                        if (!scripted_details(info)->what)
                                return 0;
                        return strv_extend_many(strv, "trigger_scripted", scripted_details(info)->what) < 0 ? -ENOMEM
                                                                                                            : 1;
                },
};

// Puts table (the scripted one by default) into the timer slot; restores the slot at the end.
class ScriptedActivationDetailsType {
      public:
        // Only the pointer is stored, so a table passed in must outlive this object. The old slot
        // value is saved in the initializer list, before the body overwrites it.
        explicit ScriptedActivationDetailsType(
                const ActivationDetailsVTable *table = &scripted_activation_details_vtable)
            : saved_(activation_details_vtable[UNIT_TIMER]) {
                activation_details_vtable[UNIT_TIMER] = table;
                scripted_details_done_calls() = 0;
        }
        // Nested objects must end in reverse order of construction, or the slot is left with a
        // table that an earlier one had replaced.
        ~ScriptedActivationDetailsType() { activation_details_vtable[UNIT_TIMER] = saved_; }
        ScriptedActivationDetailsType(const ScriptedActivationDetailsType &) = delete;
        ScriptedActivationDetailsType &operator=(const ScriptedActivationDetailsType &) = delete;

      private:
        const ActivationDetailsVTable *saved_;
};

} // namespace vxtest

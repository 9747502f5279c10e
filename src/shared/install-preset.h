// Presets: the rules of preset files that say which units are enabled by default, the query of one
// unit's rule, and bringing units in line with their presets.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>

#include "architecture.h"
#include "install-change.h"
#include "install-link.h"
#include "macro.h"
#include "owned.h"

typedef enum PresetAction {
        PRESET_UNKNOWN,
        PRESET_ENABLE,
        PRESET_DISABLE,
        PRESET_IGNORE,
        _PRESET_ACTION_MAX,
        _PRESET_ACTION_INVALID = -EINVAL,
} PresetAction;

typedef enum UnitFilePresetMode {
        UNIT_FILE_PRESET_FULL,         // enable and disable
        UNIT_FILE_PRESET_ENABLE_ONLY,  // only create links
        UNIT_FILE_PRESET_DISABLE_ONLY, // only remove them
        _UNIT_FILE_PRESET_MODE_MAX,
        _UNIT_FILE_PRESET_MODE_INVALID = -EINVAL,
} UnitFilePresetMode;

typedef struct UnitFilePresetRule {
        char *pattern; // a shell glob of unit names, or a template name with instances
        PresetAction action;
        char **instances; // for an enable rule on a template: the instances to enable
} UnitFilePresetRule;

// Zero-initialized: empty and not loaded.
typedef struct UnitFilePresets {
        UnitFilePresetRule *rules;
        size_t n_rules;
        bool loaded;
} UnitFilePresets;

#ifdef __cplusplus
extern "C" {
#endif

// "unknown", "enabled", "disabled", "ignored".
const char *preset_action_past_tense_to_string(PresetAction a) _const_;
const char *unit_file_preset_mode_to_string(UnitFilePresetMode m) _const_;
UnitFilePresetMode unit_file_preset_mode_from_string(const char *s) _pure_;

// Frees the rules; the object is empty afterwards. NULL is allowed.
void unit_file_presets_done(UnitFilePresets *presets);

// The action the first matching rule gives name (enable when none does). The rules are read for this
// call (presets NULL), into presets (not loaded yet) or taken from it. Returns the PresetAction, or
// -EINVAL for an invalid name or the error of reading.
int unit_file_query_preset(RuntimeScope scope, const char *root_dir, const char *name, UnitFilePresets *presets);

// Enables and disables the units as their presets say (only what mode allows); every unit must be
// found first. Returns the number of units that got links, or the first error.
int unit_file_preset(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names,
                     UnitFilePresetMode mode, InstallChange **changes, size_t *n_changes);
// The same for every unit file of the search path; units that cannot be handled are only recorded.
int unit_file_preset_all(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, UnitFilePresetMode mode,
                         InstallChange **changes, size_t *n_changes);

#ifdef __cplusplus
}

// Releases a preset list in the caller's frame at scope exit: UnitFilePresetsGuard g{&x};
using UnitFilePresetsGuard = Owned<UnitFilePresets, unit_file_presets_done>;
#endif

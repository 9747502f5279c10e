// Preset files: reading their rules, matching unit names against them, and the operations that enable
// and disable units as the rules say.
#include "install-preset.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "conf-files.h"
#include "dirent-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "install-info.h"
#include "install-operation.h"
#include "log.h"
#include "path-util.h"
#include "set.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "unit-name.h"

#include "path-lookup.h"

static const char *const preset_action_past_tense_table[_PRESET_ACTION_MAX] = {"unknown", "enabled", "disabled",
                                                                               "ignored"};

const char *preset_action_past_tense_to_string(PresetAction a) {
        return string_table_name(preset_action_past_tense_table, a);
}

static const char *const unit_file_preset_mode_table[_UNIT_FILE_PRESET_MODE_MAX] = {"full", "enable-only",
                                                                                    "disable-only"};

DEFINE_STRING_TABLE_LOOKUP(unit_file_preset_mode, UnitFilePresetMode, unit_file_preset_mode_table)

void unit_file_presets_done(UnitFilePresets *presets) {
        if (!presets)
                return;
        for (size_t i = 0; i < presets->n_rules; i++) {
                free(presets->rules[i].pattern);
                strv_free(presets->rules[i].instances);
        }
        free(presets->rules);
        presets->rules = nullptr;
        presets->n_rules = 0;
}

namespace {

constexpr size_t PRESET_LINE_MAX = 1024 * 1024;

constexpr const char *system_preset_dirs[] = {"/etc/vexmora/system-preset", "/run/vexmora/system-preset",
                                              "/usr/local/lib/vexmora/system-preset", "/usr/lib/vexmora/system-preset",
                                              nullptr};
constexpr const char *user_preset_dirs[] = {"/etc/vexmora/user-preset", "/run/vexmora/user-preset",
                                            "/usr/local/lib/vexmora/user-preset", "/usr/lib/vexmora/user-preset",
                                            nullptr};

// The rule one line gives. Returns 1 with it, 0 for a comment, or a negative errno for a line that
// does not parse.
int parse_preset_line(const char *line, UnitFilePresetRule *ret) {
        if (isempty(line) || strchr("#;", line[0]))
                return 0;

        if (const char *parameter = first_word(line, "enable")) {
                OwnedStr pattern;
                int r = extract_first_word(&parameter, pattern.put(), nullptr, EXTRACT_PLAIN_BACKSLASH);
                if (r < 0)
                        return r;
                if (r == 0)
                        return -EINVAL;

                OwnedStrv instances;
                if (!isempty(parameter)) {
                        if (!unit_name_is_valid(pattern.get(), UNIT_NAME_TEMPLATE))
                                return -EINVAL;
                        if (r = strv_split_full(instances.put(), parameter, WHITESPACE, EXTRACT_PLAIN_BACKSLASH); r < 0)
                                return r;
                }
                *ret = {pattern.release(), PRESET_ENABLE, instances.release()};
                return 1;
        }

        static const struct {
                const char *word;
                PresetAction action;
        } keywords[] = {{"disable", PRESET_DISABLE}, {"ignore", PRESET_IGNORE}};
        for (const auto &[word, action] : keywords)
                if (const char *parameter = first_word(line, word)) {
                        // The rest is one pattern: a line naming two units names none.
                        char *pattern = strdup(parameter);
                        if (!pattern)
                                return -ENOMEM;
                        *ret = {pattern, action, nullptr};
                        return 1;
                }
        return -EINVAL;
}

int read_presets(RuntimeScope scope, const char *root_dir, UnitFilePresets *ret) {
        assert_se(ret);

        const char *const *dirs = scope == RUNTIME_SCOPE_SYSTEM ? system_preset_dirs : user_preset_dirs;
        OwnedStrv files;
        if (int r = conf_files_list_strv(files.put(), ".preset", root_dir, ConfFilesFlags(0), dirs); r < 0)
                return r;

        UnitFilePresets ps = {};
        UnitFilePresetsGuard free_rules{&ps};
        for (char **p = files.get(); p && *p; p++) {
                OwnedFile f{fopen(*p, "re")};
                if (!f) {
                        if (errno == ENOENT)
                                continue;
                        return -errno;
                }

                for (unsigned n = 1;; n++) {
                        OwnedStr line;
                        int r = read_stripped_line(f.get(), PRESET_LINE_MAX, line.put());
                        if (r < 0)
                                return r;
                        if (r == 0)
                                break;

                        UnitFilePresetRule rule = {};
                        r = parse_preset_line(line.get(), &rule);
                        if (r == 0)
                                continue;
                        if (r < 0) {
                                log_syntax(nullptr, LOG_WARNING, *p, n, r, "Couldn't parse line '%s'. Ignoring.",
                                           line.get());
                                continue;
                        }
                        // Its strings are ours until the rule is stored.
                        ScopeGuard drop_rule{[&] {
                                free(rule.pattern);
                                strv_free(rule.instances);
                        }};
                        if (!GREEDY_REALLOC(&ps.rules, ps.n_rules + 1))
                                return -ENOMEM;
                        ps.rules[ps.n_rules++] = rule;
                        drop_rule.disarm();
                }
        }

        free_rules.release();
        ps.loaded = true;
        *ret = ps;
        return 0;
}

// Whether a rule with instances matches name, giving the instances to enable for a template.
// Returns 1, 0, or -ENOMEM.
int match_instances(const UnitFilePresetRule &rule, const char *name, char ***ret_instances) {
        OwnedStr t;
        if (unit_name_template(name, t.put()) < 0 || !streq(t.get(), rule.pattern))
                return 0;

        if (unit_name_is_valid(name, UNIT_NAME_TEMPLATE)) {
                OwnedStrv out;
                for (char **i = rule.instances; *i; i++) {
                        OwnedStr u;
                        int r = unit_name_replace_instance_full(name, *i, false, u.put());
                        if (r == -ENOMEM)
                                return r;
                        if (r < 0)
                                return 0; // this form does not match
                        if (strv_consume(inout(out), TAKE_PTR(u)) < 0)
                                return -ENOMEM;
                }
                *ret_instances = TAKE_PTR(out);
                return 1;
        }

        OwnedStr instance;
        if (int r = unit_name_to_instance(name, instance.put()); r < 0)
                return r == -ENOMEM ? r : 0;
        return strv_contains(rule.instances, instance.get());
}

int query_presets(const char *name, const UnitFilePresets *presets, char ***ret_instances) {
        if (!unit_name_is_valid(name, UNIT_NAME_ANY))
                return -EINVAL;

        OwnedStrv instances;
        const UnitFilePresetRule *found = nullptr;
        for (size_t k = 0; k < presets->n_rules && !found; k++) {
                const UnitFilePresetRule &rule = presets->rules[k];
                if (ret_instances && rule.instances) {
                        int r = match_instances(rule, name, instances.put());
                        if (r < 0)
                                return r;
                        if (r > 0) {
                                found = &rule;
                                break;
                        }
                }
                if (fnmatch(rule.pattern, name, FNM_NOESCAPE) == 0)
                        found = &rule;
        }

        if (!found) {
                log_debug("Preset files don't specify rule for %s. Enabling.", name);
                return PRESET_ENABLE;
        }
        switch (found->action) {
        case PRESET_ENABLE:
                if (instances)
                        for (char **s = instances.get(); *s; s++)
                                log_debug("Preset files say enable %s.", *s);
                else
                        log_debug("Preset files say enable %s.", name);
                if (ret_instances)
                        *ret_instances = TAKE_PTR(instances);
                return PRESET_ENABLE;
        case PRESET_DISABLE:
                log_debug("Preset files say disable %s.", name);
                return PRESET_DISABLE;
        case PRESET_IGNORE:
                log_debug("Preset files say ignore %s.", name);
                return PRESET_IGNORE;
        default:
                assert_not_reached();
        }
}

int preset_prepare_one(RuntimeScope scope, InstallContext *plus, InstallContext *minus, const LookupPaths *lp,
                       const char *name, const UnitFilePresets *presets, InstallChange **changes, size_t *n_changes) {
        if (install_context_find(plus, name) || install_context_find(minus, name))
                return 0;

        InstallContext tmp{scope};
        InstallContextGuard tmp_guard{&tmp};
        InstallInfo *i = nullptr;
        if (int r = install_info_discover(&tmp, lp, name, INSTALL_SEARCH_FOLLOW_CONFIG_LINKS, &i, changes, n_changes);
            r < 0)
                return r;
        if (!streq(name, i->name)) {
                // Aliases follow their unit.
                log_debug("Skipping %s because it is an alias for %s.", name, i->name);
                return 0;
        }

        OwnedStrv instances;
        int action = query_presets(name, presets, instances.put());
        if (action < 0)
                return action;

        const InstallSearchFlags load = INSTALL_SEARCH_LOAD | INSTALL_SEARCH_FOLLOW_CONFIG_LINKS;
        switch (action) {
        case PRESET_ENABLE:
                if (instances) {
                        for (char **s = instances.get(); *s; s++)
                                if (int r = install_info_discover_and_check(plus, lp, *s, load, &i, changes, n_changes);
                                    r < 0)
                                        return r;
                        return 0;
                }
                return install_info_discover_and_check(plus, lp, name, load, &i, changes, n_changes);
        case PRESET_DISABLE:
                return install_info_discover(minus, lp, name, INSTALL_SEARCH_FOLLOW_CONFIG_LINKS, &i, changes,
                                             n_changes);
        default:
                return 0;
        }
}

int execute_preset(UnitFileFlags flags, InstallContext *plus, InstallContext *minus, const LookupPaths *lp,
                   const char *config_path, UnitFilePresetMode mode, InstallChange **changes, size_t *n_changes) {
        // Templates without a default instance are left alone quietly, not failed.
        flags |= UNIT_FILE_IGNORE_AUXILIARY_FAILURE;

        int r = 0;
        if (mode != UNIT_FILE_PRESET_ENABLE_ONLY) {
                OwnedSet remove;
                if (r = install_context_mark_for_removal(minus, lp, inout(remove), config_path, changes, n_changes);
                    r < 0)
                        return r;
                r = remove_marked_symlinks(remove.get(), config_path, lp, false, changes, n_changes);
        }
        if (mode == UNIT_FILE_PRESET_DISABLE_ONLY)
                return r;

        int q = install_context_apply(plus, lp, flags, config_path, INSTALL_SEARCH_LOAD, changes, n_changes);
        if (mode == UNIT_FILE_PRESET_ENABLE_ONLY)
                return q;
        return r < 0 ? r : q < 0 ? q : q + r;
}

// What both preset operations set up and release.
struct PresetRun {
        LookupPaths lp = {};
        UnitFilePresets presets = {};
        InstallContext plus{}, minus{};
        InstallContextGuard plus_guard{&plus}, minus_guard{&minus};
        const char *config_path = nullptr;

        explicit PresetRun(RuntimeScope scope) : plus{scope}, minus{scope} {}
        ~PresetRun() {
                unit_file_presets_done(&presets);
                lookup_paths_done(&lp);
        }
        int init(RuntimeScope scope, UnitFileFlags flags, const char *root_dir) {
                if (int r = lookup_paths_init(&lp, scope, LookupPathsFlags(0), root_dir); r < 0)
                        return r;
                config_path = install_config_path(&lp, flags, false);
                if (!config_path)
                        return -ENXIO;
                return read_presets(scope, root_dir, &presets);
        }
};

void assert_args(RuntimeScope scope, UnitFilePresetMode mode) {
        assert_se(scope >= 0);
        assert_se(scope < _RUNTIME_SCOPE_MAX);
        assert_se(mode >= 0);
        assert_se(mode < _UNIT_FILE_PRESET_MODE_MAX);
}

} // namespace

int unit_file_query_preset(RuntimeScope scope, const char *root_dir, const char *name, UnitFilePresets *presets) {
        assert_se(name);

        UnitFilePresets once = {};
        UnitFilePresetsGuard done{&once};
        if (!presets)
                presets = &once;
        if (!presets->loaded)
                if (int r = read_presets(scope, root_dir, presets); r < 0)
                        return r;
        return query_presets(name, presets, nullptr);
}

int unit_file_preset(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names,
                     UnitFilePresetMode mode, InstallChange **changes, size_t *n_changes) {
        assert_args(scope, mode);

        PresetRun run(scope);
        if (int r = run.init(scope, flags, root_dir); r < 0)
                return r;
        for (char **s = names; s && *s; s++)
                if (int r = preset_prepare_one(scope, &run.plus, &run.minus, &run.lp, *s, &run.presets, changes,
                                               n_changes);
                    r < 0)
                        return r;
        return execute_preset(flags, &run.plus, &run.minus, &run.lp, run.config_path, mode, changes, n_changes);
}

int unit_file_preset_all(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, UnitFilePresetMode mode,
                         InstallChange **changes, size_t *n_changes) {
        assert_args(scope, mode);

        PresetRun run(scope);
        if (int r = run.init(scope, flags, root_dir); r < 0)
                return r;

        for (char **dir = run.lp.search_path; dir && *dir; dir++) {
                OwnedDir d{opendir(*dir)};
                if (!d)
                        continue;
                DirEntries entries{d.get()};
                for (struct dirent *de : entries) {
                        if (hidden_or_backup_file(de->d_name) || !unit_name_is_valid(de->d_name, UNIT_NAME_ANY) ||
                            !IN_SET(de->d_type, DT_LNK, DT_REG))
                                continue;
                        // One unit failing is in the change list; the others are still handled.
                        int r = preset_prepare_one(scope, &run.plus, &run.minus, &run.lp, de->d_name, &run.presets,
                                                   changes, n_changes);
                        if (r == -ENOMEM)
                                return r;
                }
        }
        return execute_preset(flags, &run.plus, &run.minus, &run.lp, run.config_path, mode, changes, n_changes);
}

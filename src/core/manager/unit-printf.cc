// The two specifier tables of unit settings and the deprecated cgroup letters.
#include "unit-printf.h"

#include <errno.h>

#include "cgroup.h"
#include "manager.h"
#include "percent-expand.h"
#include "string-util.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "unit-specifier.h"
#include "unit.h"

namespace {

Unit *unit_of(const void *userdata) {
        assert(userdata);
        // The callbacks only read the unit; the dependency lookup takes it as mutable.
        return const_cast<Unit *>(static_cast<const Unit *>(userdata));
}

// The recorded cgroup path of u, else its default one.
int cgroup_path_of(Unit *u, char **ret) {
        const CGroupRuntime *crt = unit_get_cgroup_runtime(u);
        if (crt && crt->cgroup_path)
                return strdup_to(ret, crt->cgroup_path);
        return unit_default_cgroup_path(u, ret);
}

} // namespace

void bad_specifier(const Unit *u, char specifier) {
        log_unit_warning(u,
                         "Specifier '%%%c' used in unit configuration, which is deprecated. Please update your unit "
                         "file, as it does not work as intended.",
                         specifier);
}

int specifier_cgroup(char specifier, const void *, const char *, const void *userdata, char **ret) {
        Unit *u = unit_of(userdata);
        bad_specifier(u, specifier);
        return cgroup_path_of(u, ret);
}

int specifier_cgroup_slice(char specifier, const void *, const char *, const void *userdata, char **ret) {
        Unit *u = unit_of(userdata);
        bad_specifier(u, specifier);
        if (Unit *slice = unit_has_dependency(u, UNIT_ATOM_IN_SLICE, nullptr))
                return cgroup_path_of(slice, ret);
        return strdup_to(ret, u->manager->cgroup_root);
}

int specifier_cgroup_root(char specifier, const void *, const char *, const void *userdata, char **ret) {
        const Unit *u = unit_of(userdata);
        bad_specifier(u, specifier);
        return strdup_to(ret, u->manager->cgroup_root);
}

int unit_name_printf(const Unit *u, const char *format, char **ret) {
        assert(u);
        assert(format);
        assert(ret);

        const Specifier table[] = {
                {'i', specifier_string, u->instance},
                {'j', specifier_last_component, nullptr},
                {'n', specifier_string, u->id},
                {'N', specifier_prefix_and_instance, nullptr},
                {'p', specifier_prefix, nullptr},
                COMMON_SYSTEM_SPECIFIERS,
                COMMON_CREDS_SPECIFIERS(u->manager->scope),
                {},
        };
        return specifier_printf(format, UNIT_NAME_MAX, table, nullptr, u, ret);
}

int unit_full_printf_full(const Unit *u, const char *format, size_t max_length, char **ret) {
        assert(u);
        assert(format);
        assert(ret);

        // A transient unit's fragment is its transient file, so %y names that file as well.
        const Specifier table[] = {
                {'i', specifier_string, u->instance},
                {'I', specifier_instance_unescaped, nullptr},
                {'j', specifier_last_component, nullptr},
                {'J', specifier_last_component_unescaped, nullptr},
                {'n', specifier_string, u->id},
                {'N', specifier_prefix_and_instance, nullptr},
                {'p', specifier_prefix, nullptr},
                {'P', specifier_prefix_unescaped, nullptr},
                {'f', specifier_filename, nullptr},
                {'y', specifier_real_path, u->fragment_path},
                {'Y', specifier_real_directory, u->fragment_path},
                {'c', specifier_cgroup, nullptr},
                {'r', specifier_cgroup_slice, nullptr},
                {'R', specifier_cgroup_root, nullptr},
                {'C', specifier_special_directory, UINT_TO_PTR(EXEC_DIRECTORY_CACHE)},
                {'d', specifier_credentials_dir, nullptr},
                {'D', specifier_shared_data_dir, nullptr},
                {'E', specifier_special_directory, UINT_TO_PTR(EXEC_DIRECTORY_CONFIGURATION)},
                {'L', specifier_special_directory, UINT_TO_PTR(EXEC_DIRECTORY_LOGS)},
                {'S', specifier_special_directory, UINT_TO_PTR(EXEC_DIRECTORY_STATE)},
                {'t', specifier_special_directory, UINT_TO_PTR(EXEC_DIRECTORY_RUNTIME)},
                {'h', specifier_user_home, nullptr},
                {'s', specifier_user_shell, nullptr},
                COMMON_SYSTEM_SPECIFIERS,
                COMMON_CREDS_SPECIFIERS(u->manager->scope),
                COMMON_TMP_SPECIFIERS,
                {},
        };
        return specifier_printf(format, max_length, table, nullptr, u, ret);
}

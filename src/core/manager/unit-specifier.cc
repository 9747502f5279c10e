// The unit-specific "%" specifiers, and two settings of the main program that name a terminal.
#include "unit-specifier.h"

#include <errno.h>
#include <string.h>

#include "alloc-util.h"
#include "manager.h"
#include "parse-util.h"
#include "percent-expand.h"
#include "string-util.h"
#include "unit-name.h"
#include "unit.h"
#include "vexmora/vx-path.h"

namespace {

const Unit *unit_of(const void *userdata) {
        const Unit *u = static_cast<const Unit *>(userdata);
        assert(u);
        return u;
}

// The text after the prefix's last '-', else the whole prefix.
int last_component(const Unit *u, char **ret) {
        OwnedStr prefix;
        if (int r = unit_name_to_prefix(u->id, prefix.put()); r < 0)
                return r;
        const char *dash = strrchr(prefix.get(), '-');
        if (dash)
                return specifier_string(0, dash + 1, nullptr, nullptr, ret);
        *ret = prefix.release();
        return 0;
}

} // namespace

int specifier_prefix_and_instance(char, const void *, const char *, const void *userdata, char **ret) {
        return unit_name_to_prefix_and_instance(unit_of(userdata)->id, ret);
}

int specifier_prefix(char, const void *, const char *, const void *userdata, char **ret) {
        return unit_name_to_prefix(unit_of(userdata)->id, ret);
}

int specifier_prefix_unescaped(char, const void *, const char *, const void *userdata, char **ret) {
        OwnedStr prefix;
        if (int r = unit_name_to_prefix(unit_of(userdata)->id, prefix.put()); r < 0)
                return r;
        return unit_name_unescape(prefix.get(), ret);
}

int specifier_instance_unescaped(char, const void *, const char *, const void *userdata, char **ret) {
        const Unit *u = unit_of(userdata);
        return unit_name_unescape(strempty(u->instance), ret);
}

int specifier_last_component(char, const void *, const char *, const void *userdata, char **ret) {
        return last_component(unit_of(userdata), ret);
}

int specifier_last_component_unescaped(char, const void *, const char *, const void *userdata, char **ret) {
        OwnedStr last;
        if (int r = last_component(unit_of(userdata), last.put()); r < 0)
                return r;
        return unit_name_unescape(strempty(last.get()), ret);
}

int specifier_filename(char, const void *, const char *, const void *userdata, char **ret) {
        const Unit *u = unit_of(userdata);
        if (u->instance)
                return unit_name_path_unescape(u->instance, ret);
        return unit_name_to_path(u->id, ret);
}

int specifier_special_directory(char, const void *data, const char *, const void *userdata, char **ret) {
        const Unit *u = unit_of(userdata);
        unsigned type = PTR_TO_UINT(data);
        assert(type < _EXEC_DIRECTORY_TYPE_MAX);
        return strdup_to(ret, u->manager->directory_prefixes[type]);
}

int specifier_credentials_dir(char, const void *, const char *, const void *userdata, char **ret) {
        const Unit *u = unit_of(userdata);
        const char *runtime = u->manager->directory_prefixes[EXEC_DIRECTORY_RUNTIME];
        if (!runtime)
                return -ENXIO;
        char *d = strjoin(runtime, "/credentials/", u->id);
        if (!d)
                return -ENOMEM;
        *ret = d;
        return 0;
}

int specifier_shared_data_dir(char, const void *, const char *, const void *userdata, char **ret) {
        const Unit *u = unit_of(userdata);
        return vx_path_lookup(MANAGER_IS_SYSTEM(u->manager) ? VX_PATH_SYSTEM_DATA : VX_PATH_USER_DATA, nullptr, ret);
}

int parse_crash_chvt(const char *value, int *ret) {
        assert(value);
        assert(ret);
        // A number names a terminal: a negative one names none, and -1 would pass for "no".
        if (int n; safe_atoi(value, &n) >= 0) {
                if (n < 0)
                        return -ERANGE;
                *ret = n;
                return 0;
        }
        int b = parse_boolean(value);
        if (b < 0)
                return b;
        *ret = b ? 0 : -1; // 0: the kernel's choice of terminal
        return 0;
}

int parse_confirm_spawn(const char *value, char **ret) {
        assert(ret);
        int b = value ? parse_boolean(value) : 1;
        if (b == 0) {
                *ret = nullptr;
                return 0;
        }
        char *s;
        if (b > 0)
                s = strdup("/dev/console");
        else if (strchr(value, '/'))
                s = strdup(value);
        else
                s = strjoin("/dev/", value);
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

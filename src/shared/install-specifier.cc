// The specifier table of [Install] values and the letters that describe the unit being installed.
#include "install-specifier.h"

#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "log.h"
#include "percent-expand.h"
#include "string-util.h"
#include "unit-name.h"

namespace {

const InstallInfo *info_of(const void *userdata) {
        assert_se(userdata);
        return static_cast<const InstallInfo *>(userdata);
}

} // namespace

int specifier_instance(char, const void *, const char *, const void *userdata, char **ret) {
        const InstallInfo *i = info_of(userdata);

        OwnedStr instance;
        if (int r = unit_name_to_instance(i->name, instance.put()); r < 0)
                return r;
        if (isempty(instance.get()))
                return strdup_to(ret, strempty(i->default_instance));
        *ret = TAKE_PTR(instance);
        return 0;
}

int specifier_last_component(char, const void *, const char *, const void *userdata, char **ret) {
        const InstallInfo *i = info_of(userdata);

        OwnedStr prefix;
        if (int r = unit_name_to_prefix(i->name, prefix.put()); r < 0)
                return r;
        if (const char *dash = strrchr(prefix.get(), '-'))
                return strdup_to(ret, dash + 1);
        *ret = TAKE_PTR(prefix);
        return 0;
}

int specifier_name(char, const void *, const char *, const void *userdata, char **ret) {
        const InstallInfo *i = info_of(userdata);

        if (unit_name_is_valid(i->name, UNIT_NAME_TEMPLATE) && i->default_instance)
                return unit_name_replace_instance_full(i->name, i->default_instance, false, ret);
        return strdup_to(ret, i->name);
}

int specifier_prefix_and_instance(char, const void *, const char *, const void *userdata, char **ret) {
        const InstallInfo *i = info_of(userdata);

        OwnedStr p;
        if (int r = unit_name_to_prefix_and_instance(i->name, p.put()); r < 0)
                return r;
        if (endswith(p.get(), "@") && i->default_instance && !strextend(inout(p), i->default_instance))
                return -ENOMEM;
        *ret = TAKE_PTR(p);
        return 0;
}

int specifier_prefix(char, const void *, const char *, const void *userdata, char **ret) {
        return unit_name_to_prefix(info_of(userdata)->name, ret);
}

int install_name_printf(RuntimeScope scope, const InstallInfo *info, const char *format, char **ret) {
        assert_se(info);
        assert_se(format);
        assert_se(ret);

        const Specifier table[] = {
                {'i', specifier_instance, nullptr}, {'j', specifier_last_component, nullptr},
                {'n', specifier_name, nullptr},     {'N', specifier_prefix_and_instance, nullptr},
                {'p', specifier_prefix, nullptr},   COMMON_SYSTEM_SPECIFIERS,
                COMMON_CREDS_SPECIFIERS(scope),     {},
        };
        return specifier_printf(format, UNIT_NAME_MAX, table, info->root, info, ret);
}

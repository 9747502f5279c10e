// The locale environment of started processes.
#include "locale-setup.h"

#include <errno.h>

#include <array>

#include "alloc-util.h"
#include "env-file.h"
#include "env-util.h"
#include "locale-util.h"
#include "log.h"
#include "proc-cmdline.h"
#include "strv.h"

namespace {

struct LocaleValues {
        std::array<char *, _VARIABLE_LC_MAX> v{};
        ~LocaleValues() {
                for (char *&s : v)
                        free(s);
        }
};

int load_from_cmdline(LocaleValues &l) {
        char **v = l.v.data();
        int r = proc_cmdline_get_key_many_internal(
                PROC_CMDLINE_DROP_RD_PREFIX, "locale.LANG", &v[0], "locale.LANGUAGE", &v[1], "locale.LC_CTYPE", &v[2],
                "locale.LC_NUMERIC", &v[3], "locale.LC_TIME", &v[4], "locale.LC_COLLATE", &v[5], "locale.LC_MONETARY",
                &v[6], "locale.LC_MESSAGES", &v[7], "locale.LC_PAPER", &v[8], "locale.LC_NAME", &v[9],
                "locale.LC_ADDRESS", &v[10], "locale.LC_TELEPHONE", &v[11], "locale.LC_MEASUREMENT", &v[12],
                "locale.LC_IDENTIFICATION", &v[13], static_cast<char *>(nullptr));
        if (r == -ENOMEM)
                return r;
        if (r < 0 && r != -ENOENT)
                log_debug_errno(r, "Failed to read /proc/cmdline: %m");
        return r > 0;
}

int load_from_file(LocaleValues &l) {
        char **v = l.v.data();
        int r = parse_env_file(nullptr, "/etc/locale.conf", "LANG", &v[0], "LANGUAGE", &v[1], "LC_CTYPE", &v[2],
                               "LC_NUMERIC", &v[3], "LC_TIME", &v[4], "LC_COLLATE", &v[5], "LC_MONETARY", &v[6],
                               "LC_MESSAGES", &v[7], "LC_PAPER", &v[8], "LC_NAME", &v[9], "LC_ADDRESS", &v[10],
                               "LC_TELEPHONE", &v[11], "LC_MEASUREMENT", &v[12], "LC_IDENTIFICATION", &v[13]);
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return log_debug_errno(r, "Failed to read /etc/locale.conf: %m");
        return 0;
}

} // namespace

int locale_setup(char ***environment) {
        LocaleValues l;
        int r = load_from_cmdline(l);
        if (r < 0)
                return r;
        if (r == 0)
                if (r = load_from_file(l); r < 0)
                        return r;

        OwnedStrv add;
        for (size_t i = 0; i < l.v.size(); i++) {
                if (!l.v[i] || !l.v[i][0])
                        continue;
                if (r = strv_env_assign(inout(add), locale_variable_to_string(static_cast<LocaleVariable>(i)), l.v[i]);
                    r < 0)
                        return r;
        }
        if (strv_isempty(add.get()) && strv_env_assign(inout(add), "LANG", "C.UTF-8") < 0)
                return -ENOMEM;

        if (strv_isempty(*environment)) {
                strv_free(*environment);
                *environment = add.release();
                return 0;
        }
        char **merged = strv_env_merge(*environment, add.get());
        if (!merged)
                return -ENOMEM;
        strv_free(*environment);
        *environment = merged;
        return 0;
}

// The system's locale settings: loading them from their sources, the environment they give, and
// /etc/locale.conf.
#include "locale-setup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "env-file.h"
#include "env-util.h"
#include "fd-util.h"
#include "log.h"
#include "proc-cmdline.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

void locale_context_clear_values(LocaleContext *c) {
        locale_variables_free(c->locale);
}

void finish_load(LocaleContext *c, unsigned flags) {
        if (flags & LOCALE_LOAD_SIMPLIFY)
                locale_variables_simplify(c->locale);
}

// Only a positive result counts as a hit for locale_context_load(). The clear also zeroes c->st,
// so a load_locale_conf() that follows does not take command line values for the contents of an
// unchanged file.
int load_proc_cmdline(LocaleContext *c) {
        locale_context_clear(c);
        int r = proc_cmdline_get_key_many_internal(
                PROC_CMDLINE_DROP_RD_PREFIX, "locale.LANG", &c->locale[VARIABLE_LANG], "locale.LANGUAGE",
                &c->locale[VARIABLE_LANGUAGE], "locale.LC_CTYPE", &c->locale[VARIABLE_LC_CTYPE], "locale.LC_NUMERIC",
                &c->locale[VARIABLE_LC_NUMERIC], "locale.LC_TIME", &c->locale[VARIABLE_LC_TIME], "locale.LC_COLLATE",
                &c->locale[VARIABLE_LC_COLLATE], "locale.LC_MONETARY", &c->locale[VARIABLE_LC_MONETARY],
                "locale.LC_MESSAGES", &c->locale[VARIABLE_LC_MESSAGES], "locale.LC_PAPER",
                &c->locale[VARIABLE_LC_PAPER], "locale.LC_NAME", &c->locale[VARIABLE_LC_NAME], "locale.LC_ADDRESS",
                &c->locale[VARIABLE_LC_ADDRESS], "locale.LC_TELEPHONE", &c->locale[VARIABLE_LC_TELEPHONE],
                "locale.LC_MEASUREMENT", &c->locale[VARIABLE_LC_MEASUREMENT], "locale.LC_IDENTIFICATION",
                &c->locale[VARIABLE_LC_IDENTIFICATION], nullptr);
        if (r < 0 && r != -ENOENT)
                log_debug_errno(r, "Failed to read /proc/cmdline: %m");
        return r;
}

// 1 when the file was loaded (or is unchanged), 0 when it is missing, or the error (c cleared).
int load_locale_conf(LocaleContext *c) {
        // Stat and parse both go through this descriptor, so the recorded st and the values belong
        // to the same inode even if the file is replaced by a rename in between.
        OwnedFd fd{open("/etc/locale.conf", O_PATH | O_CLOEXEC)};
        if (!fd) {
                if (errno == ENOENT)
                        return 0;
                int r = log_debug_errno(errno, "Failed to open /etc/locale.conf: %m");
                locale_context_clear(c);
                return r;
        }

        struct stat st;
        if (fstat(fd.get(), &st) < 0) {
                int r = log_debug_errno(errno, "Failed to stat /etc/locale.conf: %m");
                locale_context_clear(c);
                return r;
        }
        if (stat_inode_unmodified(&c->st, &st))
                return 1;

        locale_context_clear_values(c);
        // Taken before the contents are read: a write during the parse changes the file's stat
        // data, and the next load reads it again. On a parse error the clear below wipes st too,
        // so a failed load is not later taken for an unchanged file.
        c->st = st;
        int r = parse_env_file_fd_sentinel(
                fd.get(), "/etc/locale.conf", "LANG", &c->locale[VARIABLE_LANG], "LANGUAGE",
                &c->locale[VARIABLE_LANGUAGE], "LC_CTYPE", &c->locale[VARIABLE_LC_CTYPE], "LC_NUMERIC",
                &c->locale[VARIABLE_LC_NUMERIC], "LC_TIME", &c->locale[VARIABLE_LC_TIME], "LC_COLLATE",
                &c->locale[VARIABLE_LC_COLLATE], "LC_MONETARY", &c->locale[VARIABLE_LC_MONETARY], "LC_MESSAGES",
                &c->locale[VARIABLE_LC_MESSAGES], "LC_PAPER", &c->locale[VARIABLE_LC_PAPER], "LC_NAME",
                &c->locale[VARIABLE_LC_NAME], "LC_ADDRESS", &c->locale[VARIABLE_LC_ADDRESS], "LC_TELEPHONE",
                &c->locale[VARIABLE_LC_TELEPHONE], "LC_MEASUREMENT", &c->locale[VARIABLE_LC_MEASUREMENT],
                "LC_IDENTIFICATION", &c->locale[VARIABLE_LC_IDENTIFICATION], nullptr);
        if (r < 0) {
                log_debug_errno(r, "Failed to read /etc/locale.conf: %m");
                locale_context_clear(c);
                return r;
        }
        return 1;
}

// Returns 0 even when no variable is set, so this source ends the search in locale_context_load(),
// which tries it last. An empty variable counts as unset.
int load_environment(LocaleContext *c) {
        locale_context_clear(c);
        for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
                const char *e = getenv(locale_variable_to_string(static_cast<LocaleVariable>(i)));
                if (isempty(e))
                        continue;
                // getenv() returns memory that belongs to the environment, while the entries of
                // c->locale get freed, hence the copy.
                c->locale[i] = strdup(e);
                if (!c->locale[i]) {
                        locale_context_clear(c);
                        return -ENOMEM;
                }
        }
        return 0;
}

} // namespace

void locale_context_clear(LocaleContext *c) {
        if (!c)
                return;
        c->st = {};
        locale_context_clear_values(c);
}

int locale_context_load(LocaleContext *c, unsigned flags) {
        assert_se(c);

        if (flags & LOCALE_LOAD_PROC_CMDLINE) {
                // An unreadable command line is treated like one without locale settings: the next
                // source gets its turn. An error from /etc/locale.conf, in contrast, ends the
                // load.
                if (load_proc_cmdline(c) > 0) {
                        finish_load(c, flags);
                        return 0;
                }
        }

        if (flags & LOCALE_LOAD_LOCALE_CONF) {
                int r = load_locale_conf(c);
                if (r < 0)
                        return r;
                if (r > 0) {
                        finish_load(c, flags);
                        return 0;
                }
        }

        if (flags & LOCALE_LOAD_ENVIRONMENT) {
                if (int r = load_environment(c); r < 0)
                        return r;
                finish_load(c, flags);
                return 0;
        }

        // Reached when no requested source gave anything. load_locale_conf() leaves c as it was
        // when the file is missing, so values of an earlier load have to go here.
        locale_context_clear(c);
        return 0;
}

// With LANG=de_DE.UTF-8 as the only value, the set list holds just that assignment and the unset
// list names the other variables. An empty string counts as unset. The outputs are written only
// after the loop is through, so -ENOMEM leaves the caller's pointers alone.
int locale_context_build_env(const LocaleContext *c, char ***ret_set, char ***ret_unset) {
        assert_se(c);

        if (!ret_set && !ret_unset)
                return 0;

        OwnedStrv set, unset;
        for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
                const char *name = locale_variable_to_string(static_cast<LocaleVariable>(i));
                if (!isempty(c->locale[i])) {
                        if (ret_set && strv_env_assign(inout(set), name, c->locale[i]) < 0)
                                return -ENOMEM;
                } else if (ret_unset && strv_extend(inout(unset), name) < 0)
                        return -ENOMEM;
        }

        if (ret_set)
                *ret_set = set.release();
        if (ret_unset)
                *ret_unset = unset.release();
        return 0;
}

int locale_context_save(LocaleContext *c, char ***ret_set, char ***ret_unset) {
        assert_se(c);

        OwnedStrv set, unset;
        // The set list is built even when the caller does not want it, since it is what goes into
        // the file.
        if (int r = locale_context_build_env(c, set.put(), ret_unset ? unset.put() : nullptr); r < 0)
                return r;

        if (strv_isempty(set.get())) {
                if (unlink("/etc/locale.conf") < 0 && errno != ENOENT)
                        return -errno;
                c->st = {};
                if (ret_set)
                        *ret_set = nullptr;
                if (ret_unset)
                        *ret_unset = nullptr;
                return 0;
        }

        if (int r = write_env_file_label(AT_FDCWD, "/etc/locale.conf", nullptr, set.get()); r < 0)
                return r;
        // The write gave the file new stat data; recording it lets the next load_locale_conf() see
        // the file as unchanged and keep the values in c. If this fails, the caller gets no lists
        // although the file is already written.
        struct stat st;
        if (stat("/etc/locale.conf", &st) < 0)
                return -errno;
        c->st = st;

        if (ret_set)
                *ret_set = set.release();
        if (ret_unset)
                *ret_unset = unset.release();
        return 0;
}

// Empty strings count as unset on both sides. After -ENOMEM the entries filled so far stay in l
// and belong to the caller.
int locale_context_merge(const LocaleContext *c, char *l[_VARIABLE_LC_MAX]) {
        assert_se(c);
        assert_se(l);

        for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
                if (!isempty(l[i]) || isempty(c->locale[i]))
                        continue;
                char *copy = strdup(c->locale[i]);
                if (!copy)
                        return -ENOMEM;
                free(l[i]);
                l[i] = copy;
        }
        return 0;
}

// Unlike locale_context_merge() this replaces every value, with NULL where l has none. The strings
// must come from malloc(), as c frees them later, and l must not be c->locale itself, whose
// strings would be freed before they are moved.
void locale_context_take(LocaleContext *c, char *l[_VARIABLE_LC_MAX]) {
        assert_se(c);
        assert_se(l);

        for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
                free(c->locale[i]);
                c->locale[i] = l[i];
                l[i] = nullptr;
        }
}

bool locale_context_equal(const LocaleContext *c, char *l[_VARIABLE_LC_MAX]) {
        assert_se(c);
        assert_se(l);

        for (int i = 0; i < _VARIABLE_LC_MAX; i++)
                if (!streq_ptr(c->locale[i], l[i]))
                        return false;
        return true;
}

int locale_setup(char ***environment) {
        assert_se(environment);

        LocaleContext c = {};
        ScopeGuard clear{[&c] { locale_context_clear(&c); }};
        // The calling process's own environment is not among the sources, so its variables do not
        // influence the result.
        if (int r = locale_context_load(&c, LOCALE_LOAD_PROC_CMDLINE | LOCALE_LOAD_LOCALE_CONF); r < 0)
                return r;

        OwnedStrv add;
        if (int r = locale_context_build_env(&c, add.put(), nullptr); r < 0)
                return r;
        if (strv_isempty(add.get())) {
                // Processes get a UTF-8 locale even on a system nobody configured.
                if (strv_extend(inout(add), "LANG=C.UTF-8") < 0)
                        return -ENOMEM;
        }

        if (strv_isempty(*environment)) {
                // An empty list can still be an allocated array that holds just the terminator.
                strv_free(*environment);
                *environment = add.release();
                return 0;
        }

        // The old list is freed only once the new one exists, so after -ENOMEM the caller still
        // has its environment intact. With LANG=C and TERM=linux in it and LANG=de_DE.UTF-8 to
        // add, TERM stays and LANG is replaced.
        char **merged = strv_env_merge(*environment, add.get());
        if (!merged)
                return -ENOMEM;
        strv_free(*environment);
        *environment = merged;
        return 0;
}

// Syslog level and facility names, and the priority prefix of syslog lines.
#include "syslog-util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "string-table.h"
#include "string-util.h"
#include "unit-name.h"

// Indexed by level.
static constexpr const char *const log_level_table[] = {
        "emerg", "alert", "crit", "err", "warning", "notice", "info", "debug",
};

// Indexed by the unshifted facility; 12 to 15 have no name.
static constexpr const char *const log_facility_unshifted_table[] = {
        "kern",   "user",   "mail",     "daemon", "auth",   "syslog", "lpr",    "news",
        "uucp",   "cron",   "authpriv", "ftp",    nullptr,  nullptr,  nullptr,  nullptr,
        "local0", "local1", "local2",   "local3", "local4", "local5", "local6", "local7",
};
static_assert(ELEMENTSOF(log_level_table) == LOG_DEBUG + 1);
static_assert(ELEMENTSOF(log_facility_unshifted_table) == LOG_FAC(LOG_LOCAL7) + 1);

// Names first, then numbers up to max.
static int lookup_with_number(const char *const *table, size_t n, const char *s, unsigned max) {
        if (!s)
                return -EINVAL;

        ssize_t i = string_table_lookup(table, n, s);
        if (i >= 0)
                return static_cast<int>(i);

        unsigned u;
        if (safe_atou_full(s, 0, &u) < 0 || u > max)
                return -EINVAL;
        return static_cast<int>(u);
}

const char *log_level_to_string(int level) {
        return string_table_name(log_level_table, level);
}

int log_level_from_string(const char *s) {
        return lookup_with_number(log_level_table, ELEMENTSOF(log_level_table), s, LOG_DEBUG);
}

bool log_level_is_valid(int level) {
        return level >= 0 && level <= LOG_DEBUG;
}

int log_level_to_string_alloc(int level, char **ret) {
        if (!log_level_is_valid(level))
                return -ERANGE;

        char *s = strdup(log_level_to_string(level));
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

const char *log_facility_unshifted_to_string(int facility) {
        return string_table_name(log_facility_unshifted_table, facility);
}

int log_facility_unshifted_from_string(const char *s) {
        return lookup_with_number(log_facility_unshifted_table, ELEMENTSOF(log_facility_unshifted_table), s,
                                  LOG_FACMASK >> 3);
}

bool log_facility_unshifted_is_valid(int facility) {
        return facility >= 0 && facility <= LOG_FACMASK >> 3;
}

int log_facility_unshifted_to_string_alloc(int facility, char **ret) {
        if (!log_facility_unshifted_is_valid(facility))
                return -ERANGE;

        char *s;
        if (const char *name = log_facility_unshifted_to_string(facility))
                s = strdup(name);
        else if (asprintf(&s, "%i", facility) < 0)
                s = nullptr;
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int syslog_parse_priority(const char **p, int *priority, bool with_facility) {
        assert_se(p);
        assert_se(*p);
        assert_se(priority);

        const char *s = *p;
        if (s[0] != '<')
                return 0;

        const char *end = strchr(s, '>');
        if (!end)
                return 0;

        size_t n = static_cast<size_t>(end - s - 1);
        if (n < 1 || n > 3)
                return 0;

        int value = 0;
        for (size_t i = 1; i <= n; i++) {
                if (s[i] < '0' || s[i] > '9')
                        return 0;
                value = value * 10 + (s[i] - '0');
        }

        if (with_facility)
                *priority = value;
        else {
                if (value > LOG_DEBUG)
                        return 0;
                *priority = (*priority & LOG_FACMASK) | value;
        }

        *p = end + 1;
        return 1;
}

bool log_namespace_name_valid(const char *s) {
        // Journal directories are named "<machine ID>.<namespace>": the 33 bytes in front leave
        // 222 of a file name's 255.
        return filename_is_valid(s) && strlen(s) <= 222 && unit_instance_is_valid(s) && string_is_safe(s) &&
               !strpbrk(s, "*?[");
}

/* Well-known directories and search lists, asked for by number instead of written out. */
#pragma once

#include <inttypes.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
        /* Single directories. */
        VX_PATH_TMP = 0,
        VX_PATH_VAR_TMP = 1,
        VX_PATH_SYSTEM_PROGRAMS = 2,
        VX_PATH_SYSTEM_HEADERS = 3,
        VX_PATH_SYSTEM_LIBDIR = 4,
        VX_PATH_SYSTEM_ARCH_LIBDIR = 5,
        VX_PATH_SYSTEM_DATA = 6,
        VX_PATH_FACTORY_CONFIG = 7,
        VX_PATH_FACTORY_STATE = 8,
        VX_PATH_SYSTEM_CONFIG = 9,
        VX_PATH_SYSTEM_RUN = 10,
        VX_PATH_SYSTEM_RUN_LOG = 11,
        VX_PATH_SYSTEM_STATE = 12,
        VX_PATH_SYSTEM_LOG = 13,
        VX_PATH_SYSTEM_CACHE = 14,
        VX_PATH_SYSTEM_SPOOL = 15,
        VX_PATH_USER_PROGRAMS = 16,
        VX_PATH_USER_LIBDIR = 17,
        VX_PATH_USER_ARCH_LIBDIR = 18,
        VX_PATH_USER_DATA = 19,
        VX_PATH_USER_CONFIG = 20,
        VX_PATH_USER_RUN = 21,
        VX_PATH_USER_CACHE = 22,
        VX_PATH_USER_HOME = 23,
        VX_PATH_XDG_DOCUMENTS = 24,
        VX_PATH_XDG_MUSIC = 25,
        VX_PATH_XDG_PICTURES = 26,
        VX_PATH_XDG_VIDEOS = 27,
        VX_PATH_XDG_DOWNLOAD = 28,
        VX_PATH_XDG_PUBLICSHARE = 29,
        VX_PATH_XDG_TEMPLATES = 30,
        VX_PATH_XDG_DESKTOP = 31,

        /* Search lists. */
        VX_PATH_SEARCH_PROGRAMS = 32,
        VX_PATH_SEARCH_PROGRAMS_DEFAULT = 33,
        VX_PATH_SEARCH_LIBDIR = 34,
        VX_PATH_SEARCH_ARCH_LIBDIR = 35,
        VX_PATH_SEARCH_DATA = 36,
        VX_PATH_SEARCH_FACTORY_CONFIG = 37,
        VX_PATH_SEARCH_FACTORY_STATE = 38,
        VX_PATH_SEARCH_CONFIG = 39,

        /* The system's own directories. */
        VX_PATH_OWN_LIBDIR = 40,
        VX_PATH_SYSTEM_UNIT_DIR = 41,
        VX_PATH_SYSTEM_PRESET_DIR = 42,
        VX_PATH_SYSTEM_CONFIG_UNIT_DIR = 43,
        VX_PATH_USER_UNIT_DIR = 44,
        VX_PATH_USER_PRESET_DIR = 45,
        VX_PATH_USER_CONFIG_UNIT_DIR = 46,
        VX_PATH_SEARCH_SYSTEM_UNITS = 47,
        VX_PATH_SEARCH_USER_UNITS = 48,
        VX_PATH_SYSTEM_GENERATOR_DIR = 49,
        VX_PATH_USER_GENERATOR_DIR = 50,
        VX_PATH_SEARCH_SYSTEM_GENERATORS = 51,
        VX_PATH_SEARCH_USER_GENERATORS = 52,
        VX_PATH_SLEEP_HOOK_DIR = 53,
        VX_PATH_SHUTDOWN_HOOK_DIR = 54,
        VX_PATH_TMPFILES_DIR = 55,
        VX_PATH_SYSUSERS_DIR = 56,
        VX_PATH_SYSCTL_DIR = 57,
        VX_PATH_BINFMT_DIR = 58,
        VX_PATH_MODULES_LOAD_DIR = 59,
        VX_PATH_CATALOG_DIR = 60,
        VX_PATH_SEARCH_NETWORK_CONFIG = 61,
        VX_PATH_SYSTEM_ENV_GENERATOR_DIR = 62,
        VX_PATH_USER_ENV_GENERATOR_DIR = 63,
        VX_PATH_SEARCH_SYSTEM_ENV_GENERATORS = 64,
        VX_PATH_SEARCH_USER_ENV_GENERATORS = 65,
        VX_PATH_USER_STATE = 66,
        VX_PATH_SYSTEM_CREDSTORE = 67,
        VX_PATH_SEARCH_SYSTEM_CREDSTORE = 68,
        VX_PATH_SYSTEM_CREDSTORE_ENCRYPTED = 69,
        VX_PATH_SEARCH_SYSTEM_CREDSTORE_ENCRYPTED = 70,
        VX_PATH_USER_CREDSTORE = 71,
        VX_PATH_SEARCH_USER_CREDSTORE = 72,
        VX_PATH_USER_CREDSTORE_ENCRYPTED = 73,
        VX_PATH_SEARCH_USER_CREDSTORE_ENCRYPTED = 74,

        _VX_PATH_MAX
};

/* The directory of kind with suffix (NULL or "": none) appended after one slash, or for a search
 * kind its entries each with the suffix, joined with ":". Returns 0, -EOPNOTSUPP for an unknown kind,
 * -ENXIO when $XDG_RUNTIME_DIR is needed but unset or relative, the home directory lookup's error,
 * -EINVAL for a NULL ret, or -ENOMEM. */
int vx_path_lookup(uint64_t kind, const char *suffix, char **ret);
/* The same as a new string vector: the entries of a search kind, one element for a directory kind. */
int vx_path_lookup_strv(uint64_t kind, const char *suffix, char ***ret);

#ifdef __cplusplus
}
#endif

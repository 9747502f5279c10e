// Host names (validity, clean-up, the pretty and default names), local-name checks and URL checks.
#pragma once

#include <stdbool.h>

#include "macro.h"

typedef enum ValidHostnameFlags : unsigned {
        HOSTNAME_ALLOW_TRAILING_DOT = 1 << 0, // a single trailing "." when there are at least two labels
        HOSTNAME_ALLOW_DOT_HOST = 1 << 1,     // the special name ".host"
} ValidHostnameFlags;
#ifdef __cplusplus
FLAGS_OPERATORS(ValidHostnameFlags)
#endif

typedef enum GetHostnameFlags : unsigned {
        GETHOSTNAME_ALLOW_LOCALHOST = 1 << 0,  // a local host name counts as set
        GETHOSTNAME_FALLBACK_DEFAULT = 1 << 1, // the default host name when none is set
        GETHOSTNAME_SHORT = 1 << 2,            // cut at the first "."
} GetHostnameFlags;
#ifdef __cplusplus
FLAGS_OPERATORS(GetHostnameFlags)
#endif

#ifdef __cplusplus
extern "C" {
#endif

bool valid_ldh_char(char c) _const_;
bool hostname_is_valid(const char *s, ValidHostnameFlags flags) _pure_;
// Rewrites s in place into host-name form and returns it. The result may still be invalid (for
// example end in "-"): check it with hostname_is_valid().
char *hostname_cleanup(char *s);
bool is_localhost(const char *hostname) _pure_;

// PRETTY_HOSTNAME of /etc/machine-info. Returns 0, the read's error (-ENOENT when the file is
// missing), -ENXIO when unset or empty, or -ENOMEM.
int get_pretty_hostname(char **ret);
// The host name to use when none is configured; NULL only on exhausted memory.
char *get_default_hostname(void);
// The kernel's host name. Returns 0, -ENXIO when unset (see GetHostnameFlags), or -ENOMEM.
int gethostname_full(GetHostnameFlags flags, char **ret);

bool http_url_is_valid(const char *s) _pure_;
bool file_url_is_valid(const char *s) _pure_;
bool documentation_url_is_valid(const char *s) _pure_;
bool http_etag_is_valid(const char *s) _pure_;

#ifdef __cplusplus
}
#endif

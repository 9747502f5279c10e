// Host names (validity, clean-up, the pretty and default names), local-name checks and URL checks.
#include "hostname-util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

#include <initializer_list>

#include "alloc-util.h"
#include "env-file.h"
#include "log.h"
#include "os-util.h"
#include "owned.h"
#include "string-util.h"
#include "utf8.h"

// The kernel's limit on a node name (HOST_NAME_MAX).
static constexpr size_t HOSTNAME_MAX = 64;

// Compares explicit ASCII ranges, so the result does not depend on the locale as isalnum() would.
bool valid_ldh_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Walks the name once, remembering whether the previous character was a dot or a hyphen. Labels
// must not be empty and must not begin or end with a hyphen: "a..b", "a.-b" and "a-.b" all fail.
bool hostname_is_valid(const char *s, ValidHostnameFlags flags) {
        if (isempty(s))
                return false;
        // Tested before the scan, which would refuse the leading dot.
        if (streq(s, ".host"))
                return flags & HOSTNAME_ALLOW_DOT_HOST;

        unsigned n_dots = 0;
        // Both start as true, as if a separator came before the name; this refuses a dot or hyphen
        // in first place.
        bool dot = true, hyphen = true;
        const char *p;
        for (p = s; *p; p++) {
                if (*p == '.') {
                        if (dot || hyphen)
                                return false;
                        dot = true;
                        hyphen = false;
                        n_dots++;
                } else if (*p == '-') {
                        if (dot)
                                return false;
                        dot = false;
                        hyphen = true;
                } else {
                        if (!valid_ldh_char(*p))
                                return false;
                        dot = false;
                        hyphen = false;
                }
        }

        // Catches a hyphen at the very end, which no following character could reveal.
        if (hyphen)
                return false;
        // A trailing dot needs a second label before it: "a." is no host name.
        if (dot && (n_dots < 2 || !(flags & HOSTNAME_ALLOW_TRAILING_DOT)))
                return false;

        // The length includes a trailing dot: 64 characters pass, 65 do not.
        return static_cast<size_t>(p - s) <= HOSTNAME_MAX;
}

// Drops characters outside the alphabet and separators in places where they cannot stand:
// "--a..b_c-" becomes "a.bc". Writing in place works because d never overtakes p. The result can
// be empty.
char *hostname_cleanup(char *s) {
        assert_se(s);

        bool dot = true, hyphen = true;
        char *d = s;
        // Counts characters kept, not read, so dropped ones do not use up the limit.
        for (const char *p = s; *p && static_cast<size_t>(d - s) < HOSTNAME_MAX; p++) {
                if (*p == '.') {
                        if (dot || hyphen)
                                continue;
                        *d++ = '.';
                        dot = true;
                        hyphen = false;
                } else if (*p == '-') {
                        if (dot)
                                continue;
                        *d++ = '-';
                        hyphen = true;
                } else if (valid_ldh_char(*p)) {
                        *d++ = *p;
                        dot = false;
                        hyphen = false;
                }
        }

        // Removes one separator only: "a--" becomes "a-".
        if (d > s && IN_SET(d[-1], '-', '.'))
                d--;
        *d = 0;
        return s;
}

// Accepts the listed names and any name below them, regardless of case. The suffixes start with a
// dot, so "foo.localhost" matches but "mylocalhost" does not.
bool is_localhost(const char *hostname) {
        assert_se(hostname);

        for (const char *name : {"localhost", "localhost.", "localhost.localdomain", "localhost.localdomain."})
                if (ascii_strcasecmp_nn(hostname, strlen(hostname), name, strlen(name)) == 0)
                        return true;
        for (const char *suffix : {".localhost", ".localhost.", ".localhost.localdomain", ".localhost.localdomain."})
                if (endswith_no_case(hostname, suffix))
                        return true;
        return false;
}

int get_pretty_hostname(char **ret) {
        assert_se(ret);

        OwnedStr n;
        int r = parse_env_file(nullptr, "/etc/machine-info", "PRETTY_HOSTNAME", n.put());
        if (r < 0)
                return r;
        // A missing variable leaves n NULL and an empty one leaves "", and both count as unset.
        if (isempty(n.get()))
                return -ENXIO;

        *ret = TAKE_PTR(n);
        return 0;
}

// Tries the environment, then os-release, then a built-in name. An invalid or unreadable source is
// only logged and the next one is tried. The caller owns the returned string in every case.
char *get_default_hostname(void) {
        // secure_getenv() returns NULL in a process that runs with raised privileges, so its
        // caller cannot set the name there.
        const char *e = secure_getenv("VEXMORA_DEFAULT_HOSTNAME");
        if (e) {
                if (hostname_is_valid(e, ValidHostnameFlags(0)))
                        return strdup(e);
                log_debug("Invalid hostname in $VEXMORA_DEFAULT_HOSTNAME, ignoring: %s", e);
        }

        OwnedStr f;
        int r = parse_os_release(nullptr, "DEFAULT_HOSTNAME", f.put());
        if (r < 0)
                log_debug_errno(r, "Failed to parse os-release, ignoring: %m");
        else if (f) {
                if (hostname_is_valid(f.get(), ValidHostnameFlags(0)))
                        return TAKE_PTR(f);
                log_debug("Invalid hostname in os-release, ignoring: %s", f.get());
        }

        return strdup("localhost");
}

// name up to its first "."; -ENXIO when that leaves nothing.
static int hostname_shorten(const char *name, GetHostnameFlags flags, char **ret) {
        // With the short flag "web.example" gives n = 3. Without a dot strcspn() returns the full
        // length.
        size_t n = FLAGS_SET(flags, GETHOSTNAME_SHORT) ? strcspn(name, ".") : strlen(name);
        if (n == 0)
                return -ENXIO;
        char *c = strndup(name, n);
        if (!c)
                return -ENOMEM;
        *ret = c;
        return 0;
}

// Reads the node name from uname() and decides whether it counts as set. The default name goes
// through hostname_shorten() too, so the short flag holds for both sources.
int gethostname_full(GetHostnameFlags flags, char **ret) {
        assert_se(ret);

        struct utsname u;
        assert_se(uname(&u) >= 0);

        const char *s = u.nodename;
        // A name starting with a dot would be empty once shortened, so with that flag it is
        // treated as unset and the fallback gets its chance.
        if (isempty(s) || streq(s, "(none)") || (!(flags & GETHOSTNAME_ALLOW_LOCALHOST) && is_localhost(s)) ||
            (s[0] == '.' && (flags & GETHOSTNAME_SHORT))) {
                if (!(flags & GETHOSTNAME_FALLBACK_DEFAULT))
                        return -ENXIO;
                OwnedStr d{get_default_hostname()};
                if (!d)
                        return -ENOMEM;
                return hostname_shorten(d.get(), flags, ret);
        }

        return hostname_shorten(s, flags, ret);
}

static bool ascii_rest_is_valid(const char *rest) {
        return !isempty(rest) && ascii_is_valid(rest);
}

// The scheme is matched in lower case; the rest is checked for being ASCII, not for URL syntax.
bool http_url_is_valid(const char *s) {
        if (isempty(s))
                return false;
        const char *p = startswith(s, "http://");
        if (!p)
                p = startswith(s, "https://");
        return p && ascii_rest_is_valid(p);
}

bool file_url_is_valid(const char *s) {
        if (isempty(s))
                return false;
        const char *p = startswith(s, "file:/");
        return p && ascii_rest_is_valid(p);
}

bool documentation_url_is_valid(const char *s) {
        if (isempty(s))
                return false;
        if (http_url_is_valid(s) || file_url_is_valid(s))
                return true;
        const char *p = startswith(s, "info:");
        if (!p)
                p = startswith(s, "man:");
        return p && ascii_rest_is_valid(p);
}

// Looks at the two ends only: a closing quote, and an opening one that may follow the "W/" of a
// weak validator.
bool http_etag_is_valid(const char *s) {
        if (isempty(s))
                return false;
        if (!endswith(s, "\""))
                return false;
        return startswith(s, "\"") || startswith(s, "W/\"");
}

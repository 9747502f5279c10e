// The rules for D-Bus names and object paths, the pattern tests of match rules, escaping of values
// inside bus addresses, and error replies for failed handlers.
#include "bus-internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <inttypes.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-match.h"
#include "bus-message.h"
#include "bus-signature.h"
#include "escape.h"
#include "hexdecoct.h"
#include "log.h"
#include "string-util.h"
#include "vexmora/vx-bus.h"

namespace {

// Checks D-Bus names and object paths byte by byte, tests values against match-rule patterns,
// escapes address values and answers failed handlers. The scanners for paths and dotted names
// start as if a separator had just been read, so one flag catches a leading, doubled or trailing
// separator and an empty element. The four exported pattern tests differ only in their form and in
// the separator they pass down, '/' for paths and '.' for namespaces. What names_are_valid() has
// to remember between two calls lives in the caller's flags and names cursor.
bool element_char(char c) {
        return ascii_isalnum(c) || c == '_';
}

// Position of the first difference of two strings.
size_t common_prefix(const char *a, const char *b) {
        // Testing a for NUL is enough: if b ends first, its NUL differs from a's byte and stops
        // the loop. Equal strings stop with both at NUL, so a caller sees equality as a[i] ==
        // b[i].
        size_t i = 0;
        while (a[i] != 0 && a[i] == b[i])
                i++;
        return i;
}

bool simple_pattern(char separator, const char *pattern, const char *value) {
        if (!pattern || !value)
                return !pattern && !value;
        size_t i = common_prefix(pattern, value);
        if (pattern[i] == value[i])
                return true;
        // Pattern text left over means value is shorter or differs, so "/foo/" doesn't match
        // "/foo".
        if (pattern[i] != 0)
                return false;
        // The whole pattern is a prefix here, but it must end at an element boundary: "/foo"
        // matches "/foo/bar" (next byte is '/') and not "/foobar"; "/foo/" matches "/foo/bar"
        // through its own last byte. The i > 0 test guards the look back for an empty pattern.
        return value[i] == separator || (i > 0 && pattern[i - 1] == separator);
}

bool complex_pattern(char separator, const char *pattern, const char *value) {
        if (!pattern || !value)
                return !pattern && !value;
        size_t i = common_prefix(pattern, value);
        if (pattern[i] == value[i])
                return true;
        // The common part must end in the separator, which makes this stricter than the simple
        // form: "/foo/" and "/foo/bar" match in either order, while "/foo" and "/foo/bar" don't.
        if (i == 0 || pattern[i - 1] != separator)
                return false;
        return pattern[i] == 0 || value[i] == 0;
}

} // namespace

bool object_path_is_valid(const char *p) {
        if (!p || p[0] != '/')
                return false;
        // The root path is the one path that may end in a slash, so it's accepted before the scan,
        // which would refuse it.
        if (p[1] == 0)
                return true;

        bool slash = true;
        size_t n = 1;
        for (; p[n] != 0; n++) {
                if (p[n] == '/') {
                        if (slash)
                                return false;
                        slash = true;
                } else if (element_char(p[n]))
                        slash = false;
                else
                        return false;
        }
        // A slash still pending means a trailing one, as in "/a/". The length n includes the
        // leading slash.
        return !slash && n <= BUS_PATH_LENGTH_MAX;
}

bool interface_name_is_valid(const char *p) {
        if (!p)
                return false;

        // While dot is true the next byte must begin an element: "a.b1" passes, but "a..b", ".a"
        // and "a.1b" don't.
        bool dot = true, found_dot = false;
        size_t n = 0;
        for (; p[n] != 0; n++) {
                if (p[n] == '.') {
                        if (dot)
                                return false;
                        found_dot = dot = true;
                        continue;
                }
                if (!(ascii_isalpha(p[n]) || p[n] == '_' || (!dot && ascii_isdigit(p[n])))) {
                        if (log_get_max_level() >= LOG_DEBUG) {
                                // The name holds a byte outside the allowed set, so it's logged
                                // escaped; the raw text is only the fallback when cescape()
                                // returns NULL.
                                OwnedStr escaped{cescape(p)};
                                log_debug("The interface %s is invalid as it contains special character",
                                          escaped ? escaped.get() : p);
                        }
                        return false;
                }
                dot = false;
        }
        // An empty string fails because dot is still true, and "abc" fails because at least two
        // elements are needed.
        return !dot && found_dot && n <= BUS_NAME_LENGTH_MAX;
}

bool member_name_is_valid(const char *p) {
        if (!p || p[0] == 0)
                return false;
        size_t n = 0;
        for (; p[n] != 0; n++)
                if (!element_char(p[n]))
                        return false;
        return n <= BUS_NAME_LENGTH_MAX;
}

bool service_name_is_valid(const char *p) {
        if (!p || p[0] == 0)
                return false;

        // A leading ':' marks a unique name, whose elements may begin with a digit: ":1.42" is
        // valid, "org.1a" is not.
        bool unique = p[0] == ':';
        bool dot = true, found_dot = false;
        // Starting at 1 skips the colon yet still counts it towards the length limit.
        size_t n = unique ? 1 : 0;
        for (; p[n] != 0; n++) {
                char c = p[n];
                if (c == '.') {
                        if (dot)
                                return false;
                        found_dot = dot = true;
                        continue;
                }
                if (!(ascii_isalpha(c) || c == '_' || c == '-' || (ascii_isdigit(c) && (unique || !dot))))
                        return false;
                dot = false;
        }
        return !dot && found_dot && n <= BUS_NAME_LENGTH_MAX;
}

int vx_bus_object_path_is_valid(const char *p) {
        // A NULL argument gives -EINVAL in this and the next three functions, where the internal
        // tests would just say false.
        assert_return(p, -EINVAL);
        return object_path_is_valid(p);
}

int vx_bus_interface_name_is_valid(const char *p) {
        assert_return(p, -EINVAL);
        return interface_name_is_valid(p);
}

int vx_bus_member_name_is_valid(const char *p) {
        assert_return(p, -EINVAL);
        return member_name_is_valid(p);
}

int vx_bus_service_name_is_valid(const char *p) {
        assert_return(p, -EINVAL);
        return service_name_is_valid(p);
}

bool path_simple_pattern(const char *pattern, const char *value) {
        return simple_pattern('/', pattern, value);
}

bool path_complex_pattern(const char *pattern, const char *value) {
        return complex_pattern('/', pattern, value);
}

bool namespace_simple_pattern(const char *pattern, const char *value) {
        return simple_pattern('.', pattern, value);
}

bool namespace_complex_pattern(const char *pattern, const char *value) {
        return complex_pattern('.', pattern, value);
}

const char *object_path_startswith(const char *path, const char *prefix) {
        if (!object_path_is_valid(path) || !object_path_is_valid(prefix))
                return nullptr;
        // The root has to be handled apart: its slash is already part of the prefix, so no further
        // '/' would follow it in path.
        if (streq(prefix, "/"))
                return path + 1;

        const char *rest = startswith(path, prefix);
        if (!rest)
                return nullptr;
        if (*rest == 0)
                return rest;
        // Requiring a slash keeps "/ab" from counting as below "/a", while "/a/b" gives "b". The
        // result points into path and lives only as long as it.
        return *rest == '/' ? rest + 1 : nullptr;
}

char *bus_address_escape(const char *s) {
        size_t l = strlen(s);
        // Room for the worst case, in which every byte grows to three, plus the NUL. The caller
        // frees the result.
        char *r = static_cast<char *>(malloc(l * 3 + 1));
        if (!r)
                return nullptr;

        char *t = r;
        for (size_t i = 0; i < l; i++) {
                char c = s[i];
                // "a b" becomes "a%20b". The casts below keep bytes from 0x80 up from being
                // shifted as negative values where char is signed.
                if (ascii_isalnum(c) || strchr("_-/.", c))
                        *t++ = c;
                else {
                        *t++ = '%';
                        *t++ = hexchar(static_cast<unsigned char>(c) >> 4);
                        *t++ = hexchar(static_cast<unsigned char>(c) & 0xf);
                }
        }
        *t = 0;
        return r;
}

bool names_are_valid(const char *signature, const char **names, ArgNamesFlags *flags) {
        // Only the first list looked at can decide that an entry has names. A method without
        // inputs still sees its output names here, so the names are noticed even when signature is
        // empty.
        if ((*flags & (ARG_NAMES_FIRST_LIST | ARG_NAMES_SINGLE_LIST)) && **names != 0)
                *flags |= ARG_NAMES_PRESENT;
        else if (!(*flags & ARG_NAMES_PRESENT)) {
                *flags &= ~ARG_NAMES_FIRST_LIST;
                return true;
        }

        for (const char *s = signature; *s != 0;) {
                size_t l;
                if (signature_element_length(s, &l) < 0)
                        return false;
                // Running out of names before the signature ends is an error once names are
                // present.
                if (**names == 0 || !member_name_is_valid(*names))
                        return false;
                *names += strlen(*names) + 1;
                s += l;
        }

        // Names left after the input list belong to the output list, so they're fine there; after
        // the last list they are surplus. With inputs "su", output "b" and names x, y, z, the
        // first call stops at z and the second consumes it.
        if (**names != 0 && !(*flags & ARG_NAMES_FIRST_LIST))
                return false;
        *flags &= ~ARG_NAMES_FIRST_LIST;
        return true;
}

int bus_maybe_reply_error(vx_bus_message *m, int r, const vx_bus_error *error) {
        assert_se(m);
        // A set error counts as failure even if the handler returned zero or more.
        if (r >= 0 && !vx_bus_error_is_set(error))
                return r;

        // Other message types get no reply. The result of sending is dropped, so a reply that
        // can't be sent doesn't change what is returned.
        if (m->header->type == VX_BUS_MESSAGE_METHOD_CALL)
                (void) vx_bus_reply_method_errno(m, r, error);

        if (log_get_max_level() >= LOG_DEBUG) {
                char buf[1024];
                // Many of these fields may be absent, and NULL must not reach a %s.
                auto na = [](const char *s) { return s ?: "n/a"; };
                log_debug("Failed to process message type=%s sender=%s destination=%s path=%s interface=%s member=%s "
                          "cookie=%" PRIu64 " reply_cookie=%" PRIu64 " signature=%s error-name=%s error-message=%s: %s",
                          na(bus_message_type_to_string(m->header->type)), na(m->sender), na(m->destination),
                          na(m->path), na(m->interface), na(m->member), BUS_MESSAGE_COOKIE(m), m->reply_cookie,
                          na(m->top_container.signature), na(m->error.name), na(m->error.message),
                          _bus_error_message(error, r, buf));
        }
        return 1;
}

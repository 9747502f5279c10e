// Unit names: validity, taking names apart and building them, path escaping, hashed long names
// and turning user input into a name.
#include "unit-name.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <string_view>

#include "alloc-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "siphash24.h"
#include "special.h"
#include "string-util.h"

namespace {

// The key of the hash in over-long names. Not a secret: every program of the system must turn
// the same long path into the same name, so changing it renames every hashed unit.
constexpr uint8_t unit_name_hash_key[16] = {
        0xb2, 0x53, 0xe8, 0x16, 0xec, 0xf7, 0xce, 0x66, 0x44, 0x24, 0xcf, 0xbd, 0x16, 0x68, 0x64, 0x8b,
};

// What stands before the suffix of a hashed name: '_' and the hex digits.
constexpr size_t hash_tail = 1 + UNIT_NAME_HASH_LENGTH_CHARS;

bool is_prefix_char(char c) {
        return ascii_isalnum(c) || c == ':' || c == '-' || c == '_' || c == '.' || c == '\\';
}

// The bytes of a name before its suffix by their value: every check of a name walks it, several times
// for each unit loaded.
constexpr std::array<bool, 256> instance_chars = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 256; c++)
                t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' ||
                       c == '-' || c == '_' || c == '.' || c == '\\' || c == '@';
        return t;
}();

bool is_instance_char(char c) {
        return instance_chars[static_cast<uint8_t>(c)];
}

bool is_glob_char(char c) {
        return is_instance_char(c) || c == '[' || c == ']' || c == '!' || c == '*' || c == '?';
}

bool all_chars(const char *s, bool (*ok)(char)) {
        for (; *s; s++)
                if (!ok(*s))
                        return false;
        return true;
}

bool is_glob(const char *s) {
        return strpbrk(s, "*?[");
}

// The bytes that escaping keeps as they are; a leading '.' is escaped separately.
bool is_escape_kept_char(char c) {
        return ascii_isalnum(c) || c == ':' || c == '_' || c == '.';
}

char *write_escaped(char *t, char c) {
        *t++ = '\\';
        *t++ = 'x';
        *t++ = hexchar(static_cast<unsigned char>(c) >> 4);
        *t++ = hexchar(static_cast<unsigned char>(c));
        return t;
}

// A copy of name, for names taken as they are.
int copy_name(const char *name, char **ret) {
        if (int r = strdup_to(ret, name); r < 0)
                return r;
        return 0;
}

} // namespace

namespace {

// The type of n when n is a valid name of one of the classes in flags, else _UNIT_TYPE_INVALID: one
// pass serves the test and the type.
UnitType valid_name_type(const char *n, UnitNameFlags flags) {
        assert_se((flags & ~UNIT_NAME_ANY) == 0);

        if (flags == 0 || isempty(n) || strnlen(n, UNIT_NAME_MAX) >= UNIT_NAME_MAX)
                return _UNIT_TYPE_INVALID;

        const char *dot = strrchr(n, '.');
        if (!dot || dot == n)
                return _UNIT_TYPE_INVALID;
        UnitType type = unit_type_from_string(dot + 1);
        if (type < 0)
                return _UNIT_TYPE_INVALID;

        const char *at = nullptr;
        for (const char *i = n; i < dot; i++) {
                if (!is_instance_char(*i))
                        return _UNIT_TYPE_INVALID;
                if (*i == '@' && !at)
                        at = i;
        }
        if (at == n)
                return _UNIT_TYPE_INVALID;

        if ((flags & UNIT_NAME_PLAIN) && !at)
                return type;
        if ((flags & UNIT_NAME_INSTANCE) && at && at + 1 < dot)
                return type;
        if ((flags & UNIT_NAME_TEMPLATE) && at && at + 1 == dot)
                return type;
        return _UNIT_TYPE_INVALID;
}

} // namespace

bool unit_name_is_valid(const char *n, UnitNameFlags flags) {
        return valid_name_type(n, flags) >= 0;
}

bool unit_prefix_is_valid(const char *p) {
        return !isempty(p) && all_chars(p, is_prefix_char);
}

bool unit_instance_is_valid(const char *s) {
        return !isempty(s) && all_chars(s, is_instance_char);
}

bool unit_suffix_is_valid(const char *s) {
        return s && s[0] == '.' && unit_type_from_string(s + 1) >= 0;
}

bool unit_name_is_hashed(const char *name) {
        if (!unit_name_is_valid(name, UNIT_NAME_PLAIN))
                return false;

        const char *dot = strrchr(name, '.');
        if (static_cast<size_t>(dot - name) < hash_tail)
                return false;

        const char *tail = dot - hash_tail;
        if (tail[0] != '_')
                return false;
        for (const char *i = tail + 1; i < dot; i++)
                if (!((*i >= '0' && *i <= '9') || (*i >= 'a' && *i <= 'f')))
                        return false;
        return true;
}

// The length of the prefix of a valid name.
static size_t prefix_length(const char *n) {
        const char *e = strchr(n, '@') ?: strrchr(n, '.');
        return static_cast<size_t>(e - n);
}

bool unit_name_prefix_equal(const char *a, const char *b) {
        if (!unit_name_is_valid(a, UNIT_NAME_ANY) || !unit_name_is_valid(b, UNIT_NAME_ANY))
                return false;
        size_t n = prefix_length(a);
        return n == prefix_length(b) && memcmp(a, b, n) == 0;
}

bool slice_name_is_valid(const char *name) {
        if (!unit_name_is_valid(name, UNIT_NAME_PLAIN))
                return false;
        if (streq(name, SPECIAL_ROOT_SLICE))
                return true;

        const char *e = endswith(name, ".slice");
        if (!e)
                return false;
        std::string_view p(name, static_cast<size_t>(e - name));
        return !p.starts_with('-') && !p.ends_with('-') && p.find("--") == std::string_view::npos;
}

int unit_name_to_prefix(const char *n, char **ret) {
        assert_se(n);
        assert_se(ret);

        if (!unit_name_is_valid(n, UNIT_NAME_ANY))
                return -EINVAL;

        char *s = strndup(n, prefix_length(n));
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int unit_name_to_instance(const char *n, char **ret) {
        assert_se(n);

        if (!unit_name_is_valid(n, UNIT_NAME_ANY))
                return -EINVAL;

        const char *at = strchr(n, '@');
        if (!at) {
                if (ret)
                        *ret = nullptr;
                return UNIT_NAME_PLAIN;
        }

        const char *dot = strrchr(n, '.');
        size_t l = static_cast<size_t>(dot - at - 1);
        if (ret) {
                char *i = strndup(at + 1, l);
                if (!i)
                        return -ENOMEM;
                *ret = i;
        }
        return l > 0 ? UNIT_NAME_INSTANCE : UNIT_NAME_TEMPLATE;
}

int unit_name_to_prefix_and_instance(const char *n, char **ret) {
        assert_se(n);
        assert_se(ret);

        if (!unit_name_is_valid(n, UNIT_NAME_ANY))
                return -EINVAL;

        char *s = strndup(n, static_cast<size_t>(strrchr(n, '.') - n));
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

UnitType unit_name_to_type(const char *n) {
        assert_se(n);
        return valid_name_type(n, UNIT_NAME_ANY);
}

int unit_name_build_from_type(const char *prefix, const char *instance, UnitType type, char **ret) {
        assert_se(prefix);
        assert_se(type >= 0 && type < _UNIT_TYPE_MAX);
        assert_se(ret);

        if (!unit_prefix_is_valid(prefix) || (instance && !unit_instance_is_valid(instance)))
                return -EINVAL;

        const char *t = unit_type_to_string(type);
        OwnedStr s{instance ? strjoin(prefix, "@", instance, ".", t) : strjoin(prefix, ".", t)};
        if (!s)
                return -ENOMEM;

        // Catches names that grew too long.
        if (!unit_name_is_valid(s.get(), instance ? UNIT_NAME_INSTANCE : UNIT_NAME_PLAIN))
                return -EINVAL;

        *ret = TAKE_PTR(s);
        return 0;
}

int unit_name_build(const char *prefix, const char *instance, const char *suffix, char **ret) {
        assert_se(prefix);
        assert_se(suffix);
        assert_se(ret);

        if (suffix[0] != '.')
                return -EINVAL;

        UnitType type = unit_type_from_string(suffix + 1);
        if (type < 0)
                return type;

        return unit_name_build_from_type(prefix, instance, type, ret);
}

int unit_name_change_suffix(const char *n, const char *suffix, char **ret) {
        assert_se(n);
        assert_se(suffix);
        assert_se(ret);

        if (!unit_name_is_valid(n, UNIT_NAME_ANY) || !unit_suffix_is_valid(suffix))
                return -EINVAL;

        size_t a = static_cast<size_t>(strrchr(n, '.') - n), b = strlen(suffix);
        OwnedStr s{static_cast<char *>(malloc(a + b + 1))};
        if (!s)
                return -ENOMEM;
        memcpy(mempcpy(s.get(), n, a), suffix, b + 1);

        if (!unit_name_is_valid(s.get(), UNIT_NAME_ANY))
                return -EINVAL;

        *ret = TAKE_PTR(s);
        return 0;
}

// The name up to and including the first '@', then instance, then the suffix from the last '.'.
static char *with_instance(const char *f, std::string_view instance) {
        std::string_view n(f);
        size_t at = n.find('@'), dot = n.rfind('.');
        size_t l = at + 1 + instance.size() + (n.size() - dot);

        char *s = static_cast<char *>(malloc(l + 1));
        if (!s)
                return nullptr;
        char *p = static_cast<char *>(mempcpy(s, f, at + 1));
        p = static_cast<char *>(mempcpy(p, instance.data(), instance.size()));
        strcpy(p, f + dot);
        return s;
}

int unit_name_template(const char *f, char **ret) {
        assert_se(f);
        assert_se(ret);

        if (!unit_name_is_valid(f, UNIT_NAME_TEMPLATE | UNIT_NAME_INSTANCE))
                return -EINVAL;

        char *s = with_instance(f, "");
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int unit_name_replace_instance_full(const char *f, const char *i, bool accept_glob, char **ret) {
        assert_se(f);
        assert_se(i);
        assert_se(ret);

        if (!unit_name_is_valid(f, UNIT_NAME_TEMPLATE | UNIT_NAME_INSTANCE))
                return -EINVAL;
        if (accept_glob ? !all_chars(i, is_glob_char) : !unit_instance_is_valid(i))
                return -EINVAL;

        OwnedStr s{with_instance(f, i)};
        if (!s)
                return -ENOMEM;

        if (!accept_glob && !unit_name_is_valid(s.get(), UNIT_NAME_INSTANCE))
                return -EINVAL;

        *ret = TAKE_PTR(s);
        return 0;
}

int slice_build_parent_slice(const char *slice, char **ret) {
        assert_se(slice);
        assert_se(ret);

        if (!slice_name_is_valid(slice))
                return -EINVAL;

        if (streq(slice, SPECIAL_ROOT_SLICE)) {
                *ret = nullptr;
                return 0;
        }

        const char *dash = strrchr(slice, '-');
        char *s;
        if (!dash)
                s = strdup(SPECIAL_ROOT_SLICE);
        else if (asprintf(&s, "%.*s.slice", static_cast<int>(dash - slice), slice) < 0)
                s = nullptr;
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 1;
}

int slice_build_subslice(const char *slice, const char *name, char **ret) {
        assert_se(slice);
        assert_se(name);
        assert_se(ret);

        if (!slice_name_is_valid(slice) || !unit_prefix_is_valid(name))
                return -EINVAL;

        char *s;
        if (streq(slice, SPECIAL_ROOT_SLICE))
                s = strjoin(name, ".slice");
        else if (asprintf(&s, "%.*s-%s.slice", static_cast<int>(endswith(slice, ".slice") - slice), slice, name) < 0)
                s = nullptr;
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

char *unit_name_escape(const char *f) {
        assert_se(f);

        char *r = static_cast<char *>(malloc(strlen(f) * 4 + 1));
        if (!r)
                return nullptr;

        char *t = r;
        for (const char *i = f; *i; i++) {
                if (*i == '/')
                        *t++ = '-';
                else if ((i == f && *i == '.') || !is_escape_kept_char(*i))
                        t = write_escaped(t, *i);
                else
                        *t++ = *i;
        }
        *t = 0;
        return r;
}

int unit_name_unescape(const char *f, char **ret) {
        assert_se(f);
        assert_se(ret);

        OwnedStr r{strdup(f)};
        if (!r)
                return -ENOMEM;

        char *t = r.get();
        for (const char *i = f; *i; i++) {
                if (*i == '-')
                        *t++ = '/';
                else if (*i == '\\') {
                        if (i[1] != 'x')
                                return -EINVAL;
                        int a = unhexchar(i[2]);
                        if (a < 0)
                                return -EINVAL;
                        int b = unhexchar(i[3]);
                        if (b < 0)
                                return -EINVAL;
                        *t++ = static_cast<char>((a << 4) | b);
                        i += 3;
                } else
                        *t++ = *i;
        }
        *t = 0;

        *ret = TAKE_PTR(r);
        return 0;
}

int unit_name_path_escape(const char *f, char **ret) {
        assert_se(f);
        assert_se(ret);

        OwnedStr p{strdup(f)};
        if (!p)
                return -ENOMEM;
        path_simplify(p.get());

        char *s;
        if (empty_or_root(p.get()))
                s = strdup("-");
        else {
                if (!path_is_normalized(p.get()))
                        return -EINVAL;
                // Simplified: at most one leading and no trailing slash is left.
                s = unit_name_escape(p.get() + (p.get()[0] == '/'));
        }
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int unit_name_path_unescape(const char *f, char **ret) {
        assert_se(f);

        if (isempty(f))
                return -EINVAL;

        OwnedStr s;
        if (streq(f, "-")) {
                s.reset(strdup("/"));
                if (!s)
                        return -ENOMEM;
        } else {
                OwnedStr w;
                if (int r = unit_name_unescape(f, w.put()); r < 0)
                        return r;

                // Leading or trailing slashes would not come back from escaping.
                if (w.get()[0] == '/' || endswith(w.get(), "/"))
                        return -EINVAL;

                s.reset(strjoin("/", w.get()));
                if (!s)
                        return -ENOMEM;
                if (!path_is_normalized(s.get()))
                        return -EINVAL;
        }

        if (ret)
                *ret = TAKE_PTR(s);
        return 0;
}

int unit_name_from_path(const char *path, const char *suffix, char **ret) {
        assert_se(path);
        assert_se(suffix);
        assert_se(ret);

        if (!unit_suffix_is_valid(suffix))
                return -EINVAL;

        OwnedStr p;
        if (int r = unit_name_path_escape(path, p.put()); r < 0)
                return r;

        OwnedStr s{strjoin(p.get(), suffix)};
        if (!s)
                return -ENOMEM;

        if (strlen(s.get()) >= UNIT_NAME_MAX) {
                log_debug("Unit name \"%s\" too long, falling back to hashed unit name.", s.get());

                OwnedStr h;
                if (int r = unit_name_hash_long(s.get(), h.put()); r < 0)
                        return r;
                s.reset(TAKE_PTR(h));
        }

        if (!unit_name_is_valid(s.get(), UNIT_NAME_PLAIN))
                return -EINVAL;

        *ret = TAKE_PTR(s);
        return 0;
}

int unit_name_from_path_instance(const char *prefix, const char *path, const char *suffix, char **ret) {
        assert_se(prefix);
        assert_se(path);
        assert_se(suffix);
        assert_se(ret);

        if (!unit_prefix_is_valid(prefix) || !unit_suffix_is_valid(suffix))
                return -EINVAL;

        OwnedStr p;
        if (int r = unit_name_path_escape(path, p.put()); r < 0)
                return r;

        OwnedStr s{strjoin(prefix, "@", p.get(), suffix)};
        if (!s)
                return -ENOMEM;

        // No hashing here: the instance is what the unit is about.
        if (strlen(s.get()) >= UNIT_NAME_MAX)
                return -ENAMETOOLONG;
        if (!unit_name_is_valid(s.get(), UNIT_NAME_INSTANCE))
                return -EINVAL;

        *ret = TAKE_PTR(s);
        return 0;
}

int unit_name_to_path(const char *name, char **ret) {
        assert_se(name);
        assert_se(ret);

        OwnedStr prefix;
        if (int r = unit_name_to_prefix(name, prefix.put()); r < 0)
                return r;

        if (unit_name_is_hashed(name))
                return -ENAMETOOLONG;

        return unit_name_path_unescape(prefix.get(), ret);
}

int unit_name_hash_long(const char *name, char **ret) {
        assert_se(name);
        assert_se(ret);

        size_t n = strlen(name);
        if (n < UNIT_NAME_MAX)
                return -EMSGSIZE;

        const char *dot = strrchr(name, '.');
        if (!dot || unit_type_from_string(dot + 1) < 0)
                return -EINVAL;

        uint64_t h = siphash24(name, n + 1, unit_name_hash_key);

        size_t t = strlen(dot + 1), keep = UNIT_NAME_MAX - 1 - hash_tail - 1 - t;
        OwnedStr s{static_cast<char *>(malloc(UNIT_NAME_MAX))};
        if (!s)
                return -ENOMEM;

        char *p = static_cast<char *>(mempcpy(s.get(), name, keep));
        *p++ = '_';
        for (unsigned i = 0; i < 8; i++, h >>= 8) {
                *p++ = hexchar(static_cast<int>((h & 0xff) >> 4));
                *p++ = hexchar(static_cast<int>(h & 0xf));
        }
        strcpy(p, dot);

        // A start holding characters a plain name can't (an '@', a space) gives no name at all.
        if (!unit_name_is_valid(s.get(), UNIT_NAME_PLAIN))
                return -EINVAL;

        *ret = TAKE_PTR(s);
        return 0;
}

int unit_name_mangle_with_suffix(const char *name, const char *operation, UnitNameMangle flags, const char *suffix,
                                 char **ret) {
        assert_se(name);
        assert_se(suffix);
        assert_se(ret);

        if (isempty(name) || !unit_suffix_is_valid(suffix))
                return -EINVAL;

        const int level = (flags & UNIT_NAME_MANGLE_NOTICE) ? LOG_NOTICE : LOG_DEBUG;
        const bool keep_glob = flags & UNIT_NAME_MANGLE_KEEP_GLOB;

        if (unit_name_is_valid(name, UNIT_NAME_ANY))
                return copy_name(name, ret);

        bool suggest_escape = true;
        if (is_glob(name) && all_chars(name, is_glob_char)) {
                if (keep_glob)
                        return copy_name(name, ret);

                log_full(level, "Glob pattern passed%s%s, but globs are not supported for this.", operation ? " " : "",
                         operation ?: "");
                suggest_escape = false;
        }

        if (path_is_absolute(name)) {
                OwnedStr p{strdup(name)};
                if (!p)
                        return -ENOMEM;
                path_simplify(p.get());

                // Paths that don't make a valid name (-EINVAL) are escaped as plain text below.
                if (is_device_path(p.get())) {
                        int r = unit_name_from_path(p.get(), ".device", ret);
                        if (r >= 0)
                                return 1;
                        if (r != -EINVAL)
                                return r;
                }
                int r = unit_name_from_path(p.get(), ".mount", ret);
                if (r >= 0)
                        return 1;
                if (r != -EINVAL)
                        return r;
        }

        size_t n = strlen(name), l = strlen(suffix);
        OwnedStr s{static_cast<char *>(malloc(n * 4 + l + 1))};
        if (!s)
                return -ENOMEM;

        bool mangled = false;
        char *t = s.get();
        for (const char *i = name; *i; i++) {
                if (*i == '/') {
                        *t++ = '-';
                        mangled = true;
                } else if (keep_glob ? is_glob_char(*i) : is_instance_char(*i))
                        *t++ = *i;
                else {
                        t = write_escaped(t, *i);
                        mangled = true;
                }
        }
        *t = 0;

        if (mangled)
                log_full(level, "Invalid unit name \"%s\" escaped as \"%s\"%s.", name, s.get(),
                         suggest_escape ? " (maybe you should use vexmora-escape?)" : "");

        // The buffer has room for the suffix.
        if (!(keep_glob && is_glob(s.get())) && unit_name_to_type(s.get()) < 0)
                strcpy(t, suffix);

        if (!keep_glob && !unit_name_is_valid(s.get(), UNIT_NAME_ANY))
                return -EINVAL;

        *ret = TAKE_PTR(s);
        return 1;
}

const char *get_home_root(void) {
        const char *e = secure_getenv("VEXMORA_HOME_ROOT");
        if (path_is_absolute(e) && path_is_normalized(e))
                return e;
        return "/home";
}

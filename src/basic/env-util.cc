// Environment variables of the process and environment blocks.
#include "env-util.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "alloc-util.h"
#include "hashmap.h"
#include "set.h"
#include "log.h"
#include "memory-util.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "process-util.h"
#include "string-util.h"
#include "strv.h"
#include "syslog-util.h"
#include "utf8.h"

namespace {

constexpr char name_chars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";

bool is_name_char(char c) {
        return c != '\0' && strchr(name_chars, c);
}

// "x <= sc_arg_max() - d" without wrapping for a tiny maximum.
bool fits_arg_max(size_t x, size_t d) {
        return x + d <= sc_arg_max();
}

// The checks below against a maximum read once by the caller: one system call per check.
bool name_is_valid_n(const char *e, size_t n, size_t max) {
        if (n == 0)
                return false;
        assert_se(e);

        if (e[0] >= '0' && e[0] <= '9')
                return false;
        // POSIX allows more, but shells and the unit file syntax do not.
        if (n + 2 > max)
                return false;
        for (size_t i = 0; i < n; i++)
                if (!is_name_char(e[i]))
                        return false;
        return true;
}

bool value_is_valid(const char *e, size_t max) {
        if (!e)
                return false;
        // Bound the length first: no need to walk a huge value twice.
        if (max < 3 || strnlen(e, max - 2) > max - 3)
                return false;
        return utf8_is_valid(e);
}

// The bytes of an entry that name it: the name and its "=", or the whole bare name.
size_t env_name_size(const char *x) {
        size_t n = strcspn(x, "=");
        return x[n] == '=' ? n + 1 : n;
}

void env_name_hash(const void *p, SipHash *state) {
        auto *x = static_cast<const char *>(p);
        siphash24_compress(x, env_name_size(x), state);
}

int env_name_compare(const void *a, const void *b) {
        auto *x = static_cast<const char *>(a), *y = static_cast<const char *>(b);
        size_t n = env_name_size(x), m = env_name_size(y);
        if (n != m)
                return n < m ? -1 : 1;
        return memcmp(x, y, n);
}

// Entries keyed by their name, as env_append() matches them.
const HashOps env_name_hash_ops = {env_name_hash, env_name_compare, nullptr, nullptr};

} // namespace

size_t sc_arg_max(void) {
        long l = sysconf(_SC_ARG_MAX);
        assert_se(l > 0);
        return static_cast<size_t>(l);
}

bool env_name_is_valid_n(const char *e, size_t n) {
        if (n == SIZE_MAX) {
                if (!e)
                        return false;
                n = strlen(e);
        }
        if (n == 0)
                return false;
        return name_is_valid_n(e, n, sc_arg_max());
}

bool env_name_is_valid(const char *e) {
        return env_name_is_valid_n(e, SIZE_MAX);
}

bool env_value_is_valid(const char *e) {
        if (!e)
                return false;
        return value_is_valid(e, sc_arg_max());
}

bool env_assignment_is_valid(const char *e) {
        if (!e)
                return false;
        const char *eq = strchr(e, '=');
        if (!eq)
                return false;
        size_t max = sc_arg_max();
        if (!name_is_valid_n(e, static_cast<size_t>(eq - e), max))
                return false;
        if (!value_is_valid(eq + 1, max))
                return false;
        return strnlen(e, max) <= max - 1;
}

namespace {

// Below this many entries a duplicate check scans; above, it looks the entries up in a set, so that a
// list of a hundred thousand costs linear time, not its square.
constexpr size_t DUPLICATE_SCAN_MAX = 32;

// Whether every entry of l passes valid and no two are the same by hash_ops (the name for
// env_name_hash_ops, the whole string for string_hash_ops).
bool strv_valid_and_unique(char **l, bool (*valid)(const char *), const HashOps *hash_ops) {
        size_t n = 0;
        for (const char *x : strv_range(l)) {
                if (!valid(x))
                        return false;
                n++;
        }
        OwnedSet seen;
        if (n > DUPLICATE_SCAN_MAX)
                seen.reset(set_new(hash_ops));
        if (seen && set_reserve(seen.get(), static_cast<unsigned>(std::min<size_t>(n, UINT_MAX))) >= 0) {
                for (const char *x : strv_range(l))
                        if (int r = set_put(seen.get(), x); r <= 0) {
                                if (r == 0)
                                        return false;
                                seen.reset(); // out of memory: the scan below decides
                                break;
                        }
                if (seen)
                        return true;
        }
        for (char **p = l; p && *p; p++)
                for (char **q = p + 1; *q; q++)
                        if (hash_ops->compare(*p, *q) == 0)
                                return false;
        return true;
}

bool name_or_assignment_is_valid(const char *x) {
        return env_assignment_is_valid(x) || env_name_is_valid(x);
}

} // namespace

bool strv_env_is_valid(char **e) {
        return strv_valid_and_unique(e, env_assignment_is_valid, &env_name_hash_ops);
}

bool strv_env_name_is_valid(char **l) {
        return strv_valid_and_unique(l, env_name_is_valid, &string_hash_ops);
}

bool strv_env_name_or_assignment_is_valid(char **l) {
        return strv_valid_and_unique(l, name_or_assignment_is_valid, &string_hash_ops);
}

char *strv_env_get_n(char *const *l, const char *name, size_t n, ReplaceEnvFlags flags) {
        assert_se(name);

        if (n == SIZE_MAX)
                n = strlen(name);
        if (n == 0)
                return nullptr;

        // The last assignment wins, so search from the end.
        for (size_t i = strv_length(l); i > 0; i--) {
                const char *e = l[i - 1];
                if (strncmp(e, name, n) == 0 && e[n] == '=')
                        return const_cast<char *>(e + n + 1);
        }

        if (!(flags & REPLACE_ENV_USE_ENVIRONMENT))
                return nullptr;
        if (!fits_arg_max(n, 2))
                return nullptr;
        // A heap copy: the name may be as long as the argument maximum.
        OwnedStr t{strndup(name, n)};
        if (!t)
                return nullptr;
        return getenv(t.get());
}

int strv_env_get_n_validated(char **env, const char *name, size_t n, ReplaceEnvFlags flags, char **ret,
                             char ***unset_variables, char ***bad_variables) {
        assert_se(ret);

        if (n == SIZE_MAX)
                n = strlen(name);

        // A name without a value goes on the list of its kind, where the caller keeps one.
        auto no_value = [&](char ***list) {
                if (list) {
                        char *c = strndup(name, n);
                        if (!c)
                                return -ENOMEM;
                        if (int r = strv_consume(list, c); r < 0)
                                return r;
                }
                *ret = nullptr;
                return 0;
        };

        if (!env_name_is_valid_n(name, n))
                return no_value(bad_variables);
        char *e = strv_env_get_n(env, name, n, flags);
        if (!e)
                return no_value(unset_variables);

        *ret = e;
        return 1;
}

char *strv_env_pairs_get(char **l, const char *name) {
        assert_se(name);

        char *result = nullptr;
        if (!l)
                return nullptr;
        for (char **p = l; p[0] && p[1]; p += 2)
                if (streq(p[0], name))
                        result = p[1];
        return result;
}

int strv_env_get_merged(char **l, char ***ret) {
        assert_se(ret);

        size_t n = 0;
        while (l && l[2 * n] && l[2 * n + 1])
                n++;
        if (n == 0) {
                *ret = nullptr;
                return 0;
        }

        OwnedStrv v{static_cast<char **>(calloc(n + 1, sizeof(char *)))};
        if (!v)
                return -ENOMEM;
        for (size_t i = 0; i < n; i++) {
                v.get()[i] = strjoin(l[2 * i], "=", l[2 * i + 1]);
                if (!v.get()[i])
                        return -ENOMEM;
        }

        *ret = TAKE_PTR(v);
        return 0;
}

bool env_match(const char *t, const char *pattern) {
        assert_se(t);
        assert_se(pattern);

        if (streq(t, pattern))
                return true;
        if (strchr(pattern, '='))
                return false;
        const char *rest = startswith(t, pattern);
        return rest && *rest == '=';
}

char **strv_env_unset(char **l, const char *p) {
        assert_se(p);

        if (!l)
                return nullptr;

        char **w = l;
        for (char *f : strv_range(l)) {
                if (env_match(f, p)) {
                        free(f);
                        continue;
                }
                *w++ = f;
        }
        *w = nullptr;
        return l;
}

char **strv_env_unset_many_internal(char **l, ...) {
        if (!l)
                return nullptr;

        char **w = l;
        for (char *f : strv_range(l)) {
                bool found = false;
                va_list ap;
                va_start(ap, l);
                while (const char *p = va_arg(ap, const char *))
                        if (env_match(f, p)) {
                                found = true;
                                break;
                        }
                va_end(ap);

                if (found) {
                        free(f);
                        continue;
                }
                *w++ = f;
        }
        *w = nullptr;
        return l;
}

int strv_env_replace_consume(char ***l, char *p) {
        OwnedStr a{p};

        const char *t = strchr(p, '=');
        if (!t)
                return -EINVAL;
        size_t k = static_cast<size_t>(t - p) + 1; // the name and its "="

        for (char **f = *l; f && *f; f++)
                if (strncmp(*f, p, k) == 0) {
                        free(*f);
                        *f = TAKE_PTR(a);
                        // Later entries of the same name with other values stay: only exact copies go.
                        strv_env_unset(f + 1, *f);
                        return 0;
                }

        if (int r = strv_consume(l, TAKE_PTR(a)); r < 0)
                return r;
        return 1;
}

namespace {

// The names of the list of the current run, by the list's own strings.
struct RunIndex {
        const void *tag = nullptr;
        uint64_t run = 0;
        char ***list = nullptr;
        Hashmap *at = nullptr; // entry → position + 1
        size_t n = 0;
        bool usable = false;
};
thread_local RunIndex run_index;

void run_index_drop() {
        run_index.at = hashmap_free(run_index.at);
        run_index = {};
}

// Indexes *l for the run; false when the plain replacement must do (a bare name or a name twice).
bool run_index_for(char ***l, const void *tag, uint64_t run) {
        if (run_index.tag == tag && run_index.run == run && run_index.list == l)
                return run_index.usable;
        run_index_drop();
        run_index = {tag, run, l, hashmap_new(&env_name_hash_ops), 0, false};
        if (!run_index.at)
                return false;
        for (char *e : strv_range(*l))
                if (!strchr(e, '=') || hashmap_put(run_index.at, e, UINT_TO_PTR(++run_index.n)) <= 0)
                        return false;
        return run_index.usable = true;
}

} // namespace

void strv_env_replace_run_reset(void) {
        run_index_drop();
}

int strv_env_replace_consume_in_run(char ***l, char *p, const void *tag, uint64_t run) {
        if (run == 0 || !strchr(p, '=') || !run_index_for(l, tag, run))
                return strv_env_replace_consume(l, p);
        OwnedStr a{p};
        if (void *at = hashmap_get(run_index.at, p)) {
                char **slot = *l + (reinterpret_cast<uintptr_t>(at) - 1);
                // The key becomes the new string before the old one goes.
                assert_se(hashmap_replace(run_index.at, p, at) == 0);
                free(*slot);
                *slot = a.release();
                return 0;
        }
        if (int r = strv_push_with_size(l, &run_index.n, p); r < 0)
                return r;
        (void) a.release();
        if (hashmap_put(run_index.at, p, UINT_TO_PTR(run_index.n)) < 0)
                run_index.usable = false; // the next call goes the plain way
        return 1;
}

int strv_env_replace_strdup(char ***l, const char *assignment) {
        char *p = strdup(assignment);
        if (!p)
                return -ENOMEM;
        return strv_env_replace_consume(l, p);
}

int strv_env_replace_strdup_passthrough(char ***l, const char *assignment) {
        if (strchr(assignment, '=')) {
                if (!env_assignment_is_valid(assignment))
                        return -EINVAL;
                return strv_env_replace_strdup(l, assignment);
        }

        if (!env_name_is_valid(assignment))
                return -EINVAL;
        const char *value = secure_getenv(assignment);
        char *p = strjoin(assignment, "=", value ?: "");
        if (!p)
                return -ENOMEM;
        return strv_env_replace_consume(l, p);
}

int strv_env_assign(char ***l, const char *key, const char *value) {
        if (!env_name_is_valid(key))
                return -EINVAL;

        if (!value) {
                *l = strv_env_unset(*l, key);
                return 0;
        }

        char *p = strjoin(key, "=", value);
        if (!p)
                return -ENOMEM;
        return strv_env_replace_consume(l, p);
}

int strv_env_assignf(char ***l, const char *key, const char *valuef, ...) {
        assert_se(l);
        assert_se(key);

        if (!env_name_is_valid(key))
                return -EINVAL;

        if (!valuef) {
                *l = strv_env_unset(*l, key);
                return 0;
        }

        char *value;
        va_list ap;
        va_start(ap, valuef);
        int r = vasprintf(&value, valuef, ap);
        va_end(ap);
        if (r < 0)
                return -ENOMEM;
        OwnedStr v{value};

        char *p = strjoin(key, "=", value);
        if (!p)
                return -ENOMEM;
        return strv_env_replace_consume(l, p);
}

int _strv_env_assign_many(char ***l, ...) {
        assert_se(l);

        va_list ap;
        va_start(ap, l);
        int r = 0;
        for (;;) {
                const char *key = va_arg(ap, const char *);
                if (!key)
                        break;
                const char *value = va_arg(ap, const char *);
                if (!env_name_is_valid(key)) {
                        r = -EINVAL;
                        break;
                }
                r = strv_env_assign(l, key, value);
                if (r < 0)
                        break;
        }
        va_end(ap);
        return r < 0 ? r : 0;
}

char **strv_env_clean_with_callback(char **l, void (*filter)(const char *p, void *userdata), void *userdata) {
        if (!l)
                return nullptr;

        size_t n = 0;
        for (size_t i = 0; l[i]; i++) {
                char *p = l[i];
                if (!env_assignment_is_valid(p)) {
                        if (filter)
                                filter(p, userdata);
                        free(p);
                        continue;
                }
                // Entries behind i are not moved yet: the search sees the original tail.
                if (strv_env_get_n(l + i + 1, p, strcspn(p, "="), ReplaceEnvFlags(0))) {
                        free(p);
                        continue;
                }
                l[n++] = p;
        }
        l[n] = nullptr;
        return l;
}

namespace {

// Below this many entries a merge scans; above, it indexes the names, so that a block of a hundred
// thousand assignments costs linear time, not its square. A bare name matches every entry it begins, which
// no index finds: blocks that hold one are scanned.
constexpr size_t MERGE_SCAN_MAX = 32;

bool all_assignments(char *const *l) {
        for (const char *x : strv_range(l))
                if (!strchr(x, '='))
                        return false;
        return true;
}

// Puts a copy of x over the first entry of r that shares its name (and "=", if x has one), or
// appends it. r has room for the append. With at, the names of r's entries are looked up there (keys
// are the merged blocks' own strings, which outlive the merge).
int env_append(char **r, size_t *k, const char *x, Hashmap *at) {
        size_t n = env_name_size(x);

        char *c = strdup(x);
        if (!c)
                return -ENOMEM;

        if (at) {
                if (void *i = hashmap_get(at, x)) {
                        size_t j = reinterpret_cast<uintptr_t>(i) - 1;
                        free(r[j]);
                        r[j] = c;
                        return 0;
                }
                if (int q = hashmap_put(at, x, UINT_TO_PTR(*k + 1)); q < 0) {
                        free(c);
                        return q;
                }
        } else
                for (size_t i = 0; i < *k; i++)
                        if (strncmp(r[i], x, n) == 0) {
                                free(r[i]);
                                r[i] = c;
                                return 0;
                        }

        r[(*k)++] = c;
        r[*k] = nullptr;
        return 0;
}

char **const merge_end = reinterpret_cast<char **>(UINTPTR_MAX);

} // namespace

char **_strv_env_merge(char **first, ...) {
        // NULL is an empty block, so the list ends with the all-ones pointer instead.
        if (first == merge_end)
                return static_cast<char **>(calloc(1, sizeof(char *)));

        size_t n = strv_length(first);
        bool assignments = all_assignments(first);
        va_list ap;
        va_start(ap, first);
        for (;;) {
                char **l = va_arg(ap, char **);
                if (l == merge_end)
                        break;
                size_t m = strv_length(l);
                if (m > SIZE_MAX - 1 - n) {
                        va_end(ap);
                        return nullptr;
                }
                n += m;
                assignments = assignments && all_assignments(l);
        }
        va_end(ap);

        if (size_multiply_overflow(sizeof(char *), n + 1))
                return nullptr;
        OwnedStrv r{static_cast<char **>(calloc(n + 1, sizeof(char *)))};
        if (!r)
                return nullptr;
        bool indexed = n > MERGE_SCAN_MAX && assignments;
        OwnedHashmap at{indexed ? hashmap_new(&env_name_hash_ops) : nullptr};
        if (indexed && !at)
                return nullptr;

        size_t k = 0;
        for (char *x : strv_range(first))
                if (env_append(r.get(), &k, x, at.get()) < 0)
                        return nullptr;

        va_start(ap, first);
        for (;;) {
                char **l = va_arg(ap, char **);
                if (l == merge_end)
                        break;
                for (char *x : strv_range(l))
                        if (env_append(r.get(), &k, x, at.get()) < 0) {
                                va_end(ap);
                                return nullptr;
                        }
        }
        va_end(ap);

        return TAKE_PTR(r);
}

char **strv_env_delete(char **x, size_t n_lists, ...) {
        size_t n = strv_length(x);
        OwnedStrv r{static_cast<char **>(calloc(n + 1, sizeof(char *)))};
        if (!r)
                return nullptr;

        size_t k = 0;
        for (char *i : strv_range(x)) {
                bool hit = false;
                va_list ap;
                va_start(ap, n_lists);
                for (size_t v = 0; v < n_lists && !hit; v++) {
                        char **l = va_arg(ap, char **);
                        for (char *j : strv_range(l))
                                if (env_match(i, j)) {
                                        hit = true;
                                        break;
                                }
                }
                va_end(ap);
                if (hit)
                        continue;

                r.get()[k] = strdup(i);
                if (!r.get()[k])
                        return nullptr;
                k++;
        }

        return TAKE_PTR(r);
}

namespace {

// The expansion's result: a byte buffer that grows geometrically.
class Output {
      public:
        Output() = default;
        Output(const Output &) = delete;
        Output &operator=(const Output &) = delete;
        ~Output() { free(buf_); }

        bool append(const char *from, size_t n) { return n == 0 || GREEDY_REALLOC_APPEND(&buf_, &len_, from, n); }
        bool append(const char *s) { return !s || append(s, strlen(s)); }
        // Terminates the text and hands it over; NULL when memory runs out.
        char *take() {
                if (!GREEDY_REALLOC(&buf_, len_ + 1))
                        return nullptr;
                buf_[len_] = '\0';
                len_ = 0;
                return std::exchange(buf_, nullptr);
        }

      private:
        char *buf_ = nullptr;
        size_t len_ = 0;
};

enum class ExpandState {
        WORD,
        DOLLAR,
        VARIABLE,
        VARIABLE_RAW,
        TEST,
        DEFAULT,
        ALTERNATE,
};

// Each taken ":-" or ":+" branch is expanded by a nested call: bound the depth, so that a crafted value
// can neither exhaust the stack nor make the rescanning of nested text quadratic without limit.
constexpr unsigned replace_env_depth_max = 64;

int replace_env_nested(const char *format, size_t n, char **env, ReplaceEnvFlags flags, unsigned depth, char **ret,
                       char ***ret_unset_variables, char ***ret_bad_variables) {
        Output out;
        OwnedStrv unset_l, bad_l;
        char ***unset_want = ret_unset_variables ? inout(unset_l) : nullptr;
        char ***bad_want = ret_bad_variables ? inout(bad_l) : nullptr;

        ExpandState state = ExpandState::WORD;
        const char *word = format; // start of the text not yet copied
        const char *test_value = nullptr;
        size_t name_len = 0;
        unsigned nest = 0;
        int r;

        const char *e = format;
        for (size_t i = 0; *e && i < n; e++, i++)
                switch (state) {
                case ExpandState::WORD:
                        if (*e == '$')
                                state = ExpandState::DOLLAR;
                        break;

                case ExpandState::DOLLAR:
                        if (*e == '{') {
                                if (!out.append(word, static_cast<size_t>(e - word - 1)))
                                        return -ENOMEM;
                                word = e - 1;
                                nest = 1;
                                state = ExpandState::VARIABLE;
                        } else if (*e == '$') {
                                // "$$" yields one "$".
                                if (!out.append(word, static_cast<size_t>(e - word)))
                                        return -ENOMEM;
                                word = e + 1;
                                state = ExpandState::WORD;
                        } else if ((flags & REPLACE_ENV_ALLOW_BRACELESS) && is_name_char(*e)) {
                                if (!out.append(word, static_cast<size_t>(e - word - 1)))
                                        return -ENOMEM;
                                word = e - 1;
                                state = ExpandState::VARIABLE_RAW;
                        } else
                                state = ExpandState::WORD;
                        break;

                case ExpandState::VARIABLE:
                        if (*e == '}') {
                                char *t;
                                r = strv_env_get_n_validated(env, word + 2, static_cast<size_t>(e - word - 2), flags,
                                                             &t, unset_want, bad_want);
                                if (r < 0)
                                        return r;
                                if (!out.append(t))
                                        return -ENOMEM;
                                word = e + 1;
                                nest = 0;
                                state = ExpandState::WORD;
                        } else if (*e == ':') {
                                if (flags & REPLACE_ENV_ALLOW_EXTENDED) {
                                        name_len = static_cast<size_t>(e - word - 2);
                                        state = ExpandState::TEST;
                                } else
                                        // Not ours to expand: the text stays as it is.
                                        state = ExpandState::WORD;
                        }
                        break;

                case ExpandState::TEST:
                        if (*e == '-') {
                                test_value = e + 1;
                                state = ExpandState::DEFAULT;
                        } else if (*e == '+') {
                                test_value = e + 1;
                                state = ExpandState::ALTERNATE;
                        } else
                                state = ExpandState::WORD;
                        break;

                case ExpandState::DEFAULT:
                case ExpandState::ALTERNATE: {
                        assert_se(flags & REPLACE_ENV_ALLOW_EXTENDED);

                        if (*e == '{') {
                                nest++;
                                break;
                        }
                        if (*e != '}')
                                break;
                        if (--nest > 0)
                                break;

                        char *t;
                        r = strv_env_get_n_validated(env, word + 2, name_len, flags, &t, unset_want, bad_want);
                        if (r < 0)
                                return r;
                        bool found = r > 0;

                        if ((state == ExpandState::ALTERNATE) == found) {
                                if (depth >= replace_env_depth_max)
                                        return -EINVAL;
                                OwnedStr x;
                                OwnedStrv u, b;
                                r = replace_env_nested(test_value, static_cast<size_t>(e - test_value), env, flags,
                                                       depth + 1, x.put(), unset_want ? u.put() : nullptr,
                                                       bad_want ? b.put() : nullptr);
                                if (r < 0)
                                        return r;
                                if (u && strv_extend_strv_consume(inout(unset_l), TAKE_PTR(u),
                                                                  /* filter_duplicates= */ true) < 0)
                                        return -ENOMEM;
                                if (b && strv_extend_strv_consume(inout(bad_l), TAKE_PTR(b),
                                                                  /* filter_duplicates= */ true) < 0)
                                        return -ENOMEM;
                                if (!out.append(x.get()))
                                        return -ENOMEM;
                        } else if (!out.append(t))
                                return -ENOMEM;

                        word = e + 1;
                        state = ExpandState::WORD;
                        break;
                }

                case ExpandState::VARIABLE_RAW:
                        if (is_name_char(*e))
                                break;

                        char *t;
                        r = strv_env_get_n_validated(env, word + 1, static_cast<size_t>(e - word - 1), flags, &t,
                                                     unset_want, bad_want);
                        if (r < 0)
                                return r;
                        if (!out.append(t))
                                return -ENOMEM;
                        word = e;
                        // This character is ordinary text again: look at it once more as such.
                        state = ExpandState::WORD;
                        e--;
                        i--;
                        break;
                }

        if (state == ExpandState::VARIABLE_RAW) {
                char *t;
                r = strv_env_get_n_validated(env, word + 1, static_cast<size_t>(e - word - 1), flags, &t, unset_want,
                                             bad_want);
                if (r < 0)
                        return r;
                if (!out.append(t))
                        return -ENOMEM;
        } else if (!out.append(word, static_cast<size_t>(e - word)))
                return -ENOMEM;

        if (ret) {
                char *s = out.take();
                if (!s)
                        return -ENOMEM;
                *ret = s;
        }
        if (ret_unset_variables)
                *ret_unset_variables = TAKE_PTR(unset_l);
        if (ret_bad_variables)
                *ret_bad_variables = TAKE_PTR(bad_l);
        return 0;
}

} // namespace

int replace_env_full(const char *format, size_t n, char **env, ReplaceEnvFlags flags, char **ret,
                     char ***ret_unset_variables, char ***ret_bad_variables) {
        assert_se(format);
        return replace_env_nested(format, n, env, flags, 0, ret, ret_unset_variables, ret_bad_variables);
}

int replace_env_argv(char **argv, char **env, char ***ret, char ***ret_unset_variables, char ***ret_bad_variables) {
        assert_se(ret);

        size_t left = strv_length(argv);
        OwnedStrv n{static_cast<char **>(calloc(left + 1, sizeof(char *)))};
        if (!n)
                return -ENOMEM;
        OwnedStrv unset, bad;
        size_t k = 0;

        for (char *i : strv_range(argv)) {
                left--;

                // A whole-word "$NAME" becomes the words of its value.
                if (i[0] == '$' && !IN_SET(i[1], '{', '$')) {
                        const char *name = i + 1;
                        if (!env_name_is_valid(name)) {
                                if (ret_bad_variables) {
                                        if (int r = strv_extend(inout(bad), name); r < 0)
                                                return r;
                                }
                                continue;
                        }
                        const char *e = strv_env_get(env, name);
                        if (!e) {
                                if (ret_unset_variables) {
                                        if (int r = strv_extend(inout(unset), name); r < 0)
                                                return r;
                                }
                                continue;
                        }

                        OwnedStrv m;
                        if (int r = strv_split_full(m.put(), e, WHITESPACE, EXTRACT_LENIENT | EXTRACT_UNQUOTE); r < 0)
                                return r;
                        size_t q = strv_length(m.get());
                        if (q > SIZE_MAX - k - left - 1 || !GREEDY_REALLOC(inout(n), k + q + left + 1))
                                return -ENOMEM;
                        memcpy(n.get() + k, m.get(), q * sizeof(char *));
                        k += q;
                        n.get()[k] = nullptr;
                        free(TAKE_PTR(m)); // the words are ours now
                        continue;
                }

                char *x;
                OwnedStrv u, b;
                if (int r = replace_env_full(i, SIZE_MAX, env, ReplaceEnvFlags(0), &x,
                                             ret_unset_variables ? u.put() : nullptr,
                                             ret_bad_variables ? b.put() : nullptr);
                    r < 0)
                        return r;
                n.get()[k++] = x;
                n.get()[k] = nullptr;
                if (u && strv_extend_strv_consume(inout(unset), TAKE_PTR(u), /* filter_duplicates= */ true) < 0)
                        return -ENOMEM;
                if (b && strv_extend_strv_consume(inout(bad), TAKE_PTR(b), /* filter_duplicates= */ true) < 0)
                        return -ENOMEM;
        }

        *ret = TAKE_PTR(n);
        if (ret_unset_variables)
                *ret_unset_variables = strv_sort_uniq(TAKE_PTR(unset));
        if (ret_bad_variables)
                *ret_bad_variables = strv_sort_uniq(TAKE_PTR(bad));
        return 0;
}

int getenv_bool(const char *p) {
        const char *e = getenv(p);
        if (!e)
                return -ENXIO;
        return parse_boolean(e);
}

int secure_getenv_bool(const char *p) {
        const char *e = secure_getenv(p);
        if (!e)
                return -ENXIO;
        return parse_boolean(e);
}

int secure_getenv_uint64(const char *p, uint64_t *ret) {
        assert_se(p);

        const char *e = secure_getenv(p);
        if (!e)
                return -ENXIO;
        unsigned long long u;
        if (int r = safe_atollu_full(e, 0, &u); r < 0)
                return r;
        if (ret)
                *ret = u;
        return 0;
}

int set_unset_env(const char *name, const char *value, bool overwrite) {
        assert_se(name);

        if (!value)
                return unsetenv(name) < 0 ? -errno : 0;
        return setenv(name, value, overwrite) < 0 ? -errno : 0;
}

int putenv_dup(const char *assignment, bool override) {
        const char *e = strchr(assignment, '=');
        if (!e)
                return -EINVAL;
        OwnedStr n{strndup(assignment, static_cast<size_t>(e - assignment))};
        if (!n)
                return -ENOMEM;
        // setenv() keeps a copy of its own, unlike putenv().
        return setenv(n.get(), e + 1, override) < 0 ? -errno : 0;
}

int setenvf(const char *name, bool overwrite, const char *valuef, ...) {
        assert_se(name);

        if (!valuef)
                return unsetenv(name) < 0 ? -errno : 0;

        char *value;
        va_list ap;
        va_start(ap, valuef);
        int r = vasprintf(&value, valuef, ap);
        va_end(ap);
        if (r < 0)
                return -ENOMEM;
        OwnedStr v{value};

        const char *old = getenv(name);
        if (old && streq(old, value))
                return 0;
        return setenv(name, value, overwrite) < 0 ? -errno : 0;
}

int set_full_environment(char **env) {
        if (clearenv() < 0)
                return -errno;

        for (char *e : strv_range(env)) {
                char *k, *v;
                if (int r = split_pair(e, "=", &k, &v); r < 0)
                        return r;
                OwnedStr ko{k}, vo{v};
                if (setenv(k, v, 1) < 0)
                        return -errno;
        }
        return 0;
}

int setenv_vexmora_exec_pid(bool update_only) {
        const char *e = secure_getenv("VEXMORA_EXEC_PID");
        if (!e && update_only)
                return 0;
        // "*" asks every process below to leave the variable alone.
        if (e && streq(e, "*"))
                return 0;

        char buf[DECIMAL_STR_MAX(pid_t)];
        snprintf(buf, sizeof buf, "%i", static_cast<int>(getpid_cached()));
        if (setenv("VEXMORA_EXEC_PID", buf, 1) < 0)
                return -errno;
        return 1;
}

int setenv_vexmora_log_level(void) {
        OwnedStr s;
        if (int r = log_level_to_string_alloc(log_get_max_level(), s.put()); r < 0)
                return r;
        return setenv("VEXMORA_LOG_LEVEL", s.get(), 1) < 0 ? -errno : 0;
}

int getenv_steal_erase(const char *name, char **ret) {
        assert_se(name);

        char *e = getenv(name);
        if (!e) {
                if (ret)
                        *ret = nullptr;
                return 0;
        }

        OwnedSecret<char> a;
        if (ret) {
                a.reset(strdup(e));
                if (!a)
                        return -ENOMEM;
        }

        // Wipe the block's own copy, which unsetenv() would merely unlink.
        string_erase(e);
        if (unsetenv(name) < 0)
                return -errno;

        if (ret)
                *ret = TAKE_PTR(a);
        return 1;
}

int getenv_path_list(const char *name, char ***ret_paths) {
        assert_se(name);
        assert_se(ret_paths);

        const char *e = secure_getenv(name);
        if (!e)
                return -ENXIO;

        // Separators are not merged, but an empty value is no list rather than one empty path.
        OwnedStrv l;
        if (!isempty(e)) {
                if (int r = strv_split_full(l.put(), e, ":", EXTRACT_EMPTY_FIELDS); r < 0)
                        return log_debug_errno(r, "Failed to parse $%s: %m", name);
        }

        for (char *p : strv_range(l.get())) {
                if (!path_is_absolute(p))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Path '%s' is not absolute, refusing.", p);
                if (!path_is_normalized(p))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Path '%s' is not normalized, refusing.", p);
                if (path_compare(p, "/") == 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Path '%s' is the root fs, refusing.", p);
        }
        if (strv_isempty(l.get()))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "No paths specified, refusing.");

        *ret_paths = TAKE_PTR(l);
        return 1;
}

// The kernel command line: its words, the "rd." rules and key lookups.
#include "proc-cmdline.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "efivars.h"
#include "extract-word.h"
#include "fileio.h"
#include "initrd-util.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "process-util.h"
#include "string-util.h"
#include "strv.h"
#include "virt.h"

namespace {

// Quotes group words and are removed, a backslash is an ordinary character, and an unbalanced
// quote is tolerated: the kernel passes such words on as they are.
constexpr ExtractFlags CMDLINE_EXTRACT_FLAGS = EXTRACT_UNQUOTE | EXTRACT_PLAIN_BACKSLASH | EXTRACT_LENIENT;

// Appends word (taking it) to the NULL-terminated vector l of n entries.
int append_word(OwnedStrv &l, size_t &n, char *word) {
        OwnedStr w{word};
        auto *m = static_cast<char **>(reallocarray(l.get(), n + 2, sizeof(char *)));
        if (!m)
                return -ENOMEM;
        (void) TAKE_PTR(l);
        l.reset(m);
        m[n++] = TAKE_PTR(w);
        m[n] = nullptr;
        return 0;
}

// The words of s, with the command line's quoting rules.
int split_words(const char *s, char ***ret) {
        int r = strv_split_full(ret, s, nullptr, CMDLINE_EXTRACT_FLAGS);
        return r < 0 ? r : 0;
}

enum class ArgKind { none, required, optional };

struct LongOption {
        const char *name;
        ArgKind arg;
};

// The service manager's own options, in the order they are matched.
constexpr LongOption pid1_long_options[] = {
        {"log-level", ArgKind::required},
        {"log-target", ArgKind::required},
        {"log-color", ArgKind::optional},
        {"log-location", ArgKind::optional},
        {"log-time", ArgKind::optional},
        {"unit", ArgKind::required},
        {"system", ArgKind::none},
        {"user", ArgKind::none},
        {"test", ArgKind::none},
        {"no-pager", ArgKind::none},
        {"help", ArgKind::none},
        {"version", ArgKind::none},
        {"dump-configuration-items", ArgKind::none},
        {"dump-bus-properties", ArgKind::none},
        {"bus-introspect", ArgKind::required},
        {"dump-core", ArgKind::optional},
        {"crash-chvt", ArgKind::required},
        {"crash-shell", ArgKind::optional},
        {"crash-reboot", ArgKind::optional},
        {"crash-action", ArgKind::required},
        {"confirm-spawn", ArgKind::optional},
        {"show-status", ArgKind::optional},
        {"deserialize", ArgKind::required},
        {"switched-root", ArgKind::none},
        {"default-standard-output", ArgKind::required},
        {"default-standard-error", ArgKind::required},
        {"machine-id", ArgKind::required},
        {"service-watchdogs", ArgKind::required},
        {"exit-code", ArgKind::required},
        {"timeout", ArgKind::required},
};

constexpr const char pid1_short_options[] = "hDbsz:";

// Whether the long option word (without "--") swallows the next word as its argument.
bool long_option_takes_next(const char *option) {
        for (const LongOption &o : pid1_long_options) {
                const char *e = startswith(option, o.name);
                if (!e)
                        continue;
                if (*e == 0)
                        return o.arg == ArgKind::required;
                if (*e == '=')
                        return false;
                // Only a prefix of a longer word: try the next option.
        }
        return false;
}

// Whether the short option cluster (without "-") ends in an option whose argument is the next word.
bool short_options_take_next(const char *cluster) {
        for (const char *c = cluster; *c; c++) {
                const char *o = *c == ':' ? nullptr : strchr(pid1_short_options, *c);
                if (!o || o[1] != ':')
                        continue;
                // The rest of the cluster, if any, is the argument itself.
                return c[1] == 0;
        }
        return false;
}

} // namespace

int proc_cmdline_filter_pid1_args(char **argv, char ***ret) {
        assert_se(argv);
        assert_se(ret);

        OwnedStrv l;
        size_t n = 0;
        bool take_next = false, options_done = false;

        for (char *a : strv_range(argv + (argv[0] ? 1 : 0))) {
                const char *w = a;

                if (take_next) {
                        take_next = false;
                        continue;
                }

                if (options_done || w[0] != '-') {
                        char *copy = strdup(w);
                        if (!copy || append_word(l, n, copy) < 0)
                                return -ENOMEM;
                        continue;
                }

                if (const char *e = startswith(w, "--")) {
                        if (*e == 0)
                                options_done = true;
                        else
                                take_next = long_option_takes_next(e);
                        continue;
                }

                take_next = short_options_take_next(w + 1);
        }

        *ret = TAKE_PTR(l);
        return 0;
}

int proc_cmdline(char **ret) {
        assert_se(ret);

        if (const char *e = secure_getenv("VEXMORA_PROC_CMDLINE")) {
                char *s = strdup(e);
                if (!s)
                        return -ENOMEM;
                *ret = s;
                return 0;
        }

        // A container has no kernel of its own: PID 1's arguments stand in for its command line.
        if (detect_container() > 0)
                return pid_get_cmdline(1, SIZE_MAX, {}, ret);

        int r = read_virtual_file("/proc/cmdline", SIZE_MAX, ret, nullptr);
        return r < 0 ? r : 0;
}

int proc_cmdline_strv_internal(char ***ret, bool filter) {
        assert_se(ret);

        if (const char *e = secure_getenv("VEXMORA_PROC_CMDLINE"))
                return split_words(e, ret);

        if (detect_container() > 0) {
                OwnedStrv args;
                if (int r = pid_get_cmdline_strv(1, {}, args.put()); r < 0)
                        return r;
                if (filter)
                        return proc_cmdline_filter_pid1_args(args.get(), ret);
                *ret = TAKE_PTR(args);
                return 0;
        }

        OwnedStr s;
        int r = read_full_file("/proc/cmdline", s.put(), nullptr);
        if (r < 0)
                return r;
        return split_words(s.get(), ret);
}

int proc_cmdline_strv(char ***ret) {
        return proc_cmdline_strv_internal(ret, false);
}

const char *proc_cmdline_key_startswith(const char *s, const char *prefix) {
        assert_se(s);
        assert_se(prefix);

        for (; *prefix; s++, prefix++)
                if (*s != *prefix && !(IN_SET(*s, '-', '_') && IN_SET(*prefix, '-', '_')))
                        return nullptr;
        return s;
}

bool proc_cmdline_key_streq(const char *x, const char *y) {
        assert_se(x);
        assert_se(y);

        for (; *x || *y; x++, y++)
                if (*x != *y && !(IN_SET(*x, '-', '_') && IN_SET(*y, '-', '_')))
                        return false;
        return true;
}

const char *mangle_word(const char *word, ProcCmdlineFlags flags) {
        if (const char *c = startswith(word, "rd.")) {
                if (!in_initrd())
                        return nullptr;
                return (flags & PROC_CMDLINE_DROP_RD_PREFIX) ? c : word;
        }

        if ((flags & PROC_CMDLINE_RD_ONLY_IN_INITRD) && in_initrd())
                return nullptr;
        return word;
}

int proc_cmdline_parse_strv(char **args, proc_cmdline_parse_t parse_item, void *data, ProcCmdlineFlags flags) {
        assert_se(parse_item);

        for (char *a : strv_range(args)) {
                const char *key = mangle_word(a, flags);
                if (!key)
                        continue;

                OwnedStr copy{strdup(key)};
                if (!copy)
                        return -ENOMEM;

                char *value = strchr(copy.get(), '=');
                if (value)
                        *value++ = 0;

                int r = parse_item(copy.get(), value, data);
                if (r < 0)
                        return r;
        }
        return 0;
}

namespace {

// The words of the EFI options variable: 1 with them, 0 when there is no such variable (or, when
// lenient, none that can be read: that is logged), or -errno.
int efi_options_words(char ***ret, bool lenient) {
        OwnedStr line;
        int r = vexmora_efi_options_variable(line.put());
        if (r == -ENODATA)
                return 0;
        if (r < 0 && lenient) {
                log_debug_errno(r, "Failed to get VexmoraOptions EFI variable, ignoring: %m");
                return 0;
        }
        if (r < 0)
                return r;
        if (r = split_words(line.get(), ret); r < 0)
                return r;
        return 1;
}

} // namespace

int proc_cmdline_parse(proc_cmdline_parse_t parse_item, void *data, ProcCmdlineFlags flags) {
        assert_se(parse_item);
        // clang-format off
        assert_se(!(flags & (PROC_CMDLINE_VALUE_OPTIONAL|PROC_CMDLINE_TRUE_WHEN_MISSING)));
        // clang-format on

        // The options variable comes first, so that the kernel command line's words override its own.
        if (!(flags & PROC_CMDLINE_SKIP_EFI_OPTIONS)) {
                OwnedStrv efi;
                int r = efi_options_words(efi.put(), /* lenient= */ true);
                if (r < 0)
                        return r;
                if (r > 0 && (r = proc_cmdline_parse_strv(efi.get(), parse_item, data, flags)) < 0)
                        return r;
        }

        OwnedStrv args;
        int r = proc_cmdline_strv_internal(args.put(), /* filter= */ true);
        if (r < 0)
                return r;
        return proc_cmdline_parse_strv(args.get(), parse_item, data, flags);
}

namespace {

// Looks key up in args: 1 when found, 0 if not, or -ENOMEM. With value, the last key=value word's
// value is stored there (a bare key, where it counts, leaves it as it is); without, only a bare
// key counts.
int cmdline_get_key(char **args, const char *key, ProcCmdlineFlags flags, OwnedStr *value) {
        bool found = false;
        for (char *a : strv_range(args)) {
                const char *w = mangle_word(a, flags);
                if (!w)
                        continue;

                if (!value) {
                        found = found || proc_cmdline_key_streq(w, key);
                        continue;
                }

                const char *e = proc_cmdline_key_startswith(w, key);
                if (!e)
                        continue;
                if (*e == '=') {
                        if (free_and_strdup(inout(*value), e + 1) < 0)
                                return -ENOMEM;
                        found = true;
                } else if (*e == 0 && (flags & PROC_CMDLINE_VALUE_OPTIONAL))
                        found = true;
        }
        return found;
}

} // namespace

int proc_cmdline_get_key(const char *key, ProcCmdlineFlags flags, char **ret_value) {
        // clang-format off
        assert_se(!FLAGS_SET(flags, PROC_CMDLINE_TRUE_WHEN_MISSING));
        // clang-format on

        if (isempty(key))
                return -EINVAL;
        // A bare key leaves no value to hand out.
        if ((flags & PROC_CMDLINE_VALUE_OPTIONAL) && !ret_value)
                return -EINVAL;

        OwnedStr value;
        OwnedStrv args;
        int r = proc_cmdline_strv_internal(args.put(), /* filter= */ true);
        if (r < 0)
                return r;
        r = cmdline_get_key(args.get(), key, flags, ret_value ? &value : nullptr);
        if (r < 0)
                return r;

        // The options variable is only a fallback for keys the kernel command line lacks.
        if (r == 0 && !(flags & PROC_CMDLINE_SKIP_EFI_OPTIONS)) {
                OwnedStrv efi;
                if (r = efi_options_words(efi.put(), /* lenient= */ false); r < 0)
                        return r;
                if (r > 0 && (r = cmdline_get_key(efi.get(), key, flags, ret_value ? &value : nullptr)) < 0)
                        return r;
        }

        if (ret_value)
                *ret_value = TAKE_PTR(value);
        return r;
}

namespace {

// Assigns the value of each key=value word of args to the text of its key in the (key, text)
// pairs of ap. Returns the number of assignments, or -ENOMEM.
int cmdline_get_key_ap(ProcCmdlineFlags flags, char **args, va_list ap) {
        int n = 0;
        for (;;) {
                const char *k = va_arg(ap, const char *);
                if (!k)
                        return n;

                char **v;
                // clang-format off
                assert_se(v = va_arg(ap, char**));
                // clang-format on

                for (char *a : strv_range(args)) {
                        const char *w = mangle_word(a, flags);
                        if (!w)
                                continue;
                        const char *e = proc_cmdline_key_startswith(w, k);
                        if (!e || *e != '=')
                                continue;
                        if (free_and_strdup(v, e + 1) < 0)
                                return -ENOMEM;
                        n++;
                }
        }
}

} // namespace

int proc_cmdline_get_key_many_internal(unsigned flags, ...) {
        // clang-format off
        assert_se(!(flags & (PROC_CMDLINE_VALUE_OPTIONAL|PROC_CMDLINE_TRUE_WHEN_MISSING)));
        // clang-format on

        int n = 0;
        va_list ap;

        // The options variable first, so that the kernel command line's values replace its own.
        if (!(flags & PROC_CMDLINE_SKIP_EFI_OPTIONS)) {
                OwnedStrv efi;
                int r = efi_options_words(efi.put(), /* lenient= */ true);
                if (r < 0)
                        return r;
                if (r > 0) {
                        va_start(ap, flags);
                        r = cmdline_get_key_ap(static_cast<ProcCmdlineFlags>(flags), efi.get(), ap);
                        va_end(ap);
                        if (r < 0)
                                return r;
                        n = r;
                }
        }

        OwnedStrv args;
        if (int r = proc_cmdline_strv(args.put()); r < 0)
                return r;
        va_start(ap, flags);
        int r = cmdline_get_key_ap(static_cast<ProcCmdlineFlags>(flags), args.get(), ap);
        va_end(ap);
        if (r < 0)
                return r;
        return n + r;
}

int proc_cmdline_get_bool(const char *key, ProcCmdlineFlags flags, bool *ret) {
        assert_se(ret);

        OwnedStr value;
        int r = proc_cmdline_get_key(key, (flags | PROC_CMDLINE_VALUE_OPTIONAL) & ~PROC_CMDLINE_TRUE_WHEN_MISSING,
                                     value.put());
        if (r < 0)
                return r;
        if (r == 0) {
                *ret = FLAGS_SET(flags, PROC_CMDLINE_TRUE_WHEN_MISSING);
                return 0;
        }

        // A bare key switches the option on.
        if (value) {
                r = parse_boolean(value.get());
                if (r < 0)
                        return r;
        } else
                r = true;
        *ret = r;
        return 1;
}

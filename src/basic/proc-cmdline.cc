// The kernel command line: its words, the "rd." rules and key lookups.
#include "proc-cmdline.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "extract-word.h"
#include "fileio.h"
#include "initrd-util.h"
#include "log.h"
#include "owned.h"
#include "string-util.h"
#include "strv.h"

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

int proc_cmdline_strv_internal(char ***ret, bool /*filter*/) {
        assert_se(ret);

        if (const char *e = secure_getenv("VEXMORA_PROC_CMDLINE"))
                return split_words(e, ret);

        // TODO: in a container, PID 1's arguments stand in for the kernel's command line, passed
        // through proc_cmdline_filter_pid1_args() when filter is set; that needs container detection.

        OwnedStr s;
        int r = read_full_file("/proc/cmdline", s.put(), nullptr);
        if (r < 0)
                return r;
        return split_words(s.get(), ret);
}

int proc_cmdline_strv(char ***ret) {
        return proc_cmdline_strv_internal(ret, false);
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

int proc_cmdline_parse(proc_cmdline_parse_t parse_item, void *data, ProcCmdlineFlags flags) {
        assert_se(parse_item);
        // clang-format off
        assert_se(!(flags & (PROC_CMDLINE_VALUE_OPTIONAL|PROC_CMDLINE_TRUE_WHEN_MISSING)));
        // clang-format on

        // No EFI options variable can be read yet: it counts as absent, which is silent.

        OwnedStrv args;
        int r = proc_cmdline_strv_internal(args.put(), /* filter= */ true);
        if (r < 0)
                return r;
        return proc_cmdline_parse_strv(args.get(), parse_item, data, flags);
}

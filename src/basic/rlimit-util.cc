// Process resource limits: their names, the text form of limit values, and applying them as closely as
// the process is allowed to.
#include "rlimit-util.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "alloc-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "parse-util.h"
#include "process-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "time-util.h"

// Turns the text of resource limits into numbers and back, and sets or reads them for a process.
// rlimit_parse() splits "soft:hard" and hands each half to rlimit_parse_one(), which picks the
// parser for the resource's unit from a table. Setting goes through setrlimit_closest(), which
// settles for the current hard limit when a raise is refused, and pid_getrlimit() falls back to
// reading /proc when the kernel won't answer. The name, parser and label tables are all indexed by
// resource number, so their order has to follow the kernel's and their length is checked at
// compile time.
static_assert(_RLIMIT_MAX == 16);
// Infinity is the largest value the type holds, so plain comparisons and std::min() below treat it
// as above every number without a special case: the smaller of infinity and 4096 is 4096.
static_assert(RLIM_INFINITY == UINT64_MAX);

static constexpr const char *const rlimit_table[] = {
        "CPU",     "FSIZE", "DATA",  "STACK",      "CORE",     "RSS",  "NPROC",  "NOFILE",
        "MEMLOCK", "AS",    "LOCKS", "SIGPENDING", "MSGQUEUE", "NICE", "RTPRIO", "RTTIME",
};
static_assert(ELEMENTSOF(rlimit_table) == _RLIMIT_MAX);
// Architectures may number these resources differently. Pinning three positions makes the build
// fail there instead of giving names and units to the wrong limits.
static_assert(RLIMIT_NOFILE == 7 && RLIMIT_AS == 9 && RLIMIT_RTTIME == 15);

const char *rlimit_to_string(int resource) {
        return string_table_name(rlimit_table, resource);
}

int rlimit_from_string(const char *s) {
        return static_cast<int>(string_table_lookup(rlimit_table, ELEMENTSOF(rlimit_table), s));
}

// At most one prefix is dropped: "RLIMIT_NOFILE" and "LimitNOFILE" both look up "NOFILE", and a
// name with neither prefix is looked up as it stands.
int rlimit_from_string_harder(const char *s) {
        const char *suffix = startswith(s, "RLIMIT_");
        if (!suffix)
                suffix = startswith(s, "Limit");
        return rlimit_from_string(suffix ?: s);
}

int rlimit_parse_u64(const char *val, uint64_t *ret) {
        assert_se(val);
        assert_se(ret);

        if (streq(val, "infinity")) {
                *ret = RLIM_INFINITY;
                return 0;
        }

        // Parsed into a local first, so *ret keeps its old value when the text is malformed or out
        // of range.
        unsigned long long u;
        if (int r = safe_atollu_full(val, 0, &u); r < 0)
                return r;
        // Written as a number, the all-ones value would silently mean "unlimited".
        if (u == RLIM_INFINITY)
                return -ERANGE;
        *ret = u;
        return 0;
}

int rlimit_parse_size(const char *val, uint64_t *ret) {
        assert_se(val);
        assert_se(ret);

        if (streq(val, "infinity")) {
                *ret = RLIM_INFINITY;
                return 0;
        }

        uint64_t u;
        // The base of 1024 makes suffixes binary, so "4K" gives 4096.
        if (int r = parse_size(val, 1024, &u); r < 0)
                return r;
        if (u == RLIM_INFINITY)
                return -ERANGE;
        *ret = u;
        return 0;
}

int rlimit_parse_sec(const char *val, uint64_t *ret) {
        assert_se(val);
        assert_se(ret);

        if (streq(val, "infinity")) {
                *ret = RLIM_INFINITY;
                return 0;
        }

        usec_t t;
        // A bare number counts as seconds here. "1500ms" is 1500000 µs, giving 1 whole second plus
        // 1 for the remainder, so 2; "2s" has no remainder and stays 2. Adding the remainder test
        // after the division can't overflow, and infinity is mapped separately because dividing it
        // would leave a finite number.
        if (int r = parse_sec(val, &t); r < 0)
                return r;
        // A limit of part of a second is a limit: round up, never down to "no time at all".
        *ret = t == USEC_INFINITY ? RLIM_INFINITY : t / USEC_PER_SEC + (t % USEC_PER_SEC != 0);
        return 0;
}

int rlimit_parse_usec(const char *val, uint64_t *ret) {
        assert_se(val);
        assert_se(ret);

        if (streq(val, "infinity")) {
                *ret = RLIM_INFINITY;
                return 0;
        }

        usec_t t;
        // The last argument is the unit of a bare number, one microsecond, where
        // rlimit_parse_sec() would read the same text as seconds.
        if (int r = parse_time(val, &t, 1); r < 0)
                return r;
        *ret = t == USEC_INFINITY ? RLIM_INFINITY : t;
        return 0;
}

int rlimit_parse_nice(const char *val, uint64_t *ret) {
        assert_se(val);
        assert_se(ret);

        // The kernel's value is 20 - nice: "+n" and "-n" are nice levels, a bare number is the kernel's.
        unsigned long long u;
        // "+5" gives 15 and "-5" gives 25, while "5" stays 5. A higher result therefore means a
        // higher priority, which is the direction the limit is compared in.
        if (val[0] == '+' || val[0] == '-') {
                if (int r = safe_atollu_full(val + 1, 0, &u); r < 0)
                        return r;
                // Checked before the subtraction, which is unsigned and would wrap for a large u.
                // The nice levels accepted are +19, giving 1, to -20, giving 40.
                if (val[0] == '+' ? u >= 20 : u > 20)
                        return -ERANGE;
                *ret = val[0] == '+' ? 20 - u : 20 + u;
                return 0;
        }

        if (int r = safe_atollu_full(val, 0, &u); r < 0)
                return r;
        // A bare number may also be 0, which no signed form produces.
        if (u > 40)
                return -ERANGE;
        *ret = u;
        return 0;
}

int rlimit_parse_one(int resource, const char *val, uint64_t *ret) {
        assert_se(val);
        assert_se(ret);

        // Position is the resource number: 0 takes seconds, 13 a nice level and 15 microseconds. A
        // parser moved by one place would still compile but read limits in the wrong unit.
        static constexpr int (*const parsers[])(const char *, uint64_t *) = {
                rlimit_parse_sec,  rlimit_parse_size, rlimit_parse_size, rlimit_parse_size,
                rlimit_parse_size, rlimit_parse_size, rlimit_parse_u64,  rlimit_parse_u64,
                rlimit_parse_size, rlimit_parse_size, rlimit_parse_u64,  rlimit_parse_u64,
                rlimit_parse_size, rlimit_parse_nice, rlimit_parse_u64,  rlimit_parse_usec,
        };
        static_assert(ELEMENTSOF(parsers) == _RLIMIT_MAX);

        // Guards the table index. A negative error from rlimit_from_string() passed straight in
        // ends here as -EINVAL too.
        if (resource < 0 || resource >= _RLIMIT_MAX)
                return -EINVAL;
        return parsers[resource](val, ret);
}

// "1024:4096" gives soft 1024 and hard 4096, and "1024" alone gives 1024 for both. *ret is written
// in one go at the end, after both halves have passed.
int rlimit_parse(int resource, const char *val, struct rlimit *ret) {
        assert_se(val);
        assert_se(ret);

        const char *p = val;
        OwnedStr soft_text, hard_text;
        // Empty fields are kept as words, so a doubled colon yields an empty hard value for the
        // parser to judge instead of being folded into one separator.
        int r = extract_first_word(&p, soft_text.put(), ":", EXTRACT_EMPTY_FIELDS);
        if (r < 0)
                return r;
        if (r == 0)
                return -EINVAL;

        uint64_t soft, hard;
        if (r = rlimit_parse_one(resource, soft_text.get(), &soft); r < 0)
                return r;

        r = extract_first_word(&p, hard_text.put(), ":", EXTRACT_EMPTY_FIELDS);
        if (r < 0)
                return r;
        // p is still set when text follows the second field, as in "1:2:3".
        if (p)
                return -EINVAL;

        if (r == 0)
                hard = soft;
        else {
                if (r = rlimit_parse_one(resource, hard_text.get(), &hard); r < 0)
                        return r;
                // The parsed values are compared, not the texts. "1024:infinity" passes and
                // "infinity:4096" doesn't; for nice levels "+5:-5" is 15 and 25 and passes, while
                // "-5:+5" is refused.
                if (soft > hard)
                        return -EILSEQ;
        }

        *ret = rlimit{.rlim_cur = soft, .rlim_max = hard};
        return 0;
}

int rlimit_format(const struct rlimit *rl, char **ret) {
        assert_se(rl);
        assert_se(ret);

        char *s;
        int r;
        // Infinity is tested before equality, so the branch for equal values deals with numbers
        // alone. The caller owns the string and frees it.
        if (rl->rlim_cur == RLIM_INFINITY && rl->rlim_max == RLIM_INFINITY)
                r = asprintf(&s, "infinity");
        else if (rl->rlim_cur == RLIM_INFINITY)
                r = asprintf(&s, "infinity:%" PRIu64, static_cast<uint64_t>(rl->rlim_max));
        else if (rl->rlim_max == RLIM_INFINITY)
                r = asprintf(&s, "%" PRIu64 ":infinity", static_cast<uint64_t>(rl->rlim_cur));
        else if (rl->rlim_cur == rl->rlim_max)
                r = asprintf(&s, "%" PRIu64, static_cast<uint64_t>(rl->rlim_cur));
        else
                r = asprintf(&s, "%" PRIu64 ":%" PRIu64, static_cast<uint64_t>(rl->rlim_cur),
                             static_cast<uint64_t>(rl->rlim_max));
        // After a failed asprintf() the content of s is undefined, so it is handed out only past
        // this check.
        if (r < 0)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int rlimit_copy_all(struct rlimit *target[_RLIMIT_MAX], struct rlimit *const source[_RLIMIT_MAX]) {
        // Everything is duplicated into this local array first. If an allocation fails midway, the
        // guard frees the copies made so far and target hasn't been touched.
        std::array<struct rlimit *, _RLIMIT_MAX> copy{};
        ScopeGuard free_copies{[&] {
                for (struct rlimit *rl : copy)
                        free(rl);
        }};

        for (int i = 0; i < _RLIMIT_MAX; i++) {
                if (!source[i])
                        continue;
                copy[i] = static_cast<struct rlimit *>(memdup(source[i], sizeof(struct rlimit)));
                if (!copy[i])
                        return -ENOMEM;
        }

        // From here target owns the records; a guard still armed would free them on return. Unset
        // entries of source are copied as null pointers.
        free_copies.disarm();
        std::copy(copy.begin(), copy.end(), target);
        return 0;
}

void rlimit_free_all(struct rlimit *rl[_RLIMIT_MAX]) {
        for (int i = 0; i < _RLIMIT_MAX; i++) {
                free(rl[i]);
                // Cleared so that a second call, or a check for set entries, doesn't meet a freed
                // pointer.
                rl[i] = nullptr;
        }
}

// With a hard limit of 4096, a refused request for 8192:16384 becomes 4096:4096, and one for
// 1024:16384 becomes 1024:4096. Success therefore doesn't mean the requested values are in force;
// a caller that needs them must read the limit back.
int setrlimit_closest(int resource, const struct rlimit *rlim) {
        assert_se(rlim);

        if (setrlimit(resource, rlim) >= 0)
                return 0;
        // Lowering the request helps only against a refused raise; other errors, such as an
        // invalid resource, go back to the caller.
        if (errno != EPERM)
                return -errno;

        struct rlimit highest;
        if (getrlimit(resource, &highest) < 0)
                return -errno;
        // With no hard limit, being refused had another reason than asking for too much.
        if (highest.rlim_max == RLIM_INFINITY)
                return -EPERM;

        struct rlimit fixed = {
                .rlim_cur = std::min(rlim->rlim_cur, highest.rlim_max),
                .rlim_max = std::min(rlim->rlim_max, highest.rlim_max),
        };
        // The closest value is already in force, so there is nothing to set or log.
        if (highest.rlim_cur == fixed.rlim_cur && highest.rlim_max == fixed.rlim_max)
                return 0;

        log_debug("Failed at setting rlimit %" PRIu64 " for resource RLIMIT_%s. Will attempt setting value %" PRIu64
                  " instead.",
                  static_cast<uint64_t>(rlim->rlim_max), rlimit_to_string(resource),
                  static_cast<uint64_t>(fixed.rlim_max));

        if (setrlimit(resource, &fixed) < 0)
                return -errno;
        return 0;
}

// Limits set before a failure stay in force; nothing is rolled back.
int setrlimit_closest_all(struct rlimit *const rlim[_RLIMIT_MAX], int *which_failed) {
        for (int i = 0; i < _RLIMIT_MAX; i++) {
                if (!rlim[i])
                        continue;
                if (int r = setrlimit_closest(i, rlim[i]); r < 0) {
                        if (which_failed)
                                *which_failed = i;
                        return r;
                }
        }

        if (which_failed)
                *which_failed = -1;
        return 0;
}

int rlimit_nofile_bump(int limit) {
        if (limit < 0)
                limit = read_nr_open();
        // Applied after the substitution above, so it covers both sources of the value. It also
        // keeps the number positive for the casts below, where -1 would turn into infinity.
        limit = std::max(limit, 3);

        const struct rlimit rl = {.rlim_cur = static_cast<rlim_t>(limit), .rlim_max = static_cast<rlim_t>(limit)};
        if (int r = setrlimit_closest(RLIMIT_NOFILE, &rl); r < 0)
                return log_debug_errno(r, "Failed to set RLIMIT_NOFILE: %m");
        return 0;
}

int rlimit_nofile_safe(void) {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) < 0)
                return log_debug_errno(errno, "Failed to query RLIMIT_NOFILE: %m");

        // select() handles descriptors below 1024 only: programs we start may still use it.
        if (rl.rlim_cur <= 1024)
                return 0;

        // The kernel refuses an open-file hard limit above nr_open even when the process already
        // has one, for instance after nr_open was lowered. Without this cut, lowering just the
        // soft limit could fail.
        rl.rlim_max = std::min(rl.rlim_max, static_cast<rlim_t>(read_nr_open()));
        // Uses the hard limit as just reduced, since a soft limit above the hard one is invalid:
        // with a hard limit of 512 the soft one becomes 512, not 1024.
        rl.rlim_cur = std::min(rl.rlim_max, static_cast<rlim_t>(1024));
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0)
                return log_debug_errno(errno, "Failed to lower RLIMIT_NOFILE's soft limit to %" PRIu64 ": %m",
                                       static_cast<uint64_t>(rl.rlim_cur));
        return 1;
}

// The labels of the kernel's /proc/<pid>/limits, by resource.
static constexpr const char *const rlimit_labels[] = {
        "Max cpu time",       "Max file size",     "Max data size",         "Max stack size",
        "Max core file size", "Max resident set",  "Max processes",         "Max open files",
        "Max locked memory",  "Max address space", "Max file locks",        "Max pending signals",
        "Max msgqueue size",  "Max nice priority", "Max realtime priority", "Max realtime timeout",
};
static_assert(ELEMENTSOF(rlimit_labels) == _RLIMIT_MAX);

static int parse_limit_word(std::string_view w, uint64_t *ret) {
        if (w == "unlimited") {
                *ret = RLIM_INFINITY;
                return 0;
        }
        // The word is a slice of a longer line with no terminator of its own, and the number
        // parser needs a terminated string.
        OwnedStr s{strndup(w.data(), w.size())};
        if (!s)
                return -ENOMEM;
        unsigned long long u;
        if (int r = safe_atollu_full(s.get(), 0, &u); r < 0)
                return r;
        *ret = u;
        return 0;
}

// Soft and hard limit of the line if it is the resource's: 1, 0 when it is another line, or -errno.
static int parse_limits_line(const char *line, const char *label, struct rlimit *ret) {
        static constexpr char blanks[] = " \t\n\r";

        const char *p = startswith(line, label);
        // The blank after the label makes sure the whole label matched and not just the start of a
        // longer one.
        if (!p || !IN_SET(*p, ' ', '\t'))
                return 0;

        // From "Max open files  1024  4096  files" this takes "1024" as soft and "4096" as hard.
        // The unit column is ignored, and a line without both values counts as not matching.
        p += strspn(p, blanks);
        size_t n = strcspn(p, blanks);
        std::string_view soft(p, n);
        p += n;
        if (soft.empty() || !*p)
                return 0;
        p += strspn(p, blanks);
        std::string_view hard(p, strcspn(p, blanks));
        if (hard.empty())
                return 0;

        struct rlimit rl;
        if (int r = parse_limit_word(soft, &rl.rlim_cur); r < 0)
                return r;
        if (int r = parse_limit_word(hard, &rl.rlim_max); r < 0)
                return r;
        *ret = rl;
        return 1;
}

// Unlike rlimit_parse_one(), an unknown resource or a negative pid is a programming error here and
// trips an assertion.
int pid_getrlimit(pid_t pid, int resource, struct rlimit *ret) {
        assert_se(resource >= 0);
        assert_se(resource < _RLIMIT_MAX);
        assert_se(pid >= 0);
        assert_se(ret);

        if (pid == 0 || pid == getpid_cached()) {
                if (getrlimit(resource, ret) < 0)
                        return -errno;
                return 0;
        }

        struct rlimit rl;
        // A null new limit makes this a pure read.
        if (prlimit(pid, static_cast<enum __rlimit_resource>(resource), nullptr, &rl) >= 0) {
                *ret = rl;
                return 0;
        }
        // Only a refusal is worth a second try through the file; an error such as -ESRCH for a
        // process that is gone is final.
        if (!IN_SET(errno, EACCES, EPERM))
                return -errno;

        // Asking another user's process is refused, but its limits file is readable by everybody.
        char path[STRLEN("/proc//limits") + DECIMAL_STR_MAX(pid_t)];
        snprintf(path, sizeof path, "/proc/%i/limits", static_cast<int>(pid));
        OwnedStr contents;
        // Whatever went wrong with the file, the caller is told of the refusal that led here.
        if (read_full_file(path, contents.put(), nullptr) < 0)
                return -EPERM;

        OwnedStrv lines;
        if (int r = strv_split_full(lines.put(), contents.get(), "\n", EXTRACT_PLAIN_BACKSLASH); r < 0)
                return r;

        // The first line holds the column headings.
        for (char *line : strv_range(strv_skip(lines.get(), 1))) {
                int r = parse_limits_line(line, rlimit_labels[resource], &rl);
                if (r < 0)
                        return r;
                if (r > 0) {
                        *ret = rl;
                        return 0;
                }
        }
        return -ENOTRECOVERABLE;
}

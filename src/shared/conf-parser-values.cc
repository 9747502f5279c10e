// The value parsers of keyword tables: numbers, sizes, time spans, flags, strings and paths, names,
// addresses, resource limits and log settings.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <net/ethernet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <syslog.h>

#include "alloc-util.h"
#include "calendarspec.h"
#include "conf-parser.h"
#include "dns-name.h"
#include "escape.h"
#include "ether-addr-util.h"
#include "extract-word.h"
#include "hostname-util.h"
#include "id128-util.h"
#include "in-addr-prefix-util.h"
#include "in-addr-util.h"
#include "ip-protocol-list.h"
#include "log.h"
#include "parse-util.h"
#include "process-util.h"
#include "rlimit-util.h"
#include "set.h"
#include "signal-util.h"
#include "socket-util.h"
#include "string-util.h"
#include "strv.h"
#include "syslog-util.h"
#include "time-format.h"
#include "time-parse.h"
#include "utf8.h"

// Parameters a parser may leave unused.
#define VALUE_PARSER(name)                                                                                             \
        int name([[maybe_unused]] const char *unit, const char *filename, [[maybe_unused]] unsigned line,              \
                 [[maybe_unused]] const char *section, [[maybe_unused]] unsigned section_line, const char *lvalue,     \
                 [[maybe_unused]] int ltype, [[maybe_unused]] const char *rvalue, [[maybe_unused]] void *data,         \
                 [[maybe_unused]] void *userdata)

// Stops at once on a NULL name, value or target, which is a caller's mistake and not bad
// configuration. An empty value is a different matter: rvalue is then a string of length zero, and
// the parsers that give it a meaning test for it right after this check.
#define CHECK_PARSER_ARGS()                                                                                            \
        do {                                                                                                           \
                assert_se(filename);                                                                                   \
                assert_se(lvalue);                                                                                     \
                assert_se(rvalue);                                                                                     \
                assert_se(data);                                                                                       \
        } while (false)

// Reads unit, filename, line, lvalue and rvalue from the scope where it is used, so a helper that
// wants it must take parameters of exactly these names. Its value is what the parser returns,
// which leaves the choice between ignoring the line and failing to the logging function.
#define PARSE_ERROR(r) log_syntax_parse_error(unit, filename, line, (r), lvalue, rvalue)

namespace {

// Parses rvalue with parse(rvalue, &value) into the field of type T; a failure is a parse error.
template <class T, class Parse>
int store_parsed(const char *unit, const char *filename, unsigned line, const char *lvalue, const char *rvalue,
                 void *data, Parse parse) {
        // The value is parsed into a local first, so the field keeps its earlier setting when
        // parse() fails. T must be the exact type of the field behind data: the pointer is
        // untyped, and a wider T would overwrite the neighbouring fields.
        T v;
        // Just negative results count as failure; zero and positive returns both lead to the
        // store.
        if (int r = parse(rvalue, &v); r < 0)
                return PARSE_ERROR(r);
        *static_cast<T *>(data) = v;
        // The parsers here share this convention: 1 when the assignment took effect, 0 when it was
        // ignored with the old value kept, and a negative errno when the failure is passed up.
        return 1;
}

// Takes the parse function as variable arguments, so that a lambda with a comma outside
// parentheses still arrives in one piece. The remaining arguments come from the parameters of the
// surrounding parser.
#define STORE_PARSED(type, ...) store_parsed<type>(unit, filename, line, lvalue, rvalue, data, __VA_ARGS__)

// Replaces the owned text at data (NULL for none).
int replace_string(void *data, const char *value) {
        // The pointer at data must be NULL or come from malloc, because it is freed here. The
        // field owns its text afterwards.
        char **s = static_cast<char **>(data);
        char *n = nullptr;
        if (value) {
                n = strdup(value);
                if (!n)
                        return log_oom();
        }
        // The old text goes after the copy has succeeded. Running out of memory therefore leaves
        // the field intact, and value may even point into the old text.
        free(*s);
        *s = n;
        // Returns 1 for a cleared field too, so parsers can hand this result straight back for
        // both the empty and the filled case.
        return 1;
}

// Used for an empty assignment to a list: it drops what earlier lines gathered, so "A=x", "A=" and
// "A=y" in turn leave just y.
int clear_strv(void *data) {
        char ***l = static_cast<char ***>(data);
        *l = strv_free(*l);
        return 1;
}

// Adds each word of rvalue that parse() takes, as a new record of T, to the set at data.
template <class T, class Parse>
int parse_address_set(const char *unit, const char *filename, unsigned line, const char *lvalue, const char *rvalue,
                      void *data, const HashOps *ops, const char *message, Parse parse) {
        // The set is reached through a double pointer because it may not exist yet:
        // set_ensure_consume() gets the address of the pointer and can create the set for the
        // first record.
        Set **s = static_cast<Set **>(data);
        if (isempty(rvalue)) {
                *s = set_free(*s);
                return 1;
        }

        // Each word goes into the set as soon as it parses. When splitting fails later in the
        // line, the records added before that point stay, unlike in config_parse_strv, which
        // gathers all words first.
        for (const char *p = rvalue;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags(0));
                if (r < 0)
                        return PARSE_ERROR(r);
                if (r == 0)
                        return 1;

                // Each record gets its own allocation because the set stores pointers, and it must
                // outlive this loop.
                T *a = static_cast<T *>(malloc(sizeof(T)));
                if (!a)
                        return log_oom();
                // A word that does not parse costs just itself: its record is freed, a warning
                // names it, and the loop goes on. With three words of which the second is bad, the
                // first and third are added and the result is still 1.
                if (r = parse(word.get(), a); r < 0) {
                        free(a);
                        // message serves as the format string, so a caller's text must hold
                        // exactly one %s, which receives the word.
                        log_syntax(unit, LOG_WARNING, filename, line, r, message, word.get());
                        continue;
                }
                // Ownership of the record passes to the set code here, on failure as well, which
                // is why the error path does not free it.
                if (r = set_ensure_consume(s, ops, a); r < 0)
                        return log_oom();
        }
}

// Sets or clears the bits of ltype in a uint32_t and leaves the other bits alone, so several
// keywords can share one field, each with its own mask. The two public flag parsers differ just in
// invert.
int parse_flag(const char *unit, const char *filename, unsigned line, const char *lvalue, int ltype, const char *rvalue,
               void *data, bool invert) {
        CHECK_PARSER_ARGS();
        // A zero mask would make the assignment do nothing without a word, so a table entry
        // lacking its mask is stopped here.
        assert_se(ltype != 0);

        uint32_t *flags = static_cast<uint32_t *>(data), mask = static_cast<uint32_t>(ltype);
        // An empty value counts as false: it clears the mask, or sets it for an inverted flag.
        int b = 0;
        if (!isempty(rvalue)) {
                b = parse_boolean(rvalue);
                if (b < 0)
                        return PARSE_ERROR(b);
        }
        // The comparison flips the meaning when invert is set. With mask 4 and flags 1, "yes"
        // gives 1 != 0 and flags become 5; inverted, "yes" gives 1 != 1, which is false, so bit 4
        // is cleared.
        if (b != invert)
                *flags |= mask;
        else
                *flags &= ~mask;
        return 1;
}

} // namespace

VALUE_PARSER(config_parse_int) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(int, safe_atoi);
}

VALUE_PARSER(config_parse_int32) {
        CHECK_PARSER_ARGS();
        // Goes through a plain int because safe_atoi fills an int; the range check is the one that
        // function makes, as int has 32 bits on Linux.
        return STORE_PARSED(int32_t, [](const char *s, int32_t *ret) {
                int v;
                if (int r = safe_atoi(s, &v); r < 0)
                        return r;
                *ret = v;
                return 0;
        });
}

VALUE_PARSER(config_parse_long) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(long, [](const char *s, long *ret) {
                long long v;
                if (int r = safe_atolli(s, &v); r < 0)
                        return r;
                // Matters where long has 32 bits: 3000000000 fits a long long but is refused with
                // -ERANGE there instead of being cut down. Where both types have 64 bits the test
                // cannot be true.
                if (v < LONG_MIN || v > LONG_MAX)
                        return -ERANGE;
                *ret = v;
                return 0;
        });
}

VALUE_PARSER(config_parse_uint8) {
        CHECK_PARSER_ARGS();
        // Base 0 lets the prefix choose the base, so "0x10" is 16. The 16, 32 and 64 bit parsers
        // below do the same, while config_parse_unsigned fixes the base at ten.
        return STORE_PARSED(uint8_t, [](const char *s, uint8_t *ret) { return safe_atou8_full(s, 0, ret); });
}

VALUE_PARSER(config_parse_uint16) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(uint16_t, [](const char *s, uint16_t *ret) { return safe_atou16_full(s, 0, ret); });
}

VALUE_PARSER(config_parse_uint32) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(uint32_t, [](const char *s, uint32_t *ret) {
                unsigned v;
                if (int r = safe_atou_full(s, 0, &v); r < 0)
                        return r;
                *ret = v;
                return 0;
        });
}

VALUE_PARSER(config_parse_unsigned) {
        CHECK_PARSER_ARGS();
        // Counts in unit files are written by people: "010" is ten, not eight.
        return STORE_PARSED(unsigned, [](const char *s, unsigned *ret) { return safe_atou_full(s, 10, ret); });
}

VALUE_PARSER(config_parse_uint64) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(uint64_t, [](const char *s, uint64_t *ret) {
                // uint64_t may be unsigned long, a distinct type from unsigned long long even at
                // equal width, so its address cannot be passed directly and the value takes a
                // detour through a local.
                unsigned long long v;
                if (int r = safe_atollu_full(s, 0, &v); r < 0)
                        return r;
                *ret = v;
                return 0;
        });
}

VALUE_PARSER(config_parse_double) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(double, safe_atod);
}

// The field is an nsec_t, while the parsers for seconds below fill a usec_t. Both are counts of
// time in different units, so picking the wrong parser for a field would put the value off by a
// factor of 1000.
VALUE_PARSER(config_parse_nsec) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(nsec_t, parse_nsec);
}

VALUE_PARSER(config_parse_sec) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(usec_t, parse_sec);
}

// Shares the field type and the storing path with config_parse_sec; the difference lies wholly in
// the parse function that is passed.
VALUE_PARSER(config_parse_sec_def_infinity) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(usec_t, parse_sec_def_infinity);
}

VALUE_PARSER(config_parse_sec_fix_0) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(usec_t, parse_sec_fix_0);
}

VALUE_PARSER(config_parse_mode) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(mode_t, parse_mode);
}

VALUE_PARSER(config_parse_pid) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(pid_t, parse_pid);
}

VALUE_PARSER(config_parse_iec_size) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(size_t, [](const char *s, size_t *ret) {
                uint64_t v;
                if (int r = parse_size(s, 1024, &v); r < 0)
                        return r;
                // Matters where size_t has 32 bits: 4294967296 is one more than SIZE_MAX there and
                // would be stored as 0 without this test.
                if (v > SIZE_MAX)
                        return -ERANGE;
                *ret = v;
                return 0;
        });
}

VALUE_PARSER(config_parse_iec_uint64) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(uint64_t, [](const char *s, uint64_t *ret) { return parse_size(s, 1024, ret); });
}

// Differs from the IEC variant in the base of the suffixes: "4K" is 4000 here and 4096 there.
VALUE_PARSER(config_parse_si_uint64) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(uint64_t, [](const char *s, uint64_t *ret) { return parse_size(s, 1000, ret); });
}

VALUE_PARSER(config_parse_iec_uint64_infinity) {
        CHECK_PARSER_ARGS();
        // The word must match exactly, in lower case. It is stored as UINT64_MAX, so the reader of
        // the field has to treat that number as "no limit" and not as a size; other text takes the
        // ordinary IEC path.
        if (streq(rvalue, "infinity")) {
                *static_cast<uint64_t *>(data) = UINT64_MAX;
                return 1;
        }
        return config_parse_iec_uint64(unit, filename, line, section, section_line, lvalue, ltype, rvalue, data,
                                       userdata);
}

namespace {

// Adapts functions that return either the value or a negative errno to the (text, &value) form
// store_parsed expects. This works because a valid fraction is not negative, so the two kinds of
// result cannot be confused.
template <int (*Parse)(const char *)>
int parse_fraction(const char *s, int *ret) {
        int v = Parse(s);
        if (v < 0)
                return v;
        *ret = v;
        return 0;
}

} // namespace

VALUE_PARSER(config_parse_percent) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(int, parse_fraction<parse_percent>);
}

// The three fraction parsers all fill an int but scale it differently: one half is 50 in percent,
// 500 in permille and 5000 in permyriad. The reader of the field must divide by the matching
// whole.
VALUE_PARSER(config_parse_permille) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(int, parse_fraction<parse_permille>);
}

VALUE_PARSER(config_parse_permyriad) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(int, parse_fraction<parse_permyriad>);
}

VALUE_PARSER(config_parse_id128) {
        CHECK_PARSER_ARGS();
        vx_id128_t id;
        int r = id128_from_string_nonzero(rvalue, &id);
        // The all-zero ID is well formed but refused, so it gets a message of its own. The field
        // keeps its old value and the line is ignored.
        if (r == -ENXIO) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "128-bit ID/UUID is all 0, ignoring: %s", rvalue);
                return 0;
        }
        if (r < 0)
                return PARSE_ERROR(r);
        *static_cast<vx_id128_t *>(data) = id;
        return 1;
}

VALUE_PARSER(config_parse_tristate) {
        CHECK_PARSER_ARGS();
        return STORE_PARSED(int, [](const char *s, int *ret) { return parse_tristate_full(s, nullptr, ret); });
}

VALUE_PARSER(config_parse_ip_port) {
        CHECK_PARSER_ARGS();
        // An empty value resets the port to 0, handled here before the text would reach
        // parse_ip_port.
        if (isempty(rvalue)) {
                *static_cast<uint16_t *>(data) = 0;
                return 1;
        }
        return STORE_PARSED(uint16_t, parse_ip_port);
}

VALUE_PARSER(config_parse_signal) {
        CHECK_PARSER_ARGS();
        int sig = signal_from_string(rvalue);
        // Zero is refused along with the negative errors, as signal numbers start at 1.
        if (sig <= 0)
                return PARSE_ERROR(sig);
        *static_cast<int *>(data) = sig;
        return 1;
}

VALUE_PARSER(config_parse_log_facility) {
        CHECK_PARSER_ARGS();
        int facility = log_facility_unshifted_from_string(rvalue);
        if (facility < 0)
                return PARSE_ERROR(facility);
        // Facility and level share one int in syslog form, the level in the low three bits. The
        // new facility is shifted above them and the level is kept: with 30 stored, facility 16
        // gives 128 | 6 = 134.
        int *v = static_cast<int *>(data);
        *v = (facility << 3) | LOG_PRI(*v);
        return 1;
}

VALUE_PARSER(config_parse_log_level) {
        CHECK_PARSER_ARGS();
        int level = log_level_from_string(rvalue);
        if (level < 0)
                return PARSE_ERROR(level);
        // The mirror image of the facility parser: it keeps the facility and replaces the level,
        // so 134 with level 3 becomes 128 | 3 = 131. A negative field means unset and must be
        // tested first, since masking -1 would turn on all the facility bits.
        int *v = static_cast<int *>(data);
        *v = *v < 0 ? level : (*v & LOG_FACMASK) | level;
        return 1;
}

VALUE_PARSER(config_parse_personality) {
        CHECK_PARSER_ARGS();
        unsigned long *v = static_cast<unsigned long *>(data);
        // PERSONALITY_INVALID doubles as the unset state, so an empty value resets the field to
        // it.
        if (isempty(rvalue)) {
                *v = PERSONALITY_INVALID;
                return 1;
        }
        unsigned long p = personality_from_string(rvalue);
        // The lookup reports failure through that same special value and gives no errno, hence the
        // 0 in the parse error.
        if (p == PERSONALITY_INVALID)
                return PARSE_ERROR(0);
        *v = p;
        return 1;
}

VALUE_PARSER(config_parse_calendar) {
        CHECK_PARSER_ARGS();
        // The field owns a single specification, so a later line replaces the earlier one instead
        // of adding to it.
        CalendarSpec **c = static_cast<CalendarSpec **>(data);
        if (isempty(rvalue)) {
                *c = calendar_spec_free(*c);
                return 1;
        }
        CalendarSpec *n = nullptr;
        if (int r = calendar_spec_from_string(rvalue, &n); r < 0)
                return PARSE_ERROR(r);
        // Freed after the new text has parsed, so a bad line leaves the previous specification in
        // force.
        calendar_spec_free(*c);
        *c = n;
        return 1;
}

VALUE_PARSER(config_parse_timezone) {
        CHECK_PARSER_ARGS();
        if (isempty(rvalue))
                return replace_string(data, nullptr);
        // The check receives the log level and this parser adds no message of its own; whatever
        // the reason for the failure, the line is ignored and the old zone stays.
        if (verify_timezone(rvalue, LOG_WARNING) < 0)
                return 0;
        return replace_string(data, rvalue);
}

VALUE_PARSER(config_parse_bool) {
        CHECK_PARSER_ARGS();
        int b = parse_boolean(rvalue);
        if (b < 0) {
                // ltype is not a mask here but a switch: nonzero makes a bad boolean fatal for the
                // file, zero leaves the outcome to the logging function.
                bool fatal = ltype != 0;
                int r = log_syntax_parse_error_full(unit, filename, line, b, fatal, lvalue, rvalue);
                // A fatal failure is reported as -ENOEXEC whatever the parse error was, except
                // that -ENOMEM passes through, so that running out of memory is not mistaken for
                // bad configuration.
                return fatal && r != -ENOMEM ? -ENOEXEC : r;
        }
        *static_cast<bool *>(data) = b;
        return 1;
}

VALUE_PARSER(config_parse_uint32_flag) {
        return parse_flag(unit, filename, line, lvalue, ltype, rvalue, data, false);
}

VALUE_PARSER(config_parse_uint32_invert_flag) {
        return parse_flag(unit, filename, line, lvalue, ltype, rvalue, data, true);
}

// ltype holds two independent bits: 0x1 asks for string_is_safe, 0x2 for pure ASCII, 3 for both
// and 0 for neither. A refused string leaves the field as it was.
VALUE_PARSER(config_parse_string) {
        CHECK_PARSER_ARGS();
        if (isempty(rvalue))
                return replace_string(data, nullptr);

        if ((ltype & 0x1) && !string_is_safe(rvalue)) {
                // The text is escaped before it is logged, because the characters that got it
                // refused could otherwise garble the log output.
                OwnedStr escaped{cescape(rvalue)};
                if (!escaped)
                        return log_oom();
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "Specified string contains unsafe characters, ignoring: %s", escaped.get());
                return 0;
        }
        if ((ltype & 0x2) && !ascii_is_valid(rvalue)) {
                OwnedStr escaped{cescape(rvalue)};
                if (!escaped)
                        return log_oom();
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "Specified string contains invalid ASCII characters, ignoring: %s", escaped.get());
                return 0;
        }
        return replace_string(data, rvalue);
}

VALUE_PARSER(config_parse_path) {
        CHECK_PARSER_ARGS();
        if (isempty(rvalue))
                return replace_string(data, nullptr);

        // Works on a private copy because the path is simplified in place and rvalue is const.
        OwnedStr n{strdup(rvalue)};
        if (!n)
                return log_oom();
        // A nonzero ltype makes a bad path fatal: the check is told so through PATH_CHECK_FATAL,
        // and the parser then returns -ENOEXEC instead of 0. Both uses of ltype have to agree, or
        // the log would contradict the result.
        PathCheckFlags flags = PATH_CHECK_ABSOLUTE | (ltype ? PATH_CHECK_FATAL : PathCheckFlags(0));
        if (path_simplify_and_warn(n.get(), flags, unit, filename, line, lvalue) < 0)
                return ltype ? -ENOEXEC : 0;

        char **s = static_cast<char **>(data);
        // By now nothing can fail any more, so the old path can go. TAKE_PTR empties the local
        // owner, which would otherwise free the text the field now points to.
        free(*s);
        *s = TAKE_PTR(n);
        return 1;
}

VALUE_PARSER(config_parse_strv) {
        CHECK_PARSER_ARGS();
        if (isempty(rvalue))
                return clear_strv(data);

        // Every word first, so that a bad one leaves the vector as it was.
        OwnedStrv words;
        for (const char *p = rvalue;;) {
                OwnedStr word;
                // Quotes group words and are removed, while backslashes stay as written: "a b" in
                // double quotes is one word, and C:\x keeps its backslash.
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_PLAIN_BACKSLASH);
                if (r < 0)
                        return PARSE_ERROR(r);
                if (r == 0)
                        break;
                if (strv_consume(inout(words), TAKE_PTR(word)) < 0)
                        return log_oom();
        }
        // Adds to what earlier lines stored instead of replacing it. Ownership of the gathered
        // words passes along with the call, so the local vector must be emptied by TAKE_PTR even
        // if the call fails.
        if (strv_extend_strv_consume(static_cast<char ***>(data), TAKE_PTR(words), ltype != 0) < 0)
                return log_oom();
        return 1;
}

VALUE_PARSER(config_parse_dns_name) {
        CHECK_PARSER_ARGS();
        if (isempty(rvalue))
                return replace_string(data, nullptr);

        // Called for its verdict alone: with no second name and no place for a result, it just
        // checks rvalue. The name is later stored as written, not in a normalized form.
        int r = dns_name_concat(rvalue, nullptr, DnsLabelFlags(0), nullptr);
        if (r == -EINVAL) {
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "Specified invalid DNS domain name, ignoring assignment: %s", rvalue);
                return 0;
        }
        // Memory trouble says nothing about the name, so it is passed up as an error, while the
        // other failures are logged and the line is ignored.
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to check validity of DNS domain name '%s', ignoring assignment: %m", rvalue);
                return 0;
        }
        return replace_string(data, rvalue);
}

VALUE_PARSER(config_parse_hostname) {
        CHECK_PARSER_ARGS();
        if (isempty(rvalue))
                return replace_string(data, nullptr);

        if (!hostname_is_valid(rvalue, ValidHostnameFlags(0))) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Specified invalid hostname, ignoring assignment: %s",
                           rvalue);
                return 0;
        }
        // A host name has to pass both checks, its own and the DNS one. The DNS parser also does
        // the storing, so the field is untouched until both have agreed.
        return config_parse_dns_name(unit, filename, line, section, section_line, lvalue, ltype, rvalue, data,
                                     userdata);
}

VALUE_PARSER(config_parse_ifname) {
        CHECK_PARSER_ARGS();
        if (isempty(rvalue))
                return replace_string(data, nullptr);

        if (!ifname_valid_full(rvalue, IfnameValidFlags(0))) {
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "Interface name is not valid or too long, ignoring assignment: %s", rvalue);
                return 0;
        }
        return replace_string(data, rvalue);
}

VALUE_PARSER(config_parse_ifnames) {
        CHECK_PARSER_ARGS();
        if (isempty(rvalue))
                return clear_strv(data);

        OwnedStrv names;
        for (const char *p = rvalue;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags(0));
                if (r < 0)
                        return PARSE_ERROR(r);
                if (r == 0)
                        break;
                // ltype carries the validity flags here, so a table entry can accept forms that
                // the single-name parser, which passes no flags, would refuse. A bad name is
                // skipped with a warning and the remaining ones are kept.
                if (!ifname_valid_full(word.get(), static_cast<IfnameValidFlags>(ltype))) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0,
                                   "Interface name is not valid or too long, ignoring assignment: %s", word.get());
                        continue;
                }
                if (strv_consume(inout(names), TAKE_PTR(word)) < 0)
                        return log_oom();
        }
        // Reached after the whole line was split, so a quoting or syntax error above adds none of
        // its names. An accepted line extends the earlier ones.
        if (strv_extend_strv_consume(static_cast<char ***>(data), TAKE_PTR(names), true) < 0)
                return log_oom();
        return 1;
}

VALUE_PARSER(config_parse_hw_addr) {
        CHECK_PARSER_ARGS();
        HwAddr *a = static_cast<HwAddr *>(data);
        if (isempty(rvalue)) {
                // Every byte: a union initialized with {} may keep bytes beyond its first member.
                memset(a, 0, sizeof(*a));
                return 1;
        }
        // ltype goes to the address parser unchanged and is captured by the lambda, since
        // store_parsed calls back with just the text and the target.
        return STORE_PARSED(HwAddr, [ltype](const char *s, HwAddr *ret) { return parse_hw_addr_full(s, ltype, ret); });
}

VALUE_PARSER(config_parse_hw_addrs) {
        CHECK_PARSER_ARGS();
        return parse_address_set<HwAddr>(
                unit, filename, line, lvalue, rvalue, data, &hw_addr_hash_ops_free,
                "Not a valid hardware address, ignoring: %s",
                [ltype](const char *s, HwAddr *ret) { return parse_hw_addr_full(s, ltype, ret); });
}

VALUE_PARSER(config_parse_ether_addr) {
        CHECK_PARSER_ARGS();
        struct ether_addr **a = static_cast<struct ether_addr **>(data);
        if (isempty(rvalue)) {
                free(*a);
                *a = nullptr;
                return 1;
        }
        // Parsed on the stack and then copied to the heap, so neither a bad address nor failed
        // memory touches the address the field already owns.
        struct ether_addr parsed;
        if (int r = parse_ether_addr(rvalue, &parsed); r < 0)
                return PARSE_ERROR(r);
        struct ether_addr *n = static_cast<struct ether_addr *>(malloc(sizeof(*n)));
        if (!n)
                return log_oom();
        *n = parsed;
        free(*a);
        *a = n;
        return 1;
}

VALUE_PARSER(config_parse_ether_addrs) {
        CHECK_PARSER_ARGS();
        return parse_address_set<struct ether_addr>(unit, filename, line, lvalue, rvalue, data,
                                                    &ether_addr_hash_ops_free, "Not a valid MAC address, ignoring: %s",
                                                    parse_ether_addr);
}

VALUE_PARSER(config_parse_in_addr_non_null) {
        CHECK_PARSER_ARGS();
        // ltype is the address family and decides how many bytes are read and written, so another
        // value would leave the size of the target undefined.
        assert_se(IN_SET(ltype, AF_INET, AF_INET6));

        InAddrUnion *a = static_cast<InAddrUnion *>(data);
        // 4 bytes for AF_INET and 16 for AF_INET6. Clearing and copying are limited to this size,
        // so the field may be a bare in_addr or in6_addr, smaller than the union that data is cast
        // to.
        size_t size = FAMILY_ADDRESS_SIZE(ltype);
        if (isempty(rvalue)) {
                memset(a, 0, size);
                return 1;
        }
        InAddrUnion parsed;
        if (int r = in_addr_from_string(ltype, rvalue, &parsed); r < 0)
                return PARSE_ERROR(r);
        if (in_addr_is_null(ltype, &parsed)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "%s= cannot be the ANY address, ignoring: %s", lvalue,
                           rvalue);
                return 0;
        }
        memcpy(a, &parsed, size);
        return 1;
}

VALUE_PARSER(config_parse_in_addr_data) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(data);

        InAddrData *a = static_cast<InAddrData *>(data);
        // This parser does not assert rvalue, unlike those using CHECK_PARSER_ARGS. Clearing the
        // whole structure sets the family to 0, AF_UNSPEC, which marks the field as unset.
        if (isempty(rvalue)) {
                memset(a, 0, sizeof(*a));
                return 1;
        }
        InAddrData parsed;
        // An IPv4 address fills 4 bytes of the 16-byte union. Zeroing first keeps the rest defined
        // when the whole structure is copied into the field.
        memset(&parsed, 0, sizeof(parsed));
        if (int r = in_addr_from_string_auto(rvalue, &parsed.family, &parsed.address); r < 0)
                return PARSE_ERROR(r);
        *a = parsed;
        return 1;
}

VALUE_PARSER(config_parse_in_addr_prefix) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(data);

        InAddrPrefix *p = static_cast<InAddrPrefix *>(data);
        if (isempty(rvalue)) {
                memset(p, 0, sizeof(*p));
                return 1;
        }

        InAddrPrefix parsed;
        memset(&parsed, 0, sizeof(parsed));
        // A nonzero ltype asks for an explicit prefix length, so that its absence is noticed; with
        // zero the full length is taken without a warning.
        int r = in_addr_prefix_from_string_auto_full(rvalue, ltype ? PREFIXLEN_REFUSE_MISSING : PREFIXLEN_USE_FULL,
                                                     &parsed.family, &parsed.address, &parsed.prefixlen);
        if (r == -ENOANO) {
                r = in_addr_prefix_from_string_auto_full(rvalue, PREFIXLEN_USE_FULL, &parsed.family, &parsed.address,
                                                         &parsed.prefixlen);
                if (r >= 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0,
                                   "%s=%s is specified without prefix length. Assuming the prefix length is %u. "
                                   "Please specify the prefix length explicitly.",
                                   lvalue, rvalue, parsed.prefixlen);
                        *p = parsed;
                        return 1;
                }
        }
        if (r < 0)
                return PARSE_ERROR(r);
        *p = parsed;
        return 1;
}

VALUE_PARSER(config_parse_mtu) {
        CHECK_PARSER_ARGS();
        uint32_t mtu;
        // ltype is the address family, which sets the lower bound quoted in the message: 1280 for
        // AF_INET6, 68 otherwise.
        int r = parse_mtu(ltype, rvalue, &mtu);
        // A number outside the range is told apart from text that is no size at all, so the user
        // sees the permitted range. The old MTU stays.
        if (r == -ERANGE) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Maximum transfer unit (MTU) value out of range. Permitted range is %" PRIu32 "…%" PRIu32
                           ", ignoring: %s",
                           ltype == AF_INET6 ? UINT32_C(1280) : UINT32_C(68), UINT32_MAX, rvalue);
                return 0;
        }
        if (r < 0)
                return PARSE_ERROR(r);
        *static_cast<uint32_t *>(data) = mtu;
        return 1;
}

VALUE_PARSER(config_parse_vlanprotocol) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(data);

        // Stores the EtherType as a plain host-order int, so code that puts it into a packet or
        // netlink message has to convert it. -1 stands for unset, which an unsigned 16-bit field
        // could not hold.
        int *v = static_cast<int *>(data);
        if (isempty(rvalue))
                *v = -1;
        else if (streq(rvalue, "802.1ad") || streq(rvalue, "802.1AD"))
                *v = 0x88A8;
        else if (streq(rvalue, "802.1q") || streq(rvalue, "802.1Q"))
                *v = 0x8100;
        else
                return PARSE_ERROR(0);
        return 1;
}

VALUE_PARSER(config_parse_ip_protocol) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(data);

        uint8_t *v = static_cast<uint8_t *>(data);
        if (isempty(rvalue)) {
                *v = 0;
                return 1;
        }
        // ltype selects the wider mode of the lookup, whose result may exceed one byte; the range
        // test below is needed for that.
        int proto = parse_ip_protocol_full(rvalue, ltype != 0);
        if (proto < 0)
                return PARSE_ERROR(proto);
        // The field is one byte, so a larger number would be cut: 262 would turn into 6, which is
        // TCP.
        if (proto > 255) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid '%s=%s', allowed range is 0..255, ignoring.",
                           lvalue, rvalue);
                return 0;
        }
        *v = proto;
        return 1;
}

VALUE_PARSER(config_parse_rlimit) {
        assert_se(rvalue);
        assert_se(data);
        // ltype is the resource number and indexes the array behind data, so this check keeps the
        // access below within RLIMIT_NLIMITS slots.
        assert_se(ltype >= 0 && ltype < RLIMIT_NLIMITS);

        // Here data is the start of an array of pointers, one slot per resource, not the address
        // of a single field. A NULL slot means that the limit was not configured.
        struct rlimit **rl = static_cast<struct rlimit **>(data);
        struct rlimit d = {};
        int r = rlimit_parse(ltype, rvalue, &d);
        if (r == -EILSEQ) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Soft resource limit chosen higher than hard limit, ignoring: %s", rvalue);
                return 0;
        }
        if (r < 0)
                return PARSE_ERROR(r);

        // Allocated on the first assignment and reused later, so a repeated line overwrites both
        // soft and hard limit in place. The limit was parsed into a local beforehand, so bad text
        // neither allocates a slot nor changes one.
        if (!rl[ltype]) {
                rl[ltype] = static_cast<struct rlimit *>(malloc(sizeof(struct rlimit)));
                if (!rl[ltype])
                        return log_oom();
        }
        *rl[ltype] = d;
        return 1;
}

// Accepts a keyword without acting on it: the value is not looked at, data is not written, and the
// result is 0. ltype picks the message and its level; other values of ltype are ignored silently.
VALUE_PARSER(config_parse_warn_compat) {
        switch (ltype) {
        case 0:
                log_syntax(unit, LOG_DEBUG, filename, line, 0,
                           "Support for option %s= has been disabled at compile time and it is ignored", lvalue);
                break;
        case 1:
                log_syntax(unit, LOG_INFO, filename, line, 0,
                           "Support for option %s= has been removed and it is ignored", lvalue);
                break;
        case 2:
                log_syntax(unit, LOG_INFO, filename, line, 0,
                           "Support for option %s= has not yet been enabled and it is ignored", lvalue);
                break;
        default:
                break;
        }
        return 0;
}

// A helper for other parsers, not a table entry itself: the bounds and the target come as typed
// arguments. Both bounds belong to the permitted range.
int config_parse_unsigned_bounded(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                                  unsigned /*section_line*/, const char *lvalue, const char *rvalue, unsigned min,
                                  unsigned max, bool ignoring, unsigned *ret) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(rvalue);
        assert_se(ret);

        int r = safe_atou_bounded(rvalue, min, max, ret);
        if (r == -ERANGE) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid '%s=%s', allowed range is %u..%u%s.", lvalue,
                           rvalue, min, max, ignoring ? ", ignoring" : "");
                // With ignoring set the caller gets 0 and can move on; otherwise the -ERANGE
                // reaches it, and the message leaves out the word "ignoring" so that it matches
                // the result.
                return ignoring ? 0 : r;
        }
        // Text that is no number takes the general parse error, made fatal exactly when the caller
        // does not ignore bad values.
        if (r < 0)
                return log_syntax_parse_error_full(unit, filename, line, r, !ignoring, lvalue, rvalue);
        return 1;
}

// The value parsers of keyword tables: what each stores, what an empty value does, which values are
// refused with which message and level, the fatal forms and the bounds.
#include <gtest/gtest.h>

#include <errno.h>
#include <net/ethernet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calendarspec.h"
#include "conf-parser.h"
#include "death-text.h"
#include "ether-addr-util.h"
#include "in-addr-prefix-util.h"
#include "in-addr-util.h"
#include "log-listeners.h"
#include "log.h"
#include "process-util.h"
#include "set.h"
#include "socket-util.h"
#include "strv-vector.h"
#include "strv.h"
#include "temp-dir.h"
#include "time-util.h"

#include "vexmora/vx-id128.h"

namespace {

using vxtest::JournalListener;

// The message a parse of Key=rvalue in f.conf:3 logs, or nullptr for none; the priority it has.
struct Logged {
        // Null means the call must log nothing. Otherwise this is the text without its location
        // prefix, because at() puts that in front when the message is compared.
        const char *message = nullptr;
        // Compared as text with the journal's PRIORITY field, so it holds the syslog level as a
        // digit: "3" is an error, "4" a warning, "6" informational and "7" debug. A row that gives
        // only a message therefore expects a warning.
        const char *priority = "4";
};

// The prefix has to match the file name and line number that call() passes. Changing either there
// without changing it here makes the message comparisons fail.
std::string at(const char *message) {
        return std::string("f.conf:3: ") + message;
}

// Checks one Logged expectation. A null message takes the first branch, which asks for silence, so
// a default Logged is a real check and not a skipped one. Otherwise the prefixed text, the
// priority and the CONFIG_FILE field must all match.
void expect_logged(JournalListener &journal, const Logged &l) {
        if (!l.message) {
                EXPECT_TRUE(vxtest::logged(journal, nullptr));
                return;
        }
        EXPECT_TRUE(vxtest::logged(journal, at(l.message), {{"PRIORITY", l.priority}, {"CONFIG_FILE", "f.conf"}}));
}

// Calls a parser the way the file reader would, with every argument fixed except the four under
// test. The constants "f.conf", 3 and "Key" reappear in the expected messages. What ltype means
// depends on the parser: a fatal switch, a bit mask, an address family, a length or an array
// index. The rvalue may be null, which some tests use on purpose.
int call(ConfigParserCallback parse, int ltype, const char *rvalue, void *data) {
        return parse(nullptr, "f.conf", 3, "Section", 1, "Key", ltype, rvalue, data, nullptr);
}

// One assignment to a field of type T that holds `before`: the result, what the field holds afterwards and
// what was logged.
template <class T>
struct Case {
        // Rows are written as positional initializers, so the order of these members is part of
        // every table below. Reordering them would break the rows or, where types happen to
        // convert, silently change their meaning.
        ConfigParserCallback parse;
        int ltype;
        const char *rvalue;
        // Should differ from the value the parser would store, so that a refused assignment can be
        // told from an accepted one. For example, "256" for an 8-bit field starts from 3 and must
        // still find 3 afterwards.
        T before;
        // The parser's return value: 1 when the value was taken, 0 when it was refused and
        // ignored, and a negative errno when the refusal is fatal to the whole parse.
        int r;
        T after;
        // Defaults to no message, so a row that leaves it out asserts that the assignment was
        // silent.
        Logged logged = {};
};

// T has to be the exact type the parser writes to, because the field travels as a void pointer and
// the compiler can't check it. A T that is too narrow would let the parser write past the
// variable. That is why the rows are grouped by field type rather than by parser.
template <class T>
void run_cases(JournalListener &journal, const std::vector<Case<T>> &cases) {
        for (const auto &c : cases) {
                // The trace builds a std::string from rvalue, so a row can't carry a null pointer.
                // Tests of a null value use call() directly.
                SCOPED_TRACE(std::string("rvalue ") + testing::PrintToString(std::string(c.rvalue)) + " ltype " +
                             std::to_string(c.ltype));
                // Each row works on its own copy of the starting value, so rows don't depend on
                // one another or on their order.
                T v = c.before;
                EXPECT_EQ(call(c.parse, c.ltype, c.rvalue, &v), c.r);
                // Floating-point results are compared with gtest's small tolerance in units of the
                // last place. Other types must match exactly.
                if constexpr (std::is_floating_point_v<T>) {
                        EXPECT_DOUBLE_EQ(v, c.after);
                } else {
                        EXPECT_EQ(v, c.after);
                }
                expect_logged(journal, c.logged);
        }
}

// Pairs a message with warning priority. The errno text is part of the message itself, so the
// helper also serves the rows that end in "Numerical result out of range".
constexpr Logged kEinval(const char *m) {
        return {m, "4"};
}

TEST(ConfigParseValues, Numbers) {
        vxtest::with_journal([](JournalListener &journal) {
                // The scaled parsers store whole units of their own scale: "42.5%" becomes 425 in
                // thousandths and "42.57%" becomes 4257 in ten-thousandths, while a bare "42"
                // without a sign is refused. A tristate takes the empty value as -1, neither yes
                // nor no, whereas an empty plain integer is refused and leaves 7 in place. Signals
                // can be given by name or number, and 0 is out of range.
                run_cases<int>(
                        journal,
                        {
                                {config_parse_int, 0, "-42", 7, 1, -42},
                                {config_parse_int, 0, "0x10", 7, 1, 16},
                                {config_parse_int, 0, "", 7, 0, 7,
                                 kEinval("Failed to parse Key=, ignoring: Invalid argument")},
                                {config_parse_int, 0, "3000000000", 7, 0, 7,
                                 kEinval("Failed to parse Key=3000000000, ignoring: Numerical result out of range")},
                                {config_parse_percent, 0, "42%", 7, 1, 42},
                                {config_parse_percent, 0, "101%", 7, 0, 7,
                                 kEinval("Failed to parse Key=101%, ignoring: Numerical result out of range")},
                                {config_parse_permille, 0, "42.5%", 7, 1, 425},
                                {config_parse_permyriad, 0, "42.57%", 7, 1, 4257},
                                {config_parse_permyriad, 0, "42", 7, 0, 7,
                                 kEinval("Failed to parse Key=42, ignoring: Invalid argument")},
                                {config_parse_tristate, 0, "", 1, 1, -1},
                                {config_parse_tristate, 0, "yes", -1, 1, 1},
                                {config_parse_tristate, 0, "off", -1, 1, 0},
                                {config_parse_tristate, 0, "maybe", 1, 0, 1,
                                 kEinval("Failed to parse Key=maybe, ignoring: Invalid argument")},
                                {config_parse_signal, 0, "SIGTERM", 0, 1, 15},
                                {config_parse_signal, 0, "9", 0, 1, 9},
                                {config_parse_signal, 0, "0", 5, 0, 5,
                                 kEinval("Failed to parse Key=0, ignoring: Numerical result out of range")},
                                {config_parse_signal, 0, "SIGNOPE", 5, 0, 5,
                                 kEinval("Failed to parse Key=SIGNOPE, ignoring: Invalid argument")},
                        });
                // Both rows sit at the edge of the type: -2147483648 is the smallest value that
                // fits, and 2147483648 is one more than the largest.
                run_cases<int32_t>(
                        journal,
                        {
                                {config_parse_int32, 0, "-2147483648", 0, 1, INT32_MIN},
                                {config_parse_int32, 0, "2147483648", 0, 0, 0,
                                 kEinval("Failed to parse Key=2147483648, ignoring: Numerical result out of range")},
                        });
                // The accepted row needs a 64-bit long, since -9223372036854775808 is exactly
                // LONG_MIN there.
                run_cases<long>(journal, {
                                                 {config_parse_long, 0, "-9223372036854775808", 0, 1, LONG_MIN},
                                                 {config_parse_long, 0, "x", 0, 0, 0,
                                                  kEinval("Failed to parse Key=x, ignoring: Invalid argument")},
                                         });
                // The limit is that of the 8-bit field: 255 is stored, while 256 is refused rather
                // than wrapped to 0. A hexadecimal prefix is understood, so "0x10" gives 16.
                run_cases<uint8_t>(
                        journal, {
                                         {config_parse_uint8, 0, "255", 0, 1, 255},
                                         {config_parse_uint8, 0, "0x10", 0, 1, 16},
                                         {config_parse_uint8, 0, "256", 3, 0, 3,
                                          kEinval("Failed to parse Key=256, ignoring: Numerical result out of range")},
                                 });
                // For a port, 0 stands for "none" and can be reached by the empty value but not by
                // writing "0", which is refused and leaves 80 in place. The plain 16-bit parser
                // has only the limit of its type.
                run_cases<uint16_t>(
                        journal,
                        {
                                {config_parse_uint16, 0, "65535", 0, 1, 65535},
                                {config_parse_uint16, 0, "65536", 3, 0, 3,
                                 kEinval("Failed to parse Key=65536, ignoring: Numerical result out of range")},
                                {config_parse_ip_port, 0, "", 80, 1, 0},
                                {config_parse_ip_port, 0, "443", 80, 1, 443},
                                {config_parse_ip_port, 0, "0", 80, 0, 80,
                                 kEinval("Failed to parse Key=0, ignoring: Invalid argument")},
                        });
                // The base follows the prefix here, so "010" is octal and gives 8. A minus sign
                // counts as out of range, so "-1" isn't wrapped round to the largest value.
                run_cases<uint32_t>(
                        journal, {
                                         {config_parse_uint32, 0, "010", 0, 1, 8},
                                         {config_parse_uint32, 0, "4294967295", 0, 1, UINT32_MAX},
                                         {config_parse_uint32, 0, "-1", 3, 0, 3,
                                          kEinval("Failed to parse Key=-1, ignoring: Numerical result out of range")},
                                 });
                // Decimal only: a leading zero is no octal prefix, and hexadecimal is refused.
                run_cases<unsigned>(journal, {
                                                     {config_parse_unsigned, 0, "010", 0, 1, 10},
                                                     {config_parse_unsigned, 0, "4294967295", 0, 1, UINT_MAX},
                                                     {config_parse_unsigned, 0, "0x10", 3, 0, 3,
                                                      kEinval("Failed to parse Key=0x10, ignoring: Invalid argument")},
                                                     {config_parse_unsigned, 0, "", 3, 0, 3,
                                                      kEinval("Failed to parse Key=, ignoring: Invalid argument")},
                                             });
                // The suffix base depends on the parser: "1K" is 1024 with the IEC one and 1000
                // with the SI one, and "1.5M" is 1.5 times 1048576, or 1572864. The word
                // "infinity" is stored as UINT64_MAX by the variant that allows it and refused by
                // the plain one. Allowing infinity doesn't make the empty value acceptable.
                run_cases<uint64_t>(journal,
                                    {
                                            {config_parse_uint64, 0, "010", 0, 1, 8},
                                            {config_parse_uint64, 0, "18446744073709551615", 0, 1, UINT64_MAX},
                                            {config_parse_iec_uint64, 0, "1K", 0, 1, 1024},
                                            {config_parse_iec_uint64, 0, "1.5M", 0, 1, 1572864},
                                            {config_parse_si_uint64, 0, "1K", 0, 1, 1000},
                                            {config_parse_iec_uint64_infinity, 0, "infinity", 0, 1, UINT64_MAX},
                                            {config_parse_iec_uint64_infinity, 0, "2K", 0, 1, 2048},
                                            {config_parse_iec_uint64_infinity, 0, "", 5, 0, 5,
                                             kEinval("Failed to parse Key=, ignoring: Invalid argument")},
                                            {config_parse_iec_uint64, 0, "infinity", 5, 0, 5,
                                             kEinval("Failed to parse Key=infinity, ignoring: Invalid argument")},
                                    });
                // The IEC suffixes work for size_t as well, so "4K" is 4 times 1024. A negative
                // size is refused as out of range.
                run_cases<size_t>(journal,
                                  {
                                          {config_parse_iec_size, 0, "4K", 0, 1, 4096},
                                          {config_parse_iec_size, 0, "-1", 0, 0, 0,
                                           kEinval("Failed to parse Key=-1, ignoring: Numerical result out of range")},
                                  });
                // The decimal separator is a point. With a comma the whole text is refused, rather
                // than being read as 1 with the rest dropped.
                run_cases<double>(journal, {
                                                   {config_parse_double, 0, "1.5", 0, 1, 1.5},
                                                   {config_parse_double, 0, "1,5", 2, 0, 2,
                                                    kEinval("Failed to parse Key=1,5, ignoring: Invalid argument")},
                                           });
        });
}

TEST(ConfigParseValues, TimesModesAndIds) {
        vxtest::with_journal([](JournalListener &journal) {
                // A number without a unit counts as seconds, and several parts add up, so "1min
                // 3s" is 60 plus 3 seconds. The three parsers differ at the edges: the plain one
                // refuses the empty value, the second turns it into USEC_INFINITY, and the third
                // turns "0" into USEC_INFINITY while leaving small values such as "1ms" alone.
                run_cases<usec_t>(journal, {
                                                   {config_parse_sec, 0, "5", 0, 1, 5 * USEC_PER_SEC},
                                                   {config_parse_sec, 0, "1min 3s", 0, 1, 63 * USEC_PER_SEC},
                                                   {config_parse_sec, 0, "infinity", 0, 1, USEC_INFINITY},
                                                   {config_parse_sec, 0, "", 1, 0, 1,
                                                    kEinval("Failed to parse Key=, ignoring: Invalid argument")},
                                                   {config_parse_sec_def_infinity, 0, "", 1, 1, USEC_INFINITY},
                                                   {config_parse_sec_def_infinity, 0, "2s", 1, 1, 2 * USEC_PER_SEC},
                                                   {config_parse_sec_fix_0, 0, "0", 1, 1, USEC_INFINITY},
                                                   {config_parse_sec_fix_0, 0, "1ms", 1, 1, USEC_PER_MSEC},
                                           });
                // Without a unit the number is already in nanoseconds, unlike the seconds assumed
                // by config_parse_sec. "1us" is therefore 1000.
                run_cases<nsec_t>(journal, {
                                                   {config_parse_nsec, 0, "5", 0, 1, 5},
                                                   {config_parse_nsec, 0, "1us", 0, 1, 1000},
                                           });
                // Modes are read as octal with or without the leading zero, so "755" and "0755"
                // are the same. Octal 10000 is one above 07777, the largest mode with all
                // permission and special bits set, and is refused.
                run_cases<mode_t>(
                        journal,
                        {
                                {config_parse_mode, 0, "0755", 0, 1, 0755},
                                {config_parse_mode, 0, "755", 0, 1, 0755},
                                {config_parse_mode, 0, "10000", 0, 0, 0,
                                 kEinval("Failed to parse Key=10000, ignoring: Numerical result out of range")},
                        });
                // The lowest PID accepted is 1. Zero is refused, and the 7 that was there stays.
                run_cases<pid_t>(journal,
                                 {
                                         {config_parse_pid, 0, "1", 0, 1, 1},
                                         {config_parse_pid, 0, "0", 7, 0, 7,
                                          kEinval("Failed to parse Key=0, ignoring: Numerical result out of range")},
                                 });

                vx_id128_t id = {}, want = {};
                // The expected ID comes from the library's own string conversion, so the test
                // doesn't depend on how the bytes are laid out. ASSERT leaves the lambda on
                // failure, because the comparisons below would mean nothing without this value.
                ASSERT_EQ(vx_id128_from_string("0123456789abcdef0123456789abcdef", &want), 0);
                EXPECT_EQ(call(config_parse_id128, 0, "0123456789abcdef0123456789abcdef", &id), 1);
                EXPECT_TRUE(vx_id128_equal(id, want));
                expect_logged(journal, {});
                // A well-formed ID of zeros is refused with a message of its own, and the ID
                // stored earlier stays in place, as the comparison with want shows.
                EXPECT_EQ(call(config_parse_id128, 0, "00000000-0000-0000-0000-000000000000", &id), 0);
                EXPECT_TRUE(vx_id128_equal(id, want));
                expect_logged(journal, {"128-bit ID/UUID is all 0, ignoring: 00000000-0000-0000-0000-000000000000"});
                EXPECT_EQ(call(config_parse_id128, 0, "0123", &id), 0);
                expect_logged(journal, {"Failed to parse Key=0123, ignoring: Invalid argument"});
                EXPECT_EQ(call(config_parse_id128, 0, "", &id), 0);
                expect_logged(journal, {"Failed to parse Key=, ignoring: Invalid argument"});

                unsigned long p = 0;
                // An empty value is accepted and stores PERSONALITY_INVALID, which marks the
                // setting as unset. It isn't an error, so nothing is logged.
                EXPECT_EQ(call(config_parse_personality, 0, "", &p), 1);
                EXPECT_EQ(p, PERSONALITY_INVALID);
                // The name of the native personality depends on the architecture, so it is asked
                // for instead of being written into the test. Without a name there would be
                // nothing to parse, hence the ASSERT.
                const char *native = personality_to_string(PER_LINUX);
                ASSERT_TRUE(native);
                EXPECT_EQ(call(config_parse_personality, 0, native, &p), 1);
                EXPECT_EQ(p, static_cast<unsigned long>(PER_LINUX));
                expect_logged(journal, {});
                // An unknown name leaves the previous personality in place. This message ends at
                // "ignoring" with no errno text after it.
                EXPECT_EQ(call(config_parse_personality, 0, "vax", &p), 0);
                EXPECT_EQ(p, static_cast<unsigned long>(PER_LINUX));
                expect_logged(journal, {"Failed to parse Key=vax, ignoring."});
        });
}

TEST(ConfigParseValues, LogSettings) {
        vxtest::with_journal([](JournalListener &journal) {
                // Level and facility share one integer, and each parser replaces its own bits and
                // keeps the other's. "err" on LOG_DAEMON | LOG_INFO, which is 24 + 6, gives 24 + 3
                // = 27, and "local7" on LOG_DAEMON | LOG_ERR gives 184 + 3 = 187. A field of -1
                // carries no facility to keep, so "debug" on it gives plain 7.
                run_cases<int>(
                        journal,
                        {
                                {config_parse_log_level, 0, "debug", -1, 1, 7},
                                {config_parse_log_level, 0, "debug", LOG_DAEMON, 1, LOG_DAEMON | LOG_DEBUG},
                                {config_parse_log_level, 0, "err", LOG_DAEMON | LOG_INFO, 1, LOG_DAEMON | LOG_ERR},
                                {config_parse_log_level, 0, "loud", 3, 0, 3,
                                 kEinval("Failed to parse Key=loud, ignoring: Invalid argument")},
                                {config_parse_log_facility, 0, "daemon", LOG_INFO, 1, LOG_DAEMON | LOG_INFO},
                                {config_parse_log_facility, 0, "local7", LOG_DAEMON | LOG_ERR, 1, LOG_LOCAL7 | LOG_ERR},
                                {config_parse_log_facility, 0, "nowhere", 3, 0, 3,
                                 kEinval("Failed to parse Key=nowhere, ignoring: Invalid argument")},
                        });
        });
}

TEST(ConfigParseValues, BooleansAndFlags) {
        vxtest::with_journal([](JournalListener &journal) {
                bool b = false;
                EXPECT_EQ(call(config_parse_bool, 0, "yes", &b), 1);
                EXPECT_TRUE(b);
                // The variable is true at this point, so a refused value that was stored as false
                // would show up in the next check. The same holds for the fatal call below, where
                // ltype 1 turns the refusal into an error return.
                EXPECT_EQ(call(config_parse_bool, 0, "maybe", &b), 0);
                EXPECT_TRUE(b);
                expect_logged(journal, {"Failed to parse Key=maybe, ignoring: Invalid argument", "4"});
                // Fatal: an error-level message without ", ignoring".
                EXPECT_EQ(call(config_parse_bool, 1, "maybe", &b), -ENOEXEC);
                EXPECT_TRUE(b);
                expect_logged(journal, {"Failed to parse Key=maybe: Invalid argument", "3"});
                // An empty boolean is refused, in contrast to the flag parsers further down, which
                // read it as "no".
                EXPECT_EQ(call(config_parse_bool, 0, "", &b), 0);
                expect_logged(journal, {"Failed to parse Key=, ignoring: Invalid argument", "4"});
                // Not UTF-8: escaped.
                EXPECT_EQ(call(config_parse_bool, 0, "\xff", &b), 0);
                expect_logged(journal, {"Failed to parse Key=\uFFFD (escaped), ignoring: Invalid argument", "4"});

                // Here ltype is the mask to set or clear, and bits outside it are left alone.
                // Clearing 0x4 in 0x5 leaves 0x1, and setting the two-bit mask 0x6 in 0x1 gives
                // 0x7. Both parsers read the empty value as "no", so it clears the bits in the
                // plain form and sets them in the inverted one: 0x1 becomes 0x5.
                run_cases<uint32_t>(journal, {
                                                     {config_parse_uint32_flag, 0x4, "no", 0x5, 1, 0x1},
                                                     {config_parse_uint32_flag, 0x4, "", 0x5, 1, 0x1},
                                                     {config_parse_uint32_flag, 0x4, "yes", 0x1, 1, 0x5},
                                                     {config_parse_uint32_flag, 0x6, "yes", 0x1, 1, 0x7},
                                                     {config_parse_uint32_flag, 0x4, "x", 0x1, 0, 0x1,
                                                      kEinval("Failed to parse Key=x, ignoring: Invalid argument")},
                                                     {config_parse_uint32_invert_flag, 0x4, "", 0x1, 1, 0x5},
                                                     {config_parse_uint32_invert_flag, 0x4, "no", 0x1, 1, 0x5},
                                                     {config_parse_uint32_invert_flag, 0x4, "yes", 0x5, 1, 0x1},
                                             });
        });
}

// Owned text fields.
struct Text {
        // The parser receives the address of this pointer and may replace the string behind it, so
        // it has to be heap memory that free() accepts, or null.
        char *s = nullptr;
        Text() = default;
        // Duplicates the text because a string literal couldn't be released when a parser replaces
        // the field.
        explicit Text(const char *v) : s(v ? strdup(v) : nullptr) {}
        ~Text() { free(s); }
        // Keeps a null field apart from an empty string. The tables rely on this: an empty
        // assignment must leave std::nullopt, not "".
        std::optional<std::string> get() const { return s ? std::optional<std::string>(s) : std::nullopt; }
};

// The counterpart of Case for char pointer fields, which need an owner and a comparison by
// content. There is no member for the starting value, since run_text_cases() uses the same one for
// each row.
struct TextCase {
        ConfigParserCallback parse;
        int ltype;
        const char *rvalue;
        int r;
        std::optional<std::string> after; // the field held "old" before
        Logged logged = {};
};

// Each row gets its own Text holding "old", so that a refused value can be recognised by the text
// that is still there. Whatever string the parser leaves in the field is released when t goes out
// of scope at the end of the row.
void run_text_cases(JournalListener &journal, const std::vector<TextCase> &cases) {
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string("rvalue ") + testing::PrintToString(std::string(c.rvalue)));
                Text t("old");
                EXPECT_EQ(call(c.parse, c.ltype, c.rvalue, &t.s), c.r);
                EXPECT_EQ(t.get(), c.after);
                expect_logged(journal, c.logged);
        }
}

TEST(ConfigParseValues, Texts) {
        // An interface name has room for 15 characters plus the terminating NUL, so 16 is the
        // shortest length that is too long. The string is declared outside the lambda because the
        // table keeps a pointer into it.
        std::string long_ifname(16, 'x');
        vxtest::with_journal([&](JournalListener &journal) {
                // For config_parse_string, ltype selects the check: 0 takes the tab, 1 refuses it
                // but takes UTF-8, and 2 takes the tab but refuses bytes outside ASCII. Messages
                // show the refused text escaped, the tab as \t and the two bytes of é as \303\251.
                // Paths are simplified before they are stored, so "/a//b/./c/" becomes "/a/b/c",
                // and ltype 1 makes a relative path fatal. DNS names keep their case and trailing
                // dot. An underscore is refused in a hostname.
                run_text_cases(
                        journal,
                        {
                                {config_parse_string, 0, "a b\tc", 1, "a b\tc"},
                                {config_parse_string, 0, "", 1, std::nullopt},
                                {config_parse_string, 1, "a b", 1, "a b"},
                                {config_parse_string,
                                 1,
                                 "a\tb",
                                 0,
                                 "old",
                                 {"Specified string contains unsafe characters, ignoring: a\\tb"}},
                                {config_parse_string, 2, "a\tb", 1, "a\tb"},
                                {config_parse_string,
                                 2,
                                 "caf\xc3\xa9",
                                 0,
                                 "old",
                                 {"Specified string contains invalid ASCII characters, ignoring: caf\\303\\251"}},
                                {config_parse_string, 1, "caf\xc3\xa9", 1, "caf\xc3\xa9"},

                                {config_parse_path, 0, "/a//b/./c/", 1, "/a/b/c"},
                                {config_parse_path, 0, "", 1, std::nullopt},
                                {config_parse_path, 0, "a/b", 0, "old", {"Key= path is not absolute, ignoring: a/b"}},
                                {config_parse_path, 1, "a/b", -ENOEXEC, "old", {"Key= path is not absolute: a/b", "3"}},

                                {config_parse_dns_name, 0, "Example.COM.", 1, "Example.COM."},
                                {config_parse_dns_name, 0, "", 1, std::nullopt},
                                {config_parse_dns_name,
                                 0,
                                 "a..b",
                                 0,
                                 "old",
                                 {"Specified invalid DNS domain name, ignoring assignment: a..b"}},
                                {config_parse_hostname, 0, "host-1.example", 1, "host-1.example"},
                                {config_parse_hostname, 0, "", 1, std::nullopt},
                                {config_parse_hostname,
                                 0,
                                 "host_1",
                                 0,
                                 "old",
                                 {"Specified invalid hostname, ignoring assignment: host_1"}},

                                {config_parse_ifname, 0, "eth0", 1, "eth0"},
                                {config_parse_ifname, 0, "", 1, std::nullopt},
                                {config_parse_ifname,
                                 0,
                                 long_ifname.c_str(),
                                 0,
                                 "old",
                                 {"Interface name is not valid or too long, ignoring assignment: xxxxxxxxxxxxxxxx"}},

                                {config_parse_timezone, 0, "UTC", 1, "UTC"},
                                {config_parse_timezone, 0, "", 1, std::nullopt},
                        });

                // The zone check logs its own message.
                Text t("old");
                // A zone name that climbs out of the zone directory must be refused without
                // touching the field.
                EXPECT_EQ(call(config_parse_timezone, 0, "../etc/passwd", &t.s), 0);
                EXPECT_EQ(t.get(), "old");
                // Discards the message of the refused zone, whose wording isn't compared here.
                journal.drain();
        });
}

TEST(ConfigParseValues, StringVectors) {
        std::string long_ifname(16, 'x');
        vxtest::with_journal([&](JournalListener &journal) {
                // Each entry is a sequence of assignments to one list, which shows how later lines
                // add to, filter or reset earlier ones.
                const struct {
                        ConfigParserCallback parse;
                        int ltype;
                        // This vector and the results and logged vectors run in parallel and are
                        // read with the same index. They need equal lengths, because the loop
                        // takes its bound from this one alone.
                        std::vector<const char *> assignments;
                        std::vector<int> results;
                        // The list after the last assignment, not after each one. For {"a b", ""}
                        // it is empty, because the empty value throws away what came before. A
                        // value that can't be split adds nothing: after "x", the unbalanced 'a "b'
                        // leaves just "x", without the "a" that was readable. A single bad
                        // interface name, by contrast, is skipped with a message while the call
                        // still returns 1.
                        std::vector<std::string> after;
                        std::vector<Logged> logged;
                } cases[] = {
                        // Quotes removed, backslashes kept, duplicates kept.
                        {config_parse_strv, 0, {"a \"b c\" a\\x"}, {1}, {"a", "b c", "a\\x"}, {{}}},
                        {config_parse_strv, 0, {"a", "a"}, {1, 1}, {"a", "a"}, {{}, {}}},
                        // With ltype set, words held already are dropped.
                        {config_parse_strv, 1, {"a", "a \"b c\""}, {1, 1}, {"a", "b c"}, {{}, {}}},
                        {config_parse_strv, 0, {"a b", ""}, {1, 1}, {}, {{}, {}}},
                        {config_parse_strv,
                         0,
                         {"x", "a \"b"},
                         {1, 0},
                         {"x"},
                         {{}, {"Failed to parse Key=a \"b, ignoring: Invalid argument"}}},

                        {config_parse_ifnames, 0, {"eth0 eth1 eth0"}, {1}, {"eth0", "eth1"}, {{}}},
                        {config_parse_ifnames,
                         0,
                         {"eth0 xxxxxxxxxxxxxxxx"},
                         {1},
                         {"eth0"},
                         {{"Interface name is not valid or too long, ignoring assignment: xxxxxxxxxxxxxxxx"}}},
                        {config_parse_ifnames,
                         IFNAME_VALID_ALTNAME,
                         {"xxxxxxxxxxxxxxxx"},
                         {1},
                         {"xxxxxxxxxxxxxxxx"},
                         {{}}},
                        {config_parse_ifnames, 0, {"eth0", "eth0 eth2"}, {1, 1}, {"eth0", "eth2"}, {{}, {}}},
                        {config_parse_ifnames, 0, {"eth0", ""}, {1, 1}, {}, {{}, {}}},
                        {config_parse_ifnames,
                         0,
                         {"eth0", "eth1 eth2\\"},
                         {1, 0},
                         {"eth0"},
                         {{}, {"Failed to parse Key=eth1 eth2\\, ignoring: Invalid argument"}}},
                };
                for (const auto &c : cases) {
                        // Labels failures with the final assignment, so each entry needs at least
                        // one.
                        SCOPED_TRACE(c.assignments.back());
                        // Starts as null and is deliberately kept across the assignments of one
                        // entry, since accumulation is what is being tested. A new entry starts
                        // again from null.
                        char **l = nullptr;
                        for (size_t i = 0; i < c.assignments.size(); i++) {
                                EXPECT_EQ(call(c.parse, c.ltype, c.assignments[i], &l), c.results[i]);
                                expect_logged(journal, c.logged[i]);
                        }
                        // Order matters in this comparison: words are expected in the order in
                        // which they were assigned.
                        EXPECT_EQ(vxtest::strv_to_vector(l), c.after);
                        strv_free(l);
                }
        });
}

// Turns a set of addresses into text that can be compared in one step. The set keeps ownership of
// its elements, which are merely read here.
std::vector<std::string> hw_addr_strings(Set *s) {
        std::vector<std::string> v;
        for (auto *a : set_items<HwAddr *>(s)) {
                // The buffer is reused on each round, which works because emplace_back() copies
                // the formatted text into a new std::string.
                char buf[HW_ADDR_TO_STRING_MAX];
                v.emplace_back(hw_addr_to_string_full(a, HwAddrToStringFlags(0), buf));
        }
        // A hash set has no dependable iteration order, so the strings are sorted to make the
        // comparison stable.
        std::sort(v.begin(), v.end());
        return v;
}

TEST(ConfigParseValues, HardwareAddresses) {
        vxtest::with_journal([](JournalListener &journal) {
                HwAddr a = {};
                // Here ltype is the required length in bytes, and 0 sets no particular length, so
                // a six-byte address passes.
                EXPECT_EQ(call(config_parse_hw_addr, 0, "00:11:22:33:44:55", &a), 1);
                EXPECT_EQ(a.length, 6u);
                EXPECT_EQ(call(config_parse_hw_addr, 4, "00:11:22:33:44:55", &a), 0);
                expect_logged(journal, {"Failed to parse Key=00:11:22:33:44:55, ignoring: Invalid argument"});
                EXPECT_EQ(a.length, 6u);
                EXPECT_EQ(call(config_parse_hw_addr, 4, "1.2.3.4", &a), 1);
                EXPECT_EQ(a.length, 4u);
                // Emptying the value resets the address, which shows as a length of 0.
                EXPECT_EQ(call(config_parse_hw_addr, 0, "", &a), 1);
                EXPECT_EQ(a.length, 0u);

                // The parser creates the set when it first needs one, so the caller starts with a
                // null pointer.
                Set *s = nullptr;
                // A word that isn't an address costs only itself: "nope" is logged and skipped,
                // its two neighbours are added, and the call still returns 1.
                EXPECT_EQ(call(config_parse_hw_addrs, 0, "00:11:22:33:44:55 nope 00:11:22:33:44:66", &s), 1);
                expect_logged(journal, {"Not a valid hardware address, ignoring: nope"});
                // This address is in the set already. The call succeeds, and the comparison that
                // follows still finds two entries.
                EXPECT_EQ(call(config_parse_hw_addrs, 0, "00:11:22:33:44:55", &s), 1);
                EXPECT_EQ(hw_addr_strings(s), (std::vector<std::string>{"00:11:22:33:44:55", "00:11:22:33:44:66"}));
                // A splitting error keeps what was added before it.
                EXPECT_EQ(call(config_parse_hw_addrs, 0, "00:11:22:33:44:77 x\\", &s), 0);
                expect_logged(journal, {"Failed to parse Key=00:11:22:33:44:77 x\\, ignoring: Invalid argument"});
                // Two from the first assignment plus the one ending in 77, which was added before
                // the trailing backslash stopped the splitting. The string list parsers above
                // behave differently and add nothing from such a line.
                EXPECT_EQ(set_size(s), 3u);
                // The empty value drops the set and puts the pointer back to null, which also
                // means there is nothing left to free here.
                EXPECT_EQ(call(config_parse_hw_addrs, 0, "", &s), 1);
                EXPECT_EQ(s, nullptr);

                // The parser allocates the address and hands it over through this pointer. The
                // empty assignment at the end of this block releases it.
                struct ether_addr *e = nullptr;
                EXPECT_EQ(call(config_parse_ether_addr, 0, "00:11:22:33:44:55", &e), 1);
                ASSERT_TRUE(e);
                EXPECT_EQ(e->ether_addr_octet[5], 0x55);
                // Five bytes are too few for an Ethernet address. The old one must survive, which
                // the octet check after the message confirms.
                EXPECT_EQ(call(config_parse_ether_addr, 0, "00:11:22:33:44", &e), 0);
                expect_logged(journal, {"Failed to parse Key=00:11:22:33:44, ignoring: Invalid argument"});
                EXPECT_EQ(e->ether_addr_octet[5], 0x55);
                EXPECT_EQ(call(config_parse_ether_addr, 0, "", &e), 1);
                EXPECT_EQ(e, nullptr);

                EXPECT_EQ(call(config_parse_ether_addrs, 0, "00:11:22:33:44:55 1.2.3.4 00:11:22:33:44:55", &s), 1);
                expect_logged(journal, {"Not a valid MAC address, ignoring: 1.2.3.4"});
                EXPECT_EQ(set_size(s), 1u);
                EXPECT_EQ(call(config_parse_ether_addrs, 0, "", &s), 1);
                EXPECT_EQ(s, nullptr);
        });
}

TEST(ConfigParseValues, IpAddresses) {
        vxtest::with_journal([](JournalListener &journal) {
                InAddrUnion a;
                // Fills the union with a pattern, so that bytes the parser writes can be told from
                // bytes it leaves alone.
                memset(&a, 0xff, sizeof a);
                // The address family is passed as ltype and decides which notation is accepted.
                // That is why "::1" is refused below under AF_INET.
                EXPECT_EQ(call(config_parse_in_addr_non_null, AF_INET, "192.0.2.1", &a), 1);
                EXPECT_EQ(a.in.s_addr, htobe32(0xc0000201));
                // The wildcard address is valid notation, but this parser refuses it with a
                // message of its own, and the earlier address stays. The IPv6 wildcard "::" is
                // treated the same way under AF_INET6.
                EXPECT_EQ(call(config_parse_in_addr_non_null, AF_INET, "0.0.0.0", &a), 0);
                expect_logged(journal, {"Key= cannot be the ANY address, ignoring: 0.0.0.0"});
                EXPECT_EQ(a.in.s_addr, htobe32(0xc0000201));
                EXPECT_EQ(call(config_parse_in_addr_non_null, AF_INET, "::1", &a), 0);
                expect_logged(journal, {"Failed to parse Key=::1, ignoring: Invalid argument"});
                EXPECT_EQ(call(config_parse_in_addr_non_null, AF_INET6, "::", &a), 0);
                expect_logged(journal, {"Key= cannot be the ANY address, ignoring: ::"});
                // An empty IPv4 value clears 4 bytes only.
                memset(&a, 0xff, sizeof a);
                EXPECT_EQ(call(config_parse_in_addr_non_null, AF_INET, "", &a), 1);
                EXPECT_EQ(a.in.s_addr, 0u);
                // The fifth byte lies beyond the IPv4 part and still carries the fill pattern.
                EXPECT_EQ(a.bytes[4], 0xff);
                // With AF_INET6 the empty value has to clear the full 16 bytes, including those
                // the IPv4 call left at 0xff.
                EXPECT_EQ(call(config_parse_in_addr_non_null, AF_INET6, "", &a), 1);
                EXPECT_TRUE(in_addr_is_null(AF_INET6, &a));

                InAddrData d = {};
                // This parser works out the family from the text and stores it beside the address,
                // so ltype isn't needed to choose one.
                EXPECT_EQ(call(config_parse_in_addr_data, 0, "2001:db8::1", &d), 1);
                EXPECT_EQ(d.family, AF_INET6);
                EXPECT_EQ(call(config_parse_in_addr_data, 0, "bogus", &d), 0);
                expect_logged(journal, {"Failed to parse Key=bogus, ignoring: Invalid argument"});
                EXPECT_EQ(d.family, AF_INET6);
                // A null value is treated like an empty one and resets the family to AF_UNSPEC.
                // Most parsers can't be called this way: config_parse_int, for one, asserts that
                // rvalue is set.
                EXPECT_EQ(call(config_parse_in_addr_data, 0, nullptr, &d), 1);
                EXPECT_EQ(d.family, AF_UNSPEC);

                InAddrPrefix p = {};
                EXPECT_EQ(call(config_parse_in_addr_prefix, 0, "10.0.0.0/8", &p), 1);
                EXPECT_EQ(p.family, AF_INET);
                EXPECT_EQ(p.prefixlen, 8);
                // Without a length the prefix covers the whole address, 32 bits for IPv4. With
                // ltype 0 this happens silently, as the check after it confirms.
                EXPECT_EQ(call(config_parse_in_addr_prefix, 0, "10.1.2.3", &p), 1);
                EXPECT_EQ(p.prefixlen, 32);
                expect_logged(journal, {});
                // With ltype 1 the same assumption is made, 128 bits for IPv6, but a warning asks
                // for an explicit length. The value is still stored and the call returns 1.
                EXPECT_EQ(call(config_parse_in_addr_prefix, 1, "fd00::1", &p), 1);
                EXPECT_EQ(p.family, AF_INET6);
                EXPECT_EQ(p.prefixlen, 128);
                expect_logged(journal, {"Key=fd00::1 is specified without prefix length. Assuming the prefix length is "
                                        "128. Please specify the prefix length explicitly."});
                // An IPv4 prefix can't be longer than 32 bits. The 128 from the previous call
                // shows that the stored prefix wasn't changed.
                EXPECT_EQ(call(config_parse_in_addr_prefix, 1, "10.0.0.0/33", &p), 0);
                expect_logged(journal, {"Failed to parse Key=10.0.0.0/33, ignoring: Numerical result out of range"});
                EXPECT_EQ(p.prefixlen, 128);
                EXPECT_EQ(call(config_parse_in_addr_prefix, 0, "", &p), 1);
                EXPECT_EQ(p.family, AF_UNSPEC);
                EXPECT_EQ(p.prefixlen, 0);

                // The family in ltype sets the lower bound, 1280 for IPv6 and 68 for IPv4. The row
                // with "67" tests the value just below the bound, and "1K" passes for IPv4 as 1024
                // although it would be too small for IPv6. Refused values leave 9000 in place.
                run_cases<uint32_t>(
                        journal,
                        {
                                {config_parse_mtu, AF_INET6, "1280", 0, 1, 1280},
                                {config_parse_mtu, AF_INET, "1K", 0, 1, 1024},
                                {config_parse_mtu,
                                 AF_INET6,
                                 "1000",
                                 9000,
                                 0,
                                 9000,
                                 {"Maximum transfer unit (MTU) value out of range. Permitted range is 1280…4294967295, "
                                  "ignoring: 1000"}},
                                {config_parse_mtu,
                                 AF_INET,
                                 "67",
                                 9000,
                                 0,
                                 9000,
                                 {"Maximum transfer unit (MTU) value out of range. Permitted range is 68…4294967295, "
                                  "ignoring: 67"}},
                                {config_parse_mtu, AF_INET, "x", 9000, 0, 9000,
                                 kEinval("Failed to parse Key=x, ignoring: Invalid argument")},
                        });
                // Stores the EtherType of the VLAN tag, 0x88A8 for 802.1ad and 0x8100 for 802.1Q.
                // The suffix is accepted in all lower or all upper case, but this isn't a general
                // case-insensitive match: the mixed "802.1Ad" is refused. An empty value stores
                // -1, meaning no protocol chosen.
                run_cases<int>(journal, {
                                                {config_parse_vlanprotocol, 0, "802.1ad", 0, 1, 0x88A8},
                                                {config_parse_vlanprotocol, 0, "802.1AD", 0, 1, 0x88A8},
                                                {config_parse_vlanprotocol, 0, "802.1q", 0, 1, 0x8100},
                                                {config_parse_vlanprotocol, 0, "802.1Q", 0, 1, 0x8100},
                                                {config_parse_vlanprotocol, 0, "", 0, 1, -1},
                                                {config_parse_vlanprotocol,
                                                 0,
                                                 "802.1Ad",
                                                 7,
                                                 0,
                                                 7,
                                                 {"Failed to parse Key=802.1Ad, ignoring."}},
                                        });
                // Takes a protocol by name or number, so "tcp" gives 6 and "17" gives 17, and the
                // empty value resets the field to 0. The field has 8 bits, so 300 is refused with
                // the permitted range in the message, while an unknown name gets the general parse
                // error.
                run_cases<uint8_t>(journal, {
                                                    {config_parse_ip_protocol, 0, "tcp", 0, 1, 6},
                                                    {config_parse_ip_protocol, 0, "17", 0, 1, 17},
                                                    {config_parse_ip_protocol, 0, "", 9, 1, 0},
                                                    {config_parse_ip_protocol,
                                                     1,
                                                     "300",
                                                     9,
                                                     0,
                                                     9,
                                                     {"Invalid 'Key=300', allowed range is 0..255, ignoring."}},
                                                    {config_parse_ip_protocol, 0, "nope", 9, 0, 9,
                                                     kEinval("Failed to parse Key=nope, ignoring: Invalid argument")},
                                            });
                // The null value is tested apart from the table because run_cases() builds a
                // string from rvalue for its trace.
                uint8_t v = 0;
                EXPECT_EQ(call(config_parse_ip_protocol, 0, nullptr, &v), 1);
        });
}

TEST(ConfigParseValues, ResourceLimits) {
        vxtest::with_journal([](JournalListener &journal) {
                // The parser gets the whole array and uses ltype as the index into it. A null slot
                // means that the limit isn't set.
                struct rlimit *rl[RLIMIT_NLIMITS] = {};
                // The form with a colon gives the soft limit first and the hard limit second.
                EXPECT_EQ(call(config_parse_rlimit, RLIMIT_NOFILE, "1024:4096", rl), 1);
                ASSERT_TRUE(rl[RLIMIT_NOFILE]);
                EXPECT_EQ(rl[RLIMIT_NOFILE]->rlim_cur, 1024u);
                EXPECT_EQ(rl[RLIMIT_NOFILE]->rlim_max, 4096u);
                // Remembers the allocation, to show that a second assignment reuses it instead of
                // replacing it.
                struct rlimit *same = rl[RLIMIT_NOFILE];
                // A single number sets both limits, so the hard limit drops from 4096 to 512 as
                // well.
                EXPECT_EQ(call(config_parse_rlimit, RLIMIT_NOFILE, "512", rl), 1);
                EXPECT_EQ(rl[RLIMIT_NOFILE], same); // overwritten in place
                EXPECT_EQ(rl[RLIMIT_NOFILE]->rlim_cur, 512u);
                EXPECT_EQ(rl[RLIMIT_NOFILE]->rlim_max, 512u);
                // A soft limit of 8 above a hard limit of 4 is refused as a whole, so neither
                // number reaches the stored limits.
                EXPECT_EQ(call(config_parse_rlimit, RLIMIT_NOFILE, "8:4", rl), 0);
                expect_logged(journal, {"Soft resource limit chosen higher than hard limit, ignoring: 8:4"});
                EXPECT_EQ(rl[RLIMIT_NOFILE]->rlim_cur, 512u);
                // CPU time is limited in seconds and accepts time units, so "2min" is stored as
                // 120.
                EXPECT_EQ(call(config_parse_rlimit, RLIMIT_CPU, "2min", rl), 1);
                EXPECT_EQ(rl[RLIMIT_CPU]->rlim_cur, 120u);
                // A refused value for a limit that wasn't set must leave its slot null, rather
                // than leave an allocated entry with no meaningful content.
                EXPECT_EQ(call(config_parse_rlimit, RLIMIT_AS, "lots", rl), 0);
                expect_logged(journal, {"Failed to parse Key=lots, ignoring: Invalid argument"});
                EXPECT_EQ(rl[RLIMIT_AS], nullptr);
                // The array owns its entries. Slots that were never set are null, which free()
                // accepts.
                for (auto *r : rl)
                        free(r);
        });
}

TEST(ConfigParseValues, CalendarAndCompat) {
        vxtest::with_journal([](JournalListener &journal) {
                CalendarSpec *c = nullptr;
                EXPECT_EQ(call(config_parse_calendar, 0, "daily", &c), 1);
                ASSERT_TRUE(c);
                // Kept for comparing addresses. It must not be dereferenced after the next
                // assignment, which puts another object in its place.
                CalendarSpec *first = c;
                EXPECT_EQ(call(config_parse_calendar, 0, "Mon 12:00", &c), 1);
                EXPECT_NE(c, nullptr);
                EXPECT_NE(c, first);
                // A refused expression keeps the specification parsed before it, so the pointer
                // must still be set.
                EXPECT_EQ(call(config_parse_calendar, 0, "whenever", &c), 0);
                expect_logged(journal, {"Failed to parse Key=whenever, ignoring: Invalid argument"});
                EXPECT_NE(c, nullptr);
                // The empty value releases the specification and resets the pointer, so the test
                // has nothing to clean up.
                EXPECT_EQ(call(config_parse_calendar, 0, "", &c), 1);
                EXPECT_EQ(c, nullptr);

                // Passed as the field although the parser has no use for it. The check after the
                // loop shows that none of the calls wrote to it.
                int untouched = 5;
                // Here ltype selects the reason why an option has no effect. An option disabled at
                // compile time is reported at debug level, a removed or not yet enabled one at
                // info level, and the last kind is dropped without a message. The call returns 0
                // each time, so a file that still uses such an option keeps loading.
                const struct {
                        int ltype;
                        Logged logged;
                } compat[] = {
                        {0, {"Support for option Key= has been disabled at compile time and it is ignored", "7"}},
                        {1, {"Support for option Key= has been removed and it is ignored", "6"}},
                        {2, {"Support for option Key= has not yet been enabled and it is ignored", "6"}},
                        {3, {}},
                };
                for (const auto &k : compat) {
                        EXPECT_EQ(call(config_parse_warn_compat, k.ltype, "x", &untouched), 0);
                        expect_logged(journal, k.logged);
                }
                EXPECT_EQ(untouched, 5);
        });
}

TEST(ConfigParseValues, UnsignedBounded) {
        vxtest::with_journal([](JournalListener &journal) {
                const struct {
                        const char *rvalue;
                        // Chooses between the two ways to refuse a value. When true the call
                        // returns 0 and parsing goes on, and when false it returns the negative
                        // errno.
                        bool ignoring;
                        int r;
                        // A refused value must leave the 7 that the loop stores before each call.
                        unsigned after;
                        // The two kinds of refusal differ in level. Text that isn't a number is
                        // logged as an error, "3", in the fatal form, while a number outside the
                        // range stays at warning level even when the call returns -ERANGE.
                        Logged logged;
                } cases[] = {
                        {"5", false, 1, 5, {}},
                        {"10", true, 1, 10, {}},
                        {"11", true, 0, 7, {"Invalid 'Key=11', allowed range is 1..10, ignoring."}},
                        {"0", false, -ERANGE, 7, {"Invalid 'Key=0', allowed range is 1..10."}},
                        {"x", true, 0, 7, kEinval("Failed to parse Key=x, ignoring: Invalid argument")},
                        {"x", false, -EINVAL, 7, {"Failed to parse Key=x: Invalid argument", "3"}},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::string(c.rvalue) + (c.ignoring ? " ignoring" : ""));
                        unsigned v = 7;
                        // Called directly because its signature isn't that of a
                        // ConfigParserCallback: it takes the bounds and the ignoring switch in
                        // place of ltype. The file name, line and key are the same as in call(),
                        // so expect_logged() still applies. Both bounds, 1 and 10, are inclusive,
                        // as "10" is accepted and "11" isn't.
                        EXPECT_EQ(config_parse_unsigned_bounded(nullptr, "f.conf", 3, "Section", 1, "Key", c.rvalue, 1,
                                                                10, c.ignoring, &v),
                                  c.r);
                        EXPECT_EQ(v, c.after);
                        expect_logged(journal, c.logged);
                }
        });
}

// The parsers drive a real file through the keyword table, and a fatal value ends its parse.
TEST(ConfigParseValues, ThroughTheParser) {
        // The fields start with values the first file changes, so each check below proves that an
        // assignment arrived. The destructor frees the list, which the parser allocates.
        struct Settings {
                unsigned burst = 0;
                bool enabled = false;
                char **names = nullptr;
                ~Settings() { strv_free(names); }
        } s;
        // Each row names a section, a key, the parser, its ltype and the field it writes to. The
        // table stores the addresses of the fields of s, so s has to outlive its use. The empty
        // last row marks the end of the table. The 1 for Enabled makes a bad boolean fatal, which
        // the second file depends on.
        const ConfigTableItem table[] = {
                {"Service", "Burst", config_parse_unsigned, 0, &s.burst},
                {"Service", "Enabled", config_parse_bool, 1, &s.enabled},
                {"Service", "Names", config_parse_strv, 0, &s.names},
                {},
        };
        vxtest::with_journal([&](JournalListener &journal) {
                vxtest::TempDir dir("conf-parser-values");
                // Burst=010 must arrive as 10, since config_parse_unsigned reads decimal, and the
                // two Names lines must add up to one list of three words.
                std::string path = dir.file("a.conf", "[Service]\nBurst=010\nNames=a b\nNames=c\nEnabled=yes\n");
                // The section list is a sequence of strings ended by an empty one. The explicit \0
                // together with the literal's own terminator supplies that end.
                EXPECT_EQ(config_parse(nullptr, path.c_str(), nullptr, "Service\0", config_item_table_lookup, table,
                                       ConfigParseFlags(0), nullptr, nullptr),
                          1);
                EXPECT_EQ(s.burst, 10u);
                EXPECT_TRUE(s.enabled);
                EXPECT_EQ(vxtest::strv_to_vector(s.names), (std::vector<std::string>{"a", "b", "c"}));

                // The bad value comes before Burst=3, so the burst setting shows whether anything
                // after the fatal line was still applied. The same settings are used again and
                // still hold the values from the first file.
                path = dir.file("b.conf", "[Service]\nEnabled=sometimes\nBurst=3\n");
                EXPECT_EQ(config_parse(nullptr, path.c_str(), nullptr, "Service\0", config_item_table_lookup, table,
                                       ConfigParseFlags(0), nullptr, nullptr),
                          -ENOEXEC);
                EXPECT_EQ(s.burst, 10u); // the parse ended at the fatal line
                EXPECT_TRUE(vxtest::logged(journal, path + ":2: Failed to parse Enabled=sometimes: Invalid argument",
                                           {{"PRIORITY", "3"}}));
                // Clears any further entries the failed parse may have left in the journal.
                journal.drain();
        });
}

// The DeathTest suffix is a gtest convention that makes these tests run before the others.
// EXPECT_DEATH runs its statement in a child process, so an abort there doesn't end the test
// program.
TEST(ConfigParseValuesDeathTest, Preconditions) {
        uint32_t flags = 0;
        // A mask of 0 would make the assignment change no bit at all, so a table row without a
        // mask is treated as a programming error and not as bad configuration.
        EXPECT_DEATH(call(config_parse_uint32_flag, 0, "yes", &flags), vxtest::assertion_failed("ltype != 0"));
        InAddrUnion a;
        // The family comes from the keyword table and not from the user, so anything other than
        // the two IP families stops the program instead of being logged and ignored.
        EXPECT_DEATH(call(config_parse_in_addr_non_null, AF_UNIX, "1.2.3.4", &a),
                     vxtest::assertion_failed("IN_SET(ltype, AF_INET, AF_INET6)"));
        int v = 0;
        // An empty string is a value that can be refused with a message, as the number tests show,
        // but a null one breaks the contract of this parser.
        EXPECT_DEATH(call(config_parse_int, 0, nullptr, &v), vxtest::assertion_failed("rvalue"));
        EXPECT_DEATH(call(config_parse_int, 0, "1", nullptr), vxtest::assertion_failed("data"));
}

} // namespace

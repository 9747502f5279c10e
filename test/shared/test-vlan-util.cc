// VLAN identifiers and ranges, and the two configuration settings that take an id.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <type_traits>

#include "conf-parser.h"
#include "log-listeners.h"
#include "vlan-util.h"

namespace {

// Feeds text to the id parser, the range parser and the two configuration callbacks, and checks
// both the result and what happens to the output. Outputs are preset before each call, so a write
// on a failing path is noticed. The callbacks are also checked through the journal, because they
// return 0 for bad values and report them only there. The preset here is 48879, far above the
// largest id 4094, so no successful parse can yield it.
constexpr uint16_t kUntouched = 0xbeef;

// The prefix picks the base: "0x10" is 16 and "010" is octal 8. Numbers outside 0 to 4094 give
// -ERANGE, including -1 and 65536, which do not fit the output type, while text that is no number
// gives -EINVAL.
TEST(ParseVlanid, Table) {
        const struct {
                const char *text;
                int result;
                uint16_t id;
        } cases[] = {
                {"0", 0, 0},          {"4094", 0, 4094},     {"0x10", 0, 16},       {"010", 0, 8},
                {"4095", -ERANGE, 0}, {"65535", -ERANGE, 0}, {"65536", -ERANGE, 0}, {"abc", -EINVAL, 0},
                {"", -EINVAL, 0},     {"-1", -ERANGE, 0},    {"12 ", -EINVAL, 0},   {"0x", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                uint16_t id = kUntouched;
                EXPECT_EQ(parse_vlanid(c.text, &id), c.result);
                EXPECT_EQ(id, c.result == 0 ? c.id : kUntouched);
        }
}

// A single id fills both ends, so "100" becomes 100 to 100. Equal ends are fine, reversed ones are
// not. An id that is too large gives -EINVAL here, not the -ERANGE of parse_vlanid().
TEST(ParseVidRange, Table) {
        const struct {
                const char *text;
                int result;
                uint16_t lower, upper;
        } cases[] = {
                {"100", 0, 100, 100},     {"10-20", 0, 10, 20},    {"0-4094", 0, 0, 4094},    {"7-7", 0, 7, 7},
                {"20-10", -EINVAL, 0, 0}, {"4095", -EINVAL, 0, 0}, {"1-4095", -EINVAL, 0, 0}, {"-5", -EINVAL, 0, 0},
                {"5-", -EINVAL, 0, 0},    {"a-b", -EINVAL, 0, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                // Presetting both ends catches a parser that stores the good lower end of "1-4095"
                // before it refuses the upper one.
                uint16_t lower = kUntouched, upper = kUntouched;
                EXPECT_EQ(parse_vid_range(c.text, &lower, &upper), c.result);
                EXPECT_EQ(lower, c.result == 0 ? c.lower : kUntouched);
                EXPECT_EQ(upper, c.result == 0 ? c.upper : kUntouched);
        }
}

// Both are value parsers the ini-style parser can name in its tables.
static_assert(std::is_same_v<decltype(&config_parse_vlanid), ConfigParserCallback>);
static_assert(std::is_same_v<decltype(&config_parse_default_port_vlanid), ConfigParserCallback>);

TEST(ConfigParseVlanid, InvalidValuesWarnAndKeepTheStoredId) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                const std::string range = "VLAN identifier outside of valid range 0…4094, ignoring: ",
                                  parse = "Failed to parse VLAN identifier value, ignoring: ";
                const struct {
                        ConfigParserCallback parser;
                        const char *rvalue;
                        // 7 is the value preset below, so it means the old id was kept. "none" is
                        // refused by the first parser but stores 0 through the second.
                        uint16_t stored;
                        std::string message; // empty: none
                } cases[] = {
                        {config_parse_vlanid, "42", 42, ""},
                        {config_parse_vlanid, "5000", 7, range + "5000"},
                        {config_parse_vlanid, "65536", 7, range + "65536"},
                        {config_parse_vlanid, "none", 7, parse + "none"},
                        {config_parse_vlanid, "", 7, parse},
                        {config_parse_default_port_vlanid, "none", 0, ""},
                        {config_parse_default_port_vlanid, "4094", 4094, ""},
                        {config_parse_default_port_vlanid, "5000", 7, range + "5000"},
                        {config_parse_default_port_vlanid, "x", 7, parse + "x"},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.rvalue);
                        uint16_t id = 7;
                        // A bad value still returns 0. Callers therefore cannot learn of it from
                        // the result, only from the log.
                        EXPECT_EQ(c.parser("vx.netdev", "vx.netdev", 3, "VLAN", 1, "Id", 0, c.rvalue, &id, nullptr), 0);
                        EXPECT_EQ(id, c.stored);
                        // Drained in every round, so the count below covers this row alone.
                        auto records = journal.drain();
                        if (c.message.empty()) {
                                EXPECT_TRUE(records.empty());
                                continue;
                        }
                        // ASSERT, because records[0] must not be touched when nothing was logged.
                        ASSERT_EQ(records.size(), 1U);
                        EXPECT_EQ(records[0].get("MESSAGE"), "vx.netdev:3: " + c.message);
                        // 4 is the syslog level for warnings.
                        EXPECT_EQ(records[0].get("PRIORITY"), "4");
                        EXPECT_EQ(records[0].get("CONFIG_LINE"), "3");
                }
        });
}

} // namespace

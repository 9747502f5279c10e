// The service manager's own settings parsers, called as its configuration table calls them: no unit and
// no user data, what they store and what they tell the configuration log.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "alloc-util.h"
#include "cpu-set-util.h"
#include "exec-context.h"
#include "load-fragment.h"
#include "log-listeners.h"
#include "manager.h"
#include "time-util.h"

namespace {

using vxtest::JournalListener;

// Fills the slot before each call, so that a parser which stores nothing can be told from one that
// stores 0 or -1. Both halves are alike, so a 4-byte read of an unwritten slot gives 0x5a5a5a5a.
constexpr uint64_t kUntouched = 0x5a5a5a5a5a5a5a5a;

// The last three members have defaults, so a row of five values expects silence and a result of 0.
// A row with another result must spell out nullptr and "4" to reach it, as the watchdog rows do.
struct ManagerRow {
        ConfigParserCallback parser;
        const char *key;
        const char *value;
        unsigned width; // of the stored value: 4 or 8 bytes
        // For a width of 4 this must be a 32-bit value: "no" for CrashChangeVT stores -1, expected
        // as 0xffffffff. Without the cast, -1 would widen to 64 one bits and never match.
        uint64_t expected;
        const char *message = nullptr; // the configuration log's record, if any
        // Looked at only when a message is set.
        const char *priority = "4";
        int result = 0;
};

// A refused value leaves the slot alone and still returns 0, so the log is the only sign of it. An
// obsolete name is stored as its replacement: "syslog" gives the journal output and a notice at
// "5". CrashChangeVT stores 0 for "yes" and -1 for "no", yet the text "-1" is refused.
const ManagerRow kRows[] = {
        {config_parse_show_status, "ShowStatus", "yes", 4, SHOW_STATUS_YES},
        {config_parse_show_status, "ShowStatus", "false", 4, SHOW_STATUS_NO},
        {config_parse_show_status, "ShowStatus", "error", 4, SHOW_STATUS_ERROR},
        // Only the manager itself may show status temporarily.
        {config_parse_show_status, "ShowStatus", "temporary", 4, static_cast<uint32_t>(kUntouched),
         "Failed to parse show status setting, ignoring: temporary"},
        {config_parse_output_restricted, "DefaultStandardOutput", "kmsg+console", 4, EXEC_OUTPUT_KMSG_AND_CONSOLE},
        {config_parse_output_restricted, "DefaultStandardOutput", "syslog", 4, EXEC_OUTPUT_JOURNAL,
         "Standard output type syslog is obsolete, automatically updating to journal. Please update your "
         "configuration.",
         "5"},
        {config_parse_output_restricted, "DefaultStandardError", "syslog+console", 4, EXEC_OUTPUT_JOURNAL_AND_CONSOLE,
         "Standard output type syslog+console is obsolete, automatically updating to journal+console.", "5"},
        {config_parse_output_restricted, "DefaultStandardOutput", "file:/x", 4, static_cast<uint32_t>(kUntouched),
         "Failed to parse output type, ignoring: file:/x"},
        {config_parse_output_restricted, "DefaultStandardOutput", "socket", 4, static_cast<uint32_t>(kUntouched),
         "Standard output types socket, fd:, file:, append:, truncate: are not supported as defaults, ignoring: "
         "socket"},
        {config_parse_output_restricted, "DefaultStandardOutput", "fd", 4, static_cast<uint32_t>(kUntouched),
         "Standard output types socket, fd:, file:, append:, truncate: are not supported as defaults, ignoring: fd"},
        {config_parse_output_restricted, "DefaultStandardOutput", "append", 4, static_cast<uint32_t>(kUntouched),
         "Standard output types socket, fd:, file:, append:, truncate: are not supported as defaults"},
        {config_parse_crash_chvt, "CrashChangeVT", "yes", 4, 0},
        {config_parse_crash_chvt, "CrashChangeVT", "no", 4, static_cast<uint32_t>(-1)},
        {config_parse_crash_chvt, "CrashChangeVT", "5", 4, 5},
        {config_parse_crash_chvt, "CrashChangeVT", "tty5", 4, static_cast<uint32_t>(kUntouched),
         "Failed to parse CrashChangeVT= setting, ignoring: tty5"},
        {config_parse_crash_chvt, "CrashChangeVT", "-1", 4, static_cast<uint32_t>(kUntouched),
         "Failed to parse CrashChangeVT= setting, ignoring: -1"},
        // A stored span is 1, as for every time span.
        {config_parse_watchdog_sec, "RuntimeWatchdogSec", "default", 8, USEC_INFINITY, nullptr, "4", 1},
        {config_parse_watchdog_sec, "RuntimeWatchdogSec", "off", 8, 0, nullptr, "4", 1},
        {config_parse_watchdog_sec, "RuntimeWatchdogSec", "30s", 8, 30 * USEC_PER_SEC, nullptr, "4", 1},
        {config_parse_watchdog_sec, "RebootWatchdogSec", "soon", 8, kUntouched,
         "Failed to parse RebootWatchdogSec=soon"},
};

TEST(ManagerSettingsParsers, StoreOrWarnAndKeep) {
        vxtest::with_journal(
                [](JournalListener &journal) {
                        for (const ManagerRow &row : kRows) {
                                SCOPED_TRACE(std::string(row.key) + "=" + row.value);
                                // Eight bytes, enough for the widest target, and refilled for each
                                // row so that no earlier result can pass for this one.
                                uint64_t slot = kUntouched;
                                int r = row.parser(nullptr, "/etc/vexmora/system.conf", 9, "Manager", 1, row.key, 0,
                                                   row.value, &slot, nullptr);
                                // A 4-byte parser writes to the start of the slot, which on a
                                // little-endian machine is the low half that the cast keeps.
                                uint64_t got = row.width == 4 ? static_cast<uint32_t>(slot) : slot;
                                // Taken before any check or continue, so each row sees its own
                                // records only.
                                auto records = journal.drain();
                                EXPECT_EQ(r, row.result);
                                EXPECT_EQ(got, row.expected);
                                if (row.width == 4) { // nothing beyond the target is written
                                        // After "5" the slot should read 0x5a5a5a5a00000005; a
                                        // parser that wrote 8 bytes would change the upper half.
                                        EXPECT_EQ(slot >> 32, kUntouched >> 32);
                                }
                                if (!row.message) {
                                        // A record of any priority fails a silent row, notices
                                        // included.
                                        EXPECT_TRUE(records.empty()) << records.size() << " records";
                                        continue;
                                }
                                EXPECT_TRUE(vxtest::config_logged(records, "/etc/vexmora/system.conf", 9, row.message,
                                                                  row.priority));
                        }
                },
                {.private_tmp = false});
}

// A list adds to the set, a bad word leaves it as it was, and the empty value clears it.
TEST(ManagerSettingsParsers, CpuAffinityAccumulates) {
        vxtest::with_journal(
                [](JournalListener &journal) {
                        // One set for all the calls, as each step builds on the one before.
                        CPUSet set = {};
                        auto call = [&](unsigned line, const char *value) {
                                return config_parse_cpu_affinity2(nullptr, "/etc/vexmora/system.conf", line, "Manager",
                                                                  1, "CPUAffinity", 0, value, &set, nullptr);
                        };
                        auto cpus = [&] {
                                // The string is allocated for the caller; OwnedStr frees it when
                                // the lambda returns, after the copy is made. A null result
                                // becomes "(null)", which differs from the "" of an empty set.
                                OwnedStr s{cpu_set_to_range_string(&set)};
                                return std::string(s.get() ? s.get() : "(null)");
                        };
                        EXPECT_EQ(call(1, "0-1"), 0);
                        EXPECT_EQ(call(2, "3"), 0);
                        // The second call added CPU 3 instead of replacing 0-1, and the gap at 2
                        // keeps the ranges apart.
                        EXPECT_EQ(cpus(), "0-1 3");
                        (void) journal.drain();
                        // One bad word voids the whole line, but the call still returns 0. The log
                        // was drained just before, so what is found below comes from this call.
                        EXPECT_EQ(call(3, "3 bogus"), 0);
                        EXPECT_EQ(cpus(), "0-1 3");
                        EXPECT_FALSE(journal.drain().empty()); // the list's own parser said why
                        EXPECT_EQ(call(4, ""), 0);
                        EXPECT_EQ(cpus(), "");
                        // Releases the set's storage, and must come after the last use of cpus().
                        cpu_set_reset(&set);
                },
                {.private_tmp = false});
}

} // namespace

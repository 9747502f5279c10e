// Tables: the cell model, cell texts, row order, layout and JSON.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "death-text.h"
#include "files.h"
#include "format-table.h"
#include "in-addr-util.h"
#include "json-text.h"
#include "pager.h"
#include "pseudo-terminal.h"
#include "sandbox.h"
#include "strv.h"
#include "temp-dir.h"
#include "terminal-util.h"

namespace {

using vxtest::assertion_failed;
using vxtest::run_command;
using vxtest::run_in_child;

// Takes ownership of the string table_format() returns, copies it into a std::string and frees it.
// It reports failure with EXPECT because gtest's ASSERT macros return without a value and so
// compile only in void functions; after a failure the caller still gets a string to compare.
std::string format(Table *t) {
        char *s = nullptr;
        EXPECT_EQ(table_format(t, &s), 0);
        // A std::string must not be built from a null pointer, so a call that left s unset yields
        // "" here.
        std::string r = s ?: "";
        free(s);
        return r;
}

// Compares as text through the test library's json_format(). A conversion that gives no variant is
// returned as "", which no expected JSON in these tests equals, so the comparison fails as well.
std::string json_of(Table *t) {
        OwnedJsonVariant v;
        EXPECT_EQ(table_to_json(t, v.put()), 0);
        return v ? vxtest::json_format(v.get()) : "";
}

// The terminal switches are decided once per process: each case sets them in a child of its own, with
// standard output on /dev/null unless the case gives a terminal.
void in_child(const std::vector<std::pair<const char *, const char *>> &env, const std::function<void()> &fn,
              int stdout_fd = -1) {
        // Everything that alters the process, meaning environment, standard output and caches,
        // happens inside this callback, so one case cannot change what the next one sees.
        run_in_child([&] {
                // The defaults come first and the case's own pairs later, all with overwrite set
                // to 1. A case passing {"VEXMORA_COLORS", "16"} therefore replaces the "0" set
                // here, and the other defaults stay.
                setenv("VEXMORA_COLORS", "0", 1);
                setenv("VEXMORA_URLIFY", "0", 1);
                setenv("VEXMORA_UTF8", "1", 1);
                setenv("TERM", "xterm-256color", 1);
                // A COLUMNS value inherited from the shell that runs the tests could otherwise
                // take the place of the real terminal width.
                unsetenv("COLUMNS");
                for (auto &[k, v] : env)
                        setenv(k, v, 1);
                // The default of -1 stands for "no terminal". The close-on-exec flag stays with
                // this descriptor: the copy that dup2() makes on standard output does not inherit
                // it, so commands started by the child still have an output.
                int fd = stdout_fd >= 0 ? stdout_fd : open("/dev/null", O_WRONLY | O_CLOEXEC);
                // A failed ASSERT returns from this callback, so fn() does not run with the wrong
                // standard output.
                ASSERT_GE(fd, 0);
                ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
                // The reset has to come after both the environment and standard output are in
                // place and before fn(). Answers cached earlier in the process would otherwise
                // outlive the settings made above.
                reset_terminal_feature_caches();
                fn();
        });
}

// Goes from a position to the cell handle and from there to the record behind it. Row 0 is the
// header, so the first row of data is row 1. The result is the record itself and not a copy, which
// lets tests compare pointers to see whether two cells share one.
TableData *data_at(Table *t, size_t row, size_t column) {
        return table_get_data(t, table_get_cell(t, row, column));
}

TEST(TableModel, NewTablesAndCellPositions) {
        OwnedTable t{table_new("one", "two")};
        ASSERT_TRUE(t);
        EXPECT_EQ(table_get_columns(t.get()), 2u);
        // The header counts as a row, so a table without data reports one row, and the next cell
        // to be added goes into column 0.
        EXPECT_EQ(table_get_rows(t.get()), 1u);
        EXPECT_EQ(table_get_current_column(t.get()), 0u);
        // Columns 0 and 1 exist, and so does row 0 only; the position just past either end gives a
        // null handle instead of an error.
        EXPECT_EQ(table_get_cell(t.get(), 0, 2), nullptr);
        EXPECT_EQ(table_get_cell(t.get(), 1, 0), nullptr);
        EXPECT_STREQ(static_cast<const char *>(table_get_at(t.get(), 0, 1)), "two");

        // A null value makes an empty cell; filling to column 0 from a row start adds a whole row.
        ASSERT_EQ(table_add_cell(t.get(), nullptr, TABLE_UINT32, nullptr), 0);
        EXPECT_EQ(table_get_current_column(t.get()), 1u);
        // One cell is in the row and the current column is 1, so filling up to column 0 adds one
        // empty cell and completes row 1. The same call below starts at column 0 and adds two
        // cells.
        ASSERT_EQ(table_fill_empty(t.get(), 0), 0);
        EXPECT_EQ(table_get_rows(t.get()), 2u);
        ASSERT_EQ(table_fill_empty(t.get(), 0), 0);
        EXPECT_EQ(table_get_rows(t.get()), 3u);
        // Valid targets in a table of two columns are 0 and 1. Column 2 is refused with an error
        // and does not wrap around.
        EXPECT_EQ(table_fill_empty(t.get(), 2), -EINVAL);
        // The header row supplies the keys and is no element of the array: three rows counted
        // above give two objects. Empty cells stay in their object as null.
        EXPECT_EQ(json_of(t.get()), R"([{"one":null,"two":null},{"one":null,"two":null}])");

        EXPECT_EQ(table_get_rows(nullptr), 0u);
        EXPECT_EQ(table_get_columns(nullptr), 0u);

        // A vertical table also starts with one counted row, yet its text is empty, so that first
        // row is not printed.
        OwnedTable v{table_new_vertical()};
        ASSERT_TRUE(v);
        EXPECT_EQ(table_get_rows(v.get()), 1u);
        EXPECT_EQ(format(v.get()), "");
}

// Follows one record through the calls that may split it off or share it again. The checks compare
// record pointers, since equal text alone would not show whether cells share.
TEST(TableModel, EqualCellsShareOneRecordUntilEdited) {
        OwnedTable t{table_new("name")};
        // Fills rows 1 to 3 with equal cells, below the header in row 0.
        for (int i = 0; i < 3; i++)
                ASSERT_EQ(table_add_many(t.get(), TABLE_STRING, "same"), 0);
        TableData *shared = data_at(t.get(), 1, 0);
        EXPECT_EQ(data_at(t.get(), 2, 0), shared);
        EXPECT_EQ(data_at(t.get(), 3, 0), shared);

        // Setting a colour is an edit. Row 2 must move to a record of its own first, or rows 1 and
        // 3 would turn red with it.
        ASSERT_EQ(table_set_color(t.get(), table_get_cell(t.get(), 2, 0), "\033[0;31m"), 0);
        EXPECT_NE(data_at(t.get(), 2, 0), shared);
        EXPECT_EQ(data_at(t.get(), 1, 0), shared);
        EXPECT_EQ(data_at(t.get(), 3, 0), shared);
        EXPECT_STREQ(table_data_color(data_at(t.get(), 2, 0)), "\033[0;31m");
        EXPECT_EQ(table_data_color(data_at(t.get(), 1, 0)), nullptr);

        // Updating a shared cell changes that cell only; a duplicate shares the record again.
        ASSERT_EQ(table_update(t.get(), table_get_cell(t.get(), 3, 0), TABLE_STRING, "other"), 0);
        EXPECT_STREQ(static_cast<const char *>(table_get_at(t.get(), 1, 0)), "same");
        EXPECT_STREQ(static_cast<const char *>(table_get_at(t.get(), 3, 0)), "other");
        // The duplicate is appended as a new cell, which in a table of one column makes row 4. It
        // refers to the same record as row 1, not to one with equal contents.
        ASSERT_EQ(table_dup_cell(t.get(), table_get_cell(t.get(), 1, 0)), 0);
        EXPECT_EQ(data_at(t.get(), 4, 0), shared);

        // An empty colour is none; flags report whether they changed.
        TableCell *c = table_get_cell(t.get(), 2, 0);
        ASSERT_EQ(table_set_color(t.get(), c, ""), 0);
        EXPECT_EQ(table_data_color(data_at(t.get(), 2, 0)), nullptr);
        // Returns 1 when the flag was changed and 0 when it already had that value, so a caller
        // must not take a positive result for an error.
        EXPECT_EQ(table_set_underline(t.get(), c, true), 1);
        EXPECT_EQ(table_set_underline(t.get(), c, true), 0);

        // Handles are cell indexes plus one: this one lies just past the last cell.
        TableCell *beyond = reinterpret_cast<TableCell *>(uintptr_t{6});
        EXPECT_EQ(table_set_weight(t.get(), beyond, 5), -ENXIO);
        EXPECT_EQ(table_update(t.get(), beyond, TABLE_INT, nullptr), -ENXIO);
        EXPECT_EQ(table_dup_cell(t.get(), beyond), -ENXIO);
        EXPECT_EQ(table_get(t.get(), beyond), nullptr);
}

// Covers how a JSON key is chosen: a name set for the column is used as it stands, and without one
// the key is derived from the header text.
TEST(TableModel, JsonFieldNamesAndReverseFlags) {
        OwnedTable t{table_new("a", "b")};
        // The return value tells whether the name changed: 1 for a new name and 0 for the same
        // name again.
        EXPECT_EQ(table_set_json_field_name(t.get(), 1, "x"), 1);
        EXPECT_EQ(table_set_json_field_name(t.get(), 1, "x"), 0);
        // Column 5 does not exist in this table, but clearing a name that was not set changes
        // nothing and is no error.
        EXPECT_EQ(table_set_json_field_name(t.get(), 5, nullptr), 0);
        // Passing null drops the name "x", so column 1 goes back to the key "b" from its header,
        // as the JSON below shows.
        EXPECT_EQ(table_set_json_field_name(t.get(), 1, nullptr), 1);
        EXPECT_EQ(table_set_json_field_name(t.get(), 0, "unitFile"), 1);
        ASSERT_EQ(table_add_many(t.get(), TABLE_INT, 1, TABLE_INT, 2), 0);
        // "unitFile" keeps its capital letter, so names set by hand do not pass through the
        // conversion that header texts go through.
        EXPECT_EQ(json_of(t.get()), R"([{"unitFile":1,"b":2}])");

        // Both calls return 0, including the one that switches the flag on. Unlike the field name
        // setter, this one does not report a change.
        EXPECT_EQ(table_set_reverse(t.get(), 1, false), 0);
        EXPECT_EQ(table_set_reverse(t.get(), 1, true), 0);

        // In a vertical table the name belongs to the data row of the last cell.
        OwnedTable v{table_new_vertical()};
        // A vertical table yields one object and not an array, with the left cell of each row as
        // the key. "Load State" is converted to "load_state", while the name set after the "Unit"
        // cell replaces "unit" for that row only.
        ASSERT_EQ(table_add_many(v.get(), TABLE_FIELD, "Load State", TABLE_STRING, "loaded", TABLE_FIELD, "Unit",
                                 TABLE_SET_JSON_FIELD_NAME, "unitName", TABLE_STRING, "a.service"),
                  0);
        EXPECT_EQ(json_of(v.get()), R"({"load_state":"loaded","unitName":"a.service"})");
}

// EXPECT_DEATH runs its statement in a child process, so the failing calls leave the table of this
// process unchanged.
TEST(TableModelDeathTest, ProgrammingErrorsAbort) {
        OwnedTable t{table_new("a")};
        // Small integers reach a variadic function as int, so 256 arrives whole and is caught by
        // the range check. Cut down to eight bits first, it would be stored as 0.
        EXPECT_DEATH(table_add_many(t.get(), TABLE_UINT8, 256), assertion_failed("x >= 0 && x <= UINT8_MAX"));
        // A setting applies to the cell added before it in the same call. The header cell already
        // in the table does not count, so a call that starts with a setting has nothing to apply
        // it to.
        EXPECT_DEATH(table_add_many(t.get(), TABLE_SET_COLOR, "x"), assertion_failed("last"));
        EXPECT_DEATH(table_set_cell_height_max(t.get(), 0), assertion_failed("height >= 1"));
        // 100 is the largest allowed alignment, so 101 is the first value to be refused.
        EXPECT_DEATH(table_set_align_percent(t.get(), table_get_cell(t.get(), 0, 0), 101),
                     assertion_failed("percent <= 100"));
        // 255 is the upper end of the range and must be accepted. It lands in row 1 because none
        // of the aborted calls above added a cell here.
        ASSERT_EQ(table_add_many(t.get(), TABLE_UINT8, 255), 0);
        EXPECT_EQ(*static_cast<const uint8_t *>(table_get_at(t.get(), 1, 0)), 255);
}

// The whole union is zeroed first, so the bytes an IPv4 address does not use have a defined value.
InAddrUnion ipv4(const char *s) {
        InAddrUnion a = {};
        EXPECT_EQ(inet_pton(AF_INET, s, &a.in), 1) << s;
        return a;
}

InAddrUnion ipv6(const char *s) {
        InAddrUnion a = {};
        EXPECT_EQ(inet_pton(AF_INET6, s, &a.in6), 1) << s;
        return a;
}

// Each case adds one cell to a fresh table and checks its text and its JSON. The two differ on
// purpose: text is for people and may show a placeholder, while JSON keeps the raw number or null.
// A size of 1536 prints as "1.5K" (1536 / 1024) but stays 1536 in JSON, and a bit rate counts in
// steps of 1000, so 1500000000 prints as "1.5Gbps".
TEST(TableCells, TextAndJsonOfEachType) {
        const vx_id128_t id = {
                {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
        const InAddrUnion addr = ipv4("192.168.1.2"), addr6 = ipv6("fe80::1");
        // String lists are arrays ended by a null pointer. The casts only fit the literals to the
        // char * element type; the strings must not be written to.
        char *list[] = {const_cast<char *>("a"), const_cast<char *>("b"), nullptr};
        // Holds just the terminator, which is a list without entries and not a null list.
        char *none[] = {nullptr};
        const struct {
                const char *name;
                // Runs the variadic add call with the argument types that the cell type reads. An
                // argument of another width would be read wrongly, which is why the cases write
                // out UINT64_C(), uint64_t{} and unsigned{}.
                std::function<int(Table *)> add;
                // The placeholder asked for when a cell has no value to show. Some types do not
                // follow it: the timestamp cases ask for "n/a" and expect "-", whereas the size
                // and group cases do print "n/a".
                TableErsatz ersatz;
                // A null json skips the JSON check. The real-time signal needs this because
                // SIGRTMIN is only known at run time, and so is the number. Modes appear in JSON
                // with their type bits: S_IFREG | 0755 is 32768 + 493 = 33261, while the text
                // shows only 0755.
                const char *text, *json;
        } cases[] = {
                {"empty", [](Table *t) { return table_add_many(t, TABLE_EMPTY); }, TABLE_ERSATZ_UNSET, "(unset)",
                 "null"},
                {"timestamp 0", [](Table *t) { return table_add_many(t, TABLE_TIMESTAMP, UINT64_C(0)); },
                 TABLE_ERSATZ_NA, "-", "0"},
                {"timestamp infinity", [](Table *t) { return table_add_many(t, TABLE_TIMESTAMP_UTC, UINT64_MAX); },
                 TABLE_ERSATZ_NA, "-", "null"},
                {"size max", [](Table *t) { return table_add_many(t, TABLE_SIZE, UINT64_MAX); }, TABLE_ERSATZ_NA, "n/a",
                 "null"},
                {"size", [](Table *t) { return table_add_many(t, TABLE_SIZE, UINT64_C(1536)); }, TABLE_ERSATZ_DASH,
                 "1.5K", "1536"},
                {"size bytes", [](Table *t) { return table_add_many(t, TABLE_SIZE, UINT64_C(512)); }, TABLE_ERSATZ_DASH,
                 "512B", "512"},
                {"bps", [](Table *t) { return table_add_many(t, TABLE_BPS, UINT64_C(1500000000)); }, TABLE_ERSATZ_DASH,
                 "1.5Gbps", "1500000000"},
                {"uid 65535", [](Table *t) { return table_add_many(t, TABLE_UID, 65535u); }, TABLE_ERSATZ_DASH, "-",
                 "null"},
                {"uid 65534", [](Table *t) { return table_add_many(t, TABLE_UID, 65534u); }, TABLE_ERSATZ_DASH, "65534",
                 "65534"},
                {"gid invalid", [](Table *t) { return table_add_many(t, TABLE_GID, UINT32_MAX); }, TABLE_ERSATZ_NA,
                 "n/a", "null"},
                {"mode", [](Table *t) { return table_add_many(t, TABLE_MODE, unsigned{S_IFREG | 0755}); },
                 TABLE_ERSATZ_DASH, "0755", "33261"},
                {"mode unset", [](Table *t) { return table_add_many(t, TABLE_MODE, UINT32_MAX); }, TABLE_ERSATZ_DASH,
                 "-", "null"},
                {"inode type",
                 [](Table *t) { return table_add_many(t, TABLE_MODE_INODE_TYPE, unsigned{S_IFDIR | 0755}); },
                 TABLE_ERSATZ_DASH, "dir", "16877"},
                {"devnum", [](Table *t) { return table_add_many(t, TABLE_DEVNUM, uint64_t{makedev(8, 1)}); },
                 TABLE_ERSATZ_DASH, "8:1", "[8,1]"},
                {"devnum 0", [](Table *t) { return table_add_many(t, TABLE_DEVNUM, UINT64_C(0)); }, TABLE_ERSATZ_DASH,
                 "-", "null"},
                {"ipv4", [&](Table *t) { return table_add_many(t, TABLE_IN_ADDR, &addr); }, TABLE_ERSATZ_DASH,
                 "192.168.1.2", "[192,168,1,2]"},
                {"signal 0", [](Table *t) { return table_add_many(t, TABLE_SIGNAL, 0); }, TABLE_ERSATZ_DASH, "SIG0",
                 "null"},
                {"signal 9", [](Table *t) { return table_add_many(t, TABLE_SIGNAL, 9); }, TABLE_ERSATZ_DASH, "SIGKILL",
                 "9"},
                {"realtime signal", [](Table *t) { return table_add_many(t, TABLE_SIGNAL, SIGRTMIN + 3); },
                 TABLE_ERSATZ_DASH, "SIGRTMIN+3", nullptr},
                {"pid 0", [](Table *t) { return table_add_many(t, TABLE_PID, 0); }, TABLE_ERSATZ_DASH, "-", "null"},
                {"ifindex 0", [](Table *t) { return table_add_many(t, TABLE_IFINDEX, 0); }, TABLE_ERSATZ_DASH, "-",
                 "null"},
                {"boolean", [](Table *t) { return table_add_many(t, TABLE_BOOLEAN, true); }, TABLE_ERSATZ_DASH, "yes",
                 "true"},
                {"checkmark", [](Table *t) { return table_add_many(t, TABLE_BOOLEAN_CHECKMARK, false); },
                 TABLE_ERSATZ_DASH, "\u2717", "false"},
                {"int8", [](Table *t) { return table_add_many(t, TABLE_INT8, -5); }, TABLE_ERSATZ_DASH, "-5", "-5"},
                {"int64", [](Table *t) { return table_add_many(t, TABLE_INT64, INT64_MIN); }, TABLE_ERSATZ_DASH,
                 "-9223372036854775808", "-9223372036854775808"},
                {"uint64 hex", [](Table *t) { return table_add_many(t, TABLE_UINT64_HEX, UINT64_C(0xbeef)); },
                 TABLE_ERSATZ_DASH, "beef", "48879"},
                {"uint16", [](Table *t) { return table_add_many(t, TABLE_UINT16, 65535); }, TABLE_ERSATZ_DASH, "65535",
                 "65535"},
                {"percent", [](Table *t) { return table_add_many(t, TABLE_PERCENT, 50); }, TABLE_ERSATZ_DASH, "50%",
                 "50"},
                {"id128", [&](Table *t) { return table_add_many(t, TABLE_ID128, id); }, TABLE_ERSATZ_DASH,
                 "0123456789abcdef0123456789abcdef", "\"0123456789abcdef0123456789abcdef\""},
                {"uuid", [&](Table *t) { return table_add_many(t, TABLE_UUID, id); }, TABLE_ERSATZ_DASH,
                 "01234567-89ab-cdef-0123-456789abcdef", "\"01234567-89ab-cdef-0123-456789abcdef\""},
                {"field", [](Table *t) { return table_add_many(t, TABLE_FIELD, "Name"); }, TABLE_ERSATZ_DASH,
                 "Name:", "\"Name\""},
                {"upper-cased field",
                 [](Table *t) { return table_add_many(t, TABLE_FIELD, "Name", TABLE_SET_UPPERCASE, true); },
                 TABLE_ERSATZ_DASH, "NAME:", "\"Name\""},
                {"header", [](Table *t) { return table_add_many(t, TABLE_HEADER, "state"); }, TABLE_ERSATZ_DASH,
                 "STATE", "\"state\""},
                {"basename", [](Table *t) { return table_add_many(t, TABLE_PATH_BASENAME, "/usr/lib/x.service"); },
                 TABLE_ERSATZ_DASH, "x.service", "\"/usr/lib/x.service\""},
                {"basename of /", [](Table *t) { return table_add_many(t, TABLE_PATH_BASENAME, "/"); },
                 TABLE_ERSATZ_DASH, "/", "\"/\""},
                {"strv", [&](Table *t) { return table_add_many(t, TABLE_STRV, list); }, TABLE_ERSATZ_DASH, "a\nb",
                 R"(["a","b"])"},
                {"empty strv", [&](Table *t) { return table_add_many(t, TABLE_STRV, none); }, TABLE_ERSATZ_DASH, "-",
                 "[]"},
                {"timespan", [](Table *t) { return table_add_many(t, TABLE_TIMESPAN_MSEC, UINT64_C(90000000)); },
                 TABLE_ERSATZ_DASH, "1min 30s", "90000000"},
                // Plain numbers set no value aside for "unset".
                {"uint64 max", [](Table *t) { return table_add_many(t, TABLE_UINT64, UINT64_MAX); }, TABLE_ERSATZ_NA,
                 "18446744073709551615", "18446744073709551615"},
                {"uint32 max", [](Table *t) { return table_add_many(t, TABLE_UINT32, UINT32_MAX); }, TABLE_ERSATZ_NA,
                 "4294967295", "4294967295"},
                {"ipv6", [&](Table *t) { return table_add_many(t, TABLE_IN6_ADDR, &addr6); }, TABLE_ERSATZ_DASH,
                 "fe80::1", "[254,128,0,0,0,0,0,0,0,0,0,0,0,0,0,1]"},
        };
        in_child({}, [&] {
                for (const auto &c : cases) {
                        // A new table for each case puts the cell at row 1, column 0, and keeps
                        // the placeholder setting from reaching other cases.
                        OwnedTable t{table_new("value")};
                        table_set_ersatz_string(t.get(), c.ersatz);
                        ASSERT_EQ(c.add(t.get()), 0) << c.name;
                        TableData *d = data_at(t.get(), 1, 0);
                        ASSERT_TRUE(d) << c.name;
                        // SIZE_MAX sets no limit on the width, and the null argument means the
                        // caller does not ask whether lines were wrapped. The returned text is not
                        // freed here, unlike the string from table_format().
                        EXPECT_STREQ(table_data_format(t.get(), d, false, SIZE_MAX, nullptr), c.text) << c.name;
                        if (!c.json)
                                continue;
                        OwnedJsonVariant v;
                        ASSERT_EQ(table_data_to_json(d, v.put()), 0) << c.name;
                        EXPECT_EQ(vxtest::json_format(v.get()), c.json) << c.name;
                }
        });
}

TEST(TableCells, HeaderKeepsItsCaseWhenUpperCasingIsAvoided) {
        OwnedTable t{table_new("state")};
        TableData *d = data_at(t.get(), 0, 0);
        EXPECT_STREQ(table_data_format(t.get(), d, false, SIZE_MAX, nullptr), "STATE");
        EXPECT_STREQ(table_data_format(t.get(), d, true, SIZE_MAX, nullptr), "state");
        // Asking for the first form again shows that the spelling produced by the call before does
        // not stick to the cell.
        EXPECT_STREQ(table_data_format(t.get(), d, false, SIZE_MAX, nullptr), "STATE");
}

// Formats one cell at several widths in turn, so a text wrapped for an earlier width must not be
// handed out for a later one.
TEST(TableCells, WrappedListFollowsTheColumnWidth) {
        OwnedTable t{table_new("list")};
        // The list goes through variadic arguments, where no conversion takes place, so it is cast
        // to exactly the pointer type that is read back.
        ASSERT_EQ(table_add_many(t.get(), TABLE_STRV_WRAPPED, static_cast<char **>(STRV_MAKE("aa", "bbb", "c"))), 0);
        TableData *d = data_at(t.get(), 1, 0);
        bool soft = false;
        // "aa bbb" takes 2 + 1 + 3 = 6 columns and just fits. Adding " c" would need 8, so the
        // list breaks there, and the flag reports that the break came from wrapping.
        EXPECT_STREQ(table_data_format(t.get(), d, false, 6, &soft), "aa bbb\nc");
        EXPECT_TRUE(soft);
        // With 5 columns "aa bbb" is one too wide and breaks after "aa", after which "bbb c" fills
        // the second line exactly.
        EXPECT_STREQ(table_data_format(t.get(), d, false, 5, nullptr), "aa\nbbb c");
        // "bbb" is wider than 2 columns and still comes out whole: lines break between entries,
        // not inside them.
        EXPECT_STREQ(table_data_format(t.get(), d, false, 2, nullptr), "aa\nbbb\nc");
}

TEST(TableJson, FieldNames) {
        // Words are converted one by one. A word of several capitals such as "UUID" is kept,
        // others are put in lower case, and a single capital like "A" counts as an ordinary word.
        // Blanks, dashes and bytes outside ASCII each become "_", so the two-byte letter in
        // "x\xc3\xa4y" leaves two underscores.
        const struct {
                const char *in, *out;
        } cases[] = {
                {"Load State", "load_state"},
                {"ID", "ID"},
                {"UUID Type", "UUID_type"},
                {"A", "a"},
                {"Since-Boot", "since_boot"},
                {"x\xc3\xa4y", "x__y"},
                {"", ""},
        };
        for (const auto &c : cases) {
                // The converted name is a new string that the caller has to free. The check below
                // is an EXPECT, so the free is reached even when the comparison fails.
                char *s = table_mangle_to_json_field_name(c.in);
                EXPECT_STREQ(s, c.out) << c.in;
                free(s);
        }
}

// Lets a separate JSON reader parse the output, which checks the syntax as well as the values and
// keys.
TEST(TableJson, JqReadsTablesBack) {
        vxtest::TempDir dir{"format-table"};
        const InAddrUnion addr = ipv4("10.0.0.1");
        OwnedTable t{table_new("Load State", "UUID Type", "ID", "Address", "Since", "Size")};
        // The last two cells show how special values differ: a timestamp of 0 is written as 0,
        // while a size of UINT64_MAX is written as null.
        ASSERT_EQ(table_add_many(t.get(), TABLE_STRING, "loaded", TABLE_STRING, "gpt", TABLE_UINT64, UINT64_C(7),
                                 TABLE_IN_ADDR, &addr, TABLE_TIMESTAMP, UINT64_C(0), TABLE_SIZE, UINT64_MAX),
                  0);
        ASSERT_EQ(table_add_many(t.get(), TABLE_STRING, "not-found", TABLE_EMPTY, TABLE_UINT64, UINT64_C(8),
                                 TABLE_EMPTY, TABLE_TIMESTAMP, UINT64_C(1), TABLE_SIZE, UINT64_C(1024)),
                  0);

        std::string path = dir / "t.json";
        FILE *f = fopen(path.c_str(), "we");
        ASSERT_TRUE(f);
        EXPECT_EQ(table_print_json(t.get(), f, VX_JSON_FORMAT_PRETTY), 0);
        // The file must be closed before jq reads it, since part of the output may still sit in
        // the stream's buffer.
        fclose(f);
        // The filter looks fields up by key, so a wrongly converted header such as "uuid_type"
        // would fail here. Option -c puts the result on one line and removes the line breaks of
        // the pretty format.
        EXPECT_EQ(run_command("jq -c '[.[] | [.load_state, .UUID_type, .ID, .address, .since, .size]]' " + path),
                  "[[\"loaded\",\"gpt\",7,[10,0,0,1],0,null],[\"not-found\",null,8,null,1,1024]]\n");

        OwnedTable v{table_new_vertical()};
        // "Main PID" is added as a plain string, not as a field, and still serves as a key: in a
        // vertical table the position of the cell decides. "PID" keeps its capitals, which gives
        // "main_PID".
        ASSERT_EQ(table_add_many(v.get(), TABLE_FIELD, "Unit File", TABLE_STRING, "a.service", TABLE_STRING, "Main PID",
                                 TABLE_PID, 42),
                  0);
        path = dir / "v.json";
        f = fopen(path.c_str(), "we");
        ASSERT_TRUE(f);
        EXPECT_EQ(table_print_json(v.get(), f, VX_JSON_FORMAT_NEWLINE), 0);
        fclose(f);
        EXPECT_EQ(run_command("jq -c . " + path), "{\"unit_file\":\"a.service\",\"main_PID\":42}\n");
}

TEST(TableJson, OffPrintsText) {
        in_child({}, [] {
                OwnedTable t{table_new("a")};
                ASSERT_EQ(table_add_many(t.get(), TABLE_STRING, "x"), 0);
                char *buf = nullptr;
                size_t size = 0;
                FILE *f = open_memstream(&buf, &size);
                ASSERT_TRUE(f);
                EXPECT_EQ(table_print_json(t.get(), f, VX_JSON_FORMAT_OFF), 0);
                // open_memstream() guarantees buf and size only after a flush or close, so the
                // stream is closed before buf is read. The buffer then belongs to the test and is
                // freed below.
                fclose(f);
                EXPECT_STREQ(buf, "A\nx\n");
                free(buf);
        });
}

// Rows of a table sorted by its keys, as text (first column only) and as the JSON array's order.
struct SortCase {
        const char *name;
        std::function<void(Table *)> fill;
        // Columns to sort by, most important first.
        std::vector<size_t> keys;
        // Columns whose order is turned round, given as column numbers and not as positions in
        // keys.
        std::vector<size_t> reversed;
        // The expected first column, with the upper-cased header "NAME" on top.
        std::string text;
};

TEST(TableSort, TypedReversedAndMixedKeys) {
        const InAddrUnion a1 = ipv4("10.0.0.2"), a2 = ipv4("9.0.0.1"), a3 = ipv4("10.0.0.1"), a4 = ipv4("192.168.0.1");
        const SortCase cases[] = {
                {"numbers",
                 [](Table *t) {
                         // As numbers the order is 9, 10, 100, which gives a, b, c. Compared as
                         // text, 9 would come last.
                         ASSERT_EQ(table_add_many(t, TABLE_STRING, "b", TABLE_UINT64, UINT64_C(10), TABLE_STRING, "a",
                                                  TABLE_UINT64, UINT64_C(9), TABLE_STRING, "c", TABLE_UINT64,
                                                  UINT64_C(100)),
                                   0);
                 },
                 {1},
                 {},
                 "NAME\na\nb\nc\n"},
                {"descending, header first",
                 [](Table *t) {
                         // Reversed, the values run 5, -1, -2. The header is not part of the sort
                         // and stays first.
                         ASSERT_EQ(table_add_many(t, TABLE_STRING, "b", TABLE_INT, -1, TABLE_STRING, "a", TABLE_INT, -2,
                                                  TABLE_STRING, "c", TABLE_INT, 5),
                                   0);
                 },
                 {1},
                 {1},
                 "NAME\nc\nb\na\n"},
                {"second key breaks ties",
                 [](Table *t) {
                         // false sorts before true, so c leads. b and a tie on column 1 and are
                         // settled by column 0, which is reversed and puts b before a.
                         ASSERT_EQ(table_add_many(t, TABLE_STRING, "b", TABLE_BOOLEAN, true, TABLE_STRING, "c",
                                                  TABLE_BOOLEAN, false, TABLE_STRING, "a", TABLE_BOOLEAN, true),
                                   0);
                 },
                 {1, 0},
                 {0},
                 "NAME\nc\nb\na\n"},
                {"addresses in network order",
                 [&](Table *t) {
                         ASSERT_EQ(table_add_many(t, TABLE_STRING, "10.0.0.2", TABLE_IN_ADDR, &a1, TABLE_STRING,
                                                  "9.0.0.1", TABLE_IN_ADDR, &a2, TABLE_STRING, "10.0.0.1",
                                                  TABLE_IN_ADDR, &a3, TABLE_STRING, "192.168.0.1", TABLE_IN_ADDR, &a4),
                                   0);
                 },
                 {1},
                 {},
                 "NAME\n9.0.0.1\n10.0.0.1\n10.0.0.2\n192.168.0.1\n"},
                {"mixed types keep insertion order",
                 [](Table *t) {
                         // A number and a string have no common order, so such a pair falls back
                         // to the order of insertion.
                         ASSERT_EQ(table_add_many(t, TABLE_STRING, "first", TABLE_UINT64, UINT64_C(10), TABLE_STRING,
                                                  "second", TABLE_STRING, "0"),
                                   0);
                 },
                 {1},
                 {},
                 "NAME\nfirst\nsecond\n"},
                {"mixed types reversed",
                 [](Table *t) {
                         // Reversing also turns that fallback round, so the row added last comes
                         // first.
                         ASSERT_EQ(table_add_many(t, TABLE_STRING, "first", TABLE_UINT64, UINT64_C(10), TABLE_STRING,
                                                  "second", TABLE_STRING, "0"),
                                   0);
                 },
                 {1},
                 {1},
                 "NAME\nsecond\nfirst\n"},
                {"paths by component",
                 [](Table *t) {
                         // By plain bytes "/a-b" would come first, because "-" is 0x2d and "/" is
                         // 0x2f. By component "a" is compared with "a-b", and the shorter one
                         // wins.
                         ASSERT_EQ(table_add_many(t, TABLE_STRING, "a-b", TABLE_PATH, "/a-b", TABLE_STRING, "a/b",
                                                  TABLE_PATH, "/a/b"),
                                   0);
                 },
                 {1},
                 {},
                 "NAME\na/b\na-b\n"},
        };
        in_child({}, [&] {
                for (const auto &c : cases) {
                        OwnedTable t{table_new("name", "key")};
                        c.fill(t.get());
                        // Each call adds a further key behind those already set, so keys {1, 0}
                        // sorts by column 1 and uses column 0 for ties.
                        for (size_t k : c.keys)
                                ASSERT_EQ(table_set_sort(t.get(), k), 0);
                        for (size_t k : c.reversed)
                                ASSERT_EQ(table_set_reverse(t.get(), k, true), 0);
                        // Leaves the key column out of the text, so only the order of the names is
                        // compared.
                        ASSERT_EQ(table_set_display(t.get(), size_t{0}), 0);
                        EXPECT_EQ(format(t.get()), c.text) << c.name;

                        // The JSON array lists the rows in the same order.
                        OwnedJsonVariant v;
                        ASSERT_EQ(table_to_json(t.get(), v.put()), 0);
                        // Begins with the header line, which the JSON array does not have, so that
                        // both forms can be checked against the same c.text.
                        std::string names = "NAME\n";
                        // The lookup gives null past the last element, and that ends the loop.
                        for (size_t i = 0; vx_json_variant_by_index(v.get(), i); i++)
                                names += vx_json_variant_string(
                                                 vx_json_variant_by_key(vx_json_variant_by_index(v.get(), i), "name")) +
                                         std::string("\n");
                        EXPECT_EQ(names, c.text) << c.name;
                }
        });
}

// Rows b, c, a with the values given for each, in that order.
template <class V>
std::function<void(Table *)> three_rows(TableDataType type, V b, V c, V a) {
        // Captures by value because the function runs after three_rows() has returned. For pointer
        // arguments only the pointer is copied, so the addresses and lists they point to must live
        // until the case has run.
        return [=](Table *t) {
                // The rows go in as b, c, a, while most cases expect a, b, c. Neither a sort that
                // does nothing nor one that just reverses the rows can pass those.
                ASSERT_EQ(table_add_many(t, TABLE_STRING, "b", type, b, TABLE_STRING, "c", type, c, TABLE_STRING, "a",
                                         type, a),
                          0);
        };
}

TEST(TableSort, EachKindOfValueOrdersByWhatItHolds) {
        // By bytes ::1 comes before ::2, and both come before 2001::, whose first byte is already
        // larger.
        const InAddrUnion six[] = {ipv6("::2"), ipv6("2001::"), ipv6("::1")};
        // Bytes not listed are zero, so the third value, 01 00, sorts before the first, 01 02, and
        // the second, 02, comes last.
        const vx_id128_t ids[] = {{{0x01, 0x02}}, {{0x02}}, {{0x01}}};
        // Lists compare entry by entry and a list that ends first goes first: [x] before [x, y]
        // before [y].
        char *xy[] = {const_cast<char *>("x"), const_cast<char *>("y"), nullptr};
        char *y[] = {const_cast<char *>("y"), nullptr};
        char *x[] = {const_cast<char *>("x"), nullptr};
        const struct {
                const char *name;
                std::function<void(Table *)> fill;
                // The limits in the cases tell signed from unsigned comparison: -3 as an unsigned
                // byte would be 253 and go last. UINT64_MAX sorts as the largest size, although a
                // cell holding it prints as a placeholder. Check marks are not ordered by value,
                // so their rows stay as inserted.
                const char *text;
        } cases[] = {
                {"int8 is signed", three_rows(TABLE_INT8, 0, 5, -3), "NAME\na\nb\nc\n"},
                {"int16 is signed", three_rows(TABLE_INT16, 0, 300, -300), "NAME\na\nb\nc\n"},
                {"pid is signed", three_rows(TABLE_PID, 1, 7, -1), "NAME\na\nb\nc\n"},
                {"int64 is signed", three_rows(TABLE_INT64, int64_t{0}, INT64_MAX, INT64_MIN), "NAME\na\nb\nc\n"},
                {"uint8 is unsigned", three_rows(TABLE_UINT8, 1, 255, 0), "NAME\na\nb\nc\n"},
                {"uint16 is unsigned", three_rows(TABLE_UINT16, 1, 65535, 0), "NAME\na\nb\nc\n"},
                {"uid is unsigned", three_rows(TABLE_UID, 1u, UINT32_MAX, 0u), "NAME\na\nb\nc\n"},
                {"size is unsigned", three_rows(TABLE_SIZE, UINT64_C(1), UINT64_MAX, UINT64_C(0)), "NAME\na\nb\nc\n"},
                // Major first, though dev_t holds (1,300) as a larger number than (2,0).
                {"device numbers",
                 three_rows(TABLE_DEVNUM, uint64_t{makedev(1, 300)}, uint64_t{makedev(2, 0)}, uint64_t{makedev(1, 2)}),
                 "NAME\na\nb\nc\n"},
                {"ipv6 bytes", three_rows(TABLE_IN6_ADDR, &six[0], &six[1], &six[2]), "NAME\na\nb\nc\n"},
                {"uuid bytes", three_rows(TABLE_UUID, ids[0], ids[1], ids[2]), "NAME\na\nb\nc\n"},
                {"lists", three_rows(TABLE_STRV, xy, y, x), "NAME\na\nb\nc\n"},
                {"check marks keep their rows", three_rows(TABLE_BOOLEAN_CHECKMARK, true, false, true),
                 "NAME\nb\nc\na\n"},
        };
        in_child({}, [&] {
                for (const auto &c : cases) {
                        OwnedTable t{table_new("name", "key")};
                        c.fill(t.get());
                        ASSERT_EQ(table_set_sort(t.get(), size_t{1}), 0);
                        ASSERT_EQ(table_set_display(t.get(), size_t{0}), 0);
                        EXPECT_EQ(format(t.get()), c.text) << c.name;
                }
        });
}

TEST(TableSort, InconsistentKeysStillGiveEveryRowOnce) {
        // Empty cells among timestamps compare by position, the timestamps by value: no total order.
        OwnedTable t{table_new("n", "when")};
        const size_t n = 300;
        for (size_t i = 0; i < n; i++) {
                // The row's own number is its name, so every row can be recognised after sorting.
                ASSERT_EQ(table_add_cell_stringf(t.get(), nullptr, "%zu", i), 0);
                // Rows 1, 4, 7 and so on are empty; the others get times between 1 and 1000.
                // Cycles follow: row 0 holds 701, row 1 is empty and row 5 holds 106, so 0 comes
                // before 1 and 1 before 5 by position, but 5 comes before 0 by time.
                if (i % 3 == 1)
                        ASSERT_EQ(table_add_many(t.get(), TABLE_EMPTY), 0);
                else
                        ASSERT_EQ(table_add_many(t.get(), TABLE_TIMESTAMP, uint64_t{(n - i) * 7919 % 1000 + 1}), 0);
        }
        ASSERT_EQ(table_set_sort(t.get(), size_t{1}), 0);
        OwnedJsonVariant v;
        ASSERT_EQ(table_to_json(t.get(), v.put()), 0);
        std::vector<bool> seen(n);
        size_t count = 0;
        for (size_t i = 0; vx_json_variant_by_index(v.get(), i); i++, count++) {
                size_t k = std::stoul(
                        vx_json_variant_string(vx_json_variant_by_key(vx_json_variant_by_index(v.get(), i), "n")));
                // The range check has to end the test on failure, because k is used as an index
                // right below.
                ASSERT_LT(k, n);
                EXPECT_FALSE(seen[k]) << k;
                seen[k] = true;
        }
        // No number was seen twice and each is below n, so a count of n means that no row was
        // lost. The order itself is not checked, as no order satisfies every comparison.
        EXPECT_EQ(count, n);
}

// Tables laid out at a given width, colours off, output not a terminal.
struct LayoutCase {
        const char *name;
        // Returns a new table that the caller owns; the test loop hands it to an OwnedTable.
        std::function<Table *()> make;
        std::string text;
};

// Builds a single row without a header. The width is passed on as it is: 0 asks for the natural
// width and SIZE_MAX for the automatic one. Some callers pass text from temporary strings that are
// gone by the time the table is formatted, so the cells must not depend on them.
Table *two_cells(const char *a, const char *b, size_t width) {
        Table *t = table_new_raw(2);
        EXPECT_EQ(table_add_many(t, TABLE_STRING, a, TABLE_STRING, b), 0);
        table_set_width(t, width);
        return t;
}

TEST(TableLayout, Widths) {
        // A width covers the cells and the single blank between neighbouring columns. In the first
        // case that is 10 + 1 + 10 = 21, where the second cell shows nine letters and spends its
        // tenth column on the ellipsis.
        const LayoutCase cases[] = {
                // Minimum 3, 18 to share: the first column fits into 1 + 9 and frees the rest of its share,
                // which the second column's 1 + 9 cannot use either.
                {"shrink with restart", [] { return two_cells("xxxxxxxxxx", std::string(30, 'y').c_str(), 21); },
                 "xxxxxxxxxx yyyyyyyyy\u2026\n"},
                {"natural width", [] { return two_cells("xxxxxxxxxx", std::string(30, 'y').c_str(), 0); },
                 "xxxxxxxxxx " + std::string(30, 'y') + "\n"},
                // Capped at 5, the first column passes its unused share on.
                {"capped column",
                 [] {
                         Table *t = table_new_raw(2);
                         // Alignment at 100 percent pushes the text to the right edge, which makes
                         // the column widths visible. The second column gets 20 - 1 - 5 = 14
                         // columns, so 12 blanks of padding follow the separating one.
                         EXPECT_EQ(table_add_many(t, TABLE_STRING, "ab", TABLE_SET_MAXIMUM_WIDTH, size_t{5},
                                                  TABLE_SET_ALIGN_PERCENT, 100u, TABLE_STRING, "cd",
                                                  TABLE_SET_ALIGN_PERCENT, 100u),
                                   0);
                         table_set_width(t, 20);
                         return t;
                 },
                 "   ab" + std::string(13, ' ') + "cd\n"},
                // 10 spare columns over three equal weights: 3, 3 and the remaining 4.
                {"weight remainders",
                 [] {
                         Table *t = table_new_raw(3);
                         // SIZE_MAX and UINT_MAX leave the width limits, the weight and the last
                         // setting at their defaults; only the alignment of 100 percent is given.
                         // The columns end up 4, 4 and 5 wide.
                         for (const char *s : {"a", "b", "c"})
                                 EXPECT_EQ(table_add_cell_full(t, nullptr, TABLE_STRING, s, SIZE_MAX, SIZE_MAX,
                                                               UINT_MAX, 100, UINT_MAX),
                                           0);
                         table_set_width(t, 15);
                         return t;
                 },
                 "   a    b     c\n"},
                {"unequal weights",
                 [] {
                         Table *t = table_new_raw(2);
                         // Of 11 columns, 3 go to the minimum and 8 are spare. Weight 300 against
                         // the default 100 shares them 6 to 2, which makes the columns 7 and 3
                         // wide.
                         EXPECT_EQ(table_add_many(t, TABLE_STRING, "a", TABLE_SET_WEIGHT, 300u, TABLE_SET_ALIGN_PERCENT,
                                                  100u, TABLE_STRING, "b", TABLE_SET_ALIGN_PERCENT, 100u),
                                   0);
                         table_set_width(t, 11);
                         return t;
                 },
                 "      a   b\n"},
                {"cell height",
                 [] {
                         Table *t = table_new_raw(2);
                         EXPECT_EQ(table_add_many(t, TABLE_STRING, "x", TABLE_STRV,
                                                  static_cast<char **>(STRV_MAKE("one", "two", "three"))),
                                   0);
                         // The list has three lines and two may be shown, so the last visible line
                         // ends in an ellipsis to mark the cut. The neighbouring cell is filled
                         // with blanks on the second line.
                         table_set_cell_height_max(t, 2);
                         return t;
                 },
                 "x one\n  two\u2026\n"},
                {"plain last column has no trailing blanks",
                 [] {
                         Table *t = table_new("k", "v");
                         // The first column is padded to the width of "yy", while cells in the
                         // last column end with their text.
                         EXPECT_EQ(table_add_many(t, TABLE_STRING, "x", TABLE_STRING, "a", TABLE_STRING, "yy",
                                                  TABLE_STRING, "bbb"),
                                   0);
                         return t;
                 },
                 "K  V\nx  a\nyy bbb\n"},
                {"hidden and repeated columns",
                 [] {
                         Table *t = table_new("a", "b", "c");
                         EXPECT_EQ(table_add_many(t, TABLE_INT, 1, TABLE_INT, 2, TABLE_INT, 3), 0);
                         EXPECT_EQ(table_hide_column_from_display(t, size_t{1}), 0);
                         // After column 1 was hidden, columns 0 and 2 are on display. This call
                         // appends to that list instead of replacing it, so column 0 is printed
                         // twice.
                         EXPECT_EQ(table_set_display(t, size_t{0}), 0);
                         return t;
                 },
                 "A C A\n1 3 1\n"},
                {"header hidden, one row",
                 [] {
                         Table *t = table_new("a");
                         table_set_header(t, false);
                         return t;
                 },
                 ""},
                {"invalid UTF-8 is refused", [] { return two_cells("a\xff", "b", 0); }, "<error>"},
        };
        in_child({}, [&] {
                for (const auto &c : cases) {
                        OwnedTable t{c.make()};
                        char *s = nullptr;
                        int r = table_format(t.get(), &s);
                        // s is read only after a successful call. After an error it may still be
                        // null, which free() accepts.
                        std::string text = r < 0 ? "<error>" : s;
                        free(s);
                        EXPECT_EQ(text, c.text) << c.name;
                }
        });
}

TEST(TableLayout, AutomaticWidthFollowsTheTerminal) {
        vxtest::Pty pty;
        struct winsize ws = {};
        ws.ws_row = 24;
        ws.ws_col = 40;
        // The size belongs to the terminal, so setting it here in the parent also holds for the
        // child, which gets the slave side as its standard output.
        ASSERT_EQ(ioctl(pty.slave.get(), TIOCSWINSZ, &ws), 0);
        // With the separator the cells ask for 20 + 1 + 39 = 60 columns, more than the 40 the
        // terminal has.
        std::string a(20, 'a'), b(39, 'b');
        in_child(
                {},
                [&] {
                        OwnedTable t{two_cells(a.c_str(), b.c_str(), SIZE_MAX)};
                        // 40 columns less the minimum of 3 leave 37 to share, 18 and 19. The
                        // columns become 19 and 20 wide, each with its last place taken by the
                        // ellipsis.
                        EXPECT_EQ(format(t.get()),
                                  std::string(18, 'a') + "\u2026 " + std::string(19, 'b') + "\u2026\n");
                        // Width 0 asks for the natural width, and the terminal's 40 columns no
                        // longer limit the line.
                        table_set_width(t.get(), 0);
                        EXPECT_EQ(format(t.get()), a + " " + b + "\n");
                },
                pty.slave.get());
        // Not a terminal: every column gets what it asks for.
        in_child({}, [&] {
                OwnedTable t{two_cells(a.c_str(), b.c_str(), SIZE_MAX)};
                EXPECT_EQ(format(t.get()), a + " " + b + "\n");
        });
}

TEST(TableLayout, WrappedListsAreMeasuredAgainAtTheirWidth) {
        in_child({}, [] {
                OwnedTable t{table_new_raw(2)};
                ASSERT_EQ(table_add_many(t.get(), TABLE_STRING, std::string(12, 'k').c_str(), TABLE_STRV_WRAPPED,
                                         static_cast<char **>(STRV_MAKE("alpha", "beta", "gamma", "delta"))),
                          0);
                // The first column keeps its 12 columns and the list gets 24 - 1 - 12 = 11. "alpha
                // beta gamma" would need 16 and breaks, while "gamma delta" fits exactly. The
                // row's height depends on this width, so it cannot be settled before the columns
                // are.
                table_set_width(t.get(), 24);
                EXPECT_EQ(format(t.get()),
                          std::string(12, 'k') + " alpha beta\n" + std::string(12, ' ') + " gamma delta\n");
        });
}

TEST(TableLayout, ColoursUnderlinesAndLinks) {
        in_child({{"VEXMORA_COLORS", "16"}}, [] {
                OwnedTable t{table_new("a", "b")};
                ASSERT_EQ(table_add_many(t.get(), TABLE_STRING, "x", TABLE_EMPTY), 0);
                // The gap colour applies to the blank to the right of this cell, not to its text.
                ASSERT_EQ(table_add_many(t.get(), TABLE_STRING, "y", TABLE_SET_RGAP_COLOR, "\033[0;31m", TABLE_FIELD,
                                         "f"),
                          0);
                // "f:" makes the second column two wide. Unlike a plain last column, the
                // underlined "B" and the coloured empty cell are padded to that width, so the line
                // and the colour reach the edge.
                EXPECT_EQ(format(t.get()), "\033[4mA\033[0m\033[4m \033[0m\033[4mB \033[0m\n"
                                           "x \033[0;90m  \033[0m\n"
                                           "y\033[0;31m \033[0m\033[0;94mf:\033[0m\n");
        });
        // Only the text between the paddings is linked.
        in_child({{"VEXMORA_URLIFY", "1"}}, [] {
                OwnedTable t{table_new_raw(2)};
                // "abcd" makes the first column four wide, so the right-aligned "ab" has two
                // blanks in front of it, and the link must start after them.
                ASSERT_EQ(table_add_many(t.get(), TABLE_STRING, "ab", TABLE_SET_URL, "https://example.org/",
                                         TABLE_SET_ALIGN_PERCENT, 100u, TABLE_STRING, "1", TABLE_STRING, "abcd",
                                         TABLE_STRING, "2"),
                          0);
                EXPECT_EQ(format(t.get()), "  \033]8;;https://example.org/\033\\ab\033]8;;\033\\ 1\nabcd 2\n");
        });
}

TEST(TableLayout, MiddleOfThreeSharedCellsRecoloured) {
        in_child({{"VEXMORA_COLORS", "16"}, {"TERM", "linux"}}, [] {
                OwnedTable t{table_new("a")};
                // Hiding the header does not renumber the rows: it is still row 0, so row 2 below
                // is the middle of the three.
                table_set_header(t.get(), false);
                for (int i = 0; i < 3; i++)
                        ASSERT_EQ(table_add_many(t.get(), TABLE_STRING, "same"), 0);
                ASSERT_EQ(table_set_color(t.get(), table_get_cell(t.get(), 2, 0), "\033[0;32m"), 0);
                // The colour is ended within the middle line, and the lines around it, which came
                // from the same record, carry no escape sequences.
                EXPECT_EQ(format(t.get()), "same\n\033[0;32msame\033[0m\nsame\n");
        });
}

// Colours off and natural width: the text equals what column(1) makes of the same cells.
TEST(TableLayout, MatchesColumnOnAsciiAndWideCells) {
        // The first row is written in capitals because the table prints its header that way. East
        // Asian characters take two columns each, so padding by bytes or by characters would
        // misalign the rows.
        const std::vector<std::vector<std::string>> rows = {
                {"NAME", "DESCRIPTION", "SIZE"},
                {"alpha", "\u65e5\u672c\u8a9e\u306e\u8aac\u660e", "1"},
                {"\u03b2\u03ae\u03c4\u03b1", "plain", "22"},
                {"\ud55c\uad6d\uc5b4", "mixed \u4e2d\u6587 text", "333"},
                {"x", "y", "\uff21\uff22"},
        };
        vxtest::TempDir dir{"format-table"};
        std::string input;
        // Tabs separate the cells because one of them contains blanks.
        for (const auto &r : rows)
                input += r[0] + "\t" + r[1] + "\t" + r[2] + "\n";
        std::string path = dir.file("cells.tsv", input);
        // The UTF-8 locale makes column(1) measure characters instead of bytes, and -o ' ' selects
        // the single blank that the table puts between columns.
        std::string expected = run_command("LC_ALL=C.UTF-8 column -t -s \"$(printf '\\t')\" -o ' ' " + path);
        in_child({}, [&] {
                OwnedTable t{table_new("name", "description", "size")};
                // Row 0 is skipped, since the header was already given to table_new().
                for (size_t i = 1; i < rows.size(); i++)
                        for (const auto &cell : rows[i])
                                ASSERT_EQ(table_add_cell(t.get(), nullptr, TABLE_STRING, cell.c_str()), 0);
                table_set_width(t.get(), 0);
                EXPECT_EQ(format(t.get()), expected);
        });
}

} // namespace

namespace {

// A fake pager that copies what it is given into a file, on a terminal as the pager wants.
TEST(TableJson, OnlyTextAndPrettyJsonArePaged) {
        vxtest::TempDir dir{"format-table"};
        // Created outside the child, so the master side is still open for reading after the child
        // has finished.
        vxtest::Pty pty;
        std::string paged = dir / "paged";
        // The output file comes into being only when this command runs, so its absence shows that
        // no pager was started.
        std::string pager = "dd of=" + paged + " status=none";
        in_child(
                {{"VEXMORA_PAGERSECURE", "0"}, {"VEXMORA_PAGER", pager.c_str()}},
                [&] {
                        // in_child() redirects standard output only, so standard error is pointed
                        // at the terminal here.
                        ASSERT_EQ(dup2(pty.slave.get(), STDERR_FILENO), STDERR_FILENO);
                        OwnedTable t{table_new("a")};
                        ASSERT_EQ(table_add_many(t.get(), TABLE_STRING, "x"), 0);

                        // JSON with one object per line goes straight to standard output, even
                        // with the header argument set to true. No pager may be running
                        // afterwards, and no file may exist.
                        EXPECT_EQ(table_print_with_pager(t.get(), VX_JSON_FORMAT_NEWLINE, PagerFlags{}, true), 0);
                        EXPECT_FALSE(pager_have());
                        EXPECT_FALSE(vxtest::exists(paged));

                        // The last argument turns the header off, so the pager receives only "x".
                        EXPECT_EQ(table_print_with_pager(t.get(), VX_JSON_FORMAT_OFF, PagerFlags{}, false), 0);
                        EXPECT_TRUE(pager_have());
                        // The pager runs beside the test. It has to be closed before the file is
                        // read, or dd might not have written it yet.
                        EXPECT_EQ(pager_close(), 0);
                        EXPECT_EQ(vxtest::read_file(paged), "x\n");

                        // The header setting was the call's own.
                        EXPECT_EQ(format(t.get()), "A\nx\n");
                },
                pty.slave.get());
        // Only the JSON reached the terminal, as the text went through the pager into the file.
        // The terminal driver turns the newline into "\r\n" on output.
        EXPECT_EQ(vxtest::read_until(pty.master.get(), "\n"), "[{\"a\":\"x\"}]\r\n");
}

} // namespace

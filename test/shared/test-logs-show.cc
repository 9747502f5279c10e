// Log entries shown from real journal files: every short mode against golden text in three zones, the
// multi-line layout, short-delta, the JSON modes read by python3 and jq, export read back by the
// importer, verbose, cat, json_escape and the catalog block.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog.h"
#include "files.h"
#include "journal-importer.h"
#include "journal-writer.h"
#include "logs-show.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "set.h"
#include "temp-dir.h"

namespace {

using vxtest::NewJournal;
using vxtest::TempDir;
using OwnedJournal = Owned<vx_journal, vx_journal_close>;

// The sixteen bytes all differ, so the string form 0102...0f10 that the export test compares also
// proves the byte order of the ID.
constexpr vx_id128_t BOOT_A = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
constexpr vx_id128_t BOOT_B = {{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
// Tue 2023-11-14 22:13:20.123456 UTC.
constexpr usec_t T0 = UINT64_C(1700000000123456);

// One journal entry to write. The tests fill it by position, so the order fields, realtime,
// monotonic, boot must stay; trailing members can be left out. Both times are in microseconds: the
// default monotonic of 5000000 appears as 5.000000 in the monotonic modes.
struct Entry {
        std::vector<std::string> fields;
        usec_t realtime = T0;
        usec_t monotonic = 5000000;
        vx_id128_t boot = BOOT_A;
};

// Appends the entries in the given order. ASSERT_EQ returns from this function only, so after a
// failed append the calling test goes on with the entries written so far.
void write_entries(NewJournal &w, const std::vector<Entry> &entries) {
        for (const Entry &e : entries) {
                // The views borrow from the strings in e.fields, which outlive the append. They
                // carry their own lengths, so a field may hold NUL bytes, as BIN does in the
                // export test.
                std::vector<std::string_view> p(e.fields.begin(), e.fields.end());
                DualTimestamp ts = {e.realtime, e.monotonic};
                ASSERT_EQ(w.append(p, &ts, &e.boot), 0);
        }
}

// What show() gathers: the text of all entries run together, and one return value of
// show_journal_entry per entry in reading order. In the tests below a value of 0 means shown in
// full and 1 means that something was cut.
struct Shown {
        std::string text;
        std::vector<int> results;
};

// Every entry of the file shown in the mode, with one display state across them.
Shown show(const std::string &path, OutputMode mode, OutputFlags flags, unsigned n_columns = 200,
           Set *output_fields = nullptr) {
        // The list of paths ends with a null pointer, so exactly this one file is opened.
        const char *paths[] = {path.c_str(), nullptr};
        OwnedJournal j;
        EXPECT_EQ(vx_journal_open_files(j.put(), paths, 0), 0);
        char *buf = nullptr;
        size_t size = 0;
        // The stream allocates buf itself and keeps it current only up to the last flush or close.
        // That is why the text is read after fclose, and why buf needs a free.
        FILE *f = open_memstream(&buf, &size);
        Shown s;
        // These two live outside the loop because short-delta measures each entry against the one
        // before it. They start zeroed, and the first entry is then printed without a delta.
        DualTimestamp previous = {};
        vx_id128_t previous_boot = VX_ID128_NULL;
        // A result of 0 is the end and a negative one an error; both end the loop. A read error
        // would therefore show up as missing text and too few results, not as a failure here.
        while (vx_journal_next(j.get()) > 0)
                s.results.push_back(show_journal_entry(f, j.get(), mode, n_columns, flags, output_fields, nullptr,
                                                       nullptr, &previous, &previous_boot));
        fclose(f);
        // Assigned with the explicit size, since export output can contain NUL bytes that would
        // end a C string early.
        s.text.assign(buf, size);
        free(buf);
        return s;
}

// The body in a child whose local time zone is tz.
void in_zone(const char *tz, const std::function<void()> &body) {
        vxtest::run_in_child([&] {
                // tzset has to follow setenv, because localtime_r is not required to look at TZ
                // again by itself.
                setenv("TZ", tz, 1);
                tzset();
                body();
        });
}

// Gives the tail "host app[42]: hello" in the short modes: host name, identifier, PID in brackets,
// then the message.
const Entry PLAIN = {{"_HOSTNAME=host", "SYSLOG_IDENTIFIER=app", "_PID=42", "MESSAGE=hello"}};

TEST(LogsShow, ModeNames) {
        // The position in this array is the numeric value of the mode, because the loop below
        // indexes it with m. A new mode needs its name at the matching place, or the later names
        // shift against the enum.
        const char *names[] = {"short",         "short-full",      "short-iso",   "short-iso-precise",
                               "short-precise", "short-monotonic", "short-delta", "short-unix",
                               "verbose",       "export",          "json",        "json-pretty",
                               "json-sse",      "json-seq",        "cat",         "with-unit"};
        for (int m = 0; m < _OUTPUT_MODE_MAX; m++) {
                EXPECT_STREQ(output_mode_to_string(static_cast<OutputMode>(m)), names[m]);
                EXPECT_EQ(output_mode_from_string(names[m]), m);
        }
        // The end marker is not a mode and has no name. The reverse lookup is case-sensitive and
        // reports an unknown name as -EINVAL.
        EXPECT_EQ(output_mode_to_string(_OUTPUT_MODE_MAX), nullptr);
        EXPECT_EQ(output_mode_from_string("Short"), -EINVAL);
        // A mode that is not JSON gets the same flags as plain JSON; the pretty, SSE and sequence
        // modes each have a value of their own.
        EXPECT_EQ(output_mode_to_json_format_flags(OUTPUT_SHORT), 0x2U);
        EXPECT_EQ(output_mode_to_json_format_flags(OUTPUT_JSON), 0x2U);
        EXPECT_EQ(output_mode_to_json_format_flags(OUTPUT_JSON_PRETTY), 0x4U);
        EXPECT_EQ(output_mode_to_json_format_flags(OUTPUT_JSON_SSE), 0x80U);
        EXPECT_EQ(output_mode_to_json_format_flags(OUTPUT_JSON_SEQ), 0x100U);
}

TEST(LogsShow, ShortModesInThreeZones) {
        struct Case {
                OutputMode mode;
                const char *tz;
                OutputFlags flags;
                const char *column;
        };
        // In a POSIX TZ string the offset is counted westward, so "IST-5:30" lies 5:30 east of
        // UTC: 22:13:20 becomes 03:43:20 on the next day. "ABC0:30" lies 30 minutes west and gives
        // 21:43:20; its hour part is 0, which cannot carry the minus sign. OUTPUT_UTC overrides
        // the local zone, and the unix and monotonic columns do not depend on it.
        const Case cases[] = {
                {OUTPUT_SHORT, "UTC", OutputFlags{}, "Nov 14 22:13:20"},
                {OUTPUT_SHORT, "IST-5:30", OutputFlags{}, "Nov 15 03:43:20"},
                {OUTPUT_SHORT, "IST-5:30", OUTPUT_UTC, "Nov 14 22:13:20"},
                {OUTPUT_SHORT_PRECISE, "UTC", OutputFlags{}, "Nov 14 22:13:20.123456"},
                {OUTPUT_SHORT_ISO, "UTC", OutputFlags{}, "2023-11-14T22:13:20+00:00"},
                {OUTPUT_SHORT_ISO, "IST-5:30", OutputFlags{}, "2023-11-15T03:43:20+05:30"},
                {OUTPUT_SHORT_ISO, "IST-5:30", OUTPUT_UTC, "2023-11-14T22:13:20+00:00"},
                // Less than an hour west of UTC: the sign must come from the whole offset.
                {OUTPUT_SHORT_ISO, "ABC0:30", OutputFlags{}, "2023-11-14T21:43:20-00:30"},
                {OUTPUT_SHORT_ISO_PRECISE, "ABC0:30", OutputFlags{}, "2023-11-14T21:43:20.123456-00:30"},
                {OUTPUT_SHORT_ISO_PRECISE, "IST-5:30", OutputFlags{}, "2023-11-15T03:43:20.123456+05:30"},
                {OUTPUT_SHORT_FULL, "UTC", OUTPUT_UTC, "Tue 2023-11-14 22:13:20 UTC"},
                {OUTPUT_SHORT_UNIX, "IST-5:30", OutputFlags{}, "1700000000.123456"},
                {OUTPUT_SHORT_MONOTONIC, "IST-5:30", OutputFlags{}, "[    5.000000]"},
        };
        NewJournal w;
        write_entries(w, {PLAIN});
        for (const Case &c : cases)
                in_zone(c.tz, [&] {
                        // The journal is written once by the parent, and each child opens it again
                        // by path. The stored time is the same for each case, so only the
                        // formatting differs.
                        Shown s = show(w.path, c.mode, c.flags);
                        EXPECT_EQ(s.text, std::string(c.column) + " host app[42]: hello\n")
                                << output_mode_to_string(c.mode) << " " << c.tz;
                        EXPECT_EQ(s.results, std::vector<int>{0});
                });

        // The flag drops the host name together with its separating space, leaving the rest of the
        // line as it was.
        in_zone("UTC", [&] {
                EXPECT_EQ(show(w.path, OUTPUT_SHORT, OUTPUT_NO_HOSTNAME).text, "Nov 14 22:13:20 app[42]: hello\n");
        });
}

TEST(LogsShow, Columns) {
        NewJournal w;
        // Each entry exercises one fallback. The 300-character host name is left out of the line,
        // _COMM stands in for the missing SYSLOG_IDENTIFIER and SYSLOG_PID for the missing _PID. A
        // source timestamp is preferred to the entry's own time, but 36028797018963968, which is
        // 2^55, is rejected, so "d" keeps the time T0 while "e" moves to 1700000001.
        write_entries(w, {{{"_HOSTNAME=" + std::string(300, 'h'), "_COMM=cmd", "SYSLOG_PID=7", "MESSAGE=a"}},
                          {{"_VEXMORA_USER_UNIT=u.service", "_PID=1", "MESSAGE=b"}},
                          {{"_VEXMORA_UNIT=s.service", "_VEXMORA_USER_UNIT=u.service", "_PID=1", "MESSAGE=c"}},
                          {{"MESSAGE=\xff\xfe", "_PID=1"}},
                          {{"MESSAGE=", "_PID=1"}},
                          {{"_PID=1"}},
                          {{"MESSAGE=d", "_PID=1", "_SOURCE_REALTIME_TIMESTAMP=36028797018963968"}},
                          {{"MESSAGE=e", "_PID=1", "_SOURCE_REALTIME_TIMESTAMP=1700000001000000"}}});
        in_zone("UTC", [&] {
                // Eight entries give seven lines: the one without any MESSAGE prints nothing,
                // whereas an empty MESSAGE still gets its prefix. Units are not consulted in this
                // mode, so "b" and "c" are "unknown". Bytes that are not printable text are
                // replaced by their count.
                EXPECT_EQ(show(w.path, OUTPUT_SHORT_UNIX, OutputFlags{}).text,
                          "1700000000.123456 cmd[7]: a\n"
                          "1700000000.123456 unknown[1]: b\n"
                          "1700000000.123456 unknown[1]: c\n"
                          "1700000000.123456 unknown[1]: [2B blob data]\n"
                          "1700000000.123456 unknown[1]: \n"
                          "1700000000.123456 unknown[1]: d\n"
                          "1700000001.000000 unknown[1]: e\n");
                // Here the unit takes the identifier's place, and a system unit and a user unit on
                // the same entry are joined by a slash. Without either, the column falls back to
                // the identifier as before, hence "cmd" and "unknown".
                EXPECT_EQ(show(w.path, OUTPUT_WITH_UNIT, OUTPUT_UTC).text,
                          "Tue 2023-11-14 22:13:20 UTC cmd[7]: a\n"
                          "Tue 2023-11-14 22:13:20 UTC u.service[1]: b\n"
                          "Tue 2023-11-14 22:13:20 UTC s.service/u.service[1]: c\n"
                          "Tue 2023-11-14 22:13:20 UTC unknown[1]: [2B blob data]\n"
                          "Tue 2023-11-14 22:13:20 UTC unknown[1]: \n"
                          "Tue 2023-11-14 22:13:20 UTC unknown[1]: d\n"
                          "Tue 2023-11-14 22:13:21 UTC unknown[1]: e\n");
                // With everything shown, both the overlong host name and the raw message bytes get
                // through.
                std::string all = show(w.path, OUTPUT_SHORT_UNIX, OUTPUT_SHOW_ALL).text;
                // The timestamp with its space is 10 + 1 + 6 + 1 = 18 characters, the host name
                // 300, and " cmd[7]: a" with its newline 11.
                EXPECT_EQ(all.substr(0, 18 + 300 + 11), "1700000000.123456 " + std::string(300, 'h') + " cmd[7]: a\n");
                EXPECT_NE(all.find("unknown[1]: \xff\xfe\n"), std::string::npos) << all;
        });
}

TEST(LogsShow, MultiLineLayout) {
        NewJournal w;
        // The first two entries straddle the limit of three lines, the third is one long line, and
        // the fourth has a longer prefix because it has no identifier. The last one holds a tab
        // and a colour sequence, which must not upset the layout of the terminal.
        write_entries(w, {{{"SYSLOG_IDENTIFIER=app", "_PID=42", "MESSAGE=one\ntwo\nthree\nfour"}},
                          {{"SYSLOG_IDENTIFIER=app", "_PID=42", "MESSAGE=one\ntwo\nthree"}},
                          {{"SYSLOG_IDENTIFIER=app", "_PID=42", "MESSAGE=" + std::string(300, 'x')}},
                          {{"_PID=42", "MESSAGE=a\nb"}},
                          {{"_PID=42", "PRIORITY=12", "MESSAGE=a\tb\x1b[31mc"}}});
        // "1700000000.123456 app[42]: " is 27 columns wide, " unknown[42]: " makes 31.
        const std::string in27(27, ' '), in31(31, ' ');
        in_zone("UTC", [&] {
                // At 400 columns the width is not what limits the text. Reaching the third line
                // counts as a cut even when the message ends there, so the second entry also gets
                // "..." and the result 1. So does the 300-character line, although all of it is
                // printed.
                Shown s = show(w.path, OUTPUT_SHORT_UNIX, OutputFlags{}, 400);
                EXPECT_EQ(s.text, "1700000000.123456 app[42]: one\n" + in27 + "two\n" + in27 + "three...\n" +
                                          "1700000000.123456 app[42]: one\n" + in27 + "two\n" + in27 + "three...\n" +
                                          "1700000000.123456 app[42]: " + std::string(300, 'x') + "...\n" +
                                          "1700000000.123456 unknown[42]: a\n" + in31 + "b\n" +
                                          "1700000000.123456 unknown[42]: a        bc\n");
                // Only the line and length limits give a 1. Expanding the tab to eight spaces and
                // dropping the colour sequence in the last entry do not count as a cut.
                EXPECT_EQ(s.results, (std::vector<int>{1, 1, 1, 0, 0}));

                // Full width lifts the limits on lines and length alike: the fourth line appears,
                // no dots are added, and all results are 0.
                s = show(w.path, OUTPUT_SHORT_UNIX, OUTPUT_FULL_WIDTH, 400);
                const std::string four =
                        "1700000000.123456 app[42]: one\n" + in27 + "two\n" + in27 + "three\n" + in27 + "four\n";
                EXPECT_EQ(s.text.substr(0, four.size()), four);
                EXPECT_EQ(s.results, (std::vector<int>{0, 0, 0, 0, 0}));

                // Stopping at the first newline was asked for, so it is reported as 0 and gets no
                // dots, unlike the cut made by the line limit. The compared prefix is the 27
                // columns plus "one" and its newline, 31 in all.
                s = show(w.path, OUTPUT_SHORT_UNIX, OUTPUT_TRUNCATE_NEWLINE, 400);
                EXPECT_EQ(s.text.substr(0, 31), "1700000000.123456 app[42]: one\n");
                EXPECT_EQ(s.results[0], 0);

                // A narrow terminal: the tail line is ellipsized to the room left.
                s = show(w.path, OUTPUT_SHORT_UNIX, OutputFlags{}, 40);
                // Only the third entry has x characters after the prefix, so this finds its line.
                // Going back 18 characters from "app" takes in the timestamp, and the substring
                // ends just before the newline.
                size_t at = s.text.find("app[42]: xxxx");
                ASSERT_NE(at, std::string::npos) << s.text;
                std::string third = s.text.substr(at - 18, s.text.find('\n', at) - at + 18);
                EXPECT_TRUE(third.starts_with("1700000000.123456 app[42]: xxxx")) << third;
                // size() counts bytes rather than columns, and an ellipsis character takes three
                // bytes in UTF-8, so the bound lies a little above the 40 columns asked for.
                EXPECT_LT(third.size(), 45U) << third;
        });
}

TEST(LogsShow, ShortDelta) {
        NewJournal w;
        const std::vector<std::string> f = {"SYSLOG_IDENTIFIER=app", "MESSAGE=m"};
        // The first three entries share a boot, and the third has an earlier monotonic time than
        // the second although its realtime is later. The fourth starts a new boot, whose monotonic
        // clock cannot be compared with the old one.
        write_entries(w, {{f, T0, 5000000, BOOT_A},
                          {f, T0 + 2500000, 7500000, BOOT_A},
                          {f, T0 + 3000000, 6000000, BOOT_A},
                          {f, T0 + 10000000, 1000000, BOOT_B}});
        in_zone("UTC", [&] {
                // The delta within a boot is monotonic: 7.5 - 5.0 = 2.5 seconds. Going back from
                // 7.5 to 6.0 is shown as 0 instead of wrapping around below zero. Across the boot
                // change the realtime is used, 10.0 - 3.0 = 7.0 seconds, and the star marks that.
                EXPECT_EQ(show(w.path, OUTPUT_SHORT_DELTA, OutputFlags{}).text,
                          "[    5.000000                ] app: m\n"
                          "[    7.500000 <    2.500000 >] app: m\n"
                          "[    6.000000 <    0.000000 >] app: m\n"
                          "[    1.000000 <    7.000000*>] app: m\n");
        });
}

// The python3 check of every line of a JSON output, given as one object per entry.
const char *const JSON_CHECK = R"(
for o in objs:
    assert o["A"] == ["1", "2"], o
    assert o["MESSAGE"] == "hi\nthere", o
    assert o["BIN"] == [255, 254, 1], o
    assert o["BIG"] is None if sys.argv[1] == "0" else len(o["BIG"]) == 5000, o
    assert "_BOOT_ID" in o and isinstance(o["__REALTIME_TIMESTAMP"], str), o
    assert o["__REALTIME_TIMESTAMP"] == "1700000000123456", o
print("ok")
)";

TEST(LogsShow, JsonModesReadByPython) {
        NewJournal w;
        // Each field reaches one rule of the JSON output: A occurs twice and becomes an array, BIN
        // is not UTF-8 and becomes a list of byte values, and BIG, with its 5000 bytes, is null
        // unless everything is shown. There are two entries so that a reader also has to find the
        // border between objects.
        write_entries(w, {{{"A=1", "MESSAGE=hi\nthere", "A=2", "BIN=\xff\xfe\x01", "BIG=" + std::string(5000, 'b')}},
                          {{"A=1", "MESSAGE=hi\nthere", "A=2", "BIN=\xff\xfe\x01", "BIG=" + std::string(5000, 'b')}}});
        TempDir dir("json");
        struct Case {
                OutputMode mode;
                OutputFlags flags;
                const char *reader;
        };
        // Each reader is Python code that undoes the framing of its mode and leaves the entries in
        // objs. Plain JSON has one object per line; pretty objects span lines and are decoded one
        // after another; sequence records begin with the byte 0x1e; SSE events begin with "data:
        // ", which p[6:] removes, and end with a blank line.
        const Case cases[] = {
                {OUTPUT_JSON, OutputFlags{}, "objs = [json.loads(l) for l in open(sys.argv[2]).read().splitlines()]"},
                {OUTPUT_JSON, OUTPUT_SHOW_ALL, "objs = [json.loads(l) for l in open(sys.argv[2]).read().splitlines()]"},
                {OUTPUT_JSON_PRETTY, OutputFlags{},
                 "d = json.JSONDecoder(); t = open(sys.argv[2]).read(); objs = []\n"
                 "i = 0\n"
                 "while t[i:].strip():\n"
                 "    o, e = d.raw_decode(t[i:].lstrip()); objs.append(o); i += len(t[i:]) - len(t[i:].lstrip()) + e"},
                {OUTPUT_JSON_SEQ, OutputFlags{},
                 "t = open(sys.argv[2]).read(); assert t.startswith('\\x1e'), t[:10]\n"
                 "objs = [json.loads(x) for x in t.split('\\x1e') if x]"},
                {OUTPUT_JSON_SSE, OutputFlags{},
                 "t = open(sys.argv[2]).read(); parts = [p for p in t.split('\\n\\n') if p]\n"
                 "assert all(p.startswith('data: ') for p in parts), t[:20]\n"
                 "objs = [json.loads(p[6:]) for p in parts]"},
        };
        for (const Case &c : cases) {
                Shown s = show(w.path, c.mode, c.flags);
                EXPECT_EQ(s.results, (std::vector<int>{0, 0}));
                // The same two files are overwritten for each case, which works because python3
                // has finished before the next pass begins.
                const std::string out = dir / "out", script = dir / "check.py";
                vxtest::write_file(out, s.text);
                // The script is the imports, the reader, a check of the object count and then the
                // shared field checks. The count comes first, because the loop in JSON_CHECK would
                // pass over an empty list without complaint.
                vxtest::write_file(script, "import json, sys\n" + std::string(c.reader) +
                                                   "\nassert len(objs) == 2, objs\n" + JSON_CHECK);
                int status = 0;
                // The first argument tells the script whether BIG should be null or whole.
                // Standard error is merged into the output, so a failed assertion puts its
                // traceback into the comparison; "ok" is printed only after the last check.
                std::string r = vxtest::run_command(
                        "python3 " + script + " " + ((c.flags & OUTPUT_SHOW_ALL) ? "1" : "0") + " " + out + " 2>&1",
                        &status);
                EXPECT_EQ(r, "ok\n") << output_mode_to_string(c.mode) << "\n" << s.text.substr(0, 400);
        }
}

TEST(LogsShow, JsonSeqReadByJq) {
        // The echo runs only if the shell finds jq, and the path it finds is discarded, so empty
        // output means that jq is missing.
        if (vxtest::run_command("command -v jq >/dev/null && echo yes").empty())
                VX_SKIP_MISSING_PEER() << "jq is not installed";
        NewJournal w;
        write_entries(w, {{{"MESSAGE=one", "A=x"}}, {{"MESSAGE=two", "A=x", "A=y"}}});
        TempDir dir("jq");
        const std::string out = dir / "out";
        vxtest::write_file(out, show(w.path, OUTPUT_JSON_SEQ, OutputFlags{}).text);
        // With --seq, jq expects the 0x1e byte before each record and writes it before its own
        // results too; tr removes it, octal 036, to leave plain lines. A field that occurs once is
        // a bare string, and a repeated one an array.
        EXPECT_EQ(vxtest::run_command("jq --seq -c '[.MESSAGE, .A]' < " + out + " | tr -d '\\036'"),
                  "[\"one\",\"x\"]\n[\"two\",[\"x\",\"y\"]]\n");
        vxtest::write_file(out, show(w.path, OUTPUT_JSON, OutputFlags{}).text);
        EXPECT_EQ(vxtest::run_command("jq -c '.MESSAGE' < " + out), "\"one\"\n\"two\"\n");
}

// The set of output fields applies to MESSAGE like any other field, so only A is left of the
// entry's own fields. The cursor describes the entry's place in the journal and is written
// regardless.
TEST(LogsShow, OutputFieldsLimitJson) {
        NewJournal w;
        write_entries(w, {{{"MESSAGE=one", "A=x", "B=y"}}});
        Owned<Set, set_free> fields{set_new(&string_hash_ops)};
        ASSERT_GE(set_put(fields.get(), "A"), 0);
        std::string t = show(w.path, OUTPUT_JSON, OutputFlags{}, 200, fields.get()).text;
        EXPECT_NE(t.find("\"A\":\"x\""), std::string::npos) << t;
        EXPECT_EQ(t.find("\"B\""), std::string::npos) << t;
        EXPECT_EQ(t.find("\"MESSAGE\""), std::string::npos) << t;
        EXPECT_NE(t.find("\"__CURSOR\""), std::string::npos) << t;
}

TEST(LogsShow, JsonNullFromThreshold) {
        // Name, "=" and value together: 4096 bytes or more are null unless shown whole.
        Owned<Hashmap, hashmap_free<Hashmap>> h{hashmap_new(&json_data_hash_ops_free)};
        // With "X=" in front, 4094 bytes make 4096 and reach the limit, while 4093 make 4095 and
        // stay below it.
        const std::string at(4094, 'v'), below(4093, 'v');
        // Calls with the same name collect their values under one key in call order, which is what
        // the indexes 0 to 2 below rely on: null, the shorter value, then the longer one shown
        // whole.
        ASSERT_EQ(update_json_data(h.get(), OutputFlags{}, "X", at.data(), at.size()), 0);
        ASSERT_EQ(update_json_data(h.get(), OutputFlags{}, "X", below.data(), below.size()), 0);
        ASSERT_EQ(update_json_data(h.get(), OUTPUT_SHOW_ALL, "X", at.data(), at.size()), 0);
        // SIZE_MAX stands for a length not given, so the data has to be a NUL-terminated string.
        // The single byte 0xff is not UTF-8 and is therefore stored as an array of numbers.
        ASSERT_EQ(update_json_data(h.get(), OutputFlags{}, "Y", "\xff", SIZE_MAX), 0);
        // x belongs to the map and is only borrowed here, so it must not be freed and is good for
        // as long as h holds it.
        auto *x = static_cast<JsonData *>(hashmap_get(h.get(), "X"));
        ASSERT_TRUE(x);
        ASSERT_EQ(vx_json_variant_elements(x->values), 3U);
        EXPECT_TRUE(vx_json_variant_is_null(vx_json_variant_by_index(x->values, 0)));
        EXPECT_EQ(strlen(vx_json_variant_string(vx_json_variant_by_index(x->values, 1))), 4093U);
        EXPECT_EQ(strlen(vx_json_variant_string(vx_json_variant_by_index(x->values, 2))), 4094U);
        auto *y = static_cast<JsonData *>(hashmap_get(h.get(), "Y"));
        ASSERT_TRUE(y);
        EXPECT_TRUE(vx_json_variant_is_array(vx_json_variant_by_index(y->values, 0)));
}

TEST(LogsShow, ExportReadBackByImporter) {
        NewJournal w;
        // BIN needs its length spelled out, 4 for "BIN=" plus 3 bytes, since its NUL byte would
        // otherwise end the string.
        const std::vector<std::string> fields = {"MESSAGE=two\nlines", "A=plain", std::string("BIN=\xff\x00\x01", 7),
                                                 "_PID=9"};
        write_entries(w, {{fields}, {{"MESSAGE=next"}, T0 + 1, 5000001}});
        Shown s = show(w.path, OUTPUT_EXPORT, OutputFlags{});
        EXPECT_EQ(s.results, (std::vector<int>{0, 0}));
        EXPECT_NE(s.text.find("A=plain\n"), std::string::npos);
        // A value with a newline cannot use the NAME=value form, which ends at the line end. It is
        // written as the name alone on a line, then its size as 64 bits in little-endian order,
        // here 9 for "two\nlines", then the bytes and a newline.
        EXPECT_NE(s.text.find(std::string("MESSAGE\n\x09\0\0\0\0\0\0\0two\nlines\n", 23)), std::string::npos);

        JournalImporter imp = {};
        // The importer has no descriptor to read from; it works only on the text pushed into it
        // below. When that is used up it reports -EAGAIN, which is the normal end of the loop.
        imp.fd = -EBADF;
        imp.passive_fd = true;
        ASSERT_EQ(journal_importer_push_data(&imp, s.text.data(), s.text.size()), 0);
        std::vector<std::vector<std::string>> got;
        std::vector<DualTimestamp> ts;
        for (;;) {
                // A result of 0 means that some input was consumed but no entry is complete yet,
                // so the call is repeated. A positive one means that imp holds a whole entry, and
                // other negative values are real errors.
                int r = journal_importer_process_data(&imp);
                if (r == -EAGAIN)
                        break;
                ASSERT_GE(r, 0);
                if (r == 0)
                        continue;
                std::vector<std::string> e;
                // The fields are copied by their stated length, which preserves the NUL in BIN,
                // and before the drop below, which discards what the importer holds for this
                // entry. Without that drop the next entry's fields would be added to these.
                for (size_t i = 0; i < imp.iovw.count; i++)
                        e.emplace_back(static_cast<const char *>(imp.iovw.iovec[i].iov_base),
                                       imp.iovw.iovec[i].iov_len);
                got.push_back(e);
                ts.push_back(imp.ts);
                EXPECT_TRUE(vx_id128_equal(imp.boot_id, BOOT_A));
                journal_importer_drop_iovw(&imp);
        }
        journal_importer_cleanup(&imp);
        ASSERT_EQ(got.size(), 2U);
        // The boot ID comes first, as the export writes it; then the fields in the entry's order.
        const std::string boot = "_BOOT_ID=0102030405060708090a0b0c0d0e0f10";
        // The full list is compared in order, so a lost, extra, repeated or reordered field fails
        // the test, as does a changed byte in BIN.
        std::vector<std::string> want = {boot};
        want.insert(want.end(), fields.begin(), fields.end());
        EXPECT_EQ(got[0], want);
        EXPECT_EQ(got[1], (std::vector<std::string>{boot, "MESSAGE=next"}));
        EXPECT_EQ(ts[0].realtime, T0);
        EXPECT_EQ(ts[0].monotonic, 5000000U);
        EXPECT_EQ(ts[1].realtime, T0 + 1);
}

TEST(LogsShow, VerboseAndCat) {
        NewJournal w;
        write_entries(w, {{{"MESSAGE=a\nb", "_PID=9", "BIN=\xff\xfe", "PRIORITY=3"}}});
        in_zone("UTC", [&] {
                Shown s = show(w.path, OUTPUT_VERBOSE, OUTPUT_UTC);
                ASSERT_EQ(s.results, std::vector<int>{0});
                EXPECT_TRUE(s.text.starts_with("Tue 2023-11-14 22:13:20.123456 UTC [s=")) << s.text;
                // The rest of the first line is a cursor, which differs from one journal to the
                // next. Only its start is checked above, and the exact comparison begins after the
                // first newline.
                std::string body = s.text.substr(s.text.find('\n') + 1);
                // The second line of MESSAGE is indented by 12 columns, 4 for the field indent
                // plus 8 for "MESSAGE=", so that it stands under the value.
                EXPECT_EQ(body, "    MESSAGE=a\n"
                                "            b\n"
                                "    _PID=9\n"
                                "    BIN=[2B blob data]\n"
                                "    PRIORITY=3\n");
        });

        // Cat prints the bare message without a timestamp, so this needs no fixed time zone.
        EXPECT_EQ(show(w.path, OUTPUT_CAT, OutputFlags{}).text, "a\nb\n");
        Owned<Set, set_free> fields{set_new(&string_hash_ops)};
        ASSERT_GE(set_put(fields.get(), "MISSING"), 0);
        EXPECT_EQ(show(w.path, OUTPUT_CAT, OutputFlags{}, 0, fields.get()).text, "") << "not even an empty line";
        // MISSING stays in the set and still adds nothing, so the output is BIN alone. Cat writes
        // its bytes raw, where the verbose mode gives only their count.
        ASSERT_GE(set_put(fields.get(), "BIN"), 0);
        EXPECT_EQ(show(w.path, OUTPUT_CAT, OutputFlags{}, 0, fields.get()).text, "\xff\xfe\n");
}

TEST(LogsShow, Highlights) {
        vxtest::run_in_child([] {
                // The variable is set in a child so that colours stay off in the tests that
                // compare plain text.
                setenv("VEXMORA_COLORS", "16", 1);
                // start and end are byte offsets into the whole message, with end exclusive: in
                // "abc def" the range 4 to 7 is "def". In "first\nsecond line" the second line
                // starts at 6, so 13 to 17 is "line" and 13 to 15 only "li".
                struct Case {
                        std::string message;
                        size_t start, end;
                        bool audit;
                        std::string want;
                };
                // R is the colour of the priority 3 passed below, B replaces it for audit
                // messages, H is the highlight and N the reset. The base colour is written again
                // after a highlight only if text follows on that line, and each line ends with a
                // reset, so that no colour runs into the indent of the next.
                const std::string R = "\033[0;1;31m", H = "\033[0;1;39m", N = "\033[0m", B = "\033[0;34m";
                const Case cases[] = {
                        {"abc def", 4, 7, false, R + "abc " + H + "def" + N + "\n"},
                        {"abc def", 0, 3, false, R + H + "abc" + R + " def" + N + "\n"},
                        // No highlight given: the first line takes the highlight path with nothing in it.
                        {"abc", 0, 0, false, R + H + R + "abc" + N + "\n"},
                        // A later line's highlight counts from the start of that line.
                        {"first\nsecond line", 13, 17, false,
                         R + "first" + N + "\n    " + R + "second " + H + "line" + N + "\n"},
                        {"first\nsecond line", 13, 15, true,
                         B + "first" + N + "\n    " + B + "second " + H + "li" + B + "ne" + N + "\n"},
                };
                for (const Case &c : cases) {
                        char *buf = nullptr;
                        size_t size = 0;
                        FILE *f = open_memstream(&buf, &size);
                        const size_t hl[2] = {c.start, c.end};
                        // The prefix width of 4 becomes the indent of the second line. False means
                        // that nothing was cut, as 200 columns hold each of these messages.
                        EXPECT_FALSE(print_multiline(f, 4, 200, OUTPUT_COLOR, 3, c.audit, c.message.data(),
                                                     c.message.size(), hl));
                        fclose(f);
                        EXPECT_EQ(std::string(buf, size), c.want) << c.message << " " << c.start;
                        free(buf);
                }
        });
}

// Runs json_escape on one value and returns what it wrote. The size is passed separately, so the
// input need not be NUL-terminated, and buf is read only after fclose has completed it.
std::string escaped(const std::string &s, OutputFlags flags) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        json_escape(f, s.data(), s.size(), flags);
        fclose(f);
        std::string r(buf, size);
        free(buf);
        return r;
}

TEST(LogsShow, JsonEscape) {
        struct Case {
                std::string in;
                OutputFlags flags;
                std::string out;
        };
        // The limit here counts only the bytes passed in: 4096 give null and 4095 a string.
        // Without OUTPUT_SHOW_ALL one control character turns the whole value into numbers, so
        // "a\x01" becomes 97 and 1; a newline is the exception and is written as an escape.
        const Case cases[] = {
                {"", OutputFlags{}, "\"\""},
                {"a\"b\\c\nd", OutputFlags{}, "\"a\\\"b\\\\c\\nd\""},
                {std::string(4096, 'a'), OutputFlags{}, "null"},
                {std::string(4095, 'a'), OutputFlags{}, "\"" + std::string(4095, 'a') + "\""},
                {"\xff\x01", OutputFlags{}, "[ 255, 1 ]"},
                {"a\x01", OutputFlags{}, "[ 97, 1 ]"},
                // Shown whole: control characters are escaped, bytes that are not UTF-8 stay numbers.
                {"a\x01", OUTPUT_SHOW_ALL, "\"a\\u0001\""},
                {"\xff\x01", OUTPUT_SHOW_ALL, "[ 255, 1 ]"},
                {std::string(4096, 'a'), OUTPUT_SHOW_ALL, "\"" + std::string(4096, 'a') + "\""},
        };
        for (const Case &c : cases)
                EXPECT_EQ(escaped(c.in, c.flags), c.out) << c.in.substr(0, 10);
}

TEST(LogsShow, CatalogBlockEscapesControlCharacters) {
        TempDir dir("catalog");
        const std::string src = dir / "src", db = dir / "database";
        vxtest::make_dirs(src);
        // The source gives the message ID, a header and, after an empty line, the body. @UNIT@
        // occurs in both header and body, so the substitution is checked in each.
        vxtest::write_file(src + "/x.catalog", "-- 0027229ca0644181a76c4e92458afa2e\nSubject: @UNIT@ failed\n\n"
                                               "Unit @UNIT@ failed.\nSee it.\n");
        const char *dirs[] = {src.c_str(), nullptr};
        // The sources have to be compiled into the database first, because showing an entry looks
        // its text up there by the entry's MESSAGE_ID.
        ASSERT_EQ(catalog_update(db.c_str(), nullptr, dirs), 0);
        NewJournal w;
        // The value contains a sequence that a terminal would act on instead of printing. In the
        // output ESC becomes the text \033 and BEL becomes \a, while the tab, which is harmless to
        // the layout of the block, is kept.
        write_entries(w, {{{"MESSAGE_ID=0027229ca0644181a76c4e92458afa2e", "MESSAGE=m", "SYSLOG_IDENTIFIER=app",
                            "UNIT=a\x1b]8;;x\x07\tb.service"}}});
        vxtest::run_in_child([&] {
                // The lookup is pointed at the database built above instead of the installed one;
                // the zone and locale are fixed so that the machine's settings cannot change the
                // text.
                setenv("VEXMORA_CATALOG", db.c_str(), 1);
                setenv("TZ", "UTC", 1);
                setenv("LC_ALL", "C", 1);
                Shown s = show(w.path, OUTPUT_SHORT_UNIX, OUTPUT_CATALOG);
                EXPECT_EQ(s.text, "1700000000.123456 app: m\n"
                                  "-- Subject: a\\033]8;;x\\a\tb.service failed\n"
                                  "-- \n"
                                  "-- Unit a\\033]8;;x\\a\tb.service failed.\n"
                                  "-- See it.\n");
        });
}

// Boots A, B and C in time order, two entries each; the entries of B also carry invocation IDs.
constexpr vx_id128_t BOOT_C = {{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};
constexpr const char *INV1 = "11111111111111111111111111111111";
constexpr const char *INV2 = "22222222222222222222222222222222";
constexpr const char *INV3 = "33333333333333333333333333333333";

// The returned pointer refers to the local array, but the return type makes a std::string of it
// before the array goes away.
std::string id_string(vx_id128_t id) {
        char s[VX_ID128_STRING_MAX];
        return vx_id128_to_string(id, s);
}

// A journal of three boots with a reader open on it, shared by the log ID tests. Boot B has three
// entries, the other two have two each. j is declared after w and is therefore destroyed first, so
// the reader is closed before the writer is torn down.
struct BootsJournal {
        NewJournal w;
        OwnedJournal j;
        BootsJournal() {
                // As the log daemon writes them, every entry carries its boot ID as a field too.
                auto boot = [](std::vector<std::string> f, vx_id128_t id) {
                        f.push_back("_BOOT_ID=" + id_string(id));
                        return f;
                };
                // The user unit lookup considers only entries logged under the caller's own user
                // ID, so b3 has to carry the ID of whoever runs the test.
                const std::string uid = "_UID=" + std::to_string(getuid());
                // Realtime rises through the whole file, which fixes the order A, B, C, while the
                // monotonic time starts again at 10 in each boot. The three entries of B cover the
                // ways an invocation ID can be found: in the field with the underscore, in
                // INVOCATION_ID behind a null one, and in USER_INVOCATION_ID.
                write_entries(
                        w,
                        {{boot({"MESSAGE=a1"}, BOOT_A), 1000, 10, BOOT_A},
                         {boot({"MESSAGE=a2"}, BOOT_A), 2000, 20, BOOT_A},
                         {boot({"MESSAGE=b1", "_VEXMORA_UNIT=a.service", std::string("_VEXMORA_INVOCATION_ID=") + INV1},
                               BOOT_B),
                          3000, 10, BOOT_B},
                         {boot({"MESSAGE=b2", "_VEXMORA_UNIT=a.service",
                                "_VEXMORA_INVOCATION_ID=00000000000000000000000000000000",
                                std::string("INVOCATION_ID=") + INV2},
                               BOOT_B),
                          4000, 20, BOOT_B},
                         {boot({"MESSAGE=b3", "_VEXMORA_USER_UNIT=u.service", uid,
                                std::string("USER_INVOCATION_ID=") + INV3},
                               BOOT_B),
                          4500, 25, BOOT_B},
                         {boot({"MESSAGE=c1"}, BOOT_C), 5000, 10, BOOT_C},
                         {boot({"MESSAGE=c2"}, BOOT_C), 6000, 20, BOOT_C}});
                const char *paths[] = {w.path.c_str(), nullptr};
                // Opened only after all entries are written, so the reader sees the finished file.
                EXPECT_EQ(vx_journal_open_files(j.put(), paths, 0), 0);
        }
};

TEST(LogIds, BootsByOffset) {
        BootsJournal b;
        struct Case {
                vx_id128_t reference;
                int offset;
                vx_id128_t want;
        };
        // Without a reference, 0 is the newest boot and negative offsets go back from it, while
        // positive ones count from the oldest, starting at 1: 1 is A and 3 is C. With a reference,
        // the offset is the distance from that boot in either direction. Running past either end
        // finds nothing.
        const Case cases[] = {
                {VX_ID128_NULL, 0, BOOT_C},
                {VX_ID128_NULL, -1, BOOT_B},
                {VX_ID128_NULL, -2, BOOT_A},
                {VX_ID128_NULL, -3, VX_ID128_NULL},
                {VX_ID128_NULL, 1, BOOT_A},
                {VX_ID128_NULL, 3, BOOT_C},
                {VX_ID128_NULL, 4, VX_ID128_NULL},
                {BOOT_B, 0, BOOT_B},
                {BOOT_B, -1, BOOT_A},
                {BOOT_B, 1, BOOT_C},
                {BOOT_B, 2, VX_ID128_NULL},
                {BOOT_A, -1, VX_ID128_NULL},
        };
        // All cases use the same reader, so a lookup must not depend on the read position or the
        // matches that the one before it left behind.
        for (const Case &c : cases) {
                // Starts out non-null, so the comparison with the null ID also proves that an
                // unsuccessful lookup writes its result instead of leaving got as it was.
                vx_id128_t got = {{0xaa}};
                int r = journal_find_log_id(b.j.get(), LOG_BOOT_ID, VX_ID128_NULL, nullptr, c.reference, c.offset,
                                            &got);
                EXPECT_EQ(r, vx_id128_is_null(c.want) ? 0 : 1) << id_string(c.reference) << " " << c.offset;
                EXPECT_EQ(id_string(got), id_string(c.want)) << id_string(c.reference) << " " << c.offset;
        }
}

TEST(LogIds, AllBootsWithTheirRanges) {
        BootsJournal b;
        // The flag picks the direction: true lists the newest boot first, false the oldest. The
        // range of each boot is the same either way, from its first to its last realtime, such as
        // 3000-4500 for B.
        for (bool older : {true, false}) {
                LogId *ids = nullptr;
                size_t n = 0;
                ASSERT_EQ(
                        journal_get_log_ids(b.j.get(), LOG_BOOT_ID, VX_ID128_NULL, nullptr, older, SIZE_MAX, &ids, &n),
                        1);
                std::vector<std::string> got;
                for (size_t i = 0; i < n; i++)
                        got.push_back(id_string(ids[i].id) + " " + std::to_string(ids[i].first_entry) + "-" +
                                      std::to_string(ids[i].last_entry));
                free(ids);
                std::vector<std::string> want = {id_string(BOOT_A) + " 1000-2000", id_string(BOOT_B) + " 3000-4500",
                                                 id_string(BOOT_C) + " 5000-6000"};
                if (older)
                        std::reverse(want.begin(), want.end());
                EXPECT_EQ(got, want) << (older ? "newest first" : "oldest first");
        }

        LogId *ids = nullptr;
        // A stale count of 9, so that the 2 expected below can only come from the call.
        size_t n = 9;
        ASSERT_EQ(journal_get_log_ids(b.j.get(), LOG_BOOT_ID, VX_ID128_NULL, nullptr, true, 2, &ids, &n), 1);
        EXPECT_EQ(n, 2U);
        free(ids);
        // A limit of 0 returns 0 for nothing found. Even then both outputs must be set: n drops
        // from 2 to 0, and ids, which still held the array released above, is passed to free once
        // more.
        ASSERT_EQ(journal_get_log_ids(b.j.get(), LOG_BOOT_ID, VX_ID128_NULL, nullptr, true, 0, &ids, &n), 0);
        EXPECT_EQ(n, 0U);
        free(ids);
}

TEST(LogIds, Invocations) {
        BootsJournal b;
        vx_id128_t got;
        // A null _VEXMORA_INVOCATION_ID falls through to INVOCATION_ID.
        ASSERT_EQ(journal_find_log_id(b.j.get(), LOG_SYSTEM_UNIT_INVOCATION_ID, VX_ID128_NULL, "a.service",
                                      VX_ID128_NULL, 0, &got),
                  1);
        EXPECT_EQ(id_string(got), INV2);
        // One step back from the latest invocation. Both belong to boot B, which shows that the
        // offset counts invocations and not boots.
        ASSERT_EQ(journal_find_log_id(b.j.get(), LOG_SYSTEM_UNIT_INVOCATION_ID, VX_ID128_NULL, "a.service",
                                      VX_ID128_NULL, -1, &got),
                  1);
        EXPECT_EQ(id_string(got), INV1);
        // Restricting the search to a boot without entries of the unit gives 0, the same answer as
        // an offset out of range, and not an error.
        EXPECT_EQ(journal_find_log_id(b.j.get(), LOG_SYSTEM_UNIT_INVOCATION_ID, BOOT_A, "a.service", VX_ID128_NULL, 0,
                                      &got),
                  0)
                << "none in boot A";
        ASSERT_EQ(journal_find_log_id(b.j.get(), LOG_USER_UNIT_INVOCATION_ID, VX_ID128_NULL, "u.service", VX_ID128_NULL,
                                      0, &got),
                  1);
        EXPECT_EQ(id_string(got), INV3) << "only USER_INVOCATION_ID";

        LogId *ids = nullptr;
        size_t n = 0;
        // The limit of 10 exceeds the two invocations there are, so n gives the real count. They
        // come oldest first, and the first_entry of INV1 is the realtime of b1.
        ASSERT_EQ(
                journal_get_log_ids(b.j.get(), LOG_SYSTEM_UNIT_INVOCATION_ID, BOOT_B, "a.service", false, 10, &ids, &n),
                1);
        ASSERT_EQ(n, 2U);
        EXPECT_EQ(id_string(ids[0].id), INV1);
        EXPECT_EQ(ids[0].first_entry, 3000U);
        EXPECT_EQ(id_string(ids[1].id), INV2);
        free(ids);
}

// Which messages of a journal the matches of one builder let through.
std::vector<std::string> matched(const std::string &path, const std::function<int(vx_journal *)> &add) {
        const char *paths[] = {path.c_str(), nullptr};
        OwnedJournal j;
        EXPECT_EQ(vx_journal_open_files(j.put(), paths, 0), 0);
        EXPECT_EQ(add(j.get()), 0);
        std::vector<std::string> got;
        while (vx_journal_next(j.get()) > 0) {
                const void *d;
                size_t l;
                EXPECT_EQ(vx_journal_get_data(j.get(), "MESSAGE", &d, &l), 0);
                // The data is the whole field with its name, so the 8 characters of "MESSAGE=" are
                // skipped. The text is copied at once because d refers to memory of the reader,
                // which moves on with the next step.
                got.emplace_back(static_cast<const char *>(d) + 8, l - 8);
        }
        return got;
}

TEST(LogsShowJournal, UnitMatches) {
        const std::string me = "_UID=" + std::to_string(getuid()), other = "_UID=4242";
        NewJournal w;
        // Near misses stand beside the entries that should match. UNIT= counts from _PID=1 but not
        // from _PID=7, the core dump and the slice need their flags, and the entries of user 4242
        // differ from the caller's own in _UID alone.
        write_entries(w, {{{"MESSAGE=own", "_VEXMORA_UNIT=a.service"}},
                          {{"MESSAGE=from manager", "_PID=1", "UNIT=a.service"}},
                          {{"MESSAGE=unit field only", "_PID=7", "UNIT=a.service"}},
                          {{"MESSAGE=about it", "_UID=0", "OBJECT_VEXMORA_UNIT=a.service"}},
                          {{"MESSAGE=core", "MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1", "COREDUMP_UNIT=a.service"}},
                          {{"MESSAGE=in slice", "_VEXMORA_SLICE=s.slice"}},
                          {{"MESSAGE=user own", "_VEXMORA_USER_UNIT=u.service", me}},
                          {{"MESSAGE=user other", "_VEXMORA_USER_UNIT=u.service", other}},
                          {{"MESSAGE=user about", "OBJECT_VEXMORA_USER_UNIT=u.service", "_UID=0"}},
                          {{"MESSAGE=user slice", "_VEXMORA_USER_SLICE=app.slice", me}},
                          {{"MESSAGE=user slice other", "_VEXMORA_USER_SLICE=app.slice", other}}});
        using V = std::vector<std::string>;
        EXPECT_EQ(matched(w.path,
                          [](vx_journal *j) { return add_matches_for_unit_full(j, UnitMatchFlags{}, "a.service"); }),
                  (V{"own", "from manager", "about it"}));
        // The flag only adds to the plain unit matches: the core dump message joins the three from
        // before.
        EXPECT_EQ(matched(w.path,
                          [](vx_journal *j) { return add_matches_for_unit_full(j, UNIT_MATCH_COREDUMP, "a.service"); }),
                  (V{"own", "from manager", "about it", "core"}));
        EXPECT_EQ(matched(w.path,
                          [](vx_journal *j) { return add_matches_for_unit_full(j, UNIT_MATCH_SLICE, "s.slice"); }),
                  (V{"in slice"}));
        // The unit's own entries have to carry the caller's user ID, which drops "user other"; a
        // message about the unit is accepted from user 0.
        EXPECT_EQ(
                matched(w.path,
                        [](vx_journal *j) { return add_matches_for_user_unit_full(j, UnitMatchFlags{}, "u.service"); }),
                (V{"user own", "user about"}));
        EXPECT_EQ(
                matched(w.path,
                        [](vx_journal *j) { return add_matches_for_user_unit_full(j, UNIT_MATCH_SLICE, "app.slice"); }),
                (V{"user slice"}));
        vx_id128_t inv;
        ASSERT_EQ(vx_id128_from_string(INV1, &inv), 0);
        NewJournal v;
        // The same invocation ID in two different fields, and another ID in the third entry, which
        // must be left out.
        write_entries(v, {{{"MESSAGE=x", std::string("OBJECT_VEXMORA_INVOCATION_ID=") + INV1}},
                          {{"MESSAGE=y", std::string("USER_INVOCATION_ID=") + INV1}},
                          {{"MESSAGE=z", std::string("INVOCATION_ID=") + INV2}}});
        EXPECT_EQ(matched(v.path, [&](vx_journal *j) { return add_matches_for_invocation_id(j, inv); }), (V{"x", "y"}));
}

// A unit's log in a sandbox whose journal is a runtime file of the running boot.
TEST(LogsShowJournal, UnitLog) {
        EXPECT_EQ(show_journal_by_unit(stdout, "none.service", nullptr, OUTPUT_SHORT, 80, 0, 0, OutputFlags{}, 0, true,
                                       nullptr),
                  0)
                << "how_many 0 opens nothing";

        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // If the host has a persistent journal directory, an empty file system is mounted
                // over it, so that only the runtime file made below can supply entries.
                if (access("/var/log/journal", F_OK) >= 0)
                        vxtest::mount_tmpfs("/var/log/journal");
                vx_id128_t boot;
                // The log of a unit is limited to the running boot, so the entries need the real
                // boot ID to be shown; the one under BOOT_A must not appear.
                ASSERT_EQ(vx_id128_get_boot(&boot), 0);
                const std::string dir = "/run/log/journal/3d1219c7c4c5404aaa1f6d2a48adfda4";
                vxtest::make_dirs(dir);
                {
                        // The file is written at a path of the writer's own choosing and then
                        // copied to where the log reader looks. The copy is made inside this
                        // block, while the writer and its file still exist.
                        NewJournal w;
                        const std::vector<std::string> u = {"_VEXMORA_UNIT=w.service", "SYSLOG_IDENTIFIER=w"};
                        auto with = [&](std::string m, vx_id128_t id) {
                                std::vector<std::string> f = u;
                                f.push_back("MESSAGE=" + m);
                                f.push_back("_BOOT_ID=" + id_string(id));
                                return f;
                        };
                        // The monotonic times 50 to 300 are what not_before is compared with
                        // below, and the realtimes T0 + 1 to T0 + 4 give the last digits 7 to 0 in
                        // the output. The entry of x.service lies between two of the unit's own
                        // and must neither be shown nor counted.
                        write_entries(w, {{with("old boot", BOOT_A), T0, 50, BOOT_A},
                                          {with("one", boot), T0 + 1, 100, boot},
                                          {{"_VEXMORA_UNIT=x.service", "MESSAGE=other", "_BOOT_ID=" + id_string(boot)},
                                           T0 + 2,
                                           150,
                                           boot},
                                          {with("two", boot), T0 + 3, 200, boot},
                                          {with("three", boot), T0 + 4, 300, boot}});
                        vxtest::run_command("cp " + w.path + " " + dir + "/system.journal");
                }

                // Runs show_journal_by_unit for w.service and returns its text; the result code
                // goes to r, so that a test can check both.
                auto run = [](unsigned how_many, usec_t not_before, OutputFlags flags, int *r) {
                        char *buf = nullptr;
                        size_t size = 0;
                        FILE *f = open_memstream(&buf, &size);
                        *r = show_journal_by_unit(f, "w.service", nullptr, OUTPUT_SHORT_UNIX, 200, not_before, how_many,
                                                  flags, 0, true, nullptr);
                        fclose(f);
                        std::string s(buf, size);
                        free(buf);
                        return s;
                };
                int r;
                const std::string lines = "1700000000.123457 w: one\n1700000000.123459 w: two\n"
                                          "1700000000.123460 w: three\n";
                // The unit is said to have started at monotonic 1, but the journal's first entry
                // of this boot is at 100. Earlier lines may be gone, hence the notice. The leading
                // empty line comes from OUTPUT_BEGIN_NEWLINE.
                EXPECT_EQ(run(10, 1, OUTPUT_WARN_CUTOFF | OUTPUT_BEGIN_NEWLINE, &r),
                          "\n" + lines +
                                  "Notice: journal has been rotated since unit was started, output may be "
                                  "incomplete.\n");
                EXPECT_EQ(r, 0);
                EXPECT_EQ(run(10, 1, OutputFlags{}, &r), lines) << "no notice unless asked";
                // A limit keeps the newest entries and still prints them oldest first: of three,
                // "two" and "three" remain.
                EXPECT_EQ(run(2, 0, OutputFlags{}, &r), "1700000000.123459 w: two\n1700000000.123460 w: three\n");
                // Of 100, 200 and 300 only the last is at or after 250. The journal reaches back
                // before 250, so nothing can be missing and no notice is due even though it was
                // asked for.
                EXPECT_EQ(run(10, 250, OUTPUT_WARN_CUTOFF, &r), "1700000000.123460 w: three\n")
                        << "from not_before on, which the journal still covers";
                // No entry is as late as 1000. The empty line is written only ahead of a first
                // entry, so the output stays empty.
                EXPECT_EQ(run(10, 1000, OUTPUT_BEGIN_NEWLINE, &r), "") << "nothing shown, no empty line";
        });
}

} // namespace

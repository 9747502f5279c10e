// The ini-style parser: lines, continuations and comments, sections and assignments with their messages,
// the keyword-table lookups, main files with drop-ins, section identities and stat records by path.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conf-parser.h"
#include "death-text.h"
#include "fileio.h"
#include "files.h"
#include "hashmap.h"
#include "log-capture.h"
#include "log-listeners.h"
#include "log.h"
#include "poisoned.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using namespace std::string_literals;

// One assignment as the parser handed it to record(). Tables of expected rows are written with the
// row() helpers and compared as whole vectors, so the order of assignments counts as much as their
// content.
struct Row {
        // nullopt stands for a null section pointer, which is what a key before the first header
        // gets when no section list is given. It differs from an empty string, so a parser passing
        // "" there would fail the comparison.
        std::optional<std::string> section;
        std::string key, value;
        unsigned line = 0;
        // Line of the header that opened the section, 0 when there is none. Two [Unit] headers in
        // one file give rows that differ here.
        unsigned section_line = 0;
        std::string file = {};

        // The file is left out on purpose: it is a path inside a temporary directory, and the
        // row() helpers leave it empty. Tests that care about the file, such as those built on
        // parse_many(), put it into their own strings.
        bool operator==(const Row &o) const {
                return section == o.section && key == o.key && value == o.value && line == o.line &&
                       section_line == o.section_line;
        }
};

// gtest finds this overload by argument-dependent lookup and uses it when a comparison of rows
// fails. Key and value go through PrintToString so that control characters, trailing blanks and
// broken UTF-8 stay visible.
void PrintTo(const Row &r, std::ostream *os) {
        *os << "{" << (r.section ? "[" + *r.section + "]" : "-"s) << " " << testing::PrintToString(r.key) << "="
            << testing::PrintToString(r.value) << " @" << r.line << " (section @" << r.section_line << ") " << r.file
            << "}";
}

// Every key is known; its parser records the assignment, or fails for the key "Fail".
struct Recorder {
        std::vector<Row> rows;
        // Returned by record() for the key "Fail". The tests use an errno value the parser has no
        // other reason to return for such input, so seeing it come back shows that it was passed
        // through unchanged.
        int fail_with = -ENOEXEC;
};

// The userdata pointer must be a Recorder, the one given to config_parse(). The failing key
// returns before anything is stored, so rows holds just the assignments that were accepted ahead
// of the failure. A null section has to be tested first, since building a std::string from null is
// undefined.
int record(const char *, const char *filename, unsigned line, const char *section, unsigned section_line,
           const char *lvalue, int, const char *rvalue, void *, void *userdata) {
        auto *rec = static_cast<Recorder *>(userdata);
        if (streq(lvalue, "Fail"))
                return rec->fail_with;
        rec->rows.push_back({section ? std::optional<std::string>(section) : std::nullopt, lvalue, rvalue, line,
                             section_line, filename});
        return 1;
}

// Returns 0 for a key that is not in the table and leaves the outputs alone, or 1 with the outputs
// filled. Returning 1 with a null function is the third case: the key is known, yet nothing is
// called for it. Whether a 0 leads to a warning is the parser's decision, and it treats the two
// prefixes differently: "UnknownKey" is warned about, "X-Key" is not.
int record_lookup(const void *, const char *, const char *lvalue, ConfigParserCallback *ret_func, int *ret_ltype,
                  void **ret_data, void *) {
        // Keys starting with "Unknown" are not in the table, "Ignored" has no parser.
        if (startswith(lvalue, "Unknown") || startswith(lvalue, "X-"))
                return 0;
        *ret_func = streq(lvalue, "Ignored") ? nullptr : record;
        *ret_ltype = 0;
        *ret_data = nullptr;
        return 1;
}

// Shared by the callback and parse_text(), which clears it before a parse and copies it into the
// result afterwards. It is not locked, so parses that record levels must not run at the same time.
std::vector<int> syntax_levels;
void record_syntax_level(const char *, int level, void *) {
        syntax_levels.push_back(level);
}

// A stream that cannot seek: a socket that a thread feeds with text and then closes.
class FedStream {
      public:
        // The text is written from a thread because some cases exceed 1 MiB, more than a socket
        // buffer can be counted on to hold: writing it all before the parser starts reading could
        // block for good. The lambda owns its own copy of the text and the write end, while f_
        // owns the read end.
        explicit FedStream(std::string text) {
                int sv[2];
                EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
                f_.reset(fdopen(sv[0], "r"));
                EXPECT_TRUE(f_);
                writer_ = std::thread([fd = sv[1], text = std::move(text)] {
                        for (size_t i = 0; i < text.size();) {
                                // A parse that stops at a failing line may close the socket with
                                // text still unsent. MSG_NOSIGNAL turns that into an EPIPE result
                                // instead of a SIGPIPE that would kill the test program. A short
                                // send is normal, so the loop goes on from the count that was
                                // accepted.
                                ssize_t n = send(fd, text.data() + i, text.size() - i, MSG_NOSIGNAL);
                                if (n <= 0)
                                        break; // the reader went away
                                i += static_cast<size_t>(n);
                        }
                        // Closing the write end is what gives the reader its end of file; without
                        // it the parser would wait for more text after the last byte.
                        close(fd);
                });
        }
        ~FedStream() {
                // The order matters. If the parse ended early, the writer may be blocked in send()
                // on a full buffer; closing the read end makes that call fail and lets the thread
                // finish. Joining first could wait forever.
                f_.reset();
                writer_.join();
        }
        FILE *get() const { return f_.get(); }

      private:
        OwnedFile f_;
        std::thread writer_;
};

// How the parser gets the text: the file by name, a stream of the file, or a stream that cannot seek.
enum class Via { Name, Stream, Socket };
// The tables of cases run once per way, so the same text must give the same rows and result
// whether it comes from a path, a seekable stream or a socket.
constexpr Via every_way[] = {Via::Name, Via::Stream, Via::Socket};

std::string way_name(Via via) {
        return via == Via::Name ? "" : via == Via::Stream ? " (stream)" : " (socket)";
}

// Parses text as a file, opened by name or handed over as a stream; the rows recorded, the result and
// the levels of the syntax messages.
struct Parsed {
        int r;
        std::vector<Row> rows;
        std::vector<int> levels;
};

// The file is written for the socket case too, because the path is still passed along with the
// stream. Null sections means no section list, which accepts any section name.
Parsed parse_text(const std::string &text, const char *sections = nullptr, ConfigParseFlags flags = {},
                  Via via = Via::Name) {
        vxtest::TempDir dir("conf-parser");
        std::string path = dir.file("f.conf", text);
        OwnedFile f;
        std::optional<FedStream> fed;
        if (via == Via::Stream) {
                f.reset(fopen(path.c_str(), "re"));
                EXPECT_TRUE(f);
        } else if (via == Via::Socket)
                fed.emplace(text);
        // For Via::Name no stream was opened, so this is null and config_parse() opens the path
        // itself.
        FILE *stream = via == Via::Socket ? fed->get() : f.get();
        Recorder rec;
        syntax_levels.clear();
        // The callback is set just around the parse and taken away again right after, so that
        // messages of later code do not end up in syntax_levels.
        set_log_syntax_callback(record_syntax_level, nullptr);
        int r = config_parse(nullptr, path.c_str(), stream, sections, record_lookup, nullptr, flags, &rec, nullptr);
        set_log_syntax_callback(nullptr, nullptr);
        return {r, rec.rows, syntax_levels};
}

Row row(const char *key, const char *value, unsigned line) {
        return {std::nullopt, key, value, line, 0};
}
// Expected row inside a section; the second argument is the line of the header and the last one
// the line of the assignment.
Row row(const char *section, unsigned section_line, const char *key, const char *value, unsigned line) {
        return {section, key, value, line, section_line};
}

TEST(ConfigParse, PhysicalLines) {
        // Exactly as long as the limit, which is one byte too many for a physical line. The cases
        // cut it down from there: substr(1) is the longest line that still passes, and "K=" plus
        // substr(3) has the same length, 2 + LONG_LINE_MAX - 3.
        const std::string mib(LONG_LINE_MAX, 'x');
        const struct {
                const char *name;
                std::string text;
                std::vector<Row> rows;
        } cases[] = {
                {"plain", "A=1\nB = two words \n", {row("A", "1", 1), row("B", "two words", 2)}},
                {"comments and blanks count as lines", "# c\n ; c\n\n\t\nA=1\n", {row("A", "1", 5)}},
                {"CR, CRLF and NUL end lines",
                 "A=1\r\nB=2\rC=3\0D=4"s,
                 {row("A", "1", 1), row("B", "2", 2), row("C", "3", 3), row("D", "4", 4)}},
                {"comment inside a continuation", "K=a \\\n# comment\n  b\n", {row("K", "a    b", 3)}},
                {"even backslash run ends the line", "K=a\\\\\nL=b\n", {row("K", "a\\\\", 1), row("L", "b", 2)}},
                {"odd backslash run continues", "K=a\\\\\\\nb\n", {row("K", "a\\\\ b", 2)}},
                {"escaped pair then continuation", "K=\\\\a\\\nb\n", {row("K", "\\\\a b", 2)}},
                {"blank line ends a continuation", "K=a\\\n\nL=b\n", {row("K", "a", 2), row("L", "b", 3)}},
                {"continuation at end of file", "A=1\nK=a\\\nb\\", {row("A", "1", 1), row("K", "a b", 4)}},
                {"byte-order mark on the first line only",
                 "\xef\xbb\xbf"
                 "A=1\n\xef\xbb\xbf"
                 "B=2\n",
                 {row("A", "1", 1), row("\xef\xbb\xbf"
                                        "B",
                                        "2", 2)}},
                {"only the first mark seen is removed, wherever it is",
                 "A=1\n\xef\xbb\xbf"
                 "B=2\n",
                 {row("A", "1", 1), row("B", "2", 2)}},
                {"comment starters after = belong to the value", "K=v # c ; d\n", {row("K", "v # c ; d", 1)}},
                {"the key ends at the first =", "K = a=b =c\n", {row("K", "a=b =c", 1)}},
                {"empty value", "K=\nL= \t\n", {row("K", "", 1), row("L", "", 2)}},
                {"a known key without parser", "Ignored=1\nA=2\n", {row("A", "2", 2)}},
                {"longest line", mib.substr(1) + "\n", {}},
                {"longest line as a value", "K=" + mib.substr(3), {row("K", mib.substr(3).c_str(), 1)}},
                {"longest continuation",
                 "K=" + mib.substr(0, LONG_LINE_MAX / 2) + "\\\n" + mib.substr(0, LONG_LINE_MAX / 2 - 3),
                 {row("K", (mib.substr(0, LONG_LINE_MAX / 2) + " " + mib.substr(0, LONG_LINE_MAX / 2 - 3)).c_str(),
                      2)}},
        };
        for (const auto &c : cases)
                for (Via via : every_way) {
                        SCOPED_TRACE(c.name + way_name(via));
                        // The result is 1 even where a line was skipped with a warning; such lines
                        // do not fail the file.
                        Parsed p = parse_text(c.text, nullptr, {}, via);
                        // A long line without "=" is warned about and skipped.
                        EXPECT_EQ(p.r, 1);
                        EXPECT_EQ(p.rows, c.rows);
                }
}

// Counterpart of the cases above: here the parse stops at the bad line and returns its error. Rows
// before that line stay recorded, so a caller can be left with settings from the first part of a
// refused file.
TEST(ConfigParse, LimitsAndFatalLines) {
        const std::string mib(LONG_LINE_MAX, 'x');
        // Each "C=3" or "B=2" after the bad line is there to show that parsing did stop, as it
        // would otherwise turn up in the rows. The joined case has 2 + half + 1 + half bytes, 3
        // over the limit, though neither physical line is too long by itself. A header line has to
        // end in "]", so a comment behind it is an error and not ignored text.
        const struct {
                const char *name;
                std::string text;
                int r;
                std::vector<Row> rows; // parsed before the failure
        } cases[] = {
                {"line of 1 MiB", "A=1\n" + mib + "\nB=2\n", -ENOBUFS, {row("A", "1", 1)}},
                {"continuation past 1 MiB",
                 "A=1\nK=" + mib.substr(0, LONG_LINE_MAX / 2) + "\\\n" + mib.substr(0, LONG_LINE_MAX / 2),
                 -ENOBUFS,
                 {row("A", "1", 1)}},
                {"not UTF-8", "A=1\nB=\xff\nC=3\n", -EINVAL, {row("A", "1", 1)}},
                {"parser failure stops the file", "A=1\nFail=x\nC=3\n", -ENOEXEC, {row("A", "1", 1)}},
                {"parser failure in the last continuation", "A=1\nFail=x\\", -ENOEXEC, {row("A", "1", 1)}},
                {"header without ]", "A=1\n[Foo\nC=3\n", -EBADMSG, {row("A", "1", 1)}},
                {"text after the header", "[Foo] # c\nC=3\n", -EBADMSG, {}},
                {"quote in the header", "[Fo\"o]\nC=3\n", -EBADMSG, {}},
                {"backslash in the header", "[Fo\\o]\nC=3\n", -EBADMSG, {}},
                {"a lone [", "[\n", -EBADMSG, {}},
        };
        for (const auto &c : cases)
                for (Via via : every_way) {
                        SCOPED_TRACE(c.name + way_name(via));
                        Parsed p = parse_text(c.text, nullptr, {}, via);
                        EXPECT_EQ(p.r, c.r);
                        EXPECT_EQ(p.rows, c.rows);
                }

        // A parser's -ENOMEM ends the parse as well.
        vxtest::TempDir dir("conf-parser");
        std::string path = dir.file("f.conf", "Fail=1\nA=2\n");
        Recorder rec;
        // The other cases use the default -ENOEXEC and no flags; this one adds the warn flag,
        // which must not change the returned error.
        rec.fail_with = -ENOMEM;
        EXPECT_EQ(config_parse(nullptr, path.c_str(), nullptr, nullptr, record_lookup, nullptr, CONFIG_PARSE_WARN, &rec,
                               nullptr),
                  -ENOMEM);
        EXPECT_TRUE(rec.rows.empty());
}

// Line ends, continuations and multi-byte characters on every side of a read buffer's edge: a leading
// comment moves them across the 4 and 8 KiB marks one byte at a time.
TEST(ConfigParse, LinesAcrossReadBlocks) {
        const std::string body = "A=1\r\nB=2\n\rC=3\r\rD=4\0\nK=a\\\r\n# c\n b\nL=c\\\\\nM=\xc3\xa9\n"s;
        const std::vector<Row> rows = {row("A", "1", 2),        row("B", "2", 3),     row("C", "3", 4),
                                       row("D", "4", 6),        row("K", "a  b", 10), row("L", "c\\\\", 11),
                                       row("M", "\xc3\xa9", 12)};
        // The comment takes k + 2 bytes with its "#" and line end, so the body starts at offset k
        // + 2. The body is 44 bytes: for the 4096 mark it starts at 4050 and ends before the mark
        // in the first round, and starts at 4100, past it, in the last. In between, every position
        // in the body lies on the edge once. A longer body widens the range by itself.
        for (size_t mark : {4096u, 8192u})
                for (size_t k = mark - body.size() - 4; k <= mark + 2; k++)
                        for (Via via : every_way) {
                                SCOPED_TRACE("comment of " + std::to_string(k) + way_name(via));
                                Parsed p = parse_text("#" + std::string(k, 'p') + "\n" + body, nullptr, {}, via);
                                EXPECT_EQ(p.r, 1);
                                EXPECT_EQ(p.rows, rows);
                        }
}

// A stream handed over stands right behind the line that ended the parse and its line end, as a reader
// taking one byte at a time leaves it.
TEST(ConfigParse, StreamStandsBehindTheLastLineTaken) {
        const struct {
                std::string text;
                int r;
                int next;
        } cases[] = {
                {"A=1\nFail=x\r\nB=2\n", -ENOEXEC, 'B'},
                {"Fail=x\n\nB=2\n", -ENOEXEC, '\n'},
                {"Fail=x\n\r\0B"s, -ENOEXEC, 'B'},
                {"Fail=x\r\rB", -ENOEXEC, '\r'},
                {"A=1\nFail=x", -ENOEXEC, EOF},
                {"A=1\n" + std::string(LONG_LINE_MAX, 'x') + "yz", -ENOBUFS, 'y'},
                {"A=1\n", 1, EOF},
        };
        vxtest::TempDir dir("conf-parser");
        for (const auto &c : cases) {
                // Shortened because one of the texts is longer than 1 MiB and would flood the
                // failure message.
                SCOPED_TRACE(c.text.substr(0, 20));
                std::string path = dir.file("f.conf", c.text);
                // A stream of a regular file is read in blocks, one that cannot seek a byte at a time.
                OwnedFile f{fopen(path.c_str(), "re")};
                ASSERT_TRUE(f);
                // Holds the same text as the file, so both kinds of stream are held to the same
                // next character.
                FedStream fed{c.text};
                for (FILE *stream : {f.get(), fed.get()}) {
                        Recorder rec;
                        EXPECT_EQ(config_parse(nullptr, path.c_str(), stream, nullptr, record_lookup, nullptr, {}, &rec,
                                               nullptr),
                                  c.r);
                        // For the regular file this fails if text read ahead in a block is not
                        // given back: the next read would start somewhere behind the line instead
                        // of right after it.
                        EXPECT_EQ(fgetc(stream), c.next);
                }
        }
}

TEST(ConfigParse, Sections) {
        // A list of NUL-terminated names ended by an empty one; the literal's own terminator
        // supplies that last empty string. A leading "-" marks a section that is known but skipped
        // without a message, so "[Extra]" is dropped quietly while "[Other]" is warned about.
        static const char sections[] = "Unit\0-Extra\0Service\0";
        const std::string text = "Before=0\n"     // 1: outside any section, warned about
                                 "[Extra]\n"      // 2: skipped silently
                                 "A=1\n"          // 3
                                 "[X-Vendor]\n"   // 4: skipped silently
                                 "B=2\n"          // 5
                                 "[Other]\n"      // 6: one warning
                                 "C=3\n"          // 7: dropped without a message
                                 "[Unit]\n"       // 8
                                 "D=4\n"          // 9
                                 "UnknownKey=5\n" // 10: warned about
                                 "X-Key=6\n"      // 11: silently
                                 "[Service]\n"    // 12
                                 "E=7\n"          // 13
                                 "[Unit]\n"       // 14: a second occurrence with its own line
                                 "F=8\n"          // 15
                                 "NoEquals\n"     // 16
                                 "=v\n";          // 17

        Parsed p = parse_text(text, sections);
        EXPECT_EQ(p.r, 1);
        EXPECT_EQ(p.rows, (std::vector<Row>{row("Unit", 8, "D", "4", 9), row("Service", 12, "E", "7", 13),
                                            row("Unit", 14, "F", "8", 15)}));
        EXPECT_EQ(p.levels, std::vector<int>(5, LOG_WARNING));

        // Relaxed: only the malformed lines are still warned about.
        p = parse_text(text, sections, CONFIG_PARSE_RELAXED);
        EXPECT_EQ(p.r, 1);
        EXPECT_EQ(p.rows.size(), 3u);
        EXPECT_EQ(p.levels, std::vector<int>(2, LOG_WARNING));

        // Without a section list every section is taken and assignments before the first header have none.
        p = parse_text("A=1\n[Any]\nB=2\n[X-Foo]\nC=3\n");
        EXPECT_EQ(p.r, 1);
        EXPECT_EQ(p.rows,
                  (std::vector<Row>{row("A", "1", 1), row("Any", 2, "B", "2", 3), row("X-Foo", 4, "C", "3", 5)}));
        EXPECT_TRUE(p.levels.empty());
}

TEST(ConfigParse, Messages) {
        static const char sections[] = "Unit\0";
        // Priority 4 goes with lines that are skipped and 3 with headers that end the parse. The
        // invalid byte in a value is shown as U+FFFD in the message, while the control character
        // in the header is expected there as it stands.
        const struct {
                const char *text;
                const char *message;
                const char *priority;
        } cases[] = {
                {"A=1\n", "f.conf:1: Assignment outside of section. Ignoring.", "4"},
                {"\n[Nope]\n", "f.conf:2: Unknown section 'Nope'. Ignoring.", "4"},
                {"[Unit]\nA\n", "f.conf:2: Missing '=', ignoring line.", "4"},
                {"[Unit]\n = 1\n", "f.conf:2: Missing key name before '=', ignoring line.", "4"},
                {"[Unit]\nUnknownK=1\n", "f.conf:2: Unknown key 'UnknownK' in section [Unit], ignoring.", "4"},
                {"[Unit]\nA=\xc3\n", "f.conf:2: String is not UTF-8 clean, ignoring assignment: A=\uFFFD", "4"},
                {"[Unit\n", "f.conf:1: Invalid section header '[Unit'", "3"},
                {"[U\x01]\n", "f.conf:1: Bad characters in section header '[U\x01]'", "3"},
        };
        vxtest::with_journal([&](vxtest::JournalListener &journal) {
                vxtest::TempDir dir("conf-parser");
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.text);
                        std::string path = dir.file("f.conf", c.text);
                        Recorder rec;
                        // Relative to the directory, so that the message holds a fixed name.
                        ASSERT_EQ(chdir(dir.path().c_str()), 0);
                        (void) config_parse(nullptr, "f.conf", nullptr, sections, record_lookup, nullptr, {}, &rec,
                                            nullptr);
                        // The file name is checked both in the text and as a separate journal
                        // field, as tools that filter the journal rely on the field.
                        EXPECT_TRUE(vxtest::logged(journal, c.message,
                                                   {{"PRIORITY", c.priority}, {"CONFIG_FILE", "f.conf"}}));
                }

                // Without sections the unknown key names none; the unit name travels along.
                std::string path = dir.file("g.conf", "UnknownK=1\n");
                // Shared by the remaining calls of this test, which look at results and messages
                // and not at the rows that pile up in it.
                Recorder rec;
                EXPECT_EQ(config_parse("foo.service", path.c_str(), nullptr, nullptr, record_lookup, nullptr, {}, &rec,
                                       nullptr),
                          1);
                EXPECT_TRUE(vxtest::logged(journal, path + ":1: Unknown key 'UnknownK', ignoring.",
                                           {{"USER_UNIT", "foo.service"}, {"CONFIG_LINE", "1"}}));

                // A line too long to read fails the file, logged at the line itself with or without the warn
                // flag (the unit loader has none); so does a continued assignment that grows too long.
                std::string too_long = dir.file("h.conf", "A=1\n" + std::string(LONG_LINE_MAX, 'x'));
                std::string continued = dir.file("h2.conf", "A=1\nB=" + std::string(LONG_LINE_MAX / 2, 'x') + "\\\n" +
                                                                    std::string(LONG_LINE_MAX / 2, 'y') + "\n");
                for (ConfigParseFlags flags : {ConfigParseFlags{}, CONFIG_PARSE_WARN}) {
                        EXPECT_EQ(config_parse("foo.service", too_long.c_str(), nullptr, nullptr, record_lookup,
                                               nullptr, flags, &rec, nullptr),
                                  -ENOBUFS);
                        EXPECT_TRUE(vxtest::logged(
                                journal,
                                too_long + ":2: Line too long (1048576 bytes or more), refusing "
                                           "file.",
                                {{"PRIORITY", "3"}, {"CONFIG_LINE", "2"}, {"USER_UNIT", "foo.service"}}));
                        EXPECT_EQ(config_parse(nullptr, continued.c_str(), nullptr, nullptr, record_lookup, nullptr,
                                               flags, &rec, nullptr),
                                  -ENOBUFS);
                        EXPECT_TRUE(vxtest::logged(journal,
                                                   continued + ":3: Continuation line too long (more than 1048576 "
                                                               "bytes), refusing file.",
                                                   {{"PRIORITY", "3"}}));
                }

                // With the warn flag a failing key parser is logged too, at warning priority
                // although the parse itself fails with the parser's error.
                std::string failing = dir.file("i.conf", "A=1\nFail=2\n");
                EXPECT_EQ(config_parse(nullptr, failing.c_str(), nullptr, nullptr, record_lookup, nullptr,
                                       CONFIG_PARSE_WARN, &rec, nullptr),
                          -ENOEXEC);
                EXPECT_TRUE(vxtest::logged(journal, failing + ":2: Failed to parse file: " + strerror(ENOEXEC),
                                           {{"PRIORITY", "4"}}));
        });
}

// A file of many unknown keys warns of the first sixteen and counts the others once, at its end.
TEST(ConfigParse, UnknownKeysWarnedAFewTimesPerFile) {
        static const char sections[] = "Unit\0";
        vxtest::TempDir dir("conf-parser");
        std::string many = "[Unit]\n";
        for (int i = 0; i < 20; i++)
                many += "Unknown" + std::to_string(i) + "=1\n";
        std::string path = dir.file("u.conf", many);
        for (int file = 0; file < 2; file++) { // the count starts afresh with each file
                Recorder rec;
                int r = 0;
                std::string log = vxtest::capture_log([&] {
                        r = config_parse(nullptr, path.c_str(), nullptr, sections, record_lookup, nullptr, {}, &rec,
                                         nullptr);
                });
                EXPECT_EQ(r, 1);
                EXPECT_LOGGED(log, path + ":17: Unknown key 'Unknown15' in section [Unit], ignoring.");
                // The seventeenth key must not be named at all, neither in a warning of its own
                // nor in the summary.
                EXPECT_EQ(log.find("Unknown16"), std::string::npos) << log;
                EXPECT_LOGGED(log, path + ":21: 4 more unknown keys in this file, ignoring.");
        }
}

TEST(ConfigParse, FilesAndStreams) {
        vxtest::TempDir dir("conf-parser");
        Recorder rec;

        // A missing file is no error; its stat record is cleared.
        struct stat st;
        // Filled with a pattern first, so that a record left untouched cannot pass for a cleared
        // one.
        memset(&st, 0xa5, sizeof st);
        // The result 0 tells a missing file from one that was read, which gives 1, even with the
        // warn flag set.
        EXPECT_EQ(config_parse(nullptr, (dir / "missing").c_str(), nullptr, nullptr, record_lookup, nullptr,
                               CONFIG_PARSE_WARN, &rec, &st),
                  0);
        struct stat zero = {};
        EXPECT_EQ(memcmp(&st, &zero, sizeof st), 0);

        // Other open failures are errors.
        vxtest::make_dir(dir / "d");
        EXPECT_EQ(config_parse(nullptr, (dir / "d/").c_str(), nullptr, nullptr, record_lookup, nullptr, {}, &rec,
                               nullptr),
                  -EISDIR);

        // A stream is read from where it stands and left open; the stat record is the file's.
        std::string path = dir.file("f.conf", "A=1\nB=2\n");
        OwnedFile f{fopen(path.c_str(), "re")};
        ASSERT_TRUE(f);
        char skip[8];
        ASSERT_TRUE(fgets(skip, sizeof skip, f.get()));
        EXPECT_EQ(config_parse(nullptr, path.c_str(), f.get(), nullptr, record_lookup, nullptr, {}, &rec, &st), 1);
        EXPECT_EQ(rec.rows, std::vector<Row>{row("B", "2", 1)});
        EXPECT_EQ(st.st_ino, vxtest::lstat_of(path).st_ino);
        // EOF shows that the rest was consumed; the stream is still the caller's, and f closes it
        // later.
        EXPECT_EQ(fgetc(f.get()), EOF);

        // A file with nothing but a mark, comments and blank lines calls no parser.
        std::string empty = dir.file("e.conf", "\xef\xbb\xbf\n# a\n; b\n\n");
        rec.rows.clear();
        EXPECT_EQ(config_parse(nullptr, empty.c_str(), nullptr, "A\0", record_lookup, nullptr, {}, &rec, nullptr), 1);
        EXPECT_TRUE(rec.rows.empty());
}

// Adds ltype to the parsed number, so the stored value shows in one check that the right row was
// chosen and that its ltype and its data pointer were passed on. The pointer must refer to an int.
int store_int(const char *, const char *, unsigned, const char *, unsigned, const char *, int ltype, const char *rvalue,
              void *data, void *) {
        *static_cast<int *>(data) = atoi(rvalue) + ltype;
        return 1;
}

TEST(ConfigItemTableLookup, SectionsMustMatch) {
        int in_match = 0, bare = 0;
        // A row with a null section matches keys outside any section and is no wildcard. Rows are
        // tried in order and the first match wins, so the second "Match" row is never reached. The
        // empty row at the end terminates the table and has to stay last.
        const ConfigTableItem table[] = {
                {"Match", "Name", store_int, 100, &in_match}, {nullptr, "Name", store_int, 200, &bare},
                {"Match", "Name", store_int, 300, &bare}, // shadowed by the first row
                {"Link", "Ignored", nullptr, 0, nullptr},     {},
        };

        ConfigParserCallback func;
        int ltype;
        void *data;
        EXPECT_EQ(config_item_table_lookup(table, "Match", "Name", &func, &ltype, &data, nullptr), 1);
        EXPECT_EQ(func, store_int);
        EXPECT_EQ(ltype, 100);
        EXPECT_EQ(data, &in_match);
        EXPECT_EQ(config_item_table_lookup(table, nullptr, "Name", &func, &ltype, &data, nullptr), 1);
        EXPECT_EQ(ltype, 200);
        EXPECT_EQ(data, &bare);
        // Found with a null function: the key is known and ignored. That differs from the misses
        // below, which return 0.
        EXPECT_EQ(config_item_table_lookup(table, "Link", "Ignored", &func, &ltype, &data, nullptr), 1);
        EXPECT_EQ(func, nullptr);
        // Names are compared with case, so "match" misses as "Other" does. A miss also has to
        // reset the outputs, which still hold the values of the previous lookup here.
        for (const char *section : {"Other", "match"}) {
                EXPECT_EQ(config_item_table_lookup(table, section, "Name", &func, &ltype, &data, nullptr), 0);
                EXPECT_EQ(func, nullptr);
                EXPECT_EQ(ltype, 0);
                EXPECT_EQ(data, nullptr);
        }
        EXPECT_EQ(config_item_table_lookup(table, nullptr, "Ignored", &func, &ltype, &data, nullptr), 0);

        // Through the parser: the row of each assignment's own section.
        vxtest::TempDir dir("conf-parser");
        std::string path = dir.file("f.conf", "Name=1\n[Match]\nName=2\n[Link]\nIgnored=x\n");
        EXPECT_EQ(config_parse(nullptr, path.c_str(), nullptr, nullptr, config_item_table_lookup, table, {}, nullptr,
                               nullptr),
                  1);
        // "Name=1" stands before any header, so it takes the null-section row and stores 1 + 200.
        // "Name=2" under [Match] stores 2 + 100 in the other variable.
        EXPECT_EQ(bare, 201);
        EXPECT_EQ(in_match, 102);
}

// Target of the tables that hold offsets instead of pointers: the lookup adds the offset to the
// userdata pointer, so one constant table serves any number of Settings objects.
struct Settings {
        int a = 0;
        int b = 0;
        int top = 0;
};

// Keys are written as "Section.Key", or as the bare key when there is no section. The table is
// passed as a template argument below and therefore has to be a constant with static storage.
constexpr ConfigPerfItem settings_items[] = {
        {"Section.A", store_int, 10, offsetof(Settings, a)},
        {"Section.B", store_int, 20, offsetof(Settings, b)},
        {"Top", store_int, 0, offsetof(Settings, top)},
        {"Section.Ignored", nullptr, 0, 0},
};

TEST(ConfigItemPerfLookup, KeysAndOffsets) {
        // What the lookup receives as its table is the wrapped find function, not the array of
        // items itself.
        const void *table = config_perf_table(config_perf_item_find<settings_items>);
        Settings s;
        ConfigParserCallback func;
        int ltype;
        void *data;
        EXPECT_EQ(config_item_perf_lookup(table, "Section", "B", &func, &ltype, &data, &s), 1);
        EXPECT_EQ(func, store_int);
        EXPECT_EQ(ltype, 20);
        EXPECT_EQ(data, &s.b);
        EXPECT_EQ(config_item_perf_lookup(table, nullptr, "Top", &func, &ltype, &data, &s), 1);
        EXPECT_EQ(data, &s.top);
        // The key is section, "." and key: no other split finds a row.
        for (auto [section, key] : {std::pair{"Section", "Top"}, {"Sectio", "n.A"}, {"section", "A"}}) {
                EXPECT_EQ(config_item_perf_lookup(table, section, key, &func, &ltype, &data, &s), 0);
                EXPECT_EQ(func, nullptr);
                EXPECT_EQ(data, nullptr);
        }

        // A key as long as the longest line is looked up like any other.
        std::string section(LONG_LINE_MAX - 16, 'S');
        EXPECT_EQ(config_item_perf_lookup(table, section.c_str(), "A", &func, &ltype, &data, &s), 0);

        vxtest::TempDir dir("conf-parser");
        std::string path = dir.file("f.conf", "Top=1\n[Section]\nA=2\nB=3\nIgnored=4\n[" + section + "]\nA=5\n");
        EXPECT_EQ(config_parse(nullptr, path.c_str(), nullptr, nullptr, config_item_perf_lookup, table,
                               CONFIG_PARSE_RELAXED, &s, nullptr),
                  1);
        EXPECT_EQ(s.top, 1);
        // Stays at 2 + 10. The "A=5" in the long section finds no row, and a lookup that cut the
        // name short or ignored it would show up as 15.
        EXPECT_EQ(s.a, 12);
        EXPECT_EQ(s.b, 23);
}

TEST(ConfigSectionParse, Dispatches) {
        Settings s;
        const ConfigSectionItem parsers[] = {
                {store_int, 1, offsetof(Settings, a)},
                {store_int, 2, offsetof(Settings, b)},
        };
        // The ltype argument, 1, is an index into the array and picks the second entry. That
        // entry's own ltype, 2, is what its parser gets, so 40 + 2 lands in b and a stays
        // untouched.
        EXPECT_EQ(config_section_parse(parsers, 2, nullptr, "f", 1, "S", 1, "K", 1, "40", &s), 1);
        EXPECT_EQ(s.b, 42);
        EXPECT_EQ(s.a, 0);
}

// With one parser, ltype 1 is the first index out of range. The expected text repeats the asserted
// expression word for word, so rewording the assertion means changing it here as well. gtest runs
// suites with names ending in DeathTest ahead of the others.
TEST(ConfigSectionParseDeathTest, RefusesLtypeOutOfRange) {
        Settings s;
        const ConfigSectionItem parsers[] = {{store_int, 0, 0}};
        EXPECT_DEATH(config_section_parse(parsers, 1, nullptr, "f", 1, "S", 1, "K", 1, "1", &s),
                     vxtest::assertion_failed("ltype >= 0 && static_cast<size_t>(ltype) < n_parsers"));
}

using OwnedConfigSection = Owned<ConfigSection, free>;

TEST(ConfigSection, IdentityAndUnusedLine) {
        vxtest::Poisoned<ConfigSection *> bad;
        EXPECT_EQ(config_section_new("f", 0, bad.put()), -EINVAL);
        EXPECT_TRUE(bad.untouched());

        // Receives one new section after another; each is handed to its own owner before the
        // variable is used again, so none is leaked or freed twice.
        ConfigSection *raw;
        ASSERT_EQ(config_section_new("a.network", 3, &raw), 0);
        OwnedConfigSection a3{raw};
        EXPECT_EQ(a3->line, 3u);
        EXPECT_FALSE(a3->invalid);
        EXPECT_STREQ(a3->filename, "a.network");
        ASSERT_EQ(config_section_new("a.network", 3, &raw), 0);
        OwnedConfigSection a3_again{raw};
        ASSERT_EQ(config_section_new("a.network", 9, &raw), 0);
        OwnedConfigSection a9{raw};
        ASSERT_EQ(config_section_new("b.network", 20, &raw), 0);
        OwnedConfigSection b20{raw};
        ASSERT_EQ(config_section_new("", 1, &raw), 0);
        OwnedConfigSection empty1{raw};

        EXPECT_EQ(config_section_compare_func(a3.get(), a3_again.get()), 0);
        EXPECT_LT(config_section_compare_func(a3.get(), a9.get()), 0);
        EXPECT_LT(config_section_compare_func(a9.get(), b20.get()), 0);
        EXPECT_GT(config_section_compare_func(a3.get(), empty1.get()), 0);

        ASSERT_EQ(config_section_new("a.network", UINT_MAX, &raw), 0);
        OwnedConfigSection amax{raw};

        // Declared after the sections, so it is destroyed before them. The map is keyed by
        // pointers to those sections and must not outlive them.
        OwnedHashmap h{hashmap_new(&config_section_hash_ops)};
        unsigned line = 0;
        EXPECT_EQ(hashmap_by_section_find_unused_line(h.get(), nullptr, &line), 0);
        EXPECT_EQ(line, 1u);
        int v = 0;
        for (ConfigSection *cs : {a3.get(), a9.get(), b20.get(), empty1.get()})
                ASSERT_EQ(hashmap_put(h.get(), cs, &v), 1);
        // An equal key is the same key.
        EXPECT_EQ(hashmap_get(h.get(), a3_again.get()), &v);
        // A different object with the same file and line is refused as a key with another value,
        // so hashing and comparison go by content and not by address.
        EXPECT_EQ(hashmap_put(h.get(), a3_again.get(), &line), -EEXIST);

        EXPECT_EQ(hashmap_by_section_find_unused_line(h.get(), "a.network", &line), 0);
        EXPECT_EQ(line, 10u);
        EXPECT_EQ(hashmap_by_section_find_unused_line(h.get(), nullptr, &line), 0);
        EXPECT_EQ(line, 21u);
        EXPECT_EQ(hashmap_by_section_find_unused_line(h.get(), "c.network", &line), 0);
        EXPECT_EQ(line, 1u);

        // With UINT_MAX in use there is no next line number. The call must fail instead of
        // wrapping to 0, which is no valid line, and must leave the output alone. Other files are
        // not affected.
        ASSERT_EQ(hashmap_put(h.get(), amax.get(), &v), 1);
        line = 7;
        EXPECT_EQ(hashmap_by_section_find_unused_line(h.get(), "a.network", &line), -EFBIG);
        EXPECT_EQ(line, 7u);
        EXPECT_EQ(hashmap_by_section_find_unused_line(h.get(), "b.network", &line), 0);
        EXPECT_EQ(line, 21u);
}

// The rows recorded by config_parse_many(), as "file:key=value".
std::vector<std::string> parse_many(const std::vector<std::string> &mains, const std::vector<std::string> &dirs,
                                    const char *dropin_dirname, const char *root, int *ret_r,
                                    std::vector<std::string> *ret_stats = nullptr,
                                    std::vector<std::string> *ret_dropins = nullptr) {
        OwnedStrv m, d;
        for (const auto &s : mains)
                EXPECT_GE(strv_extend(inout(m), s.c_str()), 0);
        for (const auto &s : dirs)
                EXPECT_GE(strv_extend(inout(d), s.c_str()), 0);

        Recorder rec;
        Hashmap *stats = nullptr;
        char **dropins = nullptr;
        *ret_r = config_parse_many(const_cast<const char *const *>(m.get()), const_cast<const char *const *>(d.get()),
                                   dropin_dirname, root, nullptr, record_lookup, nullptr, {}, &rec,
                                   ret_stats ? &stats : nullptr, ret_dropins ? &dropins : nullptr);
        // Both results are taken over right after the call, before any check, so that they are
        // freed on every path out of the function.
        OwnedHashmapFreeFree owned_stats{stats};
        OwnedStrv owned_dropins{dropins};
        if (ret_stats) {
                ret_stats->clear();
                // Uses stat() and not lstat(), so the record of a symlinked file has to be that of
                // its target. The paths are sorted afterwards because a hash map has no useful
                // order; the list of drop-ins is not sorted, since its order is part of what is
                // tested.
                for (auto [path, st] : hashmap_entries<const char *, const struct stat *>(stats)) {
                        struct stat now;
                        EXPECT_EQ(stat(path, &now), 0) << path;
                        EXPECT_EQ(st->st_ino, now.st_ino) << path;
                        ret_stats->push_back(path);
                }
                std::sort(ret_stats->begin(), ret_stats->end());
        }
        if (ret_dropins) {
                ret_dropins->clear();
                for (const char *p : strv_range(dropins))
                        ret_dropins->push_back(p);
        }

        std::vector<std::string> out;
        for (const auto &r : rec.rows)
                out.push_back(r.file + ":" + r.key + "=" + r.value);
        return out;
}

TEST(ConfigParseMany, MainFileAndDropIns) {
        vxtest::TempDir t("conf-parser");
        const std::string d1 = t / "d1", d2 = t / "d2", d3 = t / "d3";
        vxtest::make_dirs(d1 + "/x.conf.d");
        vxtest::make_dirs(d2 + "/x.conf.d");
        vxtest::make_dirs(d3 + "/x.conf.d");
        t.file("d1/x.conf.d/b.conf", "B=1\n");
        t.file("d2/x.conf.d/a.conf", "A=2\n");
        t.file("d2/x.conf.d/b.conf", "B=hidden\n");
        t.file("d2/x.conf.d/c.conf", "C=hidden\n");
        // A link to /dev/null masks the name: c.conf in d2 is hidden and sets nothing. The mask
        // itself still appears among the drop-ins and the stat records.
        ASSERT_EQ(symlink("/dev/null", (d1 + "/x.conf.d/c.conf").c_str()), 0);
        t.file("d3/x.conf.d/d.conf", "D=3\n");
        t.file("d3/x.conf.d/skipped.txt", "E=3\n");
        t.file("empty.conf", "");
        t.file("second.conf", "Never=1\n");
        t.file("main.conf", "M=1\n");

        // The first existing main file alone is read, even when empty; drop-ins are sorted by name over all
        // directories, an earlier directory hiding a name in later ones.
        int r;
        std::vector<std::string> stats, dropins;
        // Sorting goes by file name and not by directory, so a.conf of d2 is read before b.conf of
        // d1. The missing main file is passed over, and the empty one ends the search, so "Never"
        // is not read.
        EXPECT_EQ(parse_many({t / "missing.conf", t / "empty.conf", t / "second.conf"}, {d1, d2, d3}, "x.conf.d",
                             nullptr, &r, &stats, &dropins),
                  (std::vector<std::string>{d2 + "/x.conf.d/a.conf:A=2", d1 + "/x.conf.d/b.conf:B=1",
                                            d3 + "/x.conf.d/d.conf:D=3"}));
        // Success is 0 here, unlike config_parse(), which returns 1 for a file it has read.
        EXPECT_EQ(r, 0);
        EXPECT_EQ(dropins, (std::vector<std::string>{d2 + "/x.conf.d/a.conf", d1 + "/x.conf.d/b.conf",
                                                     d1 + "/x.conf.d/c.conf", d3 + "/x.conf.d/d.conf"}));
        EXPECT_EQ(stats,
                  (std::vector<std::string>{d1 + "/x.conf.d/b.conf", d1 + "/x.conf.d/c.conf", d2 + "/x.conf.d/a.conf",
                                            d3 + "/x.conf.d/d.conf", t / "empty.conf"}));

        // A main file that is one of its own drop-ins is read once, as the drop-in.
        t.file("d3/x.conf.d/m.conf", "M=2\n");
        // The link is the first main file that exists, so main.conf is not used in its place. Its
        // target is also a drop-in, and M=2 is therefore recorded once, at the drop-in's place in
        // the order and under the drop-in's name.
        ASSERT_EQ(symlink((d3 + "/x.conf.d/m.conf").c_str(), (t / "linked.conf").c_str()), 0);
        EXPECT_EQ(parse_many({t / "linked.conf", t / "main.conf"}, {d3}, "x.conf.d", nullptr, &r),
                  (std::vector<std::string>{d3 + "/x.conf.d/d.conf:D=3", d3 + "/x.conf.d/m.conf:M=2"}));
        EXPECT_EQ(r, 0);
        EXPECT_EQ(parse_many({t / "main.conf"}, {d3}, "x.conf.d", nullptr, &r),
                  (std::vector<std::string>{t / "main.conf:M=1", d3 + "/x.conf.d/d.conf:D=3",
                                            d3 + "/x.conf.d/m.conf:M=2"}));

        // A failing file stops the drop-ins after it.
        t.file("d3/x.conf.d/c.conf", "Fail=1\n");
        // c.conf sorts before d.conf and m.conf, so neither of those is reached. The main file was
        // read earlier and its row remains.
        EXPECT_EQ(parse_many({t / "main.conf"}, {d3}, "x.conf.d", nullptr, &r),
                  (std::vector<std::string>{t / "main.conf:M=1"}));
        EXPECT_EQ(r, -ENOEXEC);
}

// A drop-in that is the main file's own inode, by a symlink either way or a hard link, makes the main
// file read once, as that drop-in; a drop-in that vanished after the listing is listed and skipped.
TEST(ConfigParseMany, DropInThatIsTheMainFile) {
        const struct {
                const char *name;
                // Creates the drop-in from the main file; plain function pointers suffice because
                // the lambdas capture nothing.
                int (*make)(const char *main, const char *dropin);
        } cases[] = {
                {"a drop-in links to the main file",
                 [](const char *main, const char *dropin) { return symlink(main, dropin); }},
                {"a hard link", [](const char *main, const char *dropin) { return link(main, dropin); }},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                vxtest::TempDir t("conf-parser");
                const std::string d = t / "d", dropin = d + "/x.conf.d/m.conf";
                vxtest::make_dirs(d + "/x.conf.d");
                std::string main = t.file("main.conf", "M=1\n");
                t.file("d/x.conf.d/a.conf", "A=2\n");
                ASSERT_EQ(c.make(main.c_str(), dropin.c_str()), 0);
                // A dangling link: the directory listing finds the name, but there is nothing to
                // open. It ends up in the list of drop-ins, has no stat record and does not fail
                // the parse.
                ASSERT_EQ(symlink("nowhere", (d + "/x.conf.d/z.conf").c_str()), 0);

                int r;
                std::vector<std::string> stats, dropins;
                // M=1 comes after A=2, at the place of m.conf, instead of first as a main file's
                // rows would. The main path is missing from the stat records too, as the file was
                // read under the other name.
                EXPECT_EQ(parse_many({main}, {d}, "x.conf.d", nullptr, &r, &stats, &dropins),
                          (std::vector<std::string>{d + "/x.conf.d/a.conf:A=2", dropin + ":M=1"}));
                EXPECT_EQ(r, 0);
                EXPECT_EQ(stats, (std::vector<std::string>{d + "/x.conf.d/a.conf", dropin}));
                EXPECT_EQ(dropins, (std::vector<std::string>{d + "/x.conf.d/a.conf", dropin, d + "/x.conf.d/z.conf"}));
        }
}

// Each file read is checked for its permissions once: the main file and every drop-in.
TEST(ConfigParseMany, PermissionsWarnedOncePerFile) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                vxtest::TempDir t("conf-parser");
                vxtest::make_dirs(t / "d/x.conf.d");
                // The two modes trigger different warnings, executable for 0755 and world-writable
                // for 0666. The third file keeps the default mode and must cause none.
                std::string main = t.file("main.conf", "M=1\n", 0755);
                std::string dropin = t.file("d/x.conf.d/a.conf", "A=1\n", 0666);
                t.file("d/x.conf.d/b.conf", "B=1\n");
                (void) vxtest::drain_messages(journal);

                int r;
                EXPECT_EQ(parse_many({main}, {t / "d"}, "x.conf.d", nullptr, &r).size(), 3u);
                EXPECT_EQ(r, 0);
                std::vector<std::string> warnings;
                for (const auto &[priority, text] : vxtest::drain_messages(journal))
                        if (startswith(text.c_str(), "Configuration file "))
                                warnings.push_back(priority + " " + text);
                // Comparing the whole list, not just searching it, is what proves that no warning
                // is repeated. The order is that of reading: the main file, then the drop-in.
                EXPECT_EQ(warnings,
                          (std::vector<std::string>{
                                  "4 Configuration file " + main +
                                          " is marked executable. Please remove executable permission bits. "
                                          "Proceeding anyway.",
                                  "4 Configuration file " + dropin +
                                          " is marked world-writable. Please remove world writability permission "
                                          "bits. Proceeding anyway.",
                          }));
        });
}

TEST(ConfigParseMany, StandardFileBelowRoot) {
        vxtest::TempDir root("conf-parser");
        for (const char *d : {"etc/hevo/hevo.conf.d", "run/hevo/hevo.conf.d", "usr/lib/hevo/hevo.conf.d"})
                vxtest::make_dirs(root / d);
        // The copy in run wins over the one in usr/lib, for the main file as for 10-a.conf. The
        // empty 20-b.conf in etc hides the one in usr/lib, so B does not appear among the
        // assignments at all.
        root.file("usr/lib/hevo/hevo.conf", "Main=usr\n");
        root.file("run/hevo/hevo.conf", "Main=run\n");
        root.file("usr/lib/hevo/hevo.conf.d/10-a.conf", "A=usr\n");
        root.file("run/hevo/hevo.conf.d/10-a.conf", "A=run\n");
        root.file("usr/lib/hevo/hevo.conf.d/20-b.conf", "B=usr\n");
        root.file("etc/hevo/hevo.conf.d/20-b.conf", "");
        // A link inside the root resolves inside it.
        root.file("usr/lib/hevo/shared.conf", "C=shared\n");
        // The target is absolute and exists just inside the root. Following it on the host instead
        // would lose "C=shared".
        ASSERT_EQ(symlink("/usr/lib/hevo/shared.conf", (root / "etc/hevo/hevo.conf.d/30-c.conf").c_str()), 0);

        Recorder rec;
        Hashmap *stats = nullptr;
        char **dropins = nullptr;
        ASSERT_EQ(config_parse_standard_file_with_dropins_full(root.path().c_str(), "hevo/hevo.conf", nullptr,
                                                               record_lookup, nullptr, {}, &rec, &stats, &dropins),
                  0);
        OwnedHashmapFreeFree owned_stats{stats};
        OwnedStrv owned_dropins{dropins};
        std::vector<std::string> got;
        for (const auto &r : rec.rows)
                got.push_back(r.key + "=" + r.value);
        EXPECT_EQ(got, (std::vector<std::string>{"Main=run", "A=run", "C=shared"}));
        // 10-a.conf, 20-b.conf and 30-c.conf; the empty one counts although it sets nothing. The
        // stat records add the main file, which makes four, and their keys are full paths that
        // include the root.
        EXPECT_EQ(strv_length(dropins), 3u);
        EXPECT_EQ(hashmap_size(stats), 4u);
        EXPECT_TRUE(hashmap_contains(stats, (root / "run/hevo/hevo.conf").c_str()));
}

TEST(StatsByPath, RecordAndCompare) {
        vxtest::TempDir t("conf-parser");
        vxtest::make_dirs(t / "a/foo.conf.d");
        vxtest::make_dirs(t / "b");
        t.file("a/foo.conf", "A=1\n");
        t.file("a/empty.conf", "");
        t.file("b/bar.conf", "B=1\n");
        t.file("b/foo.conf", "hidden by a/foo.conf\n");
        ASSERT_EQ(symlink("/dev/null", (t / "b/masked.conf").c_str()), 0);
        t.file("a/foo.conf.d/x.conf", "");

        const std::string a = t / "a", b = t / "b";
        const char *dirs[] = {a.c_str(), b.c_str(), nullptr};
        // Builds a fresh map on each call, so that states before and after a change to the files
        // can be compared.
        auto stats_of = [&](bool check_dropins) {
                Hashmap *h = nullptr;
                EXPECT_EQ(config_get_stats_by_path(".conf", nullptr, 0, dirs, check_dropins, &h), 0);
                return OwnedHashmapFreeFree{h};
        };

        OwnedHashmapFreeFree plain = stats_of(false), with_dropins = stats_of(true);
        std::vector<std::string> keys;
        for (auto [path, st] : hashmap_entries<const char *, const struct stat *>(with_dropins.get()))
                keys.push_back(path);
        std::sort(keys.begin(), keys.end());
        // Left out are the empty a/empty.conf, the masked name and b/foo.conf, which the earlier
        // directory hides. An empty file is treated differently as a drop-in: x.conf is recorded.
        EXPECT_EQ(keys, (std::vector<std::string>{a + "/foo.conf", a + "/foo.conf.d/x.conf", b + "/bar.conf"}));
        EXPECT_EQ(hashmap_size(plain.get()), 2u);

        EXPECT_TRUE(stats_by_path_equal(with_dropins.get(), stats_of(true).get()));
        EXPECT_FALSE(stats_by_path_equal(with_dropins.get(), plain.get()));
        EXPECT_TRUE(stats_by_path_equal(nullptr, nullptr));

        // A changed file, a new file: no longer the same.
        t.file("b/bar.conf", "B=22\n");
        EXPECT_FALSE(stats_by_path_equal(with_dropins.get(), stats_of(true).get()));
        // Taken after the change above, so that the new file is the sole difference in the next
        // comparison.
        OwnedHashmapFreeFree now = stats_of(true);
        t.file("b/new.conf", "N=1\n");
        EXPECT_FALSE(stats_by_path_equal(now.get(), stats_of(true).get()));

        // The same path twice is refused.
        Hashmap *h = nullptr;
        struct stat st = vxtest::lstat_of(a);
        // The map is created by the first put, as h is still null. The owner takes it over
        // afterwards, and the second put must leave both the map and its single entry in place.
        ASSERT_EQ(hashmap_put_stats_by_path(&h, "/x", &st), 0);
        OwnedHashmapFreeFree owned{h};
        EXPECT_EQ(hashmap_put_stats_by_path(&h, "/x", &st), -EEXIST);
        EXPECT_EQ(hashmap_size(h), 1u);
}

TEST(StatsByPath, DropInsOfFilesBelowRoot) {
        // The drop-ins recorded for a file under a root are those under the same root, not the host's.
        vxtest::TempDir root("conf-parser");
        vxtest::make_dirs(root / "etc/foo.conf.d");
        root.file("etc/foo.conf", "A=1\n");
        root.file("etc/foo.conf.d/x.conf", "B=1\n");
        // Given without the root, whereas the recorded keys carry it. The exact count of two below
        // also fails if entries of the host's own /etc slip in.
        const char *dirs[] = {"/etc", nullptr};
        Hashmap *h = nullptr;
        ASSERT_EQ(config_get_stats_by_path(".conf", root.path().c_str(), 0, dirs, true, &h), 0);
        OwnedHashmapFreeFree owned{h};
        EXPECT_TRUE(hashmap_contains(h, (root / "etc/foo.conf").c_str()));
        EXPECT_TRUE(hashmap_contains(h, (root / "etc/foo.conf.d/x.conf").c_str()));
        EXPECT_EQ(hashmap_size(h), 2u);
}

} // namespace

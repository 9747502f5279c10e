// The parsers of the standard streams, the standard-input data and the environment lists: sequences of
// values with the setting and the configuration log they leave, the same keys in unit files and
// drop-ins, the manager's own settings without a unit, and what a process started through the executor
// gets of them.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "exec-context.h"
#include "files.h"
#include "load-fragment.h"
#include "log-listeners.h"
#include "manager.h"
#include "sandbox.h"
#include "scratch-units.h"
#include "service-machine.h"
#include "service.h"
#include "strv-vector.h"
#include "string-util.h"
#include "strv.h"
#include "unit.h"

namespace {

using vxtest::JournalListener;
using vxtest::JournalRecord;
using Strings = std::vector<std::string>;

// 67108864 bytes, the same figure that the expected message below spells out.
constexpr size_t kDataMax = 64 * 1024 * 1024;

// Besides the unit, the fixture offers that unit's own context. The input data tests write into it
// through the parsers, while the stream test makes fresh contexts, because its cases depend on the
// defaults.
struct ExecIoTest : vxtest::ScratchUnitsTest {
        ExecIoTest() : ScratchUnitsTest("vx-exec-io") {}

        void SetUp() override {
                ScratchUnitsTest::SetUp();
                put("a.service", "[Service]\nExecStart=/bin/true\n");
                u = load("a.service");
                ASSERT_NE(u, nullptr);
                // The context belongs to the unit; tests may change its fields but do not release
                // it.
                c = unit_get_exec_context(u);
                ASSERT_NE(c, nullptr);
        }

        // One line of a.service's file "f.conf", line 7.
        int call(ConfigParserCallback parser, const char *key, const std::string &value, void *data) const {
                // The ltype is 0 for each key, so a parser that serves several keys can tell them
                // apart by the key's name alone.
                return parser("a.service", "f.conf", 7, "Service", 1, key, 0, value.c_str(), data, u);
        }
        // Loads name with the log going where the test has put it.
        Unit *load_logged(const char *name) const {
                Unit *v = nullptr;
                // The first call looks up or creates the unit and queues it, and dispatching the
                // queue reads the files. The load state and the settings mean something only after
                // the second call.
                EXPECT_GE(manager_load_unit_prepare(m, name, nullptr, nullptr, &v), 0);
                manager_dispatch_load_queue(m);
                EXPECT_NE(v, nullptr);
                // May be null after a failed expectation, so the caller has to check it.
                return v;
        }
        static std::string data_of(const ExecContext *c) {
                // Built from pointer and size, since the input data may contain NUL bytes, which
                // would cut a string read up to its terminator.
                return std::string(static_cast<const char *>(c->stdin_data), c->stdin_data_size);
        }
        // Keeps "not set" apart from an empty string, and makes EXPECT_EQ compare characters where
        // two plain pointers would be compared by address.
        static std::optional<std::string> text(const char *s) {
                return s ? std::optional<std::string>(s) : std::nullopt;
        }

        Unit *u = nullptr;
        ExecContext *c = nullptr;
};

// A line and what it logs: nothing, or one record of this text (a prefix) and priority.
struct Step {
        const char *key, *value;
        const char *message = nullptr;
        // Syslog levels: most rejected values are warnings (4), a path that is not absolute is an
        // error (3) and an obsolete output name is a notice (5).
        const char *priority = "4";
};

void expect_logged(const std::vector<JournalRecord> &records, const Step &step) {
        if (!step.message) {
                // front() is evaluated for the failure message, when there is at least one record;
                // on an empty vector it would be undefined.
                EXPECT_TRUE(records.empty())
                        << records.size() << " records, the first: " << records.front().get("MESSAGE").value_or("");
                return;
        }
        // Checked in addition to the text, so that a line which logs a second message fails.
        EXPECT_EQ(records.size(), 1u);
        EXPECT_TRUE(vxtest::config_logged(records, "f.conf", 7, step.message, step.priority, "a.service"));
}

// Each sequence starts from the defaults; the stream is the one of the last step's key.
TEST_F(ExecIoTest, StreamsTakeKindsNamesAndPaths) {
        // A null fdname or file expects the field to be unset. Since kind, name and path are
        // stored separately, "file:/x" followed by a bare "fd" ends with the named descriptor kind
        // and the path "/x" still in place.
        struct Case {
                std::vector<Step> steps;
                // A plain int, because the input and the output kinds are two different
                // enumerations and the last step's key decides which one is meant.
                int kind; // ExecInput or ExecOutput
                const char *fdname, *file;
        } cases[] = {
                {{{"StandardInput", "fd:"}}, EXEC_INPUT_NAMED_FD, nullptr, nullptr},
                {{{"StandardInput", "fd:%N-in"}}, EXEC_INPUT_NAMED_FD, "a-in", nullptr},
                {{{"StandardInput", "fd:x"},
                  {"StandardInput", "fd:a:b", "Invalid file descriptor name, ignoring: a:b"}},
                 EXEC_INPUT_NAMED_FD,
                 "x",
                 nullptr},
                {{{"StandardInput", "fd:%z", "Failed to resolve unit specifiers in '%z', ignoring: "}},
                 EXEC_INPUT_NULL,
                 nullptr,
                 nullptr},
                // The bare names set the kind alone.
                {{{"StandardInput", "file:/x"}, {"StandardInput", "fd"}}, EXEC_INPUT_NAMED_FD, nullptr, "/x"},
                {{{"StandardInput", "fd:y"}, {"StandardInput", "file"}}, EXEC_INPUT_FILE, "y", nullptr},
                {{{"StandardInput", "file:/a//./%N"}}, EXEC_INPUT_FILE, nullptr, "/a/a"},
                {{{"StandardInput", "data"},
                  {"StandardInput", "file:in", "StandardInput= path is not absolute: in", "3"}},
                 EXEC_INPUT_DATA,
                 nullptr,
                 nullptr},
                {{{"StandardInput", "tty-fail"},
                  {"StandardInput", "ttyx", "Failed to parse input specifier, ignoring: ttyx"}},
                 EXEC_INPUT_TTY_FAIL,
                 nullptr,
                 nullptr},
                {{{"StandardInput", "", "Failed to parse input specifier, ignoring: "}},
                 EXEC_INPUT_NULL,
                 nullptr,
                 nullptr},

                {{{"StandardOutput", "syslog",
                   "Standard output type syslog is obsolete, automatically updating to journal. Please update your "
                   "unit file, and consider removing the setting altogether.",
                   "5"}},
                 EXEC_OUTPUT_JOURNAL,
                 nullptr,
                 nullptr},
                {{{"StandardError", "file:/e"},
                  {"StandardError", "syslog+console",
                   "Standard output type syslog+console is obsolete, automatically updating to journal+console.", "5"}},
                 EXEC_OUTPUT_JOURNAL_AND_CONSOLE,
                 nullptr,
                 nullptr},
                {{{"StandardError", "append:/log"},
                  {"StandardError", "append:log", "StandardError= path is not absolute: log", "3"}},
                 EXEC_OUTPUT_FILE_APPEND,
                 nullptr,
                 "/log"},
                {{{"StandardOutput", "file:/o"}, {"StandardOutput", "null"}}, EXEC_OUTPUT_NULL, nullptr, nullptr},
                // A path form keeps the name, the bare "fd" the path.
                {{{"StandardOutput", "fd:x"}, {"StandardOutput", "truncate:/t"}}, EXEC_OUTPUT_FILE_TRUNCATE, "x", "/t"},
                {{{"StandardOutput", "file:/o"}, {"StandardOutput", "fd:x"}, {"StandardOutput", "fd"}},
                 EXEC_OUTPUT_NAMED_FD,
                 nullptr,
                 "/o"},
                {{{"StandardOutput", "fd:%z", "Failed to resolve unit specifiers in %z: "}},
                 EXEC_OUTPUT_INHERIT,
                 nullptr,
                 nullptr},
                {{{"StandardOutput", "append:/%z", "Failed to resolve unit specifiers in /%z, ignoring: "}},
                 EXEC_OUTPUT_INHERIT,
                 nullptr,
                 nullptr},
                {{{"StandardError", "kmsg"},
                  {"StandardError", "fd:\u00e9", "Invalid file descriptor name, ignoring: \u00e9"}},
                 EXEC_OUTPUT_KMSG,
                 nullptr,
                 nullptr},
                {{{"StandardError", "journal"},
                  {"StandardError", "sys", "Failed to parse output specifier, ignoring: sys"}},
                 EXEC_OUTPUT_JOURNAL,
                 nullptr,
                 nullptr},
        };
        vxtest::with_journal(
                [&](JournalListener &journal) {
                        for (const Case &k : cases) {
                                ExecContext e;
                                // Gives the defaults that a rejected first line must leave: the
                                // null input for StandardInput and the inherited stream for the
                                // outputs.
                                exec_context_init(&e);
                                // The steps of a case have to use one key. Its last one selects
                                // the stream to compare, and the other two streams are expected to
                                // have no name and no path.
                                const char *key = k.steps.back().key;
                                SCOPED_TRACE(std::string(key) + "=" + k.steps.back().value);
                                for (const Step &step : k.steps) {
                                        // StandardOutput and StandardError share a parser and get
                                        // the same context, so the key passed with the call
                                        // decides which stream is changed.
                                        ConfigParserCallback parser = streq(step.key, "StandardInput")
                                                                              ? config_parse_exec_input
                                                                              : config_parse_exec_output;
                                        // A rejected value returns 0 too, so the next step runs
                                        // against the setting that the earlier lines left.
                                        EXPECT_EQ(call(parser, step.key, step.value, &e), 0);
                                        expect_logged(journal.drain(), step);
                                }
                                // The descriptor number is also the index into stdio_fdname and
                                // stdio_file: 0 for input, 1 for output, 2 for error.
                                int fd = streq(key, "StandardInput") ? 0 : streq(key, "StandardOutput") ? 1 : 2;
                                // The casts give the conditional one common type, since std_input
                                // is of another enumeration than std_output and std_error.
                                int kind = fd == 0 ? static_cast<int>(e.std_input)
                                                   : static_cast<int>(fd == 1 ? e.std_output : e.std_error);
                                EXPECT_EQ(kind, k.kind);
                                // After "fd:x" and then the rejected "fd:a:b" the name must still
                                // be "x": a bad line changes neither the kind nor the name.
                                EXPECT_EQ(text(e.stdio_fdname[fd]), text(k.fdname));
                                EXPECT_EQ(text(e.stdio_file[fd]), text(k.file));
                                // The other streams stay as they were.
                                for (int other = 0; other < 3; other++)
                                        if (other != fd) {
                                                // Output and error go through the same parser, so a
                                                // name or path stored under the wrong index would
                                                // show up here.
                                                EXPECT_EQ(e.stdio_fdname[other], nullptr);
                                                EXPECT_EQ(e.stdio_file[other], nullptr);
                                        }
                                // Comes after the comparisons, because they read strings the
                                // context owns.
                                exec_context_done(&e);
                        }
                },
                {.private_tmp = false});
}

// The bytes of `data` in Base64 as python3 writes them, in the standard or the URL alphabet, with blanks
// inside.
std::string python_base64(const std::string &data, bool urlsafe) {
        // The bytes travel to python3 as hex digits, so NULs, quotes and newlines in the data
        // never meet the shell's or Python's quoting.
        std::string hex;
        // The unsigned type matters: a negative char would be widened to an int, 0xfb would print
        // as "fffffffb", and the buffer would keep its first two digits, "ff".
        for (unsigned char ch : data) {
                // Room for two digits and the terminator.
                char b[3];
                snprintf(b, sizeof b, "%02x", ch);
                hex += b;
        }
        // Blank, tab, blank go in after the fifth character, which is inside a group of four, so
        // the decoder has to skip white space in the middle of a group. Writing without print
        // keeps a newline off the end.
        return vxtest::run_command(std::string("python3 -c 'import base64,sys; s=base64.") +
                                   (urlsafe ? "urlsafe_b64encode" : "b64encode") + "(bytes.fromhex(\"" + hex +
                                   "\")).decode(); sys.stdout.write(s[:5] + \" \\t \" + s[5:])'");
}

// Both keys add to one buffer in file order, the text with a newline and the data without.
TEST_F(ExecIoTest, InputTextAndDataAddUp) {
        // The length is given because the first byte is NUL. The nine bytes encode to AP/77z4/LV8K
        // in the standard alphabet and to AP_77z4_LV8K in the URL one, with no padding, as nine is
        // a multiple of three.
        const std::string bytes("\0\xff\xfb\xef>?-_\n", 9);
        const std::string standard = python_base64(bytes, false), url = python_base64(bytes, true);
        // Were the two encodings equal, the test would feed the same text twice and show nothing
        // about the second alphabet.
        ASSERT_NE(standard, url); // the bytes use the two letters the alphabets differ in
        vxtest::with_journal(
                [&](JournalListener &journal) {
                        // A text is unescaped, has its specifiers expanded and gets a newline, so
                        // this line adds "one", a tab and "tab a.service\n".
                        EXPECT_EQ(call(config_parse_exec_input_text, "StandardInputText", "one\\ttab %n", c), 0);
                        // The standard and the URL alphabet go through the same parser, which has
                        // to accept both without being told which one it gets.
                        EXPECT_EQ(call(config_parse_exec_input_data, "StandardInputData", standard, c), 0);
                        EXPECT_EQ(call(config_parse_exec_input_data, "StandardInputData", url, c), 0);
                        EXPECT_EQ(call(config_parse_exec_input_text, "StandardInputText", "\\x41", c), 0);
                        EXPECT_TRUE(journal.drain().empty());
                        // The two copies of the bytes stand back to back and "A\n" follows
                        // directly, because data lines add no newline of their own.
                        EXPECT_EQ(data_of(c), "one\ttab a.service\n" + bytes + bytes + "A\n");
                        EXPECT_EQ(c->std_input, EXEC_INPUT_NULL); // the load decides the kind

                        // Three ways to fail: the Base64 decoding, the C unescaping and the
                        // specifier expansion. "\x25z" shows the order of the last two: \x25 first
                        // becomes "%", and the resulting "%z" then fails to expand.
                        struct Bad {
                                ConfigParserCallback parser;
                                const char *key, *value, *message;
                        } bad[] = {
                                {config_parse_exec_input_data, "StandardInputData", "!!!!",
                                 "Failed to decode base64 data, ignoring: !!!!"},
                                {config_parse_exec_input_text, "StandardInputText", "a\\q",
                                 "Failed to decode C escaped text 'a\\q', ignoring: "},
                                {config_parse_exec_input_text, "StandardInputText", "\\x25z",
                                 "Failed to resolve unit specifiers in '%z', ignoring: "},
                        };
                        for (const Bad &b : bad) {
                                EXPECT_EQ(call(b.parser, b.key, b.value, c), 0);
                                // Draining here also empties the log for the next bad line.
                                EXPECT_TRUE(vxtest::config_logged(journal.drain(), "f.conf", 7, b.message, "4",
                                                                  "a.service"));
                        }
                        // The same contents as before the bad lines: a rejected line must not add
                        // a part of its value or clear the buffer.
                        EXPECT_EQ(data_of(c), "one\ttab a.service\n" + bytes + bytes + "A\n");

                        // An empty value clears the whole buffer with either parser, whichever key
                        // filled it. The parser under test is the one from the list; the key stays
                        // StandardInputText for both.
                        for (auto parser : {config_parse_exec_input_text, config_parse_exec_input_data}) {
                                EXPECT_EQ(call(parser, "StandardInputText", "", c), 0);
                                // Pointer and size have to be reset together, since later lines
                                // append at the recorded size.
                                EXPECT_EQ(c->stdin_data, nullptr);
                                EXPECT_EQ(c->stdin_data_size, 0u);
                                // "YQ==" is the single byte "a". In the first round it gives the
                                // second parser something to clear, and in the second round it
                                // leaves the "a" checked after the loop.
                                EXPECT_EQ(call(config_parse_exec_input_data, "StandardInputData", "YQ==", c), 0);
                        }
                        EXPECT_EQ(data_of(c), "a");
                },
                {.private_tmp = false});
}

// Up to 64 MiB in all: a line that would pass it is dropped, and what came before stays.
TEST_F(ExecIoTest, InputDataStopsAt64MiB) {
        vxtest::with_journal(
                [&](JournalListener &journal) {
                        // Puts n bytes into the context directly, which avoids feeding 64 MiB
                        // through the parser. The buffer comes from malloc because the context
                        // owns it and the parsers grow it.
                        auto fill = [&](size_t n) {
                                // Releases what an earlier fill or the parsers left; on the first
                                // call there is nothing, and free accepts null.
                                free(c->stdin_data);
                                c->stdin_data = malloc(n);
                                // A failed ASSERT leaves the lambda only, not the test.
                                ASSERT_NE(c->stdin_data, nullptr);
                                memset(c->stdin_data, 'x', n);
                                c->stdin_data_size = n;
                        };
                        // Takes the size the message is expected to show. It drains the log, so it
                        // can be asked once for each rejected line.
                        auto too_large = [&](size_t shown) {
                                return vxtest::config_logged(journal.drain(), "f.conf", 7,
                                                             "Standard input data too large (" + std::to_string(shown) +
                                                                     "), maximum of 67108864 permitted, ignoring.");
                        };
                        // A text takes its newline too.
                        fill(kDataMax - 2);
                        // 67108862 bytes, one letter and its newline make exactly 67108864, which
                        // is still allowed.
                        EXPECT_EQ(call(config_parse_exec_input_text, "StandardInputText", "a", c), 0);
                        EXPECT_EQ(c->stdin_data_size, kDataMax);
                        // The last permitted byte is the newline, so the text was stored whole.
                        EXPECT_EQ(static_cast<char *>(c->stdin_data)[kDataMax - 1], '\n');
                        EXPECT_TRUE(journal.drain().empty());

                        // One byte more than before: the letter would still fit, but its newline
                        // would not, and the line has to be dropped as a whole.
                        fill(kDataMax - 1);
                        EXPECT_EQ(call(config_parse_exec_input_text, "StandardInputText", "a", c), 0);
                        // The size in the message counts the letter without its newline: 67108863
                        // + 1 = 67108864, a figure equal to the maximum it is said to exceed.
                        EXPECT_TRUE(too_large(kDataMax));
                        EXPECT_EQ(c->stdin_data_size, kDataMax - 1);
                        // Data takes no newline, so a single byte still fits where the text "a"
                        // did not.
                        EXPECT_EQ(call(config_parse_exec_input_data, "StandardInputData", "YQ==", c), 0);
                        EXPECT_EQ(c->stdin_data_size, kDataMax);
                        EXPECT_EQ(static_cast<char *>(c->stdin_data)[kDataMax - 1], 'a');
                        // "YWI=" decodes to the two bytes "ab", so the message shows 67108864 + 2
                        // = 67108866.
                        EXPECT_EQ(call(config_parse_exec_input_data, "StandardInputData", "YWI=", c), 0);
                        EXPECT_TRUE(too_large(kDataMax + 2));
                        // The full buffer keeps its size, so no part of "ab" was taken.
                        EXPECT_EQ(c->stdin_data_size, kDataMax);
                },
                {.private_tmp = false});
}

// The environment keys in a file and a drop-in: assignments replace by name, names are added once, and
// empty values reset every list.
TEST_F(ExecIoTest, EnvironmentListsFromFiles) {
        // The numbers on the right are the lines the log checks refer to. Most lines mix valid and
        // invalid words, so the test can show that a bad word is dropped while its neighbours
        // stay.
        put("b.service", "[Service]\n"
                         "ExecStart=/bin/true\n"
                         "Environment=A=1 B=2\n"                       // 3
                         "Environment=A=3\n"                           // 4
                         "Environment=\"C=x  y\" D E=%n\n"             // 5
                         "Environment=G=1 \"H=2\n"                     // 6
                         "Environment=I=%z J=\\x41\n"                  // 7
                         "EnvironmentFile=-/etc/x\n"                   // 8
                         "EnvironmentFile=rel\n"                       // 9
                         "EnvironmentFile=/a//%N c\n"                  // 10
                         "PassEnvironment=FOO FOO 1X\n"                // 11
                         "PassEnvironment=BAR FOO \"P2\n"              // 12
                         "UnsetEnvironment=FOO=bar X 1Y \"Z=\\x41\"\n" // 13
                         "UnsetEnvironment=Y%%\n");                    // 14
        vxtest::with_journal(
                [&](JournalListener &journal) {
                        Unit *b = load_logged("b.service");
                        ASSERT_NE(b, nullptr);
                        ASSERT_EQ(b->load_state, UNIT_LOADED);
                        // Drained once after the load; the checks below look up their messages in
                        // this copy by line number.
                        auto records = journal.drain();
                        auto logged = [&](unsigned line, const std::string &text) {
                                // A unit read from disk is logged with the full path of its file,
                                // unlike the bare "f.conf" the direct calls pass.
                                return vxtest::config_logged(records, path("b.service"), line, text, "4", "b.service");
                        };
                        const ExecContext *e = unit_get_exec_context(b);
                        // A=3 takes the place of A=1 and so stays first. The quotes keep the two
                        // blanks in C, and J shows that \x41 is decoded to "A".
                        EXPECT_EQ(vxtest::strv_to_vector(e->environment),
                                  (Strings{"A=3", "B=2", "C=x  y", "E=b.service", "G=1", "J=A"}));
                        EXPECT_TRUE(logged(5, "Invalid environment assignment, ignoring: D"));
                        // The unclosed quote ends the line's parsing, but G=1, read before it, is
                        // kept.
                        EXPECT_TRUE(logged(6, "Invalid syntax, ignoring: G=1 \"H=2"));
                        EXPECT_TRUE(logged(7, "Failed to resolve specifiers in I=%z, ignoring: "));

                        // The leading "-" is stored with the path. The value is one path and not a
                        // list of words, so "/a//%N c" becomes "/a/b c", with the double slash
                        // reduced and the blank kept.
                        EXPECT_EQ(vxtest::strv_to_vector(e->environment_files), (Strings{"-/etc/x", "/a/b c"}));
                        EXPECT_TRUE(logged(9, "EnvironmentFile= path is not absolute, ignoring: rel"));

                        EXPECT_EQ(vxtest::strv_to_vector(e->pass_environment), (Strings{"FOO", "BAR"}));
                        EXPECT_TRUE(logged(11, "Invalid environment name for PassEnvironment, ignoring: 1X"));
                        EXPECT_TRUE(logged(12, "Trailing garbage in PassEnvironment, ignoring: BAR FOO \"P2"));

                        // This list takes names and whole assignments alike, so "FOO=bar" and "X"
                        // stand side by side; the escape in Z is decoded as well.
                        EXPECT_EQ(vxtest::strv_to_vector(e->unset_environment), (Strings{"FOO=bar", "X", "Z=A"}));
                        EXPECT_TRUE(
                                logged(13, "Invalid environment name or assignment UnsetEnvironment, ignoring: 1Y"));
                        // "%%" is expanded to "%" before the name is checked, so the message shows
                        // "Y%" and not the text of the file.
                        EXPECT_TRUE(
                                logged(14, "Invalid environment name or assignment UnsetEnvironment, ignoring: Y%"));
                },
                {.private_tmp = false});

        // Each list has an entry for the drop-in to clear.
        put("c.service", "[Service]\nExecStart=/bin/true\nEnvironment=A=1\nEnvironmentFile=/x\nPassEnvironment=P\n"
                         "UnsetEnvironment=U\n");
        // In a drop-in the order of lines counts: the empty value drops what the fragment gave,
        // and an assignment after it starts the list again.
        put("c.service.d/reset.conf", "[Service]\nEnvironment=\nEnvironment=B=2\nEnvironmentFile=\n"
                                      "PassEnvironment=\nUnsetEnvironment=\nUnsetEnvironment=V\n");
        Unit *r = load("c.service");
        ASSERT_NE(r, nullptr);
        const ExecContext *e = unit_get_exec_context(r);
        EXPECT_EQ(vxtest::strv_to_vector(e->environment), (Strings{"B=2"}));
        // A list that was reset and not filled again is a null pointer, not an allocated empty
        // list.
        EXPECT_EQ(e->environment_files, nullptr);
        EXPECT_EQ(e->pass_environment, nullptr);
        EXPECT_EQ(vxtest::strv_to_vector(e->unset_environment), (Strings{"V"}));
}

// The manager's own settings have no unit: assignments take the system's specifiers, names none.
TEST(ExecIoManagerSettings, EnvironmentWithoutAUnit) {
        vxtest::with_journal([](JournalListener &journal) {
                // Fixes the values of two specifiers: %H is the full host name and %l the part
                // before its first dot, "vx-exec-io".
                ASSERT_EQ(sethostname("vx-exec-io.example", strlen("vx-exec-io.example")), 0);
                // Both lists start as null, and the parsers allocate them through the addresses
                // passed as data.
                char **env = nullptr, **names = nullptr;
                // Here the ltype carries the runtime scope and the unit arguments are null. "%n"
                // needs a unit, so N=%n is dropped while the three assignments before it are kept.
                EXPECT_EQ(config_parse_environ(nullptr, "vexmora.conf", 3, "Manager", 1, "DefaultEnvironment",
                                               RUNTIME_SCOPE_SYSTEM, "H=%H L=%l U=%u N=%n", &env, nullptr),
                          0);
                EXPECT_EQ(vxtest::strv_to_vector(env), (Strings{"H=vx-exec-io.example", "L=vx-exec-io", "U=root"}));
                EXPECT_TRUE(vxtest::config_logged(journal.drain(), "vexmora.conf", 3,
                                                  "Failed to resolve specifiers in N=%n, ignoring: "));
                // Names are not expanded: "%n" is checked as written and rejected as an invalid
                // name, where the assignments above report a failed specifier.
                EXPECT_EQ(config_parse_pass_environ(nullptr, "vexmora.conf", 4, "Manager", 1, "PassEnvironment", 0,
                                                    "X %n", &names, nullptr),
                          0);
                EXPECT_EQ(vxtest::strv_to_vector(names), (Strings{"X"}));
                EXPECT_TRUE(vxtest::config_logged(journal.drain(), "vexmora.conf", 4,
                                                  "Invalid environment name for PassEnvironment, ignoring: %n"));
                // No context owns these lists, so the test frees them itself.
                strv_free(env);
                strv_free(names);
        });
}

struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}
};

// What the unit's process gets: its environment from the assignments and the files, and exactly the
// input data's bytes on its standard input.
TEST(ExecIoStarted, ProcessSeesEnvironmentAndInputData) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string environ_copy = mc.scratch / "environ", out = mc.scratch / "out";
                // A is also set by the unit and C is not, so one file shows both replacing and
                // adding.
                std::string envfile = mc.scratch.file("envfile", "C=from file\nA=overridden\n");
                // Holds a NUL, a byte that is not UTF-8 and line endings, so any treatment of the
                // input as text would change it. The length is needed because of the leading NUL.
                const std::string bytes("\0\x01\xff\n\r", 5);
                // The "-" lets the missing file be skipped without failing the start. ExecStartPre
                // copies the environment of the cp process itself, and cat without arguments
                // copies its standard input to the output file.
                Service *s = mc.load("a.service", "Type=oneshot\n"
                                                  "Environment=\"A=x  y\" B=2\n"
                                                  "Environment=B=3 D=%n\n"
                                                  "EnvironmentFile=-" +
                                                          mc.scratch / "missing" +
                                                          "\n"
                                                          "EnvironmentFile=" +
                                                          envfile +
                                                          "\n"
                                                          "StandardInputText=first\\tline\n"
                                                          "StandardInputData=" +
                                                          python_base64(bytes, false) +
                                                          "\n"
                                                          "StandardInputText=last\n"
                                                          "StandardOutput=truncate:" +
                                                          out +
                                                          "\n"
                                                          "ExecStartPre=/bin/cp /proc/self/environ " +
                                                          environ_copy + "\nExecStart=/bin/cat\n");
                ASSERT_NE(s, nullptr);
                // The unit has no StandardInput line: the parsers leave the kind alone, and
                // loading the unit switches it to data because there is some.
                EXPECT_EQ(s->exec_context.std_input, EXEC_INPUT_DATA);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                // The start job of a oneshot service ends after its last command has exited, so
                // both files are complete when they are read.
                mc.run_until([&] { return !s->meta.job; });
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;

                // The lines are joined in file order, across both keys. "last" follows the "\r" of
                // the data directly, since data gets no newline.
                EXPECT_EQ(vxtest::read_file(out), "first\tline\n" + bytes + "last\n");
                Strings seen;
                std::string env = vxtest::read_file(environ_copy);
                // Splits the copy at its NULs. The loop relies on an entry always ending in NUL,
                // as in /proc/self/environ: for a missing one find would return npos, and npos + 1
                // wraps round to 0.
                for (size_t at = 0, end; at < env.size(); at = end + 1) {
                        end = env.find('\0', at);
                        std::string entry = env.substr(at, end - at);
                        // The manager adds variables of its own, so the comparison is limited to
                        // the four names the unit and its file set. The "=" keeps longer names
                        // that start with the same letter out.
                        for (const char *name : {"A=", "B=", "C=", "D="})
                                if (entry.starts_with(name))
                                        seen.push_back(entry);
                }
                // The files come after the unit's own assignments.
                EXPECT_EQ(seen, (Strings{"A=overridden", "B=3", "D=a.service", "C=from file"}));
        });
}

} // namespace

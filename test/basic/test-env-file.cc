// Environment files: the parser's syntax, the delivery forms, merging with expansion and the atomic writer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "env-file.h"
#include "fd-util.h"
#include "files.h"
#include "label-recorder.h"
#include "label.h"
#include "log-listeners.h"
#include "log.h"
#include "missing-peer.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using vxtest::assertion_failed;
using vxtest::label_calls;
using vxtest::label_pre_result;
using vxtest::LabelCall;
using vxtest::memory_stream;
using vxtest::recording_label_ops;
using vxtest::strv_to_vector;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Takes environment files through the parser, the functions that deliver its results and the
// writer, and finally through bash to compare both readings. Parser tests feed text through
// memory_stream() and compare the flat key/value list as Pairs, while the delivery tests look at
// stored variables, KEY=value blocks and merged blocks. Writer tests work in a scratch directory
// whose sorted entries show whether a temporary file was left behind. Tests that change the umask,
// limits, environment or label hooks do so in a child or sandbox, because these belong to the
// whole process.
class TempDir : public vxtest::TempDir {
      public:
        TempDir() : vxtest::TempDir("test-env-file") {}
        // The names in the directory, sorted.
        std::vector<std::string> entries() const { return vxtest::entries(path()); }
};

// Walks the flat list of key, value, key, value, NULL two entries at a time and ends at the first
// NULL in either place; a NULL list gives no pairs. The strings are copied, so the caller may free
// the list afterwards.
Pairs pairs_of(char **l) {
        Pairs p;
        for (char **i = l; i && i[0] && i[1]; i += 2)
                p.emplace_back(i[0], i[1]);
        return p;
}

// The pair list of text, read through a memory stream.
Pairs parse_pairs(std::string text) {
        // text is a parameter of its own and outlives the stream that is opened on it here.
        OwnedFile f = memory_stream(text);
        char **l = nullptr;
        int r = load_env_file_pairs(f.get(), nullptr, &l);
        // Takes ownership before the result is checked, so the list is also released when the
        // throw below leaves the function.
        OwnedStrv owned{l};
        // An exception, because gtest's fatal assertions work only in functions returning void;
        // gtest reports it as a failure of the running test.
        if (r < 0)
                throw std::system_error(-r, std::generic_category(), "load_env_file_pairs");
        return pairs_of(l);
}

// Quotes open only at the start of a value or after a quoted piece, so 'a b' 'c' joins to "a bc"
// while a'b' stays as written. Trailing blanks are cut back to the last escaped or quoted
// character. Inside double quotes a backslash is dropped only before a double quote, backslash,
// backtick, dollar sign or line feed; x\ay keeps it. A comment knows no continuation, so the line
// after "#comment\" is parsed as usual.
TEST(EnvFileParser, Syntax) {
        struct Case {
                const char *name;
                std::string text;
                // In file order. A repeated key takes the last value but stays where it first
                // appeared: A=1, B=3, A=2 gives A=2, B=3.
                Pairs expected;
        } cases[] = {
                {"empty", "", {}},
                {"comments and blank lines", "# c\n; c\n\n   \n\t\n", {}},
                {"plain", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
                {"blanks around key and value", "A = b \n", {{"A", "b"}}},
                {"leading blanks", " \t A=  b", {{"A", "b"}}},
                {"inner blanks stay", "A=a b  \n", {{"A", "a b"}}},
                {"blank inside key", "A B=1", {{"A B", "1"}}},
                {"escaped blank survives the cut", "A=b\\ \n", {{"A", "b "}}},
                {"escaped blank after blanks", "A=b \\ \n", {{"A", "b  "}}},
                {"quoted pieces join", "A='a b' 'c'", {{"A", "a bc"}}},
                {"quote then bare", "A='a'b", {{"A", "ab"}}},
                {"quotes inside a bare value", "A=a'b'", {{"A", "a'b'"}}},
                {"quote, blank, bare, blank", "A= \"q\" x \n", {{"A", "qx"}}},
                {"quoted trailing blanks stay", "A=\"a b  \"", {{"A", "a b  "}}},
                {"double-quote escapes", "A=\"\\\"\\\\\\`\\$\"", {{"A", "\"\\`$"}}},
                {"other double-quote escape kept", "A=\"x\\ay\"", {{"A", "x\\ay"}}},
                {"double-quote continuation", "A=\"x\\\ny\"", {{"A", "xy"}}},
                {"carriage return is no continuation", "A=\"x\\\r\"", {{"A", "x\\\r"}}},
                {"single quotes take backslashes", "A='\\n\\'", {{"A", "\\n\\"}}},
                {"line ends inside quotes", "A='multi\nline'\nB=\"x\ry\"", {{"A", "multi\nline"}, {"B", "x\ry"}}},
                {"line without =", "FOO\nB=1", {{"B", "1"}}},
                {"comments", "#A=1\n  ;A=2\nB=3", {{"B", "3"}}},
                {"comment starters inside a value", "A=1 # c\nB=x;y#z", {{"A", "1 # c"}, {"B", "x;y#z"}}},
                {"continuation", "A=long\\\nvalue", {{"A", "longvalue"}}},
                {"comment ending in a backslash", "#comment\\\nA=1", {{"A", "1"}}},
                {"backslash inside a comment", "# a\\b\nA=1", {{"A", "1"}}},
                {"unterminated double quote", "A=\"open\nstill", {{"A", "open\nstill"}}},
                {"unterminated single quote", "A='open", {{"A", "open"}}},
                {"backslash at the end", "A=b\\", {{"A", "b"}}},
                {"backslash at the end in quotes", "A=\"b\\", {{"A", "b"}}},
                {"carriage return ends lines", "A=x\r\nB=y\r", {{"A", "x"}, {"B", "y"}}},
                {"repeated key keeps its first place", "A=1\nB=3\nA=2", {{"A", "2"}, {"B", "3"}}},
                {"empty assignments", "A=\nB=\"\"\nC=''\nD=\\\n", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
                {"key may start with =", "==x", {{"=", "x"}}},
                {"UTF-8", "A=ümläut ✓", {{"A", "ümläut ✓"}}},
        };
        for (const Case &c : cases) {
                // Names the row in a failure message, also when parse_pairs() throws.
                SCOPED_TRACE(c.name);
                EXPECT_EQ(parse_pairs(c.text), c.expected);
        }
}

TEST(EnvFileParser, ReadErrors) {
        TempDir d;
        vxtest::Poisoned<char **> l;
        EXPECT_EQ(load_env_file_pairs(nullptr, (d / "missing").c_str(), l.put()), -ENOENT);
        // The length of 7 carries the NUL into the file; a plain literal would end after "A=1" and
        // parse well. One NUL makes the whole file -EBADMSG, and the valid assignment before it is
        // not delivered either.
        EXPECT_EQ(load_env_file_pairs(nullptr, d.file("nul", std::string("A=1\0B=2", 7)).c_str(), l.put()), -EBADMSG);
        EXPECT_TRUE(l.untouched());
}

// The test's scratch directories are in the host's /tmp.
const vxtest::SandboxOptions kJournalSandbox = {.pid_ns = false, .private_tmp = false};

// Invalid UTF-8 costs only the assignment it is in: the call returns 0 and the assignments around
// it are delivered. The messages carry U+FFFD in place of the broken bytes.
TEST(EnvFileParser, InvalidUtf8IsSkippedWithLineNumbers) {
        vxtest::with_journal(
                [](vxtest::JournalListener &journal) {
                        // Blank lines, line ends in quotes and continuations are not counted; an assignment ended
                        // by a line end is reported with the count after it.
                        std::string text = "\n\nA=1\nB=\xff\nC='x\ny'\n\xfe=2\nD=ok\\\n\nE=\"\xc3\"";
                        OwnedFile f = memory_stream(text);
                        char **l = nullptr;
                        ASSERT_EQ(load_env_file(f.get(), "/etc/x.conf", &l), 0);
                        OwnedStrv owned{l};
                        EXPECT_EQ(strv_to_vector(l), (std::vector<std::string>{"A=1", "C=x\ny", "D=ok"}));
                        using M = std::vector<std::pair<std::string, std::string>>;
                        // The count starts at 1 and moves on at the line end of A, B, C, the bad
                        // key and D. B is on the fourth line of the text but reported as 3, the
                        // bad key on the seventh as 5. E has no line end after it and stays at 6.
                        EXPECT_EQ(vxtest::drain_messages(journal),
                                  (M{{"3", "/etc/x.conf:3: invalid UTF-8 value for key B: '\uFFFD', ignoring."},
                                     {"3", "/etc/x.conf:5: invalid UTF-8 in key '\uFFFD', ignoring."},
                                     {"3", "/etc/x.conf:6: invalid UTF-8 value for key E: '\uFFFD', ignoring."}}));

                        // The same checks guard every storing form; without a file name it is "n/a".
                        std::string bad = "K\xff=1";
                        OwnedFile g = memory_stream(bad);
                        char *v = nullptr;
                        ASSERT_EQ(parse_env_file(g.get(), nullptr, "K\xff", &v), 0);
                        EXPECT_EQ(v, nullptr);
                        EXPECT_EQ(vxtest::drain_messages(journal),
                                  (M{{"3", "n/a:1: invalid UTF-8 in key 'K\uFFFD', ignoring."}}));
                },
                kJournalSandbox);
}

// A backslash at the end of a comment is reported but changes nothing: A=1 on the next line is
// still an assignment. The message comes with "7", not with the "3" of skipped assignments.
TEST(EnvFileParser, CommentContinuationIsOnlyANotice) {
        vxtest::with_journal(
                [](vxtest::JournalListener &journal) {
                        std::string text = "# c\\\nA=1";
                        OwnedFile f = memory_stream(text);
                        char **l = nullptr;
                        ASSERT_EQ(load_env_file_pairs(f.get(), "f", &l), 0);
                        OwnedStrv owned{l};
                        EXPECT_EQ(pairs_of(l), (Pairs{{"A", "1"}}));
                        auto m = vxtest::drain_messages(journal);
                        // Must be fatal, since the next line indexes the first message.
                        ASSERT_EQ(m.size(), 1u);
                        EXPECT_EQ(m[0].first, "7");
                },
                kJournalSandbox);
}

// Covers what can happen to a listed variable: a repeated key stores its last value, an empty
// assignment stores NULL and not "", and a key that the file lacks leaves the variable alone. Keys
// not listed are passed over.
TEST(ParseEnvFile, StoresListedKeys) {
        std::string text = "A=1\nB=x\nA=2\nE=\nIGNORED=3\n";
        OwnedFile f = memory_stream(text);
        char *a = nullptr, *e = strdup("old"), *kept = strdup("kept");
        ASSERT_EQ(parse_env_file(f.get(), nullptr, "A", &a, "E", &e, "KEPT", &kept), 0);
        // The owners are set up only after the call, because it frees and replaces the strings; an
        // owner taken earlier would free "old" a second time.
        OwnedStr oa{a}, oe{e}, ok{kept};
        EXPECT_STREQ(a, "2");
        EXPECT_EQ(e, nullptr); // the old value was freed (the sanitizer tells)
        EXPECT_STREQ(kept, "kept");
}

// The second file has a valid A=1 in front of its NUL, and a still keeps "old": a failing call
// must not leave half of its results behind.
TEST(ParseEnvFile, FailureLeavesVariables) {
        TempDir d;
        char *a = strdup("old");
        OwnedStr oa;
        EXPECT_EQ(parse_env_file(nullptr, (d / "missing").c_str(), "A", &a), -ENOENT);
        EXPECT_EQ(parse_env_file(nullptr, d.file("nul", std::string("A=1\0", 4)).c_str(), "A", &a), -EBADMSG);
        // Owned only now, when no further call can replace the pointer.
        oa.reset(a);
        EXPECT_STREQ(a, "old");
}

TEST(ParseEnvFile, ReadsStreamsFromTheStart) {
        std::string text = "A=1\nB=2\n";
        OwnedFile f = memory_stream(text);
        // Offset 5 is the = of B=2. Parsing from there could never find A, so the "1" below proves
        // that the stream was rewound.
        ASSERT_EQ(fseek(f.get(), 5, SEEK_SET), 0);
        char *a = nullptr;
        ASSERT_EQ(parse_env_file(f.get(), nullptr, "A", &a), 0);
        OwnedStr oa{a};
        EXPECT_STREQ(a, "1");
}

// The descriptor forms read the whole file whatever the offset, do not move it and do not close
// the descriptor. A caller can therefore pass one descriptor to several of them.
TEST(ParseEnvFile, DescriptorStaysUntouched) {
        TempDir d;
        std::string p = d.file("f", "A=1\nB=two words\n");
        OwnedFd fd{open(p.c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(fd);
        // Offset 3 is the line end after A=1, so a read from the current position would miss the
        // first key.
        ASSERT_EQ(lseek(fd.get(), 3, SEEK_SET), 3);

        char *a = nullptr, *b = nullptr;
        ASSERT_EQ(parse_env_file_fd(fd.get(), "f", "A", &a, "B", &b), 0);
        OwnedStr oa{a}, ob{b};
        EXPECT_STREQ(a, "1");
        EXPECT_STREQ(b, "two words");

        char **l = nullptr;
        // The second reader on the same descriptor gets everything again, which it could not if
        // the first had used up the offset.
        ASSERT_EQ(load_env_file_pairs_fd(fd.get(), "f", &l), 0);
        OwnedStrv ol{l};
        EXPECT_EQ(pairs_of(l), (Pairs{{"A", "1"}, {"B", "two words"}}));

        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 3);
        // F_GETFD fails on a closed descriptor, so this shows that no call closed it along with a
        // stream of its own.
        EXPECT_GE(fcntl(fd.get(), F_GETFD), 0);
}

// load_env_file() delivers KEY=value strings. A later assignment replaces the earlier string in
// its place, so A=1, B=2, A=3 becomes A=3, B=2, and an empty value keeps its entry as "A=".
TEST(LoadEnvFile, Block) {
        struct Case {
                std::string text;
                std::vector<std::string> expected;
        } cases[] = {
                {"A=1\nA=2", {"A=2"}},
                {"A=1\nB=2\nA=3", {"A=3", "B=2"}},
                {"A=\nB=\"\"", {"A=", "B="}},
                {"1X=a\nA B=c", {"1X=a", "A B=c"}}, // keys are not checked
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.text);
                OwnedFile f = memory_stream(c.text);
                char **l = nullptr;
                ASSERT_EQ(load_env_file(f.get(), nullptr, &l), 0);
                OwnedStrv ol{l};
                EXPECT_EQ(strv_to_vector(l), c.expected);
        }

        // No assignment: NULL.
        std::string comments = "# only\n\n";
        OwnedFile f = memory_stream(comments);
        // Poisoned, so the test can tell a NULL that was stored from a variable that was never
        // written; both forms have to store it when there is nothing to deliver.
        vxtest::Poisoned<char **> l;
        ASSERT_EQ(load_env_file(f.get(), nullptr, l.put()), 0);
        EXPECT_EQ(l.take(), nullptr);
        f = memory_stream(comments);
        ASSERT_EQ(load_env_file_pairs(f.get(), nullptr, l.put()), 0);
        EXPECT_EQ(l.take(), nullptr);
}

// Assignments are expanded in file order against the block as it is at that point. Y sees the old
// X=1 and becomes 12, then X turns to 3, and Z and Q see that. A name not in the block comes from
// the process environment, hence the setenv and the child process.
TEST(MergeEnvFile, ExpandsAgainstTheBlockSoFar) {
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("VX_TEST_ENV_FILE_OUTER", "out", 1), 0);
                std::string text = "Y=${X}2\n"
                                   "X=3\n"
                                   "Z=$X/${UNSET:-def}/${X:+alt}/$VX_TEST_ENV_FILE_OUTER\n"
                                   "Q='$X'\n";
                OwnedFile f = memory_stream(text);
                // X=3 later replaces X=1 in its place and K is left as it is, while Y, Z and Q are
                // appended behind them.
                char **env = strv_new("X=1", "K=k");
                ASSERT_EQ(merge_env_file(&env, f.get(), nullptr), 0);
                // Only now is the block owned, as merging may have replaced the array that env
                // points to.
                OwnedStrv oe{env};
                // Quoting does not stop expansion: the value is expanded after parsing.
                EXPECT_EQ(strv_to_vector(env),
                          (std::vector<std::string>{"X=3", "K=k", "Y=12", "Z=3/def/alt/out", "Q=3"}));
        });
}

// Merging is stricter than loading: an empty value or an invalid variable name is reported and
// skipped. A= therefore does not clear the A=1 already in the block, and ${A}v expands to 1v.
TEST(MergeEnvFile, SkipsEmptyAndInvalidNames) {
        vxtest::with_journal(
                [](vxtest::JournalListener &journal) {
                        std::string text = "A=\nB=\"\"\n1X=a\nOK=${A}v\nU=\xff\n";
                        OwnedFile f = memory_stream(text);
                        char **env = strv_new("A=1");
                        ASSERT_EQ(merge_env_file(&env, f.get(), "/e"), 0);
                        OwnedStrv oe{env};
                        EXPECT_EQ(strv_to_vector(env), (std::vector<std::string>{"A=1", "OK=1v"}));
                        using M = std::vector<std::pair<std::string, std::string>>;
                        // The numbers are one ahead because a line's end is counted before its
                        // assignment is handled, so the first line is reported as 2. U appears
                        // twice: the setting is announced before the UTF-8 check throws the value
                        // out, and U never reaches the block.
                        EXPECT_EQ(vxtest::drain_messages(journal),
                                  (M{
                                          {"3", "/e:2: invalid syntax (around \"A\"), ignoring."},
                                          {"3", "/e:3: invalid syntax (around \"B\"), ignoring."},
                                          {"3", "/e:4: invalid variable name \"1X\", ignoring."},
                                          {"7", "/e:5: setting OK=1v"},
                                          {"7", "/e:6: setting U=\xff"},
                                          {"3", "/e:6: invalid UTF-8 value for key U: '\uFFFD', ignoring."},
                                  }));

                        // A NULL block grows from nothing; "n/a" stands in for a missing name.
                        std::string t2 = "E=\nN=1";
                        OwnedFile g = memory_stream(t2);
                        char **fresh = nullptr;
                        ASSERT_EQ(merge_env_file(&fresh, g.get(), nullptr), 0);
                        OwnedStrv of{fresh};
                        EXPECT_EQ(strv_to_vector(fresh), (std::vector<std::string>{"N=1"}));
                        // Both messages say 2: E after its line end was counted, and N on the
                        // second line, which has no line end.
                        EXPECT_EQ(vxtest::drain_messages(journal),
                                  (M{{"3", "n/a:2: invalid syntax (around \"E\"), ignoring."},
                                     {"7", "n/a:2: setting N=1"}}));
                },
                kJournalSandbox);
}

// Each call breaks one precondition and is otherwise plausible, so the expected text belongs to
// that check alone. A bad argument aborts the process instead of returning an error.
TEST(EnvFileDeathTest, Preconditions) {
        char **l = nullptr;
        char *v = nullptr;
        EXPECT_DEATH(load_env_file(nullptr, nullptr, &l), assertion_failed("f || fname"));
        EXPECT_DEATH(parse_env_file(nullptr, nullptr, "A", &v), assertion_failed("f || fname"));
        EXPECT_DEATH(load_env_file(nullptr, "/dev/null", nullptr), assertion_failed("ret"));
        EXPECT_DEATH(merge_env_file(nullptr, nullptr, "/dev/null"), assertion_failed("env"));
        EXPECT_DEATH(parse_env_file_fd(-1, "x", "A", &v), assertion_failed("fd >= 0"));
        // AT_FDCWD is the one negative directory descriptor accepted; -2 is refused.
        EXPECT_DEATH(write_env_file(-2, "x", nullptr, nullptr), assertion_failed("dir_fd >= 0 || dir_fd == AT_FDCWD"));
        EXPECT_DEATH(write_env_file(AT_FDCWD, nullptr, nullptr, nullptr), assertion_failed("fname"));
        TempDir d;
        std::string p = d / "f";
        // A header line must be empty or start with #, or a reader could take it for an
        // assignment. The first two lines pass and "bad" aborts.
        EXPECT_DEATH(write_env_file(AT_FDCWD, p.c_str(), STRV_MAKE("# ok", "", "bad"), nullptr),
                     assertion_failed("isempty(header) || startswith(header, \"#\")"));
        // The dying child worked in this same directory, so an empty listing shows that the header
        // was checked before any file was created.
        EXPECT_EQ(d.entries(), std::vector<std::string>{});
}

TEST(WriteEnvFile, QuotesWhatNeedsIt) {
        TempDir d;
        OwnedFd dir{open(d.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(dir);
        // One entry for each kind of value. Blanks, control characters and characters special to a
        // shell, here also = ~ # * and !, put the whole value in double quotes; UTF-8 letters
        // alone do not. Within the quotes only the double quote, backslash, backtick and dollar
        // sign get a backslash. An entry without = is written as it stands.
        auto l = STRV_MAKE("A=b c", "B=plain", "C=$x", "EMPTY=", "BARE", "D=ctl\x01", "E=ümläut", "F=a\"b\\c`d",
                           "G=x=y~#{}", "H=*", "I=!");
        // The empty header string becomes the blank line between the header and the first
        // assignment.
        ASSERT_EQ(write_env_file(dir.get(), "env", STRV_MAKE("# header", ""), l), 0);
        EXPECT_EQ(vxtest::read_file(d / "env"), "# header\n"
                                                "\n"
                                                "A=\"b c\"\n"
                                                "B=plain\n"
                                                "C=\"\\$x\"\n"
                                                "EMPTY=\n"
                                                "BARE\n"
                                                "D=\"ctl\x01\"\n"
                                                "E=ümläut\n"
                                                "F=\"a\\\"b\\\\c\\`d\"\n"
                                                "G=\"x=y~#{}\"\n"
                                                "H=\"*\"\n"
                                                "I=\"!\"\n");
        // Nothing is left beside the target, and a rewrite replaces it.
        ASSERT_EQ(write_env_file(dir.get(), "env", nullptr, STRV_MAKE("X=1")), 0);
        EXPECT_EQ(vxtest::read_file(d / "env"), "X=1\n");
        // Without header and assignments the file is still created, with no content.
        ASSERT_EQ(write_env_file(dir.get(), "empty", nullptr, nullptr), 0);
        EXPECT_EQ(vxtest::read_file(d / "empty"), "");
        EXPECT_EQ(d.entries(), (std::vector<std::string>{"empty", "env"}));
}

TEST(WriteEnvFile, ModeFollowsTheUmask) {
        TempDir d;
        // The umask belongs to the whole process, so it is changed only in a child.
        vxtest::run_in_child([&] {
                for (mode_t u : {022, 027, 077}) {
                        umask(u);
                        // The same file is rewritten in each round, so its mode must come from the
                        // current umask and not from the file it replaces.
                        std::string p = d / "f";
                        ASSERT_EQ(write_env_file(AT_FDCWD, p.c_str(), nullptr, STRV_MAKE("A=1")), 0);
                        struct stat st;
                        ASSERT_EQ(stat(p.c_str(), &st), 0);
                        // For the three masks this gives 0644, 0640 and 0600.
                        EXPECT_EQ(st.st_mode & 07777, 0644 & ~u);
                        // The process umask was only read.
                        EXPECT_EQ(umask(u), u);
                }
        });
}

TEST(WriteEnvFile, FailuresLeaveTheTargetAlone) {
        TempDir d;
        // No directory to create the temporary file in.
        EXPECT_EQ(write_env_file(AT_FDCWD, (d / "missing/f").c_str(), nullptr, STRV_MAKE("A=1")), -ENOENT);

        // The rename fails: the target is a directory that is not empty.
        ASSERT_EQ(mkdir((d / "dir").c_str(), 0755), 0);
        // With a file inside, the directory cannot be replaced by the rename.
        d.file("dir/inside", "");
        int r = write_env_file(AT_FDCWD, (d / "dir").c_str(), nullptr, STRV_MAKE("A=1"));
        // Which error the rename gives depends on what the file system checks first.
        EXPECT_TRUE(r == -EISDIR || r == -ENOTEMPTY || r == -EEXIST) << r;
        // Only the directory is listed, so the temporary file made beside it was removed after the
        // failed rename.
        EXPECT_EQ(d.entries(), std::vector<std::string>{"dir"});

        // The write fails when the stream is flushed.
        std::string p = d.file("target", "OLD=1\n");
        vxtest::run_in_child([&] {
                // Exceeding the file size limit raises SIGXFSZ, which ends the process by default.
                // Ignored, it lets the write fail with EFBIG, which is the error to be tested.
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit rl = {16, 16};
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
                // 102 bytes are well above the limit of 16 but small enough for stdio to buffer,
                // so the error shows up only at the flush.
                std::string big = "A=" + std::string(100, 'x');
                char *l[] = {big.data(), nullptr};
                EXPECT_EQ(write_env_file(AT_FDCWD, p.c_str(), nullptr, l), -EFBIG);
        });
        // The limit struck while the temporary file was written, so the target still has its old
        // content.
        EXPECT_EQ(vxtest::read_file(p), "OLD=1\n");
        EXPECT_EQ(d.entries(), (std::vector<std::string>{"dir", "target"}));
}

// Shell quoting as bash reads it: values written are the values a shell sourcing the file sees, and the
// values the parser reads back.
TEST(WriteEnvFile, BashReadsBackWhatWasWritten) {
        if (access("/bin/bash", X_OK) < 0)
                VX_SKIP_MISSING_PEER() << "no bash";
        // The order counts: the parsed pairs are compared with this list by index.
        const std::vector<std::pair<std::string, std::string>> values = {
                {"PLAIN", "plain"},
                {"EMPTY", ""},
                {"SPACES", "  lead and trail  "},
                {"TAB", "a\tb"},
                {"NEWLINES", "one\ntwo\n"},
                {"CR", "x\ry"},
                {"DQUOTE", "say \"hi\""},
                {"SQUOTE", "it's"},
                {"BACKSLASH", "a\\b\\"},
                {"DOLLAR", "$HOME ${PATH} $(id) $$"},
                {"BACKTICK", "`id`"},
                {"GLOB", "*?[a-z]"},
                {"SHELL", "a;b&c|d<e>f(g)h!i"},
                {"HASH", "#not a comment"},
                {"EQUALS", "a=b=c"},
                {"TILDE", "~/x:~root"},
                {"UTF8", "ümläut ✓ 日本"},
                {"CONTROL", "bell\x07 esc\x1b del\x7f"},
                {"CONTINUATION", "end\\\nnext"},
        };
        TempDir d;
        std::vector<std::string> assignments;
        for (auto &[k, v] : values)
                assignments.push_back(k + "=" + v);
        // Filled in a second loop, after the last push_back above. While assignments grows its
        // strings may move, and pointers taken earlier would dangle.
        std::vector<char *> l;
        for (auto &a : assignments)
                l.push_back(a.data());
        // The writer takes a NULL-terminated array.
        l.push_back(nullptr);
        std::string p = d / "vars";
        ASSERT_EQ(write_env_file(AT_FDCWD, p.c_str(), nullptr, l.data()), 0);

        // The shell: every assignment exported, the environment printed NUL-separated.
        std::string cmd = "env -i /bin/bash -c 'set -a; . \"" + p + "\"; env -0'";
        FILE *sh = popen(cmd.c_str(), "re");
        ASSERT_TRUE(sh);
        std::string output;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, sh)) > 0;)
                output.append(buf, n);
        // pclose() returns the shell's exit status; anything but 0 means that the output cannot be
        // trusted to be complete.
        ASSERT_EQ(pclose(sh), 0);
        std::map<std::string, std::string> shell;
        // Cuts the output at its NULs; env -0 writes one after each entry, so the search finds an
        // end. Only the first = separates name and value, which leaves EQUALS its "a=b=c".
        for (size_t i = 0; i < output.size();) {
                size_t end = output.find('\0', i);
                std::string entry = output.substr(i, end - i);
                size_t eq = entry.find('=');
                shell[entry.substr(0, eq)] = entry.substr(eq + 1);
                i = end + 1;
        }

        char **pairs = nullptr;
        ASSERT_EQ(load_env_file_pairs(nullptr, p.c_str(), &pairs), 0);
        OwnedStrv op{pairs};
        Pairs parsed = pairs_of(pairs);
        // Must be fatal: the loop below indexes parsed by the positions of values.
        ASSERT_EQ(parsed.size(), values.size());
        for (size_t i = 0; i < values.size(); i++) {
                auto &[k, v] = values[i];
                SCOPED_TRACE(k);
                // Looked up by name, because bash exports variables of its own that are not in the
                // list.
                EXPECT_EQ(shell[k], v);
                EXPECT_EQ(parsed[i], values[i]);
        }
}

// The labelling hook runs before the file is created and again afterwards, both times with the
// path of the target and not of the temporary file. Hooks and recorded calls are global to the
// process, hence the child.
TEST(WriteEnvFile, LabelsTheTarget) {
        TempDir d;
        vxtest::run_in_child([&] {
                ASSERT_EQ(label_ops_set(&recording_label_ops), 0);
                std::string p = d / "f";
                ASSERT_EQ(write_env_file_label(AT_FDCWD, p.c_str(), nullptr, STRV_MAKE("A=1")), 0);
                EXPECT_EQ(vxtest::read_file(p), "A=1\n");
                EXPECT_EQ(label_calls, (std::vector<LabelCall>{{"pre", p, S_IFREG}, {"post", p, false}}));

                // A refused label: nothing is written, and the context needs no reset.
                label_calls.clear();
                label_pre_result = -EPERM;
                // The hook's error is passed on as it is. There is no "post" entry, since a
                // refused "pre" has set no context that would need a reset.
                EXPECT_EQ(write_env_file_label(AT_FDCWD, p.c_str(), nullptr, STRV_MAKE("A=2")), -EPERM);
                EXPECT_EQ(vxtest::read_file(p), "A=1\n");
                EXPECT_EQ(label_calls, (std::vector<LabelCall>{{"pre", p, S_IFREG}}));

                // A failed write still resets the context.
                label_calls.clear();
                label_pre_result = 0;
                std::string missing = d / "missing/f";
                // Here "pre" succeeds and the missing directory makes the write fail. The caller
                // gets the error of the write, and the "post" call still has to come, or files
                // created later would get this target's context.
                EXPECT_EQ(write_env_file_label(AT_FDCWD, missing.c_str(), nullptr, nullptr), -ENOENT);
                EXPECT_EQ(label_calls, (std::vector<LabelCall>{{"pre", missing, S_IFREG}, {"post", missing, false}}));
        });
}

TEST(WriteEnvFile, VconsoleConf) {
        const std::string header = "# Written by vexmora-idiomd(8) or vexmora-firstboot(1), read by vexmora-idiomd\n"
                                   "# and vexmora-vconsole-setup(8). Use idiomctl(1) to update this file.\n";
        TempDir d;
        // This form takes a directory and a name, so it can be tried in the scratch directory; the
        // header is put in front by the function itself.
        ASSERT_EQ(write_vconsole_conf(AT_FDCWD, (d / "vc").c_str(), STRV_MAKE("KEYMAP=de")), 0);
        EXPECT_EQ(vxtest::read_file(d / "vc"), header + "KEYMAP=de\n");

        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // A private /etc of our own.
                ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
                ASSERT_EQ(label_ops_set(&recording_label_ops), 0);
                // This form takes no path and writes /etc/vconsole.conf, which is why a tmpfs must
                // cover /etc first. If that mount fails, its assertion ends the lambda before the
                // host's file could be replaced.
                ASSERT_EQ(write_vconsole_conf_label(STRV_MAKE("FONT=ter-v16n")), 0);
                EXPECT_EQ(vxtest::read_file("/etc/vconsole.conf"), header + "FONT=ter-v16n\n");
                EXPECT_EQ(label_calls, (std::vector<LabelCall>{{"pre", "/etc/vconsole.conf", S_IFREG},
                                                               {"post", "/etc/vconsole.conf", false}}));
        });
}

} // namespace

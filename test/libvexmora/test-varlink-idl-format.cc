// Tests of writing interfaces as definition text: layout, order, comments, colors and reading it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strv.h"
#include "utf8.h"
#include "varlink-idl-define.h"
#include "varlink-idl-internal.h"

using namespace varlink_define;

namespace {

// Parses definition text that is expected to be valid. The check is not fatal, because a helper
// that returns a value cannot use the ASSERT macros, so after a failure the caller goes on with
// whatever the holder contains. The result owns the definition, and symbols looked up in it must
// not outlive it.
OwnedVarlinkInterface parse(const std::string &text) {
        OwnedVarlinkInterface i;
        EXPECT_EQ(varlink_idl_parse(text.c_str(), nullptr, nullptr, i.put()), 0) << text;
        return i;
}

// The default width of SIZE_MAX leaves comments unbroken, so tests that do not pass a width see
// each comment on the line it came from. The formatter hands over an allocated string, which is
// copied and freed here. A null result becomes an empty string, so a failed call shows up as a
// mismatch instead of building a std::string from null.
std::string format(const vx_varlink_interface *i, vx_varlink_idl_format_flags flags = 0, size_t cols = SIZE_MAX) {
        char *s = nullptr;
        EXPECT_EQ(vx_varlink_idl_format_full(i, flags, cols, &s), 0);
        std::string r = s ?: "";
        free(s);
        return r;
}

// Collects the pieces that end in a newline, without the newline. Empty lines are kept and text
// after the last newline is dropped: "a\n\nb" gives "a" and "".
std::vector<std::string> lines(const std::string &s) {
        std::vector<std::string> l;
        size_t start = 0;
        for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
                l.push_back(s.substr(start, nl - start));
        return l;
}

// A comment is an entry of its own in the field list and belongs to the entry after it, so this
// one has to stand before the output and is written inside the reply's parentheses.
constexpr auto Stream = method_requires_more("Stream", comment("What comes."), output("x", Int));
constexpr auto Maybe = method_supports_more("Maybe");
constexpr auto more_methods = interface("a.b", Stream, Maybe);

} // namespace

// The input lists the methods first, then S, the error and T. The expected text puts both types
// ahead of the methods and the error last, with the enum T before the struct S that refers to it.
TEST(VarlinkIdlFormat, LayoutAndOrder) {
        // S uses T before T is defined, so the parser has to resolve names that come later in the
        // text. The newlines around the inner comments are needed because a comment runs to the
        // end of its line.
        OwnedVarlinkInterface i = parse("# About a.b\n"
                                        "interface a.b\n"
                                        "# Does M.\n"
                                        "#  Twice.\n"
                                        "method M(\n# The x.\nx: int, y: bool) -> (\n# Out.\nz: float)\n"
                                        "method N() -> ()\n"
                                        "type S (a: ?[]T, m: [string]string, o: ?object, n: (p: int, q: (u, v)))\n"
                                        "error E ()\n"
                                        "type T (one,\n# Two.\ntwo\n)\n");
        // Members stand on lines of their own with one tab per nesting level, so u and v, two
        // inline types deep in S, get three tabs. Empty lists stay on one line as "()". The second
        // space in "#  Twice." is part of the comment's text and survives.
        EXPECT_EQ(format(i.get()), "# About a.b\n"
                                   "interface a.b\n"
                                   "\n"
                                   "type T(\n"
                                   "\tone,\n"
                                   "\t# Two.\n"
                                   "\ttwo\n"
                                   ")\n"
                                   "\n"
                                   "type S(\n"
                                   "\ta: ?[]T,\n"
                                   "\tm: [string]string,\n"
                                   "\to: ?object,\n"
                                   "\tn: (\n"
                                   "\t\tp: int,\n"
                                   "\t\tq: (\n"
                                   "\t\t\tu,\n"
                                   "\t\t\tv\n"
                                   "\t\t)\n"
                                   "\t)\n"
                                   ")\n"
                                   "\n"
                                   "# Does M.\n"
                                   "#  Twice.\n"
                                   "method M(\n"
                                   "\t# The x.\n"
                                   "\tx: int,\n"
                                   "\ty: bool\n"
                                   ") -> (\n"
                                   "\t# Out.\n"
                                   "\tz: float\n"
                                   ")\n"
                                   "\n"
                                   "method N() -> ()\n"
                                   "\n"
                                   "error E()\n");

        // With no symbols to separate, there is no blank line after the interface line.
        OwnedVarlinkInterface bare = parse("interface a.b\n");
        EXPECT_EQ(format(bare.get()), "interface a.b\n");
}

TEST(VarlinkIdlFormat, TextReadsBack) {
        OwnedVarlinkInterface i = parse("# About\ninterface a.b\n# M\nmethod M(\n# x\nx: ?[]T) -> (y: [string](a, b))\n"
                                        "type T (one, two)\ntype S (s: (t: ?T))\nerror E (code: int)\n");
        // The input is not in the formatter's own layout, so the first output cannot be compared
        // with it. The test instead asks that formatting the parsed output changes nothing more.
        std::string text = format(i.get());
        OwnedVarlinkInterface again = parse(text);
        EXPECT_EQ(format(again.get()), text);
        EXPECT_EQ(varlink_idl_consistent(again.get(), LOG_DEBUG), 0);

        // The notes about the "more" flag come back as symbol comments.
        std::string streamed = format(&more_methods.interface);
        // The bracketed notes appear in neither definition above; the formatter derives them from
        // the methods' flags and writes them where a symbol comment would stand.
        EXPECT_EQ(streamed, "interface a.b\n"
                            "\n"
                            "# [Requires 'more' flag]\n"
                            "method Stream() -> (\n"
                            "\t# What comes.\n"
                            "\tx: int\n"
                            ")\n"
                            "\n"
                            "# [Supports 'more' flag]\n"
                            "method Maybe() -> ()\n");
        // Equality here also means that the note is not doubled: once it has been read back as a
        // comment, formatting must still write it a single time.
        OwnedVarlinkInterface read_back = parse(streamed);
        EXPECT_EQ(format(read_back.get()), streamed);
}

// Comment lines that are blank or only "#" hold no text to write; the text written must still read back to itself.
TEST(VarlinkIdlFormat, CommentOnlyParameterLinesReadBack) {
        // The unbalanced parenthesis in "# j(" must be taken as comment text and not open a nested
        // type. Since lines without text may vanish, the comparison is between two formatted texts
        // and not with this input.
        OwnedVarlinkInterface i = parse("interface a.b\n\n# M\nmethod M(\n\t##\n#\n# j(\n\t#\n\n#  \n\n"
                                        "\tm: [string](a, b)\n) -> (y: (z: int))\n\ntype T (o2nt)\n");
        std::string text = format(i.get());
        OwnedVarlinkInterface again = parse(text);
        EXPECT_EQ(format(again.get()), text);
}

TEST(VarlinkIdlFormat, Colors) {
        OwnedVarlinkInterface i = parse("# c\ninterface a.b\ntype T (x: ?[string]int)\nmethod M() -> ()\nerror E()\n");

        // Looks for the escape byte itself, so a sequence of whatever kind would fail the test.
        EXPECT_EQ(format(i.get(), 0).find('\033'), std::string::npos);

        std::string colored = format(i.get(), VX_VARLINK_IDL_FORMAT_COLOR);
        // The space after the keyword lies inside the colored run, so the search strings include
        // it.
        for (const char *keyword : {"interface ", "type ", "method ", "error "})
                EXPECT_NE(colored.find(std::string("\033[0;1;32m") + keyword), std::string::npos) << keyword;
        // Pins the exact bytes for "?[string]int". There is no reset between "[" and "string" or
        // between "string" and "]", because the next sequence starts with 0 and so clears the
        // previous attributes itself.
        EXPECT_NE(colored.find("\033[0;1;35m?\033[0m\033[0;1;35m[\033[0;1;34mstring\033[0;1;35m]\033[0m"
                               "\033[0;1;34mint\033[0m"),
                  std::string::npos);
        EXPECT_NE(colored.find("\033[0;1;35m -> \033[0m"), std::string::npos);
        // Calling rfind with position 0 tests for a prefix. The reset has to come before the
        // newline, so that the color does not run on into the next line.
        EXPECT_EQ(colored.rfind("\033[0;38;5;245m# c\033[0m\n", 0), 0u);
}

TEST(VarlinkIdlFormat, CommentsBreakToTheWidth) {
        std::string words;
        // Every word brings its own leading space, so "#" + words is a well-formed comment line.
        // The 30 words make 200 characters: 10 of 6 and 20 of 7.
        for (int n = 0; n < 30; n++)
                words += " word" + std::to_string(n);
        OwnedVarlinkInterface i = parse("#" + words + "\ninterface a.b\ntype T (\n#" + words + "\nx: int)\n");

        std::string narrow = format(i.get(), 0, 40);
        size_t comment_lines = 0;
        // Definition lines are skipped, as the width applies to comments here.
        for (const std::string &l : lines(narrow)) {
                size_t hash = l.find("# ");
                if (hash == std::string::npos)
                        continue;
                comment_lines++;
                EXPECT_LE(utf8_console_width(l.c_str()), 40u) << l;
        }
        // At 40 columns "# " leaves 38 for text. Filled with as many words as fit, the interface
        // comment takes six lines (word0 to word5, word6 to word11, and so on), so a count above
        // six needs the field comment too.
        EXPECT_GT(comment_lines, 6u);

        std::string wide = format(i.get());
        EXPECT_NE(wide.find("\t#" + words + "\n"), std::string::npos);
        EXPECT_EQ(wide.rfind("#" + words + "\ninterface a.b\n", 0), 0u);

        // A narrow width still leaves room for ten columns of text; nothing is lost.
        OwnedVarlinkInterface again = parse(format(i.get(), 0, 1));
        std::string joined;
        // The symbol found here belongs to the parsed interface, which has to stay alive while its
        // fields are walked.
        const vx_varlink_symbol *t = varlink_idl_find_symbol(again.get(), VX_VARLINK_STRUCT_TYPE, "T");
        ASSERT_TRUE(t);
        // Each broken line was read back as a separate comment entry ahead of x. The loop needs no
        // test for the end marker because x, an int, stops it. Adding one space per entry restores
        // the space at which the line was broken, so equality with the original words shows that
        // no word was split, lost or moved.
        for (const vx_varlink_field *f = t->fields; f->field_type == _VX_VARLINK_FIELD_COMMENT; f++)
                joined += std::string(" ") + f->name;
        EXPECT_EQ(joined, words);
}

TEST(VarlinkIdlFormat, RefusesNoInterface) {
        char *s = nullptr;
        EXPECT_EQ(vx_varlink_idl_format(nullptr, &s), -EINVAL);
        EXPECT_EQ(vx_varlink_idl_dump(stdout, nullptr, 0, SIZE_MAX), -EINVAL);
        // After a refusal there is no text for the caller to free.
        EXPECT_EQ(s, nullptr);
}

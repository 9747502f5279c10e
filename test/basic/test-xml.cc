// Tests for the XML tokenizer: token sequences, line counting and refusals.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "death-text.h"
#include "poisoned.h"
#include "xml.h"

using vxtest::assertion_failed;

namespace {

// One token as the test sees it: kind and name ("-" for a null name); a negative kind is the error.
struct Token {
        // In the cases below 1 goes with text, 2 with an opening name, 3 with a closing one, 4
        // with "/>", 5 with an attribute name, 6 with its value and 0 with the end.
        int kind;
        std::string name;
        bool operator==(const Token &) const = default;
};

// Picked up by gtest when a comparison fails, so the tokens are printed readably and not as raw
// bytes.
std::ostream &operator<<(std::ostream &os, const Token &t) {
        return os << "{" << t.kind << ", \"" << t.name << "\"}";
}

// Tokenizes text to the end or the first error, which ends the list.
std::vector<Token> tokenize(const char *text, unsigned *line = nullptr) {
        std::vector<Token> v;
        const char *p = text;
        // The tokenizer keeps its place here between calls; null starts a new text.
        void *state = nullptr;
        for (;;) {
                // Cleared each round: the end, an error and "/>" leave it null, and those have to
                // show as "-".
                char *name = nullptr;
                int r = xml_tokenize(&p, &name, &state, line);
                // Copied before the free below, since the name belongs to the caller. The final 0
                // or error is kept as a token too, so the expected lists show how a text ended.
                v.push_back({r, name ? name : "-"});
                free(name);
                if (r <= 0)
                        return v;
        }
}

} // namespace

TEST(Xml, Tokens) {
        // Text and values come through as written, entities and whitespace included. An unquoted
        // value runs up to a space or ">", so "x=1/>" gives "1/" and no token 4. If the text stops
        // before that, as in "<a x=1", the value is empty and "1" comes back as an attribute name
        // before the error.
        const struct {
                const char *text;
                std::vector<Token> tokens;
        } cases[] = {
                {"<a x='1'/>", {{2, "a"}, {5, "x"}, {6, "1"}, {4, "-"}, {0, "-"}}},
                {"<a>hi</a>", {{2, "a"}, {1, "hi"}, {3, "a"}, {0, "-"}}},
                {"<a x=1 y>", {{2, "a"}, {5, "x"}, {6, "1"}, {5, "y"}, {0, "-"}}},
                {"<!-- c --><b/>", {{2, "b"}, {4, "-"}, {0, "-"}}},
                {"<p>a &amp; b</p>", {{2, "p"}, {1, "a &amp; b"}, {3, "p"}, {0, "-"}}},
                {"<?xml version=\"1.0\"?>\n<!DOCTYPE node PUBLIC \"x\">\n<node name=\"/org\">\n <i/></node>",
                 {{1, "\n"},
                  {1, "\n"},
                  {2, "node"},
                  {5, "name"},
                  {6, "/org"},
                  {1, "\n "},
                  {2, "i"},
                  {4, "-"},
                  {3, "node"},
                  {0, "-"}}},
                {"<a\tb=\"x y\"\nc='q\"'>", {{2, "a"}, {5, "b"}, {6, "x y"}, {5, "c"}, {6, "q\""}, {0, "-"}}},
                {"<a x=>", {{2, "a"}, {5, "x"}, {6, ""}, {0, "-"}}},
                {"<a x=1/>t", {{2, "a"}, {5, "x"}, {6, "1/"}, {1, "t"}, {0, "-"}}},
                {"  text only  ", {{1, "  text only  "}, {0, "-"}}},
                {"", {{0, "-"}}},
                {"<a></a >", {{2, "a"}, {3, "a"}, {0, "-"}}},
                // Refusals: the error ends the sequence.
                {"<a x=\"1", {{2, "a"}, {5, "x"}, {-EINVAL, "-"}}},
                {"<!-- open", {{-EINVAL, "-"}}},
                {"<? open", {{-EINVAL, "-"}}},
                {"<!DOCTYPE", {{-EINVAL, "-"}}},
                {"<abc", {{-EINVAL, "-"}}},
                {"<a ", {{2, "a"}, {-EINVAL, "-"}}},
                {"<a / >", {{2, "a"}, {-EINVAL, "-"}}},
                {"<a =1>", {{2, "a"}, {-EINVAL, "-"}}},
                {"<a b =1>", {{2, "a"}, {5, "b"}, {-EINVAL, "-"}}},
                {"<a x=1", {{2, "a"}, {5, "x"}, {6, ""}, {5, "1"}, {-EINVAL, "-"}}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                EXPECT_EQ(tokenize(c.text), c.tokens);
        }
}

TEST(Xml, LineCounter) {
        const struct {
                const char *text;
                // Newlines plus one. Those inside comments, declarations and quoted values count
                // too: the third text has 2 + 1 + 1 + 1 = 5, hence 6.
                unsigned lines;
        } cases[] = {
                {"<a>\n\n<b/>", 3},
                {"", 1},
                {"<!--\n\n-->\n<?x\n?><!D\n>", 6},
                {"<a\nx='\n'\n\ny>", 5},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                vxtest::Poisoned<unsigned> line; // the first call sets it
                std::vector<Token> t = tokenize(c.text, line.put());
                // Only a text read to its end has a full count.
                EXPECT_EQ(t.back().kind, 0);
                EXPECT_EQ(line.get(), c.lines);
        }
}

TEST(Xml, ErrorLeavesPositionStateAndLine) {
        const char *text = "<a>\n<!-- never closed";
        const char *p = text;
        void *state = nullptr;
        unsigned line = 0;
        char *name = nullptr;
        ASSERT_EQ(xml_tokenize(&p, &name, &state, &line), 2);
        free(name);
        ASSERT_EQ(xml_tokenize(&p, &name, &state, &line), 1);
        free(name);
        // Two tokens have been read, the name "a" and the newline text, so p is past its start and
        // a position reset by the error would be noticed.
        const char *p_before = p;
        void *state_before = state;
        unsigned line_before = line;

        vxtest::Poisoned<char *> failed;
        EXPECT_EQ(xml_tokenize(&p, failed.put(), &state, &line), -EINVAL);
        EXPECT_TRUE(failed.untouched());
        EXPECT_EQ(p, p_before);
        EXPECT_EQ(state, state_before);
        EXPECT_EQ(line, line_before);

        // And again: the caller's stop is stable.
        EXPECT_EQ(xml_tokenize(&p, &name, &state, &line), -EINVAL);
        EXPECT_EQ(p, p_before);
}

TEST(Xml, EndIsStable) {
        const char *text = "<a/>";
        const char *p = text;
        void *state = nullptr;
        char *name = nullptr;
        ASSERT_EQ(xml_tokenize(&p, &name, &state, nullptr), 2);
        free(name);
        ASSERT_EQ(xml_tokenize(&p, &name, &state, nullptr), 4);
        EXPECT_EQ(name, nullptr);
        for (int i = 0; i < 2; i++) {
                EXPECT_EQ(xml_tokenize(&p, &name, &state, nullptr), 0);
                // "<a/>" has four characters, so text + 4 is its terminating NUL. A call past the
                // end must stay there and not read beyond it.
                EXPECT_EQ(p, text + 4);
        }
}

TEST(XmlDeathTest, Assertions) {
        const char *s = "x";
        // A valid pointer to a null string, to get past the assertion on p and reach the one on
        // *p. The line argument may be null, as EndIsStable shows.
        const char *null_string = nullptr;
        char *name = nullptr;
        void *state = nullptr;
        EXPECT_DEATH(xml_tokenize(nullptr, &name, &state, nullptr), assertion_failed("p"));
        EXPECT_DEATH(xml_tokenize(&null_string, &name, &state, nullptr), assertion_failed("*p"));
        EXPECT_DEATH(xml_tokenize(&s, nullptr, &state, nullptr), assertion_failed("name"));
        EXPECT_DEATH(xml_tokenize(&s, &name, nullptr, nullptr), assertion_failed("state"));
}

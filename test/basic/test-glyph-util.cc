// Tests for the special glyphs and the emoji decision.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <optional>

#include "death-text.h"
#include "glyph-util.h"
#include "sandbox.h"
#include "utf8.h"

namespace {

// The table as the glyphs look: UTF-8 form, ASCII form (NULL where there is none).
const struct {
        SpecialGlyph code;
        // ascii is NULL for a glyph without a fallback, such as the globe, and special_glyph()
        // then returns NULL when the plain form is chosen.
        const char *utf8, *ascii;
} glyphs[] = {
        {SPECIAL_GLYPH_TREE_VERTICAL, "│ ", "| "},
        {SPECIAL_GLYPH_TREE_BRANCH, "├─", "|-"},
        {SPECIAL_GLYPH_TREE_RIGHT, "└─", "`-"},
        {SPECIAL_GLYPH_TREE_SPACE, "  ", "  "},
        {SPECIAL_GLYPH_TREE_TOP, "┌─", ",-"},
        {SPECIAL_GLYPH_VERTICAL_DOTTED, "┆", ":"},
        {SPECIAL_GLYPH_HORIZONTAL_DOTTED, "┄", "-"},
        {SPECIAL_GLYPH_HORIZONTAL_HEAVY, "━", "="},
        {SPECIAL_GLYPH_TRIANGULAR_BULLET, "‣", ">"},
        {SPECIAL_GLYPH_BLACK_CIRCLE, "●", "*"},
        {SPECIAL_GLYPH_WHITE_CIRCLE, "○", "*"},
        {SPECIAL_GLYPH_MULTIPLICATION_SIGN, "×", "x"},
        {SPECIAL_GLYPH_CLOCKWISE_ARROW, "↻", "*"},
        {SPECIAL_GLYPH_BULLET, "•", "*"},
        {SPECIAL_GLYPH_MICRO, "μ", "u"},
        {SPECIAL_GLYPH_CHECK_MARK, "✓", "+"},
        {SPECIAL_GLYPH_BALLOT_X, "✗", "-"},
        {SPECIAL_GLYPH_LIGHT_SHADE, "░", "-"},
        {SPECIAL_GLYPH_MEDIUM_SHADE, "▒", "X"},
        {SPECIAL_GLYPH_FULL_BLOCK, "█", "#"},
        {SPECIAL_GLYPH_SIGMA, "Σ", "S"},
        {SPECIAL_GLYPH_ARROW_UP, "↑", "^"},
        {SPECIAL_GLYPH_ARROW_DOWN, "↓", "v"},
        {SPECIAL_GLYPH_ARROW_LEFT, "←", "<-"},
        {SPECIAL_GLYPH_ARROW_RIGHT, "→", "->"},
        {SPECIAL_GLYPH_ELLIPSIS, "…", "..."},
        {SPECIAL_GLYPH_EXTERNAL_LINK, "[🡕]", "[LNK]"},
        {SPECIAL_GLYPH_FACE_WITH_HALO, "😇", ":-]"},
        {SPECIAL_GLYPH_GRINNING_FACE, "😀", ":-}"},
        {SPECIAL_GLYPH_SLIGHTLY_SMILING_FACE, "🙂", ":-)"},
        {SPECIAL_GLYPH_NEUTRAL_FACE, "😐", ":-|"},
        {SPECIAL_GLYPH_SLIGHTLY_FROWNING_FACE, "🙁", ":-("},
        {SPECIAL_GLYPH_FEARFUL_FACE, "😨", ":-{"},
        {SPECIAL_GLYPH_NAUSEATED_FACE, "🤢", ":-["},
        {SPECIAL_GLYPH_LOCK_WITH_KEY, "🔐", "o-,"},
        {SPECIAL_GLYPH_POINTING_UP, "👆", "O="},
        {SPECIAL_GLYPH_RECYCLING, "♻️", "~"},
        {SPECIAL_GLYPH_ARROW_CURVING_DOWN, "⤵️", "\\"},
        {SPECIAL_GLYPH_SPARKLES, "✨", "*"},
        {SPECIAL_GLYPH_LOW_BATTERY, "🪫", "!"},
        {SPECIAL_GLYPH_WARNING_SIGN, "⚠️", "!"},
        {SPECIAL_GLYPH_COMPUTER_DISK, "💽", nullptr},
        {SPECIAL_GLYPH_GLOBE, "🌍", nullptr},
        {SPECIAL_GLYPH_RED_CIRCLE, "🔴", "o"},
        {SPECIAL_GLYPH_YELLOW_CIRCLE, "🟡", "o"},
        {SPECIAL_GLYPH_BLUE_CIRCLE, "🔵", "o"},
        {SPECIAL_GLYPH_GREEN_CIRCLE, "🟢", "o"},
        {SPECIAL_GLYPH_SUPERHERO, "🦸", "S"},
        {SPECIAL_GLYPH_ID_CARD, "🪪", "@"},
};
// Catches a glyph added without a row here. It checks only the count; TableForms checks that the
// rows are in enum order.
static_assert(ELEMENTSOF(glyphs) == _SPECIAL_GLYPH_MAX);

// A null want means that the lookup must return NULL, not an empty string. The code goes into the
// message so that a failure inside a loop names its row.
void expect_glyph(const char *got, const char *want, SpecialGlyph code) {
        if (!want) {
                EXPECT_EQ(got, nullptr) << code;
                return;
        }
        EXPECT_STREQ(got, want) << code;
}

// Sets exactly the given variables (nullopt: unset) for a fresh decision in this process.
void set_env(std::optional<const char *> utf8, std::optional<const char *> emoji, std::optional<const char *> term) {
        // The first pair is spelled out so that the compiler can deduce the list's element type
        // for the others. The overwrite flag in setenv() matters, since the values inherited from
        // the caller's shell must not survive.
        for (auto [name, value] : {std::pair{"VEXMORA_UTF8", utf8}, {"VEXMORA_EMOJI", emoji}, {"TERM", term}}) {
                // Tests whether a value was given, not whether it is empty: "" sets the variable
                // to an empty string, which EmojiEnabled relies on to tell an empty TERM from an
                // unset one.
                if (value)
                        ASSERT_EQ(setenv(name, *value, 1), 0);
                else
                        ASSERT_EQ(unsetenv(name), 0);
        }
}

} // namespace

// Passing true forces the UTF-8 form whatever the environment says, so this test needs no child
// process and does not depend on the locale of the machine.
TEST(SpecialGlyph, TableForms) {
        for (size_t i = 0; i < ELEMENTSOF(glyphs); i++) {
                // Stops at the first misplaced row, as later comparisons would pair the wrong code
                // and text.
                ASSERT_EQ(glyphs[i].code, (SpecialGlyph) i);
                expect_glyph(special_glyph_full(glyphs[i].code, true), glyphs[i].utf8, glyphs[i].code);
                EXPECT_NE(utf8_is_valid(glyphs[i].utf8), nullptr);
        }
        // Ellipsizing reserves 3 bytes and counts the UTF-8 form as one column.
        EXPECT_EQ(strlen(special_glyph_full(SPECIAL_GLYPH_ELLIPSIS, true)), 3U);
        EXPECT_EQ(utf8_console_width(special_glyph_full(SPECIAL_GLYPH_ELLIPSIS, true)), 1U);
        // Invalid and negative codes give NULL quietly, while codes at or past _SPECIAL_GLYPH_MAX
        // abort, as the death test shows.
        EXPECT_EQ(special_glyph_full(_SPECIAL_GLYPH_INVALID, true), nullptr);
        EXPECT_EQ(special_glyph((SpecialGlyph) -1), nullptr);
}

// Drawing glyphs follow the locale, emoji the emoji decision; each case decides afresh in a child.
TEST(SpecialGlyph, FormsFollowLocaleAndEmoji) {
        // All four combinations are needed to show that the two settings act independently.
        const struct { const char *utf8, *emoji; } cases[] = {{"0", "0"}, {"1", "0"}, {"0", "1"}, {"1", "1"}};
        for (const auto &c : cases)
                vxtest::run_in_child([&] {
                        // Has to run before the first glyph lookup in the child, because the
                        // decisions are kept once made.
                        set_env(c.utf8, c.emoji, "xterm-256color");
                        bool utf8 = *c.utf8 == '1', emoji = *c.emoji == '1';
                        for (const auto &g : glyphs) {
                                // The enum order carries meaning: codes below
                                // SPECIAL_GLYPH_FACE_WITH_HALO are drawing glyphs, the rest emoji.
                                // With UTF-8 on and emoji off, the right arrow is "→" but the lock
                                // is "o-,". A new drawing glyph must therefore go before the halo
                                // face.
                                bool fancy = g.code < SPECIAL_GLYPH_FACE_WITH_HALO ? utf8 : emoji;
                                expect_glyph(special_glyph(g.code), fancy ? g.utf8 : g.ascii, g.code);
                                // The forced form ignores both settings, even where the previous
                                // check got ASCII.
                                expect_glyph(special_glyph_full(g.code, true), g.utf8, g.code);
                        }
                });
}

// The rows follow the order of precedence: a parsable VEXMORA_EMOJI, then TERM, then the locale.
// For example, "maybe" does not parse, so with TERM "linux" the console rule gives false, and with
// "xterm-256color" the UTF-8 setting gives true.
TEST(EmojiEnabled, Decision) {
        const struct {
                std::optional<const char *> utf8, emoji, term;
                bool expected;
        } cases[] = {
                // The variable wins, whatever the terminal and the locale.
                {"1", "0", "xterm", false},
                {"0", "yes", "linux", true},
                {"0", "on", std::nullopt, true},
                {"1", "off", "xterm", false},
                // Without it (or with an unparsable value): no emoji on dumb terminals and the console.
                {"1", std::nullopt, std::nullopt, false},
                {"1", std::nullopt, "dumb", false},
                {"1", std::nullopt, "linux", false},
                {"1", "maybe", "linux", false},
                // Else the locale decides.
                {"1", std::nullopt, "xterm", true},
                {"0", std::nullopt, "xterm", false},
                {"1", "maybe", "xterm-256color", true},
                {"0", "", "xterm", false},
                {"1", std::nullopt, "", true}, // an empty TERM is not unset
        };
        for (const auto &c : cases)
                vxtest::run_in_child([&] {
                        set_env(c.utf8, c.emoji, c.term);
                        EXPECT_EQ(emoji_enabled(), c.expected)
                                << c.utf8.value_or("(unset)") << " " << c.emoji.value_or("(unset)") << " "
                                << c.term.value_or("(unset)");
                        // The globe has no ASCII form, so a negative decision shows up as NULL,
                        // which ties special_glyph() to the same decision as emoji_enabled().
                        expect_glyph(special_glyph(SPECIAL_GLYPH_GLOBE), c.expected ? "🌍" : nullptr,
                                     SPECIAL_GLYPH_GLOBE);
                });
}

// Both the emoji and the locale decision hold for the life of the process; later changes to the
// environment have no effect.
TEST(EmojiEnabled, DecidedOnce) {
        vxtest::run_in_child([] {
                set_env("1", "1", "xterm");
                EXPECT_TRUE(emoji_enabled());
                // Fixes the locale decision before the variables change. emoji_enabled() alone may
                // not do so, since VEXMORA_EMOJI settles its answer without the locale.
                EXPECT_STREQ(special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), "→");
                set_env("0", "0", "dumb");
                EXPECT_TRUE(emoji_enabled());
                EXPECT_STREQ(special_glyph(SPECIAL_GLYPH_SPARKLES), "✨");
                EXPECT_STREQ(special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), "→");
        });
}

// _SPECIAL_GLYPH_MAX is the first refused code, so it tests the boundary, and 1000 lies well
// beyond. One call asks for the default form and the other forces UTF-8, as the check must cover
// both.
TEST(SpecialGlyphDeathTest, CodeBeyondTable) {
        EXPECT_DEATH((void) special_glyph_full(_SPECIAL_GLYPH_MAX, false),
                     vxtest::assertion_failed("code < _SPECIAL_GLYPH_MAX"));
        EXPECT_DEATH((void) special_glyph_full((SpecialGlyph) 1000, true),
                     vxtest::assertion_failed("code < _SPECIAL_GLYPH_MAX"));
}

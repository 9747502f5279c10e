// Special glyphs (tree drawing, arrows, marks and emoji) with their ASCII fallbacks.
#include "glyph-util.h"

#include <stdlib.h>

#include "env-util.h"
#include "locale-util.h"
#include "log.h"
#include "string-util.h"

namespace {

// Picks the UTF-8 or ASCII text of a glyph from one constant table indexed by glyph code. Codes
// below first_emoji follow the locale alone, while the rest follow emoji_enabled(), whose answer
// is kept in this variable: -1 means undecided, 0 or 1 is the decision. Compile-time checks tie
// the table to the enum, so a lookup is a plain array access.
int cached_emoji_enabled = -1;

bool detect_emoji_enabled() {
        // A valid setting wins over the terminal and locale checks, so it can turn emoji on even
        // when TERM is "dumb"; a negative result falls through to them.
        int r = getenv_bool("VEXMORA_EMOJI");
        if (r >= 0)
                return r;

        // Dumb terminals and the kernel's console ("linux") have no emoji font.
        const char *term = getenv("TERM");
        if (!term || streq(term, "dumb") || streq(term, "linux"))
                return false;
        return is_locale_utf8();
}

// Both forms of every glyph, indexed by its code.
struct GlyphForms {
        SpecialGlyph code;
        const char *ascii;
        const char *utf8;
};

// The rows must stand in enum order, because special_glyph_full() uses the code as the index and
// never looks at the code field.
constexpr GlyphForms glyph_table[] = {
        {SPECIAL_GLYPH_TREE_VERTICAL, "| ", "\u2502 "},
        {SPECIAL_GLYPH_TREE_BRANCH, "|-", "\u251c\u2500"},
        {SPECIAL_GLYPH_TREE_RIGHT, "`-", "\u2514\u2500"},
        {SPECIAL_GLYPH_TREE_SPACE, "  ", "  "},
        {SPECIAL_GLYPH_TREE_TOP, ",-", "\u250c\u2500"},
        {SPECIAL_GLYPH_VERTICAL_DOTTED, ":", "\u2506"},
        {SPECIAL_GLYPH_HORIZONTAL_DOTTED, "-", "\u2504"},
        {SPECIAL_GLYPH_HORIZONTAL_HEAVY, "=", "\u2501"},
        {SPECIAL_GLYPH_TRIANGULAR_BULLET, ">", "\u2023"},
        {SPECIAL_GLYPH_BLACK_CIRCLE, "*", "\u25cf"},
        {SPECIAL_GLYPH_WHITE_CIRCLE, "*", "\u25cb"},
        {SPECIAL_GLYPH_MULTIPLICATION_SIGN, "x", "\u00d7"},
        {SPECIAL_GLYPH_CLOCKWISE_ARROW, "*", "\u21bb"},
        {SPECIAL_GLYPH_BULLET, "*", "\u2022"},
        {SPECIAL_GLYPH_MICRO, "u", "\u03bc"},
        {SPECIAL_GLYPH_CHECK_MARK, "+", "\u2713"},
        {SPECIAL_GLYPH_BALLOT_X, "-", "\u2717"},
        {SPECIAL_GLYPH_LIGHT_SHADE, "-", "\u2591"},
        {SPECIAL_GLYPH_MEDIUM_SHADE, "X", "\u2592"},
        {SPECIAL_GLYPH_FULL_BLOCK, "#", "\u2588"},
        {SPECIAL_GLYPH_SIGMA, "S", "\u03a3"},
        {SPECIAL_GLYPH_ARROW_UP, "^", "\u2191"},
        {SPECIAL_GLYPH_ARROW_DOWN, "v", "\u2193"},
        {SPECIAL_GLYPH_ARROW_LEFT, "<-", "\u2190"},
        {SPECIAL_GLYPH_ARROW_RIGHT, "->", "\u2192"},
        {SPECIAL_GLYPH_ELLIPSIS, "...", "\u2026"},
        {SPECIAL_GLYPH_EXTERNAL_LINK, "[LNK]", "[\U0001f855]"},
        // Emoji from here on.
        {SPECIAL_GLYPH_FACE_WITH_HALO, ":-]", "\U0001f607"},
        {SPECIAL_GLYPH_GRINNING_FACE, ":-}", "\U0001f600"},
        {SPECIAL_GLYPH_SLIGHTLY_SMILING_FACE, ":-)", "\U0001f642"},
        {SPECIAL_GLYPH_NEUTRAL_FACE, ":-|", "\U0001f610"},
        {SPECIAL_GLYPH_SLIGHTLY_FROWNING_FACE, ":-(", "\U0001f641"},
        {SPECIAL_GLYPH_FEARFUL_FACE, ":-{", "\U0001f628"},
        {SPECIAL_GLYPH_NAUSEATED_FACE, ":-[", "\U0001f922"},
        {SPECIAL_GLYPH_LOCK_WITH_KEY, "o-,", "\U0001f510"},
        {SPECIAL_GLYPH_POINTING_UP, "O=", "\U0001f446"},
        {SPECIAL_GLYPH_RECYCLING, "~", "\u267b\ufe0f"},
        {SPECIAL_GLYPH_ARROW_CURVING_DOWN, "\\", "\u2935\ufe0f"},
        {SPECIAL_GLYPH_SPARKLES, "*", "\u2728"},
        {SPECIAL_GLYPH_LOW_BATTERY, "!", "\U0001faab"},
        {SPECIAL_GLYPH_WARNING_SIGN, "!", "\u26a0\ufe0f"},
        {SPECIAL_GLYPH_COMPUTER_DISK, nullptr, "\U0001f4bd"},
        {SPECIAL_GLYPH_GLOBE, nullptr, "\U0001f30d"},
        {SPECIAL_GLYPH_RED_CIRCLE, "o", "\U0001f534"},
        {SPECIAL_GLYPH_YELLOW_CIRCLE, "o", "\U0001f7e1"},
        {SPECIAL_GLYPH_BLUE_CIRCLE, "o", "\U0001f535"},
        {SPECIAL_GLYPH_GREEN_CIRCLE, "o", "\U0001f7e2"},
        {SPECIAL_GLYPH_SUPERHERO, "S", "\U0001f9b8"},
        {SPECIAL_GLYPH_ID_CARD, "@", "\U0001faaa"},
};
// A code added to the enum without a row here, or the reverse, stops the build.
static_assert(ELEMENTSOF(glyph_table) == _SPECIAL_GLYPH_MAX);

// Catches what the size check cannot: two swapped rows keep the count right but would make each
// code return the other's text.
constexpr bool glyph_table_is_indexed_by_code() {
        for (size_t i = 0; i < ELEMENTSOF(glyph_table); i++)
                if (glyph_table[i].code != static_cast<SpecialGlyph>(i))
                        return false;
        return true;
}
static_assert(glyph_table_is_indexed_by_code());

// The ellipsizing code reserves 3 bytes before it knows which form it gets.
static_assert(__builtin_strlen(glyph_table[SPECIAL_GLYPH_ELLIPSIS].ascii) == 3);
// U+2026 encodes to three bytes, as many as the three dots, so either form fits the reserved
// space.
static_assert(__builtin_strlen(glyph_table[SPECIAL_GLYPH_ELLIPSIS].utf8) == 3);

// The boundary depends on enum order: a drawing glyph added after this code would be treated as an
// emoji, and an emoji added before it would ignore emoji_enabled().
constexpr SpecialGlyph first_emoji = SPECIAL_GLYPH_FACE_WITH_HALO;

} // namespace

bool emoji_enabled(void) {
        // A negative decision is stored as 0, so it too is cached and the environment is not read
        // again.
        if (cached_emoji_enabled < 0)
                cached_emoji_enabled = detect_emoji_enabled();
        return cached_emoji_enabled;
}

const char *special_glyph_full(SpecialGlyph code, bool force_utf8) {
        // _SPECIAL_GLYPH_INVALID is negative and so yields NULL here, whereas a code past the end
        // is a programming error and asserts.
        if (code < 0)
                return nullptr;
        assert_se(code < _SPECIAL_GLYPH_MAX);

        const GlyphForms &g = glyph_table[code];
        // force_utf8 is tested first, so a forced lookup neither consults the locale nor triggers
        // the emoji decision. Without it, in a locale that is not UTF-8, SPECIAL_GLYPH_ARROW_RIGHT
        // gives "->".
        if (force_utf8 || (code < first_emoji ? is_locale_utf8() : emoji_enabled()))
                return g.utf8;
        return g.ascii;
}

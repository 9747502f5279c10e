// Special glyphs (tree drawing, arrows, marks and emoji) with their ASCII fallbacks.
#pragma once

#include <errno.h>
#include <stdbool.h>

#include "macro.h"

typedef enum SpecialGlyph
    : int { SPECIAL_GLYPH_TREE_VERTICAL,
            SPECIAL_GLYPH_TREE_BRANCH,
            SPECIAL_GLYPH_TREE_RIGHT,
            SPECIAL_GLYPH_TREE_SPACE,
            SPECIAL_GLYPH_TREE_TOP,
            SPECIAL_GLYPH_VERTICAL_DOTTED,
            SPECIAL_GLYPH_HORIZONTAL_DOTTED,
            SPECIAL_GLYPH_HORIZONTAL_HEAVY,
            SPECIAL_GLYPH_TRIANGULAR_BULLET,
            SPECIAL_GLYPH_BLACK_CIRCLE,
            SPECIAL_GLYPH_WHITE_CIRCLE,
            SPECIAL_GLYPH_MULTIPLICATION_SIGN,
            SPECIAL_GLYPH_CLOCKWISE_ARROW,
            SPECIAL_GLYPH_BULLET,
            SPECIAL_GLYPH_MICRO,
            SPECIAL_GLYPH_CHECK_MARK,
            SPECIAL_GLYPH_BALLOT_X,
            SPECIAL_GLYPH_LIGHT_SHADE,
            SPECIAL_GLYPH_MEDIUM_SHADE,
            SPECIAL_GLYPH_FULL_BLOCK,
            SPECIAL_GLYPH_SIGMA,
            SPECIAL_GLYPH_ARROW_UP,
            SPECIAL_GLYPH_ARROW_DOWN,
            SPECIAL_GLYPH_ARROW_LEFT,
            SPECIAL_GLYPH_ARROW_RIGHT,
            SPECIAL_GLYPH_ELLIPSIS,
            SPECIAL_GLYPH_EXTERNAL_LINK,
            // From here on emoji, shown only when emoji_enabled() says so.
            SPECIAL_GLYPH_FACE_WITH_HALO,
            SPECIAL_GLYPH_GRINNING_FACE,
            SPECIAL_GLYPH_SLIGHTLY_SMILING_FACE,
            SPECIAL_GLYPH_NEUTRAL_FACE,
            SPECIAL_GLYPH_SLIGHTLY_FROWNING_FACE,
            SPECIAL_GLYPH_FEARFUL_FACE,
            SPECIAL_GLYPH_NAUSEATED_FACE,
            SPECIAL_GLYPH_LOCK_WITH_KEY,
            SPECIAL_GLYPH_POINTING_UP,
            SPECIAL_GLYPH_RECYCLING,
            SPECIAL_GLYPH_ARROW_CURVING_DOWN,
            SPECIAL_GLYPH_SPARKLES,
            SPECIAL_GLYPH_LOW_BATTERY,
            SPECIAL_GLYPH_WARNING_SIGN,
            SPECIAL_GLYPH_COMPUTER_DISK,
            SPECIAL_GLYPH_GLOBE,
            SPECIAL_GLYPH_RED_CIRCLE,
            SPECIAL_GLYPH_YELLOW_CIRCLE,
            SPECIAL_GLYPH_BLUE_CIRCLE,
            SPECIAL_GLYPH_GREEN_CIRCLE,
            SPECIAL_GLYPH_SUPERHERO,
            SPECIAL_GLYPH_ID_CARD,
            _SPECIAL_GLYPH_MAX,
            _SPECIAL_GLYPH_INVALID = -EINVAL,
    } SpecialGlyph;

#ifdef __cplusplus
extern "C" {
#endif

// Whether emoji may be printed: $VEXMORA_EMOJI when it is a valid boolean, else not on a dumb or
// "linux" terminal (or without $TERM), else whether the locale is UTF-8. Decided once per process.
bool emoji_enabled(void);

// The text of a glyph: its UTF-8 form when force_utf8 is set, or when the locale is UTF-8 (drawing
// glyphs) or emoji are enabled (emoji); else its ASCII form, which is NULL for
// SPECIAL_GLYPH_COMPUTER_DISK and SPECIAL_GLYPH_GLOBE. NULL for a negative code.
const char *special_glyph_full(SpecialGlyph code, bool force_utf8);

#ifdef __cplusplus
}
#endif

static inline const char *special_glyph(SpecialGlyph code) {
        return special_glyph_full(code, false);
}

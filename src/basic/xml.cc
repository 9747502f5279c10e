// A small pull tokenizer for a simplified subset of XML.
#include "xml.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "log.h"
#include "string-util.h"

namespace {

enum XmlState : uintptr_t {
        STATE_NULL,
        STATE_TEXT,
        STATE_TAG,
        STATE_ATTRIBUTE,
};

unsigned count_newlines(const char *from, const char *to) {
        return static_cast<unsigned>(std::count(from, to, '\n'));
}

} // namespace

int xml_tokenize(const char **p, char **name, void **state, unsigned *line) {
        assert_se(p);
        assert_se(*p);
        assert_se(name);
        assert_se(state);

        // Work on copies: an error leaves the caller where the last token left it.
        const char *c = *p;
        auto t = static_cast<XmlState>(reinterpret_cast<uintptr_t>(*state));
        unsigned l = line ? *line : 0;

        if (t == STATE_NULL)
                l = 1;

        auto finish = [&](int token, char *n, const char *pos, XmlState next) {
                *name = n;
                *p = pos;
                *state = reinterpret_cast<void *>(static_cast<uintptr_t>(next));
                if (line)
                        *line = l;
                return token;
        };
        auto copy = [&](int token, const char *b, const char *e, const char *pos, XmlState next) {
                char *n = strndup(b, static_cast<size_t>(e - b));
                if (!n)
                        return -ENOMEM;
                return finish(token, n, pos, next);
        };

        for (;;)
                switch (t) {
                case STATE_NULL:
                case STATE_TEXT: {
                        if (*c == 0) {
                                *p = c;
                                *state = reinterpret_cast<void *>(static_cast<uintptr_t>(t));
                                if (line)
                                        *line = l;
                                return XML_END;
                        }

                        const char *e = strchrnul(c, '<');
                        if (e > c) {
                                l += count_newlines(c, e);
                                return copy(XML_TEXT, c, e, e, STATE_TEXT);
                        }
                        assert_se(*e == '<');

                        const char *end;
                        if (startswith(e, "<!--")) {
                                end = strstr(e + 4, "-->");
                                if (!end)
                                        return -EINVAL;
                                end += 3;
                        } else if (startswith(e, "<?")) {
                                end = strstr(e + 2, "?>");
                                if (!end)
                                        return -EINVAL;
                                end += 2;
                        } else if (startswith(e, "<!")) {
                                end = strchr(e + 2, '>');
                                if (!end)
                                        return -EINVAL;
                                end += 1;
                        } else {
                                bool closing = e[1] == '/';
                                const char *b = e + (closing ? 2 : 1);
                                const char *n = strpbrk(b, WHITESPACE "/>");
                                if (!n)
                                        return -EINVAL;
                                return copy(closing ? XML_TAG_CLOSE : XML_TAG_OPEN, b, n, n, STATE_TAG);
                        }

                        l += count_newlines(e, end);
                        c = end;
                        t = STATE_TEXT;
                        break;
                }

                case STATE_TAG: {
                        const char *b = c + strspn(c, WHITESPACE);
                        l += count_newlines(c, b);
                        c = b;
                        if (*c == 0)
                                return -EINVAL;

                        if (!strchr("=/>", *c)) {
                                const char *e = c + strcspn(c, WHITESPACE "=/>");
                                return copy(XML_ATTRIBUTE_NAME, c, e, e, STATE_ATTRIBUTE);
                        }
                        if (startswith(c, "/>"))
                                return finish(XML_TAG_CLOSE_EMPTY, nullptr, c + 2, STATE_TEXT);
                        if (*c == '>') {
                                c++;
                                t = STATE_TEXT;
                                break;
                        }
                        return -EINVAL;
                }

                case STATE_ATTRIBUTE: {
                        if (*c != '=') {
                                t = STATE_TAG;
                                break;
                        }
                        c++;

                        if (IN_SET(*c, '"', '\'')) {
                                const char *e = strchr(c + 1, *c);
                                if (!e)
                                        return -EINVAL;
                                l += count_newlines(c + 1, e);
                                return copy(XML_ATTRIBUTE_VALUE, c + 1, e, e + 1, STATE_TAG);
                        }

                        const char *e = strpbrk(c, WHITESPACE ">");
                        if (!e)
                                e = c; // no end in sight: an empty value, nothing consumed
                        return copy(XML_ATTRIBUTE_VALUE, c, e, e, STATE_TAG);
                }

                default:
                        return -EINVAL;
                }
}

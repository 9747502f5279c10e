// Fuzz target for the XML tokenizer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log.h"
#include "xml.h"

// The tokenizer always ends, only ever moves forward, never leaves the text, and hands out a name for
// every token but the end of an empty element.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string text(reinterpret_cast<const char *>(data), size);
        const char *begin = text.c_str(), *end = begin + strlen(begin);
        const char *p = begin;
        void *state = nullptr;
        unsigned line = 0;

        for (;;) {
                const char *before = p;
                char *name = nullptr;
                int r = xml_tokenize(&p, &name, &state, &line);
                if (r <= 0) {
                        assert_se(r == 0 || r == -EINVAL);
                        assert_se(!name);
                        break;
                }
                assert_se(r <= XML_ATTRIBUTE_VALUE);
                assert_se((r == XML_TAG_CLOSE_EMPTY) == !name);
                assert_se(p >= before && p <= end);
                assert_se(line >= 1);
                free(name);
        }
        return 0;
}

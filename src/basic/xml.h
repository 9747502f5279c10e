// A small pull tokenizer for a simplified subset of XML.
#pragma once

// Token kinds returned by xml_tokenize(); negative results are errors.
enum {
        XML_END = 0,
        XML_TEXT = 1,
        XML_TAG_OPEN = 2,
        XML_TAG_CLOSE = 3,       // after "</"
        XML_TAG_CLOSE_EMPTY = 4, // "/>", no name
        XML_ATTRIBUTE_NAME = 5,
        XML_ATTRIBUTE_VALUE = 6, // without its quotes
};

#ifdef __cplusplus
extern "C" {
#endif

// Returns the next token at *p and its name as a new string in *name (NULL for XML_TAG_CLOSE_EMPTY).
// *state is an opaque word, NULL before the first call; line, if given, counts lines from 1.
// -EINVAL for malformed input and -ENOMEM leave *p, *state and *line as after the last token.
// At the end 0 is returned and *name is left alone.
int xml_tokenize(const char **p, char **name, void **state, unsigned *line);

#ifdef __cplusplus
}
#endif

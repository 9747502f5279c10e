// Ini-style configuration files: the signature every value parser has.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Parses one assignment: lvalue=rvalue of section (header at section_line) at filename:line, storing
// into data; unit names the unit the file belongs to (NULL for plain configuration files). ltype and
// data come from the keyword table row, userdata from the caller. Returns 1 when the value was stored,
// 0 when the assignment was ignored (after a logged message), or a negative errno that ends the parse
// of the whole file.
typedef int (*ConfigParserCallback)(const char *unit, const char *filename, unsigned line, const char *section,
                                    unsigned section_line, const char *lvalue, int ltype, const char *rvalue,
                                    void *data, void *userdata);

#ifdef __cplusplus
}
#endif

// The varlink interface model: name rules, lookups, the parsed records and the parser of interface
// definition text.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "alloc-util.h"
#include "log.h"
#include "string-util.h"
#include "utf8.h"
#include "varlink-idl-internal.h"

namespace {

// Keywords are read with this set. A word such as "Method" yields no token at all, since 'M' is
// not in it.
constexpr const char *kLowerLetters = "abcdefghijklmnopqrstuvwxyz";
constexpr const char *kInterfaceNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-";
// Used for member, symbol and type names. Without '.', a reference to a type in another interface
// cannot be read: of "io.Foo" only "io" is taken, and the '.' is then refused.
constexpr const char *kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

} // namespace

// Accepts "io.example-a.b1" and also a name without dots such as "io". "io..b" fails at the second
// dot, and "io." at the end, where a separator is still open.
bool varlink_idl_interface_name_is_valid(const char *name) {
        if (isempty(name) || !ascii_isalpha(name[0]))
                return false;

        // A '.' or '-' must be followed by a letter or digit.
        bool separator = false;
        for (const char *p = name + 1; *p; p++) {
                if (ascii_isalnum(*p))
                        separator = false;
                else if ((*p == '.' || *p == '-') && !separator)
                        separator = true;
                else
                        return false;
        }
        return !separator;
}

// Upper-case first letter, then ASCII letters and digits only: "GetInfo2" passes, "getInfo" and
// "Get_Info" do not.
bool varlink_idl_symbol_name_is_valid(const char *name) {
        if (isempty(name) || !(name[0] >= 'A' && name[0] <= 'Z'))
                return false;
        for (const char *p = name + 1; *p; p++)
                if (!ascii_isalnum(*p))
                        return false;
        // The basic type names are lower-case and so never get here; they stay refused all the same.
        for (const char *reserved : {"bool", "int", "float", "string", "object"})
                if (streq(name, reserved))
                        return false;
        return true;
}

// Underscores may only stand singly between letters or digits: "foo_bar1" passes, "foo__bar" and
// "foo_" fail. Unlike a symbol name, a field name may start with either case.
bool varlink_idl_field_name_is_valid(const char *name) {
        if (isempty(name) || !ascii_isalpha(name[0]))
                return false;

        bool underscore = false;
        for (const char *p = name + 1; *p; p++) {
                if (ascii_isalnum(*p))
                        underscore = false;
                else if (*p == '_' && !underscore)
                        underscore = true;
                else
                        return false;
        }
        return !underscore;
}

// Returns 1 or 0 for the verdict, but -ENOMEM if the copy fails. Callers have to test for a
// negative result first, as a plain truth test would take the error for "valid".
int varlink_idl_qualified_symbol_name_is_valid(const char *name) {
        if (isempty(name))
                return false;

        // The last dot is the border, because interface names contain dots themselves and symbol
        // names cannot: "io.example.GetInfo" splits into "io.example" and "GetInfo". For ".Foo"
        // the interface part is empty and is refused.
        const char *dot = strrchr(name, '.');
        if (!dot || !varlink_idl_symbol_name_is_valid(dot + 1))
                return false;

        OwnedStr iface{strndup(name, dot - name)};
        if (!iface)
                return -ENOMEM;
        return varlink_idl_interface_name_is_valid(iface.get());
}

// Returns the first symbol of that name, or nullptr. _VX_VARLINK_SYMBOL_TYPE_INVALID as the type
// matches methods, errors and types alike; comment types may not be asked for. The result points
// into the interface and is not to be freed.
const vx_varlink_symbol *varlink_idl_find_symbol(const vx_varlink_interface *interface, int64_t type,
                                                 const char *name) {
        assert_se(interface);
        assert_se(type == _VX_VARLINK_SYMBOL_TYPE_INVALID || (type >= 0 && type < _VX_VARLINK_INTERFACE_COMMENT));

        if (isempty(name))
                return nullptr;

        for (const vx_varlink_symbol *const *s = interface->symbols; *s; s++) {
                // Comment symbols keep their text in name, so without this skip a comment reading
                // "Foo" could be returned for the symbol Foo.
                if (IN_SET((*s)->symbol_type, _VX_VARLINK_INTERFACE_COMMENT, _VX_VARLINK_SYMBOL_COMMENT))
                        continue;
                if (type >= 0 && (*s)->symbol_type != type)
                        continue;
                if (varlink_idl_name_equal((*s)->name, name))
                        return *s;
        }
        return nullptr;
}

// Walks up to the end marker, as the record holds no count here. A parsed method keeps its input
// and output fields in one array, inputs first, so a name used on both sides finds the input
// field.
const vx_varlink_field *varlink_idl_find_field(const vx_varlink_symbol *symbol, const char *name) {
        assert_se(symbol);

        if (isempty(name))
                return nullptr;

        for (const vx_varlink_field *f = symbol->fields; f->field_type != _VX_VARLINK_FIELD_TYPE_END_MARKER; f++)
                if (f->field_type != _VX_VARLINK_FIELD_COMMENT && varlink_idl_name_equal(f->name, name))
                        return f;
        return nullptr;
}

// Makes room for n_symbols entries and the NULL that ends the list. The record may move, so older
// pointers to it are stale afterwards; on failure *interface is left as it was.
int varlink_interface_realloc(vx_varlink_interface **interface, size_t n_symbols) {
        assert_se(interface);

        // The name, the reserved word, the symbols and the NULL behind them: all pointer-sized.
        if (n_symbols > SIZE_MAX / sizeof(void *) - 3)
                return -ENOMEM;
        // For two symbols on a 64-bit system: 16 bytes up to symbols, plus three pointers of 8
        // bytes, makes 40.
        size_t need = offsetof(vx_varlink_interface, symbols) + (n_symbols + 1) * sizeof(void *);

        void *p = *interface;
        // The size is in bytes, hence the element size of 1. Loops over symbols rely on the new
        // memory being zeroed, since no code here writes the closing NULL.
        if (!greedy_realloc0(&p, need, 1))
                return -ENOMEM;
        *interface = static_cast<vx_varlink_interface *>(p);
        return 0;
}

// Like varlink_interface_realloc(), but for fields and their end marker. The marker is not written
// anywhere here: the zeroed spare record behind the last field has to read as
// _VX_VARLINK_FIELD_TYPE_END_MARKER.
int varlink_symbol_realloc(vx_varlink_symbol **symbol, size_t n_fields) {
        assert_se(symbol);

        // With >= the extra record is covered too: if n_fields is below the quotient, n_fields + 1
        // records still fit into size_t.
        if (n_fields >= (SIZE_MAX - sizeof(vx_varlink_symbol)) / sizeof(vx_varlink_field))
                return -ENOMEM;
        size_t need = sizeof(vx_varlink_symbol) + (n_fields + 1) * sizeof(vx_varlink_field);

        void *p = *symbol;
        if (!greedy_realloc0(&p, need, 1))
                return -ENOMEM;
        *symbol = static_cast<vx_varlink_symbol *>(p);
        return 0;
}

// Meant for records built on the heap by the parser, not for static tables, as it frees the
// strings as well. Inline symbols are freed recursively, and a partly filled symbol is fine as
// long as its end marker is in place.
vx_varlink_symbol *varlink_symbol_free(vx_varlink_symbol *symbol) {
        if (!symbol)
                return nullptr;

        // Parsed records own every string and inline symbol they point to.
        free(const_cast<char *>(symbol->name));
        for (vx_varlink_field *f = symbol->fields; f->field_type != _VX_VARLINK_FIELD_TYPE_END_MARKER; f++) {
                free(const_cast<char *>(f->name));
                free(const_cast<char *>(f->named_type));
                // The symbol of a named type is borrowed from the interface's list. Freeing it
                // here would free it twice, and a type that refers to itself would never finish.
                if (f->field_type != VX_VARLINK_NAMED_TYPE)
                        varlink_symbol_free(const_cast<vx_varlink_symbol *>(f->symbol));
        }
        free(symbol);
        return nullptr;
}

vx_varlink_interface *varlink_interface_free(vx_varlink_interface *interface) {
        if (!interface)
                return nullptr;

        free(const_cast<char *>(interface->name));
        // Named-type links may point to symbols already freed in this loop, but
        // varlink_symbol_free() does not follow them.
        for (const vx_varlink_symbol *const *s = interface->symbols; *s; s++)
                varlink_symbol_free(const_cast<vx_varlink_symbol *>(*s));
        free(interface);
        return nullptr;
}

namespace {

// Counts bytes, so a multi-byte UTF-8 character in a comment moves the column by more than one.
// From 1:1, passing "ab\nc" leads to 2:2.
void advance_line_column(const char *p, size_t n, unsigned *line, unsigned *column) {
        for (; n > 0; p++, n--)
                if (*p == '\n') {
                        (*line)++;
                        *column = 1;
                } else
                        (*column)++;
}

// The length of the token at s: one delimiter, or the run of allowed characters; 0 if neither.
size_t token_length(const char *s, const char *delimiters, const char *allowed) {
        // strchr() also finds the terminating NUL, so without this test the end of the text would
        // pass as a delimiter and the cursor could run past it.
        if (*s == 0)
                return 0;
        // Delimiters win over the allowed set and come one at a time: "))" is two tokens, while a
        // name is taken as one whole run.
        if (delimiters && strchr(delimiters, *s))
                return 1;
        if (allowed)
                return strspn(s, allowed);
        return 0;
}

// The text being parsed and the caller's position counters.
struct Cursor {
        // Borrowed, NUL-terminated text. The cursor moves through it in place, and tokens are
        // copied out.
        const char *p;
        unsigned *line;
        unsigned *column;

        // Moves go through here so that the counters stay in step with p; n must not reach beyond
        // the NUL. The counting comes first because it reads the bytes being passed.
        void advance(size_t n) {
                advance_line_column(p, n, line, column);
                p += n;
        }

        void skip_whitespace() { advance(strspn(p, WHITESPACE)); }
};

// Returns 1 with the next token, 0 at the end of the text, or -EBADMSG / -ENOMEM.
int varlink_idl_subparse_token(Cursor &c, const char *delimiters, const char *allowed, OwnedStr &ret) {
        if (*c.p == 0)
                return 0;

        // The current position is tried first, and whitespace is skipped only if nothing fits
        // there. For " (" with the delimiter "(", the first try gives 0, the blank is passed, and
        // the second gives 1. Trailing whitespace counts as the end of the text.
        size_t n = token_length(c.p, delimiters, allowed);
        if (n == 0) {
                c.skip_whitespace();
                if (*c.p == 0)
                        return 0;
                n = token_length(c.p, delimiters, allowed);
                if (n == 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                               "Varlink-IDL: %u:%u: Couldn't find token of allowed chars '%s' or "
                                               "allowed delimiters '%s'.",
                                               *c.line, *c.column, allowed ?: "", delimiters ?: "");
        }

        // The cursor moves only after the copy has succeeded, and ret is replaced last, so on an
        // error or at the end of the text the caller's old token is still there.
        OwnedStr token{strndup(c.p, n)};
        if (!token)
                return -ENOMEM;
        c.advance(n);
        ret.reset(TAKE_PTR(token));
        return 1;
}

// The rest of the line after a "#"; the line end stays for the next token.
int varlink_idl_subparse_comment(Cursor &c, OwnedStr &ret) {
        size_t n = strcspn(c.p, "\n\r");
        const char *start = c.p;

        // Comments are the one place where bytes outside ASCII can enter the model; the other
        // tokens are limited to ASCII sets.
        if (!utf8_is_valid_n(start, n))
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Varlink-IDL: %u:%u: Comment is not valid UTF-8.",
                                       *c.line, *c.column);

        // One blank after the "#" is dropped and further indentation is kept: "#  x" gives " x". A
        // bare "#" gives an empty text.
        size_t skip = n > 0 && start[0] == ' ' ? 1 : 0;
        OwnedStr text{strndup(start + skip, n - skip)};
        if (!text)
                return -ENOMEM;
        // Advances by n, not by the length of the copy, so that the dropped blank is passed as
        // well.
        c.advance(n);
        ret.reset(TAKE_PTR(text));
        return 0;
}

// The cursor is already behind the token, so the position reported is that of the character after
// it: for "foo" at 1:1 it says 1:4.
int unexpected_token(const Cursor &c, const char *token) {
        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Varlink-IDL: %u:%u: Unexpected token '%s'.", *c.line,
                               *c.column, token);
}

int premature_eof(const Cursor &c) {
        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Varlink-IDL: %u:%u: Premature EOF.", *c.line, *c.column);
}

// Appends a field to *symbol, which owns what the field points to from here on, also on failure.
int symbol_add_field(vx_varlink_symbol **symbol, size_t *n_fields, OwnedStr &name, int64_t type, uint64_t flags,
                     int64_t direction, OwnedVarlinkSymbol &inline_symbol, OwnedStr &named_type) {
        // Grown before anything is taken over: if this fails, the name, inline symbol and type
        // name are still with the caller's owners, which free them.
        if (int r = varlink_symbol_realloc(symbol, *n_fields + 1); r < 0)
                return r;

        // The address has to be taken after the realloc, which may have moved the record.
        vx_varlink_field *f = &(*symbol)->fields[(*n_fields)++];
        f->name = TAKE_PTR(name);
        f->field_type = type;
        f->field_flags = flags;
        f->field_direction = direction;
        f->symbol = TAKE_PTR(inline_symbol);
        f->named_type = TAKE_PTR(named_type);
        return 0;
}

// Stores the text as the field's name, which is why varlink_idl_find_field() passes over comment
// fields. The direction is VX_VARLINK_REGULAR even inside a method.
int add_comment_field(vx_varlink_symbol **symbol, size_t *n_fields, OwnedStr &text) {
        OwnedVarlinkSymbol none;
        OwnedStr no_type;
        return symbol_add_field(symbol, n_fields, text, _VX_VARLINK_FIELD_COMMENT, 0, VX_VARLINK_REGULAR, none,
                                no_type);
}

// Declared ahead because bodies and field types call each other: a "(" in a type opens another
// body.
int varlink_idl_subparse_struct_or_enum(Cursor &c, vx_varlink_symbol **symbol, size_t *n_fields, int64_t direction,
                                        unsigned depth);

// The type after a member's ":". The field takes the inline symbol or the type name.
int varlink_idl_subparse_field_type(Cursor &c, int64_t *ret_type, uint64_t *ret_flags, OwnedVarlinkSymbol &ret_symbol,
                                    OwnedStr &ret_named_type, unsigned depth) {
        uint64_t flags = 0;

        c.skip_whitespace();
        // The order is fixed, "?" before the container: "?[]int" sets VX_VARLINK_NULLABLE and
        // VX_VARLINK_ARRAY, while "[]?int" fails at the "?". Only one container is read, so
        // "[][]int" is refused too.
        if (*c.p == '?') {
                flags |= VX_VARLINK_NULLABLE;
                c.advance(1);
        }
        if (startswith(c.p, "[]")) {
                flags |= VX_VARLINK_ARRAY;
                c.advance(2);
        } else if (startswith(c.p, "[string]")) {
                flags |= VX_VARLINK_MAP;
                c.advance(8);
        }

        static constexpr struct {
                const char *name;
                int64_t type;
        } basic[] = {
                {"bool", VX_VARLINK_BOOL},     {"int", VX_VARLINK_INT},       {"float", VX_VARLINK_FLOAT},
                {"string", VX_VARLINK_STRING}, {"object", VX_VARLINK_OBJECT},
        };
        // Matches by prefix: of "integer" only "int" is read, and the caller then refuses "eger".
        // A named type can therefore not start with one of these words.
        for (const auto &b : basic)
                if (startswith(c.p, b.name)) {
                        c.advance(strlen(b.name));
                        *ret_type = b.type;
                        *ret_flags = flags;
                        return 0;
                }

        // The "(" is only looked at here; the body parser consumes it itself.
        if (*c.p == '(') {
                OwnedVarlinkSymbol inline_symbol;
                if (int r = varlink_symbol_realloc(inline_symbol.put(), 0); r < 0)
                        return r;
                inline_symbol->symbol_type = _VX_VARLINK_SYMBOL_TYPE_INVALID; // the body decides

                // The body may move the record.
                vx_varlink_symbol *s = TAKE_PTR(inline_symbol);
                // An inline body counts its own fields, apart from those of the symbol around it.
                size_t n = 0;
                int r = varlink_idl_subparse_struct_or_enum(c, &s, &n, VX_VARLINK_REGULAR, depth + 1);
                // Has to come before the error check: the body may have moved the record, and
                // whatever was parsed so far must have an owner again on both paths. s stays
                // usable below, as the owner holds the same pointer.
                inline_symbol.reset(s);
                if (r < 0)
                        return r;
                *ret_type = s->symbol_type == VX_VARLINK_ENUM_TYPE ? VX_VARLINK_ENUM : VX_VARLINK_STRUCT;
                *ret_flags = flags;
                ret_symbol.reset(TAKE_PTR(inline_symbol));
                return 0;
        }

        OwnedStr name;
        int r = varlink_idl_subparse_token(c, nullptr, kNameChars, name);
        if (r < 0)
                return r;
        if (r == 0)
                return premature_eof(c);
        *ret_type = VX_VARLINK_NAMED_TYPE;
        *ret_flags = flags;
        // Just the name is kept for now. resolve_symbol_types() links it after the whole text is
        // read, so a type may be used before its definition, or inside itself.
        ret_named_type.reset(TAKE_PTR(name));
        return 0;
}

// Parses from "(" through the matching ")" and appends to *symbol, which may move. If the symbol
// type is still undecided, the first member settles it: "(a: int)" becomes a struct, "(a, b)" an
// enum. Methods and errors arrive with their type set and can only take members with a type.
int varlink_idl_subparse_struct_or_enum(Cursor &c, vx_varlink_symbol **symbol, size_t *n_fields, int64_t direction,
                                        unsigned depth) {
        // The outermost body has depth 0 and each inline one adds 1; a depth equal to the maximum
        // still passes. This also bounds the recursion when inline symbols are resolved or freed.
        if (depth > VARLINK_IDL_NESTING_MAX)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Varlink-IDL: %u:%u: Maximum nesting depth reached (%u).", *c.line, *c.column,
                                       VARLINK_IDL_NESTING_MAX);

        OwnedStr token;
        int r = varlink_idl_subparse_token(c, "(", nullptr, token);
        if (r < 0)
                return r;
        if (r == 0)
                return premature_eof(c);

        // True until a member has been followed by ",", and comments do not change it. So "()"
        // gets past the tokenizer, while in "(a,)" the ")" is neither a delimiter nor a name
        // character and is refused.
        bool after_open = true;
        for (;;) {
                // At the start of a field: a name, a comment, or ")" unless a "," came just before.
                r = varlink_idl_subparse_token(c, after_open ? ")#" : "#", kNameChars, token);
                if (r < 0)
                        return r;
                if (r == 0)
                        return premature_eof(c);

                if (streq(token.get(), ")"))
                        break;
                if (streq(token.get(), "#")) {
                        OwnedStr text;
                        if ((r = varlink_idl_subparse_comment(c, text)) < 0)
                                return r;
                        if ((r = add_comment_field(symbol, n_fields, text)) < 0)
                                return r;
                        continue;
                }

                // Moves the name out because token is filled again with what follows it.
                OwnedStr name{TAKE_PTR(token)};
                // A comment may follow an enum value, the last one too.
                bool enum_capable =
                        IN_SET((*symbol)->symbol_type, _VX_VARLINK_SYMBOL_TYPE_INVALID, VX_VARLINK_ENUM_TYPE);
                // There is no allowed set, so anything but these delimiters is an error. In a
                // struct, method or error, "#" is not among them: a comment cannot stand between a
                // member's name and its ":".
                r = varlink_idl_subparse_token(c, enum_capable ? ":,)#" : ":,)", nullptr, token);
                if (r < 0)
                        return r;
                if (r == 0)
                        return premature_eof(c);

                if (streq(token.get(), ":")) {
                        // An earlier member without a type has made this an enum, as in "(a, b:
                        // int)", where b is refused.
                        if ((*symbol)->symbol_type == VX_VARLINK_ENUM_TYPE)
                                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                                       "Varlink-IDL: %u:%u: Enum with struct fields, refusing.",
                                                       *c.line, *c.column);
                        // Only an undecided symbol becomes a struct; methods and errors keep their
                        // own type.
                        if ((*symbol)->symbol_type == _VX_VARLINK_SYMBOL_TYPE_INVALID)
                                (*symbol)->symbol_type = VX_VARLINK_STRUCT_TYPE;

                        int64_t type = 0;
                        uint64_t flags = 0;
                        OwnedVarlinkSymbol inline_symbol;
                        OwnedStr named_type;
                        if ((r = varlink_idl_subparse_field_type(c, &type, &flags, inline_symbol, named_type, depth)) <
                            0)
                                return r;
                        if ((r = symbol_add_field(symbol, n_fields, name, type, flags, direction, inline_symbol,
                                                  named_type)) < 0)
                                return r;

                        // A comment is not accepted right after a type. "(a: int, # x" works,
                        // because the "," has been read before the "#"; "(a: int # x" does not.
                        r = varlink_idl_subparse_token(c, ",)", nullptr, token);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                return premature_eof(c);
                        if (streq(token.get(), ")"))
                                break;
                        after_open = false;
                        continue;
                }

                if (streq(token.get(), ",") || streq(token.get(), ")") || streq(token.get(), "#")) {
                        // A name without a type is an enum value. It fixes an undecided symbol as
                        // an enum and is refused in whatever is not one: in "(a: int, b)" the b
                        // fails here.
                        if ((*symbol)->symbol_type == _VX_VARLINK_SYMBOL_TYPE_INVALID)
                                (*symbol)->symbol_type = VX_VARLINK_ENUM_TYPE;
                        else if ((*symbol)->symbol_type != VX_VARLINK_ENUM_TYPE)
                                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                                       "Varlink-IDL: %u:%u: Struct with enum fields, refusing.",
                                                       *c.line, *c.column);

                        OwnedVarlinkSymbol none;
                        OwnedStr no_type;
                        // The value is stored before its comments, so in the field array the
                        // comments follow the value they belong to.
                        if ((r = symbol_add_field(symbol, n_fields, name, VX_VARLINK_ENUM_VALUE, 0, direction, none,
                                                  no_type)) < 0)
                                return r;
                        // The comments after the value, then what ends it.
                        while (streq(token.get(), "#")) {
                                OwnedStr text;
                                if ((r = varlink_idl_subparse_comment(c, text)) < 0 ||
                                    (r = add_comment_field(symbol, n_fields, text)) < 0)
                                        return r;
                                // After a comment, only another comment or the end of the value
                                // may follow: "(a # x\n, b)" is fine, but without the "," the b is
                                // refused.
                                r = varlink_idl_subparse_token(c, ",)#", nullptr, token);
                                if (r < 0)
                                        return r;
                                if (r == 0)
                                        return premature_eof(c);
                        }
                        if (streq(token.get(), ")"))
                                break;
                        after_open = false;
                        continue;
                }

                return unexpected_token(c, token.get());
        }

        // Without members nothing has decided between enum and struct, and a body with comments
        // alone ends here too. Methods and errors pass with "()", since their type was set by the
        // caller.
        if ((*symbol)->symbol_type == _VX_VARLINK_SYMBOL_TYPE_INVALID)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Varlink-IDL: %u:%u: Ambiguous empty () enum/struct is not permitted.", *c.line,
                                       *c.column);
        return 0;
}

// Links the named-type fields of symbol, and of the inline symbols inside it, to their types.
int resolve_symbol_types(const vx_varlink_interface *interface, vx_varlink_symbol *symbol) {
        for (vx_varlink_field *f = symbol->fields; f->field_type != _VX_VARLINK_FIELD_TYPE_END_MARKER; f++) {
                // Inline symbols are owned by the field, so the walk goes down into them. It does
                // not follow named types, which is what ends it for a type that contains a
                // reference to itself.
                if (IN_SET(f->field_type, VX_VARLINK_STRUCT, VX_VARLINK_ENUM) && f->symbol) {
                        if (int r = resolve_symbol_types(interface, const_cast<vx_varlink_symbol *>(f->symbol)); r < 0)
                                return r;
                        continue;
                }
                // Basic types, enum values and comments have nothing to link, and a link already
                // made is kept, so a second pass changes nothing.
                if (f->field_type != VX_VARLINK_NAMED_TYPE || f->symbol)
                        continue;

                if (!f->named_type)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENETUNREACH),
                                               "Varlink-IDL: Named type field lacking a type name.");

                // Searches this interface only, with the type left open, so that the name of a
                // method or error gets its own message below instead of "Failed to find type".
                const vx_varlink_symbol *found =
                        varlink_idl_find_symbol(interface, _VX_VARLINK_SYMBOL_TYPE_INVALID, f->named_type);
                if (!found)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENETUNREACH), "Varlink-IDL: Failed to find type '%s'.",
                                               f->named_type);
                if (!IN_SET(found->symbol_type, VX_VARLINK_ENUM_TYPE, VX_VARLINK_STRUCT_TYPE))
                        return log_debug_errno(SYNTHETIC_ERRNO(ENETUNREACH),
                                               "Varlink-IDL: Symbol '%s' is referenced as type but is not a type.",
                                               f->named_type);
                // A borrowed pointer into the interface's list. It stays valid when the list
                // itself is moved, since symbols are allocated one by one, but a symbol must not
                // be reallocated once something links to it.
                f->symbol = found;
        }
        return 0;
}

// Needs the complete symbol list. It stops at the first name that cannot be linked; links made
// before that stay, and freeing the interface ignores them.
int varlink_idl_resolve_types(vx_varlink_interface *interface) {
        for (const vx_varlink_symbol *const *s = interface->symbols; *s; s++)
                if (int r = resolve_symbol_types(interface, const_cast<vx_varlink_symbol *>(*s)); r < 0)
                        return r;
        return 0;
}

// Names what the parser expects next. Interface leads to InterfaceName and on to Symbol; from
// there a type or an error goes through its name state and back, a method through MethodName and
// Arrow. The text may end in the Symbol state only.
enum class ParseState {
        Interface,
        InterfaceName,
        Symbol,
        MethodName,
        Arrow,
        TypeName,
        ErrorName,
};

// Holds the interface and the symbol being built until the text is complete.
struct IdlBuilder {
        // The owners in this struct free the half-built interface and symbol when the parser
        // returns early.
        OwnedVarlinkInterface interface;
        // Comment symbols are counted too, as they take up slots in the same list.
        size_t n_symbols = 0;
        OwnedVarlinkSymbol symbol;
        // Reset for a new symbol but not between the two bodies of a method, so the output fields
        // are appended behind the input fields.
        size_t n_fields = 0;

        // Expects the previous symbol to have been handed over by add_symbol(). The name is taken
        // after the allocation, so on failure it remains with the caller.
        int new_symbol(OwnedStr &name, int64_t type) {
                n_fields = 0;
                if (int r = varlink_symbol_realloc(symbol.put(), 0); r < 0)
                        return r;
                symbol->name = TAKE_PTR(name);
                symbol->symbol_type = type;
                return 0;
        }

        int add_symbol() {
                // If the list cannot grow, the symbol stays in the builder and is freed with it.
                // On success the interface owns it and the builder's slot is empty for the next
                // one.
                if (int r = varlink_interface_realloc(inout(interface), n_symbols + 1); r < 0)
                        return r;
                interface->symbols[n_symbols++] = TAKE_PTR(symbol);
                return 0;
        }

        // The comment text becomes the symbol's name; it gets no fields, so walks over it stop at
        // once.
        int add_comment_symbol(OwnedStr &text, int64_t type) {
                if (int r = new_symbol(text, type); r < 0)
                        return r;
                return add_symbol();
        }

        // The body goes into the symbol, which it may move.
        int parse_body(Cursor &c, int64_t direction) {
                // Taken out of its owner while the body parser may reallocate it, and put back
                // before the result is looked at, so a partly filled symbol is freed after an
                // error. For "method Foo(a: int) -> (b: int)" the first call stores a at index 0
                // and the second b at index 1.
                vx_varlink_symbol *s = TAKE_PTR(symbol);
                int r = varlink_idl_subparse_struct_or_enum(c, &s, &n_fields, direction, 0);
                symbol.reset(s);
                return r;
        }
};

} // namespace

// Returns 0 and hands the caller an interface to free with varlink_interface_free(), or a negative
// error such as -EBADMSG for bad syntax and -ENETUNREACH for a type that cannot be linked. *ret is
// written on success only.
int varlink_idl_parse(const char *text, unsigned *line, unsigned *column, vx_varlink_interface **ret) {
        assert_se(text);
        assert_se(ret);

        unsigned internal_line = 0, internal_column = 1;
        // Given counters are advanced from the values the caller put there and, after a failure,
        // show how far the parser got. Either may be null.
        Cursor c{text, line ?: &internal_line, column ?: &internal_column};

        IdlBuilder b;
        // Allocated before the first token, because comments ahead of the "interface" keyword are
        // already added to it.
        if (int r = varlink_interface_realloc(b.interface.put(), 0); r < 0)
                return r;

        ParseState state = ParseState::Interface;
        for (;;) {
                OwnedStr token;
                int r;

                switch (state) {
                case ParseState::Interface:
                        r = varlink_idl_subparse_token(c, "#", kLowerLetters, token);
                        if (r < 0)
                                return r;
                        // An empty text, or one with comments alone, is an error: the keyword has
                        // to come.
                        if (r == 0)
                                return premature_eof(c);
                        if (streq(token.get(), "#")) {
                                OwnedStr comment;
                                if ((r = varlink_idl_subparse_comment(c, comment)) < 0 ||
                                    (r = b.add_comment_symbol(comment, _VX_VARLINK_INTERFACE_COMMENT)) < 0)
                                        return r;
                        } else if (streq(token.get(), "interface"))
                                state = ParseState::InterfaceName;
                        else
                                return unexpected_token(c, token.get());
                        break;

                case ParseState::InterfaceName:
                        // "#" is no delimiter here, so a comment between the keyword and the name
                        // is refused.
                        r = varlink_idl_subparse_token(c, nullptr, kInterfaceNameChars, token);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                return premature_eof(c);
                        b.interface->name = TAKE_PTR(token);
                        state = ParseState::Symbol;
                        break;

                case ParseState::Symbol:
                        r = varlink_idl_subparse_token(c, "#", kLowerLetters, token);
                        if (r < 0)
                                return r;
                        // The one successful way out. Types are linked now because only here is
                        // the symbol list known to be complete; if that fails, the builder still
                        // owns the interface and frees it.
                        if (r == 0) {
                                if ((r = varlink_idl_resolve_types(b.interface.get())) < 0)
                                        return r;
                                *ret = TAKE_PTR(b.interface);
                                return 0;
                        }
                        if (streq(token.get(), "#")) {
                                OwnedStr comment;
                                if ((r = varlink_idl_subparse_comment(c, comment)) < 0 ||
                                    (r = b.add_comment_symbol(comment, _VX_VARLINK_SYMBOL_COMMENT)) < 0)
                                        return r;
                        } else if (streq(token.get(), "method"))
                                state = ParseState::MethodName;
                        else if (streq(token.get(), "type"))
                                state = ParseState::TypeName;
                        else if (streq(token.get(), "error"))
                                state = ParseState::ErrorName;
                        else
                                return unexpected_token(c, token.get());
                        break;

                case ParseState::MethodName:
                case ParseState::TypeName:
                case ParseState::ErrorName: {
                        r = varlink_idl_subparse_token(c, "#", kNameChars, token);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                return premature_eof(c);
                        // A name is due: a comment here is no name.
                        if (streq(token.get(), "#"))
                                return unexpected_token(c, token.get());

                        int64_t type = state == ParseState::MethodName ? VX_VARLINK_METHOD
                                       : state == ParseState::ErrorName
                                               ? VX_VARLINK_ERROR
                                               : _VX_VARLINK_SYMBOL_TYPE_INVALID; // the body decides
                        if ((r = b.new_symbol(token, type)) < 0)
                                return r;
                        // The direction is stamped on the fields of this body. For a method these
                        // are the inputs; the outputs come with the body after the arrow.
                        if ((r = b.parse_body(c, type == VX_VARLINK_METHOD ? VX_VARLINK_INPUT : VX_VARLINK_REGULAR)) <
                            0)
                                return r;
                        // A method is not added yet: it stays in the builder until its output body
                        // has been parsed into it.
                        if (state == ParseState::MethodName) {
                                state = ParseState::Arrow;
                                break;
                        }
                        if ((r = b.add_symbol()) < 0)
                                return r;
                        state = ParseState::Symbol;
                        break;
                }

                case ParseState::Arrow:
                        // The allowed argument is a set of characters, not a word: "-->" or ">-"
                        // also comes back as one token, and the comparison below rejects it. A
                        // comment before the arrow is rejected there as well.
                        r = varlink_idl_subparse_token(c, "#", "->", token);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                return premature_eof(c);
                        if (!streq(token.get(), "->"))
                                return unexpected_token(c, token.get());
                        // Continues the symbol begun in MethodName, and only then puts it on the
                        // interface's list.
                        if ((r = b.parse_body(c, VX_VARLINK_OUTPUT)) < 0 || (r = b.add_symbol()) < 0)
                                return r;
                        state = ParseState::Symbol;
                        break;
                }
        }
}

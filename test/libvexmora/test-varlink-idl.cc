// Tests of the varlink interface model: the name rules, the parser of interface definitions and the lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "poisoned.h"
#include "varlink-idl-internal.h"

using vxtest::Poisoned;

namespace {

std::string describe_symbol(const vx_varlink_symbol *s);

// A field as "name:type": directions as "<" (input) and ">" (output), "?", "[]" and "[string]" as in the
// text, a named type with "@" once it is linked to its symbol, inline bodies as (…), comments as "#text".
std::string describe_field(const vx_varlink_field *f) {
        if (f->field_type == _VX_VARLINK_FIELD_COMMENT)
                return std::string("#") + f->name;
        std::string d = f->field_direction == VX_VARLINK_INPUT    ? "<"
                        : f->field_direction == VX_VARLINK_OUTPUT ? ">"
                                                                  : "";
        d += f->name;
        if (f->field_type == VX_VARLINK_ENUM_VALUE)
                return d;
        d += ":";
        if (f->field_flags & VX_VARLINK_NULLABLE)
                d += "?";
        if (f->field_flags & VX_VARLINK_ARRAY)
                d += "[]";
        if (f->field_flags & VX_VARLINK_MAP)
                d += "[string]";
        switch (f->field_type) {
        case VX_VARLINK_BOOL:
                return d + "bool";
        case VX_VARLINK_INT:
                return d + "int";
        case VX_VARLINK_FLOAT:
                return d + "float";
        case VX_VARLINK_STRING:
                return d + "string";
        case VX_VARLINK_OBJECT:
                return d + "object";
        case VX_VARLINK_NAMED_TYPE:
                return d + f->named_type + (f->symbol && f->symbol->name == std::string(f->named_type) ? "@" : "");
        case VX_VARLINK_STRUCT:
                return d + "struct" + describe_symbol(f->symbol);
        case VX_VARLINK_ENUM:
                return d + "enum" + describe_symbol(f->symbol);
        default:
                return d + "?bad";
        }
}

std::string describe_symbol(const vx_varlink_symbol *s) {
        std::string d = "(";
        for (const vx_varlink_field *f = s->fields; f->field_type != _VX_VARLINK_FIELD_TYPE_END_MARKER; f++)
                d += (f == s->fields ? "" : ",") + describe_field(f);
        return d + ")";
}

// "name|symbol;symbol…": each symbol as kind, name and body; comments as "#i text" (interface) and "#s text".
std::string describe(const vx_varlink_interface *i) {
        std::string d = std::string(i->name) + "|";
        for (const vx_varlink_symbol *const *s = i->symbols; *s; s++) {
                if (s != i->symbols)
                        d += ";";
                switch ((*s)->symbol_type) {
                case _VX_VARLINK_INTERFACE_COMMENT:
                        d += std::string("#i ") + (*s)->name;
                        continue;
                case _VX_VARLINK_SYMBOL_COMMENT:
                        d += std::string("#s ") + (*s)->name;
                        continue;
                case VX_VARLINK_ENUM_TYPE:
                        d += "enum ";
                        break;
                case VX_VARLINK_STRUCT_TYPE:
                        d += "struct ";
                        break;
                case VX_VARLINK_METHOD:
                        d += "method ";
                        break;
                case VX_VARLINK_ERROR:
                        d += "error ";
                        break;
                }
                d += std::string((*s)->name) + describe_symbol(*s);
        }
        return d;
}

// `depth` inline bodies nested inside the member of one type.
std::string nested(unsigned depth) {
        std::string t = "interface a.b\ntype S (a: ";
        for (unsigned i = 0; i < depth; i++)
                t += "(b: ";
        t += "int";
        for (unsigned i = 0; i < depth; i++)
                t += ")";
        return t + ")\n";
}

struct ParseCase {
        std::string text;
        int error;
        std::string want; // describe() of the result
};

} // namespace

TEST(VarlinkIdl, NameRules) {
        struct {
                const char *name;
                bool interface, symbol, field;
        } cases[] = {
                {"io.vexmora.Resolve.Monitor", true, false, false},
                {"a-b.c1", true, false, false},
                {"a", true, false, true},
                {"A", true, true, true},
                {"a.", false, false, false},
                {"a..b", false, false, false},
                {"a.-b", false, false, false},
                {"a-", false, false, false},
                {".a", false, false, false},
                {"1a", false, false, false},
                {"BootEntry2", true, true, true},
                {"Boot_Entry", false, false, true},
                {"horiz_pre", false, false, true},
                {"a__b", false, false, false},
                {"a_", false, false, false},
                {"_a", false, false, false},
                {"bool", true, false, true},
                {"", false, false, false},
                {nullptr, false, false, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name ? c.name : "(null)");
                EXPECT_EQ(varlink_idl_interface_name_is_valid(c.name), c.interface);
                EXPECT_EQ(varlink_idl_symbol_name_is_valid(c.name), c.symbol);
                EXPECT_EQ(varlink_idl_field_name_is_valid(c.name), c.field);
        }

        struct {
                const char *name;
                int valid;
        } qualified[] = {
                {"io.vexmora.Machine.List", 1},
                {"a.B", 1},
                {"B", 0},
                {"a.b", 0},
                {"a..B", 0},
                {".B", 0},
                {"a.B.", 0},
                {"", 0},
        };
        for (const auto &q : qualified)
                EXPECT_EQ(varlink_idl_qualified_symbol_name_is_valid(q.name), q.valid) << q.name;
}

TEST(VarlinkIdl, ParsesAsTheTable) {
        const std::vector<ParseCase> cases = {
                {"interface a.b", 0, "a.b|"},
                {"interface a.b\n", 0, "a.b|"},
                {"interface", -EBADMSG, ""},
                {"interface ", -EBADMSG, ""},
                {"", -EBADMSG, ""},
                {"# About\n#  it\ninterface a.b", 0, "a.b|#i About;#i  it"},
                {"interface a.b\nfoo", -EBADMSG, ""},
                {"type S (a: int)", -EBADMSG, ""},
                {"interface a.b\ntype T ()", -EBADMSG, ""},
                {"interface a.b\nmethod M() -> ()\nerror E()", 0, "a.b|method M();error E()"},
                {"interface a.b\nmethod M(x: int) -> (x: string, y: ?bool)", 0,
                 "a.b|method M(<x:int,>x:string,>y:?bool)"},
                {"interface a.b\nmethod M() => ()", -EBADMSG, ""},
                {"interface a.b\nmethod M()", -EBADMSG, ""},
                {"interface a.b\ntype E (a, b,c)", 0, "a.b|enum E(a,b,c)"},
                {"interface a.b\ntype S (a: int, b)", -EBADMSG, ""},
                {"interface a.b\ntype E (a, b: int)", -EBADMSG, ""},
                {"interface a.b\nmethod M (a) -> ()", -EBADMSG, ""},
                {"interface a.b\nerror E (a)", -EBADMSG, ""},
                {"interface a.b\ntype S (a: int,)", -EBADMSG, ""},
                {"interface a.b\ntype E (a,)", -EBADMSG, ""},
                {"interface a.b\ntype S (a: ?[]string, b: [string]float, c: object)", 0,
                 "a.b|struct S(a:?[]string,b:[string]float,c:object)"},
                {"interface a.b\ntype S (a: []?string)", -EBADMSG, ""},
                {"interface a.b\ntype S (a: [string]?int)", -EBADMSG, ""},
                {"interface a.b\ntype S (a: int b: int)", -EBADMSG, ""},
                {"interface a.b\ntype S (a: T, b: ?[]T)\ntype T (x)", 0, "a.b|struct S(a:T@,b:?[]T@);enum T(x)"},
                {"interface a.b\ntype S (a: M)\nmethod M () -> ()", -ENETUNREACH, ""},
                {"interface a.b\ntype S (a: E)\nerror E ()", -ENETUNREACH, ""},
                {"interface a.b\ntype S (a: U)", -ENETUNREACH, ""},
                {"interface a.b\n# T\ntype S (a: T)\ntype T (x)", 0, "a.b|#s T;struct S(a:T@);enum T(x)"},
                // Named types inside inline bodies are linked too.
                {"interface a.b\ntype S (a: (b: ?T, c: (x, y)))\ntype T (x)", 0,
                 "a.b|struct S(a:struct(b:?T@,c:enum(x,y)));enum T(x)"},
                {"interface a.b\ntype S (\n# first\na: int, # not a comment place\n)", -EBADMSG, ""},
                {"interface a.b\ntype S (\n\t# first\n\ta: int,\n\t#  second\n\tb: int\n)", 0,
                 "a.b|struct S(#first,a:int,# second,b:int)"},
                {"interface a.b\n# last, no newline", 0, "a.b|#s last, no newline"},
                // A comment is no symbol name.
                {"interface a.b\nmethod #() -> ()", -EBADMSG, ""},
                {"interface a.b\ntype #(a)", -EBADMSG, ""},
                {"interface a.b\nerror #()", -EBADMSG, ""},
                // Comments may follow an enum value, the last one too; a struct member still ends at "," or ")".
                {"interface a.b\ntype E (a, b # last\n)", 0, "a.b|enum E(a,b,#last)"},
                {"interface a.b\ntype E (\n\ta,\n\tb\n\t# after\n\t# more\n)", 0, "a.b|enum E(a,b,#after,#more)"},
                {"interface a.b\ntype E (a # c\n, b)", 0, "a.b|enum E(a,#c,b)"},
                {"interface a.b\ntype E (a # c\n: int)", -EBADMSG, ""},
                {"interface a.b\ntype S (a: int # c\n)", -EBADMSG, ""},
                {"interface a.b\n#\xff\n", -EBADMSG, ""},
                {nested(64), 0, ""},
                {nested(65), -EBADMSG, ""},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                Poisoned<vx_varlink_interface *, varlink_interface_free> i;
                int r = varlink_idl_parse(c.text.c_str(), nullptr, nullptr, i.put());
                EXPECT_EQ(r, c.error);
                if (r < 0) {
                        EXPECT_TRUE(i.untouched());
                        continue;
                }
                if (!c.want.empty()) {
                        EXPECT_EQ(describe(i.get()), c.want);
                }
        }
}

TEST(VarlinkIdl, CountsLinesThroughComments) {
        // The error is the "x" on the fifth line (1-based), column 12; the caller's counters start at line 1.
        const char *text = "# one\n"
                           "# two\r\n"
                           "interface a.b\n"
                           "# four\n"
                           "type S (a: x)\n";
        unsigned line = 1, column = 1;
        vx_varlink_interface *i = nullptr;
        EXPECT_EQ(varlink_idl_parse(text, &line, &column, &i), -ENETUNREACH);
        EXPECT_EQ(line, 6u); // the resolution step runs at the end of the text

        const char *bad = "# one\n# two\ninterface a.b\n# four\ntype S (a: int b)\n";
        line = 1;
        column = 1;
        EXPECT_EQ(varlink_idl_parse(bad, &line, &column, &i), -EBADMSG);
        EXPECT_EQ(line, 5u);
        EXPECT_EQ(column, 16u);

        // Without counters the internal ones start at line 0.
        EXPECT_EQ(varlink_idl_parse("interface a.b\n", nullptr, nullptr, &i), 0);
        varlink_interface_free(i);
}

TEST(VarlinkIdl, LookupsSkipComments) {
        OwnedVarlinkInterface i;
        ASSERT_EQ(varlink_idl_parse("interface a.b\n# M\nmethod M (\n# x\nx: int) -> (y: int)\ntype T (x)", nullptr,
                                    nullptr, i.put()),
                  0);

        const vx_varlink_symbol *m = varlink_idl_find_symbol(i.get(), _VX_VARLINK_SYMBOL_TYPE_INVALID, "M");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->symbol_type, VX_VARLINK_METHOD);
        EXPECT_EQ(varlink_idl_find_symbol(i.get(), VX_VARLINK_METHOD, "M"), m);
        EXPECT_FALSE(varlink_idl_find_symbol(i.get(), VX_VARLINK_ERROR, "M"));
        EXPECT_FALSE(varlink_idl_find_symbol(i.get(), _VX_VARLINK_SYMBOL_TYPE_INVALID, ""));
        EXPECT_FALSE(varlink_idl_find_symbol(i.get(), _VX_VARLINK_SYMBOL_TYPE_INVALID, nullptr));

        const vx_varlink_field *x = varlink_idl_find_field(m, "x");
        ASSERT_TRUE(x);
        EXPECT_EQ(x->field_type, VX_VARLINK_INT);
        EXPECT_EQ(varlink_idl_find_field(m, "y")->field_direction, VX_VARLINK_OUTPUT);
        EXPECT_FALSE(varlink_idl_find_field(m, "z"));
        EXPECT_FALSE(varlink_idl_find_field(m, ""));
}

TEST(VarlinkIdlDeathTest, FindSymbolRefusesCommentKinds) {
        OwnedVarlinkInterface i;
        ASSERT_EQ(varlink_idl_parse("interface a.b\n# c\ntype T (x)", nullptr, nullptr, i.put()), 0);
        EXPECT_DEATH(varlink_idl_find_symbol(i.get(), _VX_VARLINK_SYMBOL_COMMENT, "c"), "");
        EXPECT_DEATH(varlink_idl_find_symbol(i.get(), _VX_VARLINK_SYMBOL_TYPE_MAX, "T"), "");
}

TEST(VarlinkIdl, GrowingZeroFills) {
        OwnedVarlinkSymbol s;
        ASSERT_EQ(varlink_symbol_realloc(s.put(), 0), 0);
        EXPECT_EQ(s->fields[0].field_type, _VX_VARLINK_FIELD_TYPE_END_MARKER);
        s->fields[0].field_type = VX_VARLINK_ENUM_VALUE;
        ASSERT_EQ(varlink_symbol_realloc(inout(s), 40), 0);
        for (size_t n = 1; n <= 40; n++) {
                EXPECT_EQ(s->fields[n].field_type, 0) << n;
        }
        s->fields[0].field_type = _VX_VARLINK_FIELD_TYPE_END_MARKER;

        OwnedVarlinkInterface i;
        ASSERT_EQ(varlink_interface_realloc(i.put(), 3), 0);
        for (size_t n = 0; n <= 3; n++) {
                EXPECT_FALSE(i->symbols[n]);
        }
        EXPECT_EQ(varlink_interface_realloc(inout(i), SIZE_MAX / 8), -ENOMEM);
        EXPECT_EQ(varlink_symbol_realloc(inout(s), SIZE_MAX / 48), -ENOMEM);
}

// Writing an interface of the model as interface definition text, plain or colored.
#include <stdio.h>

#include <algorithm>
#include <initializer_list>

#include "alloc-util.h"
#include "extract-word.h"
#include "log.h"
#include "memstream-util.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"
#include "utf8.h"
#include "varlink-idl-internal.h"

namespace {

// What is written around the parts of the text.
struct IdlColors {
        const char *keyword;    // "interface ", "type ", "method ", "error "
        const char *basic_type; // the built-in type names
        const char *name_start; // after a keyword, before names and named types
        const char *op;         // "?", "[]", "[", "]", " -> "
        const char *reset;      // after a name, type, operator or comment
        const char *comment;
};

constexpr IdlColors kColored = {
        "\033[0;1;32m", "\033[0;1;34m", ANSI_NORMAL, "\033[0;1;35m", ANSI_NORMAL, ANSI_GREY_256,
};
constexpr IdlColors kPlain = {"", "", "", "", "", ""};

struct IdlWriter {
        FILE *f;
        const IdlColors &c;
        size_t cols;
};

int varlink_idl_format_comment(const IdlWriter &w, const char *text, const char *indent) {
        OwnedStrv lines;
        // Comments are free text: a backslash in one is an ordinary character.
        if (int r = strv_split_full(lines.put(), text, "\n\r", EXTRACT_PLAIN_BACKSLASH); r < 0)
                return log_error_errno(r, "Failed to split comment string: %m");

        // An unlimited width stays unlimited: re-breaking would turn a line of blanks into an empty one, which
        // reads back as a different comment.
        size_t indent_width = utf8_console_width(indent);
        size_t width = w.cols == SIZE_MAX       ? SIZE_MAX
                       : indent_width >= w.cols ? 10
                                                : std::max<size_t>(w.cols - indent_width, 10);

        OwnedStrv broken;
        if (int r = strv_rebreak_lines(lines.get(), width, broken.put()); r < 0)
                return log_error_errno(r, "Failed to rebreak lines in comment: %m");

        for (const char *l : strv_range(broken.get()))
                fprintf(w.f, "%s%s# %s%s\n", indent, w.c.comment, l, w.c.reset);
        return 0;
}

// The comment fields from first up to, not including, end.
int varlink_idl_format_comment_fields(const IdlWriter &w, const vx_varlink_field *first, const vx_varlink_field *end,
                                      const char *indent) {
        for (const vx_varlink_field *f = first; f < end; f++)
                if (int r = varlink_idl_format_comment(w, f->name, indent); r < 0)
                        return r;
        return 0;
}

// The start of the run of comment fields right before field.
const vx_varlink_field *comment_run_start(const vx_varlink_symbol *symbol, const vx_varlink_field *field) {
        const vx_varlink_field *start = field;
        while (start > symbol->fields && start[-1].field_type == _VX_VARLINK_FIELD_COMMENT)
                start--;
        return start;
}

int varlink_idl_format_all_fields(const IdlWriter &w, const vx_varlink_symbol *symbol, int64_t direction,
                                  const char *indent);
int varlink_idl_format_enum_values(const IdlWriter &w, const vx_varlink_symbol *symbol, const char *indent);

// The type of a field that stands at indent.
int varlink_idl_format_field(const IdlWriter &w, const vx_varlink_field *field, const char *indent) {
        assert_se(!FLAGS_SET(field->field_flags, VX_VARLINK_ARRAY | VX_VARLINK_MAP));

        if (field->field_flags & VX_VARLINK_NULLABLE)
                fprintf(w.f, "%s?%s", w.c.op, w.c.reset);
        if (field->field_flags & VX_VARLINK_ARRAY)
                fprintf(w.f, "%s[]%s", w.c.op, w.c.reset);
        else if (field->field_flags & VX_VARLINK_MAP)
                fprintf(w.f, "%s[%sstring%s]%s", w.c.op, w.c.basic_type, w.c.op, w.c.reset);

        const char *basic = nullptr;
        switch (field->field_type) {
        case VX_VARLINK_BOOL:
                basic = "bool";
                break;
        case VX_VARLINK_INT:
                basic = "int";
                break;
        case VX_VARLINK_FLOAT:
                basic = "float";
                break;
        case VX_VARLINK_STRING:
                basic = "string";
                break;
        case VX_VARLINK_OBJECT:
                basic = "object";
                break;
        case VX_VARLINK_NAMED_TYPE:
                assert_se(field->named_type);
                fprintf(w.f, "%s%s%s", w.c.name_start, field->named_type, w.c.reset);
                return 0;
        case VX_VARLINK_STRUCT:
                assert_se(field->symbol);
                return varlink_idl_format_all_fields(w, field->symbol, VX_VARLINK_REGULAR, indent);
        case VX_VARLINK_ENUM:
                assert_se(field->symbol);
                return varlink_idl_format_enum_values(w, field->symbol, indent);
        default:
                assert_not_reached();
        }
        fprintf(w.f, "%s%s%s", w.c.basic_type, basic, w.c.reset);
        return 0;
}

int varlink_idl_format_all_fields(const IdlWriter &w, const vx_varlink_symbol *symbol, int64_t direction,
                                  const char *indent) {
        OwnedStr inner{strjoin(indent, "\t")};
        if (!inner)
                return -ENOMEM;

        bool first = true;
        for (const vx_varlink_field *f = symbol->fields; f->field_type != _VX_VARLINK_FIELD_TYPE_END_MARKER; f++) {
                if (f->field_type == _VX_VARLINK_FIELD_COMMENT || f->field_direction != direction)
                        continue;

                fputs(first ? "(\n" : ",\n", w.f);
                first = false;
                if (int r = varlink_idl_format_comment_fields(w, comment_run_start(symbol, f), f, inner.get()); r < 0)
                        return r;
                fprintf(w.f, "%s%s%s%s: ", inner.get(), w.c.name_start, f->name, w.c.reset);
                if (int r = varlink_idl_format_field(w, f, inner.get()); r < 0)
                        return r;
        }

        if (first)
                fputs("()", w.f);
        else
                fprintf(w.f, "\n%s)", indent);
        return 0;
}

int varlink_idl_format_enum_values(const IdlWriter &w, const vx_varlink_symbol *symbol, const char *indent) {
        OwnedStr inner{strjoin(indent, "\t")};
        if (!inner)
                return -ENOMEM;

        bool first = true;
        for (const vx_varlink_field *f = symbol->fields; f->field_type != _VX_VARLINK_FIELD_TYPE_END_MARKER; f++) {
                if (f->field_type == _VX_VARLINK_FIELD_COMMENT)
                        continue;

                fputs(first ? "(\n" : ",\n", w.f);
                first = false;
                if (int r = varlink_idl_format_comment_fields(w, comment_run_start(symbol, f), f, inner.get()); r < 0)
                        return r;
                fprintf(w.f, "%s%s%s%s", inner.get(), w.c.name_start, f->name, w.c.reset);
        }

        if (first)
                fputs("()", w.f);
        else
                fprintf(w.f, "\n%s)", indent);
        return 0;
}

// The first of the symbol comments right before symbol in the interface's list.
const vx_varlink_symbol *const *varlink_idl_symbol_find_start_comment(const vx_varlink_interface *interface,
                                                                      const vx_varlink_symbol *const *at) {
        const vx_varlink_symbol *const *start = at;
        while (start > interface->symbols && start[-1]->symbol_type == _VX_VARLINK_SYMBOL_COMMENT)
                start--;
        return start;
}

int varlink_idl_format_symbol(const IdlWriter &w, const vx_varlink_interface *interface,
                              const vx_varlink_symbol *const *at) {
        const vx_varlink_symbol *symbol = *at;

        fputc('\n', w.f);
        for (const vx_varlink_symbol *const *s = varlink_idl_symbol_find_start_comment(interface, at); s < at; s++)
                if (int r = varlink_idl_format_comment(w, (*s)->name, ""); r < 0)
                        return r;

        if (symbol->symbol_type == VX_VARLINK_METHOD) {
                if (symbol->symbol_flags & VX_VARLINK_REQUIRES_MORE)
                        fprintf(w.f, "%s# [Requires 'more' flag]%s\n", w.c.comment, w.c.reset);
                else if (symbol->symbol_flags & VX_VARLINK_SUPPORTS_MORE)
                        fprintf(w.f, "%s# [Supports 'more' flag]%s\n", w.c.comment, w.c.reset);
        }

        const char *keyword = symbol->symbol_type == VX_VARLINK_METHOD  ? "method "
                              : symbol->symbol_type == VX_VARLINK_ERROR ? "error "
                                                                        : "type ";
        fprintf(w.f, "%s%s%s%s%s", w.c.keyword, keyword, w.c.name_start, symbol->name, w.c.reset);

        int r;
        switch (symbol->symbol_type) {
        case VX_VARLINK_ENUM_TYPE:
                r = varlink_idl_format_enum_values(w, symbol, "");
                break;
        case VX_VARLINK_STRUCT_TYPE:
        case VX_VARLINK_ERROR:
                r = varlink_idl_format_all_fields(w, symbol, VX_VARLINK_REGULAR, "");
                break;
        case VX_VARLINK_METHOD:
                if ((r = varlink_idl_format_all_fields(w, symbol, VX_VARLINK_INPUT, "")) < 0)
                        return r;
                fprintf(w.f, "%s -> %s", w.c.op, w.c.reset);
                r = varlink_idl_format_all_fields(w, symbol, VX_VARLINK_OUTPUT, "");
                break;
        default:
                assert_not_reached();
        }
        if (r < 0)
                return r;

        fputc('\n', w.f);
        return 0;
}

// Every symbol of one kind, in definition order.
int varlink_idl_format_all_symbols(const IdlWriter &w, const vx_varlink_interface *interface, int64_t type) {
        for (const vx_varlink_symbol *const *s = interface->symbols; *s; s++)
                if ((*s)->symbol_type == type)
                        if (int r = varlink_idl_format_symbol(w, interface, s); r < 0)
                                return r;
        return 0;
}

} // namespace

int vx_varlink_idl_dump(FILE *f, const vx_varlink_interface *interface, vx_varlink_idl_format_flags flags,
                        size_t cols) {
        assert_return(interface, -EINVAL);

        bool color = (flags & VX_VARLINK_IDL_FORMAT_COLOR) ||
                     ((flags & VX_VARLINK_IDL_FORMAT_COLOR_AUTO) && get_color_mode() != COLOR_OFF);
        IdlWriter w{f ?: stdout, color ? kColored : kPlain, cols};

        for (const vx_varlink_symbol *const *s = interface->symbols; *s; s++)
                if ((*s)->symbol_type == _VX_VARLINK_INTERFACE_COMMENT)
                        if (int r = varlink_idl_format_comment(w, (*s)->name, ""); r < 0)
                                return r;

        fprintf(w.f, "%sinterface %s%s%s\n", w.c.keyword, w.c.name_start, interface->name, w.c.reset);

        for (int64_t type : {VX_VARLINK_ENUM_TYPE, VX_VARLINK_STRUCT_TYPE, VX_VARLINK_METHOD, VX_VARLINK_ERROR})
                if (int r = varlink_idl_format_all_symbols(w, interface, type); r < 0)
                        return r;
        return 0;
}

int vx_varlink_idl_format_full(const vx_varlink_interface *interface, vx_varlink_idl_format_flags flags, size_t cols,
                               char **ret) {
        assert_return(interface, -EINVAL);
        assert_return(ret, -EINVAL);

        MemStream m{};
        MemStreamGuard m_guard{&m};
        FILE *f = memstream_init(&m);
        if (!f)
                return -errno;

        if (int r = vx_varlink_idl_dump(f, interface, flags, cols); r < 0)
                return r;
        return memstream_finalize(&m, ret, nullptr);
}

int vx_varlink_idl_format(const vx_varlink_interface *interface, char **ret) {
        return vx_varlink_idl_format_full(interface, 0, SIZE_MAX, ret);
}

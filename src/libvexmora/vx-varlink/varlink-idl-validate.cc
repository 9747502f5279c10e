// Checks on the interface model: that a definition is well formed, and that a message's parameters
// fit the method or error that describes them.
#include "log.h"
#include "set.h"
#include "string-util.h"
#include "utf8.h"
#include "varlink-idl-internal.h"

namespace {

bool is_comment_symbol_type(int64_t type) {
        return IN_SET(type, _VX_VARLINK_INTERFACE_COMMENT, _VX_VARLINK_SYMBOL_COMMENT);
}

bool comment_is_valid(const char *text) {
        return text && utf8_is_valid(text);
}

} // namespace

int varlink_idl_field_consistent(const vx_varlink_interface *interface, const vx_varlink_symbol *symbol,
                                 const vx_varlink_field *field, int level) {
        const char *symbol_name = symbol->name ?: "<anonymous>";
        const char *name = field->name ?: "n/a";

        if (field->field_type <= _VX_VARLINK_FIELD_TYPE_END_MARKER || field->field_type >= _VX_VARLINK_FIELD_TYPE_MAX)
                return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                      "Varlink-IDL: Field type for '%s' in symbol '%s' is not valid, refusing.", name,
                                      symbol_name);

        if (field->field_type == VX_VARLINK_ENUM_VALUE) {
                if (symbol->symbol_type != VX_VARLINK_ENUM_TYPE)
                        return log_full_errno(
                                level, SYNTHETIC_ERRNO(EUCLEAN),
                                "Varlink-IDL: Enum field type for '%s' in non-enum symbol '%s', refusing.", name,
                                symbol_name);
                if (field->field_flags != 0)
                        return log_full_errno(
                                level, SYNTHETIC_ERRNO(EUCLEAN),
                                "Varlink-IDL: Enum field '%s' in symbol '%s' has non-zero flags set, refusing.", name,
                                symbol_name);
        } else {
                if (symbol->symbol_type == VX_VARLINK_ENUM_TYPE)
                        return log_full_errno(
                                level, SYNTHETIC_ERRNO(EUCLEAN),
                                "Varlink-IDL: Non-enum field type for '%s' in enum symbol '%s', refusing.", name,
                                symbol_name);
                if (!IN_SET(field->field_flags & ~static_cast<uint64_t>(VX_VARLINK_NULLABLE), 0u, VX_VARLINK_ARRAY,
                            VX_VARLINK_MAP))
                        return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                              "Varlink-IDL: Flags of field '%s' in symbol '%s' is invalid, refusing.",
                                              name, symbol_name);
        }

        if (symbol->symbol_type == VX_VARLINK_METHOD) {
                if (!IN_SET(field->field_direction, VX_VARLINK_INPUT, VX_VARLINK_OUTPUT))
                        return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                              "Varlink-IDL: Direction of '%s' in method symbol '%s' is not input or "
                                              "output, refusing.",
                                              name, symbol_name);
        } else if (field->field_direction != VX_VARLINK_REGULAR)
                return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                      "Varlink-IDL: Direction of '%s' in non-method symbol '%s' not regular, refusing.",
                                      name, symbol_name);

        bool wants_target = IN_SET(field->field_type, VX_VARLINK_STRUCT, VX_VARLINK_ENUM, VX_VARLINK_NAMED_TYPE);
        if (field->symbol) {
                if (!wants_target)
                        return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                              "Varlink-IDL: Target symbol for field '%s' in symbol '%s' defined for "
                                              "elemental field, refusing.",
                                              name, symbol_name);

                if (field->field_type == VX_VARLINK_NAMED_TYPE) {
                        if (!field->symbol->name || !field->named_type ||
                            !streq(field->symbol->name, field->named_type))
                                return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                                      "Varlink-IDL: Resolved symbol name and named type of field '%s' "
                                                      "in symbol '%s' do not match, refusing.",
                                                      name, symbol_name);

                        const vx_varlink_symbol *found =
                                varlink_idl_find_symbol(interface, _VX_VARLINK_SYMBOL_TYPE_INVALID, field->named_type);
                        if (!found)
                                return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                                      "Varlink-IDL: Resolved symbol of named type of field '%s' in "
                                                      "symbol '%s' is not part of the interface, refusing.",
                                                      name, symbol_name);
                        if (!IN_SET(found->symbol_type, VX_VARLINK_ENUM_TYPE, VX_VARLINK_STRUCT_TYPE))
                                return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                                      "Varlink-IDL: Resolved symbol of named type of field '%s' in "
                                                      "symbol '%s' is not a type, refusing.",
                                                      name, symbol_name);
                } else if (int r = varlink_idl_symbol_consistent(interface, field->symbol, level); r < 0)
                        return r;
        } else {
                if (wants_target)
                        return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                              "Varlink-IDL: No target symbol for field '%s' in symbol '%s' defined for "
                                              "elemental field, refusing.",
                                              name, symbol_name);
                if (field->named_type)
                        return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                              "Varlink-IDL: Unresolved symbol in field '%s' in symbol '%s', refusing.",
                                              name, symbol_name);
        }

        if (field->named_type && field->field_type != VX_VARLINK_NAMED_TYPE)
                return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                      "Varlink-IDL: Named type set for field '%s' in symbol '%s' but not a named type "
                                      "field, refusing.",
                                      name, symbol_name);
        if (!field->named_type && field->field_type == VX_VARLINK_NAMED_TYPE)
                return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                      "Varlink-IDL: No named type set for field '%s' in symbol '%s' but field is a "
                                      "named type field, refusing.",
                                      name, symbol_name);
        return 0;
}

int varlink_idl_symbol_consistent(const vx_varlink_interface *interface, const vx_varlink_symbol *symbol, int level) {
        const char *symbol_name = symbol->name ?: "<anonymous>";

        if (symbol->symbol_type < 0 || symbol->symbol_type >= _VX_VARLINK_SYMBOL_TYPE_MAX)
                return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                      "Varlink-IDL: Symbol type for '%s' is not valid, refusing.", symbol_name);
        // Constant comment records end before the field array.
        if (is_comment_symbol_type(symbol->symbol_type))
                return 0;

        if (IN_SET(symbol->symbol_type, VX_VARLINK_ENUM_TYPE, VX_VARLINK_STRUCT_TYPE)) {
                bool empty = true;
                for (const vx_varlink_field *f = symbol->fields; f->field_type != _VX_VARLINK_FIELD_TYPE_END_MARKER;
                     f++)
                        if (f->field_type != _VX_VARLINK_FIELD_COMMENT)
                                empty = false;
                if (empty)
                        return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                              "Varlink-IDL: Symbol '%s' is empty, refusing.", symbol_name);
        }

        // A method may have an input and an output parameter of the same name.
        OwnedSet output_names, other_names;
        for (const vx_varlink_field *f = symbol->fields; f->field_type != _VX_VARLINK_FIELD_TYPE_END_MARKER; f++) {
                if (f->field_type == _VX_VARLINK_FIELD_COMMENT) {
                        if (!comment_is_valid(f->name))
                                return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                                      "Varlink-IDL: Comment in symbol '%s' not valid, refusing.",
                                                      symbol_name);
                        continue;
                }

                if (!varlink_idl_field_name_is_valid(f->name))
                        return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                              "Varlink-IDL: Field name '%s' in symbol '%s' not valid, refusing.",
                                              f->name ?: "n/a", symbol_name);

                OwnedSet &names = f->field_direction == VX_VARLINK_OUTPUT ? output_names : other_names;
                int r = set_ensure_put(inout(names), &string_hash_ops, f->name);
                if (r < 0)
                        return log_oom_internal(level, PROJECT_FILE, __LINE__, __func__);
                if (r == 0)
                        return log_full_errno(level, SYNTHETIC_ERRNO(ENOTUNIQ),
                                              "Varlink-IDL: Field '%s' defined twice in symbol '%s', refusing.",
                                              f->name, symbol_name);

                if ((r = varlink_idl_field_consistent(interface, symbol, f, level)) < 0)
                        return r;
        }
        return 0;
}

int varlink_idl_consistent(const vx_varlink_interface *interface, int level) {
        assert_se(interface);

        if (!varlink_idl_interface_name_is_valid(interface->name))
                return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                      "Varlink-IDL: Interface name '%s' is not valid, refusing.",
                                      interface->name ?: "n/a");

        OwnedSet names;
        for (const vx_varlink_symbol *const *s = interface->symbols; *s; s++) {
                if (is_comment_symbol_type((*s)->symbol_type)) {
                        if (!comment_is_valid((*s)->name))
                                return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                                      "Varlink-IDL: Comment in interface '%s' not valid, refusing.",
                                                      interface->name);
                        continue;
                }

                if (!varlink_idl_symbol_name_is_valid((*s)->name))
                        return log_full_errno(level, SYNTHETIC_ERRNO(EUCLEAN),
                                              "Varlink-IDL: Symbol name '%s' is not valid, refusing.",
                                              (*s)->name ?: "n/a");

                int r = set_ensure_put(inout(names), &string_hash_ops, (*s)->name);
                if (r < 0)
                        return log_oom_internal(level, PROJECT_FILE, __LINE__, __func__);
                if (r == 0)
                        return log_full_errno(level, SYNTHETIC_ERRNO(ENOTUNIQ),
                                              "Varlink-IDL: Symbol '%s' defined twice in interface, refusing.",
                                              (*s)->name);

                if ((r = varlink_idl_symbol_consistent(interface, *s, level)) < 0)
                        return r;
        }
        return 0;
}

int varlink_idl_validate_field_element_type(const vx_varlink_field *field, vx_json_variant *v,
                                            const char **ret_bad_field) {
        const char *name = field->name ?: "n/a";
        const char *want;
        bool ok;

        switch (field->field_type) {
        case VX_VARLINK_BOOL:
                ok = vx_json_variant_is_boolean(v);
                want = "a bool";
                break;
        case VX_VARLINK_INT:
                // Integers too large for a JSON number may travel as strings.
                ok = vx_json_variant_is_integer(v) || vx_json_variant_is_unsigned(v) || vx_json_variant_is_string(v);
                want = "an int";
                break;
        case VX_VARLINK_FLOAT:
                ok = vx_json_variant_is_number(v);
                want = "a float";
                break;
        case VX_VARLINK_STRING:
                ok = vx_json_variant_is_string(v);
                want = "a string";
                break;
        case VX_VARLINK_OBJECT:
                ok = vx_json_variant_is_object(v);
                want = "an object";
                break;
        case VX_VARLINK_STRUCT:
        case VX_VARLINK_ENUM:
        case VX_VARLINK_NAMED_TYPE: {
                // A consistent interface has every target linked.
                assert_se(field->symbol);
                int r = varlink_idl_validate_symbol(field->symbol, v, VX_VARLINK_REGULAR, ret_bad_field);
                return r < 0 ? r : 0;
        }
        default:
                assert_not_reached();
        }

        if (!ok) {
                if (ret_bad_field)
                        *ret_bad_field = field->name;
                return log_debug_errno(SYNTHETIC_ERRNO(EMEDIUMTYPE),
                                       "Varlink-IDL: Field '%s' should be %s, but it is not, refusing.", name, want);
        }
        return 0;
}

int varlink_idl_validate_field(const vx_varlink_field *field, vx_json_variant *v, const char **ret_bad_field) {
        const char *name = field->name ?: "n/a";
        vx_json_variant *member = vx_json_variant_by_key(v, field->name);

        if (!member || vx_json_variant_is_null(member)) {
                if (field->field_flags & VX_VARLINK_NULLABLE)
                        return 0;
                if (ret_bad_field)
                        *ret_bad_field = field->name;
                return log_debug_errno(SYNTHETIC_ERRNO(ENOANO),
                                       "Varlink-IDL: Mandatory field '%s' is null or missing on object, refusing.",
                                       name);
        }

        int r = 0;
        if (field->field_flags & VX_VARLINK_ARRAY) {
                if (!vx_json_variant_is_array(member))
                        r = log_debug_errno(SYNTHETIC_ERRNO(EMEDIUMTYPE),
                                            "Varlink-IDL: Field '%s' should be an array, but it is not, refusing.",
                                            name);
                for (size_t i = 0, n = vx_json_variant_elements(member); r >= 0 && i < n; i++)
                        r = varlink_idl_validate_field_element_type(field, vx_json_variant_by_index(member, i),
                                                                    ret_bad_field);
        } else if (field->field_flags & VX_VARLINK_MAP) {
                if (!vx_json_variant_is_object(member))
                        r = log_debug_errno(SYNTHETIC_ERRNO(EMEDIUMTYPE),
                                            "Varlink-IDL: Field '%s' should be an object, but it is not, refusing.",
                                            name);
                // Values sit at the odd indexes; the keys are any strings.
                for (size_t i = 1, n = vx_json_variant_elements(member); r >= 0 && i < n; i += 2)
                        r = varlink_idl_validate_field_element_type(field, vx_json_variant_by_index(member, i),
                                                                    ret_bad_field);
        } else
                r = varlink_idl_validate_field_element_type(field, member, ret_bad_field);

        // A failure deep inside is reported under this field's name.
        if (r < 0 && ret_bad_field)
                *ret_bad_field = field->name;
        return r;
}

int varlink_idl_validate_symbol(const vx_varlink_symbol *symbol, vx_json_variant *v, int64_t direction,
                                const char **ret_bad_field) {
        assert_se(symbol);
        assert_se(!is_comment_symbol_type(symbol->symbol_type));

        if (!v) {
                if (ret_bad_field)
                        *ret_bad_field = nullptr;
                return log_debug_errno(SYNTHETIC_ERRNO(EMEDIUMTYPE), "Varlink-IDL: Null object passed, refusing.");
        }

        if (symbol->symbol_type == VX_VARLINK_ENUM_TYPE) {
                if (!vx_json_variant_is_string(v)) {
                        if (ret_bad_field)
                                *ret_bad_field = symbol->name;
                        return log_debug_errno(SYNTHETIC_ERRNO(EMEDIUMTYPE),
                                               "Varlink-IDL: Passed non-string to enum field '%s', refusing.",
                                               symbol->name ?: "n/a");
                }

                const char *s = vx_json_variant_string(v);
                for (const vx_varlink_field *f = symbol->fields; f->field_type != _VX_VARLINK_FIELD_TYPE_END_MARKER;
                     f++)
                        if (f->field_type == VX_VARLINK_ENUM_VALUE && varlink_idl_name_equal(f->name, s))
                                return 1;

                if (ret_bad_field)
                        *ret_bad_field = s;
                return log_debug_errno(SYNTHETIC_ERRNO(EMEDIUMTYPE),
                                       "Varlink-IDL: Passed unrecognized string '%s' to enum field '%s', refusing.", s,
                                       symbol->name ?: "n/a");
        }

        if (!vx_json_variant_is_object(v)) {
                if (ret_bad_field)
                        *ret_bad_field = symbol->name;
                return log_debug_errno(SYNTHETIC_ERRNO(EMEDIUMTYPE),
                                       "Varlink-IDL: Passed non-object to field '%s', refusing.",
                                       symbol->name ?: "n/a");
        }

        for (const vx_varlink_field *f = symbol->fields; f->field_type != _VX_VARLINK_FIELD_TYPE_END_MARKER; f++) {
                if (f->field_type == _VX_VARLINK_FIELD_COMMENT || f->field_direction != direction)
                        continue;
                if (int r = varlink_idl_validate_field(f, v, ret_bad_field); r < 0)
                        return r;
        }

        // Keys are looked up among the fields of every direction.
        for (size_t i = 0, n = vx_json_variant_elements(v); i < n; i += 2) {
                const char *key = vx_json_variant_string(vx_json_variant_by_index(v, i));
                if (varlink_idl_find_field(symbol, key))
                        continue;
                if (ret_bad_field)
                        *ret_bad_field = key;
                return log_debug_errno(SYNTHETIC_ERRNO(EBUSY),
                                       "Varlink-IDL: Field '%s' not defined for object, refusing.", key ?: "n/a");
        }
        return 1;
}

int varlink_idl_validate_method_call(const vx_varlink_symbol *method, vx_json_variant *parameters,
                                     vx_varlink_method_flags flags, const char **ret_bad_field) {
        if (!method)
                return 0;

        if (method->symbol_type != VX_VARLINK_METHOD ||
            ((method->symbol_flags & VX_VARLINK_REQUIRES_MORE) && !(flags & VX_VARLINK_METHOD_MORE))) {
                if (ret_bad_field)
                        *ret_bad_field = nullptr;
                return method->symbol_type != VX_VARLINK_METHOD ? -EBADMSG : -EBADE;
        }
        return varlink_idl_validate_symbol(method, parameters, VX_VARLINK_INPUT, ret_bad_field);
}

int varlink_idl_validate_method_reply(const vx_varlink_symbol *method, vx_json_variant *parameters,
                                      vx_varlink_reply_flags flags, const char **ret_bad_field) {
        (void) flags;

        if (!method)
                return 0;
        if (method->symbol_type != VX_VARLINK_METHOD) {
                if (ret_bad_field)
                        *ret_bad_field = nullptr;
                return -EBADMSG;
        }
        return varlink_idl_validate_symbol(method, parameters, VX_VARLINK_OUTPUT, ret_bad_field);
}

int varlink_idl_validate_error(const vx_varlink_symbol *error, vx_json_variant *parameters,
                               const char **ret_bad_field) {
        if (!error)
                return 0;
        if (error->symbol_type != VX_VARLINK_ERROR) {
                if (ret_bad_field)
                        *ret_bad_field = nullptr;
                return -EBADMSG;
        }
        return varlink_idl_validate_symbol(error, parameters, VX_VARLINK_REGULAR, ret_bad_field);
}

// The parsers of the credentials a unit hands its processes: given inline, or imported from the
// service manager's own credentials.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "creds-util.h"
#include "escape.h"
#include "exec-context.h"
#include "exec-credential.h"
#include "exec-serialize-context.h"
#include "extract-word.h"
#include "hashmap.h"
#include "hexdecoct.h"
#include "load-fragment.h"
#include "log.h"
#include "memory-util.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"
#include "unit-printf.h"
#include "unit.h"

namespace {

// The longest credential ID or glob after expansion.
constexpr size_t CREDENTIAL_ID_MAX = 255;

// Expands one field of a credential setting: 1 with the result, 0 when the failure was logged, -ENOMEM.
int expand_credential_field(const Unit *u, const char *unit, const char *filename, unsigned line, const char *text,
                            size_t max, char **ret) {
        // max limits the expanded text, so a field that is short as written can still fail once
        // its specifiers grow it past the limit.
        int r = unit_full_printf_full(u, text, max, ret);
        if (r == -ENOMEM)
                return log_oom();
        // A field that cannot be expanded costs the line, not the load: the 0 travels back through
        // the parser as success, which is why callers return r as it stands whenever it is not
        // above 0.
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to resolve unit specifiers in \"%s\", ignoring: %m", text);
                return 0;
        }
        return 1;
}

// Splits "FIRST:REST" at the first colon: 1 with the first field and p left on the rest (NULL without a
// colon), 0 when there is no first field, -ENOMEM, or another error of the split.
int split_first_field(const char **p, char **ret) {
        // The flag keeps an empty field as a word of its own, so ":data" gives "" and is turned
        // down below instead of passing "data" off as the name. Colons after the first stay in the
        // rest: "id:a:b" gives "id" and leaves "a:b".
        int r = extract_first_word(p, ret, ":", EXTRACT_EMPTY_FIELDS);
        if (r < 0)
                return r;
        // An empty first field and an empty input both come out as 0. In the first case *ret is
        // set all the same, so the caller has to own it before looking at the result.
        return r > 0 && !isempty(*ret);
}

} // namespace

// Takes ID:DATA. With ltype 1 the data is Base64 of an encrypted credential, otherwise text with C
// escapes. Specifiers are expanded in the name but not in the data, where a "%" stays as it is.
// The name is settled before the data is decoded, so a refusal up to that point has no decoded
// secret to wipe.
DECLARE_CONFIG_PARSER(config_parse_set_credential) {
        (void) section, (void) section_line;
        auto c = static_cast<ExecContext *>(data);
        const Unit *u = static_cast<const Unit *>(userdata);
        assert(c);
        assert(u);
        assert(filename);
        assert(lvalue);
        assert(rvalue);

        // Drops what earlier lines set, plain and encrypted alike, since both share this table.
        // hashmap_free() returns NULL, which leaves the field ready for later lines.
        if (isempty(rvalue)) {
                c->set_credentials = hashmap_free(c->set_credentials);
                return 0;
        }

        const char *p = rvalue;
        OwnedStr word;
        int r = split_first_field(&p, word.put());
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                // The value holds the data: name the key instead.
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to extract credential name, ignoring: %s",
                           lvalue);
                return 0;
        }
        // Without data the value holds nothing secret.
        if (r == 0 || isempty(p)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid syntax, ignoring: %s", rvalue);
                return 0;
        }

        OwnedStr id;
        if (r = expand_credential_field(u, unit, filename, line, word.get(), CREDENTIAL_ID_MAX, id.put()); r <= 0)
                return r;
        // The check has to follow the expansion, because a specifier can bring in characters that
        // a name may not hold.
        if (!credential_name_valid(id.get())) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Credential name \"%s\" not valid, ignoring.",
                           id.get());
                return 0;
        }

        bool encrypted = ltype == 1;
        void *d = nullptr;
        size_t size;
        if (encrypted) {
                // SIZE_MAX makes the decoder take the length from the terminating NUL; secure
                // makes it wipe its buffer when it fails.
                r = unbase64mem_full(p, SIZE_MAX, /* secure= */ true, &d, &size);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Encrypted credential data not valid Base64 data, ignoring: %m");
                        return 0;
                }
        } else {
                char *s = nullptr;
                // NUL bytes are let through, so the length has to come from the return value:
                // a\x00b decodes to 3 bytes, of which strlen() would count 1.
                ssize_t l = cunescape_length_with_prefix(p, strlen(p), nullptr, CUNESCAPE_ALLOW_NUL, &s);
                if (l == -ENOMEM)
                        return log_oom();
                if (l < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, static_cast<int>(l),
                                   "Can't unescape \"%s\", ignoring: %m", id.get());
                        return 0;
                }
                d = s;
                size = static_cast<size_t>(l);
        }

        // A larger value could not be handed to the unit's processes: the unit would never start.
        if (size_t max = exec_context_set_credential_max_size(id.get()); size > max) {
                // The table has not taken the buffer yet, so it is wiped and freed here. A size
                // equal to max does not come this way.
                erase_and_free(d);
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "%s= value of credential \"%s\" holds %zu bytes, more than the %zu a unit's processes can "
                           "be given, ignoring.",
                           lvalue, id.get(), size, max);
                return 0;
        }

        // The table takes the buffer, and wipes it when it fails.
        r = exec_context_put_set_credential(c, id.get(), d, size, encrypted);
        // The buffer is no longer this function's to free, on failure either. Unlike a bad value,
        // which is logged and skipped, this error is returned and reaches the caller.
        if (r < 0) {
                log_error_errno(r, "Failed to store set credential '%s': %m", id.get());
                return r;
        }
        return 0;
}

// Takes ID[:SOURCE], where the source is an absolute path or a credential name. The checks here
// look at the form of the source, not at whether it exists.
DECLARE_CONFIG_PARSER(config_parse_load_credential) {
        (void) section, (void) section_line, (void) lvalue;
        auto c = static_cast<ExecContext *>(data);
        const Unit *u = static_cast<const Unit *>(userdata);
        assert(c);
        assert(u);
        assert(filename);
        assert(lvalue);
        assert(rvalue);

        // Plain and encrypted entries share this table too, so an empty value of either kind drops
        // both.
        if (isempty(rvalue)) {
                c->load_credentials = hashmap_free(c->load_credentials);
                return 0;
        }

        const char *p = rvalue;
        OwnedStr word;
        int r = split_first_field(&p, word.put());
        if (r == -ENOMEM)
                return log_oom();
        // A missing name and a failed split end alike. The line can be quoted in full, because it
        // carries a name and a source and not the secret itself.
        if (r <= 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", rvalue);
                return 0;
        }

        OwnedStr id;
        if (r = expand_credential_field(u, unit, filename, line, word.get(), CREDENTIAL_ID_MAX, id.put()); r <= 0)
                return r;
        if (!credential_name_valid(id.get())) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Credential name \"%s\" not valid, ignoring.",
                           id.get());
                return 0;
        }

        // Without a source the credential of the same name is looked up when the unit runs.
        OwnedStr source;
        // Covers both "id", where p is NULL, and "id:", where p is empty. The copy is checked
        // after the branches, where an unset source can only mean that strdup() ran out of memory.
        if (isempty(p))
                source.reset(strdup(id.get()));
        else {
                if (r = expand_credential_field(u, unit, filename, line, p, AS_PATH, source.put()); r <= 0)
                        return r;
                // The first character picks the rule: "/run/../x" is refused as a path that is not
                // normalized, while "x" has to pass as a credential name. Expansion comes first,
                // so a specifier may supply the leading slash.
                if (source.get()[0] == '/' ? !path_is_normalized(source.get()) : !credential_name_valid(source.get())) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0,
                                   "Credential source \"%s\" not valid, ignoring.", source.get());
                        return 0;
                }
        }
        if (!source)
                return log_oom();

        r = exec_context_put_load_credential(c, id.get(), source.get(), /* encrypted= */ ltype == 1);
        if (r < 0) {
                log_error_errno(r, "Failed to store load credential '%s': %m", rvalue);
                return r;
        }
        return 0;
}

// Takes GLOB[:NAME]: "db.*:web" gives the glob "db.*" and the new name "web", while "db.*" and
// "db.*:" both leave the new name NULL.
DECLARE_CONFIG_PARSER(config_parse_import_credential) {
        (void) section, (void) section_line, (void) ltype, (void) lvalue;
        auto c = static_cast<ExecContext *>(data);
        const Unit *u = static_cast<const Unit *>(userdata);
        assert(c);
        assert(u);
        assert(filename);
        assert(lvalue);
        assert(rvalue);

        if (isempty(rvalue)) {
                c->import_credentials = ordered_set_free(c->import_credentials);
                return 0;
        }

        const char *p = rvalue;
        OwnedStr word;
        int r = split_first_field(&p, word.put());
        if (r == -ENOMEM)
                return log_oom();
        if (r <= 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", rvalue);
                return 0;
        }

        OwnedStr glob;
        if (r = expand_credential_field(u, unit, filename, line, word.get(), CREDENTIAL_ID_MAX, glob.put()); r <= 0)
                return r;
        if (!credential_glob_valid(glob.get())) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Credential name or glob \"%s\" not valid, ignoring.",
                           glob.get());
                return 0;
        }

        // The new name is taken as written.
        const char *rename = isempty(p) ? nullptr : p;
        // NULL stands for no renaming and skips the check. Specifiers are not expanded in this
        // part, so the check sees a "%" as a plain character.
        if (rename && !credential_name_valid(rename)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Credential name \"%s\" not valid, ignoring.", rename);
                return 0;
        }

        // The set is not touched until both parts have passed, so a refused line leaves the
        // earlier imports as they were.
        r = exec_context_put_import_credential(c, glob.get(), rename);
        if (r < 0) {
                log_error_errno(r, "Failed to store import credential '%s': %m", rvalue);
                return r;
        }
        return 0;
}

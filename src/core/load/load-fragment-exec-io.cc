// The parsers of the execution context's standard streams, its standard-input data and its environment
// lists.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "architecture.h"
#include "conf-parser.h"
#include "env-util.h"
#include "escape.h"
#include "exec-context.h"
#include "extract-word.h"
#include "fd-util.h"
#include "hexdecoct.h"
#include "in-addr-prefix-util.h"
#include "load-fragment.h"
#include "load-internal.h"
#include "log.h"
#include "memory-util.h"
#include "percent-expand.h"
#include "string-util.h"
#include "strv.h"
#include "unit-printf.h"
#include "unit.h"

namespace {

// What StandardInputText= and StandardInputData= may add up to.
constexpr size_t STDIN_DATA_MAX = 64U * 1024U * 1024U;
// The longest descriptor name.
constexpr size_t FDNAME_MAX = 255;

// What names a file's Environment= lines, for the index that keeps each line at the cost of its words.
constexpr char environ_lines = 0;

// The stream a StandardOutput= or StandardError= line sets.
int output_stream(const char *lvalue) {
        // The result also serves as the index into stdio_fdname and stdio_file, so it has to stay
        // 1 or 2.
        if (streq(lvalue, "StandardOutput"))
                return STDOUT_FILENO;
        assert(streq(lvalue, "StandardError"));
        return STDERR_FILENO;
}

// The descriptor name of an "fd:" form, expanded: 1 with the name (NULL for the default one), 0 when
// ignored (logged), -ENOMEM.
int parse_fdname(const Unit *u, const char *unit, const char *filename, unsigned line, const char *text, bool output,
                 char **ret) {
        OwnedStr k;
        // The two sides differ in who reports a failed expansion: output logs its own message
        // here, input leaves that to expand_or_warn(). The limit is the same.
        if (output) {
                if (int r = unit_full_printf_full(u, text, FDNAME_MAX, k.put()); r < 0) {
                        if (r == -ENOMEM)
                                return log_oom();
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to resolve unit specifiers in %s: %m",
                                   text);
                        return 0;
                }
        } else if (int r = expand_or_warn(u, unit, filename, line, text, FDNAME_MAX, true, k.put()); r <= 0)
                return r;
        // "fd:" with nothing behind it, or with specifiers that expand to nothing, succeeds with
        // NULL. The caller stores that NULL, which clears a name set by an earlier line.
        if (isempty(k.get())) {
                *ret = nullptr;
                return 1;
        }
        if (!fdname_is_valid(k.get())) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid file descriptor name, ignoring: %s", k.get());
                return 0;
        }
        *ret = k.release();
        return 1;
}

// The path of a "file:" form, expanded and absolute: 1 with it, 0 when ignored (logged), -ENOMEM. The
// path check logs at error level, although the value is only ignored.
int parse_stream_path(const Unit *u, const char *unit, const char *filename, unsigned line, const char *lvalue,
                      const char *text, bool quote, char **ret) {
        OwnedStr k;
        if (int r = expand_or_warn(u, unit, filename, line, text, AS_PATH, quote, k.put()); r <= 0)
                return r;
        // Works on k in place, so the path handed out is the simplified one. A relative path is
        // refused, and the 0 makes the caller leave the stream as it was.
        if (path_simplify_and_warn(k.get(), PATH_CHECK_ABSOLUTE | PATH_CHECK_FATAL, unit, filename, line, lvalue) < 0)
                return 0;
        *ret = k.release();
        return 1;
}

// Appends n bytes, and with newline a "\n", to the input data.
int append_stdin_data(ExecContext *c, const void *p, size_t n, bool newline) {
        // Callers run stdin_data_fits() first, which keeps this sum from overflowing. With 5 bytes
        // stored, "hi" and a newline make 5 + 2 + 1 = 8: the text lands at offsets 5 and 6, the
        // newline at 7.
        size_t total = c->stdin_data_size + n + newline;
        // realloc() with size 0 may return NULL, which would be taken for a lack of memory below.
        if (total == 0)
                return 0;
        // The result goes to a local first: when realloc() fails, the old buffer stays valid and c
        // still holds it with the matching size.
        auto q = static_cast<uint8_t *>(realloc(c->stdin_data, total));
        if (!q)
                return log_oom();
        // n can be 0, as when a Base64 value decodes to no bytes; the helper then does not touch
        // p.
        memcpy_safe(q + c->stdin_data_size, p, n);
        if (newline)
                q[total - 1] = '\n';
        c->stdin_data = q;
        c->stdin_data_size = total;
        return 0;
}

// Whether the input data can take n more bytes; logs when it cannot. shown is the size the message gives.
bool stdin_data_fits(const ExecContext *c, size_t n, size_t shown, const char *unit, const char *filename,
                     unsigned line) {
        // The first test keeps STDIN_DATA_MAX - n from wrapping around in the second. With 60 MiB
        // stored, 4 MiB more still fit, since 60 <= 64 - 4; one byte beyond that is refused.
        if (n <= STDIN_DATA_MAX && c->stdin_data_size <= STDIN_DATA_MAX - n)
                return true;
        log_syntax(unit, LOG_WARNING, filename, line, 0,
                   "Standard input data too large (%zu), maximum of %zu permitted, ignoring.", shown, STDIN_DATA_MAX);
        return false;
}

// Pointer and size have to be reset together: append_stdin_data() writes at offset
// stdin_data_size, so a stale size would leave unset bytes at the front of the new buffer.
void free_stdin_data(ExecContext *c) {
        free_and_clear(c->stdin_data);
        c->stdin_data_size = 0;
}

// Takes the string over from v. v may hold NULL, as for the default descriptor name, and the field
// then becomes NULL. Callers check the new value first, because the old one is gone after this.
void replace_field(char *&field, OwnedStr &v) {
        free(field);
        field = v.release();
}

// Expands an Environment= word up to max bytes: with the unit's specifiers, or, for the manager's own
// settings, with the system's, the user's of scope and the temporary directories.
int expand_environ_word(const Unit *u, RuntimeScope scope, const char *word, size_t max, char **ret) {
        if (u)
                return unit_full_printf_full(u, word, max, ret);
        // The table is built on each call because scope goes into it; the empty last entry marks
        // its end.
        const Specifier table[] = {
                COMMON_SYSTEM_SPECIFIERS,
                COMMON_TMP_SPECIFIERS,
                COMMON_CREDS_SPECIFIERS(scope),
                {'h', specifier_user_home, nullptr},
                {'s', specifier_user_shell, nullptr},
                {},
        };
        return specifier_printf(word, max, table, nullptr, nullptr, ret);
}

// PassEnvironment= and UnsetEnvironment=: the words that pass valid, added to *l unless already on it.
int parse_environ_names(const Unit *u, const char *unit, const char *filename, unsigned line, const char *lvalue,
                        const char *rvalue, char ***l, bool unset) {
        if (isempty(rvalue)) {
                *l = strv_free(*l);
                return 0;
        }
        // Words are gathered here and merged in one step at the end, so running out of memory
        // halfway through the line leaves *l as it was.
        OwnedStrv names;
        size_t n = 0;
        for (const char *p = rvalue;;) {
                OwnedStr word, k;
                // UnsetEnvironment= may carry whole assignments, whose values can need C escapes,
                // so those are decoded for it alone. The NULL separators mean splitting at
                // whitespace.
                int r = extract_first_word(&p, word.put(), nullptr,
                                           unset ? EXTRACT_UNQUOTE | EXTRACT_C_ESCAPES : EXTRACT_UNQUOTE);
                if (r == -ENOMEM)
                        return log_oom();
                // Leaves the loop instead of returning, so the words read before the bad part are
                // still merged below.
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Trailing garbage in %s, ignoring: %s", lvalue,
                                   rvalue);
                        break;
                }
                if (r == 0)
                        break;
                // Without a unit the word is used as read. With one, a failed expansion drops this
                // word and the loop goes on with the next.
                if (u) {
                        if (r = unit_full_printf_full(u, word.get(), sc_arg_max(), k.put()); r < 0) {
                                if (r == -ENOMEM)
                                        return log_oom();
                                log_syntax(unit, LOG_WARNING, filename, line, r,
                                           unset ? "Failed to resolve unit specifiers in %s, ignoring: %m"
                                                 : "Failed to resolve specifiers in %s, ignoring: %m",
                                           word.get());
                                continue;
                        }
                } else
                        k = std::move(word);
                // Unsetting accepts "FOO" as well as "FOO=bar", passing accepts "FOO" alone.
                if (unset ? !env_name_is_valid(k.get()) && !env_assignment_is_valid(k.get())
                          : !env_name_is_valid(k.get())) {
                        if (unset)
                                log_syntax(unit, LOG_WARNING, filename, line, 0,
                                           "Invalid environment name or assignment %s, ignoring: %s", lvalue, k.get());
                        else
                                log_syntax(unit, LOG_WARNING, filename, line, 0,
                                           "Invalid environment name for %s, ignoring: %s", lvalue, k.get());
                        continue;
                }
                // n carries the length of the list from word to word, which spares counting it
                // again for each append. The string is given up to the call, even if it fails.
                if (strv_consume_with_size(inout(names), &n, k.release()) < 0)
                        return log_oom();
        }
        // With A already on the list, a line "A B" adds just B.
        if (strv_extend_strv_consume(l, names.release(), /* filter_duplicates= */ true) < 0)
                return log_oom();
        return 0;
}

} // namespace

// The prefixes include their colon, so a bare "fd" goes on to the lookup of plain kinds. Checks
// come before stores, so a refused line changes no field. A plain kind sets std_input alone and
// leaves a name or path stored earlier in place.
DECLARE_CONFIG_PARSER(config_parse_exec_input) {
        (void) section, (void) section_line, (void) ltype;
        auto c = static_cast<ExecContext *>(data);
        const Unit *u = parser_unit(userdata);

        if (const char *n = startswith(rvalue, "fd:")) {
                OwnedStr name;
                if (int r = parse_fdname(u, unit, filename, line, n, false, name.put()); r <= 0)
                        return r;
                replace_field(c->stdio_fdname[STDIN_FILENO], name);
                c->std_input = EXEC_INPUT_NAMED_FD;
                return 0;
        }
        if (const char *n = startswith(rvalue, "file:")) {
                OwnedStr path;
                if (int r = parse_stream_path(u, unit, filename, line, lvalue, n, true, path.put()); r <= 0)
                        return r;
                replace_field(c->stdio_file[STDIN_FILENO], path);
                c->std_input = EXEC_INPUT_FILE;
                return 0;
        }
        // An unknown word gives a negative value, which doubles as the error number for the log
        // and must not reach std_input.
        ExecInput i = exec_input_from_string(rvalue);
        if (i < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, i, "Failed to parse input specifier, ignoring: %s",
                           rvalue);
                return 0;
        }
        c->std_input = i;
        return 0;
}

// One body serves both output streams: fd picks the slot in the name and path arrays, and kind
// refers to the matching field, so the code below need not ask again which key it was given.
DECLARE_CONFIG_PARSER(config_parse_exec_output) {
        (void) section, (void) section_line, (void) ltype;
        auto c = static_cast<ExecContext *>(data);
        const Unit *u = parser_unit(userdata);
        const int fd = output_stream(lvalue);
        ExecOutput &kind = fd == STDOUT_FILENO ? c->std_output : c->std_error;

        if (const char *n = startswith(rvalue, "fd:")) {
                OwnedStr name;
                if (int r = parse_fdname(u, unit, filename, line, n, true, name.put()); r <= 0)
                        return r;
                replace_field(c->stdio_fdname[fd], name);
                kind = EXEC_OUTPUT_NAMED_FD;
                return 0;
        }

        // No prefix is the start of another, so the order of the entries does not matter. The
        // three forms share one path slot per stream, and a later line replaces both path and
        // kind.
        static constexpr struct {
                const char *prefix;
                ExecOutput kind;
        } file_forms[] = {
                {"file:", EXEC_OUTPUT_FILE},
                {"append:", EXEC_OUTPUT_FILE_APPEND},
                {"truncate:", EXEC_OUTPUT_FILE_TRUNCATE},
        };
        for (const auto &form : file_forms)
                if (const char *n = startswith(rvalue, form.prefix)) {
                        OwnedStr path;
                        if (int r = parse_stream_path(u, unit, filename, line, lvalue, n, false, path.put()); r <= 0)
                                return r;
                        replace_field(c->stdio_file[fd], path);
                        kind = form.kind;
                        return 0;
                }

        ExecOutput o;
        // The two old names are mapped to their journal counterparts, then take the same way
        // through the cleanup below as a current name.
        if (streq(rvalue, "syslog") || streq(rvalue, "syslog+console")) {
                o = streq(rvalue, "syslog") ? EXEC_OUTPUT_JOURNAL : EXEC_OUTPUT_JOURNAL_AND_CONSOLE;
                log_syntax(unit, LOG_NOTICE, filename, line, 0,
                           "Standard output type %s is obsolete, automatically updating to %s. Please update your unit "
                           "file, and consider removing the setting altogether.",
                           rvalue, exec_output_to_string(o));
        } else if (o = exec_output_from_string(rvalue); o < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, o, "Failed to parse output specifier, ignoring: %s",
                           rvalue);
                return 0;
        }
        // A bare "fd" takes the default name and keeps a path; any other kind drops the path.
        if (o == EXEC_OUTPUT_NAMED_FD)
                free_and_clear(c->stdio_fdname[fd]);
        else
                free_and_clear(c->stdio_file[fd]);
        // Only plain kinds get here, since the prefixed forms return earlier. A bare "fd" ends
        // with a NULL name, the same state that "fd:" gives.
        kind = o;
        return 0;
}

// Adds one line of text: "a" and then "b" give "a\nb\n", 4 bytes. Escapes are decoded before
// specifiers are expanded, so a "%" written as \x25 is seen by the expansion too.
DECLARE_CONFIG_PARSER(config_parse_exec_input_text) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype;
        auto c = static_cast<ExecContext *>(data);
        const Unit *u = parser_unit(userdata);
        // The buffer is shared with StandardInputData=, so an empty value of either setting drops
        // what both have gathered.
        if (isempty(rvalue)) {
                free_stdin_data(c);
                return 0;
        }
        OwnedStr unescaped, k;
        // The flags leave out CUNESCAPE_ALLOW_NUL: an escape that yields a NUL byte is refused, so
        // the strlen() below measures the whole text.
        if (ssize_t l =
                    cunescape_length_with_prefix(rvalue, strlen(rvalue), nullptr, CUnescapeFlags(0), unescaped.put());
            l < 0) {
                if (l == -ENOMEM)
                        return log_oom();
                log_syntax(unit, LOG_WARNING, filename, line, static_cast<int>(l),
                           "Failed to decode C escaped text '%s', ignoring: %m", rvalue);
                return 0;
        }
        if (int r = expand_or_warn(u, unit, filename, line, unescaped.get(), STDIN_DATA_MAX, true, k.put()); r <= 0)
                return r;
        size_t n = strlen(k.get());
        // The size the message gives leaves out the newline that would follow the text.
        if (!stdin_data_fits(c, n + 1, c->stdin_data_size + n, unit, filename, line))
                return 0;
        // The newline asked for here is the 1 in the n + 1 checked above. The two have to stay in
        // step, or the total could pass the limit.
        return append_stdin_data(c, k.get(), n, true);
}

// Decoded bytes go in as they are, without expansion or a newline, so a line can continue the one
// before: "YQ==" and then "Yg==" give "ab". NUL bytes are kept, because the size is stored next to
// the pointer.
DECLARE_CONFIG_PARSER(config_parse_exec_input_data) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        auto c = static_cast<ExecContext *>(data);
        if (isempty(rvalue)) {
                free_stdin_data(c);
                return 0;
        }
        Owned<void, free> p;
        size_t n;
        if (int r = unbase64mem_full(rvalue, SIZE_MAX, false, p.put(), &n); r < 0) {
                if (r == -ENOMEM)
                        return log_oom();
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to decode base64 data, ignoring: %s", rvalue);
                return 0;
        }
        if (!stdin_data_fits(c, n, c->stdin_data_size + n, unit, filename, line))
                return 0;
        return append_stdin_data(c, p.get(), n, false);
}

// Takes the whole value as one entry. Repeated paths are not filtered out, unlike in the lists of
// names to pass or unset.
DECLARE_CONFIG_PARSER(config_parse_unit_env_file) {
        (void) section, (void) section_line, (void) ltype;
        auto l = static_cast<char ***>(data);
        const Unit *u = parser_unit(userdata);
        if (isempty(rvalue)) {
                *l = strv_free(*l);
                return 0;
        }
        OwnedStr k;
        if (int r = expand_or_warn(u, unit, filename, line, rvalue, AS_PATH, true, k.put()); r <= 0)
                return r;
        // One path, blanks and all; a leading "-" tolerates its absence and stays in the entry.
        char *path = k.get()[0] == '-' ? k.get() + 1 : k.get();
        // path points into k, so simplifying in place keeps a leading "-": "-/etc//env" becomes
        // "-/etc/env". The "-" has to be skipped for the check, since with it the path would count
        // as relative.
        if (path_simplify_and_warn(path, PATH_CHECK_ABSOLUTE, unit, filename, line, lvalue) < 0)
                return 0;
        if (strv_consume(l, k.release()) < 0)
                return log_oom();
        return 0;
}

// ltype carries the RuntimeScope, which matters just when userdata is NULL. Words are applied to
// the list one by one, so a syntax error later in the line does not undo the assignments before
// it.
DECLARE_CONFIG_PARSER(config_parse_environ) {
        (void) section, (void) section_line, (void) lvalue;
        auto env = static_cast<char ***>(data);
        const Unit *u = static_cast<const Unit *>(userdata);
        if (isempty(rvalue)) {
                *env = strv_free(*env);
                // The index kept over the run describes the list just freed, so it has to be
                // dropped along with it.
                strv_env_replace_run_reset();
                return 0;
        }
        // One reading of the limit serves every word of the line.
        size_t max = sc_arg_max();
        for (const char *p = rvalue;;) {
                OwnedStr word, k;
                // Splitting comes before expansion, so a specifier that yields blanks does not
                // break its word in two. Blanks written in the file need quotes to stay in one
                // word.
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_C_ESCAPES);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;
                if (r = expand_environ_word(u, static_cast<RuntimeScope>(ltype), word.get(), max, k.put()); r < 0) {
                        if (r == -ENOMEM)
                                return log_oom();
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to resolve specifiers in %s, ignoring: %m", word.get());
                        continue;
                }
                if (!env_assignment_is_valid(k.get())) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid environment assignment, ignoring: %s",
                                   k.get());
                        continue;
                }
                // A later assignment replaces an earlier one of the same name: "A=1 B=2 A=3"
                // leaves A=3 and B=2. It is the address of environ_lines, not its value, that
                // names the index. The string is given up before the call, so it is not freed here
                // on failure.
                if (r = strv_env_replace_consume_in_run(env, k.release(), &environ_lines, config_parse_run()); r < 0)
                        return log_error_errno(r, "Failed to update environment: %m");
        }
}

// userdata may be NULL, in which case the names are taken without expansion. The false at the end
// limits the words to bare names.
DECLARE_CONFIG_PARSER(config_parse_pass_environ) {
        (void) section, (void) section_line, (void) ltype;
        return parse_environ_names(static_cast<const Unit *>(userdata), unit, filename, line, lvalue, rvalue,
                                   static_cast<char ***>(data), false);
}

// The true at the end admits assignments and C escapes. The unit comes through parser_unit() here,
// not through a plain cast as for PassEnvironment=.
DECLARE_CONFIG_PARSER(config_parse_unset_environ) {
        (void) section, (void) section_line, (void) ltype;
        return parse_environ_names(parser_unit(userdata), unit, filename, line, lvalue, rvalue,
                                   static_cast<char ***>(data), true);
}

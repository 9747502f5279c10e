// A transient unit's environment and credentials, set over the bus.
#include <errno.h>
#include <string.h>

#include "bus-message-util.h"
#include "creds-util.h"
#include "env-util.h"
#include "escape.h"
#include "exec-credential.h"
#include "exec-serialize-context.h"
#include "hexdecoct.h"
#include "memory-util.h"

#include "exec-bus-set-internal.h"

namespace exec_bus_set {

namespace {

// "NAME=" lines of the entries of l, each of few enough that the line stays far below what the unit-file
// reader takes (1 MiB): a list of a hundred thousand entries must read back after a reload. NULL when out
// of memory.
char *setting_lines(const char *name, char **l, UnitWriteFlags escape) {
        // The limit is on the estimated size after escaping, not on the number of entries. An
        // empty l would return null without any failure, so callers must deal with the empty list
        // first, as set_env_list() does.
        constexpr size_t kLineMax = 128 * 1024;
        OwnedStr text;
        for (size_t i = 0; l[i];) {
                // Escaping makes at most four bytes of one.
                size_t j = i, size = 0;
                // Entries are taken while the estimate fits. With entries of 10000 bytes each
                // counts 40003, so three make 120009 and a fourth would pass 131072: the line gets
                // three. The j == i case always takes the first entry, however long, or the outer
                // loop would never move on.
                while (l[j] && (j == i || size + 4 * strlen(l[j]) + 3 <= kLineMax))
                        size += 4 * strlen(l[j++]) + 3;
                // The list is cut short in place instead of being copied. The saved pointer has to
                // go back before any return, or the owner of l would no longer see the entries
                // behind the cut and they would leak.
                char *rest = l[j];
                l[j] = nullptr; // the entries of this line alone
                OwnedStr joined{unit_concat_strv(l + i, escape)};
                l[j] = rest;
                // The newline goes between lines and not after the last one, so the text can be
                // written as a single setting.
                if (!joined || !strextend(inout(text), text ? "\n" : "", name, "=", joined.get()))
                        return nullptr;
                i = j;
        }
        return text.release();
}

// Entries of one Environment=, UnsetEnvironment= or PassEnvironment= property: more than a process's
// environment can hold (execve() takes a quarter of the stack limit, 2 MiB by default), refused before they
// are read on, so that one call cannot keep the manager busy for long.
constexpr size_t ENV_SETTING_ENTRIES_MAX = 256 * 1024;

// Environment=, UnsetEnvironment= and PassEnvironment=: new entries merged in, or an empty array clears.
template <auto Member, bool (*Valid)(char **), const char *Error, bool Assignments, UnitWriteFlags Escape>
int set_env_list(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        // Shared by the three list properties. Member names the field, Valid checks the whole
        // list, Error is the message for a bad one, Assignments selects replacing by variable
        // name, and Escape says how entries are quoted in the file.
        ExecContext *c = unit_get_exec_context(u);
        OwnedStrv l;
        char what[64];
        (void) snprintf(what, sizeof what, "%s= entries", name);
        if (int r = bus_message_read_strv_bounded(message, what, ENV_SETTING_ENTRIES_MAX, SIZE_MAX, error, l.put());
            r < 0)
                return r;
        // The list is judged as a whole before the applying test, so one bad entry refuses the
        // property and no part of it is stored.
        if (!Valid(l.get()))
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, Error);
        if (!unit_write_flags_is_applying(flags))
                return 1;
        char **&field = c->*Member;
        // The index of names kept for the current call is reset along with the list, so that a
        // later Environment= of the same call does not work from names of a list that has been
        // freed.
        if (strv_isempty(l.get())) {
                field = strv_free(field);
                strv_env_replace_run_reset();
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        // Within one call each assignment goes in through an index of the list's names: many Environment=
        // properties then cost linear time, not a merge of the whole list each.
        static constexpr char run_tag = 0;
        if constexpr (Assignments) {
                // A run number of 0 means there is no such call in progress, and the plain merge
                // below is used. The address of run_tag serves as the key: being static in a
                // template, it differs for each instantiation, and its value is not used.
                if (uint64_t run = bus_unit_set_properties_run(); run != 0)
                        for (const char *x : strv_range(l.get())) {
                                // The replace call takes over the copy, which is why it is not
                                // freed here, not even when the call fails.
                                char *copy = strdup(x);
                                if (!copy)
                                        return -ENOMEM;
                                if (int r = strv_env_replace_consume_in_run(&field, copy, &run_tag, run); r < 0)
                                        return r;
                        }
                else {
                        // The merge builds a new list, and the old one is freed only once that has
                        // worked. Running out of memory therefore leaves the field as it was.
                        char **merged = strv_env_merge(field, l.get());
                        if (!merged)
                                return -ENOMEM;
                        strv_free(field);
                        field = merged;
                }
        } else if (int r = strv_extend_strv(&field, l.get(), true); r < 0)
                return r;
        // Only the entries of this call are written, not the merged field. What earlier calls
        // added has its own lines.
        OwnedStr lines{setting_lines(name, l.get(), Escape)};
        if (!lines)
                return -ENOMEM;
        // The entries were already escaped by setting_lines(), so the write gets the plain flags;
        // adding the escape flags here would escape them twice.
        bus_setter_write_settingf(u, flags, name, "%s", lines.get());
        return 1;
}

// These are named arrays because set_env_list() takes its message as a template argument, and a
// string literal can't be one.
constexpr char kBadEnvironment[] = "Invalid environment block.",
               kBadUnsetEnvironment[] = "Invalid UnsetEnvironment= list.",
               kBadPassEnvironment[] = "Invalid PassEnvironment= block.";
constexpr UnitWriteFlags kEscapeSC = UnitWriteFlags(UNIT_ESCAPE_SPECIFIERS | UNIT_ESCAPE_C);

// Lines that belong together are written one by one: the dispatcher runs only while a transient unit
// is created, so they all go into its open file.
int write_environment_file(Unit *u, UnitWriteFlags flags, const char *entry) {
        // Specifiers are escaped by hand here, so "/etc/a%b" is written as "/etc/a%%b". The flags
        // passed on must not ask for the same escaping again.
        OwnedStr escaped{strreplace(entry, "%", "%%")};
        if (!escaped)
                return -ENOMEM;
        bus_setter_write_settingf(u, flags, "EnvironmentFile", "EnvironmentFile=%s", escaped.get());
        return 0;
}

// The property is named in the plural, the setting in the singular, so the key is fixed here and
// the name argument ignored. New entries are collected in added first, and the context is not
// touched until the whole array has been read and checked.
int set_environment_files(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        constexpr char key[] = "EnvironmentFile";
        OwnedStrv added;
        auto each = [&](const char *path, int missing_ok) {
                if (!path_is_absolute(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Path %s is not absolute.", path);
                if (int k = bus_setter_check_text(key, path, flags, error); k < 0)
                        return k;
                // The "-" prefix carries missing_ok in both the list and the unit file: "/etc/x"
                // with the flag set is kept as "-/etc/x". The null test comes first, and
                // strv_consume() then takes over the entry.
                char *entry = strjoin(missing_ok ? "-" : "", path);
                if (!entry || strv_consume(inout(added), entry) < 0)
                        return -ENOMEM;
                return 0;
        };
        if (int r = bus_setter_read_each<const char *, int>(message, "(sb)", each); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // An empty array forgets all files, in memory and, through the empty assignment, in the
        // unit file.
        if (strv_isempty(added.get())) {
                c->environment_files = strv_free(c->environment_files);
                bus_setter_write_settingf(u, flags, key, "EnvironmentFile=");
                return 1;
        }
        // The reset, then the whole list: the old entries and the new ones.
        bus_setter_write_settingf(u, flags, key, "EnvironmentFile=");
        // The old entries must be written before the new ones are added to the context's list
        // below. The other way round, the new ones would go out twice.
        for (const char *f : strv_range(c->environment_files))
                if (int k = write_environment_file(u, flags, f); k < 0)
                        return k;
        for (const char *f : strv_range(added.get()))
                if (int k = write_environment_file(u, flags, f); k < 0)
                        return k;
        // Entries already in the list are not added again. The prefix is part of the comparison,
        // so "/etc/x" and "-/etc/x" count as two different entries.
        for (const char *f : strv_range(added.get()))
                if (!strv_contains(c->environment_files, f))
                        if (int k = strv_extend(&c->environment_files, f); k < 0)
                                return k;
        return 1;
}

// Reads the array by hand, as each entry holds raw bytes with a length. Entries are stored as they
// are read, so a failure at the third leaves the first two in place; a checking call makes the
// same tests without storing anything.
int set_set_credential(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        // One function serves both properties. The suffix of the name decides how the value is
        // stored and in what form it is written.
        bool encrypted = endswith(name, "Encrypted");
        if (int r = vx_bus_message_enter_container(message, 'a', "(say)"); r < 0)
                return r;
        bool any = false;
        int r;
        // The loop ends with r at 0 after the last entry or below 0 on a read error. That last
        // value of r goes to bus_setter_end_array(), so it must not be changed between the two.
        while ((r = vx_bus_message_enter_container(message, 'r', "say")) > 0) {
                const char *id;
                const void *data;
                size_t size;
                if (r = vx_bus_message_read(message, "s", &id); r < 0)
                        return r;
                if (r = vx_bus_message_read_array(message, 'y', &data, &size); r < 0)
                        return r;
                // The entry is closed before its contents are judged, so the continue further down
                // can go straight on to the next one.
                if (r = vx_bus_message_exit_container(message); r < 0)
                        return r;
                // Tells an array with entries from an empty one, which clears the credentials at
                // the end.
                any = true;
                if (!credential_name_valid(id))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Credential ID is invalid: %s", id);
                // A larger value could not be handed to the unit's processes: the unit would never start.
                if (size_t max = exec_context_set_credential_max_size(id); size > max)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Credential %s holds %zu bytes, more than the %zu a unit's processes "
                                                 "can be given.",
                                                 id, size, max);
                if (!unit_write_flags_is_applying(flags))
                        continue;
                // A null copy is an error only if there was something to copy, because an empty
                // credential is accepted.
                void *copy = memdup(data, size);
                if (!copy && size > 0)
                        return -ENOMEM;
                // The copy is handed to the context here, and nothing below frees it. The text
                // forms that follow are made from the message's own data.
                if (r = exec_context_put_set_credential(c, id, copy, size, encrypted); r < 0)
                        return r;
                // The encrypted form is read back as Base64; the plain one as C-escaped text.
                OwnedSecret<char> text;
                if (encrypted) {
                        if (base64mem(data, size, text.put()) < 0)
                                return -ENOMEM;
                } else {
                        text.reset(cescape_length(static_cast<const char *>(data), size));
                        if (!text)
                                return -ENOMEM;
                }
                // The line is passed to the writer whole and without an escape flag, so a "%" in
                // the ID has to be doubled here.
                OwnedStr escaped_id{strreplace(id, "%", "%%")};
                if (!escaped_id)
                        return -ENOMEM;
                // ID "a" with the two bytes "x" and newline gives "SetCredential=a:x\n", with the
                // newline as a backslash escape. The value thus stays on one line of the unit
                // file.
                OwnedSecret<char> line{strjoin(name, "=", escaped_id.get(), ":", text.get())};
                if (!line)
                        return -ENOMEM;
                // Anyone may read unit files: a file holding a secret is its owner's alone.
                int k = unit_write_setting_mode(u, flags, name, line.get(), 0600);
                // The credential is already in the context, so a failed write is logged and does
                // not fail the call.
                if (k < 0)
                        log_unit_warning_errno(
                                u, k, "Failed to write setting %s, the change lasts until the next reload: %m", name);
        }
        if (r = bus_setter_end_array(message, r); r < 0)
                return r;
        // Plain and encrypted credentials share one table, so an empty array sent to either
        // property drops both kinds.
        if (!any && unit_write_flags_is_applying(flags)) {
                c->set_credentials = hashmap_free(c->set_credentials);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
        }
        return 1;
}

// A source starting with "/" is a path and must be normalized. Anything else, the empty string
// included, has to pass as a credential name.
bool credential_source_valid(const char *s) {
        if (s[0] == '/')
                return path_is_normalized(s);
        return credential_name_valid(s);
}

// Takes (ID, source) pairs and works like set_set_credential() for a value that is loaded from
// elsewhere, so the unit file holds just the source.
int set_load_credential(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        bool encrypted = endswith(name, "Encrypted");
        auto each = [&](const char *id, const char *source) {
                if (!credential_name_valid(id))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Credential ID is invalid: %s", id);
                if (!credential_source_valid(source))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Credential source is invalid: %s",
                                                 source);
                // The ID has passed the name check, but a source path may hold almost any
                // character, so its text is checked separately before it goes into a line.
                if (int k = bus_setter_check_text(name, source, flags, error); k < 0)
                        return k;
                if (!unit_write_flags_is_applying(flags))
                        return 0;
                if (int k = exec_context_put_load_credential(c, id, source, encrypted); k < 0)
                        return k;
                // ID "db" with source "/etc/db.key" is written as "LoadCredential=db:/etc/db.key",
                // one line for each pair.
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s:%s", name, id,
                                          source);
                return 0;
        };
        int any = bus_setter_read_each<const char *, const char *>(message, "(ss)", each);
        if (any < 0)
                return any;
        // As with the set credentials, one table holds both kinds, and an empty array for either
        // property empties it.
        if (!any && unit_write_flags_is_applying(flags)) {
                c->load_credentials = hashmap_free(c->load_credentials);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
        }
        return 1;
}

// Serves two properties that differ in the message they take: ImportCredential has plain globs,
// ImportCredentialEx has (glob, new name) pairs. Both are written under the one key.
int set_import_credential(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                          vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        bool ex = streq(name, "ImportCredentialEx");
        constexpr char key[] = "ImportCredential";
        auto each = [&](const char *glob, const char *rename) {
                if (!credential_glob_valid(glob))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Credential name or glob is invalid: %s", glob);
                if (!isempty(rename) && !credential_name_valid(rename))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Credential name is invalid: %s",
                                                 rename);
                if (!unit_write_flags_is_applying(flags))
                        return 0;
                if (int k = exec_context_put_import_credential(c, glob, rename); k < 0)
                        return k;
                // An empty new name means the credential keeps its own, and the colon is then left
                // out: "db.*" alone gives "ImportCredential=db.*", and with the name "new" it
                // gives "ImportCredential=db.*:new".
                bool renamed = !isempty(rename);
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), key,
                                          "ImportCredential=%s%s%s", glob, renamed ? ":" : "", renamed ? rename : "");
                return 0;
        };
        // The plain form is passed through the same lambda with an empty new name, so both forms
        // get the same checks and the same storage.
        int any =
                ex ? bus_setter_read_each<const char *, const char *>(message, "(ss)", each)
                   : bus_setter_read_each<const char *>(message, "s", [&](const char *glob) { return each(glob, ""); });
        if (any < 0)
                return any;
        if (!any && unit_write_flags_is_applying(flags)) {
                c->import_credentials = ordered_set_free(c->import_credentials);
                bus_setter_write_settingf(u, flags, key, "ImportCredential=");
        }
        return 1;
}

// Environment is the one list whose entries replace older ones by variable name. PassEnvironment
// holds bare names, so it is escaped for specifiers alone, without the C escapes the other two
// lists need.
const BusPropertySetter environment_rows[] = {
        {"Environment", set_env_list<&ExecContext::environment, strv_env_is_valid, kBadEnvironment, true, kEscapeSC>},
        {"UnsetEnvironment", set_env_list<&ExecContext::unset_environment, strv_env_name_or_assignment_is_valid,
                                          kBadUnsetEnvironment, false, kEscapeSC>},
        {"PassEnvironment", set_env_list<&ExecContext::pass_environment, strv_env_name_is_valid, kBadPassEnvironment,
                                         false, UNIT_ESCAPE_SPECIFIERS>},
        {"EnvironmentFiles", set_environment_files},
        {"SetCredential", set_set_credential},
        {"SetCredentialEncrypted", set_set_credential},
        {"LoadCredential", set_load_credential},
        {"LoadCredentialEncrypted", set_load_credential},
        {"ImportCredential", set_import_credential},
        {"ImportCredentialEx", set_import_credential},
};

} // namespace

const BusPropertySetterTable environment_setters{environment_rows, false};

} // namespace exec_bus_set

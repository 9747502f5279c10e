// The execution settings of a transient unit set over the bus: read, checked, stored in the unit's
// execution context and written as the unit-file lines the loader reads back.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cap-list.h"
#include "exec-bus.h"

#include "exec-bus-set-internal.h"

// The mask at p is handled by the shared set_named_mask; the template argument only picks
// capability_set_to_string as the mask's text form, so a change of parsing or writing belongs
// there and not here.
int bus_set_transient_capability(Unit *u, const char *name, uint64_t *p, vx_bus_message *message, UnitWriteFlags flags,
                                 vx_bus_error *error) {
        return exec_bus_set::set_named_mask<capability_set_to_string>(u, name, p, message, flags, error);
}

// Reads an array of commands, appends each to the list at exec_command and then rewrites the whole
// list as unit-file lines. Without the applying flag it still reads the message to its end and
// reports errors, but changes neither the list nor the file. Returns 1 when the property was
// handled and a negative errno on failure.
int bus_set_transient_exec_command(Unit *u, const char *name, ExecCommand **exec_command, vx_bus_message *message,
                                   UnitWriteFlags flags, vx_bus_error *error) {
        bool ex = endswith(name, "Ex");
        // The unit file knows one key for both bus names, so the suffix goes: "ExecStartEx" is 11
        // characters long and gives the 9 of "ExecStart". A name without the suffix is copied
        // whole.
        OwnedStr key{strndup(name, strlen(name) - (ex ? 2 : 0))};
        if (!key)
                return -ENOMEM;
        if (int r = vx_bus_message_enter_container(message, 'a', ex ? "(sasas)" : "(sasb)"); r < 0)
                return r;
        // Tells an empty array, which means clearing the list, from one that brought commands to
        // append.
        bool any = false;
        int r;
        while ((r = vx_bus_message_enter_container(message, 'r', ex ? "sasas" : "sasb")) > 0) {
                any = true;
                const char *path;
                OwnedStrv argv, flag_names;
                int ignore = 0;
                if (r = vx_bus_message_read(message, "s", &path); r < 0)
                        return r;
                if (r = vx_bus_message_read_strv(message, argv.put()); r < 0)
                        return r;
                // The third member depends on the form: a list of flag names in the Ex form, else
                // one boolean that can only ask for failures to be ignored.
                r = ex ? vx_bus_message_read_strv(message, flag_names.put())
                       : vx_bus_message_read(message, "b", &ignore);
                if (r = bus_setter_end_array(message, r); r < 0)
                        return r;
                if (!path_is_absolute(path) && !filename_is_valid(path))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "\"%s\" is neither a valid executable name nor an absolute path",
                                                 path);
                if (strv_isempty(argv.get()))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "\"%s\" argv cannot be empty", name);
                if (!unit_write_flags_is_applying(flags))
                        continue;
                ExecCommandFlags cmd_flags = ignore ? EXEC_COMMAND_IGNORE_FAILURE : ExecCommandFlags(0);
                if (ex)
                        if (r = exec_command_flags_from_strv(flag_names.get(), &cmd_flags); r < 0)
                                return r;
                Owned<ExecCommand, exec_command_free> cmd{static_cast<ExecCommand *>(calloc(1, sizeof(ExecCommand)))};
                if (!cmd)
                        return -ENOMEM;
                cmd->path = strdup(path);
                if (!cmd->path)
                        return -ENOMEM;
                path_simplify(cmd->path);
                // The command takes over the argument vector here; until cmd itself is released
                // into the list, an early return frees both.
                cmd->argv = argv.release();
                cmd->flags = cmd_flags;
                exec_command_append_list(exec_command, cmd.release());
        }
        if (r = bus_setter_end_array(message, r); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        // An empty array drops the commands collected so far. The head must be stored back, or the
        // loop below would walk freed entries.
        if (!any)
                *exec_command = exec_command_free_list(*exec_command);

        // The reset, then every command of the list, old and new. Lines that belong together are written one
        // by one: the dispatcher runs only while a transient unit is created, so they all go into its open file.
        bus_setter_write_settingf(u, flags, key.get(), "%s=", key.get());
        // Earlier commands are written again as well, because the empty assignment above has just
        // cancelled their lines.
        for (const ExecCommand *cmd = *exec_command; cmd; cmd = cmd->next) {
                ExecCommandFlags f = cmd->flags;
                // The escaping follows each command's own flag, since a command without variable
                // expansion needs another treatment of its text than one with it.
                UnitWriteFlags esc = UnitWriteFlags(UNIT_ESCAPE_SPECIFIERS |
                                                    static_cast<unsigned>(f & EXEC_COMMAND_NO_ENV_EXPAND
                                                                                  ? UNIT_ESCAPE_EXEC_SYNTAX
                                                                                  : UNIT_ESCAPE_EXEC_SYNTAX_ENV));
                OwnedStr args{unit_concat_strv(cmd->argv, esc)};
                if (!args)
                        return -ENOMEM;
                // The path goes in front only where it is not argv[0].
                OwnedStr buf;
                const char *path = nullptr;
                // Path "/bin/sh" with argv[0] "sh" differs, so the line reads key=@/bin/sh
                // followed by the arguments. Where both are equal the arguments alone carry the
                // path. The path was simplified on storing, so "/bin//sh" in argv[0] also counts
                // as different.
                if (!streq_ptr(cmd->path, cmd->argv ? cmd->argv[0] : nullptr)) {
                        path = unit_escape_setting(cmd->path, esc, buf.put());
                        if (!path)
                                return -ENOMEM;
                }
                // Each flag's mark once: "-:+!!!" at most.
                char prefix[8];
                // The longest result has 6 characters, which with the terminating NUL takes 7 of
                // the 8 bytes. A new flag mark needs this size checked again.
                strscpyl(prefix, sizeof prefix, f & EXEC_COMMAND_IGNORE_FAILURE ? "-" : "",
                         f & EXEC_COMMAND_NO_ENV_EXPAND ? ":" : "", f & EXEC_COMMAND_FULLY_PRIVILEGED ? "+" : "",
                         f & EXEC_COMMAND_NO_SETUID ? "!" : "", f & EXEC_COMMAND_AMBIENT_MAGIC ? "!!" : "");
                if (path)
                        bus_setter_write_settingf(u, flags, key.get(), "%s=%s@%s %s", key.get(), prefix, path,
                                                  args.get());
                else
                        bus_setter_write_settingf(u, flags, key.get(), "%s=%s%s", key.get(), prefix, args.get());
        }
        return 1;
}

int bus_exec_context_set_transient_property(Unit *u, [[maybe_unused]] ExecContext *c, const char *name,
                                            vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        assert(u);
        // The context is only checked here and not handed on, since the setters are given the
        // unit. Builds without assertions leave the parameter unused, hence its attribute.
        assert(c == unit_get_exec_context(u));
        flags = UnitWriteFlags(flags | UNIT_PRIVATE);

        // Only a service is passed sockets, and only [Service] has the key: elsewhere it would not read back.
        if (streq(name, "NonBlocking") && u->type != UNIT_SERVICE)
                return 0;
        using namespace exec_bus_set;
        // A result of 0 means that the table does not know the name, so the next one is asked. Any
        // other value, success or error, ends the search.
        for (const BusPropertySetterTable &table :
             {process_setters, streams_setters, environment_setters, sandbox_setters, images_setters,
              directories_setters, filters_setters})
                if (int r = bus_property_setter_dispatch(table, u, name, message, flags, error); r != 0)
                        return r;
        // Resource limits come last, after every table has passed on the name.
        return set_rlimit(u, name, message, flags, error);
}

// The runtime, state, cache, logs and configuration directories of a transient unit, set over the bus.
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include "hexdecoct.h"

#include "exec-bus-set-internal.h"

namespace exec_bus_set {

namespace {

// The directory type is a template argument, so each table row is a plain function pointer with
// nothing to pass along. T picks the element of directories whose mode the shared setter fills in.
template <ExecDirectoryType T>
int set_directory_mode(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        return bus_set_transient_mode_t(u, name, &c->directories[T].mode, message, flags, error);
}

// Adds relative paths to the directories of type T. Each path passes all its checks before the
// applying test, so a checking call refuses what an applying call would, and one bad path leaves
// the context untouched.
template <ExecDirectoryType T>
int set_directories(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        OwnedStrv l;
        if (int r = vx_bus_message_read_strv(message, l.put()); r < 0)
                return r;
        for (const char *p : strv_range(l.get())) {
                if (!path_is_normalized(p))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s= path is not normalized: %s", name,
                                                 p);
                if (path_is_absolute(p))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s= path is absolute: %s", name, p);
                if (path_startswith(p, "private"))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s= path can't be 'private': %s", name,
                                                 p);
                if (int r = bus_setter_check_text(name, p, flags, error); r < 0)
                        return r;
        }
        // A checking call ends here with 1, meaning the property was recognised and its value
        // accepted. Below this point the context and the unit file are changed together.
        if (!unit_write_flags_is_applying(flags))
                return 1;
        ExecDirectory *d = &c->directories[T];
        // An empty array drops the directories of this type. The bare "NAME=" line records the
        // reset in the unit file as well.
        if (strv_isempty(l.get())) {
                exec_directory_done(d);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        for (const char *p : strv_range(l.get()))
                if (exec_directory_add(d, p, nullptr, ExecDirectoryFlags(0)) < 0)
                        return log_oom();
        // Sorting waits until the last path is in, so it runs once for the call and not once for
        // each path.
        exec_directory_sort(d);
        // A ":" would start the symlink field.
        OwnedStr joined;
        // The line is built from the message's list and not from d: d may already hold paths of
        // earlier calls. The paths "a b" and "c" become "a\x20b c", so the blank between two
        // entries can't be confused with one inside a path.
        for (const char *p : strv_range(l.get()))
                if (int r = extend_field(inout(joined), " ", p); r < 0)
                        return r;
        // escape_field() leaves "%" alone, so the specifier flag is still needed on this write.
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s", name, joined.get());
        return 1;
}

// A relative path of a directory symlink entry: the checks in their order, with the entry's side.
int check_symlink_path(const char *side, const char *p, vx_bus_error *error) {
        if (!path_is_valid(p))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s path %s is not valid.", side, p);
        if (path_is_absolute(p))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s path %s is absolute.", side, p);
        if (!path_is_normalized(p))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "%s path %s is not normalized.", side, p);
        return 0;
}

// Adds (source, destination, flags) entries to the same ExecDirectory that set_directories()
// fills. The property name is ignored, because an entry is written as a line of the plain
// directory setting, under the name that belongs to T.
template <ExecDirectoryType T>
int set_directory_symlinks(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *key = exec_directory_type_to_string(T);
        ExecDirectory *d = &c->directories[T];
        // Runs once for each array entry. Bit 0 of f is the only flag taken, so 0 and 1 pass and 2
        // is refused. A negative return ends in an error from the setter.
        auto each = [&](const char *path, const char *symlink, uint64_t f) {
                if (f > 1)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Invalid 'flags' parameter '%" PRIu64 "'", f);
                if (int k = check_symlink_path("Source", path, error); k < 0)
                        return k;
                // The destination may be empty, which means a directory without a symlink. Only a
                // given one has to be a valid, relative, normalized path.
                if (!isempty(symlink))
                        if (int k = check_symlink_path("Destination", symlink, error); k < 0)
                                return k;
                if (!unit_write_flags_is_applying(flags))
                        return 0;
                if (exec_directory_add(d, path, isempty(symlink) ? nullptr : symlink, ExecDirectoryFlags(f)) < 0)
                        return log_oom();
                // An empty symlink escapes to an empty string and not to null, so a null here
                // means that memory ran out.
                OwnedStr escaped_path{escape_field(path)}, escaped_symlink{escape_field(symlink)};
                if (!escaped_path || !escaped_symlink)
                        return -ENOMEM;
                // The fields are told apart by position, so "ro" must stay third. Source "a" with
                // destination "b" gives "a:b", and with flag 1 "a:b:ro". Without a destination,
                // flag 1 gives "a::ro" and flag 0 just "a".
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), key, "%s=%s%s%s%s", key,
                                          escaped_path.get(), !isempty(symlink) || (f & 1) ? ":" : "",
                                          escaped_symlink.get(), f & 1 ? ":ro" : "");
                return 0;
        };
        int any = bus_setter_read_each<const char *, const char *, uint64_t>(message, "(sst)", each);
        if (any < 0)
                return any;
        // An empty array changes nothing here and still returns 1, unlike in set_directories(),
        // where it clears the list.
        if (any && unit_write_flags_is_applying(flags))
                exec_directory_sort(d);
        return 1;
}

// The mode, path and symlink rows of one type all work on the same element of directories, so a
// change to how one of them stores its value affects the others.
const BusPropertySetter directories_rows[] = {
        {"RuntimeDirectoryMode", set_directory_mode<EXEC_DIRECTORY_RUNTIME>},
        {"StateDirectoryMode", set_directory_mode<EXEC_DIRECTORY_STATE>},
        {"CacheDirectoryMode", set_directory_mode<EXEC_DIRECTORY_CACHE>},
        {"LogsDirectoryMode", set_directory_mode<EXEC_DIRECTORY_LOGS>},
        {"ConfigurationDirectoryMode", set_directory_mode<EXEC_DIRECTORY_CONFIGURATION>},
        {"RuntimeDirectoryPreserve",
         MEMBER(runtime_directory_preserve_mode, bus_set_transient_enum<exec_preserve_mode_from_string>)},
        {"RuntimeDirectory", set_directories<EXEC_DIRECTORY_RUNTIME>},
        {"StateDirectory", set_directories<EXEC_DIRECTORY_STATE>},
        {"CacheDirectory", set_directories<EXEC_DIRECTORY_CACHE>},
        {"LogsDirectory", set_directories<EXEC_DIRECTORY_LOGS>},
        {"ConfigurationDirectory", set_directories<EXEC_DIRECTORY_CONFIGURATION>},
        {"RuntimeDirectorySymlink", set_directory_symlinks<EXEC_DIRECTORY_RUNTIME>},
        {"StateDirectorySymlink", set_directory_symlinks<EXEC_DIRECTORY_STATE>},
        {"CacheDirectorySymlink", set_directory_symlinks<EXEC_DIRECTORY_CACHE>},
        {"LogsDirectorySymlink", set_directory_symlinks<EXEC_DIRECTORY_LOGS>},
};

} // namespace

const BusPropertySetterTable directories_setters{directories_rows, false};

// One field of a MountImages=/ExtensionImages= or exec directory line. The loader splits entries at
// blanks (quotes honoured) and fields at ":" (C escapes and escaped ":" decoded), so blanks and quotes go
// as \xNN.
char *escape_field(const char *s) {
        size_t n = strlen(s);
        // No byte takes more than four.
        if (n > (SIZE_MAX - 1) / 4)
                return nullptr;
        // The test above keeps 4 * n + 1 from wrapping around. The extra byte is for the
        // terminator.
        char *out = malloc_array<char>(4 * n + 1);
        if (!out)
                return nullptr;
        char *p = out;
        for (; *s; s++) {
                // Without the cast, bytes from 0x80 up could be negative where char is signed, and
                // would then pass the "<= ' '" test. As it is, UTF-8 text goes through unchanged.
                unsigned char ch = static_cast<unsigned char>(*s);
                // These two only need a backslash in front, while blanks, control bytes and quotes
                // become hex. For example, "a b:c" turns into "a\x20b\:c".
                if (ch == '\\' || ch == ':') {
                        *p++ = '\\';
                        *p++ = *s;
                } else if (ch <= ' ' || ch == 0x7f || ch == '"' || ch == '\'') {
                        *p++ = '\\';
                        *p++ = 'x';
                        *p++ = hexchar(ch >> 4);
                        *p++ = hexchar(ch);
                } else
                        *p++ = *s;
        }
        *p = 0;
        // The caller owns the result. Here it goes straight into an OwnedStr.
        return out;
}

// Appends the separator (unless *text is still empty) and the escaped field. Returns 0 or -ENOMEM.
int extend_field(char **text, const char *separator, const char *s) {
        // The temporary escaped copy is freed on return, whether or not the append succeeded.
        OwnedStr escaped{escape_field(s)};
        if (!escaped || !strextend_with_separator(text, separator, escaped.get()))
                return -ENOMEM;
        return 0;
}

} // namespace exec_bus_set

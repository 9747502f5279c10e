// A transient unit's standard streams, terminal and logging, set over the bus.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "escape.h"
#include "fd-util.h"
#include "hexdecoct.h"
#include "journal-def.h"
#include "pcre2-util.h"
#include "utf8.h"
#include "syslog-util.h"

#include "exec-bus-set-internal.h"

namespace exec_bus_set {

namespace {

constexpr char kBadLogLevelMax[] = "Invalid LogLevelMax setting: %i",
               kBadSyslogLevel[] = "Log level value out of range",
               kBadSyslogFacility[] = "Log facility value out of range";

// Fields inside nested records, which a member pointer cannot reach.
int set_log_ratelimit_interval(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                               vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        return bus_set_transient_usec(u, name, &c->log_ratelimit.interval, message, flags, error);
}
int set_log_ratelimit_burst(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                            vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        return bus_set_transient_unsigned(u, name, &c->log_ratelimit.burst, message, flags, error);
}

constexpr const char *kStreamKey[] = {"StandardInput", "StandardOutput", "StandardError"};
constexpr const char *kStreamDefault[] = {"stdin", "stdout", "stderr"};

template <int Fd>
int set_stdio_fdname(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (!isempty(s) && !fdname_is_valid(s))
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Invalid file descriptor name");
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (int r = free_and_strdup(&c->stdio_fdname[Fd], isempty(s) ? nullptr : s); r < 0)
                return r;
        if constexpr (Fd == STDIN_FILENO)
                c->std_input = EXEC_INPUT_NAMED_FD;
        else if constexpr (Fd == STDOUT_FILENO)
                c->std_output = EXEC_OUTPUT_NAMED_FD;
        else
                c->std_error = EXEC_OUTPUT_NAMED_FD;
        const char *effective = c->stdio_fdname[Fd] ? c->stdio_fdname[Fd] : kStreamDefault[Fd];
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=fd:%s", kStreamKey[Fd],
                                  effective);
        return 1;
}

constexpr char kFile[] = "file", kAppend[] = "append", kTruncate[] = "truncate";

template <int Fd, int Type, const char *Kind>
int set_stdio_file(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (!isempty(s)) {
                if (!path_is_absolute(s))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Path %s is not absolute", s);
                if (!path_is_normalized(s))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Path %s is not normalized", s);
        }
        if (int r = bus_setter_check_text(name, s, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), error); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (int r = free_and_strdup(&c->stdio_file[Fd], isempty(s) ? nullptr : s); r < 0)
                return r;
        if constexpr (Fd == STDIN_FILENO)
                c->std_input = static_cast<ExecInput>(Type);
        else if constexpr (Fd == STDOUT_FILENO)
                c->std_output = static_cast<ExecOutput>(Type);
        else
                c->std_error = static_cast<ExecOutput>(Type);
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s:%s", kStreamKey[Fd],
                                  Kind, s);
        return 1;
}

constexpr size_t kStdinDataMax = 64 * 1024 * 1024;

int set_stdin_data(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        ExecContext *c = unit_get_exec_context(u);
        const void *data;
        size_t size;
        if (int r = vx_bus_message_read_array(message, 'y', &data, &size); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (size == 0) {
                free(c->stdin_data);
                c->stdin_data = nullptr;
                c->stdin_data_size = 0;
                bus_setter_write_settingf(u, flags, name, "StandardInputData=");
                return 1;
        }
        if (c->stdin_data_size + size < c->stdin_data_size || c->stdin_data_size + size > kStdinDataMax)
                return -E2BIG;
        OwnedStr text;
        if (base64mem(data, size, text.put()) < 0)
                return -ENOMEM;
        void *grown = realloc(c->stdin_data, c->stdin_data_size + size);
        if (!grown)
                return -ENOMEM;
        memcpy(static_cast<char *>(grown) + c->stdin_data_size, data, size);
        c->stdin_data = grown;
        c->stdin_data_size += size;
        bus_setter_write_settingf(u, flags, name, "StandardInputData=%s", text.get());
        return 1;
}

int set_log_extra_fields(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                         vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        if (int r = vx_bus_message_enter_container(message, 'a', "ay"); r < 0)
                return r;
        bool any = false;
        for (;;) {
                const void *p;
                size_t n;
                int r = vx_bus_message_read_array(message, 'y', &p, &n);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                any = true;
                const char *f = static_cast<const char *>(p);
                if (memchr(f, 0, n))
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                      "Journal field contains zero byte");
                const char *eq = static_cast<const char *>(memchr(f, '=', n));
                if (!eq)
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                      "Journal field contains no '=' character");
                if (!journal_field_valid(f, eq - f, false))
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Journal field invalid");
                OwnedStr field{strndup(f, n)};
                if (!field)
                        return -ENOMEM;
                if (!utf8_is_valid(field.get()))
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS,
                                                      "Journal field is not valid UTF-8");
                if (!unit_write_flags_is_applying(flags))
                        continue;
                struct iovec *grown = static_cast<struct iovec *>(
                        reallocarray(c->log_extra_fields, c->n_log_extra_fields + 1, sizeof(struct iovec)));
                if (!grown)
                        return -ENOMEM;
                c->log_extra_fields = grown;
                char *copy = field.release();
                c->log_extra_fields[c->n_log_extra_fields++] = {copy, n};
                // The loader splits the value into words: quoted, a field with blanks stays one.
                OwnedStr escaped{cescape(copy)};
                if (!escaped)
                        return -ENOMEM;
                bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name,
                                          "LogExtraFields=\"%s\"", escaped.get());
        }
        if (int r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!any && unit_write_flags_is_applying(flags)) {
                exec_context_free_log_extra_fields(c);
                bus_setter_write_settingf(u, flags, name, "LogExtraFields=");
        }
        return 1;
}

int set_log_filter_patterns(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                            vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        OwnedStrv allowed, denied;
        auto each = [&](int allow, const char *pattern) {
                if (isempty(pattern))
                        return 0;
                if (int k = pattern_compile_and_log(pattern, PATTERN_COMPILE_CASE_AUTO, nullptr); k < 0)
                        return k;
                if (int k = bus_setter_check_text(name, pattern, flags, error); k < 0)
                        return k;
                if (int k = strv_extend(inout(allow ? allowed : denied), pattern); k < 0)
                        return k;
                return 0;
        };
        if (int r = bus_setter_read_each<int, const char *>(message, "(bs)", each); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (strv_isempty(allowed.get()) && strv_isempty(denied.get())) {
                c->log_filter_allowed_patterns = set_free_free(c->log_filter_allowed_patterns);
                c->log_filter_denied_patterns = set_free_free(c->log_filter_denied_patterns);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        for (const char *p : strv_range(allowed.get())) {
                if (int k = set_put_strdup(&c->log_filter_allowed_patterns, p); k < 0)
                        return k;
                bus_setter_write_settingf(u, flags, name, "%s=%s", name, p);
        }
        for (const char *p : strv_range(denied.get())) {
                if (int k = set_put_strdup(&c->log_filter_denied_patterns, p); k < 0)
                        return k;
                bus_setter_write_settingf(u, flags, name, "%s=~%s", name, p);
        }
        return 1;
}

int set_log_namespace(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        if (!isempty(s) && !log_namespace_name_valid(s))
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Log namespace name not valid");
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (int r = free_and_strdup(&c->log_namespace, isempty(s) ? nullptr : s); r < 0)
                return r;
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, s);
        return 1;
}

const BusPropertySetter streams_rows[] = {
        {"TTYVHangup", MEMBER(tty_vhangup, bus_set_transient_bool)},
        {"TTYReset", MEMBER(tty_reset, bus_set_transient_bool)},
        {"TTYVTDisallocate", MEMBER(tty_vt_disallocate, bus_set_transient_bool)},
        {"SyslogLevelPrefix", MEMBER(syslog_level_prefix, bus_set_transient_bool)},
        {"NonBlocking", MEMBER(non_blocking, bus_set_transient_bool)},
        {"SyslogIdentifier", MEMBER(syslog_identifier, bus_set_transient_string)},
        {"UtmpIdentifier", MEMBER(utmp_id, bus_set_transient_string)},
        {"TTYPath", MEMBER(tty_path, bus_set_transient_path)},
        {"TTYRows", MEMBER(tty_rows, bus_set_transient_unsigned)},
        {"TTYColumns", MEMBER(tty_cols, bus_set_transient_unsigned)},
        {"LogRateLimitBurst", set_log_ratelimit_burst},
        {"LogRateLimitIntervalUSec", set_log_ratelimit_interval},
        {"StandardInput", MEMBER(std_input, bus_set_transient_enum<exec_input_from_string>)},
        {"StandardOutput", MEMBER(std_output, bus_set_transient_enum<exec_output_from_string>)},
        {"StandardError", MEMBER(std_error, bus_set_transient_enum<exec_output_from_string>)},
        {"UtmpMode", MEMBER(utmp_mode, bus_set_transient_enum<exec_utmp_mode_from_string>)},
        {"LogLevelMax", set_int_in<0, 7, kBadLogLevelMax, +[](ExecContext *c, int v) { c->log_level_max = v; }>},
        {"SyslogLevel", set_int_in<0, 7, kBadSyslogLevel,
                                   +[](ExecContext *c, int v) { c->syslog_priority = (c->syslog_priority & ~7) | v; }>},
        {"SyslogFacility",
         set_int_in<0, 127, kBadSyslogFacility,
                    +[](ExecContext *c, int v) { c->syslog_priority = (v << 3) | (c->syslog_priority & 7); }>},
        {"StandardInputFileDescriptorName", set_stdio_fdname<STDIN_FILENO>},
        {"StandardOutputFileDescriptorName", set_stdio_fdname<STDOUT_FILENO>},
        {"StandardErrorFileDescriptorName", set_stdio_fdname<STDERR_FILENO>},
        {"StandardInputFile", set_stdio_file<STDIN_FILENO, EXEC_INPUT_FILE, kFile>},
        {"StandardOutputFile", set_stdio_file<STDOUT_FILENO, EXEC_OUTPUT_FILE, kFile>},
        {"StandardOutputFileToAppend", set_stdio_file<STDOUT_FILENO, EXEC_OUTPUT_FILE_APPEND, kAppend>},
        {"StandardOutputFileToTruncate", set_stdio_file<STDOUT_FILENO, EXEC_OUTPUT_FILE_TRUNCATE, kTruncate>},
        {"StandardErrorFile", set_stdio_file<STDERR_FILENO, EXEC_OUTPUT_FILE, kFile>},
        {"StandardErrorFileToAppend", set_stdio_file<STDERR_FILENO, EXEC_OUTPUT_FILE_APPEND, kAppend>},
        {"StandardErrorFileToTruncate", set_stdio_file<STDERR_FILENO, EXEC_OUTPUT_FILE_TRUNCATE, kTruncate>},
        {"StandardInputData", set_stdin_data},
        {"LogExtraFields", set_log_extra_fields},
        {"LogFilterPatterns", set_log_filter_patterns},
        {"LogNamespace", set_log_namespace},
};

} // namespace

const BusPropertySetterTable streams_setters{streams_rows, false};

} // namespace exec_bus_set

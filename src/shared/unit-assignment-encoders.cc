// The value encoders of unit settings: one parser each, the word lists, byte arrays and command lines.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-type.h"
#include "cgroup-setup.h"
#include "coredump-util.h"
#include "cpu-set-util.h"
#include "exec-util.h"
#include "ioprio-util.h"
#include "ip-protocol-list.h"
#include "mountpoint-util.h"
#include "parse-util.h"
#include "process-util.h"
#include "seccomp-util.h"
#include "securebits-util.h"
#include "signal-util.h"
#include "socket-util.h"
#include "string-util.h"
#include "strv.h"
#include "syslog-util.h"
#include "time-format.h"
#include "unit-assignment-internal.h"

namespace {

// A parser that maps a word to a value or fails: its own error does not matter.
template <class Wire, class Parse>
int append_lookup(vx_bus_message *m, const char *field, const char *eq, const char *signature, Parse parse) {
        auto v = parse(eq);
        if (v < 0)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to parse %s: %s", field, eq);
        return bus_append_sv(m, field, signature, static_cast<Wire>(v));
}

// A parser that stores its result and reports why it failed.
template <class Wire, class Value, class Parse>
int append_parsed(vx_bus_message *m, const char *field, const char *eq, const char *signature, Parse parse) {
        Value v{};
        if (int r = parse(eq, &v); r < 0)
                return log_error_errno(r, "Failed to parse %s=%s: %m", field, eq);
        return bus_append_sv(m, field, signature, static_cast<Wire>(v));
}

} // namespace

int bus_append_message_error(int r) {
        return log_error_errno(r, "Failed to create bus message: %m");
}

int bus_append_open_sv(vx_bus_message *m, const char *field, const char *signature) {
        int r = vx_bus_message_open_container(m, BUS_TYPE_STRUCT, "sv");
        if (r >= 0)
                r = vx_bus_message_append_basic(m, 's', field);
        if (r >= 0)
                r = vx_bus_message_open_container(m, 'v', signature);
        return r < 0 ? bus_append_message_error(r) : 0;
}

int bus_append_close_sv(vx_bus_message *m) {
        int r = vx_bus_message_close_container(m);
        if (r >= 0)
                r = vx_bus_message_close_container(m);
        return r < 0 ? bus_append_message_error(r) : 1;
}

char *bus_append_usec_name(const char *field) {
        size_t n = strlen(field);
        assert_se(n >= 3 && streq(field + n - 3, "Sec"));
        char *s = static_cast<char *>(malloc(n + 2));
        if (!s) {
                log_oom();
                return nullptr;
        }
        memcpy(s, field, n - 3);
        memcpy(s + n - 3, "USec", 5);
        return s;
}

int bus_append_string(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_sv(m, field, "s", eq);
}

int bus_append_parse_boolean(vx_bus_message *m, const char *field, const char *eq) {
        return append_lookup<int>(m, field, eq, "b", parse_boolean);
}

int bus_append_safe_atoi(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<int32_t, int>(m, field, eq, "i", safe_atoi);
}

int bus_append_safe_atou(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<uint32_t, unsigned>(m, field, eq, "u",
                                                 [](const char *s, unsigned *v) { return safe_atou_full(s, 0, v); });
}

int bus_append_safe_atoi64(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<int64_t, long long>(m, field, eq, "x", safe_atolli);
}

int bus_append_safe_atou64(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<uint64_t, unsigned long long>(
                m, field, eq, "t", [](const char *s, unsigned long long *v) { return safe_atollu_full(s, 0, v); });
}

int bus_append_parse_mode(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<uint32_t, mode_t>(m, field, eq, "u", parse_mode);
}

int bus_append_parse_size(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<uint64_t, uint64_t>(m, field, eq, "t",
                                                 [](const char *s, uint64_t *v) { return parse_size(s, 1024, v); });
}

int bus_append_parse_sec_rename(vx_bus_message *m, const char *field, const char *eq) {
        usec_t t;
        if (int r = parse_sec(eq, &t); r < 0)
                return log_error_errno(r, "Failed to parse %s=%s: %m", field, eq);
        OwnedStr name{bus_append_usec_name(field)};
        if (!name)
                return -ENOMEM;
        return bus_append_sv(m, name.get(), "t", static_cast<uint64_t>(t));
}

int bus_append_parse_nsec(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<uint64_t, nsec_t>(m, field, eq, "t", parse_nsec);
}

int bus_append_parse_nice(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<int32_t, int>(m, field, eq, "i", parse_nice);
}

int bus_append_ioprio_parse_priority(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<int32_t, int>(m, field, eq, "i", ioprio_parse_priority);
}

int bus_append_coredump_filter_mask_from_string(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<uint64_t, uint64_t>(m, field, eq, "t", coredump_filter_mask_from_string);
}

int bus_append_mount_propagation_flag_from_string(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<uint64_t, unsigned long>(m, field, eq, "t", mount_propagation_flag_from_string);
}

int bus_append_cg_weight_parse(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<uint64_t, uint64_t>(m, field, eq, "t", cg_weight_parse);
}

int bus_append_cg_cpu_weight_parse(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<uint64_t, uint64_t>(m, field, eq, "t", cg_cpu_weight_parse);
}

int bus_append_cg_cpu_shares_parse(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<uint64_t, uint64_t>(m, field, eq, "t", cg_cpu_shares_parse);
}

int bus_append_cg_blkio_weight_parse(vx_bus_message *m, const char *field, const char *eq) {
        return append_parsed<uint64_t, uint64_t>(m, field, eq, "t", cg_blkio_weight_parse);
}

int bus_append_signal_from_string(vx_bus_message *m, const char *field, const char *eq) {
        return append_lookup<int32_t>(m, field, eq, "i", signal_from_string);
}

int bus_append_ip_tos_from_string(vx_bus_message *m, const char *field, const char *eq) {
        return append_lookup<int32_t>(m, field, eq, "i", ip_tos_from_string);
}

int bus_append_parse_ip_protocol(vx_bus_message *m, const char *field, const char *eq) {
        return append_lookup<int32_t>(m, field, eq, "i",
                                      [](const char *s) { return parse_ip_protocol_full(s, /* relaxed= */ false); });
}

int bus_append_log_level_from_string(vx_bus_message *m, const char *field, const char *eq) {
        return append_lookup<int32_t>(m, field, eq, "i", log_level_from_string);
}

int bus_append_log_facility_unshifted_from_string(vx_bus_message *m, const char *field, const char *eq) {
        return append_lookup<int32_t>(m, field, eq, "i", log_facility_unshifted_from_string);
}

int bus_append_secure_bits_from_string(vx_bus_message *m, const char *field, const char *eq) {
        return append_lookup<int32_t>(m, field, eq, "i", secure_bits_from_string);
}

int bus_append_sched_policy_from_string(vx_bus_message *m, const char *field, const char *eq) {
        return append_lookup<int32_t>(m, field, eq, "i", sched_policy_from_string);
}

int bus_append_ioprio_class_from_string(vx_bus_message *m, const char *field, const char *eq) {
        return append_lookup<int32_t>(m, field, eq, "i", ioprio_class_from_string);
}

int bus_append_seccomp_parse_errno_or_action(vx_bus_message *m, const char *field, const char *eq) {
        return append_lookup<int32_t>(m, field, eq, "i", [](const char *s) {
                return streq(s, "kill") ? SECCOMP_ERROR_NUMBER_KILL : parse_errno(s);
        });
}

int bus_append_strv(vx_bus_message *m, const char *field, const char *eq, ExtractFlags flags) {
        if (int r = bus_append_open_sv(m, field, "as"); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(m, 'a', "s"); r < 0)
                return bus_append_message_error(r);
        for (const char *p = eq;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, flags);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0)
                        return log_error_errno(r, "Invalid syntax: %s", eq);
                if (r == 0)
                        break;
                if (r = vx_bus_message_append_basic(m, 's', word.get()); r < 0)
                        return bus_append_message_error(r);
        }
        if (int r = vx_bus_message_close_container(m); r < 0)
                return bus_append_message_error(r);
        return bus_append_close_sv(m);
}

int bus_append_whole_value_list(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, field, "as", 0u);
        return bus_append_sv(m, field, "as", 1u, eq);
}

int bus_append_byte_array(vx_bus_message *m, const char *field, const void *buf, size_t size) {
        if (int r = bus_append_open_sv(m, field, "ay"); r < 0)
                return r;
        if (int r = vx_bus_message_append_array(m, 'y', buf, size); r < 0)
                return bus_append_message_error(r);
        return bus_append_close_sv(m);
}

int bus_append_cpu_set(vx_bus_message *m, const char *field, const CPUSet *set, const char *what) {
        Owned<uint8_t, free> bytes;
        size_t n;
        if (int r = cpu_set_to_dbus(set, bytes.put(), &n); r < 0)
                return log_error_errno(r, "Failed to serialize %s: %m", what);
        return bus_append_byte_array(m, field, bytes.get(), n);
}

int bus_append_filter_list(vx_bus_message *m, const char *field, const char *eq) {
        bool allow_list = eq[0] != '~';
        OwnedStrv words;
        if (int r = strv_split_full(words.put(), allow_list ? eq : eq + 1, nullptr, EXTRACT_UNQUOTE); r == -ENOMEM)
                return log_oom();
        else if (r < 0)
                return log_error_errno(r, "Invalid syntax: %s", eq);

        if (int r = bus_append_open_sv(m, field, "(bas)"); r < 0)
                return r;
        int allow = allow_list;
        int r = vx_bus_message_open_container(m, BUS_TYPE_STRUCT, "bas");
        if (r >= 0)
                r = vx_bus_message_append_basic(m, 'b', &allow);
        if (r >= 0)
                r = vx_bus_message_append_strv(m, words.get());
        if (r >= 0)
                r = vx_bus_message_close_container(m);
        if (r < 0)
                return bus_append_message_error(r);
        return bus_append_close_sv(m);
}

namespace {

// Reads the prefix characters of a command line into flags; returns where the command begins.
const char *parse_exec_prefixes(const char *p, ExecCommandFlags *flags, bool *explicit_path) {
        for (;; p++) {
                ExecCommandFlags f = *flags;
                switch (*p) {
                case '-':
                        if (f & EXEC_COMMAND_IGNORE_FAILURE)
                                return p;
                        f |= EXEC_COMMAND_IGNORE_FAILURE;
                        break;
                case '@':
                        if (*explicit_path)
                                return p;
                        *explicit_path = true;
                        break;
                case ':':
                        if (f & EXEC_COMMAND_NO_ENV_EXPAND)
                                return p;
                        f |= EXEC_COMMAND_NO_ENV_EXPAND;
                        break;
                case '+':
                        if (f & (EXEC_COMMAND_FULLY_PRIVILEGED | EXEC_COMMAND_NO_SETUID | EXEC_COMMAND_AMBIENT_MAGIC))
                                return p;
                        f |= EXEC_COMMAND_FULLY_PRIVILEGED;
                        break;
                case '!':
                        if (f & (EXEC_COMMAND_FULLY_PRIVILEGED | EXEC_COMMAND_AMBIENT_MAGIC))
                                return p;
                        // A second "!" asks for ambient capabilities in place of no setuid.
                        if (f & EXEC_COMMAND_NO_SETUID)
                                f = (f & ~EXEC_COMMAND_NO_SETUID) | EXEC_COMMAND_AMBIENT_MAGIC;
                        else
                                f |= EXEC_COMMAND_NO_SETUID;
                        break;
                default:
                        return p;
                }
                *flags = f;
        }
}

} // namespace

int bus_append_exec_command(vx_bus_message *m, const char *field, const char *eq) {
        const char *given = field;
        ExecCommandFlags flags = ExecCommandFlags(0);
        bool explicit_path = false;
        const char *p = parse_exec_prefixes(eq, &flags, &explicit_path);

        bool ex = endswith(field, "Ex");
        OwnedStr upgraded;
        if (!ex && (flags & ~EXEC_COMMAND_IGNORE_FAILURE)) {
                // Only the "Ex" form carries these flags.
                upgraded.reset(strjoin(field, "Ex"));
                if (!upgraded)
                        return log_oom();
                field = upgraded.get();
                ex = true;
        }

        OwnedStrv flag_names;
        if (ex)
                if (int r = exec_command_flags_to_strv(flags, flag_names.put()); r < 0)
                        return log_error_errno(r, "Failed to convert ExecCommandFlags to strv: %m");

        OwnedStr path;
        if (explicit_path)
                if (int r = extract_first_word(&p, path.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_C_ESCAPES); r < 0)
                        return log_error_errno(r, "Failed to parse path: %m");

        OwnedStrv argv;
        if (int r = strv_split_full(argv.put(), strempty(p), nullptr, EXTRACT_UNQUOTE | EXTRACT_C_ESCAPES); r < 0)
                return log_error_errno(r, "Failed to parse command line: %m");

        // An empty value resets the commands; prefixes, or a path, without a command would do so by accident.
        if (strv_isempty(argv.get()) && p != eq) {
                if (path)
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "%s= lacks argument 0 after the path: %s",
                                               given, eq);
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "%s= has no command after its prefixes: %s", given, eq);
        }

        if (int r = bus_append_open_sv(m, field, ex ? "a(sasas)" : "a(sasb)"); r < 0)
                return r;
        int r = vx_bus_message_open_container(m, 'a', ex ? "(sasas)" : "(sasb)");
        if (r >= 0 && !strv_isempty(argv.get())) {
                r = vx_bus_message_open_container(m, BUS_TYPE_STRUCT, ex ? "sasas" : "sasb");
                if (r >= 0)
                        r = vx_bus_message_append_basic(m, 's', path ? path.get() : argv.get()[0]);
                if (r >= 0)
                        r = vx_bus_message_append_strv(m, argv.get());
                if (r >= 0) {
                        int ignore = (flags & EXEC_COMMAND_IGNORE_FAILURE) != 0;
                        r = ex ? vx_bus_message_append_strv(m, flag_names.get())
                               : vx_bus_message_append_basic(m, 'b', &ignore);
                }
                if (r >= 0)
                        r = vx_bus_message_close_container(m);
        }
        if (r >= 0)
                r = vx_bus_message_close_container(m);
        if (r < 0)
                return bus_append_message_error(r);
        return bus_append_close_sv(m);
}

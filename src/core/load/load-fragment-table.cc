// The unit-file directive table: every key of every section a unit file may hold, with its parser,
// the parser's argument and where in the unit object the value goes; and the list of those keys.
#include <assert.h>
#include <stddef.h>
#include <string.h>
#include <string_view>
#include <sys/resource.h>

#include "automount.h"
#include "condition.h"
#include "exec-context.h"
#include "image-policy.h"
#include "in-addr-prefix-util.h"
#include "load-fragment.h"
#include "mount.h"
#include "path.h"
#include "scope.h"
#include "service.h"
#include "slice.h"
#include "socket.h"
#include "swap.h"
#include "timer.h"
#include "unit-def.h"
#include "unit.h"

namespace {

// Makes two tables out of one key list by including it twice under different meanings of KEY:
// first an array of parser items, then a string of all key names. The lookup searches the array
// for a "Section.Key" name, and the dump walks the string, looks each name up and prints it with a
// word for its kind of value. Since both come from the same list, a name in the string is expected
// to have an item, which the dump asserts. KEY is undefined after each inclusion so that it can be
// defined anew.
#define KEY(section, key, parser, ltype, offset) {section "." #key, parser, ltype, offset},
constexpr ConfigPerfItem load_fragment_items[] = {
#include "load-fragment-keys.inc"
};
#undef KEY

} // namespace

// Bounds on the length of "Section.Key", the dot included: "Path.Unit" has 9 characters and is
// just inside. A key outside them is never found even when it is in the list, so a longer or
// shorter addition needs these numbers changed too.
constexpr size_t KEY_MIN = 9, KEY_MAX = 43;

const ConfigPerfItem *load_fragment_gperf_lookup(const char *key, size_t length) {
        // Turns down names of an impossible length before any search is made.
        if (length < KEY_MIN || length > KEY_MAX)
                return nullptr;
        // The table is a template argument, so the search is generated for this very array; that
        // is why the array has to be a constant known at compile time.
        return config_perf_item_find<load_fragment_items>(key, length);
}

// Each key brings its own terminator, and the literal adds one more at its end. Two keys A.b and
// C.d thus give A.b, NUL, C.d, NUL, NUL, and the empty string after the last key marks the end of
// the list.
#define KEY(section, key, parser, ltype, offset) section "." #key "\0"
extern "C" const char load_fragment_gperf_nulstr[] =
#include "load-fragment-keys.inc"
        ;
#undef KEY

namespace {

// The kind of value each parser takes, for the dump; the first row of a parser counts.
struct ParserWord {
        // Compared by address, so a row stands for exactly one parser function.
        ConfigParserCallback parser;
        // Printed behind the "=" of each key that uses the parser; several parsers may share a
        // word.
        const char *word;
};

// A parser without a row is no error: its keys are dumped as "OTHER". A new parser should get its
// row here if its keys are to show something better.
constexpr ParserWord parser_words[] = {
        {config_parse_warn_compat, "NOTSUPPORTED"},
        {config_parse_int, "INTEGER"},
        {config_parse_unsigned, "UNSIGNED"},
        {config_parse_iec_size, "SIZE"},
        {config_parse_iec_uint64, "SIZE"},
        {config_parse_si_uint64, "SIZE"},
        {config_parse_bool, "BOOLEAN"},
        {config_parse_string, "STRING"},
        {config_parse_path, "PATH"},
        {config_parse_unit_path_printf, "PATH"},
        {config_parse_colon_separated_paths, "PATH"},
        {config_parse_strv, "STRING [...]"},
        {config_parse_exec_nice, "NICE"},
        {config_parse_exec_oom_score_adjust, "OOMSCOREADJUST"},
        {config_parse_exec_io_class, "IOCLASS"},
        {config_parse_exec_io_priority, "IOPRIORITY"},
        {config_parse_exec_cpu_sched_policy, "CPUSCHEDPOLICY"},
        {config_parse_exec_cpu_sched_prio, "CPUSCHEDPRIO"},
        {config_parse_exec_cpu_affinity, "CPUAFFINITY"},
        {config_parse_mode, "MODE"},
        {config_parse_unit_env_file, "FILE"},
        {config_parse_exec_output, "OUTPUT"},
        {config_parse_exec_input, "INPUT"},
        {config_parse_log_facility, "FACILITY"},
        {config_parse_log_level, "LEVEL"},
        {config_parse_exec_secure_bits, "SECUREBITS"},
        {config_parse_capability_set, "BOUNDINGSET"},
        {config_parse_rlimit, "LIMIT"},
        {config_parse_unit_deps, "UNIT [...]"},
        {config_parse_exec, "PATH [ARGUMENT [...]]"},
        {config_parse_service_type, "SERVICETYPE"},
        {config_parse_service_exit_type, "SERVICEEXITTYPE"},
        {config_parse_service_restart, "SERVICERESTART"},
        {config_parse_service_restart_mode, "SERVICERESTARTMODE"},
        {config_parse_service_timeout_failure_mode, "TIMEOUTMODE"},
        {config_parse_kill_mode, "KILLMODE"},
        {config_parse_signal, "SIGNAL"},
        {config_parse_socket_listen, "SOCKET [...]"},
        {config_parse_socket_bind, "SOCKETBIND"},
        {config_parse_socket_bindtodevice, "NETWORKINTERFACE"},
        {config_parse_sec, "SECONDS"},
        {config_parse_nsec, "NANOSECONDS"},
        {config_parse_namespace_path_strv, "PATH [...]"},
        {config_parse_bind_paths, "PATH[:PATH[:OPTIONS]] [...]"},
        {config_parse_unit_mounts_for, "PATH [...]"},
        {config_parse_exec_mount_propagation_flag, "MOUNTFLAG"},
        {config_parse_unit_string_printf, "STRING"},
        {config_parse_trigger_unit, "UNIT"},
        {config_parse_timer, "TIMER"},
        {config_parse_path_spec, "PATH"},
        {config_parse_notify_access, "ACCESS"},
        {config_parse_ip_tos, "TOS"},
        {config_parse_unit_condition_path, "CONDITION"},
        {config_parse_unit_condition_string, "CONDITION"},
        {config_parse_unit_slice, "SLICE"},
        {config_parse_documentation, "URL"},
        {config_parse_service_timeout, "SECONDS"},
        {config_parse_set_status, "STATUS"},
        {config_parse_service_sockets, "SOCKETS"},
        {config_parse_emergency_action, "ACTION"},
        {config_parse_environ, "ENVIRON"},
        {config_parse_syscall_filter, "SYSCALLS"},
        {config_parse_syscall_archs, "ARCHS"},
        {config_parse_syscall_errno, "ERRNO"},
        {config_parse_syscall_log, "SYSCALLS"},
        {config_parse_address_families, "FAMILIES"},
        {config_parse_restrict_namespaces, "NAMESPACES"},
        {config_parse_restrict_filesystems, "FILESYSTEMS"},
        {config_parse_cpu_shares, "SHARES"},
        {config_parse_cg_weight, "WEIGHT"},
        {config_parse_cg_cpu_weight, "CPUWEIGHT"},
        {config_parse_memory_limit, "LIMIT"},
        {config_parse_device_allow, "DEVICE"},
        {config_parse_device_policy, "POLICY"},
        {config_parse_io_limit, "LIMIT"},
        {config_parse_io_device_weight, "DEVICEWEIGHT"},
        {config_parse_io_device_latency, "DEVICELATENCY"},
        {config_parse_blockio_bandwidth, "BANDWIDTH"},
        {config_parse_blockio_weight, "WEIGHT"},
        {config_parse_blockio_device_weight, "DEVICEWEIGHT"},
        {config_parse_long, "LONG"},
        {config_parse_socket_service, "SERVICE"},
        {config_parse_exec_selinux_context, "LABEL"},
        {config_parse_job_mode, "MODE"},
        {config_parse_job_mode_isolate, "BOOLEAN"},
        {config_parse_personality, "PERSONALITY"},
        {config_parse_log_filter_patterns, "REGEX"},
        {config_parse_mount_node, "NODE"},
};

// A linear search for each key that is printed, which is enough for a dump; it stops at the first
// match, so a second row for the same parser would have no effect.
const char *parser_word(ConfigParserCallback parser) {
        for (const ParserWord &w : parser_words)
                if (w.parser == parser)
                        return w.word;
        return "OTHER";
}

} // namespace

int unit_dump_config_items(FILE *f) {
        // Points into the static key string, so it stays valid from one round to the next. It is
        // empty only before the first header is printed.
        std::string_view section; // with its "."
        // Steps over each name and its terminator, and stops at the empty string that ends the
        // list.
        for (const char *key = load_fragment_gperf_nulstr; *key; key += strlen(key) + 1) {
                const ConfigPerfItem *p = load_fragment_gperf_lookup(key, strlen(key));
                // Fails when a key in the list has a length outside KEY_MIN and KEY_MAX.
                assert(p);
                // An ltype of 1 marks a removed option. The other keys of this parser are still
                // printed, as "NOTSUPPORTED".
                if (p->parse == config_parse_warn_compat && p->ltype == 1)
                        continue; // removed options are not offered
                // KEY puts a dot into every name, so strchr() finds one. For "Unit.Slice" it is at
                // offset 4, which makes a view of 5 characters, "Unit."; the header below prints
                // one fewer, giving "[Unit]".
                std::string_view dot{key, static_cast<size_t>(strchr(key, '.') - key + 1)};
                // A header is printed whenever the section differs from that of the key before.
                // The keys of a section must therefore stand together in the list, or its header
                // would come out more than once.
                if (dot != section) {
                        // The blank line goes before every header but the first. The precision of
                        // "%.*s" must be an int, hence the cast.
                        fprintf(f, "%s[%.*s]\n", section.empty() ? "" : "\n", static_cast<int>(dot.size() - 1), key);
                        section = dot;
                }
                fprintf(f, "%s=%s\n", strchr(key, '.') + 1, parser_word(p->parse));
        }
        return 0;
}

// The unit-file directive table: its rows, its lookup and the key list, against gperf's table over the
// same keys, and the dump of all known directives.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <syslog.h>

#include "automount.h"
#include "cgroup-context.h"
#include "condition.h"
#include "exec-context.h"
#include "image-policy.h"
#include "in-addr-prefix-util.h"
#include "kill.h"
#include "rlimit-util.h"
#include "unit-def.h"
#include "exec-credential.h"
#include "hashmap.h"
#include "gperf-peer.h"
#include "load-fragment.h"
#include "missing-peer.h"
#include "mount.h"
#include "path.h"
#include "scope.h"
#include "scratch-units.h"
#include "service.h"
#include "slice.h"
#include "socket.h"
#include "swap.h"
#include "temp-dir.h"
#include "timer.h"
#include "unit.h"

namespace {

// Walks the packed key list, in which each name ends with a NUL and an empty name ends the whole.
// The keys come back in list order, and the tests rely on that: KeyListAndRows derives the section
// order from it, and EveryRowAsTheKeyListGivesIt compares it position by position.
std::vector<std::string> table_keys() {
        std::vector<std::string> keys;
        // The extra 1 steps over the NUL that ends a name. If the byte there is itself NUL, the
        // list is over, so an empty list gives an empty vector and a loop over the keys checks
        // nothing. KeyListAndRows guards against that by demanding all the sections.
        for (const char *k = load_fragment_gperf_nulstr; *k; k += strlen(k) + 1)
                keys.emplace_back(k);
        return keys;
}

// Returns the row for a full "Section.Key" name, or null when no row has that name. The length is
// passed along with the bytes, so a trailing space counts as part of the key and must make the
// lookup miss.
const ConfigPerfItem *find(const std::string &key) {
        return load_fragment_gperf_lookup(key.data(), key.size());
}

// "Service.Type" gives "Service". Without a dot, find() returns npos and substr() hands back the
// whole string.
std::string section_of(const std::string &key) {
        return key.substr(0, key.find('.'));
}

// Every key of the list is a row of that name; the list runs section by section in the fixed order, each
// section once, and its keys are those of the table and no others.
TEST(LoadFragmentTable, KeyListAndRows) {
        std::vector<std::string> keys = table_keys();
        const std::vector<std::string> order = {"Unit",  "Service", "Socket", "Mount", "Automount", "Swap",
                                                "Timer", "Path",    "Slice",  "Scope", "Install"};
        // Sections in the order they are met, one entry for each run of keys rather than one for
        // each key.
        std::vector<std::string> seen;
        std::map<std::string, size_t> per_section;
        std::set<std::string> distinct;
        for (const std::string &k : keys) {
                SCOPED_TRACE(k);
                const ConfigPerfItem *p = find(k);
                // ASSERT leaves the test at once, so the row is not dereferenced when the lookup
                // missed. The checks below use EXPECT, so one run can report several wrong keys.
                ASSERT_NE(p, nullptr);
                EXPECT_STREQ(p->section_and_lvalue, k.c_str());
                // insert() reports false in second when the key was there already, so a name
                // listed twice fails here.
                EXPECT_TRUE(distinct.insert(k).second);
                // 9 and 43 are the shortest and longest lengths the lookup accepts, both included.
                // LengthsOutsideTheKeysAreRefused probes the neighbours 8 and 44, so a new key
                // outside this range means changing both tests.
                EXPECT_GE(k.size(), 9u);
                EXPECT_LE(k.size(), 43u);
                // Only a change of section is recorded. Keys of Unit, Unit, Service leave two
                // entries, while Unit, Service, Unit would leave three and no longer equal the
                // expected order. That is how a section split in two is caught.
                if (seen.empty() || seen.back() != section_of(k))
                        seen.push_back(section_of(k));
                per_section[section_of(k)]++;
        }
        EXPECT_EQ(seen, order);
        // Exact counts, 1343 keys in all. A directive added to one section raises one number; one
        // added to a block that several types share raises the number of each section that carries
        // it.
        const std::map<std::string, size_t> sizes = {
                {"Unit", 116}, {"Service", 277}, {"Socket", 291}, {"Mount", 238}, {"Automount", 4}, {"Swap", 232},
                {"Timer", 16}, {"Path", 10},     {"Slice", 70},   {"Scope", 83},  {"Install", 6}};
        EXPECT_EQ(per_section, sizes);
}

// A row's target lies inside the object of its section's type: a row written against the wrong type
// would scribble past it.
TEST(LoadFragmentTable, TargetsLieInsideTheirUnitType) {
        // Install has no object type of its own and borrows the size of Unit. Any size would do
        // there, since its rows have no parser and must have offset 0, as checked below.
        const std::map<std::string, size_t> object_size = {
                {"Unit", sizeof(Unit)},   {"Service", sizeof(Service)},     {"Socket", sizeof(Socket)},
                {"Mount", sizeof(Mount)}, {"Automount", sizeof(Automount)}, {"Swap", sizeof(Swap)},
                {"Timer", sizeof(Timer)}, {"Path", sizeof(Path)},           {"Slice", sizeof(Slice)},
                {"Scope", sizeof(Scope)}, {"Install", sizeof(Unit)}};
        for (const std::string &k : table_keys()) {
                SCOPED_TRACE(k);
                const ConfigPerfItem *p = find(k);
                // The bound is strict because an offset equal to the size is already the first
                // byte past the object. at() throws for a section missing from the map, so a new
                // section cannot slip by unmeasured.
                EXPECT_LT(p->offset, object_size.at(section_of(k)));
                if (section_of(k) == "Install") {
                        EXPECT_EQ(p->parse, nullptr); // the installer's keys, ignored here
                }
                // Without a parser nothing is written, so the row must not carry a target that
                // seems to mean something.
                if (!p->parse) {
                        EXPECT_EQ(p->offset, 0u);
                }
        }
}

// Builds a map entry from one token: its spelling as the text and the function it names as the
// value. The two cannot drift apart, and a name that is not a declared parser does not compile.
#define PARSER(name)                                                                                                   \
        { #name, name }
// Every parser a row may name, by name.
const std::map<std::string, ConfigParserCallback> parsers_by_name = {
        PARSER(config_parse_address_families),
        PARSER(config_parse_allowed_cpuset),
        PARSER(config_parse_bind_paths),
        PARSER(config_parse_blockio_bandwidth),
        PARSER(config_parse_blockio_device_weight),
        PARSER(config_parse_blockio_weight),
        PARSER(config_parse_bool),
        PARSER(config_parse_bpf_foreign_program),
        PARSER(config_parse_bus_name),
        PARSER(config_parse_capability_set),
        PARSER(config_parse_cg_cpu_weight),
        PARSER(config_parse_cg_weight),
        PARSER(config_parse_cgroup_nft_set),
        PARSER(config_parse_cgroup_socket_bind),
        PARSER(config_parse_collect_mode),
        PARSER(config_parse_colon_separated_paths),
        PARSER(config_parse_cpu_quota),
        PARSER(config_parse_cpu_shares),
        PARSER(config_parse_delegate),
        PARSER(config_parse_delegate_subgroup),
        PARSER(config_parse_device_allow),
        PARSER(config_parse_device_policy),
        PARSER(config_parse_disable_controllers),
        PARSER(config_parse_documentation),
        PARSER(config_parse_emergency_action),
        PARSER(config_parse_environ),
        PARSER(config_parse_exec),
        PARSER(config_parse_exec_coredump_filter),
        PARSER(config_parse_exec_cpu_affinity),
        PARSER(config_parse_exec_cpu_sched_policy),
        PARSER(config_parse_exec_cpu_sched_prio),
        PARSER(config_parse_exec_directories),
        PARSER(config_parse_exec_input),
        PARSER(config_parse_exec_input_data),
        PARSER(config_parse_exec_input_text),
        PARSER(config_parse_exec_io_class),
        PARSER(config_parse_exec_io_priority),
        PARSER(config_parse_exec_keyring_mode),
        PARSER(config_parse_exec_mount_propagation_flag),
        PARSER(config_parse_exec_nice),
        PARSER(config_parse_exec_oom_score_adjust),
        PARSER(config_parse_exec_output),
        PARSER(config_parse_exec_preserve_mode),
        PARSER(config_parse_exec_root_hash),
        PARSER(config_parse_exec_root_hash_sig),
        PARSER(config_parse_exec_secure_bits),
        PARSER(config_parse_exec_selinux_context),
        PARSER(config_parse_exec_smack_process_label),
        PARSER(config_parse_exec_apparmor_profile),
        PARSER(config_parse_exec_utmp_mode),
        PARSER(config_parse_exit_status),
        PARSER(config_parse_extension_images),
        PARSER(config_parse_fdname),
        PARSER(config_parse_iec_size),
        PARSER(config_parse_image_policy),
        PARSER(config_parse_import_credential),
        PARSER(config_parse_in_addr_prefixes),
        PARSER(config_parse_int),
        PARSER(config_parse_io_device_latency),
        PARSER(config_parse_io_device_weight),
        PARSER(config_parse_io_limit),
        PARSER(config_parse_ip_filter_bpf_progs),
        PARSER(config_parse_ip_tos),
        PARSER(config_parse_job_mode),
        PARSER(config_parse_job_mode_isolate),
        PARSER(config_parse_job_running_timeout_sec),
        PARSER(config_parse_job_timeout_sec),
        PARSER(config_parse_kill_mode),
        PARSER(config_parse_load_credential),
        PARSER(config_parse_log_extra_fields),
        PARSER(config_parse_log_facility),
        PARSER(config_parse_log_filter_patterns),
        PARSER(config_parse_log_level),
        PARSER(config_parse_log_namespace),
        PARSER(config_parse_long),
        PARSER(config_parse_managed_oom_mem_pressure_duration_sec),
        PARSER(config_parse_managed_oom_mem_pressure_limit),
        PARSER(config_parse_managed_oom_mode),
        PARSER(config_parse_managed_oom_preference),
        PARSER(config_parse_memory_limit),
        PARSER(config_parse_memory_pressure_watch),
        PARSER(config_parse_mode),
        PARSER(config_parse_mount_images),
        PARSER(config_parse_mount_node),
        PARSER(config_parse_namespace_path_strv),
        PARSER(config_parse_notify_access),
        PARSER(config_parse_nsec),
        PARSER(config_parse_numa_mask),
        PARSER(config_parse_numa_policy),
        PARSER(config_parse_obsolete_unit_deps),
        PARSER(config_parse_oom_policy),
        PARSER(config_parse_open_file),
        PARSER(config_parse_pass_environ),
        PARSER(config_parse_path_spec),
        PARSER(config_parse_personality),
        PARSER(config_parse_pid_file),
        PARSER(config_parse_private_pids),
        PARSER(config_parse_private_tmp),
        PARSER(config_parse_private_users),
        PARSER(config_parse_proc_subset),
        PARSER(config_parse_protect_control_groups),
        PARSER(config_parse_protect_home),
        PARSER(config_parse_protect_proc),
        PARSER(config_parse_protect_system),
        PARSER(config_parse_reboot_parameter),
        PARSER(config_parse_restrict_filesystems),
        PARSER(config_parse_restrict_namespaces),
        PARSER(config_parse_restrict_network_interfaces),
        PARSER(config_parse_rlimit),
        PARSER(config_parse_root_image_options),
        PARSER(config_parse_sec),
        PARSER(config_parse_sec_def_infinity),
        PARSER(config_parse_sec_fix_0),
        PARSER(config_parse_service_exit_type),
        PARSER(config_parse_service_restart),
        PARSER(config_parse_service_restart_mode),
        PARSER(config_parse_service_sockets),
        PARSER(config_parse_service_timeout),
        PARSER(config_parse_service_timeout_abort),
        PARSER(config_parse_service_timeout_failure_mode),
        PARSER(config_parse_service_type),
        PARSER(config_parse_set_credential),
        PARSER(config_parse_set_status),
        PARSER(config_parse_signal),
        PARSER(config_parse_socket_bind),
        PARSER(config_parse_socket_bindtodevice),
        PARSER(config_parse_socket_listen),
        PARSER(config_parse_socket_protocol),
        PARSER(config_parse_socket_service),
        PARSER(config_parse_socket_timestamping),
        PARSER(config_parse_string),
        PARSER(config_parse_swap_priority),
        PARSER(config_parse_syscall_archs),
        PARSER(config_parse_syscall_errno),
        PARSER(config_parse_syscall_filter),
        PARSER(config_parse_syscall_log),
        PARSER(config_parse_tasks_max),
        PARSER(config_parse_temporary_filesystems),
        PARSER(config_parse_timer),
        PARSER(config_parse_trigger_unit),
        PARSER(config_parse_tristate),
        PARSER(config_parse_tty_size),
        PARSER(config_parse_unit_condition_path),
        PARSER(config_parse_unit_condition_string),
        PARSER(config_parse_unit_deps),
        PARSER(config_parse_unit_env_file),
        PARSER(config_parse_unit_mounts_for),
        PARSER(config_parse_unit_path_printf),
        PARSER(config_parse_unit_path_strv_printf),
        PARSER(config_parse_unit_slice),
        PARSER(config_parse_unit_string_printf),
        PARSER(config_parse_unset_environ),
        PARSER(config_parse_unsigned),
        PARSER(config_parse_user_group_compat),
        PARSER(config_parse_user_group_strv_compat),
        PARSER(config_parse_warn_compat),
        PARSER(config_parse_working_directory),
};
#undef PARSER

// The argument a key-list row gives: a number, or a dependency by name; the condition and resource-limit
// parsers take the kind their key names.
int expected_ltype(const std::string &key, const std::string &parser, const std::string &arg) {
        // The key arrives here without its section, so "AssertPathExists" is told from
        // "ConditionPathExists" by its first letters. The argument column is not consulted for
        // these parsers.
        if (parser == "config_parse_unit_condition_path" || parser == "config_parse_unit_condition_string")
                return key.starts_with("Assert") ? assert_type_from_string(key.c_str())
                                                 : condition_type_from_string(key.c_str());
        // The whole key is handed over, "Limit" included: LimitNOFILE has to come out as
        // RLIMIT_NOFILE, the value SectionsHaveRowsOfTheirOwn expects for Mount.LimitNOFILE.
        if (parser == "config_parse_rlimit")
                return rlimit_from_string_harder(key.c_str());
        // For these two parsers the argument column holds the name of a dependency, which is
        // turned into its enum value so that the list does not depend on the numbering.
        if (parser == "config_parse_unit_deps" || parser == "config_parse_obsolete_unit_deps")
                return unit_dependency_from_string(arg.c_str());
        // stoi() throws when the argument does not begin with a number, so a misplaced name in the
        // list fails the test instead of being read as 0.
        return std::stoi(arg);
}

// Where each type embeds the shared contexts: a row of a shared block lands inside its context.
struct Embedded {
        // Byte offsets of the three contexts, counted from the start of the type's object, as the
        // offsets in the rows are.
        size_t exec, cgroup, kill;
};
// A 0 fills the place of a context for which no member is named here: exec and kill for Slice,
// exec for Scope. Sections left out altogether, such as Timer, make at() throw if one of their
// rows claims a shared block and has a non-zero offset.
const std::map<std::string, Embedded> embedded = {
        {"Service",
         {offsetof(Service, exec_context), offsetof(Service, cgroup_context), offsetof(Service, kill_context)}},
        {"Socket", {offsetof(Socket, exec_context), offsetof(Socket, cgroup_context), offsetof(Socket, kill_context)}},
        {"Mount", {offsetof(Mount, exec_context), offsetof(Mount, cgroup_context), offsetof(Mount, kill_context)}},
        {"Swap", {offsetof(Swap, exec_context), offsetof(Swap, cgroup_context), offsetof(Swap, kill_context)}},
        {"Slice", {0, offsetof(Slice, cgroup_context), 0}},
        {"Scope", {0, offsetof(Scope, cgroup_context), offsetof(Scope, kill_context)}},
};

// The committed key list, row by row: the table holds exactly its keys in its order, each with the parser
// and argument the list gives, and a row of a shared block writes inside that block's context of its type.
// Only the installer's keys go without a parser.
TEST(LoadFragmentTable, EveryRowAsTheKeyListGivesIt) {
        std::ifstream list(VX_DIRECTIVE_KEYS);
        ASSERT_TRUE(list) << VX_DIRECTIVE_KEYS;
        std::vector<std::string> keys = table_keys();
        size_t n = 0;
        std::string line;
        // Each line holds four words split by blanks: key, parser, argument and block, with "-"
        // for no parser or no block. A line with fewer words, even an empty one, stops the test.
        while (std::getline(list, line)) {
                std::istringstream words(line);
                std::string key, parser, arg, block;
                ASSERT_TRUE(words >> key >> parser >> arg >> block) << line;
                SCOPED_TRACE(key);
                // Must come before keys[n] is read. A list longer than the table stops here; a
                // shorter one is caught by the count after the loop.
                ASSERT_LT(n, keys.size());
                // The index moves on even when the names differ, and before any of the continue
                // statements, so line and key stay paired for the rest of the run. EXPECT_EQ
                // evaluates its arguments once, which makes the increment inside it sound.
                EXPECT_EQ(keys[n++], key);
                const ConfigPerfItem *p = find(key);
                ASSERT_NE(p, nullptr);
                std::string section = section_of(key);
                // A row without a parser has no argument or block worth comparing, so the
                // remaining checks are skipped for it.
                if (parser == "-") {
                        EXPECT_EQ(section, "Install");
                        EXPECT_EQ(p->parse, nullptr);
                        continue;
                }
                // Checked with ASSERT so that a parser missing from the map is reported by name,
                // rather than by the exception at() would throw on the next line.
                ASSERT_TRUE(parsers_by_name.contains(parser)) << parser;
                EXPECT_EQ(p->parse, parsers_by_name.at(parser)) << parser;
                EXPECT_EQ(p->ltype, expected_ltype(key.substr(key.find('.') + 1), parser, arg)) << parser;
                // An offset of 0 points at the start of the object and not at a field of a
                // context. Such a row may still belong to a shared block, so it is left out of the
                // range check instead of failing it.
                if (block == "-" || p->offset == 0)
                        continue;
                const Embedded &e = embedded.at(section);
                // Picks where the block's context starts in this type and how long it is. Any word
                // other than "exec" and "cgroup" is taken as the kill block.
                auto [start, size] = block == "exec"     ? std::pair{e.exec, sizeof(ExecContext)}
                                     : block == "cgroup" ? std::pair{e.cgroup, sizeof(CGroupContext)}
                                                         : std::pair{e.kill, sizeof(KillContext)};
                // The range includes its start and excludes its end. With a context at 1000 that
                // is 500 bytes long, offsets 1000 to 1499 pass and 1500 fails.
                EXPECT_GE(p->offset, start) << block;
                EXPECT_LT(p->offset, start + size) << block;
        }
        // Catches keys of the table for which the list has no line; the loop alone would end
        // quietly before reaching them.
        EXPECT_EQ(n, keys.size());
}

// The old and new names of one setting fill the same target in the same way.
TEST(LoadFragmentTable, KeysOfOneSettingShareTheirTarget) {
        const std::pair<const char *, const char *> pairs[] = {
                {"Unit.BindTo", "Unit.BindsTo"},
                {"Unit.PropagateReloadTo", "Unit.PropagatesReloadTo"},
                {"Unit.PropagateReloadFrom", "Unit.ReloadPropagatedFrom"},
                {"Unit.StartLimitInterval", "Unit.StartLimitIntervalSec"},
                {"Service.ReadWriteDirectories", "Service.ReadWritePaths"},
                {"Socket.ReadOnlyDirectories", "Socket.ReadOnlyPaths"},
                {"Mount.InaccessibleDirectories", "Mount.InaccessiblePaths"},
                {"Service.TimeoutSec", "Service.TimeoutStartSec"},
        };
        for (auto [old_key, new_key] : pairs) {
                SCOPED_TRACE(old_key);
                const ConfigPerfItem *a = find(old_key), *b = find(new_key);
                ASSERT_NE(a, nullptr);
                ASSERT_NE(b, nullptr);
                // The fields are compared and not the row pointers, because each name has a row of
                // its own. Parser, argument and offset together decide what an assignment does, so
                // equal values make the two names interchangeable.
                EXPECT_EQ(a->parse, b->parse);
                EXPECT_EQ(a->ltype, b->ltype);
                EXPECT_EQ(a->offset, b->offset);
        }
        // The [Service] names of unit settings fill the unit's own fields.
        for (const char *key : {"StartLimitInterval", "StartLimitBurst", "StartLimitAction", "FailureAction"}) {
                const ConfigPerfItem *u = find(std::string("Unit.") + key), *s = find(std::string("Service.") + key);
                ASSERT_NE(u, nullptr);
                ASSERT_NE(s, nullptr);
                // A Service holds its Unit in meta, so the field's place in the Service is the
                // place of meta plus the field's place in the Unit. For StartLimitBurst the sum is
                // offsetof(Service, meta.start_ratelimit.burst), which the next test spells out
                // directly.
                EXPECT_EQ(s->offset, offsetof(Service, meta) + u->offset) << key;
        }
        // OnFailureIsolate= is a boolean form of the failure job mode.
        EXPECT_EQ(find("Unit.OnFailureIsolate")->offset, find("Unit.OnFailureJobMode")->offset);
}

// One key name means a different setting in different sections.
TEST(LoadFragmentTable, SectionsHaveRowsOfTheirOwn) {
        // One expected row, field by field. A null parser stands for a key that is known but not
        // parsed, and the offset is counted from the start of the section's own type.
        struct Case {
                const char *key;
                ConfigParserCallback parser;
                int ltype;
                size_t offset;
        };
        // The offsets are written with offsetof on the real members, so a change in a struct's
        // layout moves both sides together, while a row aimed at the wrong member still fails. The
        // first entries pair names such as Type and Priority that lead to different parsers in
        // different sections.
        const Case cases[] = {
                {"Service.Type", config_parse_service_type, 0, offsetof(Service, type)},
                {"Mount.Type", config_parse_unit_string_printf, 0, offsetof(Mount, file_spec.fstype)},
                {"Socket.Priority", config_parse_int, 0, offsetof(Socket, priority)},
                {"Swap.Priority", config_parse_swap_priority, 0, offsetof(Swap, file_spec)},
                {"Socket.TimeoutSec", config_parse_sec_fix_0, 0, offsetof(Socket, timeout_usec)},
                {"Service.TimeoutSec", config_parse_service_timeout, 0, 0},
                {"Scope.TimeoutStopSec", config_parse_sec, 0, offsetof(Scope, timeout_stop_usec)},
                {"Slice.Slice", config_parse_unit_slice, 0, 0},
                {"Socket.ExecStopPost", config_parse_exec, SOCKET_EXEC_STOP_POST, offsetof(Socket, exec_command)},
                {"Service.ExecStopPost", config_parse_exec, SERVICE_EXEC_STOP_POST, offsetof(Service, exec_command)},
                // The shared blocks land in each type's own embedded context.
                {"Swap.NoNewPrivileges", config_parse_bool, 0, offsetof(Swap, exec_context.no_new_privileges)},
                {"Socket.DynamicUser", config_parse_bool, 1, offsetof(Socket, exec_context.dynamic_user)},
                {"Mount.LimitNOFILE", config_parse_rlimit, RLIMIT_NOFILE, offsetof(Mount, exec_context.rlimit)},
                {"Scope.KillSignal", config_parse_signal, 0, offsetof(Scope, kill_context.kill_signal)},
                {"Slice.CPUAccounting", config_parse_bool, 0, offsetof(Slice, cgroup_context.cpu_accounting)},
                {"Service.StartLimitBurst", config_parse_unsigned, 0, offsetof(Service, meta.start_ratelimit.burst)},
                {"Unit.StartLimitBurst", config_parse_unsigned, 0, offsetof(Unit, start_ratelimit.burst)},
                {"Unit.IgnoreOnSnapshot", config_parse_warn_compat, 1, 0},
                {"Install.WantedBy", nullptr, 0, 0},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.key);
                const ConfigPerfItem *p = find(c.key);
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(p->parse, c.parser);
                EXPECT_EQ(p->ltype, c.ltype);
                EXPECT_EQ(p->offset, c.offset);
        }
        // Known sections without keys of their own, and spellings that are no row.
        for (const char *key : {"Target.Description", "Device.Wants", "service.Type", "Unit.description", "Unit.Slice",
                                "Scope.ExecStart", "Unit.Description "})
                EXPECT_EQ(find(key), nullptr) << key;
}

// Lengths no key has are refused before hashing, whatever bytes follow; a NULL key asks for the length alone.
TEST(LoadFragmentTable, LengthsOutsideTheKeysAreRefused) {
        for (const std::string &k : table_keys()) {
                // The 64 extra bytes make sure that 44 bytes can be read even from the shortest
                // key, which has 9. For a key of 43 the probe is the key itself plus one x, the
                // closest miss above the limit.
                std::string longer = k + std::string(64, 'x');
                EXPECT_EQ(load_fragment_gperf_lookup(longer.data(), 44), nullptr);
                // The first 8 bytes of a real key, one fewer than the shortest key has, so the
                // refusal cannot come from strange bytes.
                EXPECT_EQ(load_fragment_gperf_lookup(k.data(), 8), nullptr);
        }
        // With no bytes to read, the answer can depend on the length alone: null for 8 and 44, not
        // null for the limits 9 and 43 themselves. Only null or not null is checked, not which row
        // comes back.
        EXPECT_EQ(load_fragment_gperf_lookup(nullptr, 8), nullptr);
        EXPECT_NE(load_fragment_gperf_lookup(nullptr, 9), nullptr);
        EXPECT_NE(load_fragment_gperf_lookup(nullptr, 43), nullptr);
        EXPECT_EQ(load_fragment_gperf_lookup(nullptr, 44), nullptr);
}

// The parser's lookup joins section and key; a key that cannot make a row's length is refused before any
// text is built, even one as long as a line may be.
TEST(LoadFragmentTable, ConfigLookupJoinsSectionAndKey) {
        const void *table = config_perf_table(load_fragment_gperf_lookup);
        // Zeroed bytes with the size and alignment of a Service; no Service is constructed. That
        // is enough because the test only compares addresses and never calls a parser on them.
        alignas(Service) unsigned char object[sizeof(Service)] = {};
        ConfigParserCallback func;
        int ltype;
        void *data;
        // A result of 1 means a row was found. The lookup then fills in the parser and argument,
        // and turns the row's offset into an address inside the object passed last.
        EXPECT_EQ(config_item_perf_lookup(table, "Service", "RestartSec", &func, &ltype, &data, object), 1);
        EXPECT_EQ(func, config_parse_sec);
        EXPECT_EQ(data, object + offsetof(Service, restart_usec));
        EXPECT_EQ(config_item_perf_lookup(table, "Mount", "Type", &func, &ltype, &data, object), 1);
        EXPECT_EQ(func, config_parse_unit_string_printf);

        std::string huge(1024 * 1024, 'K');
        // "Unit" and "Req" join to "Unit.Req", 8 bytes and so one too short; the second key is a
        // megabyte long. "Unit.Requires" with an empty key would join to "Unit.Requires.", 14
        // bytes and within the limits, so it has to miss on its text: a section that spells out a
        // full key must not find that key's row.
        for (auto [section, key] : {std::pair{"Unit", "Req"}, {"Service", huge.c_str()}, {"Unit.Requires", ""}}) {
                // Both outputs start out non-null, so the null checks below prove that a miss
                // clears them. Without this, values left from an earlier pass would go unnoticed.
                // A miss returns 0.
                func = config_parse_bool, data = object;
                EXPECT_EQ(config_item_perf_lookup(table, section, key, &func, &ltype, &data, object), 0);
                EXPECT_EQ(func, nullptr);
                EXPECT_EQ(data, nullptr);
        }
}

// gperf's table over the same key list gives the same answer for every key, for near misses and for
// random text.
TEST(LoadFragmentTable, AnswersAsGperfDoes) {
        if (!vxtest::GperfPeer::available())
                VX_SKIP_MISSING_PEER() << "gperf is not installed";
        std::vector<std::string> keys = table_keys();
        // Declared before the peer that is given its path, so it is destroyed after the peer.
        vxtest::TempDir dir("vx-gperf-peer");
        vxtest::GperfPeer peer(keys, dir.path(), VX_TEST_C_COMPILER);

        // Two misses agree, and a hit on one side only does not. When both hit, the names must
        // equal each other and also the text asked for, so two tables giving the same wrong row
        // would still be reported.
        auto same = [&](const std::string &s) {
                const ConfigPerfItem *ours = load_fragment_gperf_lookup(s.data(), s.size());
                const char *theirs = peer.lookup()(s.data(), s.size());
                if (!ours || !theirs)
                        return !ours && !theirs;
                return strcmp(ours->section_and_lvalue, theirs) == 0 && s == theirs;
        };
        for (const std::string &k : keys)
                EXPECT_TRUE(same(k)) << k;

        // The fixed seed makes each run try the same strings, so a failure can be repeated. Plain
        // remainders are used instead of the standard distributions, whose results may differ
        // between libraries.
        std::mt19937 rng(150);
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
        size_t mismatches = 0;
        for (int i = 0; i < 100000; i++) {
                std::string s;
                // Odd rounds take near misses and even rounds random text, 50000 of each.
                if (i % 2) {
                        // A key with one byte changed, dropped or added: the near misses a hash may confuse.
                        s = keys[rng() % keys.size()];
                        // A position from 0 to the last byte; keys are never empty, so the
                        // remainder is defined. An insertion goes in front of that byte, so
                        // nothing is added after the end of a key.
                        size_t at = rng() % s.size();
                        switch (rng() % 3) {
                        case 0:
                                // One draw in 65 picks the byte that was there already and leaves
                                // a real key. That does no harm, since the two tables are compared
                                // with each other and no miss is assumed.
                                s[at] = alphabet[rng() % alphabet.size()];
                                break;
                        case 1:
                                // Dropping a byte from a 9-byte key gives 8, and the insertion
                                // below can turn 43 into 44, so near misses also cross both length
                                // limits.
                                s.erase(at, 1);
                                break;
                        default:
                                s.insert(at, 1, alphabet[rng() % alphabet.size()]);
                        }
                } else {
                        // Lengths run from 0 to 49, which covers the empty string, the accepted
                        // range of 9 to 43 and a few lengths above it.
                        s.resize(rng() % 50);
                        for (char &c : s)
                                c = alphabet[rng() % alphabet.size()];
                }
                // The counter moves only when the answers differ, because && skips its right side
                // otherwise. The first ten strings are printed and the rest only counted, which
                // keeps a badly broken table from flooding the output.
                if (!same(s) && mismatches++ < 10)
                        ADD_FAILURE() << "different answers for \"" << s << "\"";
        }
        EXPECT_EQ(mismatches, 0u);
}

// Captures the dump in memory and returns it as a string. EXPECT is used because the ASSERT macros
// of GoogleTest work only in functions that return void.
std::string dump() {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(unit_dump_config_items(f), 0);
        // The stream sets buf and size when it is flushed or closed, so closing must come before
        // the string is built from them.
        fclose(f);
        std::string s(buf, size);
        // The buffer of open_memstream() belongs to the caller even after the stream is closed, so
        // it is freed once its bytes are copied.
        free(buf);
        return s;
}

// The dump of every directive, compared with the committed list: removed options are left out, options
// built without their support say so, and each section starts after one empty line.
TEST(LoadFragmentTable, DumpOfConfigItems) {
        std::string out = dump();
        std::ifstream golden(VX_UNIT_CONFIG_ITEMS_GOLDEN);
        ASSERT_TRUE(golden) << VX_UNIT_CONFIG_ITEMS_GOLDEN;
        std::stringstream expected;
        expected << golden.rdbuf();
        EXPECT_EQ(out, expected.str());

        // These checks stand apart from the golden file, so refreshing that file from wrong output
        // does not make the test pass. The leading newline ties each name to the start of a line;
        // without it "Capabilities=" would also match the end of "AmbientCapabilities=".
        EXPECT_EQ(out.find("\nCapabilities="), std::string::npos);
        EXPECT_EQ(out.find("\nSysVStartPriority="), std::string::npos);
        EXPECT_EQ(out.find("\nIgnoreOnSnapshot="), std::string::npos);
        EXPECT_NE(out.find("\nAppArmorProfile=OTHER\n"), std::string::npos);
        EXPECT_TRUE(out.starts_with("[Unit]\nDescription=STRING\n")) << out.substr(0, 64);
        // Pins a whole boundary at once: the last key of one section, a single empty line, the
        // next header and its first key.
        EXPECT_NE(out.find("\nWatchdogSignal=SIGNAL\n\n[Socket]\nListenStream=SOCKET [...]\n"), std::string::npos);
        EXPECT_NE(out.find("\n\n[Install]\nAlias=OTHER\n"), std::string::npos);
        // Three newlines in a row would be two empty lines, as could be left by a section that
        // prints its separator twice.
        EXPECT_EQ(out.find("\n\n\n"), std::string::npos);
        std::istringstream lines(out);
        std::string line;
        std::vector<std::string> headers;
        // Only lines that begin with a bracket are headers; a value such as "SOCKET [...]" has its
        // bracket further along and is passed over.
        while (std::getline(lines, line))
                if (line.starts_with("["))
                        headers.push_back(line);
        const std::vector<std::string> order = {"[Unit]",  "[Service]", "[Socket]", "[Mount]", "[Automount]", "[Swap]",
                                                "[Timer]", "[Path]",    "[Slice]",  "[Scope]", "[Install]"};
        EXPECT_EQ(headers, order);
}

// Supplies the name for the scratch directory setup; write(), load() and log, which the tests
// below use, come from the base fixture.
struct TableLoadTest : vxtest::ScratchUnitsTest {
        TableLoadTest() : ScratchUnitsTest("vx-table-load") {}
};

// The shared blocks fill each type's own contexts, and [Service] keys that name unit settings fill the
// unit's.
TEST_F(TableLoadTest, SharedBlocksFillTheTypesContexts) {
        // One unit that sets keys from the exec, kill and cgroup blocks, along with [Service]
        // names of unit settings, so that a row aimed at the wrong context shows up as a field
        // left unset.
        write("s.service", "[Unit]\nDefaultDependencies=no\nRefuseManualStop=yes\n"
                           "[Service]\nExecStart=/bin/true\nNoNewPrivileges=yes\nLimitNOFILE=1024:2048\n"
                           "SyslogFacility=local3\nSyslogLevel=debug\nUMask=0077\nKillSignal=SIGINT\n"
                           "CPUAccounting=yes\nRuntimeDirectoryMode=0700\nStartLimitBurst=7\nTimerSlackNSec=100\n"
                           "LoadCredentialEncrypted=key:/etc/key\nProtectSystem=strict\nNice=5\nCPUQuota=20%\n"
                           "[Install]\nWantedBy=multi-user.target\n");
        // load() returns a Unit, and the cast back to the Service relies on meta being at the very
        // start of it.
        auto s = reinterpret_cast<Service *>(load("s.service"));
        ASSERT_EQ(s->meta.load_state, UNIT_LOADED) << log;
        EXPECT_TRUE(s->meta.refuse_manual_stop);
        EXPECT_TRUE(s->exec_context.no_new_privileges);
        // Limits are held by pointer, so the entry is checked before it is read. In "1024:2048"
        // the first number is the soft limit and the second the hard one.
        ASSERT_NE(s->exec_context.rlimit[RLIMIT_NOFILE], nullptr);
        EXPECT_EQ(s->exec_context.rlimit[RLIMIT_NOFILE]->rlim_cur, 1024u);
        EXPECT_EQ(s->exec_context.rlimit[RLIMIT_NOFILE]->rlim_max, 2048u);
        // Two keys share this one field. SyslogLevel= comes second in the file and must replace
        // only the level bits, leaving the facility set by the line before it.
        EXPECT_EQ(s->exec_context.syslog_priority, LOG_LOCAL3 | LOG_DEBUG);
        EXPECT_EQ(s->exec_context.umask, 0077u);
        EXPECT_EQ(s->kill_context.kill_signal, SIGINT);
        EXPECT_TRUE(s->cgroup_context.cpu_accounting);
        EXPECT_EQ(s->exec_context.directories[EXEC_DIRECTORY_RUNTIME].mode, 0700u);
        EXPECT_EQ(s->meta.start_ratelimit.burst, 7u);
        EXPECT_EQ(s->exec_context.timer_slack_nsec, 100u);
        // "key:/etc/key" is split at the colon, and the credential is filed under the name before
        // it. The plain and the encrypted directive fill the same kind of entry, so the flag is
        // what tells them apart.
        auto lc = static_cast<ExecLoadCredential *>(hashmap_get(s->exec_context.load_credentials, "key"));
        ASSERT_NE(lc, nullptr);
        EXPECT_TRUE(lc->encrypted);
        // A resource-control setting lands in the service's own context; an [Install] key passes without a word.
        EXPECT_EQ(s->exec_context.protect_system, PROTECT_SYSTEM_STRICT);
        // A setting that was refused or unknown would be named in the log, so finding no mention
        // shows that it was accepted quietly.
        EXPECT_EQ(log.find("CPUQuota"), std::string::npos) << log;
        EXPECT_EQ(log.find("WantedBy"), std::string::npos) << log;
        // The quota is kept as CPU time in microseconds per second: 20% of 1000000 is 200000.
        EXPECT_EQ(s->cgroup_context.cpu_quota_per_sec_usec, 200000u);
        // The flag is checked apart from the value because 0 is itself a valid nice level, so the
        // number alone cannot show that one was set.
        EXPECT_TRUE(s->exec_context.nice_set);
        EXPECT_EQ(s->exec_context.nice, 5);

        // The same shared blocks again, one key from each, now in a type whose contexts lie at
        // other offsets. Rows copied from the Service section without adjusting the type would
        // fail here.
        write("p.socket", "[Unit]\nDefaultDependencies=no\n[Socket]\nListenFIFO=/run/p.fifo\n"
                          "NoNewPrivileges=yes\nSendSIGHUP=yes\nTasksAccounting=yes\n");
        auto p = reinterpret_cast<Socket *>(load("p.socket"));
        ASSERT_EQ(p->meta.load_state, UNIT_LOADED) << log;
        EXPECT_TRUE(p->exec_context.no_new_privileges);
        EXPECT_TRUE(p->kill_context.send_sighup);
        EXPECT_TRUE(p->cgroup_context.tasks_accounting);
}

// Sections and keys the table does not know, and fatal and non-fatal bad values of its rows.
TEST_F(TableLoadTest, DispatchOfUnknownAndBadSettings) {
        // [Target] is a known section without keys, so Foo is reported as an unknown key, while
        // [Nope] is reported as an unknown section. Names that begin with X- are skipped in
        // silence, both as section and as key. None of this stops the load, and Description, which
        // follows the ignored lines, still takes effect.
        write("t.target", "[Target]\nFoo=1\n[X-Foo]\nBar=2\n[Unit]\nX-Key=3\nDescription=T\n[Nope]\nA=1\n");
        Unit *t = load("t.target");
        EXPECT_EQ(t->load_state, UNIT_LOADED) << log;
        EXPECT_STREQ(t->description, "T");
        EXPECT_NE(log.find("Unknown key 'Foo' in section [Target], ignoring."), std::string::npos) << log;
        EXPECT_NE(log.find("Unknown section 'Nope'. Ignoring."), std::string::npos) << log;
        EXPECT_EQ(log.find("X-Foo"), std::string::npos) << log;
        EXPECT_EQ(log.find("X-Key"), std::string::npos) << log;

        // A bad value for this key is reported and dropped, and the unit loads without it.
        write("w.service", "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/true\nNoNewPrivileges=maybe\n");
        Unit *w = load("w.service");
        EXPECT_EQ(w->load_state, UNIT_LOADED) << log;
        EXPECT_NE(log.find("NoNewPrivileges=maybe"), std::string::npos) << log;

        // The same bad word, again for a boolean key, but here the unit must not load. In the
        // table both keys use config_parse_bool; NoNewPrivileges rows carry argument 0 and
        // DynamicUser rows 1, as the Swap and Socket cases above show, and that argument makes the
        // error fatal.
        write("d.service", "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/true\nDynamicUser=maybe\n");
        Unit *d = load("d.service");
        EXPECT_EQ(d->load_state, UNIT_BAD_SETTING) << log;
        EXPECT_NE(log.find("Unit configuration has fatal error, unit will not be started."), std::string::npos) << log;
}

} // namespace

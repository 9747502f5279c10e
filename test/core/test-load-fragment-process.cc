// The parsers of the processes' attributes, called as the directive table calls them on a fresh
// context: value sequences against the stored setting and the configuration log; and on real unit
// files, the settings that fail the unit and the notice about the special user.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "cap-list.h"
#include "cgroup-sandbox.h"
#include "files.h"
#include "capability-util.h"
#include "exec-context.h"
#include "ioprio-util.h"
#include "kill.h"
#include "load-fragment.h"
#include "log-listeners.h"
#include "logged-units.h"
#include "manager.h"
#include "service-machine.h"
#include "service.h"
#include "set.h"
#include "string-util.h"
#include "strv-vector.h"
#include "strv.h"
#include "unit.h"

namespace {

using vxtest::JournalListener;
using vxtest::JournalRecord;

// A line and what it gives back and logs about itself: nothing, or a record of this text (a prefix) and
// priority.
struct Step {
        // The key does triple duty: parser_of() finds the function by it, data_of() finds the
        // storage by it, and the parser receives it as the name of the setting, which messages
        // such as "WorkingDirectory= path is not absolute" then carry.
        const char *key, *value;
        // Null demands that the step leave no record that names a configuration file. A prefix is
        // enough where the text ends in an error description, as in "Failed to parse nice priority
        // 'x', ignoring: ".
        const char *message = nullptr;
        // Journal fields are text, so the level is text too: "4" is a warning, "3" an error, "7"
        // debug. It is not looked at when message is null; steps like {"User", "x", nullptr, "4",
        // 1} spell it out just to reach ret.
        const char *priority = "4";
        // What the parser must return. Refused but tolerated values still give 0, fatal ones give
        // -ENOEXEC, and the User= and TTYRows= parsers give 1 when they store a value, so success
        // is not the same number for all keys.
        int ret = 0;
};

// The storage that one case writes to. The constructor and destructor pair exec_context_init()
// with exec_context_done(), so whatever the parsers allocate inside the context is released when
// the case ends. Pass it by reference, as Check does: a copy would run exec_context_done() twice
// over the same pointers.
struct Settings {
        ExecContext e;
        // Kept beside the context because the kill mode is not one of its fields. It starts at a
        // value that no case expects at its end, so a parser that wrote nothing would be noticed.
        KillMode kill_mode = KILL_PROCESS;
        Settings() { exec_context_init(&e); }
        ~Settings() { exec_context_done(&e); }
};

using Check = std::function<void(const Settings &)>;
// The steps run in order on one Settings and the check sees just the final state, so what an
// intermediate line did shows through its return value, its log record and what survives to the
// end. There must be at least one step, because run() reads steps.back().
struct Case {
        std::vector<Step> steps;
        Check check;
};

// Looks the function up by name with a linear scan. Both capability settings map to one parser;
// what separates them is the key and the pointer from data_of(). A key used in a case needs an
// entry here, or the test reports a failure that names it.
ConfigParserCallback parser_of(const char *key) {
        struct {
                const char *key;
                ConfigParserCallback parser;
        } const parsers[] = {
                {"Nice", config_parse_exec_nice},
                {"OOMScoreAdjust", config_parse_exec_oom_score_adjust},
                {"CoredumpFilter", config_parse_exec_coredump_filter},
                {"IOSchedulingClass", config_parse_exec_io_class},
                {"IOSchedulingPriority", config_parse_exec_io_priority},
                {"CPUSchedulingPolicy", config_parse_exec_cpu_sched_policy},
                {"CPUSchedulingPriority", config_parse_exec_cpu_sched_prio},
                {"CPUAffinity", config_parse_exec_cpu_affinity},
                {"NUMAMask", config_parse_numa_mask},
                {"CapabilityBoundingSet", config_parse_capability_set},
                {"AmbientCapabilities", config_parse_capability_set},
                {"SELinuxContext", config_parse_exec_selinux_context},
                {"SmackProcessLabel", config_parse_exec_smack_process_label},
                {"AppArmorProfile", config_parse_exec_apparmor_profile},
                {"User", config_parse_user_group_compat},
                {"SupplementaryGroups", config_parse_user_group_strv_compat},
                {"WorkingDirectory", config_parse_working_directory},
                {"LogNamespace", config_parse_log_namespace},
                {"LogExtraFields", config_parse_log_extra_fields},
                {"LogFilterPatterns", config_parse_log_filter_patterns},
                {"KillMode", config_parse_kill_mode},
                {"TTYRows", config_parse_tty_size},
        };
        for (const auto &p : parsers)
                if (streq(p.key, key))
                        return p.parser;
        ADD_FAILURE() << "no parser for " << key;
        return nullptr;
}

// Gives the parser the data pointer it expects: some write a single field and need its address,
// the others take the whole ExecContext. The result is a void pointer, so the compiler cannot
// catch a mismatch. When adding a key whose parser writes one field, add a branch here, or it
// falls through and gets the context.
void *data_of(Settings &s, const char *key) {
        ExecContext &e = s.e;
        if (streq(key, "CapabilityBoundingSet"))
                return &e.capability_bounding_set;
        if (streq(key, "AmbientCapabilities"))
                return &e.capability_ambient_set;
        if (streq(key, "User"))
                return &e.user;
        if (streq(key, "SupplementaryGroups"))
                return &e.supplementary_groups;
        if (streq(key, "NUMAMask"))
                return &e.numa_policy;
        if (streq(key, "TTYRows"))
                return &e.tty_rows;
        // The one target outside the ExecContext.
        if (streq(key, "KillMode"))
                return &s.kill_mode;
        return &e;
}

// Adds one loaded unit to the inherited fixture and a runner for the case tables. The unit serves
// as context for the parsers, while the values land in the Settings of each case and not in the
// unit.
struct ProcessParsersTest : vxtest::LoggedUnitsTest {
        ProcessParsersTest() : LoggedUnitsTest("vx-process-parsers") {}

        void SetUp() override {
                LoggedUnitsTest::SetUp();
                // The name matters to the expectations: %n becomes "a.service" and %N becomes "a",
                // which is where "/srv/a", "ns-a" and "N=a!" in the cases come from.
                put("a.service", "[Service]\nExecStart=/bin/true\n");
                u = load("a.service");
                // A fatal failure in SetUp() keeps GoogleTest from running the test body, so no
                // parser is called with a null unit.
                ASSERT_NE(u, nullptr);
        }

        // Each case starts from the defaults; every step is one line of a.service's "f.conf", line 7.
        void run(const std::vector<Case> &cases) {
                vxtest::with_journal([&](JournalListener &journal) {
                        // KillMode=none is expected to log at priority 7, which a lower maximum
                        // level would suppress. The price is unrelated debug output, which the
                        // CONFIG_FILE filter below removes.
                        log_set_max_level(LOG_DEBUG);
                        for (const Case &k : cases) {
                                // Declared inside the loop, so that accumulation is tested between
                                // the steps of one case and nothing leaks into the next.
                                Settings s;
                                for (const Step &step : k.steps) {
                                        // The checks below do not stop at the first mismatch, so
                                        // this trace is what tells which assignment a failure
                                        // belongs to.
                                        SCOPED_TRACE(std::string(step.key) + "=" + step.value);
                                        // The arguments are unit name, file, line, section,
                                        // section line, key, an extra integer, value, destination
                                        // and the unit. The file name and the 7 are arbitrary, but
                                        // they must agree with what config_logged() is asked for
                                        // below.
                                        EXPECT_EQ(parser_of(step.key)("a.service", "f.conf", 7, "Service", 1, step.key,
                                                                      0, step.value, data_of(s, step.key), u),
                                                  step.ret);
                                        // Only what names the line counts: the libraries' debug chatter does not.
                                        std::vector<JournalRecord> records;
                                        // The journal is emptied after each step, so a message is
                                        // charged to the assignment that caused it. The loop
                                        // variable is a non-const reference because matching
                                        // records are moved into the vector.
                                        for (JournalRecord &r : journal.drain())
                                                if (r.get("CONFIG_FILE"))
                                                        records.push_back(std::move(r));
                                        // The text after << is evaluated only if the expectation
                                        // fails, which means the vector has an element, so front()
                                        // is not reached on an empty one. The unbraced if and else
                                        // work because the GoogleTest macros are built to guard
                                        // against a dangling else.
                                        if (!step.message)
                                                EXPECT_TRUE(records.empty())
                                                        << records.front().get("MESSAGE").value_or("");
                                        else
                                                EXPECT_TRUE(vxtest::config_logged(records, "f.conf", 7, step.message,
                                                                                  step.priority));
                                }
                                // The trace of the steps has gone out of scope by now, so the
                                // check gets its own, named after the last assignment of the case.
                                SCOPED_TRACE(std::string("ending ") + k.steps.back().key + "=" + k.steps.back().value);
                                k.check(s);
                        }
                });
        }

        // Set by SetUp() and handed to each parser as its last argument, where specifiers are
        // resolved against it. Nothing in this struct frees it.
        Unit *u = nullptr;
};

// The class sits above bit 13 and the level below it. Best effort is class 2, so this is (2 << 13)
// | 4 = 16388, the same number the IOSchedulingClass=none case spells out.
constexpr int kIoprioDefault = (IOPRIO_CLASS_BE << 13) | 4;

// Most cases here store a good value, follow it with a refused one and check that the good one
// survived. The others look at what an empty value resets, which differs from setting to setting.
TEST_F(ProcessParsersTest, SchedulingAndCoreDumps) {
        run({
                {{{"Nice", "5"}, {"Nice", "20", "Nice priority out of range, ignoring: 20"}},
                 [](const Settings &s) {
                         // The valid range ends at 19, so 20 is the first value refused; the 5 and
                         // its flag stay.
                         EXPECT_EQ(s.e.nice, 5);
                         EXPECT_TRUE(s.e.nice_set);
                 }},
                {{{"Nice", "-3"}, {"Nice", "x", "Failed to parse nice priority 'x', ignoring: "}, {"Nice", ""}},
                 [](const Settings &s) {
                         // An empty Nice= drops the flag but leaves the number, so -3 is still
                         // there. Code that reads nice has to look at nice_set first.
                         EXPECT_EQ(s.e.nice, -3);
                         EXPECT_FALSE(s.e.nice_set);
                 }},
                {{{"OOMScoreAdjust", "-1000"},
                  {"OOMScoreAdjust", "1001", "OOM score adjust value out of range, ignoring: 1001"},
                  {"OOMScoreAdjust", "q", "Failed to parse the OOM score adjust value 'q', ignoring: "}},
                 [](const Settings &s) {
                         // The two values probe the edges of the range: -1000 is the lowest one
                         // accepted and 1001 is one past the highest.
                         EXPECT_EQ(s.e.oom_score_adjust, -1000);
                         EXPECT_TRUE(s.e.oom_score_adjust_set);
                 }},
                // Assignments accumulate; only an empty one resets.
                {{{"CoredumpFilter", "0x1"},
                  {"CoredumpFilter", "private-dax"},
                  {"CoredumpFilter", "nope", "Failed to parse the CoredumpFilter=nope, ignoring: "}},
                 [](const Settings &s) {
                         // The hexadecimal form and the name feed one mask: 0x1 sets bit 0,
                         // private-dax adds bit 7, together 0x81. The unknown name leaves both
                         // bits alone.
                         EXPECT_EQ(s.e.coredump_filter, 0x1u | (1u << 7));
                         EXPECT_TRUE(s.e.coredump_filter_set);
                 }},
                {{{"CoredumpFilter", "all"}, {"CoredumpFilter", ""}},
                 [](const Settings &s) {
                         // Unlike Nice=, the empty value clears the number along with the flag.
                         EXPECT_EQ(s.e.coredump_filter, 0u);
                         EXPECT_FALSE(s.e.coredump_filter_set);
                 }},
                {{{"IOSchedulingPriority", "1"}, {"IOSchedulingClass", "none"}},
                 [](const Settings &s) {
                         // The class none falls back to the best-effort default and takes the
                         // earlier level with it: 16388 is (2 << 13) | 4, whereas keeping the
                         // level 1 would give 16385. The setting still counts as configured.
                         EXPECT_EQ(s.e.ioprio, 16388);
                         EXPECT_TRUE(s.e.ioprio_set);
                 }},
                {{{"IOSchedulingClass", "idle"},
                  {"IOSchedulingPriority", "7"},
                  {"IOSchedulingPriority", "8", "Failed to parse IO priority, ignoring: 8"},
                  {"IOSchedulingClass", "bogus", "Failed to parse IO scheduling class, ignoring: bogus"}},
                 [](const Settings &s) { EXPECT_EQ(s.e.ioprio, (IOPRIO_CLASS_IDLE << 13) | 7); }},
                {{{"IOSchedulingClass", "realtime"}, {"IOSchedulingPriority", ""}},
                 [](const Settings &s) {
                         // Emptying the priority resets class and level together, since both live
                         // in one number; the realtime class assigned before is gone too.
                         EXPECT_EQ(s.e.ioprio, kIoprioDefault);
                         EXPECT_FALSE(s.e.ioprio_set);
                 }},
                {{{"CPUSchedulingPriority", "-1", "CPU scheduling priority is out of range, ignoring: -1"},
                  {"CPUSchedulingPriority", "100", "CPU scheduling priority is out of range, ignoring: 100"},
                  {"CPUSchedulingPriority", "", "Failed to parse CPU scheduling priority, ignoring: "}},
                 [](const Settings &s) {
                         // The accepted range is 0 to 99, so -1 and 100 lie just outside. An empty
                         // value is a parse error for this setting and not a reset, hence the
                         // third warning. With all three refused, the defaults remain.
                         EXPECT_EQ(s.e.cpu_sched_priority, 0);
                         EXPECT_FALSE(s.e.cpu_sched_set);
                 }},
                // The priority moves into the policy's range, at either end.
                {{{"CPUSchedulingPriority", "0"}, {"CPUSchedulingPolicy", "fifo"}},
                 [](const Settings &s) {
                         // The order counts: 0 is accepted while no policy has been chosen, and
                         // choosing fifo then lifts it to the lowest priority of that policy,
                         // which is 1 on Linux. The expected value is asked of the system.
                         EXPECT_EQ(s.e.cpu_sched_policy, SCHED_FIFO);
                         EXPECT_EQ(s.e.cpu_sched_priority, sched_get_priority_min(SCHED_FIFO));
                         EXPECT_TRUE(s.e.cpu_sched_set);
                 }},
                {{{"CPUSchedulingPriority", "99"},
                  {"CPUSchedulingPolicy", "batch"},
                  {"CPUSchedulingPolicy", "fast", "Failed to parse CPU scheduling policy, ignoring: fast"}},
                 [](const Settings &s) {
                         // The batch policy knows only priority 0 on Linux, so 99 is pulled down
                         // to it. The unknown name that follows changes neither policy nor
                         // priority.
                         EXPECT_EQ(s.e.cpu_sched_policy, SCHED_BATCH);
                         EXPECT_EQ(s.e.cpu_sched_priority, 0);
                 }},
                {{{"CPUSchedulingPolicy", "rr"}, {"CPUSchedulingPolicy", ""}},
                 [](const Settings &s) {
                         // Policy 0 is SCHED_OTHER. The empty value resets the priority as well,
                         // which matters because rr has just raised it from 0.
                         EXPECT_EQ(s.e.cpu_sched_policy, 0);
                         EXPECT_EQ(s.e.cpu_sched_priority, 0);
                         EXPECT_FALSE(s.e.cpu_sched_set);
                 }},
        });
}

TEST_F(ProcessParsersTest, CpuAndNumaMasks) {
        run({
                {{{"CPUAffinity", "0 1"}, {"CPUAffinity", "3"}},
                 [](const Settings &s) {
                         // The two lines merge into CPUs 0, 1 and 3. CPU 2 is checked to be
                         // absent, so a list misread as a range from 0 to 3 would fail. The macros
                         // need the allocated size because the set is dynamically sized.
                         EXPECT_TRUE(CPU_ISSET_S(0, s.e.cpu_set.allocated, s.e.cpu_set.set));
                         EXPECT_TRUE(CPU_ISSET_S(3, s.e.cpu_set.allocated, s.e.cpu_set.set));
                         EXPECT_FALSE(CPU_ISSET_S(2, s.e.cpu_set.allocated, s.e.cpu_set.set));
                         EXPECT_FALSE(s.e.cpu_affinity_from_numa);
                 }},
                {{{"CPUAffinity", "1"}, {"CPUAffinity", "numa"}},
                 [](const Settings &s) {
                         // The word numa replaces an explicit list: the flag goes up and the set
                         // that held CPU 1 is dropped, so the two forms are not stored side by
                         // side.
                         EXPECT_TRUE(s.e.cpu_affinity_from_numa);
                         EXPECT_EQ(s.e.cpu_set.set, nullptr);
                 }},
                {{{"CPUAffinity", "numa"},
                  {"CPUAffinity", "%z", "Failed to resolve unit specifiers in '%z', ignoring: "},
                  {"CPUAffinity", ""}},
                 [](const Settings &s) {
                         // An empty value must end the numa mode too, not just clear a CPU list.
                         // No explicit list was stored in this case, so the set is null as well.
                         EXPECT_FALSE(s.e.cpu_affinity_from_numa);
                         EXPECT_EQ(s.e.cpu_set.set, nullptr);
                 }},
                {{{"NUMAMask", "0"}, {"NUMAMask", "x", "Failed to parse NUMA node mask, ignoring: x"}},
                 [](const Settings &s) {
                         // The pointer has to be tested first, since CPU_ISSET_S would read
                         // through it. The assertion leaves just this lambda, and node 0 must have
                         // outlived the refused line.
                         ASSERT_NE(s.e.numa_policy.nodes.set, nullptr);
                         EXPECT_TRUE(CPU_ISSET_S(0, s.e.numa_policy.nodes.allocated, s.e.numa_policy.nodes.set));
                 }},
                {{{"NUMAMask", "all"}, {"NUMAMask", ""}},
                 [](const Settings &s) { EXPECT_EQ(s.e.numa_policy.nodes.set, nullptr); }},
        });
}

// One bit per capability number. The constant is 64 bits wide because capability numbers go past
// 31, where shifting a plain int would be undefined.
constexpr uint64_t kAdmin = UINT64_C(1) << CAP_SYS_ADMIN, kChown = UINT64_C(1) << CAP_CHOWN;

// Values with and without ~ act as set operations on the mask left by earlier lines: plain names
// add bits, inverted names take them away. The expected masks cover all 64 bits, not just the
// known capabilities.
TEST_F(ProcessParsersTest, CapabilitySets) {
        // Traced for the second case: the first line leaves all bits but SYS_ADMIN and CHOWN, the
        // second gives SYS_ADMIN back, so CHOWN alone is missing. An inverted value on an unset
        // ambient mask starts from all bits; taken from an empty mask it would give 0 instead of
        // ~kAdmin. A lone ~ inverts nothing and yields every bit.
        run({
                {{{"CapabilityBoundingSet", "~CAP_SYS_ADMIN"}},
                 [](const Settings &s) { EXPECT_EQ(s.e.capability_bounding_set, ~kAdmin); }},
                {{{"CapabilityBoundingSet", "~CAP_SYS_ADMIN CAP_CHOWN"}, {"CapabilityBoundingSet", "CAP_SYS_ADMIN"}},
                 [](const Settings &s) { EXPECT_EQ(s.e.capability_bounding_set, ~kChown); }},
                {{{"CapabilityBoundingSet", "CAP_CHOWN"}, {"CapabilityBoundingSet", ""}},
                 [](const Settings &s) { EXPECT_EQ(s.e.capability_bounding_set, 0u); }},
                // The first assignment replaces the unset mask, later ones merge.
                {{{"AmbientCapabilities", "CAP_CHOWN"},
                  {"AmbientCapabilities", "CAP_SYS_ADMIN"},
                  {"AmbientCapabilities", "~CAP_CHOWN"}},
                 [](const Settings &s) { EXPECT_EQ(s.e.capability_ambient_set, kAdmin); }},
                // Unknown names are skipped, so a value of only those is an empty set and replaces the mask.
                {{{"CapabilityBoundingSet", "~CAP_CHOWN"}, {"CapabilityBoundingSet", "CAP_NOPE"}},
                 [](const Settings &s) { EXPECT_EQ(s.e.capability_bounding_set, 0u); }},
                {{{"AmbientCapabilities", "~"}},
                 [](const Settings &s) { EXPECT_EQ(s.e.capability_ambient_set, UINT64_MAX); }},
                {{{"AmbientCapabilities", "~CAP_SYS_ADMIN"}},
                 [](const Settings &s) { EXPECT_EQ(s.e.capability_ambient_set, ~kAdmin); }},
        });
}

// ret -ENOEXEC: the setting fails the unit.
TEST_F(ProcessParsersTest, LabelsUsersAndWorkingDirectory) {
        // A leading dash turns an error into a warning for the labels and the working directory:
        // the same bad value gives priority "4" and 0 with it, "3" and -ENOEXEC without. User
        // names and groups are tested without such a prefix, and a bad one is fatal.
        run({
                {{{"SELinuxContext", "-system_u:%n"}},
                 [](const Settings &s) {
                         // The dash is cut off and kept as the ignore flag, and %n expands in the
                         // rest.
                         EXPECT_STREQ(s.e.selinux_context, "system_u:a.service");
                         EXPECT_TRUE(s.e.selinux_context_ignore);
                 }},
                {{{"SELinuxContext", "l"},
                  {"SELinuxContext", "-%z", "Failed to resolve unit specifiers in '%z', ignoring: "},
                  {"SELinuxContext", "%z", "Failed to resolve unit specifiers in '%z': ", "3", -ENOEXEC}},
                 [](const Settings &s) {
                         // Both refused lines must leave label and flag untouched. The "-%z" line
                         // is the delicate one: if the flag were stored before the value was
                         // resolved, "l" would end up marked as ignorable.
                         EXPECT_STREQ(s.e.selinux_context, "l");
                         EXPECT_FALSE(s.e.selinux_context_ignore);
                 }},
                {{{"SmackProcessLabel", "-x"}, {"SmackProcessLabel", ""}},
                 [](const Settings &s) {
                         EXPECT_EQ(s.e.smack_process_label, nullptr);
                         EXPECT_FALSE(s.e.smack_process_label_ignore);
                 }},
                {{{"AppArmorProfile", "-p"}, {"AppArmorProfile", "q"}},
                 [](const Settings &s) {
                         // The flag belongs to the latest value: q came without a dash, so the
                         // flag that -p had set is lowered again.
                         EXPECT_STREQ(s.e.apparmor_profile, "q");
                         EXPECT_FALSE(s.e.apparmor_profile_ignore);
                 }},
                {{{"User", "a:b", "Invalid user/group name or numeric ID: a:b", "3", -ENOEXEC}},
                 [](const Settings &s) { EXPECT_EQ(s.e.user, nullptr); }},
                {{{"User", "x", nullptr, "4", 1}, {"User", ""}},
                 [](const Settings &s) { EXPECT_EQ(s.e.user, nullptr); }},
                // Words before a bad one stay; assignments accumulate.
                {{{"SupplementaryGroups", "wheel 1000"},
                  {"SupplementaryGroups", "adm a:b c", "Invalid user/group name or numeric ID: a:b", "3", -ENOEXEC}},
                 [](const Settings &s) {
                         // The second line is read word by word: adm is stored, a:b stops the
                         // parser, and c is not reached. The line returns -ENOEXEC, yet adm stays
                         // in the list next to the two groups from the first line.
                         EXPECT_EQ(vxtest::strv_to_vector(s.e.supplementary_groups),
                                   (std::vector<std::string>{"wheel", "1000", "adm"}));
                 }},
                {{{"SupplementaryGroups", "%z", "Failed to resolve unit specifiers in %z: ", "3", -ENOEXEC}},
                 [](const Settings &s) { EXPECT_EQ(s.e.supplementary_groups, nullptr); }},
                {{{"SupplementaryGroups", "a"}, {"SupplementaryGroups", ""}},
                 [](const Settings &s) { EXPECT_EQ(s.e.supplementary_groups, nullptr); }},
                {{{"WorkingDirectory", "/srv//%N/"}},
                 [](const Settings &s) {
                         // The specifier is expanded first and the path tidied afterwards:
                         // "/srv//%N/" becomes "/srv//a/" and then "/srv/a".
                         EXPECT_STREQ(s.e.working_directory, "/srv/a");
                         EXPECT_FALSE(s.e.working_directory_missing_ok);
                 }},
                {{{"WorkingDirectory", "/w"},
                  {"WorkingDirectory", "-rel", "WorkingDirectory= path is not absolute, ignoring: rel"},
                  {"WorkingDirectory", "rel", "WorkingDirectory= path is not absolute: rel", "3", -ENOEXEC},
                  {"WorkingDirectory", "-%z",
                   "Failed to resolve unit specifiers in working directory path '%z', ignoring: "},
                  {"WorkingDirectory", "/%z",
                   "Failed to resolve unit specifiers in working directory path '/%z': ", "3", -ENOEXEC}},
                 [](const Settings &s) {
                         // Four refusals in a row, two tolerated and two fatal, and the first path
                         // is still in place. The messages show the value without its dash.
                         EXPECT_STREQ(s.e.working_directory, "/w");
                         EXPECT_FALSE(s.e.working_directory_home);
                 }},
                {{{"WorkingDirectory", "/w"}, {"WorkingDirectory", "-~"}},
                 [](const Settings &s) {
                         // The home directory is stored as a flag and not as a path, so the
                         // earlier "/w" has to be dropped for the two not to contradict each
                         // other.
                         EXPECT_EQ(s.e.working_directory, nullptr);
                         EXPECT_TRUE(s.e.working_directory_home);
                         EXPECT_TRUE(s.e.working_directory_missing_ok);
                 }},
                {{{"WorkingDirectory", "-~"}, {"WorkingDirectory", ""}},
                 [](const Settings &s) {
                         EXPECT_FALSE(s.e.working_directory_home);
                         EXPECT_FALSE(s.e.working_directory_missing_ok);
                 }},
        });
}

// Builds each string from pointer and length, because an iovec does not promise a terminating zero
// byte. The order of the array is kept, so the tests compare the order of assignment too.
std::vector<std::string> fields_of(const ExecContext &e) {
        std::vector<std::string> v;
        for (size_t i = 0; i < e.n_log_extra_fields; i++)
                v.emplace_back(static_cast<const char *>(e.log_extra_fields[i].iov_base),
                               e.log_extra_fields[i].iov_len);
        return v;
}

// The vector follows the iteration order of a hash set, which says nothing about the order of
// assignment. The callers compare it with a single pattern; an expectation with several would need
// sorting first.
std::vector<std::string> patterns_of(Set *s) {
        std::vector<std::string> v;
        for (const char *p : set_items<const char *>(s))
                v.emplace_back(p);
        return v;
}

TEST_F(ProcessParsersTest, LoggingKillModeAndTerminalSize) {
        // Two results here are easy to misread. An empty KillMode= gives KILL_CONTROL_GROUP, which
        // is not the value Settings starts with. For TTYRows=, UINT_MAX means unset, and a refused
        // or empty value returns 0 while a stored one returns 1.
        run({
                {{{"LogExtraFields", "FOO=bar _BAR=x", "Log field name is invalid, ignoring: _BAR=x"},
                  {"LogExtraFields", "\"A=b c\" N=%N\\x21"},
                  {"LogExtraFields", "NOEQ", "Log field lacks '=' character, ignoring: NOEQ"},
                  {"LogExtraFields", "B=1 \"C", "Invalid syntax, ignoring: B=1 \"C"}},
                 [](const Settings &s) {
                         // Bad items are dropped one at a time: FOO=bar stays although _BAR=x on
                         // the same line is refused, and B=1 stays although the quote after it is
                         // not closed. Quotes keep "A=b c" in one piece, and in N=%N\x21 the
                         // specifier gives a and the escape gives an exclamation mark.
                         EXPECT_EQ(fields_of(s.e), (std::vector<std::string>{"FOO=bar", "A=b c", "N=a!", "B=1"}));
                 }},
                {{{"LogExtraFields", "A=1"}, {"LogExtraFields", ""}},
                 [](const Settings &s) { EXPECT_EQ(s.e.n_log_extra_fields, 0u); }},
                {{{"LogFilterPatterns", "~", "Regex pattern invalid, ignoring: LogFilterPatterns=~"},
                  {"LogFilterPatterns", "~a b"},
                  {"LogFilterPatterns", "^ok$"}},
                 [](const Settings &s) {
                         // The rest of the line is one pattern, so "a b" is not split at the
                         // space. The ~ selects the set and is not part of the pattern; on its own
                         // it leaves nothing to match and is refused.
                         EXPECT_EQ(patterns_of(s.e.log_filter_denied_patterns), (std::vector<std::string>{"a b"}));
                         EXPECT_EQ(patterns_of(s.e.log_filter_allowed_patterns), (std::vector<std::string>{"^ok$"}));
                 }},
                {{{"LogFilterPatterns", "x"}, {"LogFilterPatterns", "~y"}, {"LogFilterPatterns", ""}},
                 [](const Settings &s) {
                         // An empty value carries no polarity, so it clears the allowed and the
                         // denied set together.
                         EXPECT_EQ(s.e.log_filter_allowed_patterns, nullptr);
                         EXPECT_EQ(s.e.log_filter_denied_patterns, nullptr);
                 }},
                {{{"LogNamespace", "ns-%N"},
                  {"LogNamespace", "a/b", "Specified log namespace name is not valid, ignoring: a/b"},
                  {"LogNamespace", "%z", "Failed to resolve unit specifiers in %z, ignoring: "}},
                 [](const Settings &s) { EXPECT_STREQ(s.e.log_namespace, "ns-a"); }},
                {{{"LogNamespace", "n"}, {"LogNamespace", ""}},
                 [](const Settings &s) { EXPECT_EQ(s.e.log_namespace, nullptr); }},
                {{{"KillMode", "mixed"},
                  {"KillMode", "most", "Failed to parse kill mode specification, ignoring: most"}},
                 [](const Settings &s) { EXPECT_EQ(s.kill_mode, KILL_MIXED); }},
                {{{"KillMode", "mixed"}, {"KillMode", ""}},
                 [](const Settings &s) { EXPECT_EQ(s.kill_mode, KILL_CONTROL_GROUP); }},
                {{{"KillMode", "none", "Unit uses KillMode=none. This is unsafe, as it disables vexmora's process",
                   "7"}},
                 [](const Settings &s) { EXPECT_EQ(s.kill_mode, KILL_NONE); }},
                {{{"TTYRows", "24", nullptr, "4", 1}, {"TTYRows", "x", "Failed to parse "}},
                 [](const Settings &s) { EXPECT_EQ(s.e.tty_rows, 24u); }},
                {{{"TTYRows", "24", nullptr, "4", 1}, {"TTYRows", ""}},
                 [](const Settings &s) { EXPECT_EQ(s.e.tty_rows, UINT_MAX); }},
        });
}

// Through the table on real files: the fatal settings leave the unit with a bad setting, while the
// special user only draws a notice.
TEST_F(ProcessParsersTest, FatalSettingsFailTheUnit) {
        constexpr const char kHead[] = "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/true\n"; // 4 lines
        struct {
                // The cases come partly in pairs that differ by a dash: WorkingDirectory=rel fails
                // the unit and -rel does not, and the same goes for the label with an unknown
                // specifier.
                const char *name, *line;
                UnitLoadState state;
        } const cases[] = {
                {"u1.service", "User=a:b", UNIT_BAD_SETTING},
                {"u2.service", "User=nobody", UNIT_LOADED},
                {"u3.service", "WorkingDirectory=rel", UNIT_BAD_SETTING},
                {"u4.service", "WorkingDirectory=-rel", UNIT_LOADED},
                {"u5.service", "SELinuxContext=%z", UNIT_BAD_SETTING},
                {"u6.service", "SELinuxContext=-%z", UNIT_LOADED},
                {"u7.service", "SupplementaryGroups=a a:b", UNIT_BAD_SETTING},
        };
        for (const auto &k : cases)
                put(k.name, std::string(kHead) + k.line + "\n");
        in_journal([&](JournalListener &journal) {
                for (const auto &k : cases) {
                        SCOPED_TRACE(k.line);
                        // The records searched below are a member inherited from the fixture and
                        // are read right after this load, so they are taken as the messages of
                        // this unit.
                        Unit *v = load_logged(journal, k.name);
                        ASSERT_NE(v, nullptr);
                        // A fatal setting still yields a Unit object; the failure shows in its
                        // load state and not as a null pointer.
                        EXPECT_EQ(v->load_state, k.state);
                        if (!streq(k.name, "u2.service"))
                                continue;
                        // The notice does not keep the value from being stored.
                        EXPECT_STREQ(SERVICE(v)->exec_context.user, "nobody");
                        bool found = false;
                        // Loading a unit may log more than this one message, so the notice is
                        // picked out by its message ID and its fields are compared one by one.
                        // Priority "5" is the notice level, below a warning.
                        for (const JournalRecord &r : records)
                                if (r.get("MESSAGE_ID") == "b480325f9c394a7b802c231e51a2752c") {
                                        found = true;
                                        EXPECT_EQ(r.get("PRIORITY"), "5");
                                        EXPECT_EQ(r.get("OFFENDING_USER"), "nobody");
                                        EXPECT_EQ(r.get("CONFIG_LINE"), "5");
                                        EXPECT_EQ(r.get("CONFIG_FILE"), path(k.name));
                                        EXPECT_EQ(r.get("MESSAGE"),
                                                  path(k.name) +
                                                          ":5: Special user nobody configured, this is not safe!");
                                }
                        // Without the flag, a load that logged no such record would pass, because
                        // none of the checks in the loop would have run.
                        EXPECT_TRUE(found);
                }
        });
}

struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}
};

// What the started process gets: the bounding set as the assignments left it, the nice level and the
// working directory.
TEST(ProcessAttributesStarted, ProcessRunsWithTheSettings) {
        // The whole test body runs inside the sandbox helper, since the manager here starts a real
        // process.
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string out = mc.scratch / "out";
                // Of the two bounding set lines, the second gives SYS_ADMIN back, so KILL alone
                // ends up missing; Nice=20 is refused and 7 counts. The shell prints three lines
                // in a fixed order. Bounding set, directory and nice level are inherited by its
                // children, so grep and cut can report their own values; field 19 of
                // /proc/self/stat is the nice level.
                Service *s = mc.load("a.service", "Type=oneshot\n"
                                                  "CapabilityBoundingSet=~CAP_SYS_ADMIN CAP_KILL\n"
                                                  "CapabilityBoundingSet=CAP_SYS_ADMIN\n"
                                                  "Nice=20\n"
                                                  "Nice=7\n"
                                                  "WorkingDirectory=" +
                                                          mc.scratch.path() +
                                                          "\n"
                                                          "StandardOutput=truncate:" +
                                                          out +
                                                          "\n"
                                                          "ExecStart=/bin/sh -c 'grep ^CapBnd: /proc/self/status; pwd; "
                                                          "cut -d\" \" -f19 /proc/self/stat'\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                // A oneshot service completes its start job after its process has exited, so once
                // the job is gone the output file is complete and can be read.
                mc.run_until([&] { return !s->meta.job; });
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                // The process can keep no more than the manager has.
                std::string status = vxtest::read_file("/proc/self/status"), got = vxtest::read_file(out);
                // The search text is eight characters long, counting the tab, so at + 8 is the
                // first hexadecimal digit. The conversion stops at the newline.
                size_t at = status.find("CapBnd:\t");
                ASSERT_NE(at, std::string::npos);
                uint64_t own = strtoull(status.c_str() + at + 8, nullptr, 16);
                char bnd[32];
                // The kernel prints the mask as 16 zero-padded digits, and the format has to match
                // because the result is compared as text. KILL is capability 5, so a mask ending
                // in ff ends in df here. The buffer needs 17 bytes with the terminator.
                snprintf(bnd, sizeof bnd, "%016llx", static_cast<unsigned long long>(own & ~(UINT64_C(1) << CAP_KILL)));
                // All three lines are searched as one string, which fixes their order as well as
                // their values.
                EXPECT_NE(got.find(std::string("CapBnd:\t") + bnd + "\n" + mc.scratch.path() + "\n7\n"),
                          std::string::npos)
                        << got;
        });
}

} // namespace

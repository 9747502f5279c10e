// The [Unit] section's parsers on real unit files: dependencies and the guard against self-instantiating
// templates, documentation links, conditions and asserts, slice and mount dependencies, job modes and
// time-outs, emergency actions, reboot arguments and exit statuses, with the configuration log they write.
#include <gtest/gtest.h>

#include <string.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "condition.h"
#include "emergency-action.h"
#include "job.h"
#include "load-fragment.h"
#include "logged-units.h"
#include "manager.h"
#include "strv-vector.h"
#include "service.h"
#include "unit-dependency.h"
#include "unit.h"

namespace {

using vxtest::JournalListener;
using vxtest::JournalRecord;

// type, parameter, trigger, negate of each entry of a condition list, front first.
struct ConditionEntry {
        ConditionType type;
        std::string parameter;
        bool trigger, negate;
        bool operator==(const ConditionEntry &) const = default;
};
// GoogleTest prints compared values through this operator, so a failed list comparison shows the
// type's name and the flags instead of raw bytes.
std::ostream &operator<<(std::ostream &o, const ConditionEntry &c) {
        return o << "{" << condition_type_to_string(c.type) << ", " << c.parameter << ", " << c.trigger << ", "
                 << c.negate << "}";
}
// Follows the next links from the head and copies the parameter text into strings, so the result
// can be compared by value without touching the unit again. A null head gives an empty vector.
std::vector<ConditionEntry> entries_of(const Condition *c) {
        std::vector<ConditionEntry> v;
        for (; c; c = c->next)
                v.push_back({c->type, c->parameter, c->trigger, c->negate});
        return v;
}

// load_logged() refills the records that config_logged() and mentioned() search, so each check
// speaks of the latest load alone. A check on one unit therefore has to come before the next unit
// is loaded.
struct UnitSectionTest : vxtest::LoggedUnitsTest {
        UnitSectionTest() : LoggedUnitsTest("vx-unit-section") {}

        // Whether u's file gave it dependency d on the unit named other.
        static bool file_dep(Unit *u, UnitDependency d, const char *other) {
                // The manager is asked for a unit it already has. If there is none the answer is
                // false, so a false result covers both a unit that was never created and one
                // without the dependency. The origin mask leaves out dependencies that have
                // another source than a file, such as implicit ones.
                Unit *o = manager_get_unit(u->manager, other);
                return o && (unit_dependency_info(u, d, o).origin_mask & UNIT_DEPENDENCY_FILE);
        }
};

// Each row is a name as written in a unit file, before expansion. It counts as a superset when the
// part between "@" and the last "." holds the full instance plus something more: "%i-x" does and
// "%i" alone does not. "%%n" is a literal percent sign followed by an n, while "%%%n" is a literal
// percent sign followed by a real "%n". Without "@", or without a suffix as in "%p@%i", the answer
// is false.
TEST(InstanceSpecifierSuperset, OnlyGrowingInstancesCount) {
        struct Case {
                const char *text;
                bool superset;
        } cases[] = {
                {"%p@%i-x.service", true}, {"%p@x%i.service", true},  {"%p@%n.service", true},
                {"%p@%N.service", true},   {"%p@%i.service", false},  {"%p@%%n.service", false},
                {"%p@%%%n.service", true}, {"%p@%I.service", false},  {"%p-%i.service", false},
                {"%p@%i", false},          {"%p@%i-x", true},         {"%p@%j.service", false},
                {"%n@x.service", false},   {"%p@%i.d.service", true}, // the instance runs to the last "."
        };
        for (const Case &c : cases)
                EXPECT_EQ(contains_instance_specifier_superset(c.text), c.superset) << c.text;
}

// A template naming a longer instance of itself would instantiate without end: that dependency is dropped,
// the others of the same line stay.
TEST_F(UnitSectionTest, RecursiveTemplateDependenciesAreDropped) {
        put("foo@.target", "[Unit]\nWants=%p@%i-x.target %p@%i.target %p@%%n.target bar@%i-x.target\n"
                           "After=%p@%i-x.target\n");
        // An instance with a file of its own is another unit: naming it is safe.
        put("foo@b-x.target", "[Unit]\nDescription=own file\n");
        in_journal([&](JournalListener &journal) {
                // The instance "a" has no file for "a-x" beside it, so foo@a-x.target would come
                // from foo@.target again, then want foo@a-x-x.target, and so on.
                Unit *a = load_logged(journal, "foo@a.target");
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->load_state, UNIT_LOADED);
                // The message quotes the word as written, with its specifiers unexpanded. "7" is
                // the syslog debug priority.
                EXPECT_TRUE(config_logged("foo@.target", 2,
                                          "Dropping dependency Wants=%p@%i-x.target that likely leads to infinite "
                                          "recursion.",
                                          "7", "foo@a.target"));
                EXPECT_TRUE(config_logged("foo@.target", 3,
                                          "Dropping dependency After=%p@%i-x.target that likely leads to infinite "
                                          "recursion.",
                                          "7"));
                // The dependency is dropped before the other unit is created, so the manager must
                // not know its name at all.
                EXPECT_EQ(manager_get_unit(m, "foo@a-x.target"), nullptr);
                // The instance grows here too, but bar@ is another template, so nothing leads back
                // to foo@.target.
                EXPECT_TRUE(file_dep(a, UNIT_WANTS, "bar@a-x.target"));
                // "%i" alone is the unit itself, which adds nothing; "%%" is a literal percent sign, here not
                // valid in a unit name.
                EXPECT_FALSE(mentioned("Wants=%p@%i.target"));
                // This word passes the recursion guard and fails later, when the expanded name
                // turns out not to be a unit name.
                EXPECT_TRUE(config_logged("foo@.target", 2, "Failed to add dependency on foo@%n.target, ignoring"));

                // Same template and same line, but foo@b-x.target has its own file with no
                // dependencies, so the chain ends there and both Wants= and After= are kept.
                Unit *b = load_logged(journal, "foo@b.target");
                ASSERT_NE(b, nullptr);
                EXPECT_TRUE(file_dep(b, UNIT_WANTS, "foo@b-x.target"));
                EXPECT_TRUE(file_dep(b, UNIT_AFTER, "foo@b-x.target"));
                EXPECT_FALSE(mentioned("Dropping dependency"));
                EXPECT_EQ(unit_is_likely_recursive_template_dependency(b, "foo@b-x.target", "%p@%i-x.target"), 0);
                EXPECT_EQ(unit_is_likely_recursive_template_dependency(b, "foo@b-y.target", "%p@%i-y.target"), 1);
                EXPECT_EQ(unit_is_likely_recursive_template_dependency(b, "foo@b-y.service", "%p@%i-y.service"), 0);
        });
}

// Dependencies only accumulate, across lines and drop-ins; bad words are skipped one by one.
TEST_F(UnitSectionTest, DependenciesAccumulate) {
        put("a.target", "[Unit]\n"
                        "Wants=b.target c.target\n"
                        "Wants=\n"
                        "RequiresOverridable=d.target\n"
                        "Wants=%z.target e.target not\\x20a\\x20unit f.target\n");
        // An empty value clears many list settings, but here neither the empty lines of this
        // drop-in nor the empty Wants= in the fragment may take a dependency away.
        put("a.target.d/x.conf", "[Unit]\nWants=\nRequires=\n");
        in_journal([&](JournalListener &journal) {
                Unit *a = load_logged(journal, "a.target");
                ASSERT_NE(a, nullptr);
                // b.target and c.target were named before both empty assignments, e.target and
                // f.target after the first and behind a bad word.
                for (const char *other : {"b.target", "c.target", "e.target", "f.target"})
                        EXPECT_TRUE(file_dep(a, UNIT_WANTS, other)) << other;
                // The obsolete key is still obeyed: d.target becomes a plain Requires= dependency,
                // and the message about it is advice to the user.
                EXPECT_TRUE(file_dep(a, UNIT_REQUIRES, "d.target"));
                EXPECT_TRUE(config_logged("a.target", 4,
                                          "Unit dependency type RequiresOverridable= is obsolete, replacing by "
                                          "Requires=, please update your unit file"));
                EXPECT_TRUE(config_logged("a.target", 5, "Failed to resolve unit specifiers in '%z.target', ignoring"));
                EXPECT_TRUE(config_logged("a.target", 5, "Failed to add dependency on not\\x20a\\x20unit, ignoring"));
        });
}

TEST_F(UnitSectionTest, ConditionsAndAsserts) {
        put("a.target", "[Unit]\n"
                        "ConditionPathExists=|!/x\n"
                        "ConditionHost=| ! %n\n"
                        "ConditionPathExists=| !/y\n" // the path form takes no blanks after the marks
                        "ConditionPathIsDirectory=relative/path\n"
                        "ConditionKernelCommandLine=!quiet splash\n"
                        "AssertPathExists=/z//\n"
                        "AssertHost=!h\n");
        // The reset comes after one condition of another type and one assert, so it shows that an
        // empty value clears across condition types but does not cross over to the asserts.
        put("b.target", "[Unit]\n"
                        "ConditionHost=h\n"
                        "AssertPathExists=/z\n"
                        "ConditionPathExists=/x\n"
                        "ConditionPathExists=\n" // every condition goes, the asserts stay
                        "ConditionFirstBoot=yes\n");
        in_journal([&](JournalListener &journal) {
                Unit *a = load_logged(journal, "a.target");
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(entries_of(a->conditions),
                          (std::vector<ConditionEntry>{
                                  {CONDITION_KERNEL_COMMAND_LINE, "quiet splash", false, true},
                                  {CONDITION_HOST, "a.target", true, true},
                                  {CONDITION_PATH_EXISTS, "/x", true, true},
                          }));
                // The asserts are in reverse order as well, and "/z//" is stored in its simplified
                // form "/z".
                EXPECT_EQ(entries_of(a->asserts), (std::vector<ConditionEntry>{
                                                          {CONDITION_HOST, "h", false, true},
                                                          {CONDITION_PATH_EXISTS, "/z", false, false},
                                                  }));
                // The two blanks before "!/y" are intended. Once "|" is taken off, the rest of the
                // value is " !/y", which starts with a blank, so neither the "!" nor the path is
                // recognised.
                EXPECT_TRUE(config_logged("a.target", 4, "ConditionPathExists= path is not absolute, ignoring:  !/y"));
                EXPECT_TRUE(config_logged("a.target", 5,
                                          "ConditionPathIsDirectory= path is not absolute, ignoring: relative/path"));

                Unit *b = load_logged(journal, "b.target");
                ASSERT_NE(b, nullptr);
                // The FirstBoot line comes after the reset and is the sole survivor. Its value
                // stays as the text "yes".
                EXPECT_EQ(entries_of(b->conditions),
                          (std::vector<ConditionEntry>{{CONDITION_FIRST_BOOT, "yes", false, false}}));
                EXPECT_EQ(entries_of(b->asserts),
                          (std::vector<ConditionEntry>{{CONDITION_PATH_EXISTS, "/z", false, false}}));
        });
}

TEST_F(UnitSectionTest, DocumentationKeepsOnlyValidLinks) {
        // A word that is not a link is dropped alone: "word" has no scheme, and "info:" has
        // nothing behind its scheme. %N is the unit name without its suffix, so the file link ends
        // in "a".
        put("a.target", "[Unit]\n"
                        "Documentation=https://example.org/a man:a(8) word\n"
                        "Documentation=file:/usr/share/doc/%N info:\n");
        // Unlike the dependencies, this list is cleared by an empty value: man:b(1) goes and
        // info:b starts a new list.
        put("b.target", "[Unit]\nDocumentation=man:b(1)\nDocumentation=\nDocumentation=info:b\n");
        in_journal([&](JournalListener &journal) {
                Unit *a = load_logged(journal, "a.target");
                ASSERT_NE(a, nullptr);
                // Links of several lines are collected in file order.
                EXPECT_EQ(vxtest::strv_to_vector(a->documentation),
                          (std::vector<std::string>{"https://example.org/a", "man:a(8)", "file:/usr/share/doc/a"}));
                EXPECT_TRUE(config_logged("a.target", 2, "Invalid URL, ignoring: word"));
                EXPECT_TRUE(config_logged("a.target", 3, "Invalid URL, ignoring: info:"));
                Unit *b = load_logged(journal, "b.target");
                ASSERT_NE(b, nullptr);
                EXPECT_EQ(vxtest::strv_to_vector(b->documentation), (std::vector<std::string>{"info:b"}));
        });
}

// Slice= is a load of the unit named, an empty value included; OnFailureIsolate= is OnFailureJobMode= in the
// old spelling, announced in the general log.
TEST_F(UnitSectionTest, SliceMountsForAndIsolate) {
        put("a.service", "[Unit]\n"
                         "RequiresMountsFor=/srv/a /srv//b/\n"
                         "OnFailureIsolate=yes\n"
                         "[Service]\n"
                         "ExecStart=/bin/true\n"
                         "Slice=other.service\n");
        put("b.service", "[Unit]\n"
                         "OnFailureIsolate=yes\n"
                         "OnFailureIsolate=perhaps\n"
                         "OnFailureIsolate=no\n"
                         "[Service]\n"
                         "ExecStart=/bin/true\n"
                         "Slice=\n");
        in_journal([&](JournalListener &journal) {
                Unit *a = load_logged(journal, "a.service");
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->load_state, UNIT_LOADED);
                // The table is keyed by simplified path, so "/srv//b/" is found as "/srv/b". One
                // line with two paths gives two entries.
                Hashmap *mounts = a->mounts_for[UNIT_MOUNT_REQUIRES];
                EXPECT_EQ(hashmap_size(mounts), 2u);
                EXPECT_TRUE(hashmap_contains(mounts, "/srv/a"));
                EXPECT_TRUE(hashmap_contains(mounts, "/srv/b"));
                EXPECT_EQ(a->on_failure_job_mode, JOB_ISOLATE);
                EXPECT_TRUE(config_logged("a.service", 6,
                                          "Failed to assign slice other.service to unit a.service, ignoring"));
                // Searched by hand because config_logged() looks for a file and line, which this
                // message does not carry. The pointer leads into records, so it has to be used
                // before b.service is loaded below.
                const JournalRecord *notice = nullptr;
                for (const JournalRecord &r : records)
                        if (r.get("MESSAGE") == "OnFailureIsolate is deprecated. Please use OnFailureJobMode= instead")
                                notice = &r;
                ASSERT_NE(notice, nullptr);
                // "5" is the syslog notice priority. The missing CONFIG_FILE field shows that the
                // message went to the general log and not through the configuration log.
                EXPECT_EQ(notice->get("PRIORITY"), "5");
                EXPECT_EQ(notice->get("CONFIG_FILE"), std::nullopt);

                Unit *b = load_logged(journal, "b.service");
                ASSERT_NE(b, nullptr);
                // Had "no" been ignored, the isolate mode set by the first line would still be
                // here.
                EXPECT_EQ(b->on_failure_job_mode, JOB_REPLACE);
                EXPECT_TRUE(config_logged("b.service", 3, "Failed to parse boolean, ignoring: perhaps"));
                // The empty name appears twice in the message, once before the comma and once at
                // the end.
                EXPECT_TRUE(config_logged("b.service", 7, "Failed to load slice unit , ignoring: "));
        });
}

TEST_F(UnitSectionTest, JobTimeouts) {
        // JobTimeoutSec= alone also sets the running time-out, so both are 7 s and there is
        // nothing to warn about.
        put("alone.target", "[Unit]\nJobTimeoutSec=7\n");
        // The running time-out is explicit from the start, so neither later JobTimeoutSec= line
        // may overwrite it: the result is 5 s for the job and 20 s for running.
        put("first.target", "[Unit]\nJobRunningTimeoutSec=20\nJobTimeoutSec=10\nJobTimeoutSec=5\n");
        // The first line sets both values to 10 s, the second makes the running one an explicit 3
        // s, and the last lifts the job's limit.
        put("after.target", "[Unit]\nJobTimeoutSec=10\nJobRunningTimeoutSec=3\nJobTimeoutSec=0\n");
        in_journal([&](JournalListener &journal) {
                Unit *alone = load_logged(journal, "alone.target");
                ASSERT_NE(alone, nullptr);
                EXPECT_EQ(alone->job_timeout, 7 * USEC_PER_SEC);
                EXPECT_EQ(alone->job_running_timeout, 7 * USEC_PER_SEC);
                EXPECT_FALSE(mentioned("has no effect"));

                Unit *first = load_logged(journal, "first.target");
                ASSERT_NE(first, nullptr);
                EXPECT_EQ(first->job_timeout, 5 * USEC_PER_SEC);
                EXPECT_EQ(first->job_running_timeout, 20 * USEC_PER_SEC);
                // The comparison uses the final values, 20 s against 5 s. A running limit beyond
                // the whole job's limit can never be reached, hence the warning.
                EXPECT_TRUE(mentioned("JobRunningTimeoutSec= is greater than JobTimeoutSec=, it has no effect."));

                // 0 is no limit; the explicit running time-out stays.
                Unit *after = load_logged(journal, "after.target");
                ASSERT_NE(after, nullptr);
                EXPECT_EQ(after->job_timeout, USEC_INFINITY);
                EXPECT_EQ(after->job_running_timeout, 3 * USEC_PER_SEC);
                // 3 s is below no limit at all, so the running time-out does have an effect.
                EXPECT_FALSE(mentioned("has no effect"));
        });
}

TEST_F(UnitSectionTest, ActionsRebootArgumentsAndExitStatuses) {
        // The longest reboot argument accepted here: 255 bytes pass, and the same text with one
        // more byte is refused.
        std::string long_arg(255, 'r');
        // For most keys a valid value stands next to an invalid or empty one, to show which of the
        // two survives. StartLimitAction= appears in both sections, and both spellings write the
        // same field of the unit.
        put("a.service", "[Unit]\n"
                         "FailureAction=reboot\n"
                         "SuccessAction=bogus\n"
                         "StartLimitAction=\n"
                         "JobTimeoutAction=poweroff-force\n"
                         "RebootArgument=" +
                                 long_arg +
                                 "\n"
                                 "RebootArgument=" +
                                 long_arg +
                                 "x\n"
                                 "JobTimeoutRebootArgument=\xc3\xa4\n"
                                 "JobTimeoutRebootArgument=%N\n"
                                 "SuccessActionExitStatus=255\n"
                                 "SuccessActionExitStatus=256\n"
                                 "FailureActionExitStatus=7\n"
                                 "FailureActionExitStatus=\n"
                                 "[Service]\n"
                                 "ExecStart=/bin/true\n"
                                 "StartLimitAction=halt\n");
        put("u.service", "[Unit]\n"
                         "FailureAction=exit-force\n"
                         "SuccessAction=reboot\n"
                         "RebootArgument=x\n"
                         "RebootArgument=\n"
                         "[Service]\n"
                         "ExecStart=/bin/true\n"
                         "FailureAction=poweroff\n"
                         "[Unit]\n"
                         "SuccessActionExitStatus=010\n");
        // A second manager with user scope, made outside the callback so that it outlives the
        // units loaded there. A failed ASSERT inside the callback returns from the callback alone,
        // so the manager_free() at the end still runs.
        Manager *user = vxtest::new_scratch_manager(dir, RUNTIME_SCOPE_USER);
        ASSERT_NE(user, nullptr);
        in_journal([&](JournalListener &journal) {
                Unit *a = load_logged(journal, "a.service");
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->load_state, UNIT_LOADED);
                EXPECT_EQ(a->failure_action, EMERGENCY_ACTION_REBOOT);
                EXPECT_EQ(a->success_action, EMERGENCY_ACTION_NONE);
                // The empty value in [Unit] is refused with a message, then "halt" from [Service]
                // is stored.
                EXPECT_EQ(a->start_limit_action, EMERGENCY_ACTION_HALT);
                EXPECT_EQ(a->job_timeout_action, EMERGENCY_ACTION_POWEROFF_FORCE);
                EXPECT_TRUE(config_logged("a.service", 3, "Failed to parse SuccessAction=, ignoring: bogus"));
                EXPECT_TRUE(config_logged("a.service", 4, "Failed to parse StartLimitAction=, ignoring: "));
                // The text that is too long is refused whole, not cut, and the argument from the
                // line before stays.
                EXPECT_STREQ(a->reboot_arg, long_arg.c_str());
                EXPECT_TRUE(config_logged("a.service", 7, "Invalid reboot parameter '" + long_arg + "x', ignoring."));
                EXPECT_STREQ(a->job_timeout_reboot_arg, "a");
                // The two bytes are one UTF-8 letter outside ASCII. The next line, %N, is accepted
                // and expands to "a".
                EXPECT_TRUE(config_logged("a.service", 8, "Invalid reboot parameter '\xc3\xa4', ignoring."));
                // Exit statuses range from 0 to 255: 255 is stored, and 256 is refused without
                // disturbing it.
                EXPECT_EQ(a->success_action_exit_status, 255);
                EXPECT_TRUE(config_logged("a.service", 11, "Failed to parse exit status '256', ignoring: "));
                // -1 means no status set: the empty value takes back the 7 of the line before.
                EXPECT_EQ(a->failure_action_exit_status, -1);

                // A user manager may only exit.
                Unit *u = load_logged(journal, "u.service", user);
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(u->failure_action, EMERGENCY_ACTION_EXIT_FORCE);
                EXPECT_EQ(u->success_action, EMERGENCY_ACTION_NONE);
                // An empty RebootArgument= resets the field to null, so it is not kept as an empty
                // string.
                EXPECT_EQ(u->reboot_arg, nullptr);
                EXPECT_EQ(u->success_action_exit_status, 10) << "decimal, a leading zero included";
                EXPECT_TRUE(config_logged("u.service", 3,
                                          "SuccessAction= specified as user mode action, ignoring: reboot"));
                EXPECT_TRUE(config_logged("u.service", 8,
                                          "FailureAction= specified as user mode action, ignoring: poweroff"));

                // The manager's own settings name no unit: the scope is the parser's argument.
                EmergencyAction action = EMERGENCY_ACTION_NONE;
                // With no unit there is no manager to ask, so the scope travels in the integer
                // argument before the value. The same word is refused for the user scope, leaving
                // action as it was, and accepted for the system scope below.
                EXPECT_EQ(config_parse_emergency_action(nullptr, "/etc/x.conf", 3, "Manager", 1,
                                                        "CtrlAltDelBurstAction", RUNTIME_SCOPE_USER, "reboot", &action,
                                                        nullptr),
                          0);
                EXPECT_EQ(action, EMERGENCY_ACTION_NONE);
                EXPECT_EQ(config_parse_emergency_action(nullptr, "/etc/x.conf", 4, "Manager", 1,
                                                        "CtrlAltDelBurstAction", RUNTIME_SCOPE_SYSTEM, "reboot",
                                                        &action, nullptr),
                          0);
                EXPECT_EQ(action, EMERGENCY_ACTION_REBOOT);
                // These direct calls did not go through load_logged(), so the records have to be
                // fetched by hand before mentioned() can see them.
                records = journal.drain();
                EXPECT_TRUE(mentioned("/etc/x.conf:3: CtrlAltDelBurstAction= specified as user mode action, ignoring: "
                                      "reboot"));
        });
        // Frees the user manager after the last use of u, which belongs to it.
        manager_free(user);
}

} // namespace

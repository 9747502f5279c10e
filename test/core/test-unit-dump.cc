// A unit's dump for people: the whole text of a loaded unit with its resource control, the lines each load
// state adds, the types without resource control, the reason words and the arrow of each locale.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup.h"
#include "condition.h"
#include "context-unit.h"
#include "glyph-util.h"
#include "job.h"
#include "malloc-string.h"
#include "manager.h"
#include "memstream-util.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "strv.h"
#include "temp-dir.h"
#include "time-format.h"
#include "unit-dependency.h"
#include "unit-search-path.h"
#include "unit.h"

namespace {

// The cast turns the OR of the two flags back into the enum type. The fixture and the arrow probe
// at the end both make their manager with this value.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// What the writer wrote, as one string.
template <typename F>
std::string written(F &&write) {
        MemStream ms{};
        // The guard is in place before the stream is opened, so the early return below goes
        // through its cleanup just as the normal end does.
        MemStreamGuard ms_guard{&ms};
        FILE *f = memstream_init(&ms);
        // gtest's ASSERT macros return no value, so a function that returns a string cannot use
        // them. The failure is recorded by hand and the caller carries on with an empty text.
        if (!f) {
                ADD_FAILURE() << "no memory stream";
                return "";
        }
        write(f);
        char *s = nullptr;
        // The text is complete only once the stream is finalized, so s is read after this call. A
        // failure here is recorded without stopping the test.
        EXPECT_EQ(memstream_finalize(&ms, &s, nullptr), 0);
        return vxtest::take_string(s);
}

// The prefix goes to unit_dump as it is, null included. With null the unit's own lines start with
// a single tab, as the full text below shows.
std::string dump(Unit *u, const char *prefix = nullptr) {
        return written([&](FILE *f) { unit_dump(u, f, prefix); });
}

// The added newlines make this a whole-line match that also works for the first line. "\tTarget
// Line: 1" is not found in a line indented by two tabs, because the newline has to come directly
// before the first tab. A last line that lacks its newline does not count.
bool has_line(const std::string &text, const std::string &line) {
        return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// TearDown runs before the members are destroyed, so the unit types and the directory outlive the
// manager that uses them. Services have resource control here and targets have none, a difference
// the tests below rely on.
struct UnitDumpTest : testing::Test {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        vxtest::TempDir dir{"vx-unit-dump"}; // the unit search path: no drop-ins
        Manager *m = nullptr;

        void SetUp() override {
                // The type's lines get the prefix one tab deeper: its plain lines line up with the unit's,
                // its indented ones two tabs deep.
                services.table().dump = [](Unit *, FILE *f, const char *prefix) {
                        // When the dump has no prefix this gets "\t" and writes "\tService Line:
                        // 1" and "\t\tService Sub: 2". With the prefix "X" both lines would start
                        // with "X\t".
                        fprintf(f, "%sService Line: 1\n%s\tService Sub: 2\n", prefix, prefix);
                };
                // The wording differs from the service's, so a test can tell from the text which
                // type's callback ran.
                targets.table().dump = [](Unit *, FILE *f, const char *prefix) {
                        fprintf(f, "%sTarget Line: 1\n%s\tTarget Sub: 2\n", prefix, prefix);
                };
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                // This works on the manager, so it has to follow manager_new, and it comes before
                // any test adds a unit.
                ASSERT_EQ(vxtest::set_unit_search_path(m, dir.path()), 0);
                vxtest::use_bare_cgroup_defaults(m);
        }
        void TearDown() override { manager_free(m); }
};

// The text is compared as a whole: a line that is added, dropped, reworded or moved in unit_dump
// fails here and has to be changed in the expected text too. Fields left alone show their
// defaults, such as the four timestamps printed as n/a.
TEST_F(UnitDumpTest, LoadedServiceInFull) {
        // The slice is made first because the service is then put into it by name. It accounts for
        // three lines of the text: Slice, References and InSlice.
        vxtest::add_context_unit(m, "s.slice");
        Unit *u = &vxtest::add_context_unit(m, "a.service", "s.slice")->meta;
        ASSERT_TRUE(u);
        ASSERT_EQ(unit_add_name(u, "alias.service"), 0);
        Unit *b = vxtest::make_unit(m, "b.target");
        ASSERT_TRUE(b);
        b->load_state = UNIT_LOADED;

        // Written by the unit file; the target's side added implicitly.
        ASSERT_GE(unit_add_dependency(u, UNIT_WANTS, b, false, UNIT_DEPENDENCY_FILE), 0);
        // Although this call starts from b, it shows up in the dump of u: the first call gives the
        // Wants line its origin-file and this one its destination-implicit.
        ASSERT_GE(unit_add_dependency(b, UNIT_WANTED_BY, u, false, UNIT_DEPENDENCY_IMPLICIT), 0);
        ASSERT_EQ(unit_add_mounts_for(u, "/var/lib/a", UNIT_DEPENDENCY_FILE, UNIT_MOUNT_REQUIRES), 0);

        // Both timestamps below get this same moment, so one formatted string serves for the two
        // lines.
        const usec_t t = 1700000000 * USEC_PER_SEC;
        u->state_change_timestamp = {.realtime = t, .monotonic = 1};
        u->condition_timestamp = {.realtime = t, .monotonic = 1};
        u->condition_result = true;
        // The last argument negates the condition, which the dump shows as the "!" before the
        // path. Nothing evaluates it, so its line says untested even though condition_result, set
        // by hand above, prints as yes.
        u->conditions = condition_new(CONDITION_PATH_EXISTS, "/etc/a", false, true);
        ASSERT_TRUE(u->conditions);
        // The markers are bit numbers, not masks, so each one is shifted into place before they
        // are combined.
        u->markers = (1u << UNIT_MARKER_NEEDS_RELOAD) | (1u << UNIT_MARKER_NEEDS_RESTART);
        u->documentation = strv_new("man:a(8)", "https://a.example");
        // The directory "gone" is never made, so the path leads nowhere and the dump says Need
        // Daemon Reload: yes.
        const std::string fragment = dir.path() + "/gone/a.service"; // changed: it went
        // The unit gets a heap copy of its own, because the buffer behind fragment belongs to the
        // std::string.
        u->fragment_path = strdup(fragment.c_str());
        u->dropin_paths = strv_new("/etc/a.service.d/x.conf");
        u->failure_action = EMERGENCY_ACTION_REBOOT;
        // The exit status is set without a success action, so the text has a line for the status
        // and none for the action.
        u->success_action_exit_status = 3;
        // 90 seconds are printed as "1min 30s", which shows that the value is formatted as a time
        // span and not as a raw count.
        u->job_timeout = 90 * USEC_PER_SEC;
        u->job_timeout_reboot_arg = strdup("again");
        // Each of the 16 bytes becomes two hex digits, so the ID prints as "ab", then 28 zeros,
        // then "01".
        ASSERT_EQ(unit_set_invocation_id(u, vx_id128_t{.bytes = {0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}),
                  0);
        ASSERT_EQ(unit_set_cgroup_path(u, "/s.slice/a.service"), 1);
        // Only the mask is set, not the realized state itself. That is why the text has "CGroup
        // realized: no" directly above a mask of "cpu memory".
        unit_get_cgroup_runtime(u)->cgroup_realized_mask = CGROUP_MASK_CPU | CGROUP_MASK_MEMORY;

        char ts[FORMAT_TIMESTAMP_MAX];
        // The stamp is made by a formatting call at run time, so the expected text does not depend
        // on the time zone of the machine.
        const std::string stamp = format_timestamp_style(ts, sizeof ts, t, TIMESTAMP_PRETTY);
        // The arrow is looked up instead of written out because it depends on the locale the test
        // runs in. Dependencies with nothing on the destination side, such as References, show
        // just the origin word.
        const std::string expected = std::string(special_glyph(SPECIAL_GLYPH_ARROW_RIGHT)) +
                                     " Unit a.service:\n"
                                     "\tAlias: alias.service\n"
                                     "\tDescription: a.service\n"
                                     "\tInstance: n/a\n"
                                     "\tUnit Load State: loaded\n"
                                     "\tUnit Active State: inactive\n"
                                     "\tState Change Timestamp: " +
                                     stamp +
                                     "\n"
                                     "\tInactive Exit Timestamp: n/a\n"
                                     "\tActive Enter Timestamp: n/a\n"
                                     "\tActive Exit Timestamp: n/a\n"
                                     "\tInactive Enter Timestamp: n/a\n"
                                     "\tMay GC: yes\n"
                                     "\tNeed Daemon Reload: yes\n"
                                     "\tTransient: no\n"
                                     "\tPerpetual: no\n"
                                     "\tGarbage Collection Mode: inactive\n"
                                     "\tMarkers: needs-reload needs-restart\n"
                                     "\tSlice: s.slice\n"
                                     "\tCGroup: /s.slice/a.service\n"
                                     "\tCGroup realized: no\n"
                                     "\tCGroup realized mask: cpu memory\n"
                                     "\tInvocation ID: ab000000000000000000000000000001\n"
                                     "\tDocumentation: man:a(8)\n"
                                     "\tDocumentation: https://a.example\n"
                                     "\tFragment Path: " +
                                     fragment +
                                     "\n"
                                     "\tDropIn Path: /etc/a.service.d/x.conf\n"
                                     "\tFailure Action: reboot\n"
                                     "\tSuccess Action Exit Status: 3\n"
                                     "\tJob Timeout: 1min 30s\n"
                                     "\tJob Timeout Reboot Argument: again\n"
                                     "\tConditionPathExists: !/etc/a untested\n"
                                     "\tCondition Timestamp: " +
                                     stamp +
                                     "\n"
                                     "\tCondition Result: yes\n"
                                     "\tWants: b.target (origin-file destination-implicit)\n"
                                     "\tReferences: s.slice (origin-file)\n"
                                     "\tInSlice: s.slice (origin-file)\n"
                                     "\tRequiresMountsFor: /var/lib/a (origin-file)\n"
                                     "\tStopWhenUnneeded: no\n"
                                     "\tRefuseManualStart: no\n"
                                     "\tRefuseManualStop: no\n"
                                     "\tDefaultDependencies: yes\n"
                                     "\tSurviveFinalKillSignal: no\n"
                                     "\tOnSuccessJobMode: fail\n"
                                     "\tOnFailureJobMode: replace\n"
                                     "\tIgnoreOnIsolate: no\n"
                                     "\tService Line: 1\n"
                                     "\t\tService Sub: 2\n";
        EXPECT_EQ(dump(u), expected);
}

// With a prefix every line starts with it: the unit's one tab after it, the type's and the jobs' two.
TEST_F(UnitDumpTest, PrefixAndNesting) {
        Job *j = nullptr;
        // The job is added by unit name, and the unit is fetched from the manager under that name
        // afterwards. The job is kept in j for its ID, which is part of the expected job line.
        ASSERT_EQ(manager_add_job_by_name(m, JOB_START, "p.target", JOB_REPLACE, nullptr, nullptr, &j), 0);
        std::string s = dump(manager_get_unit(m, "p.target"), "X");
        SCOPED_TRACE(s);
        // Searching backwards from position 0 can match only at the very start, so this tests that
        // the dump begins with the header.
        EXPECT_EQ(s.rfind(std::string("X") + special_glyph(SPECIAL_GLYPH_ARROW_RIGHT) + " Unit p.target:\n", 0), 0u);
        EXPECT_TRUE(has_line(s, "X\tDescription: p.target"));
        EXPECT_TRUE(has_line(s, "X\tTarget Line: 1"));
        EXPECT_TRUE(has_line(s, "X\t\tTarget Sub: 2"));
        EXPECT_TRUE(has_line(s, "X\t-> Job " + std::to_string(j->id) + ":"));
        EXPECT_TRUE(has_line(s, "X\t\tAction: p.target -> start"));
        size_t lines = 0;
        // Each step moves to the character after the next newline. For "Xa\nXb\n" at takes the
        // values 0 and 3, then 6, which is the size and ends the loop. This relies on the dump
        // ending in a newline.
        for (size_t at = 0; at < s.size(); at = s.find('\n', at) + 1, lines++)
                EXPECT_EQ(s.compare(at, 1, "X"), 0) << "line " << lines;
        // A prefix too long for the short copy on the stack nests the same.
        const std::string deep(300, 'p');
        // The 300 character prefix must reach the type's lines and the job's lines uncut, so one
        // line of each is checked in full.
        std::string d = dump(manager_get_unit(m, "p.target"), deep.c_str());
        EXPECT_TRUE(has_line(d, deep + "\tTarget Line: 1")) << d;
        EXPECT_TRUE(has_line(d, deep + "\t\tAction: p.target -> start")) << d;
        // No resource control for a target, a description when there is one.
        EXPECT_EQ(s.find("Slice"), std::string::npos);
        EXPECT_EQ(s.find("CGroup"), std::string::npos);
        // Until now the description line fell back to the unit's name. The unit is dumped again
        // after the change, since s still holds the earlier text.
        ASSERT_EQ(unit_set_description(manager_get_unit(m, "p.target"), "The P"), 0);
        EXPECT_TRUE(has_line(dump(manager_get_unit(m, "p.target")), "\tDescription: The P"));
}

// Only a loaded unit shows its settings and the type's lines; the other load states add their own.
TEST_F(UnitDumpTest, WhatEachLoadStateAdds) {
        // The merge target is made once, outside the loop, and outlives each x.service that points
        // to it.
        Unit *into = &vxtest::add_context_unit(m, "into.service")->meta;
        struct Row {
                UnitLoadState state;
                const char *added; // a line only this state writes, or NULL
        } const rows[] = {
                {UNIT_LOADED, "\tStopWhenUnneeded: no"},
                {UNIT_NOT_FOUND, nullptr},
                {UNIT_BAD_SETTING, nullptr},
                {UNIT_MASKED, nullptr},
                {UNIT_MERGED, "\tMerged into: into.service"},
                {UNIT_ERROR, "\tLoad Error Code: Permission denied"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(unit_load_state_to_string(row.state));
                // Each row gets a fresh x.service, and the row before has freed its own, so the
                // name can be used again.
                Unit *u = &vxtest::make_context_unit(m, "x.service")->meta;
                ASSERT_TRUE(u);
                u->load_state = row.state;
                // The error is set for each state, not just for UNIT_ERROR. A missing Load Error
                // Code line therefore shows that the state decides, not the field. -EACCES gives
                // the text "Permission denied".
                u->load_error = -EACCES;
                if (row.state == UNIT_MERGED)
                        u->merged_into = into;
                std::string s = dump(u);
                EXPECT_TRUE(has_line(s, std::string("\tUnit Load State: ") + unit_load_state_to_string(row.state)))
                        << s;
                EXPECT_TRUE(has_line(s, "\tCGroup realized: no")) << "the type has resource control: " << s;
                bool loaded = row.state == UNIT_LOADED;
                // Each find is compared with a bool, so a row fails both when the text is missing
                // where it belongs and when it appears where it does not.
                EXPECT_EQ(s.find("Service Line") != std::string::npos, loaded) << s;
                EXPECT_EQ(s.find("RefuseManualStart") != std::string::npos, loaded) << s;
                EXPECT_EQ(s.find("Merged into") != std::string::npos, row.state == UNIT_MERGED) << s;
                EXPECT_EQ(s.find("Load Error Code") != std::string::npos, row.state == UNIT_ERROR) << s;
                if (row.added) {
                        EXPECT_TRUE(has_line(s, row.added)) << s;
                }
                // merged_into was set by hand, without a real merge that into.service would know
                // of, so it is cleared again before the unit is freed.
                u->merged_into = nullptr;
                unit_free(u);
        }
}

// The order of the words comes from the bits and not from how a mask is written: DEFAULT | FILE
// still gives file before default. A mask of 0 writes nothing at all, not even the kind.
TEST(PrintUnitDependencyMask, WordsInBitOrder) {
        struct Row {
                std::vector<std::pair<const char *, unsigned>> masks; // written one after the other
                const char *expected;
        } const rows[] = {
                {{{"origin", 0}, {"destination", 0}}, ""},
                {{{"origin", UNIT_DEPENDENCY_FILE}, {"destination", UNIT_DEPENDENCY_IMPLICIT}},
                 "origin-file destination-implicit"},
                {{{"origin", 0}, {"destination", UNIT_DEPENDENCY_DEFAULT | UNIT_DEPENDENCY_FILE}},
                 "destination-file destination-default"},
                {{{"k", _UNIT_DEPENDENCY_MASK_FULL}},
                 "k-file k-implicit k-default k-hevo k-path k-mount-file k-mountinfo k-proc-swap k-slice-property"},
        };
        for (const Row &row : rows) {
                // The flag is shared by the calls of one row and starts afresh for the next. In
                // the second row the first call writes "origin-file" and sets it, so the second
                // call puts a space before "destination-implicit".
                bool space = false;
                std::string s = written([&](FILE *f) {
                        for (auto [kind, mask] : row.masks)
                                print_unit_dependency_mask(f, kind, static_cast<UnitDependencyMask>(mask), &space);
                });
                EXPECT_EQ(s, row.expected);
                // The flag ends up true exactly when something was written, which the row with two
                // empty masks checks from the other side.
                EXPECT_EQ(space, *row.expected != '\0');
        }
}

// The header's arrow follows the locale, which a process looks at once: each in a program of its own.
TEST(UnitDumpArrow, ByLocale) {
        char self[PATH_MAX];
        // readlink does not terminate what it writes, so one byte is held back for the zero added
        // below.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = '\0';
        // The second arrow is spelled as the three UTF-8 bytes of U+2192, so the comparison does
        // not depend on how this source is read.
        for (auto [locale, arrow] : {std::pair{"C", "->"}, std::pair{"C.UTF-8", "\xe2\x86\x92"}}) {
                int status = -1;
                // The other variables are removed so that LC_ALL alone decides. The program runs
                // itself again with a filter that selects just the probe.
                std::string out =
                        vxtest::run_command(std::string("env -u VEXMORA_UTF8 -u LANG -u LC_CTYPE LC_ALL=") + locale +
                                                    " " + self + " --gtest_filter=UnitDumpArrowProbe.Header",
                                            &status);
                EXPECT_EQ(status, 0) << out;
                // The newline before "header: " anchors the match to the start of a line, among
                // the output gtest prints around it.
                EXPECT_NE(out.find(std::string("\nheader: ") + arrow + " Unit t.target:\n"), std::string::npos)
                        << locale << ": " << out;
        }
}

// Run by the test above in a fresh process.
TEST(UnitDumpArrowProbe, Header) {
        // The probe also runs with all the other tests, where it prints its header without judging
        // the arrow. It uses no fixture, so it registers the type and makes the manager itself.
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        Unit *u = vxtest::make_unit(m, "t.target");
        ASSERT_TRUE(u);
        std::string s = dump(u);
        // Just the first line of the dump is printed. The newline in the format takes the place of
        // the one cut off, and the test above expects it right after the colon.
        printf("\nheader: %s\n", s.substr(0, s.find('\n')).c_str());
        manager_free(m);
}

} // namespace

// Condition lists and the condition tests, on fixtures in private namespaces.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "cgroup-util.h"
#include "condition.h"
#include "efi-loader.h"
#include "efivars.h"
#include "fake-sysfs.h"
#include "fileio.h"
#include "string-util.h"
#include "files.h"
#include "log-capture.h"
#include "sandbox.h"
#include "temp-dir.h"

using namespace vxtest;

namespace {

// Owns the list through head: the destructor frees whatever head points at when the object goes
// out of scope. Code that removes nodes must therefore store the new head back here, or the
// destructor would walk freed memory.
struct ConditionList {
        Condition *head = nullptr;
        ~ConditionList() { condition_free_list(head); }
        // Appends, so the list is tested in the order written.
        Condition *add(ConditionType t, const char *parameter, bool trigger = false, bool negate = false) {
                // The returned pointer is borrowed. The node belongs to the list and must not be
                // freed by the caller, and it may be read until the list is freed or the node is
                // removed from it.
                Condition *c = condition_new(t, parameter, trigger, negate);
                if (!head)
                        head = c;
                else {
                        // The walk to the tail costs one step per node, which is fine for lists of
                        // a few clauses. It relies on a new condition starting with a null next.
                        Condition *last = head;
                        while (last->next)
                                last = last->next;
                        // Both links are set by hand, so that removing a node from the list finds
                        // a consistent neighbour on either side.
                        last->next = c;
                        c->prev = last;
                }
                return c;
        }
};

// Tests one condition that is neither a trigger nor negated and returns the raw result: 1 if it
// holds, 0 if it does not, or a negative errno. condition_test_list, in contrast, reports an error
// as 0, so the -EINVAL checks have to come through here. The condition is freed before returning,
// which leaves nothing for the caller to clean up.
int test_one(ConditionType t, const char *parameter, char **env = nullptr) {
        Condition *c = condition_new(t, parameter, false, false);
        int r = condition_test(c, env);
        condition_free(c);
        return r;
}

// Always true, always false and always an error, without touching the machine.
constexpr const char *TRUE_PATH = "/";
// Must not exist on the machine that runs the tests, since the zero in each row that uses it comes
// from the path being absent.
constexpr const char *FALSE_PATH = "/nonexistent-condition-path";

// Filled by record_log and shared by the whole process, so a test has to clear it before it counts
// entries.
std::vector<std::string> logged;
// A log callback that stores each message as the numeric level, a space and the formatted text,
// for instance "7 AssertPathExists=|/ succeeded.". Messages longer than the 512-byte buffer are
// cut off.
int record_log(void *, int level, int error, const char *, int, const char *, const char *format, ...) {
        char buf[512];
        va_list ap;
        va_start(ap, format);
        // Has to come before the formatting, because %m in the format prints errno. The error may
        // arrive with either sign: -EINVAL becomes EINVAL, which prints as "Invalid argument".
        errno = error < 0 ? -error : error;
        vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        logged.push_back(std::to_string(level) + " " + buf);
        return 0;
}

} // namespace

// First: the process-wide cgroup answers must not have been taken from the machine yet.
TEST(Condition, ControlGroupControllerOnPrivateCgroup2) {
        // Mounting a cgroup2 file system needs privileges, so an ordinary user skips the test
        // instead of failing it.
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        run_in_sandbox({}, [](Sandbox &) {
                if (mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) < 0)
                        GTEST_SKIP() << "cgroup2 refused: " << strerror(errno);
                // Belongs after the mount and before the first condition: the answer is cached,
                // and the conditions below must see the layout just mounted.
                ASSERT_GE(cg_unified_cached(true), 0); // the parent may have seen the machine's layout
                EXPECT_EQ(test_one(CONDITION_CONTROL_GROUP_CONTROLLER, "v2"), 1);
                EXPECT_EQ(test_one(CONDITION_CONTROL_GROUP_CONTROLLER, "v1"), 0);
                // A typo holds, but is warned about: seen at warning level, not at error level.
                std::string log = capture_log([] {
                        // The same kind of typo is tested at two maximum levels. At LOG_WARNING
                        // the message must appear, at LOG_ERR it must be missing, which together
                        // pin its level.
                        log_set_max_level(LOG_WARNING);
                        EXPECT_EQ(test_one(CONDITION_CONTROL_GROUP_CONTROLLER, "nonsuch"), 1);
                        log_set_max_level(LOG_ERR);
                        EXPECT_EQ(test_one(CONDITION_CONTROL_GROUP_CONTROLLER, "nonsuch2"), 1);
                });
                // The newline in the expected text matters: "nonsuch" is a prefix of "nonsuch2",
                // and without it a message about the second typo would satisfy this check too.
                EXPECT_LOGGED(log, "Failed to parse cgroup string: nonsuch\n");
                EXPECT_EQ(log.find("nonsuch2"), std::string::npos) << log;
                std::string controllers = read_file("/sys/fs/cgroup/cgroup.controllers");
                // Which controllers a fresh mount offers depends on the kernel and on what is in
                // use elsewhere, so memory is checked only where the kernel lists it.
                if (controllers.find("memory") != std::string::npos) {
                        EXPECT_EQ(test_one(CONDITION_CONTROL_GROUP_CONTROLLER, "memory"), 1);
                }
        });
}

// The rules behind the table: every clause without trigger must hold, and if there are trigger
// clauses, at least one of them must hold too. An empty list holds. An error counts as a clause
// that does not hold, so {error, true} as triggers gives 1, while a true trigger next to a false
// plain clause gives 0.
TEST(Condition, TestListTruthTable) {
        struct Clause {
                const char *parameter; // TRUE_PATH, FALSE_PATH or "error" (a bad boolean)
                bool trigger, negate;
        };
        // A clause is written {parameter, trigger, negate}. The row with TRUE_PATH as a negated
        // trigger fails although its plain clause holds, because the sole trigger is turned into
        // false.
        struct Case {
                std::vector<Clause> clauses;
                int expected;
        } cases[] = {
                {{}, 1},
                {{{TRUE_PATH, false, false}}, 1},
                {{{FALSE_PATH, false, false}}, 0},
                {{{FALSE_PATH, false, true}}, 1},
                {{{"error", false, false}}, 0},
                {{{"error", false, true}}, 0}, // negation does not turn an error into success
                {{{FALSE_PATH, true, false}, {TRUE_PATH, true, false}}, 1},
                {{{FALSE_PATH, true, false}, {FALSE_PATH, true, false}}, 0},
                {{{"error", true, false}, {TRUE_PATH, true, false}}, 1},
                {{{TRUE_PATH, true, false}, {"error", true, false}}, 1},
                {{{"error", true, false}}, 0},
                {{{TRUE_PATH, true, false}, {FALSE_PATH, false, false}}, 0},
                {{{TRUE_PATH, true, true}, {TRUE_PATH, false, false}}, 0},
        };
        // Counts by index so that a failure can name the row, which has no other label.
        for (size_t i = 0; i < std::size(cases); i++) {
                // A new list for each row. It is freed at the end of the iteration, after the
                // expectation has read it.
                ConditionList l;
                // "error" is a marker and never reaches a condition as it is. It becomes a
                // first-boot condition with the value "maybe", which does not parse as a boolean
                // and so fails the same way on every machine.
                for (const Clause &c : cases[i].clauses)
                        if (streq(c.parameter, "error"))
                                l.add(CONDITION_FIRST_BOOT, "maybe", c.trigger, c.negate);
                        else
                                l.add(CONDITION_PATH_EXISTS, c.parameter, c.trigger, c.negate);
                // Without a logger, this checks the combined result alone; the messages are
                // covered by the next test.
                EXPECT_EQ(condition_test_list(l.head, nullptr, condition_type_to_string, nullptr, nullptr),
                          cases[i].expected)
                        << "case " << i;
        }
}

// One clause for each possible result, in an order that matters: the failed trigger does not end
// the evaluation, the false plain clause does, and the clause after it is never tested.
TEST(Condition, TestListStopsAtFalseClauseAndLogs) {
        ConditionList l;
        // Trigger and negate are both set so that the output shows both marks, "|" and "!", in
        // front of the parameter.
        Condition *bad = l.add(CONDITION_FIRST_BOOT, "maybe", true, true);
        Condition *t = l.add(CONDITION_PATH_EXISTS, TRUE_PATH, true);
        Condition *f = l.add(CONDITION_PATH_EXISTS, FALSE_PATH);
        Condition *later = l.add(CONDITION_PATH_EXISTS, TRUE_PATH);

        // The vector outlives a single test, so entries from an earlier use would upset the count
        // of three below.
        logged.clear();
        EXPECT_EQ(condition_test_list(l.head, nullptr, assert_type_to_string, record_log, nullptr), 0);
        EXPECT_EQ(bad->result, CONDITION_ERROR);
        EXPECT_EQ(t->result, CONDITION_SUCCEEDED);
        EXPECT_EQ(f->result, CONDITION_FAILED);
        // Stays untested because the false clause before it has already settled the result as 0.
        // That is also why there are three messages for four clauses.
        EXPECT_EQ(later->result, CONDITION_UNTESTED);
        ASSERT_EQ(logged.size(), 3u);
        // The error is reported at level 4 (warning) and the plain outcomes at level 7 (debug).
        // The names start with "Assert" because the list was tested with assert_type_to_string.
        EXPECT_EQ(logged[0], "4 Couldn't determine result for AssertFirstBoot=|!maybe, assuming failed: "
                             "Invalid argument");
        EXPECT_EQ(logged[1], "7 AssertPathExists=|/ succeeded.");
        EXPECT_EQ(logged[2], "7 AssertPathExists=/nonexistent-condition-path failed.");

        // open_memstream allocates the buffer and grows it as needed; the caller has to release it
        // with free.
        char *buf = nullptr;
        size_t size = 0;
        FILE *mem = open_memstream(&buf, &size);
        condition_dump_list(l.head, mem, "\t", condition_type_to_string);
        // The stream must be closed or flushed before buf is read, as the pointer and the size are
        // not valid until then.
        fclose(mem);
        // The results stored by the run above are printed here. Each line starts with two tabs,
        // one from the prefix passed in and one added by the dump, and the names now start with
        // "Condition" because the other name function is used.
        EXPECT_STREQ(buf, "\t\tConditionFirstBoot: |!maybe error\n"
                          "\t\tConditionPathExists: |/ succeeded\n"
                          "\t\tConditionPathExists: /nonexistent-condition-path failed\n"
                          "\t\tConditionPathExists: / untested\n");
        free(buf);
}

// The nodes to remove sit at the head and at the tail with one survivor between them, so both ends
// of the list have to be relinked.
TEST(Condition, FreeListTypeAndNames) {
        ConditionList l;
        l.add(CONDITION_PATH_EXISTS, "a");
        Condition *keep = l.add(CONDITION_KERNEL_VERSION, "b");
        l.add(CONDITION_PATH_EXISTS, "c");
        // The old head is one of the freed nodes, so the returned head must replace it. The
        // destructor then frees just the survivor.
        l.head = condition_free_list_type(l.head, CONDITION_PATH_EXISTS);
        EXPECT_EQ(l.head, keep);
        EXPECT_EQ(keep->prev, nullptr);
        EXPECT_EQ(keep->next, nullptr);

        // The two name tables are separate: a name starting with "Assert" is unknown to the
        // condition lookup, though both lookups give the same type for their own spelling.
        EXPECT_EQ(condition_type_from_string("AssertPathExists"), -EINVAL);
        EXPECT_EQ(assert_type_from_string("AssertPathExists"), CONDITION_PATH_EXISTS);
        EXPECT_EQ(condition_type_from_string("ConditionControlGroupController"), CONDITION_CONTROL_GROUP_CONTROLLER);
        EXPECT_EQ(condition_type_from_string(nullptr), -EINVAL);
        // Values outside the enum give a null pointer, so callers that print a name have to allow
        // for it.
        EXPECT_EQ(condition_type_to_string(_CONDITION_TYPE_MAX), nullptr);
        EXPECT_EQ(condition_result_to_string(ConditionResult(4)), nullptr);
        EXPECT_EQ(condition_result_from_string("error"), CONDITION_ERROR);
}

// Version operators compare component by component: "6.1.0" has one component more than "6.1", so
// it is greater, not equal. "5.4" is below "5.10" because 4 < 10 as numbers, although as text it
// would sort after it. The string operators compare the bytes and accept null, where two nulls are
// equal.
TEST(Condition, VersionOrFnmatchCompare) {
        struct {
                CompareOperator op;
                const char *a, *b;
                int expected;
        } cases[] = {
                {COMPARE_EQ, "6.1.0", "6.1", 0},       {COMPARE_GE, "6.1.0", "6.1", 1},
                {COMPARE_GLOB_EQ, "6.12.3", "6.*", 1}, {COMPARE_GLOB_NE, "6.12.3", "6.*", 0},
                {COMPARE_STR_EQ, "6.1", "6.1", 1},     {COMPARE_STR_EQ, nullptr, nullptr, 1},
                {COMPARE_STR_EQ, "x", nullptr, 0},     {COMPARE_STR_NE, "6.1", "6.1.0", 1},
                {COMPARE_LT, "5.4", "5.10", 1},        {_COMPARE_OPERATOR_MAX, "a", "a", -EINVAL},
        };
        // The fallback text is needed because some rows hold null pointers, which must not be
        // streamed as C strings.
        for (auto &c : cases)
                EXPECT_EQ(version_or_fnmatch_compare(c.op, c.a, c.b), c.expected)
                        << c.op << " " << (c.a ?: "NULL") << " " << (c.b ?: "NULL");
        // test_order judges the outcome of a comparison, so an operator that stands for a string
        // match has no meaning there and is refused.
        EXPECT_EQ(test_order(0, COMPARE_STR_EQ), -EINVAL);
}

// The limits are so wide that the results do not depend on the machine: any kernel lies between
// 1.0 and 1000, and any machine has more than 1K of memory and at least one CPU.
TEST(Condition, KernelVersionAndMemoryGrammar) {
        struct utsname u;
        ASSERT_EQ(uname(&u), 0);
        // The exact matches are built from the running kernel's own release, as no fixed version
        // could match everywhere.
        std::string release = u.release;
        struct {
                std::string parameter;
                int expected;
        } cases[] = {
                {">= 1.0", 1},
                {">=1.0 <1000", 1},
                {">=1.0 <=", -EINVAL}, // a lone operator is only joined for the first expression
                {"=" + release, 1},
                {"==" + release + ".0", 0}, // versions: a trailing ".0" is one more component
                {"=" + release + ".0", 0},
                {"*", 1},
                {"!$=*", 0},
                {"'<1.0'", 0},
                {"", 1},
        };
        // Several expressions in one parameter must all hold, as in ">=1.0 <1000". The "!$=*" row
        // is 0 because the glob matches every release and the operator asks for a mismatch.
        for (auto &c : cases)
                EXPECT_EQ(test_one(CONDITION_KERNEL_VERSION, c.parameter.c_str()), c.expected) << c.parameter;

        EXPECT_EQ(test_one(CONDITION_MEMORY, "lt 1G"), -EINVAL); // words are not operators here
        // A number without an operator is a lower limit: "1K" holds on a machine with more memory
        // than that, and "<1K" does not.
        EXPECT_EQ(test_one(CONDITION_MEMORY, "1K"), 1);
        EXPECT_EQ(test_one(CONDITION_MEMORY, "<1K"), 0);
        // The count may be written in hexadecimal and with a space after the operator. "<>" means
        // not equal, which holds against 0 on any running machine.
        EXPECT_EQ(test_one(CONDITION_CPUS, ">= 0x1"), 1);
        EXPECT_EQ(test_one(CONDITION_CPUS, "<>0"), 1);
        EXPECT_EQ(test_one(CONDITION_CPUS, "many"), -EINVAL);
        EXPECT_EQ(test_one(CONDITION_CPU_FEATURE, "NONSUCH"), 0);
}

// A parameter without "=" asks for the variable by its full name, whatever its value, so FOOBAR
// does not answer for FOO. A parameter with "=" must equal the whole assignment, so "BAR=" does
// not match "BAR=2".
TEST(Condition, Environment) {
        // Writable arrays instead of literals, since the environment is passed as char ** and
        // string literals cannot be used as char *.
        char foo_empty[] = "FOO=", foo_bare[] = "FOO", foobar[] = "FOOBAR=1", bar[] = "BAR=2";
        char *env1[] = {foo_empty, nullptr}, *env2[] = {foo_bare, nullptr}, *env3[] = {foobar, bar, nullptr};
        EXPECT_EQ(test_one(CONDITION_ENVIRONMENT, "FOO", env1), 1);
        EXPECT_EQ(test_one(CONDITION_ENVIRONMENT, "FOO", env2), 1);
        EXPECT_EQ(test_one(CONDITION_ENVIRONMENT, "FOO", env3), 0);
        EXPECT_EQ(test_one(CONDITION_ENVIRONMENT, "BAR=2", env3), 1);
        EXPECT_EQ(test_one(CONDITION_ENVIRONMENT, "BAR=", env3), 0);
        EXPECT_EQ(test_one(CONDITION_ENVIRONMENT, "FOO", nullptr), 0);
}

TEST(Condition, FirmwareAndOsReleaseOnFixtures) {
        SandboxOptions o;
        o.files = {
                {"/etc/os-release", "ID=example\nVERSION_ID=9.2\n"},
        };
        run_in_sandbox(o, [](Sandbox &) {
                // Hides the machine's own DMI data, so that board_vendor has the value written
                // below and board_name does not exist.
                ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, nullptr), 0) << strerror(errno);
                make_dirs("/sys/class/dmi/id");
                write_file("/sys/class/dmi/id/board_vendor", "Example Corp\n");

                // A field that is absent makes the firmware condition 0, while a malformed
                // expression gives -EINVAL: a slash in the field name, an unquoted value of two
                // words or a missing parenthesis. For os-release, all expressions must hold,
                // versions compare by number (9.2 is below 9.10) and "!=" holds for a missing key.
                struct {
                        ConditionType t;
                        const char *parameter;
                        int expected;
                } cases[] = {
                        {CONDITION_FIRMWARE, "smbios-field(board_vendor $= Ex*)", 1},
                        {CONDITION_FIRMWARE, "smbios-field(board_vendor = \"Example Corp\")", 1},
                        {CONDITION_FIRMWARE, "smbios-field(board_vendor != Example)", 1},
                        {CONDITION_FIRMWARE, "smbios-field(board_name = x)", 0},
                        {CONDITION_FIRMWARE, "smbios-field(a/b = x)", -EINVAL},
                        {CONDITION_FIRMWARE, "smbios-field(board_vendor = a b)", -EINVAL},
                        {CONDITION_FIRMWARE, "smbios-field(board_vendor = x", -EINVAL},
                        {CONDITION_FIRMWARE, "bios", 0},
                        {CONDITION_OS_RELEASE, "ID=example VERSION_ID>=9", 1},
                        {CONDITION_OS_RELEASE, "ID$=ex* VERSION_ID<9.10", 1},
                        {CONDITION_OS_RELEASE, "ID=example VERSION_ID>10", 0},
                        {CONDITION_OS_RELEASE, "MISSING!=x", 1},
                        {CONDITION_OS_RELEASE, "MISSING=", -EINVAL},
                        {CONDITION_OS_RELEASE, "ID", -EINVAL},
                        {CONDITION_OS_RELEASE, "ID=", -EINVAL},
                        {CONDITION_OS_RELEASE, "1D=x", -EINVAL},
                };
                for (auto &c : cases)
                        EXPECT_EQ(test_one(c.t, c.parameter), c.expected) << c.parameter;
        });
}

// Runs in a child, so the changed environment does not reach the tests that follow.
TEST(Condition, KernelCommandLineAndNeedsUpdate) {
        run_in_child([] {
                setenv("VEXMORA_PROC_CMDLINE", "quiet foo=bar vexmora.condition_needs_update=0", 1);
                EXPECT_EQ(test_one(CONDITION_KERNEL_COMMAND_LINE, "quiet"), 1);
                // A bare word matches an option with or without a value, but by its whole name:
                // "foo" finds "foo=bar" and "fo" does not. With "=" the value has to agree as
                // well.
                EXPECT_EQ(test_one(CONDITION_KERNEL_COMMAND_LINE, "foo"), 1);
                EXPECT_EQ(test_one(CONDITION_KERNEL_COMMAND_LINE, "foo=bar"), 1);
                EXPECT_EQ(test_one(CONDITION_KERNEL_COMMAND_LINE, "foo=baz"), 0);
                EXPECT_EQ(test_one(CONDITION_KERNEL_COMMAND_LINE, "fo"), 0);
                // The option decides without looking at any file, even for a relative path.
                EXPECT_EQ(test_one(CONDITION_NEEDS_UPDATE, "relative"), 0);
        });
}

// The stamp file and /usr with the same seconds: the nanoseconds, or the stamp's TIMESTAMP_NSEC, decide.
TEST(Condition, NeedsUpdateCompareTimes) {
        // The times share the second 1000, so a TIMESTAMP_NSEC of 1000000000499 is 1000 s and 499
        // ns. Against a /usr at 500 ns that is older, and an update is needed; 500 and 600 are not
        // older. In these rows the stamp file's own time has 0 ns, so the content has to supply
        // the finer part.
        struct {
                long usr_nsec, stamp_nsec;
                const char *content;
                int expected;
        } cases[] = {
                {500, 0, "TIMESTAMP_NSEC=1000000000499\n", 1},
                {500, 0, "TIMESTAMP_NSEC=1000000000500\n", 0},
                {500, 0, "TIMESTAMP_NSEC=1000000000600\n", 0},
                {500, 0, "", 1},
                {500, 0, "TIMESTAMP_NSEC=x\n", 1},
                {500, 600, "", 0},
                {600, 500, "", 1},
        };
        for (auto &c : cases) {
                SandboxOptions o;
                // Replaces the kernel command line, because an option there could decide the
                // condition before any time is compared.
                o.files = {{"/proc/cmdline", "quiet"}};
                run_in_sandbox(o, [&](Sandbox &) {
                        // This variable stands in for the kernel command line when set, and would
                        // hide the fixture if it were inherited from the caller.
                        unsetenv("VEXMORA_PROC_CMDLINE");
                        // Gives /usr a root directory whose time can be set without touching the
                        // machine. The real content of /usr is hidden from here on.
                        ASSERT_EQ(mount("tmpfs", "/usr", "tmpfs", 0, nullptr), 0) << strerror(errno);
                        ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, nullptr), 0) << strerror(errno);
                        write_file("/etc/.updated", c.content);
                        // utimensat takes the access time first and the modification time second.
                        // The second entry is the one that varies.
                        struct timespec usr[2] = {{1000, 0}, {1000, c.usr_nsec}};
                        struct timespec stamp[2] = {{1000, 0}, {1000, c.stamp_nsec}};
                        // The times are set after the stamp file was written, since writing it, or
                        // creating it in a directory, updates modification times.
                        ASSERT_EQ(utimensat(AT_FDCWD, "/usr/", usr, 0), 0);
                        ASSERT_EQ(utimensat(AT_FDCWD, "/etc/.updated", stamp, 0), 0);
                        EXPECT_EQ(test_one(CONDITION_NEEDS_UPDATE, "/etc"), c.expected) << c.content;

                        // With /usr at second 2000 and the stamp at 1000, the seconds differ and
                        // an update is needed in every row, whatever the nanoseconds or the
                        // content say.
                        struct timespec newer[2] = {{2000, 0}, {2000, 0}};
                        ASSERT_EQ(utimensat(AT_FDCWD, "/usr/", newer, 0), 0);
                        EXPECT_EQ(test_one(CONDITION_NEEDS_UPDATE, "/etc"), 1);
                        // A missing stamp counts as never updated, so the condition holds instead
                        // of failing with an error.
                        ASSERT_EQ(unlink("/etc/.updated"), 0);
                        EXPECT_EQ(test_one(CONDITION_NEEDS_UPDATE, "/etc"), 1);
                });
        }
}

// Uses two sandboxes because the answer taken from the environment is remembered by the process.
// The second half needs a process that has never seen the variable set.
TEST(Condition, FirstBoot) {
        run_in_sandbox({}, [](Sandbox &) {
                setenv("VEXMORA_FIRST_BOOT", "1", 1);
                EXPECT_EQ(test_one(CONDITION_FIRST_BOOT, "yes"), 1);
                unsetenv("VEXMORA_FIRST_BOOT");
                EXPECT_EQ(test_one(CONDITION_FIRST_BOOT, "yes"), 1); // remembered
                // The parameter is still parsed when the answer is already known, so a bad boolean
                // remains an error.
                EXPECT_EQ(test_one(CONDITION_FIRST_BOOT, "maybe"), -EINVAL);
        });
        run_in_sandbox({}, [](Sandbox &) {
                unsetenv("VEXMORA_FIRST_BOOT");
                EXPECT_EQ(test_one(CONDITION_FIRST_BOOT, "yes"), 0);
                make_dirs("/run/vexmora");
                make_file("/run/vexmora/first-boot");
                EXPECT_EQ(test_one(CONDITION_FIRST_BOOT, "yes"), 1); // the file is looked at every time
        });
}

// The hidden directory holds just a dot file and a backup file ending in "~". Both are passed
// over, so the directory counts as empty.
TEST(Condition, PathsAndFiles) {
        TempDir d("condition");
        std::string p = d.path();
        make_dir(p + "/empty");
        make_dir(p + "/hidden");
        make_file(p + "/hidden/.dot");
        make_file(p + "/hidden/backup~");
        make_dir(p + "/full");
        make_file(p + "/full/x");
        make_file(p + "/zero");
        write_file(p + "/data", "x");
        write_file(p + "/script", "#!/bin/sh\n", 0755);
        // The target is relative to the directory of the link, so it resolves to the data file in
        // the same place.
        ASSERT_EQ(symlink("data", (p + "/link").c_str()), 0);
        // A link without a target tells the checks apart: path-exists follows the link and gives
        // 0, while the symbolic-link check looks at the link itself and gives 1.
        ASSERT_EQ(symlink("missing", (p + "/dangling").c_str()), 0);

        // A missing path gives 0 and not an error in these checks. The file checks also demand a
        // regular file: a directory with entries is not a non-empty file, and its execute bits do
        // not make it an executable one.
        struct {
                ConditionType t;
                std::string parameter;
                int expected;
        } cases[] = {
                {CONDITION_PATH_EXISTS, p + "/link", 1},
                {CONDITION_PATH_EXISTS, p + "/dangling", 0},
                {CONDITION_PATH_EXISTS_GLOB, p + "/scr*", 1},
                {CONDITION_PATH_EXISTS_GLOB, p + "/nothing*", 0},
                {CONDITION_PATH_IS_DIRECTORY, p + "/empty", 1},
                {CONDITION_PATH_IS_DIRECTORY, p + "/data", 0},
                {CONDITION_PATH_IS_SYMBOLIC_LINK, p + "/dangling", 1},
                {CONDITION_PATH_IS_SYMBOLIC_LINK, p + "/data", 0},
                {CONDITION_PATH_IS_MOUNT_POINT, "/proc", 1},
                {CONDITION_PATH_IS_MOUNT_POINT, p + "/empty", 0},
                {CONDITION_PATH_IS_READ_WRITE, p + "/data", 1},
                {CONDITION_PATH_IS_READ_WRITE, p + "/missing", 0},
                {CONDITION_PATH_IS_ENCRYPTED, p + "/missing", 0},
                {CONDITION_PATH_IS_ENCRYPTED, "/proc", 0},
                {CONDITION_DIRECTORY_NOT_EMPTY, p + "/full", 1},
                {CONDITION_DIRECTORY_NOT_EMPTY, p + "/hidden", 0},
                {CONDITION_DIRECTORY_NOT_EMPTY, p + "/data", 0},
                {CONDITION_DIRECTORY_NOT_EMPTY, p + "/missing", 0},
                {CONDITION_FILE_NOT_EMPTY, p + "/data", 1},
                {CONDITION_FILE_NOT_EMPTY, p + "/zero", 0},
                {CONDITION_FILE_NOT_EMPTY, p + "/full", 0},
                {CONDITION_FILE_IS_EXECUTABLE, p + "/script", 1},
                {CONDITION_FILE_IS_EXECUTABLE, p + "/data", 0},
                {CONDITION_FILE_IS_EXECUTABLE, p + "/empty", 0}, // a 0755 directory
        };
        for (auto &c : cases)
                EXPECT_EQ(test_one(c.t, c.parameter.c_str()), c.expected)
                        << condition_type_to_string(c.t) << " " << c.parameter;
}

TEST(Condition, ReadOnlyFileSystem) {
        run_in_sandbox({}, [](Sandbox &s) {
                std::string ro = s.root + "/ro";
                make_dir(ro);
                // The restriction comes from the mount and not from mode bits, because a
                // privileged process would pass an ordinary permission check. The sandbox root
                // serves as the writable counterpart.
                ASSERT_EQ(mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, nullptr), 0) << strerror(errno);
                EXPECT_EQ(test_one(CONDITION_PATH_IS_READ_WRITE, ro.c_str()), 0);
                EXPECT_EQ(test_one(CONDITION_PATH_IS_READ_WRITE, s.root.c_str()), 1);
        });
}

// The condition holds while the pressure is at or below the limit: 5% holds for an average of
// exactly 5.00, and 4% does not. Without a window the 5-minute average is used. Memory reads the
// "full" line: its 15% exceeds the limit of 10%, whereas the 5% of the "some" line would have
// passed.
TEST(Condition, PressureOnFixtures) {
        // PSI must be there for the files to be read at all; bind our own over them.
        if (access("/proc/pressure/memory", R_OK) < 0)
                GTEST_SKIP() << "no PSI on this kernel";
        SandboxOptions o;
        o.files = {
                {"/proc/pressure/memory", "some avg10=50.00 avg60=30.00 avg300=5.00 total=1\n"
                                          "full avg10=40.00 avg60=25.00 avg300=15.00 total=1\n"},
                {"/proc/pressure/cpu", "some avg10=50.00 avg60=30.00 avg300=5.00 total=1\n"},
        };
        run_in_sandbox(o, [](Sandbox &) {
                struct {
                        ConditionType t;
                        const char *parameter;
                        int expected;
                } cases[] = {
                        {CONDITION_MEMORY_PRESSURE, "20%", 1}, // full line, 5-minute average 15%
                        {CONDITION_MEMORY_PRESSURE, "10%", 0},
                        {CONDITION_MEMORY_PRESSURE, "20%/10sec", 0}, // 40%
                        {CONDITION_MEMORY_PRESSURE, "30%/1min", 1},  // 25%
                        {CONDITION_MEMORY_PRESSURE, "20%/2min", -EINVAL},
                        {CONDITION_MEMORY_PRESSURE, "abc", -EINVAL},
                        {CONDITION_CPU_PRESSURE, "5%", 1}, // some line
                        {CONDITION_CPU_PRESSURE, "4%", 0},
                };
                for (auto &c : cases)
                        EXPECT_EQ(test_one(c.t, c.parameter), c.expected) << c.parameter;
        });
}

// Needs a child, because a capability dropped from the bounding set cannot be regained by the
// process.
TEST(Condition, CapabilityAfterDroppingBounding) {
        run_in_child([] {
                EXPECT_EQ(test_one(CONDITION_CAPABILITY, "nonsuch"), -EINVAL);
                // Dropping needs CAP_SETPCAP, so the rest is skipped without it. The check for an
                // unknown name comes first because it needs no privilege.
                if (prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) < 0)
                        GTEST_SKIP() << "cannot drop from the bounding set";
                EXPECT_EQ(test_one(CONDITION_CAPABILITY, "CAP_NET_RAW"), 0);
                EXPECT_EQ(test_one(CONDITION_CAPABILITY, "cap_chown"), 1);
        });
}

TEST(Condition, IdentityAndCredentials) {
        TempDir d("condition-creds");
        // The file is left empty: a credential is found by its name in the directory, not by its
        // content.
        make_file(d.path() + "/secret");
        run_in_child([&] {
                setenv("CREDENTIALS_DIRECTORY", d.path().c_str(), 1);
                // Removed so that a directory inherited from the caller cannot answer for the one
                // prepared here.
                unsetenv("ENCRYPTED_CREDENTIALS_DIRECTORY");
                EXPECT_EQ(test_one(CONDITION_CREDENTIAL, "secret"), 1);
                EXPECT_EQ(test_one(CONDITION_CREDENTIAL, "other"), 0);
                EXPECT_EQ(test_one(CONDITION_CREDENTIAL, "a:b"), 0);
                // The path "<directory>/.." does exist, so this 0 shows that the name itself is
                // rejected and not just that no file was found.
                EXPECT_EQ(test_one(CONDITION_CREDENTIAL, ".."), 0);
                setenv("CREDENTIALS_DIRECTORY", "relative", 1);
                // The same credential that was found above now gives an error, since the directory
                // must be an absolute path.
                EXPECT_EQ(test_one(CONDITION_CREDENTIAL, "secret"), -EINVAL);

                std::string uid = std::to_string(getuid());
                EXPECT_EQ(test_one(CONDITION_USER, uid.c_str()), 1);
                // Either the real or the effective user may match, so the expected value is worked
                // out from both and the test runs under any user.
                EXPECT_EQ(test_one(CONDITION_USER, "root"), getuid() == 0 || geteuid() == 0);
                EXPECT_EQ(test_one(CONDITION_GROUP, std::to_string(getgid()).c_str()), 1);
                EXPECT_EQ(test_one(CONDITION_ARCHITECTURE, "nonsuch-arch"), 0);
                EXPECT_EQ(test_one(CONDITION_HOST, "*"), 1);
                EXPECT_EQ(test_one(CONDITION_SECURITY, "nonsuch"), 0);
                EXPECT_EQ(test_one(CONDITION_AC_POWER, "maybe"), -EINVAL);
        });
        // In PID 1 a user name is not looked up.
        run_in_sandbox({}, [](Sandbox &) {
                // The checks below depend on being PID 1, so the test stops here if the sandbox
                // did not provide that.
                ASSERT_EQ(getpid(), 1);
                EXPECT_EQ(test_one(CONDITION_USER, "daemon"), 0);
                EXPECT_EQ(test_one(CONDITION_GROUP, "daemon"), 0);
                // "root" still works as PID 1, unlike "daemon", so this name does not depend on a
                // lookup.
                EXPECT_EQ(test_one(CONDITION_GROUP, "root"), 1);
        });
}

// PID 1 of a sandbox told by $container what runs it; with an empty $container, the DMI vendor of a
// private /sys says what hardware it runs on.
TEST(Condition, Virtualization) {
        // A null vendor leaves /sys without DMI data. "container" and "vm" ask for the class, a
        // name such as "docker" or "qemu" for the exact kind, and a boolean whether there is any
        // virtualization at all. "kvm" is 0 for the QEMU vendor because the kinds are told apart.
        struct {
                const char *container, *vendor, *parameter;
                int expected;
        } cases[] = {
                {"docker", nullptr, "container", 1},
                {"docker", nullptr, "vm", 0},
                {"docker", nullptr, "docker", 1},
                {"docker", nullptr, "podman", 0},
                {"docker", nullptr, "yes", 1},
                {"docker", nullptr, "no", 0},
                {"", "QEMU", "vm", 1},
                {"", "QEMU", "container", 0},
                {"", "QEMU", "qemu", 1},
                {"", "QEMU", "kvm", 0},
                {"", "QEMU", "true", 1},
                {"", "QEMU", "false", 0},
        };
        for (auto &c : cases)
                run_in_sandbox({}, [&](Sandbox &) {
                        // Covers the machine's real /sys first, otherwise its own DMI vendor would
                        // decide the result.
                        ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                        // The check is needed because building a std::string from a null pointer
                        // is undefined.
                        if (c.vendor) {
                                make_dirs("/sys/class/dmi/id");
                                write_file("/sys/class/dmi/id/sys_vendor", std::string(c.vendor) + "\n");
                        }
                        setenv("container", c.container, 1);
                        EXPECT_EQ(test_one(CONDITION_VIRTUALIZATION, c.parameter), c.expected)
                                << c.container << " " << c.parameter;
                });
}

// The machine's security state, made up in a private /sys of a sandbox that is no container: a directory
// for a path ending in "/", else a file with the content given (an EFI variable's attribute word first).
TEST(Condition, Security) {
        const std::string efivars = EFIVARFS_PATH;
        const std::string tpm2_table = "/sys/firmware/acpi/tables/TPM2";
        // Puts the four attribute bytes in front of the value, as efivarfs presents a variable.
        // The explicit length of 4 keeps the zero bytes, at which a plain C string would end.
        auto variable = [](std::string_view value) { return std::string("\x06\0\0\0", 4).append(value); };
        const std::string secure_boot = efivars + EFI_GLOBAL_VARIABLE(SecureBoot);
        const std::string stub_pcr = efivars + EFI_LOADER_VARIABLE(StubPcrKernelImage);
        // EFI strings are UTF-16, so "11" is the bytes '1', 0, '1', 0 and a two-byte terminator,
        // six in all. The literal is split because "\01" in one piece would be read as a single
        // octal escape.
        std::string pcr11 = variable(std::string("1\0"
                                                 "1\0\0\0",
                                                 6)),
                    pcr12 = variable(std::string("1\0"
                                                 "2\0\0\0",
                                                 6));

        // "tpm2" needs both the firmware's table and the kernel's device class, and one without
        // the other gives 0. "measured-uki" tells three states apart: 1 for a measurement into PCR
        // 11, 0 for none and -EREMOTE for one into a different PCR.
        struct {
                const char *what;
                bool efi; // booted through EFI: efivarfs is there
                std::vector<std::pair<std::string, std::string>> state;
                const char *parameter;
                int expected;
        } const cases[] = {
                {"secure boot on", true, {{secure_boot, variable("\1")}}, "uefi-secureboot", 1},
                {"secure boot off", true, {{secure_boot, variable(std::string(1, '\0'))}}, "uefi-secureboot", 0},
                {"firmware TPM2 and the kernel's", true, {{tpm2_table, ""}, {"/sys/class/tpmrm/", ""}}, "tpm2", 1},
                {"firmware TPM2 without the kernel's", true, {{tpm2_table, ""}}, "tpm2", 0},
                {"the kernel's TPM2 on a machine without EFI", false, {{"/sys/class/tpmrm/", ""}}, "tpm2", 0},
                {"measured into PCR 11", true, {{tpm2_table, ""}, {stub_pcr, pcr11}}, "measured-uki", 1},
                {"measured into another PCR", true, {{tpm2_table, ""}, {stub_pcr, pcr12}}, "measured-uki", -EREMOTE},
                {"not measured", true, {{tpm2_table, ""}}, "measured-uki", 0},
                {"AppArmor enabled", false, {{"/sys/module/apparmor/parameters/enabled", "Y\n"}}, "apparmor", 1},
                {"AppArmor disabled", false, {{"/sys/module/apparmor/parameters/enabled", "N\n"}}, "apparmor", 0},
                {"IMA", false, {{"/sys/kernel/security/ima/", ""}}, "ima", 1},
                {"no SELinux file system", false, {}, "selinux", 0},
        };
        for (auto &c : cases)
                run_in_sandbox({}, [&](Sandbox &) {
                        // Adds the row's description to any failure in the block, including those
                        // of the setup steps.
                        SCOPED_TRACE(c.what);
                        setenv("container", "", 1);
                        // Keeps a setting of the calling environment from influencing the
                        // measured-uki rows.
                        unsetenv("VEXMORA_FORCE_MEASURE");
                        ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                        // The directory must exist even when the row puts no variable into it, as
                        // its presence is what marks an EFI boot.
                        if (c.efi)
                                make_dirs(efivars);
                        for (auto &[path, content] : c.state)
                                if (path.ends_with("/"))
                                        make_dirs(path);
                                else {
                                        // Creates the parent first, since writing a file does not
                                        // create directories: for /sys/firmware/acpi/tables/TPM2
                                        // that is /sys/firmware/acpi/tables.
                                        make_dirs(path.substr(0, path.rfind('/')));
                                        write_file(path, content);
                                }
                        EXPECT_EQ(test_one(CONDITION_SECURITY, c.parameter), c.expected);
                });
}

// On battery while the adapter is offline and the battery discharges; on AC once the adapter is online.
TEST(Condition, AcPower) {
        // The battery is discharging in both rounds, so the adapter's online value is the one
        // thing that changes. An online adapter therefore outweighs a discharging battery.
        for (const char *online : {"0", "1"})
                with_fake_sysfs([&] {
                        // The parent device is made before the power supply placed beneath it.
                        make_device_dir("/sys/devices/platform/ac", "");
                        make_class_device("/sys/devices/platform/ac/power_supply/AC", "power_supply",
                                          {{"type", "Mains"}, {"online", online}});
                        make_device_dir("/sys/devices/platform/bat", "");
                        make_class_device("/sys/devices/platform/bat/power_supply/BAT0", "power_supply",
                                          {{"type", "Battery"}, {"present", "1"}, {"status", "Discharging"}});
                        bool ac = streq(online, "1");
                        // Both parameters are asked in each round, so a condition that ignored its
                        // parameter would fail one of the two.
                        EXPECT_EQ(test_one(CONDITION_AC_POWER, "true"), ac);
                        EXPECT_EQ(test_one(CONDITION_AC_POWER, "false"), !ac);
                });
}

// Expanding specifiers in unit settings: both tables over units of each naming form, the system's values
// from a sandbox's own files, the directories, fragment and cgroup letters, the engine's limits, and the
// loader expanding the settings it parses.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "alloc-util.h"
#include "cgroup.h"
#include "context-unit.h"
#include "condition.h"
#include "exec-command.h"
#include "files.h"
#include "hashmap.h"
#include "load-fragment.h"
#include "log-capture.h"
#include "manager.h"
#include "poisoned.h"
#include "sandbox.h"
#include "scripted-unit.h"
#include "service.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "unit-dependency.h"
#include "unit-printf.h"
#include "scratch-units.h"
#include "unit.h"

namespace {

using vxtest::capture_log;

// The OR of two enumerators has an integer type, which C++ does not convert back to an enum by
// itself, hence the explicit cast.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// The expansion of format, or "<error N>".
std::string full(const Unit *u, const char *format, size_t max = 4096) {
        OwnedStr s;
        if (int r = unit_full_printf_full(u, format, max, s.put()); r < 0)
                return "<error " + std::to_string(r) + ">";
        return s ? s.get() : "<NULL>";
}

// The same wrapping for the unit name table. This call takes no limit; EngineLimits shows that its
// own is 256 bytes.
std::string name(const Unit *u, const char *format) {
        OwnedStr s;
        if (int r = unit_name_printf(u, format, s.put()); r < 0)
                return "<error " + std::to_string(r) + ">";
        return s ? s.get() : "<NULL>";
}

// Must build the same text as the failure branches of full() and name(), since tests compare their
// results with it.
std::string error(int r) {
        return "<error " + std::to_string(r) + ">";
}

// The system's values come from the sandbox's files and host name, never the machine's.
TEST(UnitPrintfSystem, ValuesOfTheSystem) {
        vxtest::SandboxOptions opts;
        opts.files = {
                {"/etc/machine-id", "0123456789abcdef0123456789abcdef\n"},
                {"/proc/sys/kernel/random/boot_id", "fedcba98-7654-3210-fedc-ba9876543210\n"},
                {"/etc/os-release", "ID=hevo\nVERSION_ID=7.1\nBUILD_ID=b42\nVARIANT_ID=edge\nIMAGE_ID=img\n"
                                    "IMAGE_VERSION=3\n"},
        };
        vxtest::run_in_sandbox(opts, [](vxtest::Sandbox &) {
                // Cleared so that a value inherited from the caller's environment plays no part in
                // the expansions below.
                unsetenv("VEXMORA_OS_RELEASE");
                // sethostname() takes a byte count and no terminator; "box.example.org" is 15
                // bytes. The dots matter: %H gives the whole name, %l what stands before the first
                // dot, "box".
                ASSERT_EQ(sethostname("box.example.org", 15), 0);
                // Declared ahead of the manager so that the unit type is in place before
                // manager_new() and still there when manager_free() runs.
                vxtest::ScriptedUnitType services{UNIT_SERVICE};
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                Unit *u = vxtest::make_unit(m, "foo@x.service");
                ASSERT_NE(u, nullptr);

                const char *format = "%m %b %H %l %o %w %B %W %M %A %u %U %g %G";
                // Same order as the letters. The boot id file has dashes and the expansion drops
                // them: fedcba98-7654-... becomes fedcba987654.... The os-release values follow as
                // %o ID, %w VERSION_ID, %B BUILD_ID, %W VARIANT_ID, %M IMAGE_ID and %A
                // IMAGE_VERSION.
                const std::string want = "0123456789abcdef0123456789abcdef fedcba9876543210fedcba9876543210 "
                                         "box.example.org box hevo 7.1 b42 edge img 3 root 0 root 0";
                EXPECT_EQ(name(u, format), want);
                EXPECT_EQ(full(u, format), want);

                // A user manager names the user it runs as.
                m->scope = RUNTIME_SCOPE_USER;
                // The group has to change first: once setresuid() has given up root, the process
                // may no longer switch to a foreign group.
                ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
                ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
                EXPECT_EQ(name(u, "%U:%G"), "65534:65534");
                EXPECT_EQ(full(u, "%U:%G"), "65534:65534");
                // What name belongs to 65534 depends on the user database, so the check just rules
                // out the system manager's answer.
                EXPECT_NE(name(u, "%u"), "root");
                // Restored before the teardown, so that the manager is freed under the scope it
                // was created with.
                m->scope = RUNTIME_SCOPE_SYSTEM;
                manager_free(m);
        });
}

// Gives a test its own system manager, so units of one test do not exist in the next. The unit
// types are members: they are built before SetUp() creates the manager and destroyed after
// TearDown() has freed it.
struct UnitPrintfTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType devices{UNIT_DEVICE};
        Manager *m = nullptr;

        void SetUp() override { ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0); }
        void TearDown() override { manager_free(m); }
        // EXPECT rather than ASSERT, because the fatal form returns void and cannot be used in a
        // function with a result. A null unit therefore still reaches the caller.
        Unit *unit(const char *id) {
                Unit *u = vxtest::make_unit(m, id);
                EXPECT_NE(u, nullptr);
                return u;
        }
};

TEST_F(UnitPrintfTest, NamingForms) {
        struct Row {
                const char *id;
                const char *names; // %n|%N|%p|%i|%j, both tables
                const char *rest;  // %P|%I|%J|%f, the full table
        } rows[] = {
                {"foo-bar-baz@x.service", "foo-bar-baz@x.service|foo-bar-baz@x|foo-bar-baz|x|baz",
                 "foo/bar/baz|x|baz|/x"},
                {"plain.service", "plain.service|plain|plain||plain", "plain||plain|/plain"},
                {"dev-sda1.device", "dev-sda1.device|dev-sda1|dev-sda1||sda1", "dev/sda1||sda1|/dev/sda1"},
                {"home@home-user.service", "home@home-user.service|home@home-user|home|home-user|home",
                 "home|home/user|home|/home/user"},
                {"a\\x2db@c\\x2dd.service", "a\\x2db@c\\x2dd.service|a\\x2db@c\\x2dd|a\\x2db|c\\x2dd|a\\x2db",
                 "a-b|c-d|a-b|/c-d"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.id);
                Unit *u = unit(row.id);
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(name(u, "%n|%N|%p|%i|%j"), row.names);
                EXPECT_EQ(full(u, "%n|%N|%p|%i|%j"), row.names);
                EXPECT_EQ(full(u, "%P|%I|%J|%f"), row.rest);
        }

        // The unit name letters do not include the path and directory ones.
        Unit *u = manager_get_unit(m, "foo-bar-baz@x.service");
        for (const char *f : {"%I", "%f", "%y", "%t", "%c", "%T"})
                EXPECT_EQ(name(u, f), error(-EBADSLT)) << f;
        // A transient unit is named like any other.
        Unit *t = unit("run-r1.service");
        t->transient = true;
        // The dot after %i makes the empty instance visible at the end of the result.
        EXPECT_EQ(name(t, "%n %N %p %j %i."), "run-r1.service run-r1 run-r1 r1 .");
}

TEST_F(UnitPrintfTest, DirectoriesOfTheManager) {
        Unit *u = unit("foo.service");
        // %d is the runtime directory of %t, then "credentials", then the unit's id.
        EXPECT_EQ(full(u, "%t|%S|%C|%L|%E|%d|%D"),
                  "/run|/var/lib|/var/cache|/var/log|/etc|/run/credentials/foo.service|/usr/share");
        // Another prefix is read, not assumed.
        ASSERT_EQ(free_and_strdup(&m->directory_prefixes[EXEC_DIRECTORY_RUNTIME], "/elsewhere"), 1);
        // %d moves along with %t because it is built on the same runtime prefix.
        EXPECT_EQ(full(u, "%t %d"), "/elsewhere /elsewhere/credentials/foo.service");
}

TEST_F(UnitPrintfTest, FragmentPath) {
        vxtest::TempDir dir("vx-unit-printf");
        std::filesystem::create_directories(dir / "lib");
        vxtest::write_file(dir / "lib/foo.service", "[Unit]\n");
        std::filesystem::create_symlink(dir / "lib/foo.service", dir / "alias.service");
        // Canonical, because the temporary directory may itself be reached through a symlink, and
        // %y is compared with the fully resolved path.
        const std::string real = std::filesystem::canonical(dir / "lib/foo.service");

        Unit *u = unit("foo.service");
        vxtest::Poisoned<char *, free> out;
        // Without a fragment path there is nothing to resolve. The call must fail and leave its
        // output alone, which the poisoned pointer checks below.
        EXPECT_EQ(unit_full_printf_full(u, "%y", 4096, out.put()), -ENOENT);
        EXPECT_EQ(unit_full_printf_full(u, "%Y", 4096, out.put()), -ENOENT);
        EXPECT_TRUE(out.untouched());

        ASSERT_EQ(free_and_strdup(&u->fragment_path, (dir / "alias.service").c_str()), 1);
        // The fragment path is the alias, yet %y names the file it points to. %Y is that file's
        // directory, ending in lib, not the one holding the alias.
        EXPECT_EQ(full(u, "%y"), real);
        EXPECT_EQ(full(u, "%Y"), std::filesystem::path(real).parent_path().string());

        // A transient unit's fragment is its transient file.
        Unit *t = unit("run-r1.service");
        t->transient = true;
        vxtest::write_file(dir / "run-r1.service", "# transient\n");
        ASSERT_EQ(free_and_strdup(&t->fragment_path, (dir / "run-r1.service").c_str()), 1);
        EXPECT_EQ(full(t, "%y"), std::filesystem::canonical(dir / "run-r1.service").string());
}

TEST(UnitPrintfCgroup, DeprecatedLettersWarnAtEachUse) {
        vxtest::ContextUnitType services{UNIT_SERVICE};
        vxtest::ContextUnitType slices{UNIT_SLICE};
        Manager *m = nullptr;
        ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
        vxtest::ContextUnit *s = vxtest::add_context_unit(m, "box.slice");
        vxtest::ContextUnit *alone = vxtest::add_context_unit(m, "alone.service");
        vxtest::ContextUnit *in = vxtest::add_context_unit(m, "in.service", "box.slice");
        ASSERT_TRUE(s && alone && in);
        // Guards against a null cgroup_root, from which std::string could not be built.
        const std::string root = strempty(m->cgroup_root);

        // Without recorded paths the default ones; without a slice %r is the root.
        OwnedStr def, slice_def;
        ASSERT_EQ(unit_default_cgroup_path(&alone->meta, def.put()), 0);
        ASSERT_EQ(unit_default_cgroup_path(&s->meta, slice_def.put()), 0);
        std::string out;
        // %c stands twice in the format on purpose: four uses must give four warnings, so a
        // warning issued once per letter would fail the count below.
        std::string log = capture_log([&] { out = full(&alone->meta, "%c|%r|%R|%c"); });
        EXPECT_EQ(out, std::string(def.get()) + "|" + root + "|" + root + "|" + def.get());
        size_t warnings = 0;
        // The step by one moves past the start of the last match; without it find() would return
        // the same position forever.
        for (size_t at = 0; (at = log.find("which is deprecated", at)) != std::string::npos; at++)
                warnings++;
        EXPECT_EQ(warnings, 4u) << log;
        EXPECT_LOGGED(log, "Specifier '%r' used in unit configuration, which is deprecated. Please update your unit "
                           "file, as it does not work as intended.");
        EXPECT_LOGGED(log, "Specifier '%c' used");
        EXPECT_LOGGED(log, "Specifier '%R' used");
        // This unit sits in box.slice, so %r is the slice's default path rather than the root.
        EXPECT_EQ(full(&in->meta, "%r"), slice_def.get());

        // A recorded path comes first.
        ASSERT_GE(unit_set_cgroup_path(&s->meta, "/recorded.slice"), 0);
        ASSERT_GE(unit_set_cgroup_path(&in->meta, "/recorded.slice/mine"), 0);
        // %r comes from the slice's own record, %c from the unit's, which is why both paths were
        // set.
        EXPECT_EQ(full(&in->meta, "%c %r"), "/recorded.slice/mine /recorded.slice");
        manager_free(m);
}

TEST_F(UnitPrintfTest, EngineLimits) {
        Unit *u = unit("foo.service");
        const std::string longest(256, 'a');
        // The limit is inclusive: 256 bytes pass and 257 fail.
        EXPECT_EQ(name(u, longest.c_str()), longest);
        EXPECT_EQ(name(u, (longest + "b").c_str()), error(-ENAMETOOLONG));
        // The letters' values count: an id of 11 bytes 24 times over is 264.
        std::string many;
        for (int i = 0; i < 24; i++)
                many += "%n";
        // The format is just 48 bytes long, so this fails on the 264 bytes of the result, not on
        // the input.
        EXPECT_EQ(name(u, many.c_str()), error(-ENAMETOOLONG));
        EXPECT_EQ(full(u, many.c_str(), 263), error(-ENAMETOOLONG));
        // Together with the call above this pins the boundary: a max of 263 refuses 264 bytes, a
        // max of 264 accepts them.
        EXPECT_EQ(full(u, many.c_str(), 264).size(), 264u);

        EXPECT_EQ(name(u, "100%%"), "100%");
        // The "%n" left by "%%n" is not expanded a second time.
        EXPECT_EQ(full(u, "%%n %n"), "%n foo.service");
        vxtest::Poisoned<char *, free> out;
        EXPECT_EQ(unit_name_printf(u, "a%Zb", out.put()), -EBADSLT);
        EXPECT_EQ(unit_full_printf_full(u, "a%Zb", 4096, out.put()), -EBADSLT);
        EXPECT_TRUE(out.untouched());
}

// The loader expands the settings of real services read from a scratch unit directory.
struct UnitPrintfLoadTest : vxtest::ScratchUnitsTest {
        UnitPrintfLoadTest() : ScratchUnitsTest("vx-unit-printf-load") {}

        // file and id differ for templates: the text goes into web@.service while
        // web@home-user.service is loaded. The cast relies on the Unit being the first member of
        // Service, and a null result stays null for the caller to check. The base class must be
        // named, since this load() hides its own.
        Service *load(const char *file, const char *id, const std::string &text) {
                write(file, text);
                return reinterpret_cast<Service *>(ScratchUnitsTest::load(id));
        }
        bool dep(Service *s, UnitDependency d, const char *other) { return ScratchUnitsTest::dep(&s->meta, d, other); }
};

TEST_F(UnitPrintfLoadTest, SettingsOfATemplateInstance) {
        Service *s = load("web@.service", "web@home-user.service",
                          "[Unit]\n"
                          "Description=Web for %I on %n\n"
                          "DefaultDependencies=no\n"
                          "Wants=log-%i.service %p-helper.service\n"
                          "After=bad-%Z.service %j-late.service\n"
                          "RequiresMountsFor=%f/data\n"
                          "ConditionPathExists=|!%f/off\n"
                          "ConditionHost=%%%H\n"
                          "[Service]\n"
                          "ExecStart=/usr/bin/%p-server --root=%f --name \"%N x\"\n"
                          "ExecStop=-/usr/bin/stop %Z\n"
                          "PIDFile=%t/%p/%i.pid\n"
                          "BusName=org.example.%p-%i\n");
        ASSERT_NE(s, nullptr);
        Unit *u = &s->meta;
        // The two %Z in the text do not spoil the unit: one is in a dependency and the other in a
        // command prefixed with "-".
        EXPECT_EQ(u->load_state, UNIT_LOADED) << log;
        EXPECT_STREQ(u->description, "Web for home/user on web@home-user.service");
        EXPECT_TRUE(dep(s, UNIT_WANTS, "log-home-user.service"));
        EXPECT_TRUE(dep(s, UNIT_WANTS, "web-helper.service"));
        // The word after the bad one on the same After= line is still taken, so a failure costs
        // one word and not the whole setting.
        EXPECT_TRUE(dep(s, UNIT_AFTER, "web-late.service"));
        EXPECT_LOGGED(log, "Failed to resolve unit specifiers in 'bad-%Z.service', ignoring");
        EXPECT_NE(hashmap_get(u->mounts_for[UNIT_MOUNT_REQUIRES], "/home/user/data"), nullptr);

        ASSERT_NE(u->conditions, nullptr);
        // The flags are needed because the loop alone would pass if a condition were absent from
        // the list.
        bool path_seen = false, host_seen = false;
        for (Condition *c = u->conditions; c; c = c->next) {
                if (c->type == CONDITION_PATH_EXISTS) {
                        path_seen = true;
                        // From "|!%f/off" the "|" becomes trigger and the "!" becomes negate;
                        // neither remains in the parameter.
                        EXPECT_STREQ(c->parameter, "/home/user/off");
                        EXPECT_TRUE(c->trigger);
                        EXPECT_TRUE(c->negate);
                }
                if (c->type == CONDITION_HOST) {
                        host_seen = true;
                        // "%%%H" reads as "%%", a literal percent sign, followed by %H. The host
                        // name here is the machine's own, so just the first two characters are
                        // checked.
                        EXPECT_EQ(c->parameter[0], '%');
                        EXPECT_NE(c->parameter[1], '%');
                }
        }
        EXPECT_TRUE(path_seen && host_seen);

        ExecCommand *c = s->exec_command[SERVICE_EXEC_START];
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->path, "/usr/bin/web-server");
        // Splitting respects the quotes: "%N x" is one argument, giving path, --root, --name and
        // the quoted text.
        ASSERT_EQ(strv_length(c->argv), 4u);
        EXPECT_STREQ(c->argv[0], "/usr/bin/web-server");
        EXPECT_STREQ(c->argv[1], "--root=/home/user");
        EXPECT_STREQ(c->argv[3], "web@home-user x");
        // A command that may fail is dropped with a warning.
        EXPECT_EQ(s->exec_command[SERVICE_EXEC_STOP], nullptr);
        EXPECT_LOGGED(log, "Failed to resolve unit specifiers in '%Z', ignoring");
        EXPECT_STREQ(s->pid_file, "/run/web/home-user.pid");
        EXPECT_STREQ(s->bus_name, "org.example.web-home-user");

        // What expands to no bus name is ignored.
        Service *t = load("named.service", "named.service", "[Service]\nExecStart=/bin/true\nBusName=%p\n");
        ASSERT_NE(t, nullptr);
        // %p expands to "named", and a D-Bus name needs at least two elements separated by a dot.
        EXPECT_EQ(t->bus_name, nullptr);
        EXPECT_LOGGED(log, "Invalid bus name, ignoring: named");
}

TEST_F(UnitPrintfLoadTest, CommandThatCannotBeExpandedSpoilsTheFile) {
        struct Row {
                const char *line;
                // Stops at the colon, so the wording of the error itself is not compared. The
                // quoted part is the word that failed: the whole path in the first row, a lone
                // argument in the second.
                const char *logged;
        } rows[] = {
                {"ExecStart=/usr/bin/%Z", "Failed to resolve unit specifiers in '/usr/bin/%Z': "},
                {"ExecStart=/usr/bin/true %Z", "Failed to resolve unit specifiers in '%Z': "},
        };
        int n = 0;
        for (const Row &row : rows) {
                SCOPED_TRACE(row.line);
                // The rows share one manager, so each needs its own id: bad0.service, then
                // bad1.service.
                std::string id = "bad" + std::to_string(n++) + ".service";
                Service *s = load(id.c_str(), id.c_str(), std::string("[Service]\n") + row.line + "\n");
                // A bad command still yields a unit; the failure shows in its load state and
                // error.
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->meta.load_state, UNIT_BAD_SETTING);
                EXPECT_EQ(s->meta.load_error, -ENOEXEC);
                EXPECT_LOGGED(log, row.logged);
        }
}

TEST(InstanceSpecifierSuperset, OnlyTheInstancePartCounts) {
        // True means the instance part holds the unit's instance plus something more. "%i" alone
        // is equal, not longer; "%i-x" is longer. %n and %N count by themselves because they
        // contain prefix and instance, while %p does not. In "%%i" the percent is literal and i a
        // plain letter, but "%%%i" is a percent and then %i. The instance ends at the last dot:
        // "a.%i.service" has %i inside it, "%j.%i" has it in the suffix.
        struct Row {
                const char *text;
                bool superset;
        } rows[] = {
                {"foo@%i.service", false},  {"foo@%i-x.service", true}, {"foo@x%n.service", true},
                {"foo@%N.service", true},   {"foo@%%i.service", false}, {"foo@%%%i.service", true},
                {"foo@%p.service", false},  {"%n-foo.service", false},  {"foo@%j.%i", false},
                {"foo@a.%i.service", true}, {"foo@%I.service", false},
        };
        for (const Row &row : rows)
                EXPECT_EQ(contains_instance_specifier_superset(row.text), row.superset) << row.text;
}

// A template that wants a longer instance of itself would name instances without end.
TEST_F(UnitPrintfLoadTest, RecursiveTemplateDependencyIsDropped) {
        // The second template shows that the same "%i-x" instance is accepted when it belongs to a
        // different template.
        vxtest::write_file(dir + "/other@.service", "[Service]\nExecStart=/bin/true\n");
        Service *s = load("grow@.service", "grow@a.service",
                          "[Unit]\nDefaultDependencies=no\n"
                          "Wants=grow@%i-x.service grow@b.service other@%i-x.service grow@%i.service\n"
                          "[Service]\nExecStart=/bin/true\n");
        ASSERT_NE(s, nullptr);
        // Followed, this dependency would lead from a to a-x, then a-x-x, and so on. It must be
        // dropped before the unit is even created.
        EXPECT_EQ(manager_get_unit(m, "grow@a-x.service"), nullptr);
        EXPECT_LOGGED(log, "Dropping dependency Wants=grow@%i-x.service that likely leads to infinite recursion.");
        // A fixed instance of the same template is kept, since its name does not grow from one
        // instance to the next.
        EXPECT_TRUE(dep(s, UNIT_WANTS, "grow@b.service"));
        EXPECT_TRUE(dep(s, UNIT_WANTS, "other@a-x.service"));
}

} // namespace

// Loading units from a scratch unit directory: the unit file's settings and dependencies, masking, a
// missing file, drop-ins and the dependency link directories, on a test-run manager with scripted types
// whose load reads the files.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "condition.h"
#include "context-unit.h"
#include "files.h"
#include "hashmap.h"
#include "job.h"
#include "log-capture.h"
#include "manager.h"
#include "scripted-unit.h"
#include "strv-vector.h"
#include "strv.h"
#include "temp-dir.h"
#include "time-util.h"
#include "unit-dependency.h"
#include "unit-search-path.h"
#include "unit.h"

namespace {

using vxtest::capture_log;

// Or-ing two plain enumerators gives an integer in C++, so the result is cast back and the
// constant has the flags type.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// Every test gets its own scratch directories and its own manager. The types and the scratch
// directory are members, so they outlive TearDown(), which frees the manager and its units first.
// A test that brings types of its own has to free the manager itself, as SliceAndMountsFor does.
struct UnitLoadFragmentTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        // Two unit directories, the first one taking precedence.
        vxtest::TempDir scratch{"vx-unit-load"};
        // Both strings are built from scratch during member initialisation, so they have to be
        // declared after it.
        std::string etc = scratch / "etc", lib = scratch / "lib";
        Manager *m = nullptr;

        // The type tables are filled in before the manager exists and before any unit can be
        // loaded, and both directories are there before the search path names them.
        void SetUp() override {
                // Services need their file; targets may live on drop-ins alone.
                for (auto *t : {&services, &targets}) {
                        // A list of strings, each ended by a NUL, with an empty string closing it.
                        // The \0 written last ends "Install", and the terminator the compiler adds
                        // is the empty string.
                        t->table().sections = "Unit\0Service\0Install\0";
                        // The second argument says whether a missing unit file is an error. It is
                        // taken from the unit's own type, so one function serves both tables: true
                        // for a service, false for a target.
                        t->table().load = [](Unit *u) {
                                return unit_load_fragment_and_dropin(u, u->type == UNIT_SERVICE);
                        };
                }
                std::filesystem::create_directories(etc);
                std::filesystem::create_directories(lib);
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0);
                // Order in the path is precedence: etc comes before lib, so an entry in etc hides
                // one of the same name in lib.
                ASSERT_EQ(vxtest::set_unit_search_path(m, etc + ":" + lib), 0);
        }
        void TearDown() override { manager_free(m); }

        // The name may carry a subdirectory, such as "a.service.d/x.conf", which is created on the
        // way. The full path is returned so that a test can compare it with fragment_path or
        // dropin_paths.
        std::string file(const std::string &dir, const std::string &name, const std::string &content) {
                std::string p = dir + "/" + name;
                std::filesystem::create_directories(std::filesystem::path(p).parent_path());
                vxtest::write_file(p, content);
                return p;
        }
        // The target comes first, as with ln -s, and is stored as given. It need not exist, and a
        // relative one is resolved from the directory holding the link, not from the working
        // directory.
        void link(const std::string &target, const std::string &path) {
                std::filesystem::create_directories(std::filesystem::path(path).parent_path());
                std::filesystem::create_symlink(target, path);
        }
        // Expects 0 even for a unit without a file, because that outcome shows in load_state and
        // not in the result here. Tests that need the error itself call unit_load() on a unit from
        // make_unit(). An ASSERT cannot be used in a function returning a value, so callers check
        // the pointer.
        Unit *load(const char *name) {
                Unit *u = nullptr;
                EXPECT_EQ(manager_load_unit(m, name, nullptr, nullptr, &u), 0);
                return u;
        }
        // Looks the name up without loading it, so a null result shows that nothing has pulled the
        // unit in.
        Unit *get(const char *name) { return manager_get_unit(m, name); }
        // Whether u has a dependency of kind d on the unit named other, coming from a file.
        bool file_dep(Unit *u, UnitDependency d, const char *other) {
                // A name the manager does not know gives false and not a crash, so a missing
                // dependency shows up as a plain test failure.
                Unit *o = get(other);
                // The origin is a bit mask, so only the file bit is tested: a dependency that came
                // solely from elsewhere does not count, while one with several origins does.
                return o && (unit_dependency_info(u, d, o).origin_mask & UNIT_DEPENDENCY_FILE);
        }
};

// One file covers lists, enums, booleans, times, conditions and an old key name, because their
// order within the file matters to several of the results.
TEST_F(UnitLoadFragmentTest, SettingsAndDependenciesArrive) {
        std::string path = file(etc, "a.service",
                                "[Unit]\n"
                                "Description=The first unit\n"
                                "Wants=b.service c.service\n"
                                "After=b.service\n"
                                "Requires=d.service\n"
                                "BindTo=e.service\n"
                                "OnFailure=f.service\n"
                                "Wants=\n" // dependencies only accumulate
                                "RequiresOverridable=g.service\n"
                                "StopWhenUnneeded=yes\n"
                                "DefaultDependencies=no\n"
                                "CollectMode=inactive-or-failed\n"
                                "OnFailureJobMode=isolate\n"
                                "OnSuccessJobMode=fail\n"
                                "JobRunningTimeoutSec=20\n"
                                "JobTimeoutSec=10\n"
                                "ConditionPathExists=|!/nonexistent\n"
                                "ConditionHost=| ! otherhost\n"
                                "ConditionPathExists=relative/path\n"
                                "AssertPathIsDirectory=/tmp//\n"
                                "[Install]\n"
                                "WantedBy=multi-user.target\n");
        Unit *u = nullptr;
        // Only the load runs under the capture. The unit is assigned to a variable outside the
        // lambda, so it can be examined afterwards.
        std::string log = capture_log([&] { u = load("a.service"); });
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        EXPECT_STREQ(u->fragment_path, path.c_str());
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The file is not touched between the load and this stat(), so both see the same time,
        // compared in microseconds.
        EXPECT_EQ(u->fragment_mtime, timespec_load(&st.st_mtim));

        EXPECT_STREQ(u->description, "The first unit");
        // The empty Wants= stands after this line in the file, so finding both units here shows
        // that it cleared nothing.
        EXPECT_TRUE(file_dep(u, UNIT_WANTS, "b.service"));
        EXPECT_TRUE(file_dep(u, UNIT_WANTS, "c.service"));
        EXPECT_TRUE(file_dep(u, UNIT_AFTER, "b.service"));
        EXPECT_TRUE(file_dep(u, UNIT_REQUIRES, "d.service"));
        // The file spells this key BindTo=, and it ends up under the same kind as BindsTo= would.
        EXPECT_TRUE(file_dep(u, UNIT_BINDS_TO, "e.service"));
        EXPECT_TRUE(file_dep(u, UNIT_ON_FAILURE, "f.service"));
        EXPECT_TRUE(file_dep(u, UNIT_REQUIRES, "g.service"));
        EXPECT_LOGGED(log, "Unit dependency type RequiresOverridable= is obsolete, replacing by Requires=");
        // The units named are loaded in turn: without files of their own they are not found.
        ASSERT_NE(get("b.service"), nullptr);
        EXPECT_EQ(get("b.service")->load_state, UNIT_NOT_FOUND);

        EXPECT_TRUE(u->stop_when_unneeded);
        EXPECT_FALSE(u->default_dependencies);
        EXPECT_EQ(u->collect_mode, COLLECT_INACTIVE_OR_FAILED);
        EXPECT_EQ(u->on_failure_job_mode, JOB_ISOLATE);
        EXPECT_EQ(u->on_success_job_mode, JOB_FAIL);
        // JobTimeoutSec= also sets the running timeout unless that has a value of its own. Here 20
        // s was stored first, so the later 10 s changes only job_timeout.
        EXPECT_EQ(u->job_timeout, 10 * USEC_PER_SEC);
        EXPECT_EQ(u->job_running_timeout, 20 * USEC_PER_SEC); // given first, kept

        // Newest first; the relative path was refused.
        ASSERT_NE(u->conditions, nullptr);
        // The file gives the path condition before the host condition, so the host one heads the
        // list. In "| ! otherhost" the bar sets trigger, the exclamation mark sets negate, and the
        // blanks around them do not reach the parameter.
        EXPECT_EQ(u->conditions->type, CONDITION_HOST);
        EXPECT_STREQ(u->conditions->parameter, "otherhost");
        EXPECT_TRUE(u->conditions->trigger);
        EXPECT_TRUE(u->conditions->negate);
        ASSERT_NE(u->conditions->next, nullptr);
        EXPECT_EQ(u->conditions->next->type, CONDITION_PATH_EXISTS);
        EXPECT_STREQ(u->conditions->next->parameter, "/nonexistent");
        EXPECT_TRUE(u->conditions->next->trigger);
        EXPECT_TRUE(u->conditions->next->negate);
        // Three condition lines were given and two entries exist, so the refused one left nothing
        // behind.
        EXPECT_EQ(u->conditions->next->next, nullptr);
        ASSERT_NE(u->asserts, nullptr);
        EXPECT_EQ(u->asserts->type, CONDITION_PATH_IS_DIRECTORY);
        // The path is simplified before it is stored: "/tmp//" becomes "/tmp".
        EXPECT_STREQ(u->asserts->parameter, "/tmp");
        EXPECT_FALSE(u->asserts->trigger);
        EXPECT_EQ(u->asserts->next, nullptr);
        // [Install] is the installer's: no word about it.
        EXPECT_EQ(log.find("WantedBy"), std::string::npos) << log;
}

// Slice= moves the unit into the slice named; the mounts-for keys record their paths, each under its kind.
TEST_F(UnitLoadFragmentTest, SliceAndMountsFor) {
        vxtest::ContextUnitType cgroup_services{UNIT_SERVICE}; // only units with a cgroup context go in a slice
        // The load function and the section list are borrowed from the fixture's service type, so
        // unit files are read the same way and only the cgroup context differs.
        cgroup_services.table().load = services.table().load;
        cgroup_services.table().sections = services.table().sections;
        vxtest::ScriptedUnitType slices{UNIT_SLICE};
        file(etc, "m.service",
             "[Service]\n"
             "Slice=s.slice\n"
             "[Unit]\n"
             "RequiresMountsFor=/srv//data \"/var/lib/x\" relative\n"
             "WantsMountsFor=/home\n");
        file(etc, "n.service", "[Service]\nSlice=t.target\n");
        Unit *u = load("m.service");
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(unit_slice_name(u), "s.slice");
        Hashmap *requires_ = u->mounts_for[UNIT_MOUNT_REQUIRES], *wants = u->mounts_for[UNIT_MOUNT_WANTS];
        // Three words were given and two are kept: the relative one is dropped, "/srv//data" is
        // stored as "/srv/data", and the quotes around the second are removed.
        EXPECT_EQ(hashmap_size(requires_), 2u);
        EXPECT_TRUE(hashmap_contains(requires_, "/srv/data"));
        EXPECT_TRUE(hashmap_contains(requires_, "/var/lib/x"));
        EXPECT_EQ(hashmap_size(wants), 1u);
        EXPECT_TRUE(hashmap_contains(wants, "/home"));

        Unit *n = nullptr;
        std::string log = capture_log([&] { n = load("n.service"); });
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->load_state, UNIT_LOADED);
        // A target is not a slice, so the assignment is refused, but the unit itself still loads.
        EXPECT_LOGGED(log, "Failed to assign slice t.target to unit n.service, ignoring");
        // Gone while their types are still in place.
        manager_free(m);
        // Cleared so that TearDown() does not free the same manager a second time.
        m = nullptr;
}

// A refused value leaves the setting as it was, and reading goes on with the next line. The second
// [Unit] after the unknown section shows that only that section is passed over.
TEST_F(UnitLoadFragmentTest, BadLinesAreLoggedAndSkipped) {
        file(etc, "a.service",
             "[Unit]\n"
             "Description=kept\n"
             "CollectMode=sometimes\n"
             "OnFailureJobMode=\n"
             "JobTimeoutSec=soon\n"
             "JobRunningTimeoutSec=\n"
             "StopWhenUnneeded=perhaps\n"
             "NoSuchKey=1\n"
             "ConditionPathExists=\n" // empties the list
             "[Bogus]\n"
             "Key=1\n"
             "[Unit]\n"
             "JobTimeoutSec=0\n"); // no limit, and the running timeout follows
        Unit *u = nullptr;
        std::string log = capture_log([&] { u = load("a.service"); });
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        EXPECT_STREQ(u->description, "kept");
        EXPECT_EQ(u->collect_mode, COLLECT_INACTIVE);
        EXPECT_FALSE(u->stop_when_unneeded);
        // "soon" was refused, then the later 0 was taken and stored as USEC_INFINITY. The empty
        // JobRunningTimeoutSec= was refused too, so the running timeout had no value of its own to
        // keep.
        EXPECT_EQ(u->job_timeout, USEC_INFINITY);
        EXPECT_EQ(u->job_running_timeout, USEC_INFINITY);
        EXPECT_EQ(u->conditions, nullptr);
        for (const char *text :
             {"Failed to parse CollectMode=sometimes",
              "Failed to parse OnFailureJobMode=", "Failed to parse JobTimeoutSec= parameter, ignoring: soon",
              "Failed to parse JobRunningTimeoutSec= parameter, ignoring: ",
              "Unknown key 'NoSuchKey' in section [Unit], ignoring.", "Unknown section 'Bogus'. Ignoring."})
                EXPECT_LOGGED(log, text);
}

TEST_F(UnitLoadFragmentTest, MaskedAndMissing) {
        struct Case {
                const char *name;
                const char *content; // NULL: a link to /dev/null; "": empty; "-": no file
                bool perpetual;
                UnitLoadState want;
        };
        const Case cases[] = {
                {"null.service", nullptr, false, UNIT_MASKED},
                {"empty.service", "", false, UNIT_MASKED},
                {"always.service", nullptr, true, UNIT_LOADED}, // a perpetual unit cannot be masked
                {"missing.service", "-", false, UNIT_NOT_FOUND},
        };
        // All cases share one manager, so each has a unit name of its own and cannot meet files or
        // units of another.
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // The null case has to be tested first, since strcmp() must not be given a null
                // pointer. An empty string differs from "-" and so writes an empty file.
                if (!c.content)
                        link("/dev/null", etc + "/" + c.name);
                else if (strcmp(c.content, "-") != 0)
                        file(etc, c.name, c.content);
                // A drop-in comes on top of the file in every case.
                file(etc, std::string(c.name) + ".d/x.conf", "[Unit]\nDescription=from drop-in\n");

                // The unit is made without loading it, because perpetual has to be set before
                // unit_load() decides about masking, and because the return value is checked as
                // well.
                Unit *u = vxtest::make_unit(m, c.name);
                ASSERT_NE(u, nullptr);
                u->perpetual = c.perpetual;
                int r = unit_load(u);
                EXPECT_EQ(u->load_state, c.want);
                // No case leaves a file time: the masked units and the perpetual one with its
                // /dev/null link report 0, just like the missing one.
                EXPECT_EQ(u->fragment_mtime, 0u);
                if (c.want == UNIT_NOT_FOUND) {
                        EXPECT_EQ(r, -ENOENT);
                        EXPECT_EQ(u->load_error, -ENOENT);
                        EXPECT_EQ(u->fragment_path, nullptr);
                        // The drop-in sets a description, so null here shows that drop-ins are not
                        // applied once a service's file is missing.
                        EXPECT_EQ(u->description, nullptr);
                } else {
                        // Being masked is a state and not a failure: the load returns 0 and the
                        // path of the masking file is kept.
                        EXPECT_EQ(r, 0);
                        EXPECT_NE(u->fragment_path, nullptr);
                }
        }
}

TEST_F(UnitLoadFragmentTest, TemplateFileServesInstance) {
        std::string path = file(lib, "foo@.service", "[Unit]\nDescription=an instance\n");
        Unit *u = load("foo@bar.service");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        EXPECT_STREQ(u->id, "foo@bar.service");
        EXPECT_STREQ(u->fragment_path, path.c_str());
        EXPECT_STREQ(u->description, "an instance");
}

TEST_F(UnitLoadFragmentTest, AliasTakesTheFileName) {
        std::string path = file(lib, "real.service", "[Unit]\nDescription=the real one\n");
        link("real.service", lib + "/alias.service");
        file(etc, "alias.service.d/x.conf", "[Unit]\nJobTimeoutSec=3\n"); // drop-ins of every name apply
        Unit *u = load("alias.service");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        // The unit was asked for as alias.service, but the name of the file behind the link
        // becomes the id. The alias stays as a further name, and both lead to the same unit.
        EXPECT_STREQ(u->id, "real.service");
        EXPECT_TRUE(unit_has_name(u, "alias.service"));
        EXPECT_EQ(get("real.service"), u);
        EXPECT_STREQ(u->fragment_path, path.c_str());
        EXPECT_STREQ(u->description, "the real one");
        EXPECT_EQ(u->job_timeout, 3 * USEC_PER_SEC);
}

TEST_F(UnitLoadFragmentTest, AliasChainsEndAfterSevenLinks) {
        // real.service ← n1 ← n2 … ← n8: seven links before the file resolve, eight do not.
        file(lib, "real.service", "[Unit]\nDescription=the end of the chain\n");
        std::string prev = "real.service";
        // Each round links to the name made in the round before: n1 points to real.service, n2 to
        // n1, and so on. Loading n7 thus follows seven links, and loading n8 follows eight.
        for (int i = 1; i <= 8; i++) {
                std::string name = "n" + std::to_string(i) + ".service";
                link(prev, lib + "/" + name);
                prev = name;
        }
        Unit *seven = load("n7.service");
        ASSERT_NE(seven, nullptr);
        EXPECT_EQ(seven->load_state, UNIT_LOADED);
        EXPECT_STREQ(seven->description, "the end of the chain");

        Unit *eight = vxtest::make_unit(m, "n8.service");
        ASSERT_NE(eight, nullptr);
        // The unit is made by hand so that the error can be seen. The state is the same as for a
        // missing file, and only -ELOOP in load_error tells the two apart.
        EXPECT_EQ(unit_load(eight), -ELOOP);
        EXPECT_EQ(eight->load_state, UNIT_NOT_FOUND);
        EXPECT_EQ(eight->load_error, -ELOOP);
}

TEST_F(UnitLoadFragmentTest, TransientUnitKeepsItsOwnSettings) {
        file(etc, "t.service", "[Unit]\nDescription=from disk\n");
        file(etc, "t.service.d/x.conf", "[Unit]\nStopWhenUnneeded=yes\n");
        Unit *u = vxtest::make_unit(m, "t.service");
        ASSERT_NE(u, nullptr);
        // Has to be set before the load: it makes unit_load() pass over t.service on disk, so path
        // and description stay null, while the drop-in still applies.
        u->transient = true;
        EXPECT_EQ(unit_load(u), 0);
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        EXPECT_EQ(u->fragment_path, nullptr);
        EXPECT_EQ(u->description, nullptr);
        EXPECT_TRUE(u->stop_when_unneeded);
}

TEST_F(UnitLoadFragmentTest, DropInsOverrideInNameOrder) {
        file(lib, "a.service", "[Unit]\nDescription=from file\nJobTimeoutSec=5\n");
        std::string late = file(lib, "a.service.d/20-late.conf", "[Unit]\nDescription=late\nWants=w.service\n");
        std::string early = file(etc, "a.service.d/10-early.conf", "[Unit]\nDescription=early\nJobTimeoutSec=7\n");
        // Hidden by the file of the same name in the first directory.
        file(lib, "a.service.d/10-early.conf", "[Unit]\nDescription=hidden\nWants=hidden.service\n");
        // Every service takes the drop-ins of its type's directory.
        std::string typed = file(lib, "service.d/15-all.conf", "[Unit]\nStopWhenUnneeded=yes\nBadKey=1\n");
        // Without the .conf suffix the file is not taken as a drop-in.
        file(etc, "a.service.d/not-a-drop-in", "[Unit]\nDescription=ignored\n");
        // Listed but gone when read, as a drop-in removed meanwhile: kept on the list, bringing no time.
        std::string gone = etc + "/a.service.d/30-gone.conf";
        // A dangling link is found when the directory is listed but cannot be opened afterwards.
        link("/nowhere/30-gone.conf", gone);

        // Set times apart, so that the newest is known.
        struct timespec times[2] = {{.tv_sec = 1000000, .tv_nsec = 0}, {.tv_sec = 1000000, .tv_nsec = 0}};
        // times[0] is the access time and times[1] the modification time, so only the second is
        // changed between calls. The middle drop-in gets the newest time, so taking the first or
        // last entry's time would not pass for the maximum.
        ASSERT_EQ(utimensat(AT_FDCWD, early.c_str(), times, 0), 0);
        times[1].tv_sec = 3000000;
        ASSERT_EQ(utimensat(AT_FDCWD, typed.c_str(), times, 0), 0);
        times[1].tv_sec = 2000000;
        ASSERT_EQ(utimensat(AT_FDCWD, late.c_str(), times, 0), 0);

        Unit *u = nullptr;
        std::string log = capture_log([&] { u = load("a.service"); });
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        EXPECT_STREQ(u->description, "late");
        EXPECT_EQ(u->job_timeout, 7 * USEC_PER_SEC);
        EXPECT_TRUE(u->stop_when_unneeded);
        EXPECT_TRUE(file_dep(u, UNIT_WANTS, "w.service"));
        // The unit does not even exist, so the hidden drop-in was not read at all, not merely
        // overridden.
        EXPECT_EQ(get("hidden.service"), nullptr);
        // The list is in the order of application: 10, 15, 20, 30, whichever directory each file
        // came from.
        EXPECT_EQ(vxtest::strv_to_vector(u->dropin_paths), (std::vector<std::string>{early, typed, late, gone}));
        EXPECT_EQ(u->dropin_mtime, 3000000 * USEC_PER_SEC);
        // A bad line of a drop-in is logged with its file and skipped.
        EXPECT_LOGGED(log, typed + ":3: Unknown key 'BadKey' in section [Unit], ignoring.");
}

TEST_F(UnitLoadFragmentTest, DropInsWithoutFile) {
        // A target may consist of drop-ins alone; a service may not.
        file(etc, "t.target.d/x.conf", "[Unit]\nDescription=drop-ins only\n");
        file(etc, "s.service.d/x.conf", "[Unit]\nDescription=never read\n");
        Unit *t = load("t.target");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->load_state, UNIT_LOADED);
        EXPECT_EQ(t->fragment_path, nullptr);
        EXPECT_STREQ(t->description, "drop-ins only");
        Unit *s = load("s.service");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->load_state, UNIT_NOT_FOUND);
        EXPECT_EQ(s->description, nullptr);
        // Not only are the settings missing: no drop-in was listed either, as the load ended at
        // the missing service file.
        EXPECT_EQ(s->dropin_paths, nullptr);
}

// An entry's own name says which unit is depended on, and the directory's suffix says how. The
// link's target only serves for checks.
TEST_F(UnitLoadFragmentTest, DependencyDirectories) {
        file(lib, "a.service", "[Unit]\n");
        file(lib, "w.service", "[Unit]\n");
        // Seen from the link this means etc/w.service, which does not exist, as the file is in
        // lib. The dependency still arises from the name.
        link("../w.service", etc + "/a.service.wants/w.service");
        link("/nowhere/r.service", lib + "/a.service.requires/r.service"); // dangling: the name counts
        link("../w.service", lib + "/a.service.upholds/u.service");        // named apart from its target
        // A link to /dev/null here cancels this one dependency. It does not mask the unit of that
        // name.
        link("/dev/null", etc + "/a.service.wants/masked.service");
        file(etc, "a.service.wants/plain.service", "[Unit]\n");
        link("../w.service", etc + "/a.service.wants/not-a-unit");
        link("../x.service", lib + "/a.service.wants/w.service"); // hidden by the first directory's entry

        Unit *u = nullptr;
        std::string log = capture_log([&] { u = load("a.service"); });
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED);
        // Dependencies from links carry the file origin, just like those from settings, so
        // file_dep() serves for both.
        EXPECT_TRUE(file_dep(u, UNIT_WANTS, "w.service"));
        EXPECT_TRUE(file_dep(u, UNIT_REQUIRES, "r.service"));
        EXPECT_TRUE(file_dep(u, UNIT_UPHOLDS, "u.service"));
        for (const char *absent : {"masked.service", "plain.service", "x.service"}) {
                SCOPED_TRACE(absent);
                // Refused entries are dropped before a unit is made for them, so the manager does
                // not know these names at all.
                EXPECT_EQ(get(absent), nullptr);
        }
        EXPECT_LOGGED(log, "Wants dependency on masked.service is masked by " + etc +
                                   "/a.service.wants/masked.service, ignoring.");
        EXPECT_LOGGED(log,
                      "Wants dependency dropin " + etc + "/a.service.wants/plain.service is not a symlink, ignoring.");
        EXPECT_LOGGED(log, "Wants dependency dropin " + etc +
                                   "/a.service.wants/not-a-unit is not a valid unit name, ignoring.");
        // A differing target name only brings this message: the dependency on u.service was added
        // all the same.
        EXPECT_LOGGED(log, "Upholds dependency dropin " + lib +
                                   "/a.service.upholds/u.service target ../w.service has different name");
        // The dangling link for r.service has a target ending in the same name, so no mismatch is
        // reported although the target does not exist.
        EXPECT_EQ(log.find("r.service target"), std::string::npos) << log;
        EXPECT_EQ(u->dropin_paths, nullptr); // links are no drop-ins
}

} // namespace

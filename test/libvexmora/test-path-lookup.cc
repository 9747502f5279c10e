// Unit search paths: the exact order per scope and flags, the environment override, a root directory,
// the temporary generator directory, and the generator program directories.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "environment.h"
#include "files.h"
#include "path-lookup.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using vxtest::run_in_child;
using vxtest::set_environment;
using vxtest::strv_to_vector;
using V = std::vector<std::string>;

// Every variable the lookups read: each test starts from none of them.
constexpr std::initializer_list<const char *> path_variables = {
        "VEXMORA_UNIT_PATH", "VEXMORA_GENERATOR_PATH", "VEXMORA_ENVIRONMENT_GENERATOR_PATH",
        "XDG_CONFIG_HOME",   "XDG_CONFIG_DIRS",        "XDG_DATA_HOME",
        "XDG_DATA_DIRS",     "XDG_RUNTIME_DIR",        "RUNTIME_DIRECTORY"};

// The order a system scope lookup must give with no flags and no override. Positions matter to
// other tests: the legacy case inserts just before the last entry, and the temporary directory
// test expects the transient and early generator directories at indexes 2 and 3, as they stand
// here.
const V system_default = {
        "/etc/vexmora/system.control",   "/run/vexmora/system.control",  "/run/vexmora/transient",
        "/run/vexmora/generator.early",  "/etc/vexmora/system",          "/etc/vexmora/system.attached",
        "/run/vexmora/system",           "/run/vexmora/system.attached", "/run/vexmora/generator",
        "/usr/local/lib/vexmora/system", "/usr/lib/vexmora/system",      "/run/vexmora/generator.late",
};

// Takes the first list by value, so the caller's constant is left as it was. Nothing is
// deduplicated here: a case that expects a duplicate to be dropped has to remove it with without()
// first.
V concat(V a, const V &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
}

// Also works on a copy. std::erase removes all elements equal to the string and keeps the order of
// the rest.
V without(V a, const std::string &s) {
        std::erase(a, s);
        return a;
}

// One row of the system scope table. The expected list is compared as a whole, so a missing, extra
// or misplaced directory fails the row.
struct SystemCase {
        const char *name;
        LookupPathsFlags flags;
        const char *unit_path; // NULL: unset
        V expected;
};

// Runs the same lookup for each row and compares the full list. The directory fields of the record
// are checked in each row as well, because an override changes the search path but not those
// fields.
TEST(LookupPaths, SystemScopeOrder) {
        // The default order less its three generator directories (early, normal and late), which
        // leaves nine of the twelve entries. The transient directory stays, as it is not generator
        // output.
        const V excluded = {
                "/etc/vexmora/system.control",  "/run/vexmora/system.control",   "/run/vexmora/transient",
                "/etc/vexmora/system",          "/etc/vexmora/system.attached",  "/run/vexmora/system",
                "/run/vexmora/system.attached", "/usr/local/lib/vexmora/system", "/usr/lib/vexmora/system",
        };
        V legacy = system_default;
        // end() - 1 points at the late generator directory, so the legacy directory lands after
        // /usr/lib/vexmora/system and the late generator output keeps the last place.
        legacy.insert(legacy.end() - 1, "/lib/vexmora/system");

        // A trailing colon in the override asks for the defaults after the given entries; without
        // one the entries replace them. So "/a:" gives /a and then the twelve defaults, while
        // "/a:/b" gives just two entries. A doubled colon in the middle adds nothing. When an
        // entry repeats a default, the earlier position wins and the later one is dropped.
        const SystemCase cases[] = {
                {"defaults", LookupPathsFlags(0), nullptr, system_default},
                {"exclude generated", LOOKUP_PATHS_EXCLUDE_GENERATED, nullptr, excluded},
                {"legacy lib", LOOKUP_PATHS_LEGACY_LIB, nullptr, legacy},
                {"prepended", LookupPathsFlags(0), "/a:", concat({"/a"}, system_default)},
                {"doubled separators", LookupPathsFlags(0), "/a::/b:", concat({"/a", "/b"}, system_default)},
                {"replaced", LookupPathsFlags(0), "/a:/b", {"/a", "/b"}},
                {"duplicate of a default", LookupPathsFlags(0), "/usr/lib/vexmora/system:",
                 concat({"/usr/lib/vexmora/system"}, without(system_default, "/usr/lib/vexmora/system"))},
                {"empty", LookupPathsFlags(0), "", {}},
        };
        for (const SystemCase &c : cases) {
                SCOPED_TRACE(c.name);
                const V &expected = c.expected;
                run_in_child([&] {
                        // A null unit_path stands for an unset variable and gives the defaults,
                        // whereas the "empty" row sets the variable to an empty string and expects
                        // an empty list. The two must not be folded together.
                        set_environment(path_variables, {{"VEXMORA_UNIT_PATH", c.unit_path}});
                        LookupPaths lp = {};
                        ASSERT_EQ(lookup_paths_init(&lp, RUNTIME_SCOPE_SYSTEM, c.flags, nullptr), 0);
                        EXPECT_EQ(strv_to_vector(lp.search_path), expected);
                        // Holds for the "replaced" and "empty" rows too: this is where
                        // configuration is kept, and it does not depend on whether the directory
                        // is still in the search path.
                        EXPECT_STREQ(lp.persistent_config, "/etc/vexmora/system");
                        EXPECT_STREQ(lp.transient, "/run/vexmora/transient");
                        // The generator field is null exactly when the exclude flag is given, so
                        // the field and the search path must agree about generated units.
                        EXPECT_EQ(lp.generator == nullptr, (c.flags & LOOKUP_PATHS_EXCLUDE_GENERATED) != 0);
                        EXPECT_EQ(lp.root_dir, nullptr);
                        EXPECT_EQ(lp.temporary_dir, nullptr);
                        // Releasing the record must also reset its pointers to null, as the next
                        // two checks require. Other tests here pass the same record to
                        // lookup_paths_init() again after this call.
                        lookup_paths_done(&lp);
                        EXPECT_EQ(lp.search_path, nullptr);
                        EXPECT_EQ(lp.persistent_config, nullptr);
                });
        }
}

// Logging is not a read-only step: it turns an empty list into a null one. Code that reads
// search_path after lookup_paths_log() has to accept null.
TEST(LookupPaths, EmptySearchPathIsDroppedWhenLogged) {
        run_in_child([] {
                set_environment(path_variables, {{"VEXMORA_UNIT_PATH", ""}});
                LookupPaths lp = {};
                ASSERT_EQ(lookup_paths_init(&lp, RUNTIME_SCOPE_SYSTEM, LookupPathsFlags(0), nullptr), 0);
                // Before logging, an empty override yields an allocated list with no entries.
                // Without this check the later null could have come from the lookup itself.
                ASSERT_NE(lp.search_path, nullptr);
                lookup_paths_log(&lp);
                EXPECT_EQ(lp.search_path, nullptr);
                // Runs with search_path already null, so the cleanup has to cope with a record
                // whose list was dropped.
                lookup_paths_done(&lp);
        });
}

// The override is split at the colon into "units/./x//" and "/abs". The first becomes the working
// directory plus "units/x", with the dot component and the extra slashes gone. There is no
// trailing colon, so no defaults follow.
TEST(LookupPaths, RelativeOverrideEntriesAreMadeAbsolute) {
        vxtest::TempDir dir("path-lookup");
        run_in_child([&] {
                set_environment(path_variables, {{"VEXMORA_UNIT_PATH", "units/./x//:/abs"}});
                // Must come before the lookup, since relative entries are resolved against the
                // working directory at that time. Nothing creates units/x, so an entry need not
                // exist to be kept.
                ASSERT_EQ(chdir(dir.path().c_str()), 0);
                LookupPaths lp = {};
                ASSERT_EQ(lookup_paths_init(&lp, RUNTIME_SCOPE_SYSTEM, LookupPathsFlags(0), nullptr), 0);
                EXPECT_EQ(strv_to_vector(lp.search_path), V({dir / "units/x", "/abs"}));
                lookup_paths_done(&lp);
        });
}

// XDG_RUNTIME_DIR is set on purpose: the global scope belongs to no single user, so /r must appear
// neither in the list nor in runtime_config, which stays at /run/vexmora/user.
TEST(LookupPaths, GlobalScope) {
        run_in_child([] {
                set_environment(path_variables, {{"XDG_RUNTIME_DIR", "/r"}});
                LookupPaths lp = {};
                ASSERT_EQ(lookup_paths_init(&lp, RUNTIME_SCOPE_GLOBAL, LookupPathsFlags(0), nullptr), 0);
                EXPECT_EQ(strv_to_vector(lp.search_path),
                          V({"/etc/vexmora/user", "/run/vexmora/user", "/usr/local/share/vexmora/user",
                             "/usr/share/vexmora/user", "/usr/local/lib/vexmora/user", "/usr/lib/vexmora/user"}));
                EXPECT_STREQ(lp.runtime_config, "/run/vexmora/user");
                for (char *m :
                     {lp.transient, lp.generator, lp.persistent_control, lp.runtime_control, lp.persistent_attached})
                        EXPECT_EQ(m, nullptr);
                lookup_paths_done(&lp);
        });
}

// Two lookups in the user scope: one with a runtime directory and lists from the environment, one
// with nothing but a home directory. Between them they show which entries depend on a variable and
// which are fixed.
TEST(LookupPaths, UserScope) {
        vxtest::TempDir cwd("path-lookup");
        // The data search list's defaults, then the built-in data directories not named yet.
        const V data_tail = {"/usr/local/share/vexmora/user", "/usr/share/vexmora/user", "/usr/local/lib/vexmora/user",
                             "/usr/lib/vexmora/user"};

        // With a runtime directory, configuration lists from the environment (one entry relative) and a
        // configuration home that is not absolute, so $HOME decides.
        run_in_child([&] {
                // XDG_CONFIG_HOME is not absolute and is passed over, giving /home/u/.config.
                // XDG_CONFIG_DIRS may hold a relative entry: "/c1:rel" gives /c1/vexmora/user and
                // then rel/vexmora/user below the working directory. XDG_DATA_DIRS is left unset,
                // so the built-in data directories apply.
                set_environment(path_variables, {{"HOME", "/home/u"},
                                                 {"XDG_CONFIG_HOME", "relative"},
                                                 {"XDG_CONFIG_DIRS", "/c1:rel"},
                                                 {"XDG_DATA_HOME", "/dh"},
                                                 {"XDG_RUNTIME_DIR", "/r"}});
                // Fixes what the relative entry "rel" resolves to; the expected list names the
                // same directory.
                ASSERT_EQ(chdir(cwd.path().c_str()), 0);
                LookupPaths lp = {};
                ASSERT_EQ(lookup_paths_init(&lp, RUNTIME_SCOPE_USER, LookupPathsFlags(0), nullptr), 0);
                // Control, transient and early generator directories come before the configuration
                // ones, the normal generator directory follows them, and the data directories come
                // next. The late generator directory is last, so it ranks below everything else.
                EXPECT_EQ(strv_to_vector(lp.search_path),
                          concat({"/home/u/.config/vexmora/user.control", "/r/vexmora/user.control",
                                  "/r/vexmora/transient", "/r/vexmora/generator.early", "/home/u/.config/vexmora/user",
                                  "/c1/vexmora/user", cwd / "rel/vexmora/user", "/etc/vexmora/user", "/r/vexmora/user",
                                  "/run/vexmora/user", "/r/vexmora/generator", "/dh/vexmora/user",
                                  "/usr/local/share/vexmora/user", "/usr/share/vexmora/user"},
                                 concat({"/usr/local/lib/vexmora/user", "/usr/lib/vexmora/user"},
                                        {"/r/vexmora/generator.late"})));
                EXPECT_STREQ(lp.persistent_config, "/home/u/.config/vexmora/user");
                EXPECT_STREQ(lp.runtime_config, "/r/vexmora/user");
                // The user scope has no attached directories, even when a runtime directory is
                // known.
                EXPECT_EQ(lp.persistent_attached, nullptr);
                lookup_paths_done(&lp);
        });

        // Without a runtime directory: no runtime, transient or generator entries, and no error.
        run_in_child([&] {
                set_environment(path_variables, {{"HOME", "/home/u"}});
                LookupPaths lp = {};
                // The empty string as root counts as no root. A real root directory in the user
                // scope is refused with -EINVAL in the root directory test, while this call has to
                // succeed.
                ASSERT_EQ(lookup_paths_init(&lp, RUNTIME_SCOPE_USER, LookupPathsFlags(0), ""), 0);
                // /run/vexmora/user remains although runtime_config is null: it is a fixed entry
                // shared by all users, not derived from XDG_RUNTIME_DIR. With XDG_DATA_HOME unset,
                // the data home falls back to .local/share under $HOME.
                EXPECT_EQ(strv_to_vector(lp.search_path),
                          concat({"/home/u/.config/vexmora/user.control", "/home/u/.config/vexmora/user",
                                  "/etc/vexmora/user", "/run/vexmora/user", "/home/u/.local/share/vexmora/user"},
                                 data_tail));
                for (char *m : {lp.runtime_config, lp.runtime_control, lp.transient, lp.generator, lp.generator_early,
                                lp.generator_late})
                        EXPECT_EQ(m, nullptr);
                lookup_paths_done(&lp);
        });
}

// A root is put in front of the search entries and the directory fields alike. One record is
// reused through the whole test, which relies on lookup_paths_done() clearing it after each
// success.
TEST(LookupPaths, RootDirectory) {
        vxtest::TempDir root("path-lookup-root");
        // A regular file that exists, used below to tell "not a directory" from "not there".
        std::string file = root.file("file", "");

        run_in_child([&] {
                set_environment(path_variables, {{"HOME", "/home/u"}});
                LookupPaths lp = {};
                ASSERT_EQ(lookup_paths_init(&lp, RUNTIME_SCOPE_SYSTEM, LookupPathsFlags(0), root.path().c_str()), 0);
                V expected;
                // The defaults start with a slash, so plain joining is enough: the root followed
                // by /etc/vexmora/system, and so on, in unchanged order.
                for (const std::string &p : system_default)
                        expected.push_back(root.path() + p);
                EXPECT_EQ(strv_to_vector(lp.search_path), expected);
                EXPECT_EQ(lp.persistent_config, root / "etc/vexmora/system");
                EXPECT_EQ(lp.generator_late, root / "run/vexmora/generator.late");
                EXPECT_EQ(lp.runtime_attached, root / "run/vexmora/system.attached");
                EXPECT_EQ(lp.root_dir, root.path());
                lookup_paths_done(&lp);

                // A root of slashes only is no root.
                ASSERT_EQ(lookup_paths_init(&lp, RUNTIME_SCOPE_USER, LookupPathsFlags(0), "//"), 0);
                // The user scope accepted "//" just before this line, although it refuses a real
                // root. The slashes must therefore be reduced to nothing before the scope is
                // checked.
                EXPECT_EQ(lp.root_dir, nullptr);
                lookup_paths_done(&lp);

                // The first row names a directory that exists, so its -EINVAL comes from the scope
                // alone. The other two use scopes that do allow a root and fail on the path
                // itself.
                struct {
                        RuntimeScope scope;
                        std::string root;
                        int error;
                } failures[] = {
                        {RUNTIME_SCOPE_USER, root.path(), -EINVAL},
                        {RUNTIME_SCOPE_SYSTEM, file, -ENOTDIR},
                        {RUNTIME_SCOPE_GLOBAL, root / "missing", -ENOENT},
                };
                for (auto &f : failures) {
                        EXPECT_EQ(lookup_paths_init(&lp, f.scope, LookupPathsFlags(0), f.root.c_str()), f.error);
                        // The record was cleared before the loop, so null here means that the
                        // failed call left nothing behind for the caller to release.
                        EXPECT_EQ(lp.search_path, nullptr);
                        EXPECT_EQ(lp.root_dir, nullptr);
                }
        });
}

// Works with fixed names directly under /tmp and scans that directory for leftovers, which is why
// it runs in the sandbox.
TEST(LookupPaths, TemporaryGeneratedDirectory) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [](vxtest::Sandbox &sb) {
                set_environment(path_variables, {});
                ASSERT_EQ(mkdir("/tmp/root", 0755), 0);
                LookupPaths lp = {};
                ASSERT_EQ(lookup_paths_init(&lp, RUNTIME_SCOPE_SYSTEM, LOOKUP_PATHS_TEMPORARY_GENERATED, "/tmp/root"),
                          0);
                ASSERT_NE(lp.temporary_dir, nullptr);
                // Copied into a string because the record's own pointer is reset by
                // lookup_paths_done(), while the path is still needed after that.
                std::string t = lp.temporary_dir;
                EXPECT_TRUE(t.starts_with("/tmp/vexmora-temporary-")) << t;
                EXPECT_TRUE(vxtest::exists(t));
                // temporary_dir is a plain path under /tmp without the root, but the directories
                // derived from it carry the root in front. The result has the form /tmp/root, then
                // /tmp/vexmora-temporary-..., then /transient.
                EXPECT_EQ(lp.transient, "/tmp/root" + t + "/transient");
                EXPECT_EQ(lp.generator_early, "/tmp/root" + t + "/generator.early");
                V l = strv_to_vector(lp.search_path);
                // Has to be fatal, since the next lines index the list. Entries 2 and 3 are the
                // places these two directories hold in the default order.
                ASSERT_GE(l.size(), 4u);
                EXPECT_EQ(l[2], "/tmp/root" + t + "/transient");
                EXPECT_EQ(l[3], "/tmp/root" + t + "/generator.early");
                lookup_paths_done(&lp);
                EXPECT_TRUE(vxtest::exists(t)); // the manager removes it, not the record
                // rmdir() removes only an empty directory, so this also shows that the lookup
                // created nothing inside it. It must be gone before the scan below, which would
                // otherwise report it as a leftover.
                ASSERT_EQ(rmdir(t.c_str()), 0);

                // A failure after the directory was made removes it again.
                ASSERT_EQ(mkdir("/tmp/gone", 0755), 0);
                // Entering the directory and then deleting it leaves the process without a valid
                // working directory, so a relative path can no longer be made absolute and fails
                // with ENOENT.
                ASSERT_EQ(chdir("/tmp/gone"), 0);
                ASSERT_EQ(rmdir("/tmp/gone"), 0);
                // The relative entry forces the lookup to ask for the working directory. With an
                // absolute one the broken directory would go unnoticed and the call would not fail
                // here.
                setenv("VEXMORA_UNIT_PATH", "relative:", 1);
                EXPECT_EQ(lookup_paths_init(&lp, RUNTIME_SCOPE_SYSTEM, LOOKUP_PATHS_TEMPORARY_GENERATED, nullptr),
                          -ENOENT);
                EXPECT_EQ(lp.temporary_dir, nullptr);
                for (const std::string &e : vxtest::entries("/tmp"))
                        EXPECT_FALSE(e.starts_with("vexmora-temporary-")) << e;
                (void) sb;
        }));
}

// These directories follow the same override rules as the unit paths, but each kind of generator
// has a variable of its own. The env column selects the kind, and with it the variable that
// counts.
TEST(LookupPaths, GeneratorProgramDirectories) {
        const V system = {"/run/vexmora/system-generators", "/etc/vexmora/system-generators",
                          "/usr/local/lib/vexmora/system-generators", "/usr/lib/vexmora/system-generators"};
        const V user_env = {"/run/vexmora/user-environment-generators", "/etc/vexmora/user-environment-generators",
                            "/usr/local/lib/vexmora/user-environment-generators",
                            "/usr/lib/vexmora/user-environment-generators"};
        // A null value means unset. The row that names the first default followed by a colon
        // expects the list unchanged, as the duplicate is dropped from the defaults; "/x/:" shows
        // that a trailing slash is removed from an entry.
        struct {
                RuntimeScope scope;
                bool env;
                const char *value;
                V expected;
        } cases[] = {
                {RUNTIME_SCOPE_SYSTEM, false, nullptr, system},
                {RUNTIME_SCOPE_SYSTEM, false, "/x:", concat({"/x"}, system)},
                {RUNTIME_SCOPE_SYSTEM, false, "/run/vexmora/system-generators:", system},
                {RUNTIME_SCOPE_SYSTEM, false, "/x:/y", {"/x", "/y"}},
                {RUNTIME_SCOPE_SYSTEM, false, "", {}},
                {RUNTIME_SCOPE_USER, true, nullptr, user_env},
                {RUNTIME_SCOPE_USER, true, "/x/:", concat({"/x"}, user_env)},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.value ? c.value : "(unset)");
                run_in_child([&] {
                        // The variable of the other kind must not be read.
                        set_environment(
                                path_variables,
                                {{c.env ? "VEXMORA_ENVIRONMENT_GENERATOR_PATH" : "VEXMORA_GENERATOR_PATH", c.value},
                                 {c.env ? "VEXMORA_GENERATOR_PATH" : "VEXMORA_ENVIRONMENT_GENERATOR_PATH", "/other"}});
                        // The caller owns the returned list and frees it with strv_free(). An
                        // empty override still has to return a list, just one without entries, so
                        // the null check applies to all rows.
                        char **l = generator_binary_paths_internal(c.scope, c.env);
                        ASSERT_NE(l, nullptr);
                        EXPECT_EQ(strv_to_vector(l), c.expected);
                        strv_free(l);
                });
        }
}

// The result tells the caller where the path came from: 1 when it was built from the scope's base
// and the suffix, as in /r/foo, and 0 when $RUNTIME_DIRECTORY supplied it. In the latter case
// "foo" is not appended. A user scope without an absolute XDG_RUNTIME_DIR gives -ENXIO.
TEST(LookupPaths, RuntimeDirectory) {
        struct {
                RuntimeScope scope;
                const char *runtime_directory;
                const char *xdg_runtime_dir;
                int result;
                const char *expected;
        } cases[] = {
                {RUNTIME_SCOPE_SYSTEM, nullptr, nullptr, 1, "/run/foo"},
                {RUNTIME_SCOPE_USER, nullptr, "/r", 1, "/r/foo"},
                {RUNTIME_SCOPE_USER, nullptr, nullptr, -ENXIO, nullptr},
                {RUNTIME_SCOPE_USER, nullptr, "relative", -ENXIO, nullptr},
                {RUNTIME_SCOPE_SYSTEM, "/given", nullptr, 0, "/given"},
        };
        for (auto &c : cases)
                run_in_child([&] {
                        set_environment(path_variables, {{"RUNTIME_DIRECTORY", c.runtime_directory},
                                                         {"XDG_RUNTIME_DIR", c.xdg_runtime_dir}});
                        // Starts as null so that the error rows can check that nothing was stored;
                        // free() accepts null, so both outcomes share the cleanup.
                        char *d = nullptr;
                        EXPECT_EQ(runtime_directory(c.scope, "foo", &d), c.result);
                        if (c.expected)
                                EXPECT_STREQ(d, c.expected);
                        else
                                EXPECT_EQ(d, nullptr);
                        free(d);
                });
}

// Paths are compared by component: a trailing slash or doubled slashes make no difference, but a
// parent such as /usr/lib/vexmora does not match. /run/vexmora/user is neither kind, although it
// is in the search path.
TEST(LookupPaths, BuiltInUserDirectories) {
        struct {
                const char *path;
                int config, data;
        } cases[] = {
                {"/etc/vexmora/user", 1, 0},       {"/etc/vexmora/user/", 1, 0},
                {"//etc//vexmora/user", 1, 0},     {"/usr/lib/vexmora/user", 0, 1},
                {"/usr/share/vexmora/user", 0, 1}, {"/usr/local/lib/vexmora/user", 0, 1},
                {"/run/vexmora/user", 0, 0},       {"/usr/lib/vexmora", 0, 0},
        };
        // Both questions are asked of each path, so a directory counted as configuration is also
        // shown not to be data, and the reverse.
        for (auto &c : cases) {
                EXPECT_EQ(path_is_user_config_dir(c.path), c.config) << c.path;
                EXPECT_EQ(path_is_user_data_dir(c.path), c.data) << c.path;
        }
}

} // namespace

// Well-known paths: single directories and search lists under permutations of the environment, the
// suffix rule, and the user-dirs.dirs reader.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "architecture.h"
#include "environment.h"
#include "path-lookup.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"
#include "temp-dir.h"
#include "vexmora/vx-path.h"

namespace {

using vxtest::run_in_child;
using vxtest::set_environment;
using vxtest::strv_to_vector;
using V = std::vector<std::string>;

// A case that names no HOME expects no home entry, as "/etc/x" for the configuration search does,
// so the values of the calling shell must not get through. A variable that the lookups newly
// depend on belongs in this list too.
constexpr std::initializer_list<const char *> variables = {"HOME",
                                                           "PATH",
                                                           "LD_LIBRARY_PATH",
                                                           "XDG_CONFIG_HOME",
                                                           "XDG_CONFIG_DIRS",
                                                           "XDG_DATA_HOME",
                                                           "XDG_DATA_DIRS",
                                                           "XDG_CACHE_HOME",
                                                           "XDG_STATE_HOME",
                                                           "XDG_RUNTIME_DIR",
                                                           "VEXMORA_UNIT_PATH",
                                                           "VEXMORA_GENERATOR_PATH",
                                                           "VEXMORA_ENVIRONMENT_GENERATOR_PATH",
                                                           "TMPDIR",
                                                           "TEMP",
                                                           "TMP"};

// One lookup and its outcome. The strings are borrowed, so whatever a case points to must outlive
// the check; that is why computed paths are kept in named std::string objects next to the tables.
struct Case {
        uint64_t kind;
        const char *suffix;
        // Either 0 or a negative errno value. With an error, expected is not looked at and stays
        // null.
        int result;
        const char *expected; // for search kinds: the entries joined with ':'
};

void check(const Case &c) {
        // The tables run through the same two expectations, so a failure needs the kind and suffix
        // to tell which row it came from.
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " suffix " << (c.suffix ? c.suffix : "(null)"));
        char *p = nullptr;
        EXPECT_EQ(vx_path_lookup(c.kind, c.suffix, &p), c.result);
        if (c.result == 0) {
                EXPECT_STREQ(p, c.expected);
        }
        // The caller owns the returned string. After a failed lookup p is expected to be null
        // still, and free() does nothing with it.
        free(p);
}

TEST(VxPath, SingleDirectories) {
        // The lookups read the process environment, so each set of variables gets a child of its
        // own and leaves the other tests as they were.
        run_in_child([] {
                // The set covers the ways a base directory is found: XDG_CONFIG_HOME is usable,
                // XDG_DATA_HOME is relative and gives way to the default below HOME, and
                // XDG_CACHE_HOME and XDG_RUNTIME_DIR are absent.
                set_environment(variables, {{"HOME", "/home/u"},
                                            {"XDG_CONFIG_HOME", "/cfg"},
                                            {"XDG_DATA_HOME", "relative/data"},
                                            {"XDG_STATE_HOME", "/st"}});
                const std::string arch_libdir = "/home/u/.local/lib/" LIB_ARCH_TUPLE;
                // The suffix rows fix how paths are joined: one slash stands between the parts,
                // "." components and double slashes vanish, yet a trailing slash stays. So
                // "/vexmora/" gives "/run/vexmora/", "./a//b/." gives "/run/a/b", and an empty
                // suffix gives "/run". The last two rows use numbers that are no kind and must be
                // refused.
                const Case cases[] = {
                        {VX_PATH_TMP, nullptr, 0, "/tmp"},
                        {VX_PATH_SYSTEM_CONFIG, nullptr, 0, "/etc"},
                        {VX_PATH_SYSTEM_RUN, "vexmora", 0, "/run/vexmora"},
                        {VX_PATH_SYSTEM_RUN, "/vexmora/", 0, "/run/vexmora/"},
                        {VX_PATH_SYSTEM_RUN, "./a//b/.", 0, "/run/a/b"},
                        {VX_PATH_SYSTEM_RUN, "", 0, "/run"},
                        {VX_PATH_SYSTEM_ARCH_LIBDIR, nullptr, 0, "/usr/lib64"},
                        {VX_PATH_USER_PROGRAMS, nullptr, 0, "/home/u/.local/bin"},
                        {VX_PATH_USER_ARCH_LIBDIR, nullptr, 0, arch_libdir.c_str()},
                        {VX_PATH_USER_DATA, nullptr, 0, "/home/u/.local/share"}, // a relative value is ignored
                        {VX_PATH_USER_CONFIG, "x", 0, "/cfg/x"},
                        {VX_PATH_USER_CACHE, nullptr, 0, "/home/u/.cache"},
                        {VX_PATH_USER_STATE, nullptr, 0, "/st"},
                        {VX_PATH_USER_HOME, nullptr, 0, "/home/u"},
                        {VX_PATH_USER_RUN, nullptr, -ENXIO, nullptr},
                        {VX_PATH_USER_CREDSTORE, nullptr, 0, "/cfg/credstore"},
                        {VX_PATH_USER_CREDSTORE_ENCRYPTED, "k", 0, "/cfg/credstore.encrypted/k"},
                        {VX_PATH_SYSTEM_UNIT_DIR, nullptr, 0, "/usr/lib/vexmora/system"},
                        {VX_PATH_USER_CONFIG_UNIT_DIR, nullptr, 0, "/etc/vexmora/user"},
                        {VX_PATH_SYSTEM_ENV_GENERATOR_DIR, nullptr, 0,
                         "/usr/lib/vexmora/system-environment-generators"},
                        {VX_PATH_SYSTEM_CREDSTORE_ENCRYPTED, nullptr, 0, "/etc/credstore.encrypted"},
                        {75, nullptr, -EOPNOTSUPP, nullptr},
                        {UINT64_MAX, nullptr, -EOPNOTSUPP, nullptr},
                };
                for (const Case &c : cases)
                        check(c);

                // The environment is changed in the same child, so a lookup that cached the
                // variable would fail here. A relative runtime directory counts as none, and
                // unlike the data directory it has no default to fall back on, hence -ENXIO.
                setenv("XDG_RUNTIME_DIR", "relative", 1);
                check({VX_PATH_USER_RUN, nullptr, -ENXIO, nullptr});
                setenv("XDG_RUNTIME_DIR", "/r", 1);
                check({VX_PATH_USER_RUN, "a", 0, "/r/a"});
        });
}

TEST(VxPath, SearchLists) {
        struct {
                // This is a view of an array that lives as long as cases because the table is
                // initialised in place. Filling a row by assignment would leave the view dangling.
                std::initializer_list<std::pair<const char *, const char *>> env;
                // Search entries keep their order of precedence, home first. An entry from the
                // environment is passed on as it stands without a suffix, so "/c//1" keeps its
                // double slash, but any suffix, even "", sends it through the join and gives
                // "/c/1". The relative entry c2 is kept in both rows. An empty VEXMORA_UNIT_PATH
                // is a set value: it gives an empty list and not the default directories.
                Case c;
        } cases[] = {
                // PATH is taken alone, empty elements dropped.
                {{{"HOME", "/h"}, {"PATH", "/a::/b:"}}, {VX_PATH_SEARCH_PROGRAMS, nullptr, 0, "/a:/b"}},
                {{{"HOME", "/h"}},
                 {VX_PATH_SEARCH_PROGRAMS, nullptr, 0,
                  "/h/.local/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"}},
                {{{"HOME", "/h"}}, {VX_PATH_SEARCH_DATA, nullptr, 0, "/h/.local/share:/usr/local/share:/usr/share"}},
                {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}},
                 {VX_PATH_SEARCH_DATA, nullptr, 0, "/h/.local/share:/usr/local/share:/usr/share"}},
                {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/dh"}, {"XDG_DATA_DIRS", "/d1:/d2"}},
                 {VX_PATH_SEARCH_DATA, nullptr, 0, "/dh:/d1:/d2"}},
                // No usable $HOME: no home entry, and no fallback to the user database.
                {{{"HOME", "relative"}}, {VX_PATH_SEARCH_CONFIG, nullptr, 0, "/etc"}},
                {{}, {VX_PATH_SEARCH_CONFIG, "x", 0, "/etc/x"}},
                {{{"HOME", "/h"}, {"XDG_CONFIG_DIRS", "/c//1:c2"}},
                 {VX_PATH_SEARCH_CONFIG, nullptr, 0, "/h/.config:/c//1:c2"}},
                {{{"HOME", "/h"}, {"XDG_CONFIG_DIRS", "/c//1:c2"}},
                 {VX_PATH_SEARCH_CONFIG, "", 0, "/h/.config:/c/1:c2"}},
                {{{"HOME", "/h"}, {"LD_LIBRARY_PATH", "/l"}}, {VX_PATH_SEARCH_ARCH_LIBDIR, nullptr, 0, "/l"}},
                {{{"HOME", "/h"}}, {VX_PATH_SEARCH_LIBDIR, "x/", 0, "/h/.local/lib/x/:/usr/local/lib/x/:/usr/lib/x/"}},
                {{{"HOME", "/h"}},
                 {VX_PATH_SEARCH_FACTORY_STATE, nullptr, 0, "/usr/local/share/factory/var:/usr/share/factory/var"}},
                {{},
                 {VX_PATH_SEARCH_NETWORK_CONFIG, nullptr, 0,
                  "/etc/vexmora/network:/run/vexmora/network:/usr/local/lib/vexmora/network:/usr/lib/vexmora/network"}},
                {{},
                 {VX_PATH_SEARCH_SYSTEM_CREDSTORE, nullptr, 0,
                  "/etc/credstore:/run/credstore:/usr/local/lib/credstore:/usr/lib/credstore"}},
                // Without a runtime directory its entry is left out.
                {{{"HOME", "/h"}},
                 {VX_PATH_SEARCH_USER_CREDSTORE_ENCRYPTED, nullptr, 0,
                  "/h/.config/credstore.encrypted:/h/.local/lib/credstore.encrypted"}},
                {{{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/r"}},
                 {VX_PATH_SEARCH_USER_CREDSTORE, nullptr, 0,
                  "/h/.config/credstore:/r/credstore:/h/.local/lib/credstore"}},
                {{{"VEXMORA_GENERATOR_PATH", "/g"}}, {VX_PATH_SEARCH_USER_GENERATORS, "x", 0, "/g/x"}},
                {{{"VEXMORA_UNIT_PATH", "/u1:/u2"}}, {VX_PATH_SEARCH_SYSTEM_UNITS, nullptr, 0, "/u1:/u2"}},
                {{{"VEXMORA_UNIT_PATH", ""}}, {VX_PATH_SEARCH_USER_UNITS, nullptr, 0, ""}},
        };
        // Every row starts from its own environment in a fresh child, so nothing set for one row
        // is seen by the next.
        for (auto &t : cases)
                run_in_child([&] {
                        set_environment(variables, t.env);
                        check(t.c);
                });
}

TEST(VxPath, StrvForms) {
        run_in_child([] {
                set_environment(variables, {{"HOME", "/h"}});
                char **l = nullptr;
                // A kind that names a single directory comes back as a list of one. The call
                // returns 0 on success and not the number of entries.
                ASSERT_EQ(vx_path_lookup_strv(VX_PATH_SYSTEM_CONFIG, nullptr, &l), 0);
                EXPECT_EQ(strv_to_vector(l), V{"/etc"});
                l = strv_free(l);

                // XDG_RUNTIME_DIR is not set, so of the three possible entries the runtime one is
                // left out and those below .config and .local/lib remain.
                ASSERT_EQ(vx_path_lookup_strv(VX_PATH_SEARCH_USER_CREDSTORE_ENCRYPTED, nullptr, &l), 0);
                EXPECT_EQ(strv_length(l), 2u);
                l = strv_free(l);

                // The unit search kinds are the unit search paths.
                LookupPaths lp = {};
                // Both lists are computed in the same environment, so they must agree whatever
                // directories the unit search path is made of. This keeps the test valid when that
                // path changes.
                ASSERT_EQ(lookup_paths_init(&lp, RUNTIME_SCOPE_SYSTEM, LookupPathsFlags(0), nullptr), 0);
                ASSERT_EQ(vx_path_lookup_strv(VX_PATH_SEARCH_SYSTEM_UNITS, nullptr, &l), 0);
                EXPECT_EQ(strv_to_vector(l), strv_to_vector(lp.search_path));
                l = strv_free(l);
                lookup_paths_done(&lp);

                // No free function is given, since both calls that receive this pointer are
                // expected to fail and so leave nothing to release.
                vxtest::Poisoned<char **> ps;
                EXPECT_EQ(vx_path_lookup_strv(75, nullptr, ps.put()), -EOPNOTSUPP);
                // With HOME alone there is no runtime directory, and the list form reports -ENXIO
                // just as the string form does, without an empty list.
                EXPECT_EQ(vx_path_lookup_strv(VX_PATH_USER_RUN, nullptr, ps.put()), -ENXIO);
                EXPECT_TRUE(ps.untouched());
                vxtest::Poisoned<char *> p;
                EXPECT_EQ(vx_path_lookup(75, "x", p.put()), -EOPNOTSUPP);
                EXPECT_TRUE(p.untouched());
                EXPECT_EQ(vx_path_lookup(VX_PATH_SYSTEM_RUN, nullptr, nullptr), -EINVAL);
                EXPECT_EQ(vx_path_lookup_strv(VX_PATH_SYSTEM_RUN, nullptr, nullptr), -EINVAL);
        });
}

TEST(VxPath, XdgUserDirectories) {
        // Both directories are made in the parent, so the children below see the same files, and
        // the file written between them affects only the second one.
        vxtest::TempDir home("vx-path-home");
        vxtest::TempDir config("vx-path-config");

        // Without user-dirs.dirs: the desktop below home, every other one home itself.
        run_in_child([&] {
                set_environment(variables, {{"HOME", home.path().c_str()}, {"XDG_CONFIG_HOME", config.path().c_str()}});
                // The joined path is a temporary that lives until the end of the full expression,
                // which includes the whole check() call.
                check({VX_PATH_XDG_DESKTOP, nullptr, 0, (home / "Desktop").c_str()});
                check({VX_PATH_XDG_DOCUMENTS, nullptr, 0, home.path().c_str()});
        });

        // Lines that do not parse are skipped, not fatal. The relative desktop path is passed over
        // and the next line for it counts, blanks around '=' and all. PICTURES lacks its closing
        // quote, VIDEOS has no quotes, and "$HOMEX" is not "$HOME" followed by a slash, so these
        // three fall back to home. Of two good lines for TEMPLATES the first wins.
        config.file("user-dirs.dirs", "# written by hand\n"
                                      "XDG_DESKTOP_DIR=\"relative/desk\"\n"
                                      "  XDG_DESKTOP_DIR = \"$HOME/Desk top\"  \n"
                                      "XDG_DOCUMENTS_DIR=\"$HOME\"\n"
                                      "XDG_MUSIC_DIR=\"/srv/music\" # \"trailing\"\n"
                                      "XDG_PICTURES_DIR=\"/unterminated\n"
                                      "XDG_VIDEOS_DIRX=\"/wrong-field\"\n"
                                      "XDG_VIDEOS_DIR=/unquoted\n"
                                      "XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n"
                                      "XDG_TEMPLATES_DIR=\"/t\"\n"
                                      "XDG_TEMPLATES_DIR=\"/t2\"\n");
        run_in_child([&] {
                set_environment(variables, {{"HOME", home.path().c_str()}, {"XDG_CONFIG_HOME", config.path().c_str()}});
                // The second case joins a suffix to a directory that is "$HOME" alone in the file,
                // so DOCUMENTS with "sub" gives home/sub.
                const std::string desk = home / "Desk top", sub = home / "sub";
                const Case cases[] = {
                        {VX_PATH_XDG_DESKTOP, nullptr, 0, desk.c_str()},
                        {VX_PATH_XDG_DOCUMENTS, "sub", 0, sub.c_str()},
                        // The value runs to the last quote on the line.
                        {VX_PATH_XDG_MUSIC, nullptr, 0, "/srv/music\" # \"trailing"},
                        {VX_PATH_XDG_PICTURES, nullptr, 0, home.path().c_str()},
                        {VX_PATH_XDG_VIDEOS, nullptr, 0, home.path().c_str()},
                        {VX_PATH_XDG_DOWNLOAD, nullptr, 0, home.path().c_str()},
                        {VX_PATH_XDG_TEMPLATES, nullptr, 0, "/t"},
                        {VX_PATH_XDG_PUBLICSHARE, nullptr, 0, home.path().c_str()},
                };
                for (const Case &c : cases)
                        check(c);
        });

        // A file that cannot be read is an error, not a fallback.
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                set_environment(variables, {{"HOME", "/tmp"}, {"XDG_CONFIG_HOME", "/tmp/cfg"}});
                ASSERT_EQ(mkdir("/tmp/cfg", 0755), 0);
                // A directory in place of the file can be opened for reading, but reading it fails
                // with EISDIR. This holds for root too, whom file permissions would not stop.
                ASSERT_EQ(mkdir("/tmp/cfg/user-dirs.dirs", 0755), 0);
                check({VX_PATH_XDG_MUSIC, nullptr, -EISDIR, nullptr});
        }));
}

} // namespace

// Drop-in directories: the search order over names, templates, prefixes, aliases and types, the
// path cache, and naming and writing drop-ins.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "dropin.h"
#include "files.h"
#include "hashmap.h"
#include "owned.h"
#include "poisoned.h"
#include "set.h"
#include "strv-vector.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using Strings = std::vector<std::string>;

// Two search directories s1 and s2 in a scratch tree.
class Dropins : public ::testing::Test {
      protected:
        vxtest::TempDir t{"test-dropin"};
        // Order matters here: SetUp appends s1 before s2, and the lookup takes s1 first when both
        // hold a file of the same name in directories of equal rank.
        OwnedStrv search;

        // Only the paths are recorded; neither directory is created, so a test sees just what it
        // makes itself, and a missing search directory is a normal case.
        void SetUp() override {
                ASSERT_EQ(strv_extend(inout(search), (t / "s1").c_str()), 0);
                ASSERT_EQ(strv_extend(inout(search), (t / "s2").c_str()), 0);
        }

        // Writes rel with its own path as content, so a listing shows which copy won.
        void conf(const std::string &rel) {
                std::string p = t / rel;
                vxtest::make_dirs(std::filesystem::path(p).parent_path());
                vxtest::write_file(p, rel);
        }

        // The listed files, each as "<file name>=<content>".
        Strings find(const char *name, Set *aliases = nullptr, Set *cache = nullptr, const char *dir_suffix = ".d",
                     const char *file_suffix = ".conf", int want = 1) {
                // The expected return value is 1 when something was listed and 0 when nothing was.
                // A mismatch is reported without stopping, so the caller still gets a listing to
                // compare.
                OwnedStrv l;
                EXPECT_EQ(unit_file_find_dropin_paths(nullptr, search.get(), cache, dir_suffix, file_suffix, name,
                                                      aliases, l.put()),
                          want);
                Strings v;
                // Going by file name and content hides the random scratch path. The content names
                // the source, so "x.conf=s1/a-.service.d/x.conf" tells which of several x.conf
                // files was picked.
                for (const char *p : strv_range(l.get()))
                        v.push_back(std::filesystem::path(p).filename().string() + "=" + vxtest::read_file(p));
                return v;
        }
};

// Each file name is listed once, and the result is sorted by file name across directories, not
// grouped by directory.
TEST_F(Dropins, OrderOfNamesPrefixesAndTypes) {
        // Within a search directory the most specific name first; the unit's own names in every
        // search directory before the type-wide directories.
        conf("s2/a-b-c.service.d/x.conf");
        // For x.conf the search directory outranks the closer name: s1 is gone through with all of
        // the unit's names before s2, so "a-" in s1 beats the full name in s2.
        conf("s1/a-.service.d/x.conf");
        conf("s2/a-b-.service.d/y.conf");
        // For y.conf it is the other way round: s1/service.d applies to the whole type, so it
        // comes after the prefix directory even though that one is in s2.
        conf("s1/service.d/y.conf");
        conf("s2/service.d/z.conf");
        conf("s1/a-b-c.service.d/a.conf");
        // Two entries that must stay out: a directory of another unit, and a file without the
        // ".conf" suffix in a directory that is searched.
        conf("s1/other.service.d/b.conf");
        conf("s1/a-b-c.service.d/not-a-dropin");
        EXPECT_EQ(find("a-b-c.service"), (Strings{"a.conf=s1/a-b-c.service.d/a.conf", "x.conf=s1/a-.service.d/x.conf",
                                                  "y.conf=s2/a-b-.service.d/y.conf", "z.conf=s2/service.d/z.conf"}));
}

TEST_F(Dropins, PrefixEndingInDash) {
        // "a-b-" goes on with "a-", not with itself.
        conf("s1/a-b-.service.d/one.conf");
        // Cutting "a-b-" at its last dash gives "a-b-" again, so the trailing dash has to go
        // first. The two file names differ so that neither hides the other and both steps show.
        conf("s1/a-.service.d/two.conf");
        EXPECT_EQ(find("a-b-.service"),
                  (Strings{"one.conf=s1/a-b-.service.d/one.conf", "two.conf=s1/a-.service.d/two.conf"}));
}

// An instance reads its own directory and that of its template. 20-i.conf exists in both and comes
// from the instance; 10-t.conf exists only in the template's and still sorts first.
TEST_F(Dropins, InstanceWithTemplate) {
        conf("s1/t@x.service.d/20-i.conf");
        conf("s2/t@.service.d/10-t.conf");
        conf("s2/t@.service.d/20-i.conf");
        // A drop-in of a sibling instance must not be picked up through the shared template.
        conf("s1/t@y.service.d/30-other.conf");
        EXPECT_EQ(find("t@x.service"),
                  (Strings{"10-t.conf=s2/t@.service.d/10-t.conf", "20-i.conf=s1/t@x.service.d/20-i.conf"}));
}

TEST_F(Dropins, AliasesInSortedOrder) {
        // Every alias has a drop-in of the same name: the first alias by name wins, whatever the set's order.
        OwnedSet aliases;
        // The names go in unsorted, and a hash set gives no order to rely on. With eight of them,
        // a lookup that followed the set's own order would hardly hit b.service by chance.
        for (const char *n :
             {"m.service", "k.service", "z.service", "b.service", "q.service", "d.service", "x.service", "c.service"}) {
                ASSERT_GE(set_put_strdup(inout(aliases), n), 0);
                conf(std::string("s1/") + n + ".d/same.conf");
        }
        EXPECT_EQ(find("unit.service", aliases.get()), (Strings{"same.conf=s1/b.service.d/same.conf"}));
        // Without a unit name, the aliases alone; the unit's own name would come first.
        conf("s2/unit.service.d/same.conf");
        // The unit's own name is tried in both search directories before an alias is, so the copy
        // in s2 wins over eight copies in s1.
        EXPECT_EQ(find("unit.service", aliases.get()), (Strings{"same.conf=s2/unit.service.d/same.conf"}));
        EXPECT_EQ(find(nullptr, aliases.get()), (Strings{"same.conf=s1/b.service.d/same.conf"}));
}

TEST_F(Dropins, PathCacheAndNothingFound) {
        conf("s1/a.service.d/x.conf");
        conf("s2/a.service.d/y.conf");
        OwnedSet cache;
        // The cache holds full directory paths as strings the set owns and frees. Only the s2 path
        // is put in, so x.conf in s1 must be missing from the result although it is on disk.
        ASSERT_GE(set_ensure_consume(inout(cache), &path_hash_ops_free, strdup((t / "s2/a.service.d").c_str())), 0);
        // s1's directory exists but the cache does not know it: it is not looked at.
        EXPECT_EQ(find("a.service", nullptr, cache.get()), (Strings{"y.conf=s2/a.service.d/y.conf"}));

        // Finding nothing is no error: the result is 0 with an empty list, both for a unit without
        // directories and for a call with neither name nor aliases.
        EXPECT_EQ(find("b.service", nullptr, nullptr, ".d", ".conf", 0), Strings{});
        EXPECT_EQ(find(nullptr, nullptr, nullptr, ".d", ".conf", 0), Strings{});
        OwnedStrv l;
        // A name without a type suffix such as ".service" is refused, which sets it apart from a
        // valid name that has no drop-ins.
        EXPECT_EQ(unit_file_find_dropin_paths(nullptr, search.get(), nullptr, ".d", ".conf", "bad", nullptr, l.put()),
                  -EINVAL);
}

TEST_F(Dropins, DependencyDirectoriesListEveryEntry) {
        conf("s1/a.target.wants/b.service");
        conf("s2/a.target.wants/c.service");
        conf("s2/target.wants/d.service");
        // A null file suffix turns off the filter on names, so the entries may be units of any
        // type. The type-wide target.wants is searched just as service.d is for drop-ins.
        EXPECT_EQ(find("a.target", nullptr, nullptr, ".wants", nullptr),
                  (Strings{"b.service=s1/a.target.wants/b.service", "c.service=s2/a.target.wants/c.service",
                           "d.service=s2/target.wants/d.service"}));
}

TEST_F(Dropins, LinkedDirectoryListsWhereItLeads) {
        // A directory reached through a link is listed under its resolved path, one reached plainly as it is.
        conf("elsewhere/x.conf");
        conf("s2/a.service.d/y.conf");
        vxtest::make_dirs(t / "s1");
        // A relative link is resolved from the directory that holds it, so from s1 this leads to
        // elsewhere in the scratch tree. s1 has to exist first, as symlink creates no parents.
        ASSERT_EQ(symlink("../elsewhere", (t / "s1/a.service.d").c_str()), 0);
        OwnedStrv l;
        ASSERT_EQ(unit_file_find_dropin_paths(nullptr, search.get(), nullptr, ".d", ".conf", "a.service", nullptr,
                                              l.put()),
                  1);
        // The full paths are compared here because find() drops the directory and reads the same
        // content through either path, so it could not tell them apart.
        EXPECT_EQ(vxtest::strv_to_vector(l.get()), (Strings{t / "elsewhere/x.conf", t / "s2/a.service.d/y.conf"}));
}

TEST_F(Dropins, SeveralKindsAtOnceListWhatEachListsAlone) {
        conf("s1/t@x.service.wants/a.service");
        conf("s2/t@.service.requires/b.service");
        conf("s2/t@x.service.d/i.conf");
        conf("s2/service.d/z.conf");
        OwnedSet aliases;
        ASSERT_GE(set_put_strdup(inout(aliases), "alias.service"), 0);
        conf("s1/alias.service.d/a.conf");
        // The two arrays are paired by index: the three dependency kinds take every entry, while
        // ".d" takes only names ending in ".conf".
        const char *dirs[] = {".wants", ".requires", ".upholds", ".d"}, *files[] = {nullptr, nullptr, nullptr, ".conf"};
        // Neither array is initialised; the call fills both. The fatal assertion on its result
        // keeps the loop from reading them after a failure.
        char **found[4];
        int results[4];
        ASSERT_EQ(unit_file_find_dropin_paths_many(nullptr, search.get(), nullptr, dirs, files, 4, "t@x.service",
                                                   aliases.get(), found, results),
                  0);
        for (int i = 0; i < 4; i++) {
                SCOPED_TRACE(dirs[i]);
                // Takes ownership of each list in turn, so all four are freed even when a
                // comparison fails.
                OwnedStrv many{found[i]}, alone;
                EXPECT_EQ(results[i], unit_file_find_dropin_paths(nullptr, search.get(), nullptr, dirs[i], files[i],
                                                                  "t@x.service", aliases.get(), alone.put()));
                EXPECT_EQ(vxtest::strv_to_vector(many.get()), vxtest::strv_to_vector(alone.get()));
        }
        EXPECT_EQ(results[2], 0) << "no upholds directory";
        EXPECT_EQ(find("t@x.service", aliases.get()),
                  (Strings{"a.conf=s1/alias.service.d/a.conf", "i.conf=s2/t@x.service.d/i.conf",
                           "z.conf=s2/service.d/z.conf"}));
}

TEST(DropinFile, Names) {
        // The expected names show the escaping: in "a/b.c" the slash becomes \x2f and the dot
        // \x2e. Level 0 still gives a "0-" prefix; only DROP_IN_NO_LEVEL leaves it out. One slash
        // grows to four characters, so the length limit applies to the escaped name.
        struct Case {
                const char *name;
                uint32_t level;
                int result;
                const char *file;
        } cases[] = {
                {"a/b.c", 50, 0, "/d/u.service.d/50-a\\x2fb\\x2ec.conf"},
                {"plain", DROP_IN_NO_LEVEL, 0, "/d/u.service.d/plain.conf"},
                {"..", 0, 0, "/d/u.service.d/0-\\x2e\\x2e.conf"},
                {"", 50, -EINVAL, nullptr},
                {"////////////////////////////////////////////////////////////////", DROP_IN_NO_LEVEL, -EINVAL,
                 nullptr},
        };
        for (const Case &c : cases) {
                // The outputs start out poisoned, so a failing call that writes to them, even a
                // null, is noticed.
                vxtest::Poisoned<char *, free> dir, file;
                int r = drop_in_file("/d", "u.service", c.level, c.name, dir.put(), file.put());
                EXPECT_EQ(r, c.result) << c.name;
                if (r < 0) {
                        EXPECT_TRUE(dir.untouched());
                        EXPECT_TRUE(file.untouched());
                        continue;
                }
                EXPECT_STREQ(dir.get(), "/d/u.service.d");
                EXPECT_STREQ(file.get(), c.file);
        }

        // The level and suffix count too: 250 bytes of name fit alone, not with "50-" and ".conf".
        EXPECT_EQ(drop_in_file("/d", "u.service", 50, std::string(250, 'n').c_str(), nullptr, nullptr), -EINVAL);
        // 250 + 5 for ".conf" is 255, the longest file name Linux allows; "50-" would make it 258.
        // Both output pointers may be null when only the check is wanted.
        EXPECT_EQ(drop_in_file("/d", "u.service", DROP_IN_NO_LEVEL, std::string(250, 'n').c_str(), nullptr, nullptr),
                  0);
}

TEST(DropinFile, Write) {
        vxtest::TempDir t{"test-dropin-write"};
        // The u.service.d directory does not exist yet and is made by the call. The text lacks a
        // final newline and gets one.
        ASSERT_EQ(write_drop_in(t.path().c_str(), "u.service", 50, "limits", "[Service]\nX=1"), 0);
        EXPECT_EQ(vxtest::read_file(t / "u.service.d/50-limits.conf"), "[Service]\nX=1\n");

        // Same level and name, so the file is replaced. This text already ends in a newline and
        // must not get a second one; the listing then shows that no temporary file stays behind.
        ASSERT_EQ(write_drop_in_format(t.path().c_str(), "u.service", 50, "limits", "[Service]\nX=%d\n", 2), 0);
        EXPECT_EQ(vxtest::read_file(t / "u.service.d/50-limits.conf"), "[Service]\nX=2\n");
        EXPECT_EQ(vxtest::entries(t / "u.service.d"), (Strings{"50-limits.conf"}));

        EXPECT_EQ(write_drop_in(t.path().c_str(), "u.service", 50, "", "x"), -EINVAL);
}

} // namespace

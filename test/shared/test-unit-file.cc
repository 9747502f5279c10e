// Unit files in search directories: alias and dependency link rules, link resolution, fragments
// and names, the name map and run-level words.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "alloc-util.h"
#include "files.h"
#include "hashmap.h"
#include "initrd-util.h"
#include "owned.h"
#include "poisoned.h"
#include "set.h"
#include "strv.h"
#include "temp-dir.h"
#include "unit-file.h"

#include "path-lookup.h"

namespace {

using Strings = std::vector<std::string>;

// Sets have no fixed iteration order, so the elements are copied and sorted. A literal compared
// with the result must therefore list its names in sorted order, as {"other.service",
// "real.service"} does below.
Strings set_strings(Set *s) {
        Strings v;
        for (const char *n : set_items<const char *>(s))
                v.emplace_back(n);
        std::sort(v.begin(), v.end());
        return v;
}

// A scratch tree with files and links named relative to its top.
class Tree : public vxtest::TempDir {
      public:
        Tree() : vxtest::TempDir("test-unit-file") {}

        // Missing parent directories are created first, so "d1/a.service" works in an empty tree.
        // The default content is not empty on purpose: an empty unit file gets no entry in the
        // name list map, just as a masked one, and NameMap.Entries passes "" to test that.
        std::string file(const std::string &rel, const std::string &content = "[Unit]\n") const {
                std::string p = *this / rel;
                vxtest::make_dirs(std::filesystem::path(p).parent_path());
                vxtest::write_file(p, content);
                return p;
        }
        // The target is stored as given and is not checked. A relative target therefore counts
        // from the directory of the link: "../b/real.service" in a/alias.service leads to
        // b/real.service in the tree. A link whose name already exists makes symlink() fail and
        // throws.
        std::string link(const std::string &rel, const std::string &target) const {
                std::string p = *this / rel;
                vxtest::make_dirs(std::filesystem::path(p).parent_path());
                if (symlink(target.c_str(), p.c_str()) < 0)
                        throw std::system_error(errno, std::generic_category(), "symlink");
                return p;
        }
        std::string dir(const std::string &rel) const {
                std::string p = *this / rel;
                vxtest::make_dirs(p);
                return p;
        }
};

// A NULL-terminated vector of the given strings.
OwnedStrv make_strv(const Strings &s) {
        // The order of the strings is kept. That matters to the callers, which use the vector as a
        // search path where an earlier directory takes precedence.
        OwnedStrv l;
        for (const std::string &e : s)
                if (strv_extend(inout(l), e.c_str()) < 0)
                        throw std::bad_alloc();
        return l;
}

// The rows separate the kinds of refusal. A link name that is no valid unit name, or whose type
// allows no such alias, gives -EINVAL. A target that doesn't fit the link in type, instance or
// template form gives -EXDEV, and so does a target with an unknown suffix. A unit that points to
// its own name gives -ELOOP. The device rows show that the form counts too: a plain device may
// have an alias, an instance of a device template may not.
TEST(UnitFile, AliasValidationMatrix) {
        struct Case {
                // Either side may be a full path or a bare name; the rows mix both, and the
                // verdict follows from the last path component.
                const char *link, *target;
                int result;
        } cases[] = {
                {"a.service", "/x/b.service", 0},
                {"/etc/a.service", "b.service", 0},
                {"a@.service", "/x/b@.service", 0},
                {"a@i.service", "/x/b@i.service", 0},
                {"a@i.service", "/x/b@.service", 0}, // an instance may point to a template
                {"a@i.service", "/x/b@j.service", -EXDEV},
                {"a@.service", "/x/b@i.service", -EXDEV},
                {"a.service", "/x/b@.service", -EXDEV},
                {"a@.service", "/x/b.service", -EXDEV},
                {"a.socket", "/x/b.service", -EXDEV},
                {"a.service", "/x/b.nonsense", -EXDEV},
                {"a.service", "/x/a.service", -ELOOP},
                {"a.device", "/x/b.device", 0},
                {"a@i.device", "/x/b@i.device", -EINVAL},
                {"a.slice", "/x/b.slice", -EINVAL},
                {"a.scope", "/x/b.scope", -EINVAL},
                {"a.mount", "/x/b.mount", -EINVAL},
                {"a.swap", "/x/b.swap", -EINVAL},
                {"a.automount", "/x/b.automount", -EINVAL},
                {"a.nonsense", "/x/b.service", -EINVAL},
                {"a.timer", "/x/b.timer", 0},
                {"a@.path", "/x/b@.path", 0},
                {"a.target", "/x/b.target", 0},
        };
        for (const Case &c : cases)
                EXPECT_EQ(unit_validate_alias_symlink_or_warn(LOG_DEBUG, c.link, c.target), c.result)
                        << c.link << " -> " << c.target;
}

TEST(UnitFile, SymlinkNameCompatible) {
        struct Case {
                const char *link, *target;
                // In these rows the flag decides one pair: a template linked to the same template
                // is compatible only when the instance is propagated. It doesn't make a.service
                // fit a@.service, nor a.service fit b.service.
                bool propagation;
                int result;
        } cases[] = {
                {"a.service", "a.service", false, 1},    {"a@i.service", "a@i.service", false, 1},
                {"a@i.service", "a@.service", false, 1}, {"a@.service", "a@.service", false, 0},
                {"a@.service", "a@.service", true, 1},   {"a@i.service", "b@.service", false, 0},
                {"a.service", "b.service", true, 0},     {"a.service", "a@.service", true, 0},
                {"not-a-unit", "a@.service", true, 0},
        };
        for (const Case &c : cases)
                EXPECT_EQ(unit_symlink_name_compatible(c.link, c.target, c.propagation), c.result)
                        << c.link << " -> " << c.target << " propagation " << c.propagation;
}

// A null target means that the word has no mapping. Which words are known depends on the mode: "3"
// counts outside the initrd only, "rd.rescue" inside it only, and "rd.3" is unknown even there. A
// null word is accepted and maps to nothing.
TEST(UnitFile, RunlevelToTarget) {
        struct Case {
                bool initrd;
                const char *word, *target;
        } cases[] = {
                {false, "3", "multi-user.target"},
                {false, "5", "graphical.target"},
                {false, "S", "rescue.target"},
                {false, "-b", "emergency.target"},
                {false, "rd.rescue", nullptr},
                {false, "33", nullptr},
                {false, nullptr, nullptr},
                {true, "3", nullptr},
                {true, "rd.3", nullptr},
                {true, "rd.rescue", "rescue.target"},
                {true, "rd.emergency", "emergency.target"},
                {true, "rescue", nullptr},
        };
        // The forced mode is state of the whole process, so the value found here is put back after
        // the loop. The loop uses EXPECT and not ASSERT because a failing ASSERT would return
        // before that and leave the mode forced for later tests.
        bool was = in_initrd();
        for (const Case &c : cases) {
                in_initrd_force(c.initrd);
                // EXPECT_STREQ takes two null pointers as equal, which the rows without a target
                // need. The word itself must be checked before it is streamed into the message.
                EXPECT_STREQ(runlevel_to_target(c.word), c.target) << (c.word ? c.word : "(null)") << " " << c.initrd;
        }
        in_initrd_force(was);
}

// Two search directories and a directory outside them.
class ResolveSymlink : public ::testing::Test {
      protected:
        // The order of the members matters: the directories are made inside the tree, and the
        // search path is built from their names, so the tree has to be constructed first and
        // destroyed last.
        Tree t;
        std::string a = t.dir("a"), b = t.dir("b"), outside = t.dir("outside");
        OwnedStrv search = make_strv({a, b});

        // Resolves a link in directory a. The directory is passed both as a path and as an open
        // descriptor, and the name is relative to it. The descriptor is closed on return; the
        // result is the caller's to free.
        int resolve(const std::string &name, bool full, char **ret, const char *root = nullptr) {
                OwnedFd fd{open(a.c_str(), O_DIRECTORY | O_CLOEXEC)};
                return unit_file_resolve_symlink(root, search.get(), a.c_str(), fd.get(), name.c_str(), full, ret);
        }
};

// Result 0 means that the target lies in a search directory, so the link is an alias. Result 1
// means that it lies elsewhere, so the link itself stands for the unit file. For the alias, dest
// is "real.service", or the path in b when the full path is asked for. For ext.service, dest is
// the link's own path in a, or the file in outside when full. A link to /dev/null is treated as
// one that leaves the search path.
TEST_F(ResolveSymlink, AliasesAndLinkedFiles) {
        t.file("b/real.service");
        t.file("outside/ext.service");
        t.link("a/alias.service", "../b/real.service");
        t.link("a/ext.service", outside + "/ext.service");
        t.link("a/masked.service", "/dev/null");

        struct Case {
                const char *name;
                bool full;
                int result;
                std::string dest;
        } cases[] = {
                {"alias.service", false, 0, "real.service"},         {"alias.service", true, 0, b + "/real.service"},
                {"ext.service", false, 1, a + "/ext.service"},       {"ext.service", true, 1, outside + "/ext.service"},
                {"masked.service", false, 1, a + "/masked.service"}, {"masked.service", true, 1, "/dev/null"},
        };
        for (const Case &c : cases) {
                OwnedStr dest;
                EXPECT_EQ(resolve(c.name, c.full, dest.put()), c.result) << c.name;
                EXPECT_STREQ(dest.get(), c.dest.c_str()) << c.name;
        }

        // Without a directory the link is named by its absolute path.
        OwnedStr dest;
        EXPECT_EQ(unit_file_resolve_symlink(nullptr, search.get(), nullptr, AT_FDCWD, (a + "/alias.service").c_str(),
                                            false, dest.put()),
                  0);
        EXPECT_STREQ(dest.get(), "real.service");
}

// On an error the output must stay as it was. The poisoned holder starts with a marker value, and
// untouched() tells whether a call has written over it; one holder can serve all three calls
// because none of them may store anything.
TEST_F(ResolveSymlink, Refusals) {
        t.file("b/real.service");
        t.link("a/sock.socket", "../b/real.service");

        vxtest::Poisoned<char *, free> dest;
        // The target exists and lies in a search directory, but a socket can't be an alias of a
        // service, so the alias rules refuse the link.
        EXPECT_EQ(resolve("sock.socket", false, dest.put()), -EXDEV);
        EXPECT_TRUE(dest.untouched());
        EXPECT_EQ(resolve("missing.service", false, dest.put()), -ENOENT);
        EXPECT_TRUE(dest.untouched());
        // A path that ends in a slash names a directory and leaves no file name to resolve, hence
        // -EISDIR and not -ENOENT.
        EXPECT_EQ(unit_file_resolve_symlink(nullptr, search.get(), nullptr, AT_FDCWD, (a + "/").c_str(), false,
                                            dest.put()),
                  -EISDIR);
        EXPECT_TRUE(dest.untouched());
}

TEST_F(ResolveSymlink, AbsoluteTargetStaysInsideRoot) {
        // The tree is the root: "/b/real.service" means the tree's b, an alias.
        t.file("b/real.service");
        t.link("a/alias.service", "/b/real.service");
        OwnedStr dest;
        // With the tree as root, the absolute target is looked up below the tree and not on the
        // host. It lands in b, a search directory, so the result is 0. The returned path still
        // carries the root in front, like the entries of the search path.
        EXPECT_EQ(resolve("alias.service", true, dest.put(), t.path().c_str()), 0);
        EXPECT_STREQ(dest.get(), (b + "/real.service").c_str());
}

// Maps filled by hand: name → path or alias, as the scan would leave them.
class Fragment : public ::testing::Test {
      protected:
        // The first map leads from a unit name to a file path or to another unit name; the second
        // leads from a unit name to the list of names that the unit goes by.
        OwnedHashmap ids, names;

        // The map frees its keys and values, so ownership passes to it once the put has succeeded,
        // and TAKE_PTR then clears both holders to avoid a double free. If the put fails, the
        // holders still free the strings. A result of 0 counts as a failure too, so a name may be
        // added once per map.
        void id(const std::string &name, const std::string &value) {
                OwnedStr k{strdup(name.c_str())}, v{strdup(value.c_str())};
                ASSERT_GT(hashmap_ensure_put(inout(ids), &string_hash_ops_free_free, k.get(), v.get()), 0);
                TAKE_PTR(k);
                TAKE_PTR(v);
        }
        // Adds one name to the list of a unit. The unit's own name isn't added by itself, which is
        // why the tests below also call this with the same name twice.
        void alias(const std::string &unit, const std::string &name) {
                ASSERT_GE(_string_strv_hashmap_put(inout(names), unit.c_str(), name.c_str()), 0);
        }
};

// With 7 links, a0 to a6 are aliases and a7.service holds the path: 8 lookups, which still
// succeeds. With 8 links the path would be the ninth value, and the search gives up with -ELOOP.
TEST_F(Fragment, AliasChainLimit) {
        // a0 → a1 → … → aN.service → the file: N+1 values up to the path.
        for (int links : {7, 8}) {
                // The second round uses the same names again, and a7.service then leads to
                // a8.service instead of the path. Without a fresh map the helper's put would fail
                // on the repeated keys.
                ids.reset();
                for (int i = 0; i < links; i++)
                        id("a" + std::to_string(i) + ".service", "a" + std::to_string(i + 1) + ".service");
                id("a" + std::to_string(links) + ".service", "/lib/a.service");

                vxtest::Poisoned<const char *> frag;
                int r = unit_file_find_fragment(ids.get(), names.get(), "a0.service", frag.put(), nullptr);
                EXPECT_EQ(r, links == 7 ? 0 : -ELOOP) << links << " links";
                if (r < 0)
                        EXPECT_TRUE(frag.untouched());
                else
                        EXPECT_STREQ(frag.get(), "/lib/a.service");
        }
}

TEST_F(Fragment, NamesAndTemplates) {
        id("real.service", "/u/real.service");
        id("other.service", "real.service");
        alias("real.service", "real.service");
        alias("real.service", "other.service");
        id("t@.service", "/u/t@.service");
        alias("t@.service", "t@.service");
        id("u@.service", "t@.service"); // a template alias
        alias("t@.service", "u@.service");
        id("u@own.service", "/u/u@own.service"); // this instance is a unit of its own
        alias("u@own.service", "u@own.service");

        // Both outputs are used again for the calls below, so the expectations also show that a
        // successful call replaces what an earlier one left behind.
        const char *frag = nullptr;
        OwnedSet n;
        // The alias is followed from other.service to real.service and on to the path. The names
        // come from the list of real.service, where the search ended.
        ASSERT_EQ(unit_file_find_fragment(ids.get(), names.get(), "other.service", &frag, n.put()), 0);
        EXPECT_STREQ(frag, "/u/real.service");
        EXPECT_EQ(set_strings(n.get()), (Strings{"other.service", "real.service"}));

        // An instance takes its template's file and the template aliases with its instance.
        ASSERT_EQ(unit_file_find_fragment(ids.get(), names.get(), "t@x.service", &frag, n.put()), 0);
        EXPECT_STREQ(frag, "/u/t@.service");
        EXPECT_EQ(set_strings(n.get()), (Strings{"t@x.service", "u@x.service"}));

        ASSERT_EQ(unit_file_find_fragment(ids.get(), names.get(), "t@own.service", &frag, n.put()), 0);
        EXPECT_EQ(set_strings(n.get()), (Strings{"t@own.service"}));

        ASSERT_EQ(unit_file_find_fragment(ids.get(), names.get(), "none.service", &frag, n.put()), 0);
        // An unknown unit is no error: the call succeeds with a null path, and the set still holds
        // the name that was asked for.
        EXPECT_EQ(frag, nullptr);
        EXPECT_EQ(set_strings(n.get()), (Strings{"none.service"}));

        // An alias to a name that has no entry leads nowhere, as does an invalid name.
        id("dangling.service", "gone.service");
        ASSERT_EQ(unit_file_find_fragment(ids.get(), names.get(), "dangling.service", &frag, nullptr), 0);
        EXPECT_EQ(frag, nullptr);
        // The name has no unit type suffix, so it is refused before it can count as merely not
        // found.
        EXPECT_EQ(unit_file_find_fragment(ids.get(), names.get(), "bad", &frag, nullptr), -EINVAL);
}

// Two search directories, a generator directory among them, and a directory outside.
class NameMap : public ::testing::Test {
      protected:
        Tree t;
        std::string d1 = t.dir("d1"), d2 = t.dir("d2"), gen = t.dir("gen"), outside = t.dir("outside");
        // The order gives the precedence: d1 before the generator directory, and d2 last.
        OwnedStrv search = make_strv({d1, gen, d2});
        LookupPaths lp = {};
        OwnedHashmap ids, names;
        OwnedSet cache;

        void SetUp() override {
                // The lookup paths only borrow these pointers from the fixture's members, which
                // free them. Nothing here may release the structure's fields.
                lp.search_path = search.get();
                lp.generator = const_cast<char *>(gen.c_str());
        }
        // Returns a pointer into the map, or null for a name without an entry. It is valid until
        // the map is rebuilt or the entry is dropped.
        const char *id(const char *name) { return static_cast<const char *>(hashmap_get(ids.get(), name)); }
};

// The tree holds one example of each case: a name present in two directories, an alias, a masked
// and an empty unit, a link out of the search path, a link to the same name in a later directory,
// a template, drop-in and dependency directories, and entries that are no units.
TEST_F(NameMap, Entries) {
        t.file("d1/a.service");
        t.file("d2/a.service");
        t.link("d1/alias.service", "a.service");
        t.link("d1/masked.service", "/dev/null");
        t.file("d1/empty.service", "");
        t.file("outside/ext.service");
        t.link("d1/ext.service", outside + "/ext.service");
        t.file("d2/self.service");
        t.link("d1/self.service", d2 + "/self.service");
        t.file("d2/tmpl@.service");
        t.file("d1/not-a-unit.txt");
        t.dir("d1/a.service.d");
        t.dir("d1/service.d");
        t.dir("outside/shared.wants");
        t.link("d1/a.service.wants", "../outside/shared.wants");
        t.dir("d1/junk");

        // A null hash asks for an unconditional scan, and 1 reports that the maps were built.
        ASSERT_EQ(unit_file_build_name_map(&lp, nullptr, inout(ids), inout(names), inout(cache)), 1);

        EXPECT_STREQ(id("a.service"), (d1 + "/a.service").c_str()); // the first directory wins
        EXPECT_STREQ(id("alias.service"), "a.service");
        EXPECT_STREQ(id("masked.service"), (d1 + "/masked.service").c_str());
        // The value is the link in d1 and not the file it points to, matching the result 1 of the
        // resolver for targets outside the search path.
        EXPECT_STREQ(id("ext.service"), (d1 + "/ext.service").c_str());
        // The link in d1 resolves to its own name, so it would be an alias of itself. Skipping it
        // leaves the name free for the real file in d2, although d1 comes first.
        EXPECT_STREQ(id("self.service"), (d2 + "/self.service").c_str()); // the self-alias is skipped
        EXPECT_EQ(id("not-a-unit.txt"), nullptr);

        // A masked unit has an entry in the first map but no list of names, and the same holds for
        // the list of an empty file.
        EXPECT_EQ(hashmap_get(names.get(), "masked.service"), nullptr);
        EXPECT_EQ(hashmap_get(names.get(), "empty.service"), nullptr);
        // The list belongs to the map. It is copied and sorted because the order in which names
        // were added depends on the scan.
        char **a = static_cast<char **>(hashmap_get(names.get(), "a.service"));
        ASSERT_NE(a, nullptr);
        Strings av(a, a + strv_length(a));
        std::sort(av.begin(), av.end());
        EXPECT_EQ(av, (Strings{"a.service", "alias.service"}));

        const char *frag = nullptr;
        OwnedSet n;
        ASSERT_EQ(unit_file_find_fragment(ids.get(), names.get(), "alias.service", &frag, n.put()), 0);
        EXPECT_STREQ(frag, (d1 + "/a.service").c_str());
        EXPECT_EQ(set_strings(n.get()), (Strings{"a.service", "alias.service"}));
        // No file exists for the instance; its template in d2 provides the fragment.
        ASSERT_EQ(unit_file_find_fragment(ids.get(), names.get(), "tmpl@x.service", &frag, nullptr), 0);
        EXPECT_STREQ(frag, (d2 + "/tmpl@.service").c_str());

        // The path cache holds more than the winners: d2/a.service is in it though d1 hides it,
        // and so are the drop-in directories and the linked .wants directory.
        for (const std::string &p : {d1 + "/a.service", d2 + "/a.service", d1 + "/a.service.d", d1 + "/service.d",
                                     d1 + "/a.service.wants", d1 + "/alias.service"})
                EXPECT_TRUE(set_contains(cache.get(), p.c_str())) << p;
        for (const std::string &p : {d1 + "/junk", d1 + "/not-a-unit.txt"})
                EXPECT_FALSE(set_contains(cache.get(), p.c_str())) << p;
}

TEST_F(NameMap, TimestampHashSkipsUnchangedDirectories) {
        t.file("d1/a.service");
        uint64_t hash = 0;
        ASSERT_EQ(unit_file_build_name_map(&lp, &hash, inout(ids), inout(names), nullptr), 1);
        // Kept for comparison of the address only: the same map object afterwards shows that the
        // second call, with an unchanged hash, left it in place.
        Hashmap *before = ids.get();
        EXPECT_EQ(unit_file_build_name_map(&lp, &hash, inout(ids), inout(names), nullptr), 0);
        EXPECT_EQ(ids.get(), before);

        // The manager's own directories do not count; a search directory does.
        struct timespec ts[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
        // Setting a fixed time far in the past changes the directory's timestamp reliably, without
        // relying on the clock's resolution between two quick changes.
        ASSERT_EQ(utimensat(AT_FDCWD, gen.c_str(), ts, 0), 0);
        EXPECT_EQ(unit_file_build_name_map(&lp, &hash, inout(ids), inout(names), nullptr), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, d2.c_str(), ts, 0), 0);
        EXPECT_EQ(unit_file_build_name_map(&lp, &hash, inout(ids), inout(names), nullptr), 1);

        // With the maps current, one file is dropped from them.
        ASSERT_EQ(unit_file_remove_from_name_map(&lp, &hash, inout(ids), inout(names), nullptr,
                                                 (d1 + "/a.service").c_str()),
                  0);
        // The file is still on disk; the name has been dropped from both maps without a new scan.
        EXPECT_EQ(id("a.service"), nullptr);
        EXPECT_EQ(hashmap_get(names.get(), "a.service"), nullptr);
}

} // namespace

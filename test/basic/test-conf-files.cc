// Configuration file lists: merging by file name, masks, filters, roots, drop-ins, inserting a
// replacement and reading configuration files line by line.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "alloc-util.h"
#include "conf-files.h"
#include "death-text.h"
#include "fd-util.h"
#include "fileio.h"
#include "files.h"
#include "glyph-util.h"
#include "log-listeners.h"
#include "log.h"
#include "nulstr-util.h"
#include "owned.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using vxtest::assertion_failed;
using vxtest::strv_to_vector;
using Strings = std::vector<std::string>;

// A scratch tree: files, links and directories named relative to its top.
class Tree : public vxtest::TempDir {
      public:
        Tree() : vxtest::TempDir("test-conf-files") {}

        // The default content is not empty on purpose: an empty file counts as a mask, as the
        // Masks test shows, so a test that wants one passes "" itself. The returned path has the
        // tree's top in front and suits calls that take no root.
        std::string file(const std::string &rel, const std::string &content = "x\n", mode_t mode = 0644) const {
                std::string p = *this / rel;
                vxtest::make_dirs(std::filesystem::path(p).parent_path());
                vxtest::write_file(p, content, mode);
                return p;
        }
        // The target is stored as given, without the tree's top: a relative one is resolved from
        // the link's own directory, so "exec.conf" for etc/x/link.conf means etc/x/exec.conf. It
        // need not exist, which lets tests build dangling links. A name that is already taken
        // throws.
        void link(const std::string &rel, const std::string &target) const {
                std::string p = *this / rel;
                std::filesystem::create_directories(std::filesystem::path(p).parent_path());
                if (symlink(target.c_str(), p.c_str()) < 0)
                        throw std::system_error(errno, std::generic_category(), "symlink");
        }
        std::string dir(const std::string &rel) const {
                std::string p = *this / rel;
                std::filesystem::create_directories(p);
                return p;
        }
        // Each path with the tree's top in front.
        Strings paths(const Strings &rel) const {
                Strings v;
                for (const std::string &r : rel)
                        v.push_back(*this / r);
                return v;
        }
};

// A NULL-terminated vector over strings that outlive it.
class Dirs {
      public:
        // The pointers go into the copy s_, not into the argument, so a temporary such as
        // t.paths(...) may be passed. A Dirs has to stay where it was built: in a copy, p_ would
        // still point to the strings of the first one. For no strings the vector holds just the
        // final NULL.
        explicit Dirs(const Strings &s) : s_(s) {
                for (const std::string &d : s_)
                        p_.push_back(d.c_str());
                p_.push_back(nullptr);
        }
        // Valid as long as the Dirs lives. A temporary, as in list(), lasts until the end of the
        // full expression and so outlives the call it is passed to.
        const char *const *get() const { return p_.data(); }

      private:
        Strings s_;
        std::vector<const char *> p_;
};

// Runs the call and turns its result into plain strings. The list gets its owner before the
// checks, so it is released even if one of them fails, and the strings are copied out before the
// owner goes. The checks are EXPECT_ and not ASSERT_ because the latter can't be used in a
// function that returns a value.
Strings list(const char *suffix, const char *root, ConfFilesFlags flags, const Strings &dirs) {
        char **l = nullptr;
        int r = conf_files_list_strv(&l, suffix, root, flags, Dirs(dirs).get());
        OwnedStrv owned{l};
        EXPECT_EQ(r, 0);
        EXPECT_NE(l, nullptr);
        return strv_to_vector(l);
}

// Like list(), but the root is a directory descriptor or AT_FDCWD. With a descriptor the tests
// expect paths relative to it, without a leading slash: "etc/x/a.conf" for the directory "/etc/x".
Strings list_at(const char *suffix, int rfd, ConfFilesFlags flags, const Strings &dirs) {
        char **l = nullptr;
        int r = conf_files_list_strv_at(&l, suffix, rfd, flags, Dirs(dirs).get());
        OwnedStrv owned{l};
        EXPECT_EQ(r, 0);
        EXPECT_NE(l, nullptr);
        return strv_to_vector(l);
}

TEST(ConfFilesList, FirstDirectoryWinsAndNamesSort) {
        // The name a.conf exists in three directories, so that the order of dirs, not the order of
        // creation, has to pick the one listed.
        Tree t;
        t.file("etc/x/a.conf");
        t.file("etc/x/z.conf");
        t.file("usr/lib/x/a.conf");
        t.file("usr/lib/x/b.conf");
        t.file("run/x/c.conf");
        t.file("run/x/a.conf");
        // Never listed: hidden and backup names, another suffix.
        t.file("etc/x/.hidden.conf");
        t.file("etc/x/d.conf~");
        t.file("usr/lib/x/e.txt");
        // The position in this vector is the priority: run/x comes before usr/lib/x here, but
        // etc/x beats both for a.conf. The directory missing/x doesn't exist and must neither fail
        // the call nor add anything.
        Strings dirs = t.paths({"etc/x", "missing/x", "run/x", "usr/lib/x"});

        // Sorting goes by file name alone. By full path the etc/x entries would stand together at
        // the front; here z.conf from etc/x comes last, after c.conf from run/x.
        EXPECT_EQ(list(".conf", nullptr, ConfFilesFlags(0), dirs),
                  t.paths({"etc/x/a.conf", "usr/lib/x/b.conf", "run/x/c.conf", "etc/x/z.conf"}));
        // No suffix: every name that is neither hidden nor a backup.
        EXPECT_EQ(list(nullptr, "/", ConfFilesFlags(0), dirs),
                  t.paths({"etc/x/a.conf", "usr/lib/x/b.conf", "run/x/c.conf", "usr/lib/x/e.txt", "etc/x/z.conf"}));
        // The same four entries in the same order, with only the directory part gone; a.conf
        // appears once although three directories have it.
        EXPECT_EQ(list(".conf", nullptr, CONF_FILES_BASE_NAMES, dirs),
                  (Strings{"a.conf", "b.conf", "c.conf", "z.conf"}));

        // No directories at all: an empty list, not NULL.
        char **l = nullptr;
        ASSERT_EQ(conf_files_list_strv(&l, ".conf", nullptr, ConfFilesFlags(0), nullptr), 0);
        OwnedStrv owned{l};
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l[0], nullptr);
}

TEST(ConfFilesList, OneDirectoryAndNulstrForms) {
        Tree t;
        t.file("etc/x/b.conf");
        t.file("etc/x/a.conf");
        t.file("usr/lib/x/a.conf");
        t.file("usr/lib/x/c.conf");

        char **l = nullptr;
        // Only the directory given is read, so the a.conf from etc/x, created above, hides nothing
        // here.
        ASSERT_EQ(conf_files_list(&l, ".conf", nullptr, ConfFilesFlags(0), (t / "usr/lib/x").c_str()), 0);
        OwnedStrv one{l};
        EXPECT_EQ(strv_to_vector(l), t.paths({"usr/lib/x/a.conf", "usr/lib/x/c.conf"}));

        // The separators are added as characters, since appending the literal "\0" would add
        // nothing. With the NUL that c_str() supplies, the buffer reads first path, NUL, second
        // path, NUL, NUL, and that empty string at the end closes the list.
        std::string nulstr = t / "etc/x" + '\0' + t / "usr/lib/x" + '\0';
        // The first list belongs to its owner by now. Clearing the pointer makes sure the next
        // owner can't take the same list a second time if the call leaves it unset.
        l = nullptr;
        ASSERT_EQ(conf_files_list_nulstr(&l, ".conf", nullptr, ConfFilesFlags(0), nulstr.c_str()), 0);
        OwnedStrv several{l};
        EXPECT_EQ(strv_to_vector(l), t.paths({"etc/x/a.conf", "etc/x/b.conf", "usr/lib/x/c.conf"}));
}

TEST(ConfFilesList, Masks) {
        Tree t;
        // The two ways to mask a name: a link to /dev/null for b.conf and an empty file for
        // e.conf. Both stand in the first directory, with an ordinary namesake in the last one.
        t.link("etc/x/b.conf", "/dev/null");
        t.file("usr/lib/x/b.conf");
        t.file("etc/x/e.conf", "");
        t.file("usr/lib/x/e.conf");
        // A mask in a later directory hides nothing of an earlier one.
        t.file("etc/x/f.conf");
        t.link("usr/lib/x/f.conf", "/dev/null");
        // A mask in the middle hides the name in every later directory.
        t.file("run/x/g.conf", "");
        t.file("usr/lib/x/g.conf");
        t.file("usr/lib/x/h.conf");
        Strings dirs = t.paths({"etc/x", "run/x", "usr/lib/x"});

        // Without CONF_FILES_SKIP_MASKED a mask is an entry like others and wins by directory:
        // run/x/g.conf is listed, usr/lib/x/g.conf is not. With the flag the mask is dropped too,
        // yet its namesake stays hidden, so g.conf is gone from the result altogether. The same
        // happens to b.conf and e.conf, which leaves f.conf and h.conf.
        struct Case {
                ConfFilesFlags flags;
                Strings expected;
        } cases[] = {
                {ConfFilesFlags(0),
                 t.paths({"etc/x/b.conf", "etc/x/e.conf", "etc/x/f.conf", "run/x/g.conf", "usr/lib/x/h.conf"})},
                {CONF_FILES_SKIP_MASKED, t.paths({"etc/x/f.conf", "usr/lib/x/h.conf"})},
                {CONF_FILES_SKIP_MASKED | CONF_FILES_BASE_NAMES, {"f.conf", "h.conf"}},
        };
        for (const Case &c : cases) {
                // Prints the flags with a failure, which tells the rows of the table apart.
                SCOPED_TRACE(c.flags);
                EXPECT_EQ(list(".conf", nullptr, c.flags, dirs), c.expected);
        }
}

TEST(ConfFilesList, TypeAndExecutableFilters) {
        Tree t;
        t.file("etc/x/plain.conf", "x", 0644);
        t.file("etc/x/exec.conf", "x", 0755);
        // One execute bit, the owner's, is enough to pass as executable; the group and others have
        // none.
        t.file("etc/x/owner-exec.conf", "x", 0100);
        t.dir("etc/x/sub.conf");
        // Links are judged by what they lead to. This one passes as a regular and executable file
        // thanks to exec.conf, and it is listed under its own name.
        t.link("etc/x/link.conf", "exec.conf");
        // There is no target to examine, so this entry shows up only in the row without filters;
        // asking for a type or for an execute bit drops it.
        t.link("etc/x/dangling.conf", "nowhere");
        // The target is a character device, neither a regular file nor a directory, so the type
        // flags leave it out even without CONF_FILES_SKIP_MASKED.
        t.link("etc/x/null.conf", "/dev/null");
        Strings dirs = t.paths({"etc/x"});

        // The first row applies no filter and lists all seven names, the dangling link and the
        // mask included. Two type flags together accept either type, while CONF_FILES_EXECUTABLE
        // narrows the result further.
        struct Case {
                ConfFilesFlags flags;
                Strings expected;
        } cases[] = {
                {ConfFilesFlags(0),
                 {"dangling.conf", "exec.conf", "link.conf", "null.conf", "owner-exec.conf", "plain.conf", "sub.conf"}},
                {CONF_FILES_ACCEPT_REGULAR, {"exec.conf", "link.conf", "owner-exec.conf", "plain.conf"}},
                {CONF_FILES_ACCEPT_DIRECTORY, {"sub.conf"}},
                {CONF_FILES_ACCEPT_REGULAR | CONF_FILES_ACCEPT_DIRECTORY,
                 {"exec.conf", "link.conf", "owner-exec.conf", "plain.conf", "sub.conf"}},
                // Directories carry execute bits too: without a type flag they pass.
                {CONF_FILES_EXECUTABLE, {"exec.conf", "link.conf", "owner-exec.conf", "sub.conf"}},
                {CONF_FILES_EXECUTABLE | CONF_FILES_ACCEPT_REGULAR, {"exec.conf", "link.conf", "owner-exec.conf"}},
                {CONF_FILES_SKIP_MASKED | CONF_FILES_ACCEPT_REGULAR,
                 {"exec.conf", "link.conf", "owner-exec.conf", "plain.conf"}},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.flags);
                // The base names flag is added to each row here, so the table can do without the
                // tree's paths.
                EXPECT_EQ(list(".conf", nullptr, c.flags | CONF_FILES_BASE_NAMES, dirs), c.expected);
        }
}

// A tree to use as a root: the same directories as a system, links meant for inside it.
class RootTree : public Tree {
      public:
        // The root is the subdirectory r, so a path that comes out of it is easy to tell from one
        // inside. The link targets below /usr/share and /opt must not exist on the host: BelowRoot
        // expects them to lead nowhere once no root is given.
        RootTree() {
                file("r/etc/x/a.conf");
                file("r/usr/lib/x/a.conf");
                file("r/usr/lib/x/b.conf");
                // Masked with a link to /dev/null, although the tree has no /dev.
                link("r/etc/x/m.conf", "/dev/null");
                file("r/usr/lib/x/m.conf");
                // Absolute links that only exist inside the tree.
                link("r/etc/y", "/usr/share/vx-conf-files-test/y");
                file("r/usr/share/vx-conf-files-test/y/s.conf");
                // Here the file itself is a link, not its directory. The entry keeps the link's
                // path, r/etc/x/k.conf, while its execute bit is taken from the target in r/opt.
                link("r/etc/x/k.conf", "/opt/vx-conf-files-test/k.conf");
                file("r/opt/vx-conf-files-test/k.conf", "x", 0755);
        }
        std::string root() const { return *this / "r"; }
};

// These paths are read relative to the root, whether it is given as a path or as a descriptor.
// /etc/x stands before /usr/lib/x, so its a.conf and its mask m.conf win.
const Strings kRootDirs = {"/etc/x", "/etc/y", "/usr/lib/x"};

// Lists the same directories with the root given and without it. In the last check r/etc/y and
// r/etc/x/k.conf lead to the host's own /usr/share and /opt, where nothing is found. So s.conf and
// k.conf disappear, and only a.conf and b.conf are left.
TEST(ConfFilesList, BelowRoot) {
        RootTree t;
        ConfFilesFlags flags = CONF_FILES_SKIP_MASKED | CONF_FILES_ACCEPT_REGULAR | CONF_FILES_EXECUTABLE;
        std::string root = t.root();

        // Only k.conf is executable: it is judged by the file inside the tree.
        EXPECT_EQ(list(".conf", root.c_str(), flags, kRootDirs), t.paths({"r/etc/x/k.conf"}));
        // Directory links are resolved inside the root, so s.conf is listed under
        // r/usr/share/vx-conf-files-test/y and not under r/etc/y. The name m.conf is missing
        // because the mask in r/etc/x hides the file in r/usr/lib/x.
        EXPECT_EQ(list(".conf", root.c_str(), CONF_FILES_SKIP_MASKED, kRootDirs),
                  t.paths({"r/etc/x/a.conf", "r/usr/lib/x/b.conf", "r/etc/x/k.conf",
                           "r/usr/share/vx-conf-files-test/y/s.conf"}));
        // Without the root, the same directories (relative to it) are looked for on the host.
        EXPECT_EQ(list(".conf", nullptr, CONF_FILES_SKIP_MASKED, t.paths({"r/etc/x", "r/etc/y", "r/usr/lib/x"})),
                  t.paths({"r/etc/x/a.conf", "r/usr/lib/x/b.conf"}));
}

TEST(ConfFilesList, InsideRootDescriptor) {
        RootTree t;
        // The descriptor stands for the root in the calls below and has to stay open until the
        // last of them; its owner closes it at the end of the test.
        OwnedFd rfd{open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_TRUE(rfd);

        EXPECT_EQ(
                list_at(".conf", rfd.get(), CONF_FILES_SKIP_MASKED, kRootDirs),
                (Strings{"etc/x/a.conf", "usr/lib/x/b.conf", "etc/x/k.conf", "usr/share/vx-conf-files-test/y/s.conf"}));
        EXPECT_EQ(list_at(".conf", rfd.get(),
                          CONF_FILES_SKIP_MASKED | CONF_FILES_ACCEPT_REGULAR | CONF_FILES_EXECUTABLE, kRootDirs),
                  (Strings{"etc/x/k.conf"}));

        // The single directory is given without a leading slash and is still found below the
        // descriptor. Since etc/x isn't read, its mask has no effect and the m.conf of usr/lib/x
        // is listed.
        char **l = nullptr;
        ASSERT_EQ(conf_files_list_at(&l, ".conf", rfd.get(), ConfFilesFlags(0), "usr/lib/x"), 0);
        OwnedStrv one{l};
        EXPECT_EQ(strv_to_vector(l), (Strings{"usr/lib/x/a.conf", "usr/lib/x/b.conf", "usr/lib/x/m.conf"}));

        l = nullptr;
        // The compiler adds one more NUL to the literal, which gives the empty string that ends
        // the list.
        const char nulstr[] = "/etc/x\0/usr/lib/x\0";
        // Masks are not skipped here, so m.conf stands for the link in etc/x, and it is listed
        // once although both directories have the name.
        ASSERT_EQ(conf_files_list_nulstr_at(&l, ".conf", rfd.get(), CONF_FILES_BASE_NAMES, nulstr), 0);
        OwnedStrv several{l};
        EXPECT_EQ(strv_to_vector(l), (Strings{"a.conf", "b.conf", "k.conf", "m.conf"}));

        // AT_FDCWD: no root, paths as given.
        EXPECT_EQ(list_at(".conf", AT_FDCWD, ConfFilesFlags(0), t.paths({"r/usr/lib/x"})),
                  t.paths({"r/usr/lib/x/a.conf", "r/usr/lib/x/b.conf", "r/usr/lib/x/m.conf"}));
}

TEST(ConfFilesList, Dropins) {
        Tree t;
        t.file("etc/foo.service.d/a.conf");
        t.file("etc/foo.service.d/b.txt");
        t.file("usr/lib/foo.service.d/a.conf");
        t.file("usr/lib/foo.service.d/b.conf");
        t.link("usr/lib/foo.service.d/n.conf", "/dev/null");
        t.file("usr/lib/bar.service.d/c.conf");

        char **l = nullptr;
        // These are the parents: the call looks for the given drop-in directory below each. There
        // is no "run" in the tree, which is not an error.
        Dirs dirs(t.paths({"etc", "run", "usr/lib"}));
        // The call takes no suffix, yet b.txt is left out: only .conf files are taken. The file in
        // bar.service.d belongs to another directory name and doesn't appear either. For a.conf
        // the one below etc wins.
        ASSERT_EQ(conf_files_list_dropins(&l, "foo.service.d", nullptr, dirs.get()), 0);
        OwnedStrv owned{l};
        // No flags: the link to /dev/null is listed.
        EXPECT_EQ(strv_to_vector(l), t.paths({"etc/foo.service.d/a.conf", "usr/lib/foo.service.d/b.conf",
                                              "usr/lib/foo.service.d/n.conf"}));

        std::string root = t.path();
        l = nullptr;
        // With a root the directories are given relative to it, while the paths listed have the
        // root in front.
        Dirs rooted(Strings{"/etc", "/usr/lib"});
        ASSERT_EQ(conf_files_list_dropins(&l, "bar.service.d", root.c_str(), rooted.get()), 0);
        OwnedStrv owned2{l};
        EXPECT_EQ(strv_to_vector(l), t.paths({"usr/lib/bar.service.d/c.conf"}));

        // An empty search path (a manager told to ignore unit files) has no drop-ins.
        l = nullptr;
        ASSERT_EQ(conf_files_list_dropins(&l, "foo.service.d", nullptr, nullptr), 0);
        OwnedStrv owned3{l};
        ASSERT_NE(l, nullptr);
        EXPECT_TRUE(strv_isempty(l));
}

// Without a root, the paths listed are those of the directories as resolved: links on the way followed,
// "." and doubled slashes gone, a trailing slash dropped.
TEST(ConfFilesList, DirectoriesAsResolved) {
        // Each directory holds one file with its own letter. Sorted by name, the results come in
        // the order of the directories passed, so each entry shows how its directory was
        // rewritten.
        Tree t;
        t.file("real/foo.d/a.conf");
        t.file("other/b/foo.d/b.conf");
        t.file("plain/foo.d/c.conf");
        t.file("slash/foo.d/d.conf");
        t.file("up/foo.d/e.conf");
        // Needed for "up/sub/../foo.d" below: the path can only be followed through ".." if up/sub
        // exists.
        t.dir("up/sub");
        t.link("etc/foo.d", t / "real/foo.d");
        // A relative target, resolved from the tree's top because the link lies there. It replaces
        // a directory in the middle of the path, whereas etc/foo.d above replaces the last one.
        t.link("lnk", "other/b");

        EXPECT_EQ(list(".conf", nullptr, ConfFilesFlags(0),
                       {t / "etc/foo.d", t / "lnk/foo.d", t / "plain/./foo.d", t / "slash//foo.d/",
                        t / "up/sub/../foo.d"}),
                  t.paths({"real/foo.d/a.conf", "other/b/foo.d/b.conf", "plain/foo.d/c.conf", "slash/foo.d/d.conf",
                           "up/foo.d/e.conf"}));
}

TEST(ConfFilesInsert, Priority) {
        const Strings dirs = {"/etc/x", "/run/x", "/usr/lib/x"};
        // Two things are decided per row: the file name gives the place in the list, and for equal
        // names the position in dirs gives the winner. In the first row both are a.conf, and
        // /etc/x at index 0 beats /usr/lib/x at index 2, so the entry is replaced and the list
        // keeps its length. The test creates none of these files.
        struct Case {
                const char *root;
                Strings list;
                const char *path;
                Strings expected;
        } cases[] = {
                // An earlier directory replaces the entry; a later or the same one changes nothing.
                {nullptr, {"/usr/lib/x/a.conf"}, "/etc/x/a.conf", {"/etc/x/a.conf"}},
                {nullptr, {"/etc/x/a.conf"}, "/usr/lib/x/a.conf", {"/etc/x/a.conf"}},
                {nullptr, {"/run/x/a.conf"}, "/run/x/a.conf", {"/run/x/a.conf"}},
                // Slotted in by file name, whatever the directory.
                {nullptr,
                 {"/usr/lib/x/a.conf", "/etc/x/c.conf"},
                 "/usr/lib/x/b.conf",
                 {"/usr/lib/x/a.conf", "/usr/lib/x/b.conf", "/etc/x/c.conf"}},
                {nullptr, {"/etc/x/b.conf"}, "/usr/lib/x/a.conf", {"/usr/lib/x/a.conf", "/etc/x/b.conf"}},
                {nullptr, {"/etc/x/a.conf"}, "/usr/lib/x/z.conf", {"/etc/x/a.conf", "/usr/lib/x/z.conf"}},
                {nullptr, {}, "/etc/x/a.conf", {"/etc/x/a.conf"}},
                // Neither in a listed directory: nothing decides, the new one goes after.
                {nullptr,
                 {"/opt/a.conf", "/etc/x/b.conf"},
                 "/srv/a.conf",
                 {"/opt/a.conf", "/srv/a.conf", "/etc/x/b.conf"}},
                // Below a root: entries carry it, the new path does not.
                {"/r", {"/r/usr/lib/x/a.conf"}, "/etc/x/a.conf", {"/r/etc/x/a.conf"}},
                {"/r", {"/r/etc/x/a.conf"}, "/usr/lib/x/a.conf", {"/r/etc/x/a.conf"}},
                {"/r", {"/r/etc/x/a.conf"}, "/usr/lib/x/b.conf", {"/r/etc/x/a.conf", "/r/usr/lib/x/b.conf"}},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.path) + " into " + std::to_string(c.list.size()) + " entries");
                // Stays NULL for the row with an empty list, so inserting into a NULL list is
                // covered as well.
                char **l = nullptr;
                for (const std::string &s : c.list)
                        ASSERT_EQ(strv_extend(&l, s.c_str()), 0);
                // The list is passed by address because inserting may give it a new array. That is
                // why the owner is set up only after this call and not right after the list is
                // built.
                EXPECT_EQ(conf_files_insert(&l, c.root, Dirs(dirs).get(), c.path), 0);
                OwnedStrv owned{l};
                EXPECT_EQ(strv_to_vector(l), c.expected);
        }
}

// The tree has no etc/x/a.conf: the replacement is listed although no such file exists yet. It
// takes the place of usr/lib/x/a.conf, since /etc/x comes first in dirs.
TEST(ConfFilesListWithReplacement, SlotsTheReplacementIn) {
        Tree t;
        t.file("usr/lib/x/a.conf");
        t.file("usr/lib/x/b.conf");
        t.file("etc/x/c.conf");
        std::string root = t.path();
        Dirs dirs(Strings{"/etc/x", "/usr/lib/x"});

        char **l = nullptr, *replace = nullptr;
        // Two results come back, each with an owner of its own: the list and the replacement's
        // path. Both have the root in front, although the replacement was passed without it.
        ASSERT_EQ(conf_files_list_with_replacement(root.c_str(), dirs.get(), "/etc/x/a.conf", &l, &replace), 0);
        OwnedStrv owned{l};
        OwnedStr owned_replace{replace};
        EXPECT_EQ(strv_to_vector(l), t.paths({"etc/x/a.conf", "usr/lib/x/b.conf", "etc/x/c.conf"}));
        EXPECT_EQ(replace, t / "etc/x/a.conf");

        l = nullptr;
        // A value that is not NULL beforehand shows that the call itself writes NULL when there is
        // no replacement. It lies on the stack and must not be given to an owner.
        char stale[] = "stale";
        replace = stale;
        ASSERT_EQ(conf_files_list_with_replacement(root.c_str(), dirs.get(), nullptr, &l, &replace), 0);
        OwnedStrv owned2{l};
        EXPECT_EQ(replace, nullptr);
        EXPECT_EQ(strv_to_vector(l), t.paths({"usr/lib/x/a.conf", "usr/lib/x/b.conf", "etc/x/c.conf"}));

        // The replacement path may be left out without a replacement.
        l = nullptr;
        ASSERT_EQ(conf_files_list_with_replacement(root.c_str(), dirs.get(), nullptr, &l, nullptr), 0);
        OwnedStrv owned3{l};
        EXPECT_EQ(strv_to_vector(l).size(), 3u);
}

// What the line callback saw, and what it is to answer.
struct Reader {
        std::vector<std::tuple<std::string, unsigned, std::string, bool>> seen; // file, line, text, flag given
        std::vector<std::pair<std::string, int>> fail;                          // text → error
        std::string flag_invalid;                                               // text to flag invalid

        // The line is recorded before anything can fail, which lets tests count the lines that
        // reached the callback. The check for a flagged line comes next and needs a flag to set;
        // without one the text falls through to the fail list, where it can have an error of its
        // own, as "flagged" has with -ENOEXEC.
        static int parse_line(const char *fname, unsigned line, const char *buffer, bool *invalid, void *userdata) {
                auto *self = static_cast<Reader *>(userdata);
                self->seen.emplace_back(fname, line, buffer, invalid != nullptr);
                if (invalid && self->flag_invalid == buffer) {
                        *invalid = true;
                        return -EINVAL;
                }
                // The first pair with this text decides; a line that matches none succeeds.
                for (auto &[text, error] : self->fail)
                        if (text == buffer)
                                return error;
                return 0;
        }
};

TEST(ConfFileRead, LinesAlongSearchDirectories) {
        Tree t;
        t.file("usr/lib/x/app.conf", "# comment\n\n  first line  \n\tsecond\r\n#x\nthird");
        std::string root = t.path();
        Dirs dirs(Strings{"/etc/x", "/usr/lib/x"});

        Reader reader;
        bool invalid = false;
        // The tree has no etc/x, so the file comes from the second directory. A file that was read
        // gives 1, unlike the 0 for a missing one that is ignored.
        EXPECT_EQ(conf_file_read(root.c_str(), dirs.get(), "app.conf", Reader::parse_line, &reader, false, &invalid),
                  1);
        EXPECT_FALSE(invalid);
        std::string p = t / "usr/lib/x/app.conf";
        using Seen = decltype(reader.seen);
        EXPECT_EQ(reader.seen, (Seen{{p, 3, "first line", true}, {p, 4, "second", true}, {p, 6, "third", true}}));

        // A name with a slash is taken as it is, not looked for.
        Reader direct;
        // No flag is passed for invalid lines, so the callback gets a null pointer too, which the
        // last check of this test confirms.
        EXPECT_EQ(conf_file_read(nullptr, nullptr, p.c_str(), Reader::parse_line, &direct, false, nullptr), 1);
        EXPECT_EQ(direct.seen.size(), 3u);
        EXPECT_FALSE(std::get<3>(direct.seen[0]));
}

TEST(ConfFileRead, FailingLines) {
        Tree t;
        // Six lines, none blank or a comment, so the callback must see six in each case; the rows
        // of the table refer to them by text.
        std::string p = t.file("f.conf", "a\nbad1\nb\nbad2\nflagged\nc\n");

        // The fields are the callback's errors, the text it flags, whether a flag is passed, the
        // expected result and the expected flag. In the fourth row bad2 and the flagged line both
        // fail: the result is bad2's -ERANGE and the flag is set as well. In the fifth row the
        // text to flag has no effect, as there is no flag to set, so the file reads without error.
        struct Case {
                std::vector<std::pair<std::string, int>> fail;
                std::string flag;
                bool want_flag;
                int ret;
                bool flagged;
        } cases[] = {
                {{}, "", true, 1, false},
                // The first failure wins, and every line is still seen.
                {{{"bad1", -EBADMSG}, {"bad2", -EINVAL}}, "", true, -EBADMSG, false},
                // A line flagged invalid marks the file and its failure doesn't count.
                {{}, "flagged", true, 1, true},
                {{{"bad2", -ERANGE}}, "flagged", true, -ERANGE, true},
                // Without a flag to set, the callback gets none: its failure counts.
                {{}, "flagged", false, 1, false},
                {{{"flagged", -ENOEXEC}}, "flagged", false, -ENOEXEC, false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.ret);
                Reader reader;
                reader.fail = c.fail;
                reader.flag_invalid = c.flag;
                bool invalid = false;
                EXPECT_EQ(conf_file_read(nullptr, nullptr, p.c_str(), Reader::parse_line, &reader, false,
                                         c.want_flag ? &invalid : nullptr),
                          c.ret);
                EXPECT_EQ(invalid, c.flagged);
                // A failing line doesn't stop the reading; its error is only returned at the end.
                EXPECT_EQ(reader.seen.size(), 6u);
        }

        // The flag is only ever set, never cleared.
        Reader reader;
        // It starts out true and stays so after a file without a bad line, which lets a caller
        // share one flag between several files.
        bool invalid = true;
        EXPECT_EQ(conf_file_read(nullptr, nullptr, p.c_str(), Reader::parse_line, &reader, false, &invalid), 1);
        EXPECT_TRUE(invalid);
}

TEST(ConfFileRead, MissingAndOverlongFiles) {
        Tree t;
        std::string root = t.path();
        Dirs dirs(Strings{"/etc/x"});
        // Shared by all calls of this test. The count of one line at the end also proves that none
        // of the calls before the last reached the callback.
        Reader reader;
        // The flag before the last argument allows the file to be missing: the same name gives 0
        // with it and -ENOENT without.
        EXPECT_EQ(conf_file_read(root.c_str(), dirs.get(), "none.conf", Reader::parse_line, &reader, true, nullptr), 0);
        EXPECT_EQ(conf_file_read(root.c_str(), dirs.get(), "none.conf", Reader::parse_line, &reader, false, nullptr),
                  -ENOENT);
        EXPECT_EQ(
                conf_file_read(nullptr, nullptr, (t / "none.conf").c_str(), Reader::parse_line, &reader, true, nullptr),
                0);
        // Something other than a missing file fails even when missing files are allowed.
        t.dir("etc/x/dir.conf");
        EXPECT_EQ(conf_file_read(root.c_str(), dirs.get(), "dir.conf", Reader::parse_line, &reader, true, nullptr),
                  -EISDIR);

        // A line above the limit ends the reading at once, unlike an error from the callback:
        // "never" isn't seen. The lines before it have been delivered already, so a caller can be
        // left with part of a file.
        std::string p = t.file("long.conf", "ok\n" + std::string(LONG_LINE_MAX + 1, 'x') + "\nnever\n");
        EXPECT_EQ(conf_file_read(nullptr, nullptr, p.c_str(), Reader::parse_line, &reader, false, nullptr), -ENOBUFS);
        // Has to stop the test on failure, since the next line reads the first element.
        ASSERT_EQ(reader.seen.size(), 1u);
        EXPECT_EQ(std::get<2>(reader.seen[0]), "ok");
}

TEST(ConfFileRead, StandardInput) {
        Tree t;
        std::string p = t.file("stdin.conf", "one\n# c\ntwo\n");
        // Runs in a child process because standard input is replaced, which would otherwise carry
        // over to the tests that follow.
        vxtest::run_in_child([&] {
                OwnedFd fd{open(p.c_str(), O_RDONLY | O_CLOEXEC)};
                ASSERT_TRUE(fd);
                ASSERT_EQ(dup2(fd.get(), STDIN_FILENO), STDIN_FILENO);
                Reader reader;
                EXPECT_EQ(conf_file_read(nullptr, nullptr, "-", Reader::parse_line, &reader, false, nullptr), 1);
                using Seen = decltype(reader.seen);
                EXPECT_EQ(reader.seen, (Seen{{"<stdin>", 1, "one", false}, {"<stdin>", 3, "two", false}}));
        });
}

using Messages = std::vector<std::pair<std::string, std::string>>; // priority, text

TEST(ConfFilesList, DebugMessages) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                Tree t;
                // None of the files here is executable. In the first pass a/over.conf is therefore
                // rejected and doesn't hide b/over.conf, so both are reported; a/mask.conf does
                // hide its namesake, although it isn't listed itself.
                t.file("a/over.conf");
                t.file("b/over.conf");
                t.link("a/mask.conf", "/dev/null");
                t.file("b/mask.conf");
                t.file("a/plain.conf", "x", 0644);
                t.dir("a/sub.conf");
                t.link("a/dangling.conf", "nowhere");
                t.file("notadir");
                std::string a = t / "a", b = t / "b";
                Strings dirs = {a, b, t / "notadir", t / "missing"};

                // Only the messages matter here, but list() still checks for success: neither the
                // plain file among the directories nor the missing one may fail the call.
                list(".conf", nullptr, CONF_FILES_SKIP_MASKED | CONF_FILES_ACCEPT_REGULAR | CONF_FILES_EXECUTABLE,
                     dirs);
                Messages m = vxtest::drain_messages(journal);
                // A directory's entries are read in no fixed order, so the messages are sorted and
                // the expected ones are written in sorted order.
                std::sort(m.begin(), m.end());
                // A missing directory is skipped without a word.
                EXPECT_EQ(m, (Messages{
                                     {"7", "Failed to chase and open directory '" + t / "notadir" +
                                                   "', ignoring: Not a directory"},
                                     {"7",
                                      "Failed to stat '" + a + "/dangling.conf', ignoring: No such file or directory"},
                                     {"7", "File '" + a + "/mask.conf' is a mask."},
                                     {"7", "File '" + b + "/mask.conf' is masked by previous entry."},
                                     {"7", "Ignoring '" + a + "/over.conf', as it is not marked executable."},
                                     {"7", "Ignoring '" + a + "/plain.conf', as it is not marked executable."},
                                     {"7", "Ignoring '" + a + "/sub.conf', as it does not have the right type."},
                                     {"7", "Ignoring '" + b + "/over.conf', as it is not marked executable."},
                             }));

                // An entry that made it into the list hides its namesakes.
                list(".conf", nullptr, ConfFilesFlags(0), {a, b});
                m = vxtest::drain_messages(journal);
                std::sort(m.begin(), m.end());
                // Without flags a/mask.conf is an ordinary entry, so b/mask.conf is reported as
                // overridden and not as masked. The first pass has been drained before, so only
                // these two messages are left.
                EXPECT_EQ(m, (Messages{{"7", "Skipping overridden file '" + b + "/mask.conf'."},
                                       {"7", "Skipping overridden file '" + b + "/over.conf'."}}));
        });
}

TEST(ConfFileRead, Messages) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                Tree t;
                std::string p = t.file("ok.conf", "a\n");
                std::string root = t.path();
                Dirs dirs(Strings{"/etc"});
                // One reader serves all three calls, as only the messages are checked. They are
                // drained after each call, so that each comparison sees those of its own call.
                Reader reader;

                EXPECT_EQ(conf_file_read(nullptr, nullptr, p.c_str(), Reader::parse_line, &reader, false, nullptr), 1);
                EXPECT_EQ(
                        vxtest::drain_messages(journal),
                        (Messages{{"7", "Reading config file \"" + p + "\"" + special_glyph(SPECIAL_GLYPH_ELLIPSIS)}}));

                EXPECT_EQ(conf_file_read(root.c_str(), dirs.get(), "gone.conf", Reader::parse_line, &reader, true,
                                         nullptr),
                          0);
                EXPECT_EQ(vxtest::drain_messages(journal),
                          (Messages{{"7", "Failed to open \"gone.conf\", ignoring: No such file or directory"}}));

                // The same missing file as before, now not allowed to be missing: the message
                // comes with priority 3 instead of 7 and without "ignoring".
                EXPECT_EQ(conf_file_read(root.c_str(), dirs.get(), "gone.conf", Reader::parse_line, &reader, false,
                                         nullptr),
                          -ENOENT);
                EXPECT_EQ(vxtest::drain_messages(journal),
                          (Messages{{"3", "Failed to read 'gone.conf': No such file or directory"}}));
        });
}

// Each statement breaks one precondition and keeps the others, so the text of the assertion shows
// which one stopped it. The calls run in a child process, so l and s stay NULL here and there is
// nothing to release.
TEST(ConfFilesDeathTest, Assertions) {
        const char *dirs[] = {"/etc", nullptr};
        char **l = nullptr;
        char *s = nullptr;
        EXPECT_DEATH(conf_files_list_strv(nullptr, ".conf", nullptr, ConfFilesFlags(0), dirs), assertion_failed("ret"));
        EXPECT_DEATH(conf_files_list_at(&l, ".conf", -1, ConfFilesFlags(0), "/etc"),
                     assertion_failed("rfd >= 0 || rfd == AT_FDCWD"));
        EXPECT_DEATH(conf_files_list_dropins(&l, nullptr, nullptr, dirs), assertion_failed("dropin_dirname"));
        EXPECT_DEATH(conf_files_list_with_replacement(nullptr, nullptr, nullptr, &l, &s),
                     assertion_failed("config_dirs"));
        EXPECT_DEATH(conf_files_list_with_replacement(nullptr, dirs, nullptr, nullptr, &s),
                     assertion_failed("ret_files"));
        // The pointer for the replacement's path may be NULL only if there is no replacement;
        // SlotsTheReplacementIn covers the allowed half.
        EXPECT_DEATH(conf_files_list_with_replacement(nullptr, dirs, "/etc/a.conf", &l, nullptr),
                     assertion_failed("ret_replace_file || !replacement"));
        // The null user data is never used, although parse_line would need it: the call dies on
        // the missing file name first.
        EXPECT_DEATH(conf_file_read(nullptr, dirs, nullptr, Reader::parse_line, nullptr, false, nullptr),
                     assertion_failed("fn"));
}

} // namespace

// Enablement links: one link with its change records, the links of an install context, and removing
// what leads to marked units.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install-info.h"
#include "install-link.h"
#include "install-root.h"
#include "set.h"

namespace {

using vxtest::Change;
using vxtest::ChangeList;
using vxtest::InstallRoot;
using vxtest::kEtc;
using vxtest::kUsr;
using Strings = std::vector<std::string>;

const std::string etc = kEtc, usr = kUsr;

// A context of the system scope.
struct Context {
        InstallContext ctx{RUNTIME_SCOPE_SYSTEM};
        InstallContextGuard ctx_guard{&ctx};
};

struct RemovalSet {
        Set *s = nullptr;
        ~RemovalSet() { set_free(s); }
};

TEST(CreateSymlink, Matrix) {
        const std::string link = etc + "/x.target.wants/a.service";
        const std::string target = usr + "/a.service";
        const struct {
                const char *what;
                std::string existing; // "" absent; "<file>" a regular file; else the link text
                bool force;
                int r;
                std::vector<Change> changes;
                std::string after; // the link text afterwards ("" for none)
        } cases[] = {
                {"absent", "", false, 1, {{INSTALL_CHANGE_SYMLINK, link, target}}, target},
                {"same", target, false, 1, {}, target},
                {"same inode",
                 "../../../../usr/lib/vexmora/system/a.service",
                 false,
                 1,
                 {},
                 "../../../../usr/lib/vexmora/system/a.service"},
                {"same name in the search path",
                 "/usr/local/lib/vexmora/system/a.service",
                 false,
                 1,
                 {},
                 "/usr/local/lib/vexmora/system/a.service"},
                {"different",
                 "/opt/other.service",
                 false,
                 -EEXIST,
                 {{-EEXIST, link, "/opt/other.service"}},
                 "/opt/other.service"},
                {"different, forced",
                 "/opt/other.service",
                 true,
                 1,
                 {{INSTALL_CHANGE_UNLINK, link, ""}, {INSTALL_CHANGE_SYMLINK, link, target}},
                 target},
                // A link to nothing is no link to the unit.
                {"dangling",
                 "/opt/gone.service",
                 false,
                 -EEXIST,
                 {{-EEXIST, link, "/opt/gone.service"}},
                 "/opt/gone.service"},
                {"dangling, forced",
                 "/opt/gone.service",
                 true,
                 1,
                 {{INSTALL_CHANGE_UNLINK, link, ""}, {INSTALL_CHANGE_SYMLINK, link, target}},
                 target},
                // When the comparison fails, that is the answer, not a link counted as present.
                {"comparison fails", "/opt/loop.service", false, -ELOOP, {{-ELOOP, link, ""}}, "/opt/loop.service"},
                {"not a link", "<file>", true, -EEXIST, {{-EEXIST, link, ""}}, ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                InstallRoot root;
                root.write(target);
                root.write("/opt/other.service");
                root.link("/opt/loop.service", "loop.service");
                if (c.existing == "<file>")
                        root.write(link);
                else if (!c.existing.empty())
                        root.link(link, c.existing);

                ChangeList l;
                EXPECT_EQ(create_symlink(&root.lp(), root.at(target).c_str(), root.at(link).c_str(), c.force,
                                         &l.changes, &l.n_changes),
                          c.r);
                EXPECT_EQ(root.changes(l), c.changes);
                Strings want;
                if (!c.after.empty())
                        want.push_back(link + " -> " + c.after);
                EXPECT_EQ(root.links(etc), want);
        }

        // A target outside the root (a mask) is stored as it is; no list is needed.
        InstallRoot root;
        EXPECT_EQ(create_symlink(&root.lp(), "/dev/null", root.at(etc + "/m.service").c_str(), false, nullptr, nullptr),
                  1);
        EXPECT_EQ(root.links(etc), Strings{etc + "/m.service -> /dev/null"});
}

// Discovers each name with the load flags into one context and applies it to the persistent
// configuration directory.
int enable(const InstallRoot &root, const std::vector<const char *> &names, UnitFileFlags flags, ChangeList &l) {
        Context c;
        for (const char *n : names) {
                InstallInfo *i = nullptr;
                int r = install_info_discover_and_check(&c.ctx, &root.lp(), n,
                                                        INSTALL_SEARCH_LOAD | INSTALL_SEARCH_FOLLOW_CONFIG_LINKS, &i,
                                                        &l.changes, &l.n_changes);
                if (r < 0)
                        return r;
        }
        return install_context_apply(&c.ctx, &root.lp(), flags, root.lp().persistent_config, INSTALL_SEARCH_LOAD,
                                     &l.changes, &l.n_changes);
}

TEST(InstallContextApply, Links) {
        auto make = [](const InstallRoot &root) {
                root.write(usr + "/a.service", "[Install]\nWantedBy=multi-user.target\nAlias=b.service\n");
                root.write(usr + "/multi-user.target");
                root.write(usr + "/c.service", "[Install]\nWantedBy=missing.target\nRequiredBy=multi-user.target\n"
                                               "UpheldBy=multi-user.target\n");
                root.write(usr + "/static.service", "[Unit]\n");
                root.write("/opt/ext.service", "[Install]\nWantedBy=multi-user.target\n");
                root.write("/opt/ext-static.service", "[Unit]\n");
                root.write(usr + "/tmpl@.service", "[Install]\nWantedBy=multi-user.target\n");
                root.write(usr + "/def@.service", "[Install]\nWantedBy=multi-user.target\nDefaultInstance=one\n"
                                                  "Alias=defalias@.service\n");
                root.write(usr + "/masked-also.service", "[Install]\nAlso=masked.service missing.service\n");
                root.link(etc + "/masked.service", "/dev/null");
                root.write(usr + "/bad-spec.service", "[Install]\nWantedBy=%Z.target multi-user.target\n");
        };

        const std::string wants = etc + "/multi-user.target.wants/";
        const struct {
                std::vector<const char *> names;
                UnitFileFlags flags;
                int r;
                std::vector<Change> changes;
                Strings links;
        } cases[] = {
                {{"a.service"},
                 {},
                 1,
                 {{INSTALL_CHANGE_SYMLINK, etc + "/b.service", usr + "/a.service"},
                  {INSTALL_CHANGE_SYMLINK, wants + "a.service", usr + "/a.service"}},
                 {etc + "/b.service -> " + usr + "/a.service", wants + "a.service -> " + usr + "/a.service"}},
                // A target that does not exist still gets its link, and the list says so.
                {{"c.service"},
                 {},
                 1,
                 {{INSTALL_CHANGE_SYMLINK, etc + "/missing.target.wants/c.service", usr + "/c.service"},
                  {INSTALL_CHANGE_DESTINATION_NOT_PRESENT, "missing.target", usr + "/c.service"},
                  {INSTALL_CHANGE_SYMLINK, etc + "/multi-user.target.requires/c.service", usr + "/c.service"},
                  {INSTALL_CHANGE_SYMLINK, etc + "/multi-user.target.upholds/c.service", usr + "/c.service"}},
                 {etc + "/missing.target.wants/c.service -> " + usr + "/c.service",
                  etc + "/multi-user.target.requires/c.service -> " + usr + "/c.service",
                  etc + "/multi-user.target.upholds/c.service -> " + usr + "/c.service"}},
                {{"static.service"}, {}, 0, {}, {}},
                // A unit outside the search path gets its own link first; the rules point at the file.
                {{"/opt/ext.service"},
                 {},
                 1,
                 {{INSTALL_CHANGE_SYMLINK, etc + "/ext.service", "/opt/ext.service"},
                  {INSTALL_CHANGE_SYMLINK, wants + "ext.service", "/opt/ext.service"}},
                 {etc + "/ext.service -> /opt/ext.service", wants + "ext.service -> /opt/ext.service"}},
                {{"/opt/ext-static.service"},
                 {},
                 0,
                 {{INSTALL_CHANGE_SYMLINK, etc + "/ext-static.service", "/opt/ext-static.service"}},
                 {etc + "/ext-static.service -> /opt/ext-static.service"}},
                // A template without a default instance can only be wanted by templates and instances.
                {{"tmpl@.service"}, {}, -EIDRM, {{-EIDRM, "multi-user.target", "tmpl@.service"}}, {}},
                {{"tmpl@.service"}, UNIT_FILE_IGNORE_AUXILIARY_FAILURE, 0, {}, {}},
                {{"tmpl@x.service"},
                 {},
                 1,
                 {{INSTALL_CHANGE_SYMLINK, wants + "tmpl@x.service", usr + "/tmpl@.service"}},
                 {wants + "tmpl@x.service -> " + usr + "/tmpl@.service"}},
                {{"def@.service"},
                 {},
                 1,
                 {{INSTALL_CHANGE_SYMLINK, etc + "/defalias@.service", usr + "/def@.service"},
                  {INSTALL_CHANGE_SYMLINK, wants + "def@one.service", usr + "/def@.service"}},
                 {etc + "/defalias@.service -> " + usr + "/def@.service",
                  wants + "def@one.service -> " + usr + "/def@.service"}},
                // A masked unit named by Also= counts; a missing one is reported and skipped.
                {{"masked-also.service"},
                 {},
                 1,
                 {{INSTALL_CHANGE_IS_MASKED, etc + "/masked.service", ""},
                  {INSTALL_CHANGE_AUXILIARY_FAILED, "missing.service", ""}},
                 {etc + "/masked.service -> /dev/null"}},
                // A bad specifier is recorded and the other values are still linked.
                {{"bad-spec.service"},
                 {},
                 -EBADSLT,
                 {{-EBADSLT, "%Z.target", ""},
                  {INSTALL_CHANGE_SYMLINK, wants + "bad-spec.service", usr + "/bad-spec.service"}},
                 {wants + "bad-spec.service -> " + usr + "/bad-spec.service"}},
                // Nothing is linked when an argument cannot be used.
                {{"a.service", "nothere.service"}, {}, -ENOENT, {{-ENOENT, "nothere.service", ""}}, {}},
                {{"masked.service"}, {}, -ERFKILL, {{-ERFKILL, etc + "/masked.service", ""}}, {}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.names.back());
                // Each case starts from the unit files alone.
                InstallRoot fresh;
                make(fresh);

                ChangeList l;
                EXPECT_EQ(enable(fresh, c.names, c.flags, l), c.r);
                EXPECT_EQ(fresh.changes(l), c.changes);
                Strings want = c.links;
                if (std::find(want.begin(), want.end(), etc + "/masked.service -> /dev/null") == want.end())
                        want.push_back(etc + "/masked.service -> /dev/null");
                std::sort(want.begin(), want.end());
                EXPECT_EQ(fresh.links(etc), want);
        }
}

TEST(InstallContextApply, ExistingLinks) {
        InstallRoot root;
        root.write(usr + "/a.service", "[Install]\nAlias=b.service\nWantedBy=m.target\n");
        root.write("/opt/other.service");

        // Present links are found and count; nothing is recorded for them.
        ChangeList l;
        ASSERT_EQ(enable(root, {"a.service"}, {}, l), 1);
        l.clear();
        EXPECT_EQ(enable(root, {"a.service"}, {}, l), 1);
        EXPECT_EQ(root.changes(l), (std::vector<Change>{
                                           {INSTALL_CHANGE_DESTINATION_NOT_PRESENT, "m.target", usr + "/a.service"},
                                   }));

        // An alias in the way is an error without force, and replaced with it; dependency links are
        // always replaced.
        unlink(root.at(etc + "/b.service").c_str());
        root.link(etc + "/b.service", "/opt/other.service");
        unlink(root.at(etc + "/m.target.wants/a.service").c_str());
        root.link(etc + "/m.target.wants/a.service", "/opt/other.service");
        l.clear();
        EXPECT_EQ(enable(root, {"a.service"}, {}, l), -EEXIST);
        EXPECT_EQ(root.changes(l),
                  (std::vector<Change>{
                          {-EEXIST, etc + "/b.service", "/opt/other.service"},
                          {INSTALL_CHANGE_UNLINK, etc + "/m.target.wants/a.service", ""},
                          {INSTALL_CHANGE_SYMLINK, etc + "/m.target.wants/a.service", usr + "/a.service"},
                          {INSTALL_CHANGE_DESTINATION_NOT_PRESENT, "m.target", usr + "/a.service"},
                  }));
        l.clear();
        EXPECT_EQ(enable(root, {"a.service"}, UNIT_FILE_FORCE, l), 1);
        EXPECT_EQ(root.changes(l), (std::vector<Change>{
                                           {INSTALL_CHANGE_UNLINK, etc + "/b.service", ""},
                                           {INSTALL_CHANGE_SYMLINK, etc + "/b.service", usr + "/a.service"},
                                           {INSTALL_CHANGE_DESTINATION_NOT_PRESENT, "m.target", usr + "/a.service"},
                                   }));

        // A dangling alias is replaced without force.
        unlink(root.at(etc + "/b.service").c_str());
        root.link(etc + "/b.service", "/opt/gone.service");
        l.clear();
        EXPECT_EQ(enable(root, {"a.service"}, {}, l), 1);
        EXPECT_EQ(root.changes(l), (std::vector<Change>{
                                           {INSTALL_CHANGE_UNLINK, etc + "/b.service", ""},
                                           {INSTALL_CHANGE_SYMLINK, etc + "/b.service", usr + "/a.service"},
                                           {INSTALL_CHANGE_DESTINATION_NOT_PRESENT, "m.target", usr + "/a.service"},
                                   }));
}

// Marks names through an install context and removes what leads to them.
int disable(const InstallRoot &root, const std::vector<const char *> &names, bool dry_run, ChangeList &l) {
        Context c;
        for (const char *n : names)
                if (int r = install_info_add(&c.ctx, n, nullptr, root.root(), false, nullptr); r < 0)
                        return r;
        RemovalSet s;
        if (int r = install_context_mark_for_removal(&c.ctx, &root.lp(), &s.s, root.lp().persistent_config, &l.changes,
                                                     &l.n_changes);
            r < 0)
                return r;
        return remove_marked_symlinks(s.s, root.lp().persistent_config, &root.lp(), dry_run, &l.changes, &l.n_changes);
}

TEST(RemoveMarkedSymlinks, NestedLinksAndEmptiedParents) {
        auto make = [](const InstallRoot &root) {
                root.write(usr + "/a.service", "[Install]\nWantedBy=m.target\n");
                root.write(usr + "/t@.service", "[Install]\nWantedBy=m.target\n");
                root.write(usr + "/keep.service");
                root.link(etc + "/m.target.wants/a.service", usr + "/a.service");
                root.link(etc + "/deep/x.target.requires/a.service", "/nowhere/a.service"); // named after it
                root.link(etc + "/alias.service", usr + "/a.service");                      // leads to it
                root.link(etc + "/alias2.service", etc + "/alias.service");                 // leads to a removed link
                root.link(etc + "/m.target.wants/t@one.service", usr + "/t@.service");
                root.link(etc + "/other.target.upholds/t@two.service", usr + "/t@.service");
                root.link(etc + "/m.target.wants/keep.service", usr + "/keep.service");
                root.write(etc + "/deep/x.target.requires/.hidden.service");
        };
        const std::vector<Change> removed = {
                {INSTALL_CHANGE_UNLINK, etc + "/alias.service", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/alias2.service", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/deep/x.target.requires/a.service", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/m.target.wants/a.service", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/m.target.wants/t@one.service", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/other.target.upholds/t@two.service", ""},
        };
        auto sorted = [](std::vector<Change> v) {
                std::sort(v.begin(), v.end());
                return v;
        };

        InstallRoot dry;
        make(dry);
        Strings before = dry.links(etc);
        ChangeList l;
        EXPECT_EQ(disable(dry, {"a.service", "t@.service"}, true, l), 0);
        EXPECT_EQ(dry.links(etc), before);
        // One scan: alias2.service leads through alias.service to the unit and is found by that.
        EXPECT_EQ(sorted(dry.changes(l)), removed);

        InstallRoot root;
        make(root);
        l.clear();
        EXPECT_EQ(disable(root, {"a.service", "t@.service"}, false, l), 0);
        EXPECT_EQ(sorted(root.changes(l)), removed);
        EXPECT_EQ(root.links(etc), Strings{etc + "/m.target.wants/keep.service -> " + usr + "/keep.service"});
        // Emptied directories go, up to the configuration directory; one still holding a file stays.
        EXPECT_FALSE(root.exists(etc + "/other.target.upholds"));
        EXPECT_TRUE(root.exists(etc + "/deep/x.target.requires/.hidden.service"));
        EXPECT_TRUE(root.exists(etc));
        EXPECT_TRUE(root.exists(usr + "/a.service"));

        // Removing everything keeps the configuration directory itself.
        l.clear();
        EXPECT_EQ(disable(root, {"keep.service"}, false, l), 0);
        EXPECT_FALSE(root.exists(etc + "/m.target.wants"));
        EXPECT_TRUE(root.exists(etc));
}

TEST(RemoveMarkedSymlinks, LinksThatLeadToMarkedPaths) {
        InstallRoot root;
        root.write("/opt/u.service");
        root.link(etc + "/u.service", "/opt/u.service");
        // Named after nothing marked; it leads to the marked file, or to the link above once that is gone.
        root.link(etc + "/z.target.wants/w.service", etc + "/u.service");

        RemovalSet s;
        ASSERT_EQ(mark_symlink_for_removal(&s.s, "/opt/u.service"), 1);
        EXPECT_EQ(mark_symlink_for_removal(&s.s, "/opt//u.service/"), 0);
        ChangeList l;
        EXPECT_EQ(remove_marked_symlinks(s.s, root.lp().persistent_config, &root.lp(), false, &l.changes, &l.n_changes),
                  0);
        EXPECT_EQ(root.links(etc), Strings{});
        EXPECT_EQ(root.changes(l).size(), 2u);

        // Nothing marked, or no directory: nothing to do.
        EXPECT_EQ(remove_marked_symlinks(nullptr, root.lp().persistent_config, &root.lp(), false, nullptr, nullptr), 0);
        EXPECT_EQ(remove_marked_symlinks(s.s, root.at("/nonexistent").c_str(), &root.lp(), false, nullptr, nullptr), 0);
}

TEST(InstallContextMarkForRemoval, Outcomes) {
        InstallRoot root;
        root.write(usr + "/a.service");
        root.link(usr + "/dangling.service", "gone.service");
        root.link(etc + "/masked.service", "/dev/null");
        root.write(usr + "/with-also.service", "[Install]\nAlso=aux-missing.service\n");

        Context c;
        for (const char *n :
             {"a.service", "dangling.service", "missing.service", "masked.service", "with-also.service"})
                ASSERT_GE(install_info_add(&c.ctx, n, nullptr, root.root(), false, nullptr), 0);
        RemovalSet s;
        ChangeList l;
        EXPECT_EQ(install_context_mark_for_removal(&c.ctx, &root.lp(), &s.s, root.lp().persistent_config, &l.changes,
                                                   &l.n_changes),
                  0);
        // The alias target's record is handled after the names given, as a name of its own.
        EXPECT_EQ(root.changes(l), (std::vector<Change>{
                                           {INSTALL_CHANGE_IS_DANGLING, usr + "/dangling.service", ""},
                                           {-ENOENT, "missing.service", ""},
                                           {INSTALL_CHANGE_IS_MASKED, etc + "/masked.service", ""},
                                           {-ENOENT, "gone.service", ""},
                                   }));
        Strings marked;
        for (const char *m : set_items<const char *>(s.s))
                marked.emplace_back(m);
        std::sort(marked.begin(), marked.end());
        // Missing and dangling names are marked so that their leftovers go; a masked unit is not, and a
        // missing auxiliary unit quietly is.
        EXPECT_EQ(marked, (Strings{"a.service", "aux-missing.service", "dangling.service", "gone.service",
                                   "missing.service", "with-also.service"}));
}

} // namespace

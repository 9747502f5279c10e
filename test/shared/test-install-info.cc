// Install records: adding them, finding unit files and drop-ins, following links to the file they lead
// to, the [Install] section, alias checks and where paths lie among the unit directories.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "hashmap.h"
#include "install-info.h"
#include "install-root.h"
#include "log-listeners.h"
#include "log.h"
#include "poisoned.h"
#include "string-util.h"
#include "strv-vector.h"

namespace {

using vxtest::Change;
using vxtest::ChangeList;
using vxtest::InstallRoot;
using vxtest::kEtc;
using vxtest::kGenerator;
using vxtest::kRun;
using vxtest::kTransient;
using vxtest::kUsr;
using vxtest::strv_to_vector;
using Strings = std::vector<std::string>;

// Each test lays out unit files and links below an InstallRoot, runs lookups on an InstallContext
// and compares the return codes, records and change entries that come out. These prefixes are
// strings so that + can join them to unit names; they are relative to the root, and root.at()
// gives the full path. A lookup adds a record first and then searches or traverses from it, and
// the context keeps the records it has found. Tests that check messages run inside with_journal()
// and read them through warnings().
const std::string etc = kEtc, run = kRun, usr = kUsr;

// The messages logged at level or more urgently, in order.
Strings warnings(vxtest::JournalListener &journal, int level = LOG_WARNING) {
        // Syslog levels count downwards in urgency, so "priority <= level" with the default
        // LOG_WARNING (4) keeps errors (3) and drops info (6). Draining also takes away the
        // messages that are filtered out, so the next call sees newer ones only.
        Strings v;
        for (auto &[priority, message] : vxtest::drain_messages(journal))
                if (std::stoi(priority) <= level)
                        v.push_back(message);
        return v;
}

// A context of the system scope.
struct Context {
        // The guard holds the address of ctx and is declared after it, so it is destroyed first,
        // while ctx still exists. Keep the two in this order.
        InstallContext ctx{RUNTIME_SCOPE_SYSTEM};
        InstallContextGuard ctx_guard{&ctx};
};

// The record a traversal ends at.
struct Final {
        // A negative value means that the traversal failed; the other members are then empty or
        // invalid and say nothing.
        int r;
        std::string name, path; // path relative to the root
        // The default lets the error returns in traverse() leave out the mode.
        InstallMode mode = _INSTALL_MODE_INVALID;
};

// Adds the name to a fresh context, follows it to its final record and reports that record. A
// failure of either step comes back in r, so a caller cannot tell from the result which of the two
// steps refused.
Final traverse(const InstallRoot &root, const std::string &name, InstallSearchFlags flags) {
        // A new context for each call keeps records of an earlier lookup from influencing this
        // one. The name and path are copied into strings before the context goes away at return.
        Context c;
        InstallInfo *start = nullptr, *i = nullptr;
        int r = install_info_add_auto(&c.ctx, &root.lp(), name.c_str(), &start);
        if (r < 0)
                return {r, "", ""};
        r = install_info_traverse(&c.ctx, &root.lp(), start, flags, &i);
        if (r < 0)
                return {r, "", ""};
        // A record may have no path, and building a std::string from a null pointer is undefined.
        std::string p = i->path ? i->path : "";
        // Removing the root makes the result comparable with the tables: with a root of "/tmp/r",
        // "/tmp/r/opt/a.service" becomes "/opt/a.service". A path outside the root is left whole,
        // so it would show up as a mismatch.
        if (p.starts_with(root.path()))
                p = p.substr(root.path().size());
        return {r, i->name, p, i->install_mode};
}

// The calls share one context and build on each other: the repeated requests need the first record
// to exist, and the order check at the end lists what the earlier calls have added.
TEST(InstallInfo, AddAndFind) {
        InstallRoot root;
        Context c;
        InstallInfo *a = nullptr, *b = nullptr;
        // 1 means that a record was created, 0 that the name was known already.
        EXPECT_EQ(install_info_add(&c.ctx, "a.service", nullptr, "/r", true, &a), 1);
        ASSERT_TRUE(a);
        EXPECT_STREQ(a->root, "/r");
        EXPECT_EQ(a->install_mode, _INSTALL_MODE_INVALID);
        EXPECT_TRUE(a->auxiliary);
        // Present already: the same record; auxiliary only while every request is.
        EXPECT_EQ(install_info_add(&c.ctx, "a.service", "/x/a.service", nullptr, true, &b), 0);
        EXPECT_EQ(b, a);
        EXPECT_TRUE(a->auxiliary);
        // A repeated request does not fill in the path: "/x/a.service" was passed above, and the
        // record still has none.
        EXPECT_EQ(a->path, nullptr);
        EXPECT_EQ(install_info_add(&c.ctx, "a.service", nullptr, nullptr, false, &b), 0);
        EXPECT_FALSE(a->auxiliary);
        // The flag cannot come back once it is cleared: true and false gave false, and a further
        // true leaves it there. The output pointer may be null.
        EXPECT_EQ(install_info_add(&c.ctx, "a.service", nullptr, nullptr, true, nullptr), 0);
        EXPECT_FALSE(a->auxiliary);

        // A path gives its file name.
        EXPECT_EQ(install_info_add(&c.ctx, nullptr, "/opt/b.socket", nullptr, false, &b), 1);
        // With no name given, the last component of the path becomes the name, while the path
        // itself is kept as passed.
        EXPECT_STREQ(b->name, "b.socket");
        EXPECT_STREQ(b->path, "/opt/b.socket");

        vxtest::Poisoned<InstallInfo *> out;
        EXPECT_EQ(install_info_add(&c.ctx, "nope", nullptr, nullptr, false, out.put()), -EINVAL);
        // A name derived from a path has to pass the same validity check as one given directly.
        EXPECT_EQ(install_info_add(&c.ctx, nullptr, "/opt/nope", nullptr, false, out.put()), -EINVAL);
        // "/" has no last component to take a name from, which is a different error from having an
        // invalid one.
        EXPECT_EQ(install_info_add(&c.ctx, nullptr, "/", nullptr, false, out.put()), -EADDRNOTAVAIL);
        // Checked once for the three failing calls: none of them may store anything in the output.
        EXPECT_TRUE(out.untouched());

        // An absolute path is taken below the root, with its leading slashes reduced.
        EXPECT_EQ(install_info_add_auto(&c.ctx, &root.lp(), "///opt/c.service", &b), 1);
        EXPECT_EQ(std::string(b->path), root.at("/opt/c.service"));
        // The record takes its root from the lookup paths; the plain install_info_add() gets it as
        // an argument.
        EXPECT_STREQ(b->root, root.root());
        EXPECT_EQ(install_info_add_auto(&c.ctx, &root.lp(), "d.service", &b), 1);
        // A bare name gets no path yet; finding the file is left to a later search.
        EXPECT_EQ(b->path, nullptr);

        // Pending in the order added.
        Strings order;
        Iterator it = ITERATOR_FIRST;
        void *v = nullptr;
        const void *k = nullptr;
        // hashmap_iterate() has to return the records in insertion order, so pending depends on
        // being an ordered map. The requests that failed left nothing behind, and the repeated
        // a.service shows up once.
        while (hashmap_iterate(c.ctx.pending, &it, &v, &k))
                order.emplace_back(static_cast<InstallInfo *>(v)->name);
        EXPECT_EQ(order, (Strings{"a.service", "b.socket", "c.service", "d.service"}));
}

// One tree serves the whole table, and traverse() uses a new context per row, so the rows do not
// depend on each other or on their order.
TEST(InstallInfo, Traversal) {
        InstallRoot root;
        root.write(usr + "/regular.service");
        root.write("/opt/linked.service");
        // The link sits in a configuration directory and leads out of the search path. That makes
        // linked.service depend on the follow flag, whereas the alias links below usr are followed
        // without it.
        root.link(etc + "/linked.service", "/opt/linked.service");
        root.link(usr + "/alias.service", "regular.service");
        root.link(usr + "/absolute-alias.service", usr + "/regular.service"); // inside the root once booted
        root.link(usr + "/dangling.service", "gone.service");
        // The explicit empty text matters: an empty unit file counts as masked, just like a link
        // to /dev/null, while files written without that argument are found as regular ones.
        root.write(usr + "/empty.service", "");
        root.link(usr + "/null.service", "/dev/null");
        root.write("/opt/empty.service", "");
        // Combines two cases, a link out of the search path and an empty target, so the result has
        // to be masked and not a regular linked unit.
        root.link(etc + "/linked-mask.service", "/opt/empty.service");
        root.link(etc + "/via-config.service", "regular.service");
        // The directory in etc is met before the proper file of the same name in usr, which shows
        // that the search stops with -EISDIR instead of moving on.
        root.mkdir(etc + "/dir.service");
        root.write(usr + "/dir.service");
        root.write(usr + "/tmpl@.service");
        root.link(usr + "/other@.service", "tmpl@.service");
        // A pair for comparison: instances of timers may come from a template, those of mounts may
        // not.
        root.write(usr + "/t@.timer");
        root.write(usr + "/m@.mount");

        const InstallSearchFlags follow = INSTALL_SEARCH_FOLLOW_CONFIG_LINKS;
        // Rows with a negative r leave the remaining columns empty, since they are not compared.
        // Note which path is reported: linked.service ends at its target "/opt/linked.service",
        // but linked-mask.service keeps the path of the link in etc.
        const struct {
                const char *name;
                InstallSearchFlags flags;
                int r;
                const char *final_name;
                std::string path;
                InstallMode mode;
        } cases[] = {
                {"regular.service", {}, 0, "regular.service", usr + "/regular.service", INSTALL_MODE_REGULAR},
                {"regular.service", INSTALL_SEARCH_LOAD, 0, "regular.service", usr + "/regular.service",
                 INSTALL_MODE_REGULAR},
                // A link to a file outside the search path is the unit file itself, under the link's name.
                {"linked.service", follow, 0, "linked.service", "/opt/linked.service", INSTALL_MODE_REGULAR},
                {"linked.service", {}, -ELOOP, "", "", {}},
                // An alias hands over to the record of the name it leads to.
                {"alias.service", {}, 0, "regular.service", usr + "/regular.service", INSTALL_MODE_REGULAR},
                {"absolute-alias.service", {}, 0, "regular.service", usr + "/regular.service", INSTALL_MODE_REGULAR},
                {"dangling.service", {}, -ENOLINK, "", "", {}},
                {"via-config.service", {}, -ELOOP, "", "", {}},
                {"via-config.service", follow, 0, "regular.service", usr + "/regular.service", INSTALL_MODE_REGULAR},
                {"empty.service", {}, 0, "empty.service", usr + "/empty.service", INSTALL_MODE_MASKED},
                {"empty.service", INSTALL_SEARCH_LOAD, 0, "empty.service", usr + "/empty.service", INSTALL_MODE_MASKED},
                {"null.service", {}, 0, "null.service", usr + "/null.service", INSTALL_MODE_MASKED},
                {"linked-mask.service", follow, 0, "linked-mask.service", etc + "/linked-mask.service",
                 INSTALL_MODE_MASKED},
                // A directory of the unit's name ends the search; the lower directory is not tried.
                {"dir.service", {}, -EISDIR, "", "", {}},
                {"missing.service", {}, -ENOENT, "", "", {}},
                {"tmpl@x.service", {}, 0, "tmpl@x.service", usr + "/tmpl@.service", INSTALL_MODE_REGULAR},
                // An instance of an aliased template becomes the instance of the target template.
                {"other@x.service", {}, 0, "tmpl@x.service", usr + "/tmpl@.service", INSTALL_MODE_REGULAR},
                {"t@x.timer", INSTALL_SEARCH_LOAD, 0, "t@x.timer", usr + "/t@.timer", INSTALL_MODE_REGULAR},
                {"m@x.mount", INSTALL_SEARCH_LOAD, -EINVAL, "", "", {}},
                {"m@x.mount", {}, -EINVAL, "", "", {}},
                {"/opt/linked.service", {}, 0, "linked.service", "/opt/linked.service", INSTALL_MODE_REGULAR},
                {"/opt/nothere.service", {}, -ENOENT, "", "", {}},
        };
        for (const auto &c : cases) {
                // Several names occur more than once with different flags, so the flags are needed
                // to tell which row failed.
                SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
                Final f = traverse(root, c.name, c.flags);
                EXPECT_EQ(f.r, c.r);
                // After an error the Final holds no record, so the return code is the whole
                // result.
                if (c.r < 0)
                        continue;
                EXPECT_EQ(f.name, c.final_name);
                EXPECT_EQ(f.path, c.path);
                EXPECT_EQ(f.mode, c.mode);
        }
}

TEST(InstallInfo, TemplatedMountIsRefusedWithAMessage) {
        // The sandbox has a /tmp of its own: the root is made inside.
        vxtest::with_journal([&](vxtest::JournalListener &journal) {
                InstallRoot root;
                // The template really exists in usr, so the refusal cannot be mistaken for a
                // missing file.
                root.write(usr + "/m@.mount");
                EXPECT_EQ(traverse(root, "m@.mount", INSTALL_SEARCH_LOAD).r, -EINVAL);
                // Refused at the first directory tried, before the file is looked for.
                std::string first = root.lp().search_path[0];
                // Level 3 limits the comparison to errors and anything more urgent, so this also
                // fixes how severe the message is. The path in it is in the first search
                // directory, although the file was written to usr.
                EXPECT_EQ(warnings(journal, 3),
                          Strings{first + "/m@.mount: unit type mount cannot be templated, ignoring."});
        });
}

// The limit is probed from both sides: 64 aliases in a row are followed, while 65 give -ELOOP.
TEST(InstallInfo, LinkChainLimit) {
        // Each name is a link in a directory searched early to a file of the next name in a later one,
        // which that name's own link hides: every step is one alias, and no path needs more than one
        // link to resolve.
        const std::string local = "/usr/local/lib/vexmora/system";
        // With prefix "a" and 2 steps this writes a1 and a2 in usr and links a0 to a1 and a1 to a2
        // from the local directory. A lookup of a0 leads to the name a1, whose link is found
        // before its file, and then to a2, which has no link and ends the chain.
        auto chain = [&](const InstallRoot &root, const std::string &prefix, unsigned steps) {
                for (unsigned k = 0; k < steps; k++) {
                        std::string next = prefix + std::to_string(k + 1) + ".service";
                        // The target has to exist as a file, or the link would dangle. For the
                        // last step this file is also the unit where the chain ends.
                        root.write(usr + "/" + next);
                        root.link(local + "/" + prefix + std::to_string(k) + ".service", usr + "/" + next);
                }
        };
        InstallRoot root;
        chain(root, "a", 64);
        chain(root, "b", 65);
        Final f = traverse(root, "a0.service", {});
        EXPECT_EQ(f.r, 0);
        EXPECT_EQ(f.name, "a64.service");
        EXPECT_EQ(f.mode, INSTALL_MODE_REGULAR);
        EXPECT_EQ(traverse(root, "b0.service", {}).r, -ELOOP);
        // Starting one name later leaves 64 of the 65 steps, which succeeds: the limit counts the
        // aliases followed from the start, not the length of the chain on disk.
        EXPECT_EQ(traverse(root, "b1.service", {}).r, 0);

        // A cycle ends the same way.
        root.link(usr + "/x.service", "y.service");
        // The two links lead to each other and there is no real file, so only a limit on following
        // can end the search.
        root.link(usr + "/y.service", "x.service");
        EXPECT_EQ(traverse(root, "x.service", {}).r, -ELOOP);
}

TEST(InstallInfo, InstallSectionAndDropins) {
        // The sandbox has a /tmp of its own: the root is made inside.
        vxtest::with_journal([&](vxtest::JournalListener &journal) {
                InstallRoot root;
                root.write(usr + "/tmpl@.service",
                           "[Unit]\nDescription=x\n[Service]\nExecStart=/bin/true\n[Install]\n"
                           "WantedBy=multi-user.target\nAlias=alias@.service\nAlso=helper.socket\n"
                           "DefaultInstance=def\n");
                // The instance's drop-ins come first and hide the template's of the same name.
                root.write(etc + "/tmpl@x.service.d/10-a.conf", "[Install]\nRequiredBy=a.target\n");
                // Has the same file name as the instance's drop-in, so it must not be read;
                // hidden.target turning up in required_by would reveal that it was.
                root.write(usr + "/tmpl@.service.d/10-a.conf", "[Install]\nRequiredBy=hidden.target\n");
                // An empty assignment clears what was collected so far. It therefore has to be
                // applied after the unit file, whose multi-user.target it removes.
                root.write(usr + "/tmpl@.service.d/20-b.conf", "[Install]\nUpheldBy=b.target\nWantedBy=\n");
                // An empty drop-in adds nothing, and unlike an empty unit file it does not mask:
                // the rules from the other files survive.
                root.write(usr + "/tmpl@.service.d/30-empty.conf", "");
                root.write(usr + "/helper.socket");

                Context c;
                InstallInfo *i = nullptr;
                ASSERT_EQ(install_info_add(&c.ctx, "tmpl@x.service", nullptr, root.root(), false, &i), 1);
                // The count is the unit file's own, before its drop-ins.
                EXPECT_EQ(unit_file_search(&c.ctx, i, &root.lp(), INSTALL_SEARCH_LOAD), 2);
                // The record keeps the instance's name, but its path is that of the template file
                // it was read from.
                EXPECT_EQ(std::string(i->path), root.at(usr + "/tmpl@.service"));
                EXPECT_EQ(strv_to_vector(i->aliases), (Strings{"alias@.service"}));
                EXPECT_EQ(strv_to_vector(i->wanted_by), Strings{}); // emptied by the later drop-in
                EXPECT_EQ(strv_to_vector(i->required_by), (Strings{"a.target"}));
                EXPECT_EQ(strv_to_vector(i->upheld_by), (Strings{"b.target"}));
                EXPECT_EQ(strv_to_vector(i->also), (Strings{"helper.socket"}));
                EXPECT_EQ(i->default_instance, nullptr); // an instance ignores it
                EXPECT_TRUE(install_info_has_rules(i));
                // Also= is asked for separately, because it names further units to handle and is
                // no rule for this unit itself.
                EXPECT_TRUE(install_info_has_also(i));
                // Also= added an auxiliary record; no other section drew a message.
                InstallInfo *h = nullptr;
                // The return of 0 proves that the record was already there. The request passes
                // true for auxiliary, because false would clear the very flag that the next line
                // checks.
                EXPECT_EQ(install_info_add(&c.ctx, "helper.socket", nullptr, nullptr, true, &h), 0);
                EXPECT_TRUE(h->auxiliary);
                EXPECT_EQ(warnings(journal), Strings{});

                // Searching again changes nothing.
                EXPECT_EQ(unit_file_search(&c.ctx, i, &root.lp(), INSTALL_SEARCH_LOAD), 0);

                // The template is a record of its own beside its instance, and here
                // DefaultInstance= is kept. The count is of no interest, so any result that is not
                // an error will do.
                InstallInfo *t = nullptr;
                ASSERT_EQ(install_info_add(&c.ctx, "tmpl@.service", nullptr, root.root(), false, &t), 1);
                EXPECT_GE(unit_file_search(&c.ctx, t, &root.lp(), INSTALL_SEARCH_LOAD), 0);
                EXPECT_STREQ(t->default_instance, "def");
        });
}

// Shows which bad values are skipped with a warning and which fail the search: a key that does not
// suit the unit type is ignored, while an invalid instance name or an unresolvable specifier
// returns an error.
TEST(InstallInfo, InstallValueParsers) {
        // The sandbox has a /tmp of its own: the root is made inside.
        vxtest::with_journal([&](vxtest::JournalListener &journal) {
                InstallRoot root;
                root.write(usr + "/a.mount", "[Install]\nAlias=b.mount\nWantedBy=x.target\n");
                root.write(usr + "/c.service", "[Install]\nDefaultInstance=x\n");
                root.write(usr + "/d@.service", "[Install]\nDefaultInstance=x\nDefaultInstance=\n");
                root.write(usr + "/e@.service", "[Install]\nDefaultInstance=a/b\n");
                root.write(usr + "/f@.service", "[Install]\nDefaultInstance=%Z\n");
                root.write(usr + "/g.service", "[Install]\nAlso=%Z.service\n");
                root.write(usr + "/h.service", "[Install]\nAlso=%p-helper.service other.socket\nAlias=\n");

                // The messages start with ":2:" because [Install] is the first line of each file
                // and the offending key the second. Two of them stop after a colon and a space,
                // where an error description follows.
                const struct {
                        const char *name;
                        int r;
                        const char *message;
                } cases[] = {
                        {"a.mount", 1, ":2: Alias= is not allowed for mount units, ignoring."},
                        {"c.service", 0, ":2: DefaultInstance= only makes sense for template units, ignoring."},
                        {"d@.service", 0, nullptr},
                        {"e@.service", -EINVAL, ":2: Invalid DefaultInstance= value \"a/b\"."},
                        {"f@.service", -EBADSLT, ":2: Failed to resolve instance name in DefaultInstance=\"%Z\": "},
                        {"g.service", -EBADSLT, ":2: Failed to resolve unit name in Also=\"%Z.service\": "},
                        {"h.service", 0, nullptr},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        // A fresh context per row, so that install_info_add() returns 1 and no
                        // records from another file are present.
                        Context ctx;
                        InstallInfo *i = nullptr;
                        ASSERT_EQ(install_info_add(&ctx.ctx, c.name, nullptr, root.root(), false, &i), 1);
                        EXPECT_EQ(unit_file_search(&ctx.ctx, i, &root.lp(), INSTALL_SEARCH_LOAD), c.r);
                        // Read for each row, including those that expect silence, so a stray
                        // message is blamed on the row that caused it.
                        Strings messages = warnings(journal);
                        if (!c.message) {
                                EXPECT_EQ(messages, Strings{});
                                continue;
                        }
                        std::string want = root.at(usr + "/" + c.name) + c.message;
                        // Stops before messages[0] is read from an empty vector.
                        ASSERT_FALSE(messages.empty());
                        // Only the beginning is compared, so the table need not spell out the
                        // error description at the end of some messages.
                        EXPECT_EQ(messages[0].substr(0, want.size()), want);
                        if (streq(c.name, "a.mount")) {
                                EXPECT_EQ(strv_to_vector(i->aliases), Strings{});
                                EXPECT_EQ(strv_to_vector(i->wanted_by), (Strings{"x.target"}));
                        }
                        if (streq(c.name, "d@.service")) {
                                EXPECT_EQ(i->default_instance, nullptr);
                        }
                        if (streq(c.name, "h.service")) {
                                EXPECT_EQ(strv_to_vector(i->also), (Strings{"h-helper.service", "other.socket"}));
                                EXPECT_EQ(strv_to_vector(i->aliases), Strings{});
                        }
                }
        });
}

// Finding a file is not enough here: masked, generated and transient units do exist, yet they are
// refused, each with a single change entry that repeats the returned errno.
TEST(InstallInfo, DiscoverAndCheck) {
        InstallRoot root;
        root.write(usr + "/a.service");
        root.link(etc + "/masked.service", "/dev/null");
        root.write(std::string(kGenerator) + "/gen.service");
        root.write(std::string(kTransient) + "/trans.service");

        // The entry carries the path, relative to the root, where a file was found. For
        // none.service and "bad" there is no file, so it carries the name that was asked for.
        const struct {
                const char *name;
                int r;
                std::vector<Change> changes;
        } cases[] = {
                {"a.service", 0, {}},
                {"masked.service", -ERFKILL, {{-ERFKILL, etc + "/masked.service", ""}}},
                {"gen.service", -EADDRNOTAVAIL, {{-EADDRNOTAVAIL, std::string(kGenerator) + "/gen.service", ""}}},
                {"trans.service", -EADDRNOTAVAIL, {{-EADDRNOTAVAIL, std::string(kTransient) + "/trans.service", ""}}},
                {"none.service", -ENOENT, {{-ENOENT, "none.service", ""}}},
                {"bad", -EINVAL, {{-EINVAL, "bad", ""}}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                Context ctx;
                ChangeList l;
                vxtest::Poisoned<InstallInfo *> i;
                EXPECT_EQ(install_info_discover_and_check(&ctx.ctx, &root.lp(), c.name, InstallSearchFlags(0), i.put(),
                                                          &l.changes, &l.n_changes),
                          c.r);
                EXPECT_EQ(root.changes(l), c.changes);
                if (c.r < 0) {
                        // The record is handed out on success only; even for masked.service, which
                        // has a record and a path, the output is not written.
                        EXPECT_TRUE(i.untouched());
                }
        }

        char *p = nullptr;
        EXPECT_EQ(unit_file_exists_full(RUNTIME_SCOPE_SYSTEM, &root.lp(), "a.service", &p), 1);
        // The path is allocated for the caller, so OwnedStr takes it over. That leaves p free to
        // be reused for the next call.
        OwnedStr owned{p};
        EXPECT_EQ(std::string(p), root.at(usr + "/a.service"));
        // Starting from a non-null value makes the null check below meaningful: for a missing unit
        // the function itself has to store null.
        p = vxtest::sentinel<char>;
        EXPECT_EQ(unit_file_exists_full(RUNTIME_SCOPE_SYSTEM, &root.lp(), "none.service", &p), 0);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(unit_file_exists_full(RUNTIME_SCOPE_SYSTEM, &root.lp(), "a.service", nullptr), 1);
        // An invalid name is an error and not just "does not exist", so callers must handle
        // negative results apart from 0.
        EXPECT_EQ(unit_file_exists_full(RUNTIME_SCOPE_SYSTEM, &root.lp(), "bad", nullptr), -EINVAL);
}

// The alias is either a plain unit name or a name inside a dependency directory such as
// "x.target.wants/". A plain alias needs the same unit type and a fitting template form; inside
// such a directory the file name has to match the unit's.
TEST(InstallInfo, VerifyAlias) {
        const struct {
                const char *unit, *dst;
                int r;
                const char *updated; // nullptr: none
                std::vector<Change> changes;
        } cases[] = {
                {"a.service", "b.service", 0, nullptr, {}},
                {"a.service", "a.service", -ELOOP, nullptr, {}},
                {"a@i.service", "b@.service", 0, "b@i.service", {}},
                {"a@.service", "b@.service", 0, nullptr, {}},
                {"a.service", "b.socket", -EXDEV, nullptr, {{-EXDEV, "b.socket", "a.service"}}},
                {"a.service", "b@.service", -EXDEV, nullptr, {{-EXDEV, "b@.service", "a.service"}}},
                {"a.mount", "b.mount", -EXDEV, nullptr, {{-EXDEV, "b.mount", "a.mount"}}},
                {"a.service", "x.target.wants/a.service", 0, nullptr, {}},
                {"a@i.service", "x.target.requires/a@i.service", 0, nullptr, {}},
                {"a@.service", "x@.target.wants/a@.service", 0, nullptr, {}},
                {"a@.service",
                 "x.target.wants/a@.service",
                 -EXDEV,
                 nullptr,
                 {{-EXDEV, "x.target.wants/a@.service", "a@.service"}}},
                {"a.service",
                 "x.target.wants/b.service",
                 -EXDEV,
                 nullptr,
                 {{-EXDEV, "x.target.wants/b.service", "a.service"}}},
                {"a.service",
                 "x.target.upholds/a.service",
                 -EXDEV,
                 nullptr,
                 {{-EXDEV, "x.target.upholds/a.service", ""}}},
                {"a.service", "x/a.service", -EXDEV, nullptr, {{-EXDEV, "x/a.service", ""}}},
                {"a.service", "bad.wants/a.service", -EXDEV, nullptr, {{-EXDEV, "bad.wants/a.service", ""}}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.unit) + " as " + c.dst);
                // A zeroed record with just a name is enough for this check. The name is a
                // borrowed literal, so the record must not be passed to code that frees it.
                InstallInfo i = {};
                i.name = const_cast<char *>(c.unit);
                ChangeList l;
                char *updated = vxtest::sentinel<char>;
                EXPECT_EQ(unit_file_verify_alias(&i, c.dst, &updated, &l.changes, &l.n_changes), c.r);
                // After an error updated may still hold the sentinel, which must not reach
                // OwnedStr and be freed. On success it has been replaced by null or by an
                // allocated string.
                if (c.r == 0) {
                        OwnedStr u{updated};
                        if (c.updated) {
                                EXPECT_STREQ(u.get(), c.updated);
                        } else {
                                EXPECT_EQ(u.get(), nullptr);
                        }
                }
                // This test has no InstallRoot, so the entries are compared as recorded, with an
                // empty prefix.
                EXPECT_EQ(l.entries(""), c.changes);
        }
}

// The checks work on path text and the lookup directories: none of the files named in the table is
// created.
TEST(InstallInfo, PathClassification) {
        EXPECT_STREQ(skip_root(nullptr, "/etc/a"), "/etc/a");
        EXPECT_STREQ(skip_root("/r", "/r/etc/a"), "/etc/a");
        // Extra slashes do not matter: a trailing one on the root and a doubled one in the path
        // still give a result with a single leading slash.
        EXPECT_STREQ(skip_root("/r/", "/r//etc/a"), "/etc/a");
        EXPECT_STREQ(skip_root("/", "/etc/a"), "/etc/a");
        // The root has to match whole components; "/rx" begins with the characters of "/r" but is
        // another directory.
        EXPECT_EQ(skip_root("/r", "/rx/etc/a"), nullptr);
        EXPECT_EQ(skip_root("/r", "/etc/a"), nullptr);
        // The root itself has nothing left below it, so the result is null and not an empty string
        // or "/".
        EXPECT_EQ(skip_root("/r", "/r"), nullptr);

        InstallRoot root;
        // in_search wants the file directly inside a search directory, while underneath accepts
        // any depth and the directory itself: "usr/sub/a.service" gives 0 and 1, as does etc
        // alone. Files in run are both configuration and runtime; generated and transient ones are
        // runtime but not configuration. The last row lacks the root prefix and therefore matches
        // nothing.
        const struct {
                std::string path;
                int in_search, underneath, config, generator, transient, runtime, runtime_parent;
        } cases[] = {
                {root.at(etc + "/a.service"), 1, 1, 1, 0, 0, 0, 0},
                {root.at(run + "/a.service"), 1, 1, 1, 0, 0, 1, 1},
                {root.at(usr + "/a.service"), 1, 1, 0, 0, 0, 0, 0},
                {root.at(usr + "/sub/a.service"), 0, 1, 0, 0, 0, 0, 0},
                {root.at(etc + "/x.target.wants/a.service"), 0, 1, 0, 0, 0, 0, 0},
                {root.at(std::string(kGenerator) + "/a.service"), 1, 1, 0, 1, 0, 1, 1},
                {root.at("/run/vexmora/generator.late/a.service"), 1, 1, 0, 1, 0, 1, 1},
                {root.at(std::string(kTransient) + "/a.service"), 1, 1, 0, 0, 1, 1, 1},
                {root.at("/opt/a.service"), 0, 0, 0, 0, 0, 0, 0},
                {root.at(etc), 0, 1, 0, 0, 0, 0, 0},
                {root.at(run), 0, 1, 0, 0, 0, 1, 1},
                {"/run/vexmora/system/a.service", 0, 0, 0, 0, 0, 0, 0}, // outside the root
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.path);
                EXPECT_EQ(in_search_path(&root.lp(), c.path.c_str()), c.in_search);
                EXPECT_EQ(underneath_search_path(&root.lp(), c.path.c_str()), c.underneath);
                EXPECT_EQ(path_is_config(&root.lp(), c.path.c_str()), c.config);
                EXPECT_EQ(path_is_generator(&root.lp(), c.path.c_str()), c.generator);
                EXPECT_EQ(path_is_transient(&root.lp(), c.path.c_str()), c.transient);
                EXPECT_EQ(path_is_runtime(&root.lp(), c.path.c_str(), false), c.runtime);
                // The last argument is tried with both values, and the table expects the same
                // answer for these paths.
                EXPECT_EQ(path_is_runtime(&root.lp(), c.path.c_str(), true), c.runtime_parent);
        }
        // A relative path cannot be placed among the directories, so it is an error and not a
        // plain 0.
        EXPECT_EQ(in_search_path(&root.lp(), "a.service"), -EDESTADDRREQ);
}

TEST(InstallInfo, ModeNames) {
        EXPECT_STREQ(install_mode_to_string(INSTALL_MODE_REGULAR), "regular");
        EXPECT_STREQ(install_mode_to_string(INSTALL_MODE_LINKED), "linked");
        EXPECT_STREQ(install_mode_to_string(INSTALL_MODE_ALIAS), "alias");
        EXPECT_STREQ(install_mode_to_string(INSTALL_MODE_MASKED), "masked");
        // The invalid value, which a record has until its file is found, has no name, so the
        // result must not be printed without a check.
        EXPECT_EQ(install_mode_to_string(_INSTALL_MODE_INVALID), nullptr);
        EXPECT_EQ(install_mode_from_string("alias"), INSTALL_MODE_ALIAS);
}

} // namespace

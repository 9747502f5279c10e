// The installation operations on a scratch root: what each leaves the units' states at, and how they
// handle arguments that cannot be used.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "install-operation.h"
#include "install-preset.h"
#include "install-root.h"
#include "install-state.h"
#include "poisoned.h"
#include "files.h"
#include "sandbox.h"
#include "strv.h"

namespace {

using vxtest::Change;
using vxtest::ChangeList;
using vxtest::InstallRoot;
using vxtest::kEtc;
using vxtest::kGenerator;
using vxtest::kRun;
using vxtest::kTransient;
using vxtest::kUsr;
using Strings = std::vector<std::string>;

// These are paths as seen inside the scratch root. InstallRoot puts its own directory in front of
// them, and root.at() gives the full path where a test needs it for a plain system call.
const std::string etc = kEtc, run = kRun, usr = kUsr;

// A NULL-terminated vector of the names, for the operations' arguments.
struct Names {
        // The pointers are borrowed from the caller's strings, not copied. A temporary Names{...}
        // in a call lives until the operation has returned, which is as long as the vector is
        // needed.
        std::vector<char *> v;
        Names(std::initializer_list<const char *> l) {
                for (const char *s : l)
                        v.push_back(const_cast<char *>(s));
                // The operations get no count, so the null entry is what ends the list. With no
                // names at all the vector still holds this one entry.
                v.push_back(nullptr);
        }
        operator char **() { return v.data(); }
};

// The units every scenario starts from.
void populate(const InstallRoot &root) {
        // Two links follow from these rules when the unit is enabled:
        // multi-user.target.wants/a.service and a-alias.service, both under /etc unless the
        // runtime flag is given. The tests count on both.
        root.write(usr + "/a.service", "[Install]\nWantedBy=multi-user.target\nAlias=a-alias.service\n");
        root.write(usr + "/b.service", "[Install]\nWantedBy=multi-user.target\n");
        // Without an [Install] section there is nothing to enable, so this unit reads as static
        // and enabling it returns 0.
        root.write(usr + "/static.service", "[Service]\nExecStart=/bin/true\n");
        // It has no links of its own and just names b.service, which is what gives it the state
        // indirect, before and after enabling.
        root.write(usr + "/also.service", "[Install]\nAlso=b.service\n");
        root.write(usr + "/multi-user.target");
        root.write(usr + "/graphical.target");
        root.write(usr + "/t@.service", "[Install]\nWantedBy=multi-user.target\nDefaultInstance=x\n");
        // This one lies outside the search path. Asked for by name it is not found until an
        // operation has linked it, or it is enabled by its absolute path.
        root.write("/opt/ext.service", "[Install]\nWantedBy=multi-user.target\n");
        // The directory decides the state here, not the content: the unit has the same rules as
        // b.service but reads as generated, and enabling it is refused.
        root.write(std::string(kGenerator) + "/gen.service", "[Install]\nWantedBy=multi-user.target\n");
        root.write(std::string(kTransient) + "/trans.service");
}

// The state name of each unit, or the error of asking.
std::map<std::string, std::string> states(const InstallRoot &root, const Strings &units) {
        // Errors are stored as text beside the state names, so a scenario can expect a unit to be
        // gone in the same map as the others. A missing unit reads "error No such file or
        // directory".
        std::map<std::string, std::string> m;
        for (const std::string &u : units) {
                // The state is read just when the call succeeds. The invalid value marks it as not
                // set until then.
                UnitFileState s = _UNIT_FILE_STATE_INVALID;
                int r = unit_file_get_state(RUNTIME_SCOPE_SYSTEM, root.root(), u.c_str(), &s);
                m[u] = r < 0 ? std::string("error ") + strerror(-r) : unit_file_state_to_string(s);
        }
        return m;
}

// Each row runs on a fresh root and is judged by the states left behind, together with the
// operation's return value checked in the lambda. For enabling, that value counts units with
// install rules, not links: a.service alone gives 1 although two links are made for it.
TEST(InstallOperations, Scenarios) {
        // The table is built before a root exists, so the lambdas capture this by reference and
        // read it when they run. Captured by value it would stay null, and a null root means the
        // running system.
        const char *R = nullptr; // set per scenario: the root
        const UnitFileFlags none = UnitFileFlags(0);
        const struct {
                const char *what;
                std::function<void(const InstallRoot &, ChangeList &)> run;
                // The keys also choose which units are asked about after the run. A side effect on
                // a unit that is not listed here goes unnoticed.
                std::map<std::string, std::string> want;
        } scenarios[] = {
                {"nothing done",
                 [&](const InstallRoot &, ChangeList &) {},
                 {{"a.service", "disabled"},
                  {"static.service", "static"},
                  {"also.service", "indirect"},
                  {"gen.service", "generated"},
                  {"trans.service", "transient"},
                  {"t@.service", "disabled"},
                  {"ext.service", std::string("error ") + strerror(ENOENT)}}},
                {"enable",
                 [&](const InstallRoot &, ChangeList &l) {
                         // Two units with rules are named, so the result is 2, though a.service
                         // brings an alias link as well and the template is linked as its instance
                         // x.
                         EXPECT_EQ(unit_file_enable(RUNTIME_SCOPE_SYSTEM, none, R, Names{"a.service", "t@.service"},
                                                    &l.changes, &l.n_changes),
                                   2);
                 },
                 {{"a.service", "enabled"},
                  {"a-alias.service", "alias"},
                  {"t@.service", "enabled"},
                  {"t@x.service", "enabled"},
                  {"b.service", "disabled"}}},
                {"enable at runtime",
                 [&](const InstallRoot &, ChangeList &l) {
                         // With the runtime flag the links go below /run instead of /etc, and the
                         // state name tells the two apart. The alias reads the same in both cases.
                         EXPECT_EQ(unit_file_enable(RUNTIME_SCOPE_SYSTEM, UNIT_FILE_RUNTIME, R, Names{"a.service"},
                                                    &l.changes, &l.n_changes),
                                   1);
                 },
                 {{"a.service", "enabled-runtime"}, {"a-alias.service", "alias"}}},
                // Enabling through Also= links the other unit; the first one has no links of its own.
                {"enable through Also=",
                 [&](const InstallRoot &, ChangeList &l) {
                         EXPECT_EQ(unit_file_enable(RUNTIME_SCOPE_SYSTEM, none, R, Names{"also.service"}, &l.changes,
                                                    &l.n_changes),
                                   1);
                 },
                 {{"also.service", "indirect"}, {"b.service", "enabled"}}},
                {"disable",
                 [&](const InstallRoot &, ChangeList &l) {
                         // A failing ASSERT leaves just this lambda. The loop then still compares
                         // the states, so a broken setup step can show up as two failures.
                         ASSERT_EQ(unit_file_enable(RUNTIME_SCOPE_SYSTEM, none, R, Names{"a.service"}, &l.changes,
                                                    &l.n_changes),
                                   1);
                         // Disabling also removes the alias link, so afterwards the alias name is
                         // not found at all, while the unit itself goes back to disabled.
                         EXPECT_EQ(unit_file_disable(RUNTIME_SCOPE_SYSTEM, none, R, Names{"a.service"}, &l.changes,
                                                     &l.n_changes),
                                   1);
                 },
                 {{"a.service", "disabled"}, {"a-alias.service", std::string("error ") + strerror(ENOENT)}}},
                {"reenable",
                 [&](const InstallRoot &root, ChangeList &l) {
                         // A stale alias from before is replaced by what the unit file says now.
                         root.link(etc + "/old-alias.service", usr + "/a.service");
                         // The old link is found because it points to a.service, not through the
                         // unit's rules, which no longer mention that name. Removing comes first,
                         // then the links are made from the current [Install] section.
                         EXPECT_EQ(unit_file_reenable(RUNTIME_SCOPE_SYSTEM, none, R, Names{"a.service"}, &l.changes,
                                                      &l.n_changes),
                                   1);
                 },
                 {{"a.service", "enabled"},
                  {"a-alias.service", "alias"},
                  {"old-alias.service", std::string("error ") + strerror(ENOENT)}}},
                {"link",
                 [&](const InstallRoot &, ChangeList &l) {
                         // Linking makes the file known by its name but does not apply its
                         // WantedBy= rule, hence linked and not enabled. The result is 0 on
                         // success, as there is no count of rules to give.
                         EXPECT_EQ(unit_file_link(RUNTIME_SCOPE_SYSTEM, none, R, Names{"/opt/ext.service"}, &l.changes,
                                                  &l.n_changes),
                                   0);
                 },
                 {{"ext.service", "linked"}}},
                {"enable a file outside the search path",
                 [&](const InstallRoot &, ChangeList &l) {
                         // One call does both steps: the file becomes reachable by its plain name
                         // and its WantedBy= rule is applied. The result counts the one unit with
                         // rules.
                         EXPECT_EQ(unit_file_enable(RUNTIME_SCOPE_SYSTEM, none, R, Names{"/opt/ext.service"},
                                                    &l.changes, &l.n_changes),
                                   1);
                 },
                 {{"ext.service", "enabled"}}},
                {"reenable a file outside the search path",
                 [&](const InstallRoot &, ChangeList &l) {
                         // There is no earlier link to remove, so this must end just where a plain
                         // enable does. The path has to survive the removing half, since the plain
                         // name cannot be found before the file is linked.
                         EXPECT_EQ(unit_file_reenable(RUNTIME_SCOPE_SYSTEM, none, R, Names{"/opt/ext.service"},
                                                      &l.changes, &l.n_changes),
                                   1);
                 },
                 {{"ext.service", "enabled"}}},
                {"mask",
                 [&](const InstallRoot &, ChangeList &l) {
                         EXPECT_EQ(unit_file_mask(RUNTIME_SCOPE_SYSTEM, none, R, Names{"a.service"}, &l.changes,
                                                  &l.n_changes),
                                   0);
                         // A second unit is used because a mask in /etc and one in /run give
                         // different states, and both are to be seen in one run.
                         EXPECT_EQ(unit_file_mask(RUNTIME_SCOPE_SYSTEM, UNIT_FILE_RUNTIME, R, Names{"b.service"},
                                                  &l.changes, &l.n_changes),
                                   0);
                 },
                 {{"a.service", "masked"}, {"b.service", "masked-runtime"}}},
                {"unmask",
                 [&](const InstallRoot &, ChangeList &l) {
                         ASSERT_EQ(unit_file_mask(RUNTIME_SCOPE_SYSTEM, none, R, Names{"a.service"}, &l.changes,
                                                  &l.n_changes),
                                   0);
                         EXPECT_EQ(unit_file_unmask(RUNTIME_SCOPE_SYSTEM, none, R, Names{"a.service"}, &l.changes,
                                                    &l.n_changes),
                                   0);
                 },
                 {{"a.service", "disabled"}}},
                {"revert",
                 [&](const InstallRoot &root, ChangeList &l) {
                         // The copy in /etc hides the vendor file and has no [Install] section, so
                         // with it in place the unit would read static. The state disabled at the
                         // end shows that the vendor file is in effect again.
                         root.write(etc + "/a.service", "[Unit]\n"); // a local copy without rules
                         EXPECT_EQ(unit_file_revert(RUNTIME_SCOPE_SYSTEM, R, Names{"a.service"}, &l.changes,
                                                    &l.n_changes),
                                   0);
                 },
                 {{"a.service", "disabled"}}},
                {"set-default and get-default",
                 [&](const InstallRoot &, ChangeList &l) {
                         EXPECT_EQ(unit_file_set_default(RUNTIME_SCOPE_SYSTEM, none, R, "graphical.target", &l.changes,
                                                         &l.n_changes),
                                   1);
                         // It starts as null, so if the call fails without setting it, the string
                         // comparison reports a mismatch instead of reading a wild pointer.
                         char *d = nullptr;
                         EXPECT_EQ(unit_file_get_default(RUNTIME_SCOPE_SYSTEM, R, &d), 0);
                         OwnedStr o{d};
                         EXPECT_STREQ(d, "graphical.target");
                 },
                 // Only a link of another name leads to the target.
                 {{"default.target", "alias"}, {"graphical.target", "indirect"}}},
                {"add-dependency",
                 [&](const InstallRoot &, ChangeList &l) {
                         // The link is made for a unit without an [Install] section: the target
                         // comes from the argument, not from the unit file.
                         EXPECT_EQ(unit_file_add_dependency(RUNTIME_SCOPE_SYSTEM, none, R, Names{"static.service"},
                                                            "graphical.target", UNIT_WANTS, &l.changes, &l.n_changes),
                                   1);
                         // The unit's own rules are left aside. Its Alias= is not applied, which
                         // is why the alias name is expected to be missing although the unit reads
                         // enabled.
                         EXPECT_EQ(unit_file_add_dependency(RUNTIME_SCOPE_SYSTEM, none, R, Names{"a.service"},
                                                            "graphical.target", UNIT_REQUIRES, &l.changes,
                                                            &l.n_changes),
                                   1);
                 },
                 // Links under the unit's own name make it enabled, whatever its [Install] section says.
                 {{"static.service", "enabled"},
                  {"a.service", "enabled"},
                  {"a-alias.service", "error No such file or directory"}}},
                {"preset",
                 [&](const InstallRoot &root, ChangeList &l) {
                         root.write("/usr/lib/vexmora/system-preset/50-test.preset",
                                    "enable a.service\ndisable b.service\n");
                         // b.service must be enabled beforehand. Otherwise it would be disabled at
                         // the end even if the preset did nothing to it.
                         ASSERT_EQ(unit_file_enable(RUNTIME_SCOPE_SYSTEM, none, R, Names{"b.service"}, &l.changes,
                                                    &l.n_changes),
                                   1);
                         // Full mode applies both kinds of preset line, enabling a.service and
                         // disabling b.service. The result is 1 although two units are named, as
                         // just one of them gets enabled.
                         EXPECT_EQ(unit_file_preset(RUNTIME_SCOPE_SYSTEM, none, R, Names{"a.service", "b.service"},
                                                    UNIT_FILE_PRESET_FULL, &l.changes, &l.n_changes),
                                   1);
                 },
                 {{"a.service", "enabled"}, {"b.service", "disabled"}}},
                {"preset-all",
                 [&](const InstallRoot &root, ChangeList &l) {
                         // The first matching line decides. b.service matches both lines and is
                         // enabled by the first, while a.service falls through to the wildcard and
                         // is disabled.
                         root.write("/etc/vexmora/system-preset/10-local.preset", "enable b.service\ndisable *\n");
                         ASSERT_EQ(unit_file_enable(RUNTIME_SCOPE_SYSTEM, none, R, Names{"a.service"}, &l.changes,
                                                    &l.n_changes),
                                   1);
                         // No names are given, so the operation goes through the units it finds.
                         // The generated and the transient unit match the wildcard too but keep
                         // their states.
                         EXPECT_EQ(unit_file_preset_all(RUNTIME_SCOPE_SYSTEM, none, R, UNIT_FILE_PRESET_FULL,
                                                        &l.changes, &l.n_changes),
                                   1);
                 },
                 {{"a.service", "disabled"},
                  {"b.service", "enabled"},
                  {"t@.service", "disabled"},
                  {"gen.service", "generated"},
                  {"trans.service", "transient"}}},
        };
        // Root, units and change list are made anew in each round, so no scenario can see what
        // another left behind. R has to be set before the scenario runs, and the states are read
        // while the root still exists.
        for (const auto &s : scenarios) {
                SCOPED_TRACE(s.what);
                InstallRoot root;
                populate(root);
                R = root.root();
                ChangeList l;
                s.run(root, l);
                Strings units;
                for (const auto &[u, state] : s.want)
                        units.push_back(u);
                EXPECT_EQ(states(root, units), s.want);
        }
}

// In each case the valid a.service comes first. Were the names handled one by one, its links would
// already exist when the second name fails, and the comparison of /etc would show them.
TEST(InstallOperations, EnableIsAllOrNothing) {
        InstallRoot root;
        populate(root);
        // The unit exists just as a mask. It has to be there before the links are recorded below,
        // or it would count as a change made by the first case.
        root.link(etc + "/masked.service", "/dev/null");

        // The failed entry carries what was known at that point: the name as given where no file
        // was found or the name is invalid, and the full path where a file was found but cannot be
        // enabled. The last string, the link's source, stays empty.
        const struct {
                std::vector<const char *> names;
                int r;
                std::vector<Change> changes;
        } cases[] = {
                {{"a.service", "nothere.service"}, -ENOENT, {{-ENOENT, "nothere.service", ""}}},
                {{"a.service", "masked.service"}, -ERFKILL, {{-ERFKILL, etc + "/masked.service", ""}}},
                {{"a.service", "gen.service"},
                 -EADDRNOTAVAIL,
                 {{-EADDRNOTAVAIL, std::string(kGenerator) + "/gen.service", ""}}},
                {{"a.service", "trans.service"},
                 -EADDRNOTAVAIL,
                 {{-EADDRNOTAVAIL, std::string(kTransient) + "/trans.service", ""}}},
                {{"a.service", "bad"}, -EINVAL, {{-EINVAL, "bad", ""}}},
        };
        // One root serves all the cases, which works because none of them may change it. This list
        // is what each is held against.
        Strings before = root.links(etc);
        for (const auto &c : cases) {
                SCOPED_TRACE(c.names.back());
                // Names takes a braced list and not a vector, so the argument is built by hand.
                // The null is added here and not in the table, where back() must give the failing
                // name for the trace.
                std::vector<char *> v;
                for (const char *n : c.names)
                        v.push_back(const_cast<char *>(n));
                v.push_back(nullptr);
                ChangeList l;
                EXPECT_EQ(unit_file_enable(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), v.data(), &l.changes,
                                           &l.n_changes),
                          c.r);
                // Just the error is reported. An entry for a link of a.service would mean that
                // work had begun before the second name was checked.
                EXPECT_EQ(root.changes(l), c.changes);
                EXPECT_EQ(root.links(etc), before);
        }

        // No rules: nothing to link, and 0 says so.
        ChangeList l;
        EXPECT_EQ(unit_file_enable(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), Names{"static.service"},
                                   &l.changes, &l.n_changes),
                  0);
        EXPECT_EQ(root.changes(l), std::vector<Change>{});
}

TEST(InstallOperations, DisableGoesOnPastMissingUnits) {
        InstallRoot root;
        populate(root);
        // Leftovers of a unit whose file was removed.
        root.link(etc + "/multi-user.target.wants/gone.service", usr + "/gone.service");
        // The missing units stand on both sides of a.service in the calls below. So the test shows
        // that the operation goes on after a missing unit, and also that it still handles one
        // after a good one.
        root.link(etc + "/multi-user.target.wants/gone2.service", usr + "/gone2.service");
        ChangeList l;
        ASSERT_EQ(unit_file_enable(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), Names{"a.service"}, &l.changes,
                                   &l.n_changes),
                  1);
        // Drops the entries from enabling. The list is added to by later calls, and the
        // comparisons below are about disabling alone.
        l.clear();

        // A dry run reports what a real one removes, and removes nothing.
        Strings before = root.links(etc);
        // The result is 1 in spite of the missing units. They are reported as entries in the list
        // but do not make the call fail, unlike in enabling.
        EXPECT_EQ(unit_file_disable(RUNTIME_SCOPE_SYSTEM, UNIT_FILE_DRY_RUN, root.root(),
                                    Names{"gone.service", "a.service", "gone2.service"}, &l.changes, &l.n_changes),
                  1);
        // The entries have to be taken out before the list is cleared for the real run, as the two
        // are compared later.
        std::vector<Change> dry = root.changes(l);
        EXPECT_EQ(root.links(etc), before);
        l.clear();

        EXPECT_EQ(unit_file_disable(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(),
                                    Names{"gone.service", "a.service", "gone2.service"}, &l.changes, &l.n_changes),
                  1);
        std::vector<Change> real = root.changes(l);
        // The links of the missing units go along with those of a.service: they are found by their
        // names, and the files they point to need not exist.
        EXPECT_EQ(root.links(etc), Strings{});
        // The order of the entries is not part of what is tested, so both lists are sorted before
        // they are compared.
        std::sort(dry.begin(), dry.end());
        std::sort(real.begin(), real.end());
        EXPECT_EQ(dry, real);
        std::vector<Change> want = {
                {-ENOENT, "gone.service", ""},
                {-ENOENT, "gone.service", ""}, // once named, once marked
                {-ENOENT, "gone2.service", ""},
                {-ENOENT, "gone2.service", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/a-alias.service", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/multi-user.target.wants/a.service", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/multi-user.target.wants/gone.service", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/multi-user.target.wants/gone2.service", ""},
        };
        std::sort(want.begin(), want.end());
        EXPECT_EQ(real, want);

        // An invalid name ends it at once.
        l.clear();
        // The same invalid name gives -EUCLEAN here but -EINVAL from enabling. Callers that look
        // at the code have to know which operation they called.
        EXPECT_EQ(unit_file_disable(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), Names{"bad"}, &l.changes,
                                    &l.n_changes),
                  -EUCLEAN);
        EXPECT_EQ(root.changes(l), (std::vector<Change>{{-EUCLEAN, "bad", ""}}));
        // Nothing to remove, no rules: 0.
        l.clear();
        EXPECT_EQ(unit_file_disable(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), Names{"static.service"},
                                    &l.changes, &l.n_changes),
                  0);
}

// The steps share one root and build on each other. The masks made in the middle part are what the
// unmask part works on, and the file that blocks masking is used again there, so reordering the
// steps breaks the expectations.
TEST(InstallOperations, LinkMaskAndUnmask) {
        InstallRoot root;
        populate(root);
        // This file is below a search directory but not directly in it, so it cannot be found by
        // name, and linking it from there is refused too.
        root.write(usr + "/sub/deep.service");
        root.link("/opt/link.service", "/opt/ext.service");

        // The error tells the reason apart: a relative path is -EINVAL, a name without a unit
        // suffix -EUCLEAN, a symlink in place of a file -ELOOP even though its target could be
        // linked, and a valid name without a file -ENOENT.
        const struct {
                std::string path;
                int r;
                std::vector<Change> changes;
        } link_cases[] = {
                {"/opt/ext.service", 0, {{INSTALL_CHANGE_SYMLINK, etc + "/ext.service", "/opt/ext.service"}}},
                {usr + "/a.service", 0, {}}, // already in the search path: nothing to do
                {usr + "/sub/deep.service", -ETXTBSY, {{-ETXTBSY, usr + "/sub/deep.service", ""}}},
                {"opt/ext.service", -EINVAL, {{-EINVAL, "opt/ext.service", ""}}},
                {"/opt/link.service", -ELOOP, {{-ELOOP, "/opt/link.service", ""}}},
                {"/opt/nope", -EUCLEAN, {{-EUCLEAN, "/opt/nope", ""}}},
                {"/opt/missing.service", -ENOENT, {{-ENOENT, "/opt/missing.service", ""}}},
        };
        for (const auto &c : link_cases) {
                SCOPED_TRACE(c.path);
                ChangeList l;
                EXPECT_EQ(unit_file_link(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), Names{c.path.c_str()},
                                         &l.changes, &l.n_changes),
                          c.r);
                EXPECT_EQ(root.changes(l), c.changes);
        }

        // Every valid name is masked; an invalid one makes the result -EINVAL.
        ChangeList l;
        // The invalid name comes first, so the masks of the two others show that the operation
        // goes on after it. Here the error is in the result alone: the list has no entry for the
        // bad name, unlike in enabling and disabling.
        EXPECT_EQ(unit_file_mask(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(),
                                 Names{"bad", "a.service", "b.service"}, &l.changes, &l.n_changes),
                  -EINVAL);
        EXPECT_EQ(root.changes(l), (std::vector<Change>{{INSTALL_CHANGE_SYMLINK, etc + "/a.service", "/dev/null"},
                                                        {INSTALL_CHANGE_SYMLINK, etc + "/b.service", "/dev/null"}}));
        // A file in the way needs force.
        root.write(etc + "/static.service", "[Unit]\n");
        l.clear();
        // The file is left as it was and serves below as a unit in /etc that is not a mask.
        EXPECT_EQ(unit_file_mask(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), Names{"static.service"},
                                 &l.changes, &l.n_changes),
                  -EEXIST);

        // Unmask checks every name first; then the masks and the links to them go, also those that reach a mask
        // through another link.
        root.link(etc + "/x.target.wants/a.service", etc + "/a.service");
        // The relative target is resolved from the link's own directory. The chain is
        // y.target.wants/a.service, x.target.wants/a.service, a.service and then /dev/null, so
        // finding this link takes more than looking at its direct target.
        root.link(etc + "/y.target.wants/a.service", "../x.target.wants/a.service");
        l.clear();
        // The valid name is first, so its mask would be gone if names were handled as they are
        // checked.
        EXPECT_EQ(unit_file_unmask(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), Names{"a.service", "bad"},
                                   &l.changes, &l.n_changes),
                  -EINVAL);
        EXPECT_TRUE(root.exists(etc + "/a.service"));
        l.clear();
        EXPECT_EQ(unit_file_unmask(RUNTIME_SCOPE_SYSTEM, UNIT_FILE_DRY_RUN, root.root(), Names{"a.service"}, &l.changes,
                                   &l.n_changes),
                  0);
        // The mask stays, and the links to it, which still lead on through it to /dev/null, are found all the same:
        // a dry run tells what the real one does.
        // The links of one directory scan come in directory order.
        auto sorted = [](std::vector<Change> v) {
                std::sort(v.begin(), v.end());
                return v;
        };
        // One list serves the dry run and the real run, which is what proves that both report the
        // same links.
        std::vector<Change> want = {{INSTALL_CHANGE_UNLINK, etc + "/a.service", ""},
                                    {INSTALL_CHANGE_UNLINK, etc + "/x.target.wants/a.service", ""},
                                    {INSTALL_CHANGE_UNLINK, etc + "/y.target.wants/a.service", ""}};
        EXPECT_TRUE(root.exists(etc + "/a.service"));
        EXPECT_EQ(sorted(root.changes(l)), want);
        EXPECT_TRUE(root.exists(etc + "/x.target.wants/a.service"));
        EXPECT_TRUE(root.exists(etc + "/y.target.wants/a.service"));
        l.clear();
        // The repeated name must not give a second entry or an error for a mask that is already
        // gone. static.service is a regular file with content, so it is not taken for a mask.
        EXPECT_EQ(unit_file_unmask(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(),
                                   Names{"a.service", "a.service", "static.service"}, &l.changes, &l.n_changes),
                  0);
        EXPECT_EQ(sorted(root.changes(l)), want); // once each; a file that is no mask stays
        EXPECT_FALSE(root.exists(etc + "/y.target.wants/a.service"));
        EXPECT_FALSE(root.exists(etc + "/a.service"));
        EXPECT_TRUE(root.exists(etc + "/static.service"));
}

TEST(InstallOperations, UnmaskLeavesGeneratedMasks) {
        // Without a root the operation looks at the running system: a private root to pivot into.
        vxtest::SandboxOptions o;
        // The paths below are then used as they are, with plain system calls, and reach the
        // sandbox's own tree instead of the host's.
        o.pivot_root = true;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                vxtest::make_dirs(std::string(kGenerator));
                ASSERT_EQ(symlink("/dev/null", (std::string(kGenerator) + "/g.service").c_str()), 0);
                vxtest::make_dirs(etc);
                // An empty file counts as a mask just like a link to /dev/null, and unmasking
                // removes it. A file with content, such as static.service in the test before,
                // stays.
                vxtest::write_file(etc + "/h.service", ""); // no /dev here to link to

                ChangeList l;
                // The result is 0 although g.service remains masked. The caller learns of that
                // from the list alone.
                EXPECT_EQ(unit_file_unmask(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), nullptr,
                                           Names{"g.service", "h.service"}, &l.changes, &l.n_changes),
                          0);
                // The generated mask gets an entry with the unit's name and the path of the mask,
                // so the user can be told where it comes from. The other entry is a normal
                // removal.
                EXPECT_EQ(l.entries(""), (std::vector<Change>{
                                                 {INSTALL_CHANGE_IS_MASKED_GENERATOR, "g.service",
                                                  std::string(kGenerator) + "/g.service"},
                                                 {INSTALL_CHANGE_UNLINK, etc + "/h.service", ""},
                                         }));
                EXPECT_TRUE(vxtest::exists(std::string(kGenerator) + "/g.service"));
                EXPECT_FALSE(vxtest::exists(etc + "/h.service"));
        });
}

TEST(InstallOperations, Revert) {
        // Only in /etc: its drop-ins go, the file stays.
        InstallRoot root;
        // No copy exists under /usr, so this file is the unit itself and not an override.
        // Reverting must not delete it, while its drop-ins count as local changes.
        root.write(etc + "/local.service", "[Install]\nWantedBy=multi-user.target\n");
        root.write(etc + "/local.service.d/10-x.conf", "[Service]\n");
        // A second drop-in directory in /run shows that reverting is not limited to /etc.
        root.write(run + "/local.service.d/20-y.conf", "[Service]\n");
        ChangeList l;
        EXPECT_EQ(unit_file_revert(RUNTIME_SCOPE_SYSTEM, root.root(), Names{"local.service"}, &l.changes, &l.n_changes),
                  0);
        EXPECT_TRUE(root.exists(etc + "/local.service"));
        EXPECT_FALSE(root.exists(etc + "/local.service.d"));
        EXPECT_FALSE(root.exists(run + "/local.service.d"));
        // The directory is reported apart from the file in it, so one drop-in file gives two
        // entries.
        std::vector<Change> got = root.changes(l),
                            want = {
                                    {INSTALL_CHANGE_UNLINK, etc + "/local.service.d/10-x.conf", ""},
                                    {INSTALL_CHANGE_UNLINK, etc + "/local.service.d", ""},
                                    {INSTALL_CHANGE_UNLINK, run + "/local.service.d/20-y.conf", ""},
                                    {INSTALL_CHANGE_UNLINK, run + "/local.service.d", ""},
                            };
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);

        // Also under /usr: the /etc copy, its drop-ins and the links to them go; the vendor file stays.
        root.write(usr + "/v.service", "[Install]\nWantedBy=multi-user.target\n");
        // The content equals the vendor file's on purpose of the check: the copy goes because of
        // where it lies, not because it differs.
        root.write(etc + "/v.service", "[Install]\nWantedBy=multi-user.target\n");
        root.write(etc + "/v.service.d/override.conf", "[Service]\n");
        root.write(usr + "/v.service.d/vendor.conf", "[Service]\n");
        root.link(etc + "/v-alias.service", etc + "/v.service");
        // Both links lead to the copy in /etc, which is about to go. Left in place they would
        // point to nothing, so they have to be removed with it.
        root.link(etc + "/multi-user.target.wants/v.service", etc + "/v.service");
        // Drop-ins in this separate directory belong to the local changes as well, next to those
        // in the normal unit directory.
        root.write("/etc/vexmora/system.control/v.service.d/50-x.conf", "[Service]\n");
        l.clear();
        EXPECT_EQ(unit_file_revert(RUNTIME_SCOPE_SYSTEM, root.root(), Names{"v.service"}, &l.changes, &l.n_changes), 0);
        EXPECT_FALSE(root.exists(etc + "/v.service"));
        EXPECT_FALSE(root.exists(etc + "/v.service.d"));
        EXPECT_FALSE(root.exists("/etc/vexmora/system.control/v.service.d"));
        EXPECT_TRUE(root.exists(usr + "/v.service"));
        // The vendor's drop-in directory has the same name as the removed one. It stays because it
        // lies under /usr.
        EXPECT_TRUE(root.exists(usr + "/v.service.d/vendor.conf"));
        EXPECT_EQ(root.links(etc), Strings{});
        got = root.changes(l);
        want = {
                {INSTALL_CHANGE_UNLINK, "/etc/vexmora/system.control/v.service.d/50-x.conf", ""},
                {INSTALL_CHANGE_UNLINK, "/etc/vexmora/system.control/v.service.d", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/v.service.d/override.conf", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/v.service.d", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/v.service", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/v-alias.service", ""},
                {INSTALL_CHANGE_UNLINK, etc + "/multi-user.target.wants/v.service", ""},
        };
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);

        l.clear();
        // One invalid name makes the whole call fail, also when a valid one comes before it.
        EXPECT_EQ(unit_file_revert(RUNTIME_SCOPE_SYSTEM, root.root(), Names{"v.service", "bad"}, &l.changes,
                                   &l.n_changes),
                  -EINVAL);
}

TEST(InstallOperations, DefaultTarget) {
        InstallRoot root;
        populate(root);
        ChangeList l;
        // The first would make the link point to itself by name, the second is a valid unit but
        // not a target. Both are refused as arguments, whereas a valid target name without a file
        // gives -ENOENT.
        for (const char *bad : {"default.target", "a.service"})
                EXPECT_EQ(unit_file_set_default(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), bad, &l.changes,
                                                &l.n_changes),
                          -EINVAL);
        EXPECT_EQ(unit_file_set_default(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), "none.target", &l.changes,
                                        &l.n_changes),
                  -ENOENT);

        // The holder can tell whether the call wrote to it. On failure the output must be left
        // alone, which a variable that starts as null could not show.
        vxtest::Poisoned<char *, free> d;
        EXPECT_EQ(unit_file_get_default(RUNTIME_SCOPE_SYSTEM, root.root(), d.put()), -ENOENT);
        EXPECT_TRUE(d.untouched());

        // An alias in the vendor directory leads to its target.
        root.link(usr + "/default.target", "graphical.target");
        // The result is the name of the unit the link leads to, neither default.target nor a path.
        EXPECT_EQ(unit_file_get_default(RUNTIME_SCOPE_SYSTEM, root.root(), d.put()), 0);
        EXPECT_STREQ(d.get(), "graphical.target");

        // Replacing a different default needs force.
        l.clear();
        // This works without force although the vendor default is a different one: the new link
        // goes to /etc, where nothing is in the way yet. The next call meets this very link and
        // fails.
        EXPECT_EQ(unit_file_set_default(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), "multi-user.target",
                                        &l.changes, &l.n_changes),
                  1);
        l.clear();
        EXPECT_EQ(unit_file_set_default(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), "graphical.target",
                                        &l.changes, &l.n_changes),
                  -EEXIST);
        // With force the link to multi-user.target is replaced, and the count is 1 as for a first
        // setting.
        EXPECT_EQ(unit_file_set_default(RUNTIME_SCOPE_SYSTEM, UNIT_FILE_FORCE, root.root(), "graphical.target",
                                        &l.changes, &l.n_changes),
                  1);
        EXPECT_EQ(unit_file_get_default(RUNTIME_SCOPE_SYSTEM, root.root(), d.put()), 0);
        EXPECT_STREQ(d.get(), "graphical.target");

        // A masked default target is refused.
        unlink(root.at(etc + "/default.target").c_str());
        root.link(etc + "/default.target", "/dev/null");
        // The holder still has the string from the last successful call. It has to be put back to
        // its initial state, or the check for an untouched value below would mean nothing.
        d.reset();
        EXPECT_EQ(unit_file_get_default(RUNTIME_SCOPE_SYSTEM, root.root(), d.put()), -ERFKILL);
        EXPECT_TRUE(d.untouched());
}

TEST(InstallOperations, AddDependency) {
        InstallRoot root;
        populate(root);
        ChangeList l;
        // The target name is checked as well as the unit names, and the entry names the target,
        // not a.service.
        EXPECT_EQ(unit_file_add_dependency(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), Names{"a.service"},
                                           "bad", UNIT_WANTS, &l.changes, &l.n_changes),
                  -EUCLEAN);
        EXPECT_EQ(root.changes(l), (std::vector<Change>{{-EUCLEAN, "bad", ""}}));
        l.clear();
        // As in enabling, the good name comes first and must not be linked when the second one is
        // missing.
        EXPECT_EQ(unit_file_add_dependency(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(),
                                           Names{"a.service", "nothere.service"}, "graphical.target", UNIT_WANTS,
                                           &l.changes, &l.n_changes),
                  -ENOENT);
        EXPECT_EQ(root.links(etc), Strings{});

        l.clear();
        // UNIT_REQUIRES picks the .requires directory and the runtime flag puts it below /run. The
        // link carries the unit's own name and points to the vendor file.
        EXPECT_EQ(unit_file_add_dependency(RUNTIME_SCOPE_SYSTEM, UNIT_FILE_RUNTIME, root.root(), Names{"a.service"},
                                           "graphical.target", UNIT_REQUIRES, &l.changes, &l.n_changes),
                  1);
        // Only the dependency link: the alias of a.service is not made.
        EXPECT_EQ(root.changes(l),
                  (std::vector<Change>{
                          {INSTALL_CHANGE_SYMLINK, run + "/graphical.target.requires/a.service", usr + "/a.service"}}));
}

// The death checks run the calls in a child process, so the abort does not end the test program.
// The expected text names the condition, which shows that the intended check fired and not one on
// another of the null arguments.
TEST(InstallOperationsDeathTest, Preconditions) {
        EXPECT_DEATH(unit_file_enable(_RUNTIME_SCOPE_MAX, UnitFileFlags(0), nullptr, nullptr, nullptr, nullptr),
                     vxtest::assertion_failed("scope < _RUNTIME_SCOPE_MAX"));
        EXPECT_DEATH(unit_file_link(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), nullptr, nullptr, nullptr, nullptr),
                     vxtest::assertion_failed("changes"));
        // UNIT_AFTER is a real dependency type, but there is no link directory for it here, so
        // just wants and requires are accepted. The check comes before the null list is looked at.
        EXPECT_DEATH(unit_file_add_dependency(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), nullptr, nullptr, "a.target",
                                              UNIT_AFTER, nullptr, nullptr),
                     vxtest::assertion_failed("IN_SET(dep, UNIT_WANTS, UNIT_REQUIRES)"));
}

} // namespace

// Presets: the order of preset files across directories, the rules and their first match, template
// instance lists, the warnings about lines that do not parse, and the three modes of applying them.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install-preset.h"
#include "install-root.h"
#include "install-state.h"
#include "log-listeners.h"
#include "log.h"

namespace {

using vxtest::Change;
using vxtest::ChangeList;
using vxtest::InstallRoot;
using vxtest::kEtc;
using vxtest::kUsr;
using Strings = std::vector<std::string>;

// These are strings and not plain constants so that the tests can build paths with +. Paths made
// from them are meant below the test's root, which InstallRoot puts in front.
const std::string etc = kEtc, usr = kUsr;
const std::string vendor_presets = "/usr/lib/vexmora/system-preset", local_presets = "/etc/vexmora/system-preset";

// The int carries two kinds of answer: a preset action when it succeeds, or a negative errno.
// Without a cache the rules are read from disk again on each call; with one, the first call fills
// it and later calls are answered from it. A caller that passes a cache has to hand it to
// unit_file_presets_done() afterwards.
int query(const InstallRoot &root, const char *name, UnitFilePresets *cache = nullptr) {
        return unit_file_query_preset(RUNTIME_SCOPE_SYSTEM, root.root(), name, cache);
}

TEST(Presets, Names) {
        EXPECT_STREQ(preset_action_past_tense_to_string(PRESET_UNKNOWN), "unknown");
        EXPECT_STREQ(preset_action_past_tense_to_string(PRESET_ENABLE), "enabled");
        EXPECT_STREQ(preset_action_past_tense_to_string(PRESET_DISABLE), "disabled");
        EXPECT_STREQ(preset_action_past_tense_to_string(PRESET_IGNORE), "ignored");
        // The value one past the last action gives nullptr and not some neighbouring string, so
        // callers have to be ready for a null result.
        EXPECT_EQ(preset_action_past_tense_to_string(_PRESET_ACTION_MAX), nullptr);
        EXPECT_STREQ(unit_file_preset_mode_to_string(UNIT_FILE_PRESET_FULL), "full");
        // The numbers are pinned as well as the words: a reordered enum would still convert
        // consistently in both directions, but would fail here.
        EXPECT_EQ(unit_file_preset_mode_from_string("enable-only"), 1);
        EXPECT_EQ(unit_file_preset_mode_from_string("disable-only"), 2);
        // Matching is by exact case, so "Full" is refused although "full" is the name of a mode.
        EXPECT_EQ(unit_file_preset_mode_from_string("Full"), -EINVAL);
        // A null pointer has to be accepted; there is nothing to check but that the call returns.
        unit_file_presets_done(nullptr);
}

TEST(Presets, FilesAndRules) {
        const struct {
                const char *what;
                std::vector<std::pair<std::string, std::string>> files; // path below the root, content
                // The expected value is an action or a negative errno, so rows for refused names
                // need no column of their own.
                std::vector<std::pair<const char *, int>> queries;
        } cases[] = {
                {"no preset files at all", {}, {{"a.service", PRESET_ENABLE}}},
                {"the first matching rule wins",
                 {{vendor_presets + "/90-default.preset", "disable *\nenable a.service\n"}},
                 {{"a.service", PRESET_DISABLE}, {"b.socket", PRESET_DISABLE}}},
                // Files are read by name across the directories: 10-a before 20-b.
                {"order across directories",
                 {{vendor_presets + "/10-a.preset", "ignore a.service\n"},
                  {local_presets + "/20-b.preset", "disable a.service\ndisable b.service\n"}},
                 {{"a.service", PRESET_IGNORE}, {"b.service", PRESET_DISABLE}}},
                {"a local file of the same name replaces the vendor one",
                 {{vendor_presets + "/10-a.preset", "disable a.service\n"},
                  {local_presets + "/10-a.preset", "enable b.service\n"},
                  {vendor_presets + "/99-all.preset", "ignore *\n"}},
                 {{"a.service", PRESET_IGNORE}, {"b.service", PRESET_ENABLE}}},
                {"a local link to /dev/null removes the vendor file",
                 {{vendor_presets + "/10-a.preset", "disable a.service\n"}, {local_presets + "/10-a.preset", "@null"}},
                 {{"a.service", PRESET_ENABLE}}},
                {"no rule for the unit",
                 {{vendor_presets + "/10-a.preset", "disable b.service\n"}},
                 {{"a.service", PRESET_ENABLE}}},
                {"globs",
                 {{vendor_presets + "/10-a.preset", "# comment\n; comment\n\n  disable  x-*.service  \nenable *\n"}},
                 {{"x-1.service", PRESET_DISABLE}, {"y.service", PRESET_ENABLE}}},
                // The rest of a disable line is one pattern.
                {"a disable line naming two units",
                 {{vendor_presets + "/10-a.preset", "disable a.service b.service\ndisable\nignore *\n"}},
                 {{"a.service", PRESET_IGNORE}, {"b.service", PRESET_IGNORE}}},
                {"a backslash is an ordinary character",
                 {{vendor_presets + "/10-a.preset", "disable a\\x2d*\nignore *\n"}},
                 {{"a\\x2db.service", PRESET_DISABLE}, {"a-b.service", PRESET_IGNORE}}},
                // A query takes an instance list rule by its pattern only.
                {"instance lists",
                 {{vendor_presets + "/10-a.preset", "enable getty@.service tty1 tty2\ndisable *\n"}},
                 {{"getty@.service", PRESET_ENABLE}, {"getty@tty1.service", PRESET_DISABLE}}},
                {"names that are no unit names", {}, {{"bad", -EINVAL}}},
        };
        // Every case gets a root of its own, so no preset file leaks from one row into the next.
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                InstallRoot root;
                for (const auto &[path, content] : c.files) {
                        // "@null" is a marker known only to this loop: it asks for a link to
                        // /dev/null and is not written as content.
                        if (content == "@null")
                                root.link(path, "/dev/null");
                        else
                                root.write(path, content);
                }
                // The cache must start zeroed, since that is how a query sees that nothing has
                // been loaded yet. It is shared by the queries of one case and must not outlive
                // the root it was filled from.
                UnitFilePresets cache = {};
                for (const auto &[name, want] : c.queries) {
                        // Each name is asked twice, once with the files read anew and once through
                        // the cache. From the second name on, the cached call runs on rules loaded
                        // earlier, so a lookup that altered the cache would show up as a different
                        // answer.
                        EXPECT_EQ(query(root, name), want) << name;
                        EXPECT_EQ(query(root, name, &cache), want) << name;
                }
                unit_file_presets_done(&cache);
                // Releasing must also reset the count, so that a cache can be looked at or filled
                // again without pointing at freed rules.
                EXPECT_EQ(cache.n_rules, 0u);
        }
}

// Shows the price of a cache: it is a snapshot, and changes on disk are not seen until it is
// released.
TEST(Presets, CachedRulesAreNotReadAgain) {
        InstallRoot root;
        root.write(vendor_presets + "/10-a.preset", "disable a.service\n");
        UnitFilePresets cache = {};
        EXPECT_EQ(query(root, "a.service", &cache), PRESET_DISABLE);
        EXPECT_TRUE(cache.loaded);
        // The single line of the file gives a single rule; the count is that of parsed rules and
        // not of files.
        EXPECT_EQ(cache.n_rules, 1u);
        // The same path is overwritten with another action, so the two queries that follow can
        // only differ by where their rules come from.
        root.write(vendor_presets + "/10-a.preset", "ignore a.service\n");
        // Still the old answer: a loaded cache is used without a look at the files.
        EXPECT_EQ(query(root, "a.service", &cache), PRESET_DISABLE);
        // Without the cache the new content counts at once, which proves that the rewrite did
        // reach the disk.
        EXPECT_EQ(query(root, "a.service"), PRESET_IGNORE);
        unit_file_presets_done(&cache);
}

TEST(Presets, LinesThatDoNotParse) {
        // The messages are read back from a listening journal socket, so that the priority and the
        // exact text can be compared, not just the fact that something was logged.
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                InstallRoot root;
                std::string file = root.write(vendor_presets + "/10-a.preset",
                                              "enabled a.service\nenable\nenable a.service x y\nfrobnicate\n"
                                              "disable\nignore b.service\n");
                // The matching rule stands on the last line, so this also proves that the lines
                // refused above it do not end the reading of the file.
                EXPECT_EQ(query(root, "b.service"), PRESET_IGNORE);
                std::vector<std::pair<std::string, std::string>> warnings;
                // Only priority 4, the syslog warning level, is kept. Messages of other levels may
                // come and go without breaking the test.
                for (auto &[priority, message] : vxtest::drain_messages(journal))
                        if (priority == "4")
                                warnings.emplace_back(priority, message);
                // The whole list is compared in order: one warning for each refused line, numbered
                // from 1, and none for the lines that hold rules.
                EXPECT_EQ(warnings, (std::vector<std::pair<std::string, std::string>>{
                                            {"4", file + ":1: Couldn't parse line 'enabled a.service'. Ignoring."},
                                            {"4", file + ":2: Couldn't parse line 'enable'. Ignoring."},
                                            {"4", file + ":3: Couldn't parse line 'enable a.service x y'. Ignoring."},
                                            {"4", file + ":4: Couldn't parse line 'frobnicate'. Ignoring."},
                                    }));
        });

        InstallRoot root;
        // The second line is 10 bytes longer than 1 MiB. The first one would already answer the
        // query, but the whole file is parsed before a rule is looked up, so the long line makes
        // the query fail.
        root.write(vendor_presets + "/10-a.preset", "disable a.service\n" + std::string(1024 * 1024 + 10, 'x') + "\n");
        EXPECT_EQ(query(root, "a.service"), -ENOBUFS);
}

// The state of each unit after presetting.
std::vector<std::string> states(const InstallRoot &root, const std::vector<const char *> &units) {
        std::vector<std::string> v;
        for (const char *u : units) {
                // Set before each call so that a state left over from the previous unit cannot be
                // taken for this one's.
                UnitFileState s = _UNIT_FILE_STATE_INVALID;
                int r = unit_file_get_state(RUNTIME_SCOPE_SYSTEM, root.root(), u, &s);
                // A failure becomes the word "error" in its place and does not shorten the list.
                // With a missing second unit the result is {"enabled", "error"}, so positions
                // still match the names asked for.
                v.push_back(r < 0 ? "error" : unit_file_state_to_string(s));
        }
        return v;
}

TEST(Presets, Modes) {
        // Builds the opposite of what the presets ask for: on.service is to be enabled and has no
        // link, off.service is to be disabled and has one. Each half of a full preset therefore
        // has something to do, and a mode that leaves out one half leaves a visible trace.
        auto make = [](const InstallRoot &root) {
                root.write(usr + "/on.service", "[Install]\nWantedBy=multi-user.target\n");
                root.write(usr + "/off.service", "[Install]\nWantedBy=multi-user.target\n");
                root.link(etc + "/multi-user.target.wants/off.service", usr + "/off.service");
                root.write(usr + "/multi-user.target");
                root.write(vendor_presets + "/10-a.preset", "enable on.service\ndisable off.service\n");
        };
        // The list ends with a null pointer, which is how the length is told. The casts are there
        // because the parameter is an array of char *, while the names are literals.
        char *names[] = {const_cast<char *>("on.service"), const_cast<char *>("off.service"), nullptr};
        const struct {
                UnitFilePresetMode mode;
                // The return value counts on the enabling side only. A full preset gives 1 for
                // on.service, and the removed link of off.service adds nothing; disable-only gives
                // 0 although it did change off.service.
                int r;
                std::vector<std::string> after; // on, off
        } cases[] = {
                {UNIT_FILE_PRESET_FULL, 1, {"enabled", "disabled"}},
                {UNIT_FILE_PRESET_ENABLE_ONLY, 1, {"enabled", "enabled"}},
                {UNIT_FILE_PRESET_DISABLE_ONLY, 0, {"disabled", "disabled"}},
        };
        // The root is built anew for each mode, since the links made or removed by one mode would
        // decide the states seen by the next.
        for (const auto &c : cases) {
                SCOPED_TRACE(unit_file_preset_mode_to_string(c.mode));
                InstallRoot root;
                make(root);
                ChangeList l;
                EXPECT_EQ(unit_file_preset(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), names, c.mode,
                                           &l.changes, &l.n_changes),
                          c.r);
                // Reading the states back checks the links on disk independently of the returned
                // count and the change list.
                EXPECT_EQ(states(root, {"on.service", "off.service"}), c.after);
        }

        // At runtime the links go to /run.
        InstallRoot root;
        make(root);
        ChangeList l;
        // Enable-only keeps this to a single unit: only on.service has a link to gain.
        EXPECT_EQ(unit_file_preset(RUNTIME_SCOPE_SYSTEM, UNIT_FILE_RUNTIME, root.root(), names,
                                   UNIT_FILE_PRESET_ENABLE_ONLY, &l.changes, &l.n_changes),
                  1);
        // The suffix comes from where the link lies. A link in the /etc directory would have been
        // reported as plain "enabled".
        EXPECT_EQ(states(root, {"on.service"}), Strings{"enabled-runtime"});
}

TEST(Presets, TemplatesAliasesAndFailures) {
        // One root serves all steps below, so their order matters: the links made for the getty
        // instances are still there when the states are read at the end.
        InstallRoot root;
        root.write(usr + "/getty@.service", "[Install]\nWantedBy=getty.target\n");
        root.write(usr + "/getty.target");
        root.write(usr + "/plain@.service", "[Install]\nWantedBy=multi-user.target\n");
        root.write(usr + "/a.service", "[Install]\nWantedBy=multi-user.target\n");
        // The link is relative and lies beside its target, which makes alias.service a second name
        // of a.service and not a unit of its own.
        root.link(usr + "/alias.service", "a.service");
        root.link(etc + "/masked.service", "/dev/null");
        // Order matters, as the first match wins: "enable *" has to come last, or it would take
        // a.service before its disable rule is reached. It also catches masked.service, which no
        // earlier line names.
        root.write(vendor_presets + "/10-a.preset",
                   "enable getty@.service tty1 tty2\ndisable a.service\nenable plain@.service\nenable *\n");

        // The template's rule enables the instances it lists.
        ChangeList l;
        char *getty[] = {const_cast<char *>("getty@.service"), nullptr};
        EXPECT_EQ(unit_file_preset(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), getty, UNIT_FILE_PRESET_FULL,
                                   &l.changes, &l.n_changes),
                  2);
        // Both links lead to the template file, since no file exists for the single instances; the
        // instance is told by the link's name alone.
        EXPECT_EQ(root.links(etc + "/getty.target.wants"),
                  (Strings{etc + "/getty.target.wants/getty@tty1.service -> " + usr + "/getty@.service",
                           etc + "/getty.target.wants/getty@tty2.service -> " + usr + "/getty@.service"}));

        // Presetting an instance by name matches the list; one not listed falls through to "enable *".
        l.clear();
        char *instances[] = {const_cast<char *>("getty@tty3.service"), nullptr};
        // tty3 is not in the list "tty1 tty2", so the template's rule is passed over and the last
        // rule enables it. Had the rule been matched by its pattern alone, the missing list entry
        // would have gone unnoticed.
        EXPECT_EQ(unit_file_preset(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), instances,
                                   UNIT_FILE_PRESET_FULL, &l.changes, &l.n_changes),
                  1);

        // An alias is left to its unit; a template without instances is skipped quietly.
        l.clear();
        char *others[] = {const_cast<char *>("alias.service"), const_cast<char *>("plain@.service"), nullptr};
        EXPECT_EQ(unit_file_preset(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), others, UNIT_FILE_PRESET_FULL,
                                   &l.changes, &l.n_changes),
                  0);
        // Not even an error is recorded for the two names, which is what tells skipping from
        // failing.
        EXPECT_EQ(root.changes(l), std::vector<Change>{});

        // Every named unit must be usable before anything changes.
        l.clear();
        // A picture of the links before the refused call, to be compared with the state after it.
        Strings before = root.links(etc);
        char *bad[] = {const_cast<char *>("a.service"), const_cast<char *>("masked.service"), nullptr};
        // The masked unit decides the result for the whole call, although a.service before it is
        // usable.
        EXPECT_EQ(unit_file_preset(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), bad, UNIT_FILE_PRESET_FULL,
                                   &l.changes, &l.n_changes),
                  -ERFKILL);
        EXPECT_EQ(root.links(etc), before);
        char *missing[] = {const_cast<char *>("none.service"), nullptr};
        EXPECT_EQ(unit_file_preset(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), missing, UNIT_FILE_PRESET_FULL,
                                   &l.changes, &l.n_changes),
                  -ENOENT);

        // Preset-all records such units and goes on.
        l.clear();
        // Only success is asked for here, not a count, because the number depends on all the units
        // in the root.
        EXPECT_GE(unit_file_preset_all(RUNTIME_SCOPE_SYSTEM, UnitFileFlags(0), root.root(), UNIT_FILE_PRESET_FULL,
                                       &l.changes, &l.n_changes),
                  0);
        std::vector<Change> got = root.changes(l);
        // The first field of a change holds a negative errno when the unit could not be handled,
        // and the path names the masking link. Searching for it leaves room for other changes in
        // the list.
        EXPECT_NE(std::find(got.begin(), got.end(), Change{-ERFKILL, etc + "/masked.service", ""}), got.end());
        // The call neither removed the mask nor undid the tty1 instance from the first step, and
        // the disable rule kept a.service from being enabled by "enable *".
        EXPECT_EQ(states(root, {"a.service", "getty@tty1.service", "masked.service"}),
                  (Strings{"disabled", "enabled", "masked"}));
}

} // namespace

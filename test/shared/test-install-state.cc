// Unit file states derived from where the files lie and which links lead to them, and the list of
// unit files with their states.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hashmap.h"
#include "install-root.h"
#include "install-state.h"
#include "poisoned.h"

namespace {

using vxtest::InstallRoot;
using vxtest::kEtc;
using vxtest::kGenerator;
using vxtest::kRun;
using vxtest::kTransient;
using vxtest::kUsr;

const std::string etc = kEtc, run = kRun, usr = kUsr;
// Ends with a newline so that a case can append a further [Install] line, as the one with
// DefaultInstance= does.
const std::string with_rules = "[Install]\nWantedBy=multi-user.target\n";

TEST(UnitFileState, Names) {
        // The position in this array is the expected number of the state. A state added to the
        // enum needs its name here too, or the loop below would read past the end.
        const char *names[] = {"enabled",   "enabled-runtime", "linked", "linked-runtime", "alias",
                               "masked",    "masked-runtime",  "static", "disabled",       "indirect",
                               "generated", "transient",       "bad"};
        for (int s = 0; s < _UNIT_FILE_STATE_MAX; s++) {
                EXPECT_STREQ(unit_file_state_to_string(UnitFileState(s)), names[s]);
                // The same row is checked in the other direction, so both conversions have to
                // agree on the number.
                EXPECT_EQ(unit_file_state_from_string(names[s]), s);
        }
        // A literal number as well, which pins the value itself and not just the agreement of the
        // two tables.
        EXPECT_EQ(unit_file_state_from_string("masked-runtime"), 6);
        EXPECT_EQ(unit_file_state_from_string("Masked"), -EINVAL);
        EXPECT_EQ(unit_file_state_to_string(_UNIT_FILE_STATE_MAX), nullptr);
}

TEST(UnitFileState, Derivation) {
        // Each row builds one layout in an empty root and names the state that must follow.
        // Neighbouring rows often differ in a single link or line, and that difference is what the
        // state depends on.
        const struct {
                const char *what;
                // A callback and not a list of files, because the rows need files, links and
                // contents in different mixtures.
                std::function<void(const InstallRoot &)> setup;
                const char *name;
                UnitFileState state;
        } cases[] = {
                {"rules, no link", [](auto &r) { r.write(usr + "/a.service", with_rules); }, "a.service",
                 UNIT_FILE_DISABLED},
                {"rules, link in the configuration",
                 [](auto &r) {
                         // Rules alone would give "disabled", as in the row before; it is the link
                         // in a .wants directory below /etc that makes the difference.
                         r.write(usr + "/a.service", with_rules);
                         r.link(etc + "/multi-user.target.wants/a.service", usr + "/a.service");
                 },
                 "a.service", UNIT_FILE_ENABLED},
                {"link in /run only",
                 [](auto &r) {
                         r.write(usr + "/a.service", with_rules);
                         // The same link below /run gives the runtime form of the state.
                         r.link(run + "/multi-user.target.wants/a.service", usr + "/a.service");
                 },
                 "a.service", UNIT_FILE_ENABLED_RUNTIME},
                {"link in a vendor directory only",
                 [](auto &r) {
                         r.write(usr + "/a.service", with_rules);
                         // A link in the vendor directory is no decision of the administrator, so
                         // a unit that has rules still counts as disabled.
                         r.link(usr + "/multi-user.target.wants/a.service", usr + "/a.service");
                 },
                 "a.service", UNIT_FILE_DISABLED},
                {"no rules, vendor link",
                 [](auto &r) {
                         // Without rules there is nothing to enable or disable, so the same vendor
                         // link ends in "static".
                         r.write(usr + "/a.service");
                         r.link(usr + "/multi-user.target.wants/a.service", usr + "/a.service");
                 },
                 "a.service", UNIT_FILE_STATIC},
                {"instance enabled by a vendor link",
                 [](auto &r) {
                         r.write(usr + "/t@.service", with_rules);
                         r.link(usr + "/multi-user.target.wants/t@x.service", usr + "/t@.service");
                 },
                 "t@x.service", UNIT_FILE_STATIC},
                {"instance served by its template is no alias",
                 [](auto &r) { r.write(usr + "/t@.service", with_rules); }, "t@y.service", UNIT_FILE_DISABLED},
                {"linked",
                 [](auto &r) {
                         // The file lies outside the unit directories and is reached only by a
                         // link of the same name. That makes it linked, not enabled, even though
                         // it has rules.
                         r.write("/opt/a.service", with_rules);
                         r.link(etc + "/a.service", "/opt/a.service");
                 },
                 "a.service", UNIT_FILE_LINKED},
                {"linked at runtime",
                 [](auto &r) {
                         r.write("/opt/a.service", with_rules);
                         r.link(run + "/a.service", "/opt/a.service");
                 },
                 "a.service", UNIT_FILE_LINKED_RUNTIME},
                {"masked in /etc", [](auto &r) { r.link(etc + "/a.service", "/dev/null"); }, "a.service",
                 UNIT_FILE_MASKED},
                {"masked in /run", [](auto &r) { r.link(run + "/a.service", "/dev/null"); }, "a.service",
                 UNIT_FILE_MASKED_RUNTIME},
                {"masked by an empty file", [](auto &r) { r.write(etc + "/a.service", ""); }, "a.service",
                 UNIT_FILE_MASKED},
                {"alias",
                 [](auto &r) {
                         r.write(usr + "/a.service", with_rules);
                         // Asked for by the second name, the answer is "alias"; the state of
                         // a.service itself is not looked for here.
                         r.link(usr + "/b.service", "a.service");
                 },
                 "b.service", UNIT_FILE_ALIAS},
                {"enabled under an alias it declares",
                 [](auto &r) {
                         r.write(usr + "/a.service", "[Install]\nAlias=b.service\n");
                         // The link's name is one that Alias= announces, so it counts as the
                         // unit's own installation.
                         r.link(etc + "/b.service", usr + "/a.service");
                 },
                 "a.service", UNIT_FILE_ENABLED},
                {"a link under a name it does not declare",
                 [](auto &r) {
                         r.write(usr + "/a.service", with_rules);
                         // The file does not declare other.service, so the link is found but is
                         // not its installation: the state is "indirect" and not "enabled".
                         r.link(etc + "/other.service", usr + "/a.service");
                 },
                 "a.service", UNIT_FILE_INDIRECT},
                {"a template enabled through its default instance",
                 [](auto &r) {
                         r.write(usr + "/t@.service", with_rules + "DefaultInstance=d\n");
                         r.link(etc + "/multi-user.target.wants/t@d.service", usr + "/t@.service");
                 },
                 "t@.service", UNIT_FILE_ENABLED},
                {"only Also=", [](auto &r) { r.write(usr + "/a.service", "[Install]\nAlso=b.service\n"); }, "a.service",
                 UNIT_FILE_INDIRECT},
                {"nothing", [](auto &r) { r.write(usr + "/a.service"); }, "a.service", UNIT_FILE_STATIC},
                {"generated, whatever links exist",
                 [](auto &r) {
                         r.write(std::string(kGenerator) + "/a.service", with_rules);
                         // In any other directory this link would make the unit enabled; here the
                         // place of the file decides first.
                         r.link(etc + "/multi-user.target.wants/a.service", std::string(kGenerator) + "/a.service");
                 },
                 "a.service", UNIT_FILE_GENERATED},
                {"transient", [](auto &r) { r.write(std::string(kTransient) + "/a.service"); }, "a.service",
                 UNIT_FILE_TRANSIENT},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                InstallRoot root;
                c.setup(root);
                UnitFileState s = _UNIT_FILE_STATE_INVALID;
                // The state is asked for in two ways, with search paths that are already set up
                // and with the root alone. Both have to give the same answer.
                EXPECT_EQ(unit_file_lookup_state(RUNTIME_SCOPE_SYSTEM, &root.lp(), c.name, &s), 0);
                EXPECT_EQ(s, c.state) << unit_file_state_to_string(s);
                EXPECT_EQ(unit_file_get_state(RUNTIME_SCOPE_SYSTEM, root.root(), c.name, &s), 0);
                EXPECT_EQ(s, c.state);
                // Without an out only existence is told.
                EXPECT_EQ(unit_file_lookup_state(RUNTIME_SCOPE_SYSTEM, &root.lp(), c.name, nullptr), 0);
        }

        InstallRoot root;
        // One marked variable for all the failing calls: it is checked once at the end, so none of
        // them may have written to it.
        vxtest::Poisoned<UnitFileState> s;
        EXPECT_EQ(unit_file_lookup_state(RUNTIME_SCOPE_SYSTEM, &root.lp(), "bad", s.put()), -EINVAL);
        EXPECT_EQ(unit_file_lookup_state(RUNTIME_SCOPE_SYSTEM, &root.lp(), "none.service", s.put()), -ENOENT);
        // The name is found but leads nowhere, and that has an error of its own, apart from a name
        // that is not found at all.
        root.link(usr + "/dangling.service", "gone.service");
        EXPECT_EQ(unit_file_lookup_state(RUNTIME_SCOPE_SYSTEM, &root.lp(), "dangling.service", s.put()), -ENOLINK);
        EXPECT_TRUE(s.untouched());
}

std::map<std::string, std::pair<std::string, std::string>> list(const InstallRoot &root, char **states, char **patterns,
                                                                int *ret = nullptr) {
        Hashmap *h = nullptr;
        // Null for states or patterns means no filter. The table is made by the call and released
        // below.
        int r = unit_file_get_list(RUNTIME_SCOPE_SYSTEM, root.root(), states, patterns, &h);
        if (ret)
                *ret = r;
        // Stays empty when the call fails. An empty result alone therefore does not tell failure
        // from no match; ret does.
        std::map<std::string, std::pair<std::string, std::string>> m;
        if (r < 0)
                return m;
        // Paths and states are copied into strings before the table is released. Cutting off the
        // root's length leaves paths that can be compared with the constants above, such as those
        // below /etc.
        for (auto [k, v] : hashmap_entries<const char *, UnitFileListEntry *>(h))
                m[k] = {std::string(v->path).substr(root.path().size()), unit_file_state_to_string(v->state)};
        hashmap_free(h);
        return m;
}

TEST(UnitFileState, List) {
        InstallRoot root;
        root.write(usr + "/a.service", with_rules);
        root.write(etc + "/a.service", with_rules); // the first directory wins
        // Leads to the /etc copy, which is the one that hides the vendor file, so the listed unit
        // is enabled.
        root.link(etc + "/multi-user.target.wants/a.service", etc + "/a.service");
        root.write(usr + "/b.service", with_rules);
        // Has no rules given, hence "static" in the expected list.
        root.write(usr + "/c.socket");
        // In a list a link that leads nowhere is an entry with state "bad", where the lookup of a
        // single unit fails with -ENOLINK.
        root.link(usr + "/dangling.service", "gone.service");
        // This and the next two must not be listed: a name without a unit suffix, a hidden file,
        // and a directory whose name looks like a unit.
        root.write(usr + "/not-a-unit");
        root.write(usr + "/.hidden.service");
        root.mkdir(usr + "/dir.service");

        using Entry = std::pair<std::string, std::string>;
        // Kept as a variable because the filtered results below are picked from it.
        std::map<std::string, Entry> all = {
                {"a.service", {etc + "/a.service", "enabled"}},
                {"b.service", {usr + "/b.service", "disabled"}},
                {"c.socket", {usr + "/c.socket", "static"}},
                {"dangling.service", {usr + "/dangling.service", "bad"}},
        };
        EXPECT_EQ(list(root, nullptr, nullptr), all);

        char *enabled[] = {const_cast<char *>("enabled"), nullptr};
        // Filtering goes by the derived state, so b.service with its "disabled" drops out.
        EXPECT_EQ(list(root, enabled, nullptr), (std::map<std::string, Entry>{{"a.service", all["a.service"]}}));
        // One matching pattern is enough: c.socket comes in by the first and b.service by the
        // second.
        char *sockets[] = {const_cast<char *>("*.socket"), const_cast<char *>("b*"), nullptr};
        EXPECT_EQ(list(root, nullptr, sockets),
                  (std::map<std::string, Entry>{{"b.service", all["b.service"]}, {"c.socket", all["c.socket"]}}));
        char *nothing[] = {const_cast<char *>("x*"), nullptr};
        // Starts as 1 so that the 0 below is known to come from the call. It shows that no match
        // is a success.
        int r = 1;
        EXPECT_EQ(list(root, nullptr, nothing, &r), (std::map<std::string, Entry>{}));
        EXPECT_EQ(r, 0);
        // A list with no elements filters nothing, just like a null pointer, instead of matching
        // nothing.
        char *empty[] = {nullptr};
        EXPECT_EQ(list(root, empty, empty), all);
}

} // namespace

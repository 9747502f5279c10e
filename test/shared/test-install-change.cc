// Change lists of the installation operations: appending, the type names, the error texts with their
// bus error names, and what the dump logs.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "death-text.h"
#include "glyph-util.h"
#include "install-change.h"
#include "install-root.h"
#include "log-listeners.h"
#include "log.h"
#include "poisoned.h"

namespace {

using vxtest::ChangeList;

// Entries are collected in a ChangeList, whose array pointer and counter are handed to
// install_changes_add(), and the later tests turn such entries into names, error texts and log
// messages. One int carries both outcomes: a type from zero up is a change made or skipped, a
// negative one is an errno. Since the add call returns the type it was given, a caller can record
// a failure and return it in one step.
TEST(InstallChanges, AddSimplifiesAndReturnsTheType) {
        ChangeList l;
        // The doubled slash, the "." component and the trailing slash are there to be removed:
        // "/etc//a/./b.service/" has to be stored as "/etc/a/b.service", and the source gets the
        // same treatment.
        EXPECT_EQ(install_changes_add(&l.changes, &l.n_changes, INSTALL_CHANGE_SYMLINK, "/etc//a/./b.service/",
                                      "/usr//lib/./b.service"),
                  INSTALL_CHANGE_SYMLINK);
        EXPECT_EQ(install_changes_add(&l.changes, &l.n_changes, -EEXIST, "/etc/c.service", nullptr), -EEXIST);
        // This is the lower edge of the accepted range; -4096, one further down, trips the
        // assertion in the death test below.
        EXPECT_EQ(install_changes_add(&l.changes, &l.n_changes, -4095, "x", nullptr), -4095);
        // A fatal check, because the lines after it index into the array and would read past its
        // end if an entry were missing.
        ASSERT_EQ(l.n_changes, 3u);
        EXPECT_STREQ(l.changes[0].path, "/etc/a/b.service");
        EXPECT_STREQ(l.changes[0].source, "/usr/lib/b.service");
        EXPECT_EQ(l.changes[1].type, -EEXIST);
        // A source that was not given stays a null pointer and does not become an empty string;
        // the error texts below are chosen by that difference.
        EXPECT_EQ(l.changes[1].source, nullptr);

        // Without a list nothing is recorded, and the type still comes back.
        EXPECT_EQ(install_changes_add(nullptr, nullptr, -ENOENT, "a.service", nullptr), -ENOENT);
        EXPECT_EQ(install_changes_add(nullptr, nullptr, INSTALL_CHANGE_UNLINK, "a.service", nullptr),
                  INSTALL_CHANGE_UNLINK);
        // A null list is fine as long as the count is 0; with a count of 1 the same call is an
        // assertion failure.
        install_changes_free(nullptr, 0);
}

// EXPECT_DEATH runs its statement in a child process, so c and n in this process stay null and 0,
// and each call starts from the same empty list.
TEST(InstallChangesDeathTest, Preconditions) {
        InstallChange *c = nullptr;
        size_t n = 0;
        // The array pointer and the counter come as a pair: both given, or both null to record
        // nothing.
        EXPECT_DEATH(install_changes_add(&c, nullptr, 0, "a", nullptr),
                     vxtest::assertion_failed("!changes == !n_changes"));
        // _INSTALL_CHANGE_TYPE_MAX lies one past the last valid type, so this call and the next
        // probe just outside the two ends of the range.
        EXPECT_DEATH(install_changes_add(&c, &n, _INSTALL_CHANGE_TYPE_MAX, "a", nullptr),
                     vxtest::assertion_failed("INSTALL_CHANGE_TYPE_VALID(type)"));
        EXPECT_DEATH(install_changes_add(&c, &n, -4096, "a", nullptr),
                     vxtest::assertion_failed("INSTALL_CHANGE_TYPE_VALID(type)"));
        // Type 0 is valid, so it is the missing path alone that stops this call.
        EXPECT_DEATH(install_changes_add(&c, &n, 0, nullptr, nullptr), vxtest::assertion_failed("path"));
        EXPECT_DEATH(install_changes_free(nullptr, 1), vxtest::assertion_failed("changes || n_changes == 0"));
        // A negative overall error may need a message that names the verb, so the verb must be
        // there. With error 0 a null verb is accepted, as the Dump test shows.
        EXPECT_DEATH(install_changes_dump(-EIO, nullptr, nullptr, 0, false),
                     vxtest::assertion_failed("verb || error >= 0"));
}

// The position in the array is the expected numeric value, so reordering either the enum or this
// list makes the round trip fail.
TEST(InstallChanges, TypeNames) {
        const char *names[] = {"symlink",
                               "unlink",
                               "masked",
                               "masked by generator",
                               "dangling",
                               "destination not present",
                               "auxiliary unit failed"};
        // The bound comes from the enum and not from the array: a new type needs its name added
        // here at the same position.
        for (int t = 0; t < _INSTALL_CHANGE_TYPE_MAX; t++) {
                EXPECT_STREQ(install_change_type_to_string(InstallChangeType(t)), names[t]);
                EXPECT_EQ(install_change_type_from_string(names[t]), t);
        }
        // Names are matched whole: "masked" is a prefix of this string and has the value 2, yet
        // the result is 3.
        EXPECT_EQ(install_change_type_from_string("masked by generator"), 3);
        EXPECT_EQ(install_change_type_from_string("Masked"), -EINVAL);
        EXPECT_EQ(install_change_type_from_string(nullptr), -EINVAL);
        // Values just outside the table on both sides give null, so a caller that prints the name
        // has to expect that.
        EXPECT_EQ(install_change_type_to_string(InstallChangeType(7)), nullptr);
        EXPECT_EQ(install_change_type_to_string(InstallChangeType(-1)), nullptr);
}

// The errno selects the text, and for -EEXIST and -EXDEV the presence of a source selects between
// two wordings. Distinct errnos can share a bus error name, so the name alone does not identify
// the failure.
TEST(InstallChanges, ErrorTexts) {
        // Path is the destination and source the unit it refers to, which the texts may mention in
        // the opposite order: -EXDEV with path "b.socket" and source "a.service" reads "Cannot
        // alias a.service as b.socket".
        const struct {
                int type;
                const char *path, *source;
                const char *text, *bus_error;
        } cases[] = {
                {-EEXIST, "/etc/a", nullptr, "File '/etc/a' already exists", "org.freedesktop.vexmora1.UnitExists"},
                {-EEXIST, "/etc/a", "/usr/b", "File '/etc/a' already exists and is a symlink to /usr/b",
                 "org.freedesktop.vexmora1.UnitExists"},
                {-ERFKILL, "/etc/a.service", nullptr, "Unit /etc/a.service is masked",
                 "org.freedesktop.vexmora1.UnitMasked"},
                {-EADDRNOTAVAIL, "/run/g/a.service", nullptr, "Unit /run/g/a.service is transient or generated",
                 "org.freedesktop.vexmora1.UnitGenerated"},
                {-ETXTBSY, "/usr/lib/x/a.service", nullptr,
                 "File '/usr/lib/x/a.service' is under the vexmora unit hierarchy already",
                 "org.freedesktop.vexmora1.UnitBadPath"},
                {-EBADSLT, "a@%Z.service", nullptr, "Invalid specifier in unit a@%Z.service",
                 "org.freedesktop.vexmora1.BadUnitSetting"},
                {-EIDRM, "b.target", "a@.service",
                 "Refusing to operate on template unit a@.service when destination unit b.target is a non-template "
                 "unit",
                 "org.freedesktop.vexmora1.BadUnitSetting"},
                {-EUCLEAN, "nope", nullptr, "Invalid unit name nope", "org.freedesktop.vexmora1.BadUnitSetting"},
                {-ELOOP, "a.service", nullptr, "Refusing to operate on linked unit file a.service",
                 "org.freedesktop.vexmora1.UnitLinked"},
                {-EXDEV, "b.socket", "a.service", "Cannot alias a.service as b.socket",
                 "org.freedesktop.vexmora1.BadUnitSetting"},
                {-EXDEV, "x/b.service", nullptr, "Invalid unit reference x/b.service",
                 "org.freedesktop.vexmora1.BadUnitSetting"},
                {-ENOENT, "a.service", nullptr, "Unit a.service does not exist", "org.freedesktop.vexmora1.NoSuchUnit"},
                {-ENOLINK, "a.service", nullptr, "Unit a.service is an unresolvable alias",
                 "org.freedesktop.vexmora1.NoSuchUnit"},
                {-EUNATCH, "a.service", nullptr, "Cannot resolve specifiers in unit a.service",
                 "org.freedesktop.vexmora1.BadUnitSetting"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                // The entry is filled by hand with string literals, hence the casts. It must never
                // be given to code that frees its strings, which is why no ChangeList is used
                // here.
                InstallChange change = {c.type, const_cast<char *>(c.path), const_cast<char *>(c.source)};
                vxtest::Poisoned<char *, free> text;
                const char *bus_error = nullptr;
                // Fatal on failure, because the comparisons below need both outputs to have been
                // stored.
                ASSERT_EQ(install_change_dump_error(&change, text.put(), &bus_error), 0);
                EXPECT_STREQ(text.get(), c.text);
                // The text is allocated and released with free(), whereas the bus error name is
                // only borrowed and must not be freed.
                EXPECT_STREQ(bus_error, c.bus_error);
                // The bus error name is optional.
                EXPECT_EQ(install_change_dump_error(&change, text.put(), nullptr), 0);
        }

        // Without a text of its own the errno comes back and nothing is stored.
        InstallChange change = {-EACCES, const_cast<char *>("/etc/a"), nullptr};
        // Fresh wrappers, so that the untouched() checks speak about this one call and not about
        // results left from the loop.
        vxtest::Poisoned<char *, free> text;
        vxtest::Poisoned<const char *> bus_error;
        // Getting the errno back lets the caller fall back to strerror(), which is how the -EACCES
        // entry is worded in the Dump test.
        EXPECT_EQ(install_change_dump_error(&change, text.put(), bus_error.put()), -EACCES);
        EXPECT_TRUE(text.untouched());
        EXPECT_TRUE(bus_error.untouched());
}

TEST(InstallChanges, Dump) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                ChangeList l;
                // The list holds one entry for each type name, then two failures: -EACCES, which
                // has no text of its own, and -ENOENT, which has one.
                install_changes_add(&l.changes, &l.n_changes, INSTALL_CHANGE_SYMLINK, "/etc/x.target.wants/a.service",
                                    "/usr/lib/a.service");
                install_changes_add(&l.changes, &l.n_changes, INSTALL_CHANGE_UNLINK, "/etc/b.service", nullptr);
                install_changes_add(&l.changes, &l.n_changes, INSTALL_CHANGE_IS_MASKED, "/etc/c.service", nullptr);
                install_changes_add(&l.changes, &l.n_changes, INSTALL_CHANGE_IS_MASKED_GENERATOR, "d.service",
                                    "/run/g/d.service");
                install_changes_add(&l.changes, &l.n_changes, INSTALL_CHANGE_IS_DANGLING, "/etc/e.service", nullptr);
                install_changes_add(&l.changes, &l.n_changes, INSTALL_CHANGE_DESTINATION_NOT_PRESENT, "x.target",
                                    "/usr/lib/a.service");
                install_changes_add(&l.changes, &l.n_changes, INSTALL_CHANGE_AUXILIARY_FAILED, "f.service", nullptr);
                install_changes_add(&l.changes, &l.n_changes, -EACCES, "/etc/g.service", nullptr);
                install_changes_add(&l.changes, &l.n_changes, -ENOENT, "h.service", nullptr);

                // The glyph is asked for at run time, so the expected text follows whichever form
                // of the arrow is in use.
                const char *arrow = special_glyph(SPECIAL_GLYPH_ARROW_RIGHT);
                // Nine entries must give nine messages in list order; a tenth for -EIO would break
                // the comparison.
                install_changes_dump(-EIO, "enable", l.changes, l.n_changes, false);
                // The first member is the syslog priority as a string: 6 is info, 4 warning and 3
                // error.
                std::vector<std::pair<std::string, std::string>> want = {
                        {"6", std::string("Created symlink '/etc/x.target.wants/a.service' ") + arrow +
                                      " '/usr/lib/a.service'."},
                        {"6", "Removed '/etc/b.service'."},
                        {"6", "Unit /etc/c.service is masked, ignoring."},
                        {"6", "Unit d.service is masked via a generator and cannot be unmasked, skipping."},
                        {"6", "Unit /etc/e.service is an alias to a non-existent unit, ignoring."},
                        {"4", "Unit /usr/lib/a.service is added as a dependency to a non-existent unit x.target."},
                        {"4", "Failed to enable auxiliary unit f.service, ignoring."},
                        {"3", std::string("Failed to enable unit /etc/g.service: ") + strerror(EACCES)},
                        {"3", "Failed to enable unit: Unit h.service does not exist"},
                };
                EXPECT_EQ(vxtest::drain_messages(journal), want); // the overall error was already told

                // Quiet drops the successes, never the failures.
                install_changes_dump(0, "disable", l.changes, l.n_changes, true);
                // Quiet also leaves out the two warnings of priority 4, so of nine entries just
                // the two with a negative type are logged, now with the verb "disable".
                want = {
                        {"3", std::string("Failed to disable unit /etc/g.service: ") + strerror(EACCES)},
                        {"3", "Failed to disable unit: Unit h.service does not exist"},
                };
                EXPECT_EQ(vxtest::drain_messages(journal), want);
                // The count of 2 limits the dump to the symlink and unlink entries. Both are
                // silenced by quiet, and error 0 adds nothing, so no message is left and the verb
                // is not needed.
                install_changes_dump(0, nullptr, l.changes, 2, true);
                EXPECT_TRUE(vxtest::logged(journal, nullptr));

                // An error without a failure entry is logged once, at the end.
                install_changes_dump(-EIO, "mask", l.changes, 2, true);
                EXPECT_TRUE(vxtest::logged(journal, std::string("Failed to mask unit: ") + strerror(EIO) + ".",
                                           {{"PRIORITY", "3"}}));
        });
}

} // namespace

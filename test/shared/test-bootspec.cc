// The boot menu over partition roots in scratch directories: boot counters, entry files and loader.conf, unified
// kernel images that clang and lld-link build with sections llvm-objcopy adds, add-ons, the order of the entries,
// their shown titles, the default and selected entries, the loader's own entries and the loader variables.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bootspec.h"
#include "efi-machine.h"
#include "files.h"
#include "log-capture.h"
#include "missing-peer.h"
#include "pe-image-builder.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using vxtest::capture_log;

// Owns a BootConfig for the length of a test, freed by the destructor even when an ASSERT leaves
// early. Strings that a test stores in it have to come from the heap, which is why the tests below
// use strdup. Pass get() on instead of copying a Config: the copy would hold the same pointers and
// free them a second time.
struct Config {
        BootConfig c = BOOT_CONFIG_NULL;
        ~Config() { boot_config_free(&c); }
        BootConfig *operator->() { return &c; }
        BootConfig *get() { return &c; }
        // Lists the identifiers in array order, so that one comparison of the vector checks which
        // entries exist, how many there are and how they are sorted.
        std::vector<std::string> ids() const {
                std::vector<std::string> v;
                for (size_t i = 0; i < c.n_entries; i++)
                        v.emplace_back(c.entries[i].id);
                return v;
        }
        // Matches the identifier exactly, case included, and returns a reference into the entries
        // array. Don't keep it across a call that adds or sorts entries. A missing identifier
        // throws, which gtest reports as a failure of that test, and nothing is read past the
        // array.
        const BootEntry &entry(const std::string &id) const {
                for (size_t i = 0; i < c.n_entries; i++)
                        if (id == c.entries[i].id)
                                return c.entries[i];
                throw std::runtime_error("no entry " + id);
        }
};

// Copies the list into strings so that gtest compares the texts, not the pointers, and prints both
// sides when they differ.
std::vector<std::string> strv(char **l) {
        std::vector<std::string> v;
        for (char *s : strv_range(l))
                v.emplace_back(s);
        return v;
}

// Building a std::string from a null pointer is undefined, so null gets a visible text. The add-on
// comparison further down expects exactly "(null)" for a missing command line.
std::string str(const char *s) {
        return s ? s : "(null)";
}

// Adds an entry file given as text, as the directory scan would.
int add_type1(BootConfig *c, const std::string &fname, std::string text, BootEntrySource source = BOOT_ENTRY_ESP) {
        FILE *f = fmemopen(text.data(), text.size(), "r");
        EXPECT_TRUE(f);
        int r = boot_config_load_type1(c, f, "/esp", source, "/esp/loader/entries", fname.c_str());
        fclose(f);
        return r;
}

TEST(BootFilenameExtractTries, Counters) {
        // A counter is "+LEFT" or "+LEFT-DONE" directly before the last suffix. In "a+1+2.conf"
        // just the last group counts, which leaves "a+1.conf" with 2 tries. In "a+1.b.conf"
        // something stands between the digits and the last suffix, so the name stays whole.
        // Malformed groups such as "+3x" are part of the name and no error, but a number above
        // INT_MAX is one: 2147483647 passes and 2147483648 gives -ERANGE.
        const struct {
                const char *name;
                int r;
                const char *stripped;
                // UINT_MAX means that there is no such counter, which must stay distinct from 0, a
                // counter that has run out. So "foo+3.conf" gives left 3 and done UINT_MAX.
                unsigned left, done;
        } cases[] = {
                {"foo+3-1.conf", 0, "foo.conf", 3, 1},
                {"foo+3.conf", 0, "foo.conf", 3, UINT_MAX},
                {"foo+0-3.conf", 0, "foo.conf", 0, 3},
                {"foo+2147483647.conf", 0, "foo.conf", INT_MAX, UINT_MAX},
                {"foo+.conf", 0, "foo+.conf", UINT_MAX, UINT_MAX},
                {"foo+3x.conf", 0, "foo+3x.conf", UINT_MAX, UINT_MAX},
                {"foo+3-.conf", 0, "foo+3-.conf", UINT_MAX, UINT_MAX},
                {"a+1.b.conf", 0, "a+1.b.conf", UINT_MAX, UINT_MAX},
                {"a+1+2.conf", 0, "a+1.conf", 2, UINT_MAX},
                {"foo+3", 0, "foo+3", UINT_MAX, UINT_MAX},
                {"foo+2147483648.conf", -ERANGE, nullptr, 0, 0},
                {"foo+99999999999.conf", -ERANGE, nullptr, 0, 0},
                {"foo+1-99999999999.conf", -ERANGE, nullptr, 0, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Fresh holders in each round, so that untouched() speaks about this call and not
                // about the case before it.
                vxtest::Poisoned<char *, free> stripped;
                vxtest::Poisoned<unsigned> left, done;
                int r;
                std::string log = capture_log(
                        [&] { r = boot_filename_extract_tries(c.name, stripped.put(), left.put(), done.put()); });
                // This has to be an ASSERT: with an unexpected result the code below would take
                // the wrong branch and read outputs that may not have been set.
                ASSERT_EQ(r, c.r);
                if (r < 0) {
                        EXPECT_LOGGED(log, std::string("Failed to parse tries counter of filename '") + c.name +
                                                   "': Numerical result out of range");
                        // A failure writes none of the outputs, not even a part that parsed: in
                        // "foo+1-99999999999.conf" the 1 is fine and just the second number
                        // overflows, yet left stays untouched too.
                        EXPECT_TRUE(stripped.untouched() && left.untouched() && done.untouched());
                        continue;
                }
                EXPECT_STREQ(stripped.get(), c.stripped);
                EXPECT_EQ(left.get(), c.left);
                EXPECT_EQ(done.get(), c.done);
        }
}

TEST(BootEntryNames, Tables) {
        EXPECT_STREQ(boot_entry_type_to_string(BOOT_ENTRY_TYPE2), "type2");
        EXPECT_STREQ(boot_entry_type_description_to_string(BOOT_ENTRY_AUTO), "Automatic");
        EXPECT_EQ(boot_entry_type_from_string("loader"), BOOT_ENTRY_LOADER);
        // Parsing a name is case-sensitive, unlike the lookup of entry identifiers.
        EXPECT_EQ(boot_entry_type_from_string("Loader"), -EINVAL);
        // The _MAX value is one past the last valid one and gives null, not a read beyond the
        // table.
        EXPECT_EQ(boot_entry_type_to_string(_BOOT_ENTRY_TYPE_MAX), nullptr);
        EXPECT_STREQ(boot_entry_source_to_string(BOOT_ENTRY_XBOOTLDR), "xbootldr");
        EXPECT_STREQ(boot_entry_source_description_to_string(BOOT_ENTRY_ESP), "EFI System Partition");
        EXPECT_EQ(boot_entry_source_description_to_string(_BOOT_ENTRY_SOURCE_MAX), nullptr);
}

// One file mixes good and bad lines. A bad line costs just itself: it is logged and skipped, and
// the load still returns 0 and adds the entry.
TEST(BootEntryType1, Keys) {
        Config c;
        std::string log = capture_log([&] {
                ASSERT_EQ(add_type1(c.get(), "a+3-1.conf",
                                    "# comment\n"
                                    "  title   Vex Linux  \n"
                                    "title\n"
                                    "Title x\n"
                                    "version 6.1\r\n"
                                    "sort-key vex\n"
                                    "machine-id 0123\n"
                                    "architecture x64\n"
                                    "options quiet splash\n"
                                    "options\n"
                                    "options \"root=/dev/a b\"\n"
                                    "linux /a/../b\n"
                                    "linux vmlinuz\n"
                                    "linux /a/\n"
                                    "efi //x/./y.efi\n"
                                    "initrd /i1\n"
                                    "initrd i2\n"
                                    "devicetree /d.dtb\n"
                                    "devicetree-overlay /a.dtbo /b/ c\\d.dtbo\n"
                                    "devicetree-overlay\n"
                                    "unknown-key value\n"),
                          0);
        });
        // An ASSERT inside the lambda above leaves just the lambda, not the test. This check is
        // what keeps entries[0] from being read when nothing was loaded.
        ASSERT_EQ(c->n_entries, 1u);
        const BootEntry &e = c->entries[0];
        EXPECT_EQ(e.type, BOOT_ENTRY_TYPE1);
        // The counters are cut from the identifier and the old identifier also loses the suffix:
        // "a+3-1.conf" becomes "a.conf" and "a". The path keeps the name as it is on disk, because
        // that is the file to open or rename.
        EXPECT_STREQ(e.id, "a.conf");
        EXPECT_STREQ(e.id_old, "a");
        EXPECT_EQ(e.id_without_profile, nullptr);
        EXPECT_STREQ(e.path, "/esp/loader/entries/a+3-1.conf");
        EXPECT_STREQ(e.root, "/esp");
        EXPECT_EQ(e.tries_left, 3u);
        EXPECT_EQ(e.tries_done, 1u);
        // Blanks around the value are gone, and the later "title" line without a value did not
        // clear it.
        EXPECT_STREQ(e.title, "Vex Linux");
        // The line ended in CR LF, and the CR must not end up in the version.
        EXPECT_STREQ(e.version, "6.1");
        EXPECT_STREQ(e.sort_key, "vex");
        EXPECT_STREQ(e.machine_id, "0123");
        EXPECT_STREQ(e.architecture, "x64");
        // Option lines add up, one list element for each line that has a value. The text is not
        // split at blanks and its quotes stay in place, since it is meant for a kernel command
        // line and not for a shell.
        EXPECT_EQ(strv(e.options), (std::vector<std::string>{"quiet splash", "\"root=/dev/a b\""}));
        // Three lines set this field. "/a/../b" is refused, "vmlinuz" is accepted and gets its
        // leading slash, and the refused "/a/" after it does not take the value away.
        EXPECT_STREQ(e.kernel, "/vmlinuz");
        EXPECT_STREQ(e.efi, "/x/y.efi");
        EXPECT_EQ(strv(e.initrd), (std::vector<std::string>{"/i1", "/i2"}));
        EXPECT_STREQ(e.device_tree, "/d.dtb");
        // This key takes several paths on one line. The bad "/b/" in the middle is dropped alone
        // and its neighbours stay. The backslash is kept as a character of the name, not read as
        // an escape.
        EXPECT_EQ(strv(e.device_tree_overlay), (std::vector<std::string>{"/a.dtbo", "/c\\d.dtbo"}));
        // The entry points into the array of its own config, at the index of its source, so it
        // must not outlive that config.
        EXPECT_EQ(e.global_addons, &c->global_addons[BOOT_ENTRY_ESP]);
        EXPECT_EQ(e.profile, 0u);

        const char *file = "/esp/loader/entries/a+3-1.conf";
        for (std::string want : {
                     std::string(file) + ":3: Field 'title' without value, ignoring line.",
                     std::string(file) + ":4: Unknown line 'Title', ignoring.",
                     std::string(file) + ":12: Path in field 'linux' is not normalized, ignoring: /a/../b",
                     std::string(file) + ":14: Path in field 'linux' has trailing slash, ignoring: /a/",
                     std::string(file) + ":19: Path in field 'devicetree-overlay' has trailing slash, ignoring: /b/",
                     std::string(file) + ":21: Unknown line 'unknown-key', ignoring.",
             })
                EXPECT_LOGGED(log, want);
        EXPECT_EQ(log.find(":11:"), std::string::npos) << "options without value is silent: " << log;
        EXPECT_EQ(log.find(":20:"), std::string::npos) << log;
}

TEST(BootEntryType1, RefusedFiles) {
        // A null text stands for the overlong file that the loop makes up. The other refusals come
        // from the file name alone, so their text is empty.
        const struct {
                const char *name, *text;
                int r;
                const char *message;
        } cases[] = {
                {"bad name.conf", "", -EINVAL, "Invalid loader entry name: bad name.conf"},
                {"foo.txt", "", -EINVAL, "Invalid loader entry file suffix: foo.txt"},
                {"foo+99999999999.conf", "", -ERANGE, "Failed to parse tries counter of filename"},
                {"long.conf", nullptr, -ENOBUFS, "long.conf:2: Line too long."},
        };
        for (const auto &k : cases) {
                SCOPED_TRACE(k.name);
                Config c;
                std::string text = k.text ? k.text : "title a\n" + std::string(1024 * 1024 + 1, 'x') + "\n";
                int r;
                std::string log = capture_log([&] { r = add_type1(c.get(), k.name, text); });
                EXPECT_EQ(r, k.r);
                EXPECT_LOGGED(log, k.message);
                // Nothing half-read may stay behind: in the overlong file the title had already
                // been parsed when the error came, and the list is still empty.
                EXPECT_EQ(c->n_entries, 0u);
        }
        // The suffix is recognised in either case and cut from the old identifier, while the rest
        // keeps its spelling: "FOO.CONF" gives "FOO".
        Config c;
        ASSERT_EQ(add_type1(c.get(), "FOO.CONF", "title x\n"), 0);
        EXPECT_STREQ(c->entries[0].id_old, "FOO");
}

TEST(BootLoaderConf, Keys) {
        Config c;
        std::string text = "timeout 3\ndefault foo*\ndefault bar*\nconsole-mode max\nfancy 1\neditor\n";
        FILE *f = fmemopen(text.data(), text.size(), "r");
        int r;
        std::string log = capture_log([&] { r = boot_loader_read_conf(c.get(), f, "/esp/loader/loader.conf"); });
        fclose(f);
        // Success is 1 here, not 0 as with the entry files.
        EXPECT_EQ(r, 1);
        EXPECT_STREQ(c->default_pattern, "bar*");
        EXPECT_LOGGED(log, "/esp/loader/loader.conf:5: Unknown line 'fancy', ignoring.");
        EXPECT_LOGGED(log, "/esp/loader/loader.conf:6: Field 'editor' without value, ignoring line.");
        // "timeout" and "console-mode" are known keys whose values are not checked here; what
        // matters is that they are not reported as unknown.
        EXPECT_EQ(log.find("timeout"), std::string::npos) << log;
        EXPECT_EQ(log.find("console-mode"), std::string::npos) << log;
}

// Two partition roots: the scans, loader.conf of the ESP only, a file reachable twice counted once.
TEST(BootConfigLoad, EntryDirectories) {
        vxtest::TempDir t("bootspec");
        // Both roots lie in one scratch directory and so on one file system, without which the
        // hard link between them could not be made.
        std::string esp = t / "esp", xbootldr = t / "xbootldr";
        vxtest::make_dirs(esp + "/loader/entries");
        vxtest::make_dirs(xbootldr + "/loader/entries");
        vxtest::write_file(esp + "/loader/loader.conf", "default b*\n");
        vxtest::write_file(xbootldr + "/loader/loader.conf", "default x*\n");
        // The sort keys 1, 2 and 3 fix the menu order, so the checks on ids don't depend on the
        // order in which the directories are listed.
        vxtest::write_file(esp + "/loader/entries/a.conf", "title A\nsort-key 1\n");
        vxtest::write_file(esp + "/loader/entries/b.CONF", "title B\nsort-key 2\n");
        vxtest::write_file(esp + "/loader/entries/foo+99999999999.conf", "title F\n");
        vxtest::write_file(esp + "/loader/entries/.hidden.conf", "title H\n");
        vxtest::write_file(esp + "/loader/entries/c.conf~", "title C\n");
        vxtest::write_file(esp + "/loader/entries/notes.txt", "title N\n");
        vxtest::make_dirs(esp + "/loader/entries/dir.conf");
        // The link points to a good file and is still refused: the entry is opened without
        // following symbolic links, which fails with the "Too many levels of symbolic links"
        // expected below.
        ASSERT_EQ(symlink("a.conf", (esp + "/loader/entries/sym.conf").c_str()), 0);
        ASSERT_EQ(link((esp + "/loader/entries/a.conf").c_str(), (esp + "/loader/entries/hard.conf").c_str()), 0);
        // The same inode under another name in the other root. The check for "b.CONF" at index 1
        // holds because the ESP is scanned first, so its name is the one that stays.
        ASSERT_EQ(link((esp + "/loader/entries/b.CONF").c_str(), (xbootldr + "/loader/entries/x.conf").c_str()), 0);
        vxtest::write_file(xbootldr + "/loader/entries/y.conf", "title Y\nsort-key 3\n");

        Config c;
        int r;
        std::string log = capture_log([&] { r = boot_config_load(c.get(), esp.c_str(), xbootldr.c_str()); });
        // Bad files in the directory don't fail the load. Of the eleven names in the two
        // directories three become entries: one for a.conf and hard.conf, one for b.CONF and
        // x.conf, and y.conf. The others are skipped, with a message for the bad counter and the
        // symbolic link.
        ASSERT_EQ(r, 0) << log;
        std::vector<std::string> ids = c.ids();
        ASSERT_EQ(ids.size(), 3u) << log;
        // a.conf or hard.conf, whichever the directory lists first: one file, one entry.
        EXPECT_TRUE(ids[0] == "a.conf" || ids[0] == "hard.conf") << ids[0];
        EXPECT_EQ(ids[1], "b.CONF");
        EXPECT_EQ(ids[2], "y.conf");
        EXPECT_EQ(c.entry("y.conf").source, BOOT_ENTRY_XBOOTLDR);
        EXPECT_EQ(c.entry("y.conf").global_addons, &c->global_addons[BOOT_ENTRY_XBOOTLDR]);
        EXPECT_STREQ(c.entry("y.conf").path, (xbootldr + "/loader/entries/y.conf").c_str());
        EXPECT_STREQ(c->default_pattern, "b*");
        EXPECT_LOGGED(log, "Failed to parse tries counter of filename 'foo+99999999999.conf'");
        EXPECT_LOGGED(log, "Failed to open " + esp +
                                   "/loader/entries/sym.conf, ignoring: Too many levels of "
                                   "symbolic links");

        // A root without a loader directory and a root that does not exist both count as empty,
        // not as errors.
        Config none;
        vxtest::TempDir empty("bootspec-empty");
        EXPECT_EQ(boot_config_load(none.get(), empty.path().c_str(), (empty / "missing").c_str()), 0);
        EXPECT_EQ(none->n_entries, 0u);
}

// The menu order, and the same order whichever order the entries were found in.
TEST(BootConfigFinalize, Order) {
        using Files = std::vector<std::pair<std::string, std::string>>;
        // Each case isolates one step of the comparison. Version 1.10 goes before 1.9 because
        // numbers are compared as numbers. An exhausted counter outweighs even a sort key:
        // "a+0.conf" has one and still comes last. The four foo files share the identifier
        // "foo.conf", so just their counters can separate them, and the one without a counter
        // leads.
        const struct {
                const char *what;
                Files files;
                std::vector<std::string> paths; // file names in menu order
        } cases[] = {
                {"sort keys before none",
                 {{"z.conf", "sort-key a\n"}, {"y.conf", "sort-key b\n"}, {"x.conf", ""}},
                 {"z.conf", "y.conf", "x.conf"}},
                {"versions, the higher first",
                 {{"a.conf", "sort-key s\nmachine-id m\nversion 1.9\n"},
                  {"b.conf", "sort-key s\nmachine-id m\nversion 1.10\n"}},
                 {"b.conf", "a.conf"}},
                {"no machine ID first",
                 {{"a.conf", "sort-key s\nmachine-id m\n"}, {"b.conf", "sort-key s\n"}},
                 {"b.conf", "a.conf"}},
                {"machine IDs ascending",
                 {{"a.conf", "sort-key s\nmachine-id n\n"}, {"b.conf", "sort-key s\nmachine-id m\n"}},
                 {"b.conf", "a.conf"}},
                {"identifiers as versions, the higher first",
                 {{"foo-6.1.conf", ""}, {"foo-6.10.conf", ""}, {"foo-6.9.conf", ""}},
                 {"foo-6.10.conf", "foo-6.9.conf", "foo-6.1.conf"}},
                {"exhausted last",
                 {{"a+0.conf", "sort-key a\n"}, {"b.conf", ""}, {"c+1.conf", ""}},
                 {"c+1.conf", "b.conf", "a+0.conf"}},
                {"counters: more left, then fewer done",
                 {{"foo+1.conf", ""}, {"foo+5-3.conf", ""}, {"foo+5-1.conf", ""}, {"foo.conf", ""}},
                 {"foo.conf", "foo+5-1.conf", "foo+5-3.conf", "foo+1.conf"}},
        };
        for (const auto &k : cases) {
                SCOPED_TRACE(k.what);
                // Running the list both ways catches a comparison that calls two entries equal: a
                // tie would leave them in the order they were added, and one of the two rounds
                // would fail.
                for (bool reversed : {false, true}) {
                        Files files = k.files;
                        if (reversed)
                                std::reverse(files.begin(), files.end());
                        Config c;
                        for (const auto &[name, text] : files)
                                ASSERT_EQ(add_type1(c.get(), name, text), 0) << name;
                        ASSERT_EQ(boot_config_finalize(c.get()), 0);
                        std::vector<std::string> paths;
                        for (size_t i = 0; i < c->n_entries; i++)
                                paths.emplace_back(strrchr(c->entries[i].path, '/') + 1);
                        EXPECT_EQ(paths, k.paths) << (reversed ? "reversed" : "forward");
                }
        }
}

TEST(BootConfigFinalize, UniqueTitles) {
        // Texts become e0.conf, e1.conf in order, and the menu shows e1 first. A clash is resolved
        // step by step, adding the version, then the machine ID, then the identifier, until the
        // titles differ. Two entries "Linux" with version 6 both become "Linux (6)", still clash
        // and end as "Linux (6) (e1.conf)" and "Linux (6) (e0.conf)". An entry whose title clashes
        // with none gets nothing added, even if it has a version.
        const struct {
                const char *what;
                std::vector<std::string> texts;
                std::vector<std::string> shown;
        } cases[] = {
                {"versions",
                 {"title Linux\nversion 6.1\n", "title Linux\nversion 6.2\n"},
                 {"Linux (6.2)", "Linux (6.1)"}},
                {"machine IDs",
                 {"title Linux\nversion 6.1\nmachine-id m1\n", "title Linux\nversion 6.1\nmachine-id m2\n"},
                 {"Linux (6.1) (m2)", "Linux (6.1) (m1)"}},
                {"identifiers",
                 {"title Linux\nversion 6\n", "title Linux\nversion 6\n"},
                 {"Linux (6) (e1.conf)", "Linux (6) (e0.conf)"}},
                {"the unique one stays", {"title Linux\n", "title Other\nversion 2\n"}, {"Other", "Linux"}},
                {"no title: the identifier", {"", "title e0.conf\n"}, {"e0.conf (e1.conf)", "e0.conf (e0.conf)"}},
        };
        for (const auto &k : cases) {
                SCOPED_TRACE(k.what);
                Config c;
                for (size_t i = 0; i < k.texts.size(); i++)
                        ASSERT_EQ(add_type1(c.get(), "e" + std::to_string(i) + ".conf", k.texts[i]), 0);
                ASSERT_EQ(boot_config_finalize(c.get()), 0);
                std::vector<std::string> shown;
                for (size_t i = 0; i < c->n_entries; i++)
                        shown.emplace_back(boot_entry_title(&c->entries[i]));
                EXPECT_EQ(shown, k.shown);
        }
}

// The default and selected entries from the loader's choices and loader.conf's pattern.
TEST(BootConfigSelect, DefaultAndSelected) {
        // The sort keys put bar.conf at index 0 and FOO-1.conf at 1, and -1 means no entry. With
        // "@saved" the one-shot choice stands for the selected entry: "foo-1.conf" matches index 1
        // ignoring case, ahead of the default "bar.conf". "@other" names nothing known and falls
        // through to "bar.conf" at 0. A selected entry that is gone leaves -1 there, while the
        // default still falls back to the first entry.
        const struct {
                const char *oneshot, *def, *pattern, *selected;
                ssize_t default_entry, selected_entry;
        } cases[] = {
                {nullptr, nullptr, "foo*", nullptr, 1, -1},          // FOO-1.conf, ignoring case
                {nullptr, nullptr, "nothing*", nullptr, 0, -1},      // the first entry
                {nullptr, "bar.conf", "foo*", nullptr, 0, -1},       // LoaderEntryDefault before the pattern
                {"FOO-1.CONF", "bar.conf", nullptr, nullptr, 1, -1}, // the one-shot entry first
                {"@saved", "bar.conf", nullptr, "foo-1.conf", 1, 1},
                {"@SAVED", "foo*", nullptr, nullptr, 1, -1}, // nothing saved: the next rule
                {"@other", "bar.conf", nullptr, "foo-1.conf", 0, 1},
                {nullptr, nullptr, nullptr, "gone.conf", 0, -1},
        };
        for (const auto &k : cases) {
                SCOPED_TRACE(std::string(str(k.oneshot)) + " " + str(k.def) + " " + str(k.pattern) + " " +
                             str(k.selected));
                Config c;
                ASSERT_EQ(add_type1(c.get(), "bar.conf", "sort-key a\n"), 0);
                ASSERT_EQ(add_type1(c.get(), "FOO-1.conf", "sort-key b\n"), 0);
                ASSERT_EQ(boot_config_finalize(c.get()), 0);
                // The fields are set by hand after the entries are sorted, because the results are
                // indexes into the sorted list. They are copied with strdup since the config frees
                // them.
                c->entry_oneshot = k.oneshot ? strdup(k.oneshot) : nullptr;
                c->entry_default = k.def ? strdup(k.def) : nullptr;
                c->default_pattern = k.pattern ? strdup(k.pattern) : nullptr;
                c->entry_selected = k.selected ? strdup(k.selected) : nullptr;
                // The true skips the EFI variables, so the choices set above are used as they are
                // and the machine that runs the test has no influence.
                ASSERT_EQ(boot_config_select_special_entries(c.get(), true), 0);
                EXPECT_EQ(c->default_entry, k.default_entry);
                EXPECT_EQ(c->selected_entry, k.selected_entry);
        }
        Config empty;
        ASSERT_EQ(boot_config_select_special_entries(empty.get(), true), 0);
        // Without entries there is no first one to fall back to, so the default is -1 and not 0.
        EXPECT_EQ(empty->default_entry, -1);
        EXPECT_EQ(empty->selected_entry, -1);
}

// The loader's variables on a made-up EFI machine: what they name wins over loader.conf.
TEST(BootConfigSelect, LoaderVariables) {
        vxtest::on_efi_machine([] {
                // A variable's file name is its name, a dash and the vendor GUID; the dash is
                // already part of this string.
                const std::string guid = "-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f";
                // EFI strings are UTF-16 with a terminator, so two zero bytes follow the text.
                vxtest::put_efi_variable("LoaderEntryDefault" + guid,
                                         vxtest::utf16le(u"bar.conf") + std::string(2, '\0'));
                vxtest::put_efi_variable("LoaderEntrySelected" + guid,
                                         vxtest::utf16le(u"FOO-1.conf") + std::string(2, '\0'));
                Config c;
                // The sort keys are swapped against the test before: FOO-1.conf is now 0 and
                // bar.conf 1. The pattern "foo*" alone would give 0, so a default of 1 proves that
                // the variable won.
                ASSERT_EQ(add_type1(c.get(), "bar.conf", "sort-key b\n"), 0);
                ASSERT_EQ(add_type1(c.get(), "FOO-1.conf", "sort-key a\n"), 0);
                ASSERT_EQ(boot_config_finalize(c.get()), 0);
                c->default_pattern = strdup("foo*");
                ASSERT_EQ(boot_config_select_special_entries(c.get(), false), 0);
                // No one-shot variable was written, and an absent variable leaves the field null
                // without failing the call.
                EXPECT_EQ(c->entry_oneshot, nullptr);
                EXPECT_STREQ(c->entry_default, "bar.conf");
                EXPECT_STREQ(c->entry_selected, "FOO-1.conf");
                EXPECT_EQ(c->default_entry, 1);
                EXPECT_EQ(c->selected_entry, 0);

                // The variables are still set on this machine, so a null default here shows that
                // the true really kept them from being read.
                Config skipped;
                ASSERT_EQ(add_type1(skipped.get(), "bar.conf", ""), 0);
                ASSERT_EQ(boot_config_select_special_entries(skipped.get(), true), 0);
                EXPECT_EQ(skipped->entry_default, nullptr);
        });
}

TEST(BootConfigAugment, LoaderEntries) {
        for (bool only_auto : {false, true}) {
                SCOPED_TRACE(only_auto ? "only automatic" : "all");
                Config c;
                ASSERT_EQ(add_type1(c.get(), "bar.conf", ""), 0);
                ASSERT_EQ(boot_config_finalize(c.get()), 0);
                // The four names take different ways: one that has a built-in title, another
                // automatic one, "BAR" for an entry that already exists, and "other" without the
                // "auto-" prefix, which is left out when just automatic entries are wanted.
                auto list = STRV_MAKE("auto-windows", "auto-foo", "BAR", "other");
                ASSERT_EQ(boot_config_augment_from_loader(c.get(), list, only_auto), 0);
                // New entries go behind the sorted ones, in the order of the list. "BAR" adds
                // nothing, because it equals the old identifier "bar" of bar.conf ignoring case;
                // that entry is merely marked as reported.
                std::vector<std::string> want = {"bar.conf", "auto-windows", "auto-foo"};
                if (!only_auto)
                        want.push_back("other");
                EXPECT_EQ(c.ids(), want);
                EXPECT_TRUE(c.entry("bar.conf").reported_by_loader) << "by its old identifier";
                const BootEntry &w = c.entry("auto-windows");
                EXPECT_EQ(w.type, BOOT_ENTRY_AUTO);
                EXPECT_STREQ(w.title, "Windows Boot Manager");
                EXPECT_TRUE(w.reported_by_loader);
                // These entries have no file of their own, so the path names the variable that
                // they were read from.
                EXPECT_STREQ(w.path, "/sys/firmware/efi/efivars/LoaderEntries-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f");
                // The pointer leads to an empty list and is not null, so code that walks the
                // add-ons can treat these entries like the others.
                EXPECT_EQ(w.global_addons->n_items, 0u);
                EXPECT_EQ(c.entry("auto-foo").title, nullptr);
                if (!only_auto) {
                        EXPECT_EQ(c.entry("other").type, BOOT_ENTRY_LOADER);
                }
                // The lookup ignores case and returns a pointer into the array, not a copy, hence
                // the comparison of addresses. It belongs inside the loop, while this config and
                // the reference w are alive.
                EXPECT_EQ(boot_config_find_entry(c.get(), "AUTO-WINDOWS"), &w);
        }
        Config c;
        EXPECT_EQ(boot_config_augment_from_loader(c.get(), nullptr, false), 0);
        EXPECT_EQ(c->n_entries, 0u);
}

// Finding the partitions: the runtime directory, the path variables, one partition seen twice.
TEST(BootConfigLoadAuto, Partitions) {
        // The test changes the environment, writes below /run and mounts file systems, so it runs
        // in a sandbox. The three steps build on each other and can't be reordered.
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                setenv("container", "", 1);
                for (const char *v : {"VEXMORA_ESP_PATH", "VEXMORA_XBOOTLDR_PATH"})
                        unsetenv(v);
                vxtest::make_dirs("/tmp/esp/loader/entries");
                vxtest::write_file("/tmp/esp/loader/entries/a.conf", "title A\n");
                setenv("VEXMORA_ESP_PATH", "/tmp/esp", 1);
                // Both variables name one directory. The entry is expected once and with the ESP
                // as its source, so it is the second role that is dropped.
                setenv("VEXMORA_XBOOTLDR_PATH", "/tmp/esp", 1);
                Config c;
                ASSERT_EQ(boot_config_load_auto(c.get(), nullptr, nullptr), 0);
                EXPECT_EQ(c.ids(), std::vector<std::string>{"a.conf"}) << "the same partition counts once";
                EXPECT_EQ(c->entries[0].source, BOOT_ENTRY_ESP);

                // This directory is made after the first load on purpose: once it exists it takes
                // precedence, and r.conf is the sole entry although both variables are still set.
                vxtest::make_dirs("/run/boot-loader-entries/loader/entries");
                vxtest::write_file("/run/boot-loader-entries/loader/entries/r.conf", "title R\n");
                Config r;
                ASSERT_EQ(boot_config_load_auto(r.get(), nullptr, nullptr), 0);
                EXPECT_EQ(r.ids(), std::vector<std::string>{"r.conf"});
                EXPECT_STREQ(r->entries[0].root, "/run/boot-loader-entries/");

                // With the variables gone, the ESP has to be searched for at the usual mount
                // points.
                unsetenv("VEXMORA_ESP_PATH");
                unsetenv("VEXMORA_XBOOTLDR_PATH");
                // An empty tmpfs hides whatever the machine has there, so a real ESP can't be
                // found. A missing directory needs no cover and could not be mounted on.
                for (const char *candidate : {"/efi", "/boot"})
                        if (vxtest::exists(candidate))
                                vxtest::mount_tmpfs(candidate);
                Config o;
                // The runtime directory of the step before still exists, but it is not used once a
                // path is passed in: the call would otherwise succeed. An extended boot partition
                // alone is not enough, the ESP has to be found too.
                ASSERT_EQ(boot_config_load_auto(o.get(), nullptr, "/tmp/esp"), -ENOKEY) << "no ESP found";
        });
}

// Unified kernel images and add-ons, built once.
struct Ukis {
        vxtest::TempDir dir{"bootspec-uki"};
        std::string esp;
        bool ok = false;
};

// The static flag runs the build on the first call, and later calls get the same tree whether or
// not the build worked. Treat the images as read-only, as a change would show up in each test that
// uses them.
const Ukis &ukis() {
        static Ukis u;
        static bool built = [] {
                const vxtest::TempDir &d = u.dir;
                if (!vxtest::build_efi_program(d, vxtest::kPeNativeTarget, "native.efi") ||
                    !vxtest::build_efi_program(d, vxtest::kPeForeignTarget, "foreign.efi"))
                        return false;
                u.esp = d / "esp";
                // The directory for an image's own add-ons carries the full file name of the
                // image, counters included, plus ".extra.d".
                vxtest::make_dirs(u.esp + "/EFI/Linux/vex+3-1.efi.extra.d");
                vxtest::make_dirs(u.esp + "/loader/addons");
                auto build = [&](const std::string &from, const std::string &out,
                                 const std::vector<std::pair<std::string, std::string>> &sections) {
                        vxtest::add_pe_sections(d, d / from, out, sections);
                };
                std::string linux_dir = u.esp + "/EFI/Linux/";
                // The order of the sections carries the meaning. Those before the first ".profile"
                // are the base, and each ".profile" opens a profile that takes the sections up to
                // the next one. Profile 0 has its own command line, "srv". Profile 1 has none and
                // inherits "base". Profile 2 has a blank one, which replaces the base and leaves
                // no options at all.
                build("native.efi", linux_dir + "vex+3-1.efi",
                      {{".osrel", "ID=vex\nVERSION_ID=7\nPRETTY_NAME=\"Vex 7\"\n"},
                       {".cmdline", "  base  \n"},
                       {".linux", "kernel"},
                       {".profile", "ID=server\n"},
                       {".cmdline", " srv\n"},
                       {".profile", "TITLE=Rescue\n"},
                       {".profile", "X=1\n"},
                       {".cmdline", " \n\t"}});
                build("native.efi", linux_dir + "plain.efi", {{".osrel", "ID=x\nVERSION_ID=1\n"}, {".linux", "k"}});
                // The os-release data has no ID, so there is nothing to name or sort the entry by,
                // and the image is refused with a message.
                build("native.efi", linux_dir + "noname.efi", {{".osrel", "VERSION_ID=1\n"}, {".linux", "k"}});
                build("foreign.efi", linux_dir + "foreign.efi", {{".osrel", "ID=f\n"}, {".linux", "k"}});
                vxtest::write_file(linux_dir + "junk.efi", "no PE image\n");
                build("native.efi", linux_dir + "vex+3-1.efi.extra.d/a.addon.efi", {{".cmdline", "  extra  "}});
                build("native.efi", u.esp + "/loader/addons/g.addon.efi", {{".cmdline", "glob\n"}});
                // The ".linux" section makes this a kernel image, which is refused as an add-on
                // despite its name.
                build("native.efi", u.esp + "/loader/addons/k.addon.efi", {{".cmdline", "x"}, {".linux", "k"}});
                // This add-on has no command line section and is left out of the list, whereas the
                // next one has a blank command line and is listed with a null one.
                build("native.efi", u.esp + "/loader/addons/d.addon.efi", {{".dtb", "d"}});
                build("native.efi", u.esp + "/loader/addons/w.addon.efi", {{".cmdline", " \n"}});
                return vxtest::exists(linux_dir + "vex+3-1.efi");
        }();
        u.ok = built;
        return u;
}

TEST(BootEntriesUnified, ProfilesAndAddons) {
        const Ukis &u = ukis();
        // Without the tools the images can't be built, which says nothing about the code under
        // test, so the test is skipped and not failed.
        if (!u.ok)
                VX_SKIP_MISSING_PEER() << "clang, lld or llvm-objcopy is missing";
        Config c;
        int r;
        std::string log = capture_log([&] { r = boot_config_load(c.get(), u.esp.c_str(), nullptr); });
        ASSERT_EQ(r, 0) << log;
        // Sort keys vex and x; the three profiles of one image in profile order.
        EXPECT_EQ(c.ids(), (std::vector<std::string>{"vex.efi@server", "vex.efi@1", "vex.efi@2", "plain.efi"})) << log;

        // A profile's number is its position. Its title adds TITLE, else ID, else the number with
        // "@", giving "(Rescue)", "(server)" and "(@2)". The identifier uses ID or the number and
        // ignores TITLE, so the Rescue profile is "vex.efi@1".
        const struct {
                const char *id, *title;
                unsigned profile;
                std::vector<std::string> options;
        } want[] = {
                {"vex.efi@server", "Vex 7 (server)", 0, {"srv"}},
                {"vex.efi@1", "Vex 7 (Rescue)", 1, {"base"}},
                {"vex.efi@2", "Vex 7 (@2)", 2, {}},
        };
        for (const auto &w : want) {
                SCOPED_TRACE(w.id);
                const BootEntry &e = c.entry(w.id);
                EXPECT_EQ(e.type, BOOT_ENTRY_TYPE2);
                EXPECT_STREQ(e.title, w.title);
                EXPECT_EQ(e.profile, w.profile);
                EXPECT_EQ(strv(e.options), w.options);
                EXPECT_STREQ(e.id_without_profile, "vex.efi");
                // The old identifier comes from ID and VERSION_ID of the os-release data, "vex"
                // and "7", not from the file name. The three profiles share it.
                EXPECT_STREQ(e.id_old, "vex-7");
                EXPECT_STREQ(e.sort_key, "vex");
                EXPECT_STREQ(e.version, "7");
                EXPECT_EQ(e.tries_left, 3u);
                EXPECT_EQ(e.tries_done, 1u);
                EXPECT_STREQ(e.kernel, "/EFI/Linux/vex+3-1.efi");
                EXPECT_STREQ(e.path, (u.esp + "/EFI/Linux/vex+3-1.efi").c_str());
                // Every profile entry of the image has its add-ons.
                ASSERT_EQ(e.local_addons.n_items, 1u);
                // The location is relative to the directory of the image, while the global add-ons
                // below are named from the root of the partition.
                EXPECT_STREQ(e.local_addons.items[0].location, "vex+3-1.efi.extra.d/a.addon.efi");
                EXPECT_STREQ(e.local_addons.items[0].cmdline, "extra");
                EXPECT_EQ(e.global_addons, &c->global_addons[BOOT_ENTRY_ESP]);
        }
        const BootEntry &p = c.entry("plain.efi");
        // Without PRETTY_NAME the title falls back to ID.
        EXPECT_STREQ(p.title, "x");
        EXPECT_STREQ(p.sort_key, "x");
        EXPECT_STREQ(p.id_old, "x-1");
        // An image without profiles has no "@" in its identifier, and null says that there is
        // nothing to cut off. Its options are null as well, since it has no command line section.
        EXPECT_EQ(p.id_without_profile, nullptr);
        EXPECT_EQ(p.options, nullptr);
        EXPECT_EQ(p.local_addons.n_items, 0u);

        const BootEntryAddons &g = c->global_addons[BOOT_ENTRY_ESP];
        std::vector<std::pair<std::string, std::string>> global;
        for (size_t i = 0; i < g.n_items; i++)
                global.emplace_back(g.items[i].location, str(g.items[i].cmdline));
        // The directory may list its files in any order, so the list is sorted before it is
        // compared.
        std::sort(global.begin(), global.end());
        EXPECT_EQ(global, (std::vector<std::pair<std::string, std::string>>{{"loader/addons/g.addon.efi", "glob"},
                                                                            {"loader/addons/w.addon.efi", "(null)"}}));

        EXPECT_LOGGED(log, "Missing fields in os-release data from unified kernel image " + u.esp +
                                   "/EFI/Linux/noname.efi, refusing.");
        EXPECT_LOGGED(log, "Parse PE file 'loader/addons/k.addon.efi' is not an add-on.");
        // An image for another machine type is skipped without a message, as it is a valid file
        // that merely can't run here.
        EXPECT_EQ(log.find("foreign"), std::string::npos) << log;
        // A file that is no PE image is reported once, not for every profile number.
        std::string junk = "Failed to parse PE file '" + u.esp + "/EFI/Linux/junk.efi'";
        size_t at = log.find(junk);
        EXPECT_NE(at, std::string::npos) << log;
        // The search goes on one character behind the first hit. Had there been none, npos + 1
        // wraps to 0 and this searches the whole log again, which is harmless.
        EXPECT_EQ(log.find(junk, at + 1), std::string::npos) << log;
}

TEST(BootspecPick, NameVersionSortKey) {
        const char *name = "untouched", *version = "untouched", *sort_key = "untouched";
        // The first four arguments are candidates for the name, the next four for the version.
        // Versions alone are not enough: without a name the result is false and the outputs keep
        // their values.
        EXPECT_FALSE(bootspec_pick_name_version_sort_key(nullptr, nullptr, nullptr, nullptr, "1", "2", "3", "4", &name,
                                                         &version, &sort_key));
        EXPECT_STREQ(name, "untouched");
        // The second name candidate goes before the third and also serves as sort key. With the
        // first three versions missing, the last one, "b", is taken.
        EXPECT_TRUE(bootspec_pick_name_version_sort_key(nullptr, "img", "N", "id", nullptr, nullptr, nullptr, "b",
                                                        &name, &version, &sort_key));
        EXPECT_STREQ(name, "img");
        EXPECT_STREQ(version, "b");
        EXPECT_STREQ(sort_key, "img");
        // The sort key is chosen apart from the name: "P" wins as the name, but the second
        // candidate is null and the sort key becomes the fourth, "id". "P" and "N" are passed over
        // for it.
        EXPECT_TRUE(bootspec_pick_name_version_sort_key("P", nullptr, "N", "id", "iv", "v", nullptr, nullptr, &name,
                                                        &version, &sort_key));
        EXPECT_STREQ(name, "P");
        EXPECT_STREQ(version, "iv");
        EXPECT_STREQ(sort_key, "id");
}

} // namespace

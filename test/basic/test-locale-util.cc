// Locale variables and names, the installed locales, and whether the process's output may use UTF-8.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "files.h"
#include "locale-util.h"
#include "log.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

// Each case decides afresh in its own process, with exactly the given variables set.
void expect_locale_utf8(std::initializer_list<std::pair<const char *, const char *>> env, bool expected) {
        vxtest::run_in_child([&] {
                // Starts from none of these variables, so the environment the tests were started
                // in has no say.
                for (const char *v : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE", "VEXMORA_UTF8"})
                        ASSERT_EQ(unsetenv(v), 0);
                for (auto [name, value] : env)
                        ASSERT_EQ(setenv(name, value, 1), 0);
                EXPECT_EQ(is_locale_utf8(), expected);
                // The answer is kept, whatever changes later.
                ASSERT_EQ(setenv("VEXMORA_UTF8", expected ? "0" : "1", 1), 0);
                EXPECT_EQ(is_locale_utf8(), expected);
        });
}

TEST(IsLocaleUtf8, OverrideAndLocale) {
        // With no variable set the answer is true, although the locale is C; the same locale asked
        // for by name gives false below.
        expect_locale_utf8({}, true); // the default C locale
        expect_locale_utf8({{"LANG", "C"}}, false);
        expect_locale_utf8({{"LC_ALL", "POSIX"}}, false);
        expect_locale_utf8({{"VEXMORA_UTF8", "0"}}, false);
        // A valid override decides by itself, whatever the locale variables say.
        expect_locale_utf8({{"VEXMORA_UTF8", "yes"}, {"LANG", "C"}}, true);
        // An invalid override is ignored.
        expect_locale_utf8({{"VEXMORA_UTF8", "maybe"}, {"LANG", "C"}}, false);
        // An empty override does not count as "no".
        expect_locale_utf8({{"VEXMORA_UTF8", ""}}, true);
        // A UTF-8 codeset, also when other variables name the C locale.
        expect_locale_utf8({{"LANG", "C.UTF-8"}}, true);
        // LC_ALL goes before LC_CTYPE, and that before LANG, so the UTF-8 locale is the one in
        // effect in both of these cases.
        expect_locale_utf8({{"LC_ALL", "C.UTF-8"}, {"LANG", "C"}}, true);
        expect_locale_utf8({{"LC_CTYPE", "C.UTF-8"}, {"LANG", "POSIX"}}, true);
        // The C locale, asked for by any of the three variables, even an empty one.
        expect_locale_utf8({{"LC_CTYPE", "C"}}, false);
        expect_locale_utf8({{"LANG", ""}}, false);
        // LANGUAGE selects messages only.
        expect_locale_utf8({{"LANGUAGE", "C"}}, true);
        // A locale that can't be loaded leaves the answer at UTF-8.
        expect_locale_utf8({{"LANG", "xx_XX.NOT-A-CODESET"}}, true);
}

TEST(IsLocaleUtf8DeathTest, UnparsableOverrideIsLoggedAtDebugLevel) {
        // The block runs in a child process whose standard error is matched against the pattern,
        // hence the console target and the debug level. The dollar sign is escaped because it
        // would otherwise mean the end of a line.
        EXPECT_EXIT(
                {
                        setenv("VEXMORA_UTF8", "maybe", 1);
                        log_set_target(LOG_TARGET_CONSOLE);
                        log_set_max_level(LOG_DEBUG);
                        log_open();
                        (void) is_locale_utf8();
                        _exit(0);
                },
                ::testing::ExitedWithCode(0), "Failed to parse \\$VEXMORA_UTF8, ignoring: Invalid argument");
}

// Other threads must not call setlocale(): they answer true without looking at the locale.
TEST(IsLocaleUtf8, OtherThreadDoesNotLoadLocale) {
        vxtest::run_in_child([] {
                ASSERT_EQ(unsetenv("VEXMORA_UTF8"), 0);
                // In the main thread this value gives false, so a true answer shows that the
                // locale was not looked at.
                ASSERT_EQ(setenv("LANG", "C", 1), 0);
                bool r = false;
                // Joined before r is read, so the two threads never touch it at the same time.
                std::thread([&] { r = is_locale_utf8(); }).join();
                EXPECT_TRUE(r);
        });
}

TEST(LocaleVariable, Names) {
        EXPECT_STREQ(locale_variable_to_string(VARIABLE_LANG), "LANG");
        EXPECT_STREQ(locale_variable_to_string(VARIABLE_LC_IDENTIFICATION), "LC_IDENTIFICATION");
        // The two marker values lie outside the real variables and have no name.
        EXPECT_EQ(locale_variable_to_string(_VARIABLE_LC_MAX), nullptr);
        EXPECT_EQ(locale_variable_to_string(_VARIABLE_LC_INVALID), nullptr);
        for (int i = 0; i < _VARIABLE_LC_MAX; i++)
                EXPECT_EQ(locale_variable_from_string(locale_variable_to_string((LocaleVariable) i)), i);
        // LC_ALL is not one of the variables in the enum, so its name is refused. Null is refused
        // in the same way and does not end the process.
        EXPECT_EQ(locale_variable_from_string("LC_ALL"), -EINVAL);
        EXPECT_EQ(locale_variable_from_string(nullptr), -EINVAL);
}

TEST(LocaleVariables, SimplifyAndFree) {
        struct {
                // The first three are the values put in, the other two what must be left. A
                // variable is dropped when it is empty or equal to LANG: in the first case LC_TIME
                // repeats LANG and goes, while LC_CTYPE differs and stays. Without LANG, in the
                // second case, LC_TIME stays.
                const char *lang, *time, *ctype;
                const char *want_time, *want_ctype;
        } cases[] = {
                {"de_DE.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", nullptr, "en_US.UTF-8"},
                {nullptr, "de_DE.UTF-8", "", "de_DE.UTF-8", nullptr},
                {"", "", "C", nullptr, "C"},
        };
        for (auto c : cases) {
                // Starts with every entry null, so variables that a case doesn't set count as
                // unset.
                char *l[_VARIABLE_LC_MAX] = {};
                // The entries are heap copies, because the array owns its strings and the calls
                // below drop them.
                l[VARIABLE_LANG] = c.lang ? strdup(c.lang) : nullptr;
                l[VARIABLE_LC_TIME] = c.time ? strdup(c.time) : nullptr;
                l[VARIABLE_LC_CTYPE] = c.ctype ? strdup(c.ctype) : nullptr;
                locale_variables_simplify(l);
                // LANG itself is left as it was, even when it is empty.
                EXPECT_STREQ(l[VARIABLE_LANG], c.lang);
                EXPECT_STREQ(l[VARIABLE_LC_TIME], c.want_time);
                EXPECT_STREQ(l[VARIABLE_LC_CTYPE], c.want_ctype);
                locale_variables_free(l);
                // Freeing also clears the entries, so no dangling pointer stays in the array.
                for (char *v : l)
                        EXPECT_EQ(v, nullptr);
        }
}

TEST(LocaleNames, ValidityAndNormalization) {
        struct {
                const char *name;
                bool valid;
        } validity[] = {
                {"en_US.UTF-8", true},    {"sr_RS@latin", true}, {"C", true},         {"", false},
                {nullptr, false},         {"de/DE", false},      {"de DE", false},    {"..", false},
                {"ca_ES\xc3\xa9", false}, {"x\xff", false},      {"en_US:de", false},
        };
        for (auto c : validity)
                EXPECT_EQ(locale_is_valid(c.name), c.valid) << (c.name ?: "NULL");
        // The longest name accepted has 127 characters; one more is too many.
        EXPECT_TRUE(locale_is_valid(std::string(127, 'a').c_str()));
        EXPECT_FALSE(locale_is_valid(std::string(128, 'a').c_str()));

        // A codeset written "utf8" becomes "UTF-8", at the end of the name or in front of an "@"
        // part. In "x.utf8.utf8" only the last one changes, and a name without a codeset gets
        // none.
        struct {
                const char *name, *normalized;
        } normal[] = {
                {"en_US.utf8", "en_US.UTF-8"},   {"sr_RS.utf8@latin", "sr_RS.UTF-8@latin"},
                {"C.UTF-8", "C.UTF-8"},          {"de_DE", "de_DE"},
                {"x.utf8.utf8", "x.utf8.UTF-8"},
        };
        for (auto c : normal) {
                char *n = normalize_locale(c.name);
                EXPECT_STREQ(n, c.normalized);
                // The result is a new string that belongs to the caller.
                free(n);
        }

        // "C" and "POSIX" count as installed. An invalid name gives 0, just like a valid one that
        // isn't there, and not an error.
        EXPECT_EQ(locale_is_installed("C"), 1);
        EXPECT_EQ(locale_is_installed("POSIX"), 1);
        EXPECT_EQ(locale_is_installed("de/DE"), 0);
        EXPECT_EQ(locale_is_installed("xx_XX.NOT-A-CODESET"), 0);
}

// A locale tree made by the C library's own tool: an archive with three locales, and directories.
class Locales : public ::testing::Test {
      protected:
        void SetUp() override {
                // localedef writes its archive below this prefix and needs the directory to be
                // there.
                std::filesystem::create_directories(t_ / "usr/lib/locale");
                // Two UTF-8 locales, one of them with an "@" part, and one in another codeset that
                // the default listing must leave out.
                for (auto [input, charmap, name] : {std::tuple{"en_US", "UTF-8", "en_US.UTF-8"},
                                                    {"de_DE", "ISO-8859-1", "de_DE"},
                                                    {"sr_RS@latin", "UTF-8", "sr_RS.UTF-8@latin"}}) {
                        int status = 0;
                        vxtest::run_command("localedef --prefix " + t_.path() + " -i " + input + " -f " + charmap +
                                                    " " + name + " 2>&1",
                                            &status);
                        if (status != 0)
                                VX_SKIP_MISSING_PEER() << "localedef cannot build " << name << " here";
                }
                // A directory per locale as well, and some that don't count.
                std::filesystem::copy("/usr/lib/locale/C.utf8", dir() + "/C.utf8",
                                      std::filesystem::copy_options::recursive);
                // None of these three may show up in a listing: a hidden directory, a directory
                // with no locale data in it, and a plain file whose name looks like a locale.
                std::filesystem::create_directory(dir() + "/.hidden");
                std::filesystem::create_directory(dir() + "/xx_XX.UTF-8");
                vxtest::write_file(dir() + "/fr_FR.UTF-8", "");
        }

        std::string dir() const { return t_ / "usr/lib/locale"; }
        std::string archive() const { return dir() + "/locale-archive"; }

        // get_locales() with dir over /usr/lib/locale and the variable set as given (NULL: unset).
        static void expect_locales(const std::string &dir, const char *list_all, int result,
                                   const std::vector<std::string> &want) {
                vxtest::SandboxOptions o;
                // Listing locales needs the bind mount alone, not separate process or network
                // namespaces.
                o.pid_ns = false;
                o.net_ns = false;
                o.binds = {{dir, "/usr/lib/locale"}};
                ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                        // LOCPATH would send the C library to other directories than the one
                        // mounted here.
                        ASSERT_EQ(unsetenv("LOCPATH"), 0);
                        if (list_all)
                                ASSERT_EQ(setenv("VEXMORA_LIST_NON_UTF8_LOCALES", list_all, 1), 0);
                        else
                                ASSERT_EQ(unsetenv("VEXMORA_LIST_NON_UTF8_LOCALES"), 0);
                        vxtest::Poisoned<char **, strv_free> l;
                        ASSERT_EQ(get_locales(l.put()), result);
                        // On failure there is no list to walk, and the output must still be as it
                        // was before the call.
                        if (result < 0) {
                                EXPECT_TRUE(l.untouched());
                                return;
                        }
                        std::vector<std::string> got;
                        // The list ends with a null entry. It is read without a null check, so
                        // even an empty result has to be a real array.
                        for (char **s = l.get(); *s; s++)
                                got.emplace_back(*s);
                        // Compares the order too, so the names must come back sorted and without
                        // duplicates.
                        EXPECT_EQ(got, want);
                }));
        }

        // Each test gets a tree of its own, so damage done to the archive in one does not reach
        // another.
        vxtest::TempDir t_{"locales"};
};

TEST_F(Locales, ArchiveAndDirectories) {
        // The directory C.utf8 is listed under its normalized name, next to the names from the
        // archive.
        expect_locales(dir(), nullptr, 0, {"C.UTF-8", "en_US.UTF-8", "sr_RS.UTF-8@latin"});
        // The de_DE locale was built once but is listed under two names, one plain and one with
        // its codeset.
        expect_locales(dir(), "1", 0, {"C.UTF-8", "de_DE", "de_DE.iso88591", "en_US.UTF-8", "sr_RS.UTF-8@latin"});
        // An unparsable value lists everything.
        expect_locales(dir(), "perhaps", 0, {"C.UTF-8", "de_DE", "de_DE.iso88591", "en_US.UTF-8", "sr_RS.UTF-8@latin"});
        expect_locales(dir(), "0", 0, {"C.UTF-8", "en_US.UTF-8", "sr_RS.UTF-8@latin"});

        // Neither archive nor directory.
        vxtest::TempDir empty("no-locales");
        // Having no locales is a success with an empty list, not an error.
        expect_locales(empty.path(), nullptr, 0, {});
}

// The archive's header words, in host byte order.
enum ArchiveWord {
        // The values are indexes of 32-bit words, so a byte offset is the value times 4:
        // NAMEHASH_SIZE is 4 and lies at byte 16. The last index is 13, which makes the header 14
        // words or 56 bytes long.
        MAGIC,
        SERIAL,
        NAMEHASH_OFFSET,
        NAMEHASH_USED,
        // Counted in slots of 12 bytes, not in bytes.
        NAMEHASH_SIZE,
        STRING_OFFSET,
        STRING_USED,
        STRING_SIZE,
        LOCREC_OFFSET,
        LOCREC_USED,
        LOCREC_SIZE,
        SUMHASH_OFFSET,
        SUMHASH_USED,
        SUMHASH_SIZE
};

uint32_t word(const std::string &b, size_t offset) {
        uint32_t v;
        // memcpy() works at any alignment. The caller must make sure that four bytes are there.
        memcpy(&v, b.data() + offset, sizeof v);
        return v;
}
void set_word(std::string &b, size_t offset, uint32_t v) {
        // Overwrites in place, so the archive keeps its length.
        memcpy(b.data() + offset, &v, sizeof v);
}
// The offset of the first name-hash slot in use.
size_t first_used_slot(const std::string &b) {
        for (uint32_t i = 0; i < word(b, NAMEHASH_SIZE * 4); i++) {
                size_t slot = word(b, NAMEHASH_OFFSET * 4) + i * 12;
                // A slot has three words; the one at byte 4 holds the offset of the name and the
                // one at byte 8 that of the locale record. A zero record offset marks a slot not
                // in use.
                if (word(b, slot + 8) != 0)
                        return slot;
        }
        // Stops the test, as no slot could be damaged in a meaningful way.
        throw std::runtime_error("no locale in the archive");
}

TEST_F(Locales, DamagedArchives) {
        const std::string good = vxtest::read_file(archive());
        const uint32_t size = good.size();
        // Makes sure that a real archive was built, since the cases below compute offsets back
        // from its end.
        ASSERT_GT(size, 4096u);

        struct {
                const char *what;
                // Changes a copy of the good archive in one place. The string table, for instance,
                // is made one byte longer than the room behind its offset: at offset 500 in a file
                // of 2000 bytes, the size becomes 1501.
                std::function<void(std::string &)> damage;
        } cases[] = {
                {"shorter than its header", [](std::string &b) { b.resize(55); }},
                {"empty", [](std::string &b) { b.clear(); }},
                {"wrong magic", [](std::string &b) { set_word(b, MAGIC * 4, 0xde020108); }},
                {"string table past the end",
                 [size](std::string &b) { set_word(b, STRING_SIZE * 4, size - word(b, STRING_OFFSET * 4) + 1); }},
                {"offset wrapping around", [](std::string &b) { set_word(b, SUMHASH_OFFSET * 4, UINT32_MAX); }},
                // The slot count passes as a byte count, but the slots reach past the end.
                {"name-hash slots past the end",
                 [size](std::string &b) {
                         // One slot more than fits: with 1000 bytes left, 1000 / 12 + 1 is 84
                         // slots, which need 1008 bytes.
                         set_word(b, NAMEHASH_SIZE * 4, (size - word(b, NAMEHASH_OFFSET * 4)) / 12 + 1);
                 }},
                {"name past the end", [size](std::string &b) { set_word(b, first_used_slot(b) + 4, size); }},
                {"name without its end",
                 [size](std::string &b) {
                         // Points the name at the last three bytes, which are then filled with
                         // letters, so the file ends before any terminating zero.
                         set_word(b, first_used_slot(b) + 4, size - 3);
                         b.replace(size - 3, 3, "abc");
                 }},
                {"locale record past the end", [size](std::string &b) { set_word(b, first_used_slot(b) + 8, size); }},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                // Starts from the good archive each time, so the damage doesn't add up and each
                // case fails for its own reason.
                std::string b = good;
                c.damage(b);
                vxtest::write_file(archive(), b);
                // The C.utf8 directory is still there, so the error shows that a damaged archive
                // fails the whole call and is not skipped in favour of the directories.
                expect_locales(dir(), nullptr, -EBADMSG, {});
        }

        // Not a regular file.
        std::filesystem::remove(archive());
        // The name now exists but can't be read as an archive, which is reported like damage and
        // not like a missing archive.
        std::filesystem::create_directory(archive());
        expect_locales(dir(), nullptr, -EBADMSG, {});
}

} // namespace

// Tests of the system's locale settings and the environment they give.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "locale-setup.h"
#include "sandbox.h"
#include "strv.h"

namespace {

// Copies the strings of a NULL-terminated array, so that gtest compares and prints them by value
// and order. The vector shares no memory with the array, which the caller still has to free.
std::vector<std::string> to_vector(char **l) {
        std::vector<std::string> v;
        for (const char *s : strv_range(l))
                v.emplace_back(s);
        return v;
}

// A private, empty /etc and the given kernel command line.
void in_private_etc(const char *cmdline, const std::function<void()> &body) {
        vxtest::SandboxOptions opts;
        opts.pid_ns = false;
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                // The mount must come before the body runs: the tests write, touch and delete
                // /etc/locale.conf, and those changes have to land on the tmpfs rather than on the
                // host's file.
                vxtest::mount_tmpfs("/etc");
                setenv("VEXMORA_PROC_CMDLINE", cmdline, 1);
                body();
        });
}

TEST(LocaleSetup, SourcesAndDefault) {
        const struct {
                const char *cmdline;
                // NULL and "LANG=\n" are separate cases that end alike: a missing file and an
                // empty assignment both fall through to LANG=C.UTF-8.
                const char *locale_conf; // NULL: no file
                std::vector<std::string> env_before;
                std::vector<std::string> env_after;
        } cases[] = {
                // The kernel command line wins, and then no LANG default is added.
                {"locale.LC_TIME=de_DE.UTF-8", "LANG=fr_FR.UTF-8\n", {}, {"LC_TIME=de_DE.UTF-8"}},
                {"quiet", "LANG=fr_FR.UTF-8\nLC_PAPER=en_GB.UTF-8\n", {}, {"LANG=fr_FR.UTF-8", "LC_PAPER=en_GB.UTF-8"}},
                {"quiet", nullptr, {}, {"LANG=C.UTF-8"}},
                {"quiet", "LANG=\n", {}, {"LANG=C.UTF-8"}},
                // Existing assignments of the same names are replaced, others stay.
                {"quiet", "LANG=fr_FR.UTF-8\n", {"PATH=/bin", "LANG=en_US.UTF-8"}, {"PATH=/bin", "LANG=fr_FR.UTF-8"}},
        };
        for (const auto &c : cases) {
                in_private_etc(c.cmdline, [&c] {
                        if (c.locale_conf)
                                vxtest::write_file("/etc/locale.conf", c.locale_conf);
                        char **env = nullptr;
                        // An ASSERT returns from the enclosing lambda only, which is why the
                        // lambda must return void. With an empty env_before, env stays NULL and
                        // locale_setup() has to build the array itself.
                        for (const auto &s : c.env_before)
                                ASSERT_EQ(strv_extend(&env, s.c_str()), 0);
                        ASSERT_EQ(locale_setup(&env), 0);
                        // The comparison covers order too. In the last row PATH stays first and
                        // LANG appears once, with the file's value in place of en_US.UTF-8.
                        EXPECT_EQ(to_vector(env), c.env_after) << c.cmdline << " " << (c.locale_conf ?: "-");
                        strv_free(env);
                });
        }
}

TEST(LocaleContext, UnchangedFileIsReadOnce) {
        in_private_etc("quiet", [] {
                // Both versions of the file must have the same length, because size is part of the
                // change check. de_DE and fr_FR are five characters each, so either text is 38
                // bytes.
                vxtest::write_file("/etc/locale.conf", "LANG=de_DE.UTF-8\nLC_CTYPE=de_DE.UTF-8\n");
                LocaleContext c = {};
                ASSERT_EQ(locale_context_load(&c, LOCALE_LOAD_LOCALE_CONF | LOCALE_LOAD_SIMPLIFY), 0);
                EXPECT_STREQ(c.locale[VARIABLE_LANG], "de_DE.UTF-8");
                EXPECT_EQ(c.locale[VARIABLE_LC_CTYPE], nullptr); // equal to LANG: simplified away

                // Same inode, time and size: the cached values stay although the text differs.
                struct stat st = vxtest::lstat_of("/etc/locale.conf");
                vxtest::write_file("/etc/locale.conf", "LANG=fr_FR.UTF-8\nLC_CTYPE=de_DE.UTF-8\n");
                // Rewriting moved the modification time, so the saved one is put back to make the
                // file look untouched. The inode change time can't be restored this way, so a
                // check that also compared it would reload here and fail the next expectation.
                struct timespec ts[2] = {st.st_atim, st.st_mtim};
                ASSERT_EQ(utimensat(AT_FDCWD, "/etc/locale.conf", ts, 0), 0);
                ASSERT_EQ(locale_context_load(&c, LOCALE_LOAD_LOCALE_CONF), 0);
                EXPECT_STREQ(c.locale[VARIABLE_LANG], "de_DE.UTF-8");

                // A null times argument sets both timestamps to now, so the modification time
                // differs from the cached one and the next load parses the file again.
                ASSERT_EQ(utimensat(AT_FDCWD, "/etc/locale.conf", nullptr, 0), 0); // touched
                ASSERT_EQ(locale_context_load(&c, LOCALE_LOAD_LOCALE_CONF), 0);
                EXPECT_STREQ(c.locale[VARIABLE_LANG], "fr_FR.UTF-8");
                // LC_CTYPE, dropped earlier as equal to LANG, is back: it now differs from
                // fr_FR.UTF-8, and this load doesn't ask for simplification.
                EXPECT_STREQ(c.locale[VARIABLE_LC_CTYPE], "de_DE.UTF-8");
                locale_context_clear(&c);
        });
}

TEST(LocaleContext, SaveWritesOrRemoves) {
        in_private_etc("quiet", [] {
                LocaleContext c = {};
                char *l[_VARIABLE_LC_MAX] = {};
                l[VARIABLE_LANG] = strdup("de_DE.UTF-8");
                l[VARIABLE_LC_TIME] = strdup("");
                // Ownership of the strings moves into the context and the slots in l are cleared,
                // so l needs no freeing afterwards.
                locale_context_take(&c, l);
                EXPECT_EQ(l[VARIABLE_LANG], nullptr);

                char **set = nullptr, **unset = nullptr;
                ASSERT_EQ(locale_context_save(&c, &set, &unset), 0);
                EXPECT_EQ(to_vector(set), std::vector<std::string>{"LANG=de_DE.UTF-8"});
                // Everything except LANG is reported as unset, as bare names without "=". The
                // empty LC_TIME counts as unset too, hence the maximum minus one.
                EXPECT_EQ(unset ? strv_length(unset) : 0u, _VARIABLE_LC_MAX - 1u);
                EXPECT_TRUE(strv_contains(unset, "LC_TIME"));
                strv_free(set);
                strv_free(unset);
                EXPECT_EQ(vxtest::read_file("/etc/locale.conf"), "LANG=de_DE.UTF-8\n");
                // Saving also records the stat data of the new file, which lets the load below
                // recognise it as already known.
                EXPECT_NE(c.st.st_ino, 0u);

                // Loading what was just written reads nothing new.
                ASSERT_EQ(locale_context_load(&c, LOCALE_LOAD_LOCALE_CONF), 0);
                EXPECT_STREQ(c.locale[VARIABLE_LANG], "de_DE.UTF-8");

                // Clearing leaves a context without any values, and saving that removes the file
                // instead of writing an empty one. Both output lists are optional.
                locale_context_clear(&c);
                for (int i = 0; i < 2; i++) { // the file is gone the second time: still fine
                        ASSERT_EQ(locale_context_save(&c, nullptr, nullptr), 0);
                        EXPECT_FALSE(vxtest::exists("/etc/locale.conf"));
                }
        });
}

TEST(LocaleContext, MergeEqualAndEnvironment) {
        // The environment changes are made in a child so that LANG and LC_MESSAGES don't carry
        // over into other tests.
        vxtest::run_in_child([] {
                setenv("LANG", "sv_SE.UTF-8", 1);
                setenv("LC_MESSAGES", "", 1);
                LocaleContext c = {};
                ASSERT_EQ(locale_context_load(&c, LOCALE_LOAD_ENVIRONMENT), 0);
                EXPECT_STREQ(c.locale[VARIABLE_LANG], "sv_SE.UTF-8");
                // An empty variable is loaded as unset, not as an empty string.
                EXPECT_EQ(c.locale[VARIABLE_LC_MESSAGES], nullptr);

                char *l[_VARIABLE_LC_MAX] = {};
                l[VARIABLE_LC_NUMERIC] = strdup("C");
                EXPECT_FALSE(locale_context_equal(&c, l));
                // Merging fills only the empty slots of l from the context: LANG is added, while
                // LC_NUMERIC keeps its own value.
                ASSERT_EQ(locale_context_merge(&c, l), 0);
                EXPECT_STREQ(l[VARIABLE_LANG], "sv_SE.UTF-8");
                EXPECT_STREQ(l[VARIABLE_LC_NUMERIC], "C");
                // With the one extra entry gone, l holds just the merged LANG and matches the
                // context.
                free(l[VARIABLE_LC_NUMERIC]);
                l[VARIABLE_LC_NUMERIC] = nullptr;
                EXPECT_TRUE(locale_context_equal(&c, l));
                // The merged strings belong to l, separate from those of the context, which is
                // still used below to build the environment.
                locale_variables_free(l);

                char **set = nullptr;
                ASSERT_EQ(locale_context_build_env(&c, &set, nullptr), 0);
                EXPECT_EQ(to_vector(set), std::vector<std::string>{"LANG=sv_SE.UTF-8"});
                strv_free(set);
                locale_context_clear(&c);
        });
}

} // namespace

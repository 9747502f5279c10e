// The kernel command line: words, the "rd." rules and the parse walk.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

#include "initrd-util.h"
#include "poisoned.h"
#include "proc-cmdline.h"
#include "sandbox.h"
#include "strv.h"

namespace {

using Words = std::vector<std::string>;
using Items = std::vector<std::pair<std::string, std::string>>; // value "<null>" for a bare key

Words to_words(char **l) {
        Words w;
        for (char **i = l; i && *i; i++)
                w.emplace_back(*i);
        return w;
}

int collect(const char *key, const char *value, void *data) {
        static_cast<Items *>(data)->emplace_back(key, value ? value : "<null>");
        return 0;
}

Items parse(const char *cmdline, ProcCmdlineFlags flags = {}) {
        setenv("VEXMORA_PROC_CMDLINE", cmdline, 1);
        Items items;
        EXPECT_EQ(proc_cmdline_parse(collect, &items, flags), 0);
        unsetenv("VEXMORA_PROC_CMDLINE");
        return items;
}

TEST(ProcCmdlineKeyStreq, DashAndUnderscoreAreEqual) {
        struct {
                const char *x, *y;
                bool equal;
        } const cases[] = {
                {"foo-bar", "foo_bar", true},
                {"foo_bar", "foo-bar", true},
                {"foo-bar", "foo-bar", true},
                {"a-_b", "a_-b", true},
                {"foo", "foo-bar", false},
                {"foo-bar", "foo", false},
                {"foo", "foobar", false},
                {"foo-", "foo.", false},
                {"", "", true},
                {"a", "", false},
                {"Foo", "foo", false},
        };
        for (const auto &c : cases)
                EXPECT_EQ(proc_cmdline_key_streq(c.x, c.y), c.equal) << c.x << " vs " << c.y;
}

TEST(ProcCmdlineKeyStreqDeathTest, NullKeys) {
        EXPECT_DEATH(proc_cmdline_key_streq(nullptr, "a"), "Assertion 'x' failed");
        EXPECT_DEATH(proc_cmdline_key_streq("a", nullptr), "Assertion 'y' failed");
}

TEST(ProcCmdlineStrv, OverrideIsSplitIntoWords) {
        vxtest::run_in_child([&] {
                setenv("VEXMORA_PROC_CMDLINE", "  a='b c' d \"e f\"g back\\slash 'open end", 1);
                char **l = nullptr;
                ASSERT_EQ(proc_cmdline_strv(&l), 0);
                EXPECT_EQ(to_words(l), (Words{"a=b c", "d", "e fg", "back\\slash", "open end"}));
                strv_free(l);

                setenv("VEXMORA_PROC_CMDLINE", "", 1);
                l = nullptr;
                ASSERT_EQ(proc_cmdline_strv(&l), 0);
                EXPECT_EQ(strv_length(l), 0u);
                strv_free(l);
                unsetenv("VEXMORA_PROC_CMDLINE");
        });
}

TEST(ProcCmdlineParse, KeysAndValuesInOrder) {
        vxtest::run_in_child([&] {
                EXPECT_EQ(parse("quiet a=1 b=x=y c= a=2 foo-bar=3"), (Items{{"quiet", "<null>"},
                                                                            {"a", "1"},
                                                                            {"b", "x=y"},
                                                                            {"c", ""},
                                                                            {"a", "2"},
                                                                            {"foo-bar", "3"}}));
                EXPECT_EQ(parse(""), Items{});
                EXPECT_EQ(parse("   "), Items{});
        });
}

TEST(ProcCmdlineParse, NegativeCallbackResultStopsTheWalk) {
        vxtest::run_in_child([&] {
                setenv("VEXMORA_PROC_CMDLINE", "one two stop three", 1);
                std::vector<std::string> seen;
                auto cb = [](const char *key, const char *, void *data) {
                        auto *v = static_cast<std::vector<std::string> *>(data);
                        v->emplace_back(key);
                        return std::string(key) == "stop" ? -EBADMSG : 7;
                };
                EXPECT_EQ(proc_cmdline_parse(cb, &seen, PROC_CMDLINE_SKIP_EFI_OPTIONS), -EBADMSG);
                EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "stop"}));
        });
}

TEST(ProcCmdlineParseDeathTest, RefusedArguments) {
        Items items;
        EXPECT_DEATH(proc_cmdline_parse(nullptr, &items, {}), "Assertion 'parse_item' failed");
        const char *text = "Assertion "
                           "'!\\(flags & \\(PROC_CMDLINE_VALUE_OPTIONAL\\|PROC_CMDLINE_TRUE_WHEN_MISSING\\)\\)' failed";
        EXPECT_DEATH(proc_cmdline_parse(collect, &items, PROC_CMDLINE_VALUE_OPTIONAL), text);
        EXPECT_DEATH(proc_cmdline_parse(collect, &items, PROC_CMDLINE_TRUE_WHEN_MISSING), text);
}

// The initrd answer is cached per process: each case runs in its own child.
TEST(ProcCmdlineParse, RdPrefixRules) {
        const char *cmdline = "rd.foo=1 foo=2 rd.bar";
        struct {
                bool initrd;
                ProcCmdlineFlags flags;
                Items expected;
        } const cases[] = {
                {false, {}, {{"foo", "2"}}},
                {true, {}, {{"rd.foo", "1"}, {"foo", "2"}, {"rd.bar", "<null>"}}},
                {true, PROC_CMDLINE_DROP_RD_PREFIX, {{"foo", "1"}, {"foo", "2"}, {"bar", "<null>"}}},
                {true, PROC_CMDLINE_RD_ONLY_IN_INITRD, {{"rd.foo", "1"}, {"rd.bar", "<null>"}}},
                {false, PROC_CMDLINE_RD_ONLY_IN_INITRD, {{"foo", "2"}}},
                {true, PROC_CMDLINE_RD_ONLY_IN_INITRD | PROC_CMDLINE_DROP_RD_PREFIX, {{"foo", "1"}, {"bar", "<null>"}}},
        };
        for (const auto &c : cases)
                vxtest::run_in_child([&c, cmdline] {
                        in_initrd_force(c.initrd);
                        EXPECT_EQ(parse(cmdline, c.flags), c.expected)
                                << "initrd=" << c.initrd << " flags=" << static_cast<int>(c.flags);
                });
}

TEST(MangleWord, FollowsInitrdAndFlags) {
        vxtest::run_in_child([] {
                in_initrd_force(false);
                EXPECT_EQ(mangle_word("rd.x=1", PROC_CMDLINE_DROP_RD_PREFIX), nullptr);
                EXPECT_STREQ(mangle_word("rdx=1", {}), "rdx=1");
                EXPECT_STREQ(mangle_word("x", PROC_CMDLINE_RD_ONLY_IN_INITRD), "x");

                in_initrd_force(true);
                const char *w = "rd.x=1";
                EXPECT_EQ(mangle_word(w, PROC_CMDLINE_DROP_RD_PREFIX), w + 3);
                EXPECT_EQ(mangle_word(w, {}), w);
                EXPECT_EQ(mangle_word("x", PROC_CMDLINE_RD_ONLY_IN_INITRD), nullptr);
        });
}

TEST(ProcCmdlineParse, ReadsTheKernelCommandLine) {
        vxtest::SandboxOptions opts;
        opts.files = {{"/proc/cmdline", "BOOT_IMAGE=/vmlinuz quiet  a='b c' rd.x=1 vexmora.log_level=debug\n"}};
        vxtest::run_in_sandbox(opts, [](vxtest::Sandbox &) {
                unsetenv("VEXMORA_PROC_CMDLINE");
                setenv("container", "", 1); // as PID 1: no container, so the kernel's command line counts
                in_initrd_force(false);
                Items items;
                ASSERT_EQ(proc_cmdline_parse(collect, &items, {}), 0);
                EXPECT_EQ(items, (Items{{"BOOT_IMAGE", "/vmlinuz"},
                                        {"quiet", "<null>"},
                                        {"a", "b c"},
                                        {"vexmora.log_level", "debug"}}));

                // The environment overrides the kernel's command line.
                EXPECT_EQ(parse("only=1"), (Items{{"only", "1"}}));
        });
}

TEST(ProcCmdlineFilterPid1Args, DropsTheServiceManagersOwnOptions) {
        struct {
                Words argv;
                Words expected;
        } const cases[] = {
                {{"/sbin/init", "--log-level", "debug", "--unit=x.target", "-b", "foo=bar", "--", "rest"},
                 {"foo=bar", "rest"}},
                {{"init", "--", "--unit", "-b"}, {"--unit", "-b"}},
                {{"init", "-z", "arg", "kept"}, {"kept"}},
                {{"init", "-zarg", "kept"}, {"kept"}},
                {{"init", "-bz", "arg", "kept"}, {"kept"}},
                {{"init", "-zbz", "kept"}, {"kept"}}, // "bz" is the attached argument of -z
                {{"init", "-x", "kept"}, {"kept"}},   // unknown short options are passed over
                {{"init", "-", "kept"}, {"kept"}},
                {{"init", "--log-levelx", "kept"}, {"kept"}}, // no option of that name: dropped alone
                {{"init", "--dump-core", "kept"}, {"kept"}},  // optional argument: never the next word
                {{"init", "--crash-shell=yes", "kept"}, {"kept"}},
                {{"init", "--system", "kept"}, {"kept"}},
                {{"init", "--timeout"}, {}},
                {{"init", "--deserialize", "5", "--switched-root", "--system"}, {}},
                {{"init"}, {}},
        };
        for (const auto &c : cases) {
                std::vector<char *> argv;
                for (const std::string &a : c.argv)
                        argv.push_back(const_cast<char *>(a.c_str()));
                argv.push_back(nullptr);

                vxtest::Poisoned<char **> filtered;
                ASSERT_EQ(proc_cmdline_filter_pid1_args(argv.data(), filtered.put()), 0);
                char **l = filtered.take();
                EXPECT_EQ(to_words(l), c.expected) << ::testing::PrintToString(c.argv);
                if (c.expected.empty()) {
                        EXPECT_EQ(l, nullptr);
                }
                strv_free(l);
        }
}

} // namespace

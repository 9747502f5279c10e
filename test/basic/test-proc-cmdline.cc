// The kernel command line: words, the "rd." rules and the parse walk.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "efivars.h"
#include "files.h"
#include "initrd-util.h"
#include "pid1-stand-in.h"
#include "poisoned.h"
#include "proc-cmdline.h"
#include "sandbox.h"
#include "strv.h"

namespace {

using Words = std::vector<std::string>;
using Items = std::vector<std::pair<std::string, std::string>>; // value "<null>" for a bare key

// A null vector gives no words, just as an empty one does, so comparing with Words{} cannot tell
// the two apart. The strings are copied; the caller still owns l and has to free it.
Words to_words(char **l) {
        Words w;
        for (char **i = l; i && *i; i++)
                w.emplace_back(*i);
        return w;
}

// The callback handed to proc_cmdline_parse(). It expects data to point to an Items. A bare key
// arrives with a null value and is noted as "<null>", which keeps "c" apart from "c=", whose value
// is the empty string. Returning 0 lets the walk go on.
int collect(const char *key, const char *value, void *data) {
        static_cast<Items *>(data)->emplace_back(key, value ? value : "<null>");
        return 0;
}

// Walks cmdline by way of the environment override and returns what collect() saw. The variable is
// unset on the way out, so an override set by the caller earlier is gone as well and must be set
// again if still needed. As this changes the process's environment, the tests call it inside a
// child or a sandbox.
Items parse(const char *cmdline, ProcCmdlineFlags flags = {}) {
        setenv("VEXMORA_PROC_CMDLINE", cmdline, 1);
        Items items;
        EXPECT_EQ(proc_cmdline_parse(collect, &items, flags), 0);
        unsetenv("VEXMORA_PROC_CMDLINE");
        return items;
}

TEST(ProcCmdlineKeyStreq, DashAndUnderscoreAreEqual) {
        // The two characters are interchangeable at each position on its own, so "a-_b" equals
        // "a_-b". Nothing else is relaxed: "foo-" differs from "foo.", upper and lower case
        // differ, and a key that is merely the start of the other is not equal to it.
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
        // The expected text names the asserted parameter, so each line also proves which of the
        // two pointers was refused.
        EXPECT_DEATH(proc_cmdline_key_streq(nullptr, "a"), "Assertion 'x' failed");
        EXPECT_DEATH(proc_cmdline_key_streq("a", nullptr), "Assertion 'y' failed");
}

TEST(ProcCmdlineStrv, OverrideIsSplitIntoWords) {
        vxtest::run_in_child([&] {
                // Leading blanks make no word. Quotes may open in the middle of a word and are
                // removed, and text right after a closing quote belongs to the same word: "e f"g
                // becomes "e fg". The backslash is kept as an ordinary character, and a quote left
                // open runs to the end of the text instead of failing.
                setenv("VEXMORA_PROC_CMDLINE", "  a='b c' d \"e f\"g back\\slash 'open end", 1);
                char **l = nullptr;
                ASSERT_EQ(proc_cmdline_strv(&l), 0);
                EXPECT_EQ(to_words(l), (Words{"a=b c", "d", "e fg", "back\\slash", "open end"}));
                strv_free(l);

                // A variable that is set but empty still counts as an override: the call succeeds
                // with no words.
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
                // The split is at the first equals sign, so b=x=y has the value "x=y". A repeated
                // key is reported once per occurrence, and foo-bar is passed on as spelled:
                // treating dash and underscore alike is left to the comparison of keys.
                EXPECT_EQ(parse("quiet a=1 b=x=y c= a=2 foo-bar=3"), (Items{{"quiet", "<null>"},
                                                                            {"a", "1"},
                                                                            {"b", "x=y"},
                                                                            {"c", ""},
                                                                            {"a", "2"},
                                                                            {"foo-bar", "3"}}));
                // With no words the callback is not called at all, and the parse still returns 0,
                // which parse() checks.
                EXPECT_EQ(parse(""), Items{});
                EXPECT_EQ(parse("   "), Items{});
        });
}

TEST(ProcCmdlineParse, NegativeCallbackResultStopsTheWalk) {
        vxtest::run_in_child([&] {
                setenv("VEXMORA_PROC_CMDLINE", "one two stop three", 1);
                std::vector<std::string> seen;
                // The lambda captures nothing, so that it converts to a plain function pointer;
                // its state travels through data. It returns 7 for ordinary words to show that a
                // positive result does not end the walk, while the negative one does.
                auto cb = [](const char *key, const char *, void *data) {
                        auto *v = static_cast<std::vector<std::string> *>(data);
                        v->emplace_back(key);
                        return std::string(key) == "stop" ? -EBADMSG : 7;
                };
                // The callback's own error comes back unchanged. "stop" itself is recorded because
                // the callback notes the key before it returns, and "three" is never reached.
                EXPECT_EQ(proc_cmdline_parse(cb, &seen, PROC_CMDLINE_SKIP_EFI_OPTIONS), -EBADMSG);
                EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "stop"}));
        });
}

TEST(ProcCmdlineParseDeathTest, RefusedArguments) {
        Items items;
        EXPECT_DEATH(proc_cmdline_parse(nullptr, &items, {}), "Assertion 'parse_item' failed");
        // The pattern is a regular expression, hence the escaped parentheses and bars around the
        // flags in the assertion's text. Both flags say how a lookup should report a key, which
        // has no meaning for a walk.
        const char *text = "Assertion "
                           "'!\\(flags & \\(PROC_CMDLINE_VALUE_OPTIONAL\\|PROC_CMDLINE_TRUE_WHEN_MISSING\\)\\)' failed";
        EXPECT_DEATH(proc_cmdline_parse(collect, &items, PROC_CMDLINE_VALUE_OPTIONAL), text);
        EXPECT_DEATH(proc_cmdline_parse(collect, &items, PROC_CMDLINE_TRUE_WHEN_MISSING), text);
}

// The initrd answer is cached per process: each case runs in its own child.
TEST(ProcCmdlineParse, RdPrefixRules) {
        const char *cmdline = "rd.foo=1 foo=2 rd.bar";
        // Outside the initrd, words with the prefix are left out whatever the flags, leaving
        // foo=2. Inside, they are passed on as they are, or without "rd." when the flag asks for
        // it. Restricting to "rd." words takes effect only inside, where it removes foo=2; outside
        // it changes nothing.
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
                        // This has to come before the parse, which looks at the initrd state to
                        // decide what becomes of "rd." words.
                        in_initrd_force(c.initrd);
                        EXPECT_EQ(parse(cmdline, c.flags), c.expected)
                                << "initrd=" << c.initrd << " flags=" << static_cast<int>(c.flags);
                });
}

TEST(MangleWord, FollowsInitrdAndFlags) {
        vxtest::run_in_child([] {
                in_initrd_force(false);
                // Null means that the word is to be skipped. Dropping the prefix does not rescue
                // an "rd." word outside the initrd.
                EXPECT_EQ(mangle_word("rd.x=1", PROC_CMDLINE_DROP_RD_PREFIX), nullptr);
                // The dot is part of the prefix, so "rdx=1" is an ordinary word and stays.
                EXPECT_STREQ(mangle_word("rdx=1", {}), "rdx=1");
                EXPECT_STREQ(mangle_word("x", PROC_CMDLINE_RD_ONLY_IN_INITRD), "x");

                in_initrd_force(true);
                const char *w = "rd.x=1";
                // The result points into the word passed in, here 3 characters on, just past
                // "rd.". Nothing is allocated, so the caller must not free it and must keep the
                // word alive while using it.
                EXPECT_EQ(mangle_word(w, PROC_CMDLINE_DROP_RD_PREFIX), w + 3);
                EXPECT_EQ(mangle_word(w, {}), w);
                EXPECT_EQ(mangle_word("x", PROC_CMDLINE_RD_ONLY_IN_INITRD), nullptr);
        });
}

TEST(ProcCmdlineParse, ReadsTheKernelCommandLine) {
        vxtest::SandboxOptions opts;
        // The double blank, the quotes and the closing newline are there on purpose: the raw text
        // must show them unchanged, whereas the walk must not let them reach a key or value.
        opts.files = {{"/proc/cmdline", "BOOT_IMAGE=/vmlinuz quiet  a='b c' rd.x=1 vexmora.log_level=debug\n"}};
        vxtest::run_in_sandbox(opts, [](vxtest::Sandbox &) {
                // A leftover override would win over the file, so it has to go first.
                unsetenv("VEXMORA_PROC_CMDLINE");
                setenv("container", "", 1); // as PID 1: no container, so the kernel's command line counts
                in_initrd_force(false);
                Items items;
                ASSERT_EQ(proc_cmdline_parse(collect, &items, {}), 0);
                // rd.x=1 is missing because the process is not in an initrd, and the last value is
                // "debug" without the newline.
                EXPECT_EQ(items, (Items{{"BOOT_IMAGE", "/vmlinuz"},
                                        {"quiet", "<null>"},
                                        {"a", "b c"},
                                        {"vexmora.log_level", "debug"}}));

                vxtest::Poisoned<char *, free> text;
                ASSERT_EQ(proc_cmdline(text.put()), 0);
                // The raw text is not interpreted: the word with the "rd." prefix is still in it,
                // since that rule belongs to the walk.
                EXPECT_STREQ(text.get(), "BOOT_IMAGE=/vmlinuz quiet  a='b c' rd.x=1 vexmora.log_level=debug\n");

                // The environment overrides the kernel's command line.
                EXPECT_EQ(parse("only=1"), (Items{{"only", "1"}}));
                // The parse() call above has unset the variable, so it is set anew for this check.
                // The override's text, too, comes back with its quotes.
                setenv("VEXMORA_PROC_CMDLINE", "x='y z'", 1);
                ASSERT_EQ(proc_cmdline(text.put()), 0);
                EXPECT_STREQ(text.get(), "x='y z'");
        });
}

// In a container PID 1's arguments stand in for the kernel's command line; the lookups see them
// without the service manager's own options.
TEST(ProcCmdline, InAContainerFromPid1) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::run_under_pid1({"/sbin/init", "-s", "--", "foo=bar", "rd.x=1"}, {}, [] {
                        unsetenv("VEXMORA_PROC_CMDLINE");
                        // Empty EFI options keep the walk and the lookup below down to the words
                        // taken from PID 1.
                        setenv("VEXMORA_EFI_OPTIONS", "", 1);
                        in_initrd_force(false);

                        vxtest::Poisoned<char *, free> text;
                        ASSERT_EQ(proc_cmdline(text.put()), 0);
                        // The raw text is the whole argument list joined by single blanks, program
                        // name and options included.
                        EXPECT_STREQ(text.get(), "/sbin/init -s -- foo=bar rd.x=1");

                        char **l = nullptr;
                        ASSERT_EQ(proc_cmdline_strv(&l), 0);
                        EXPECT_EQ(to_words(l), (Words{"/sbin/init", "-s", "--", "foo=bar", "rd.x=1"}));
                        strv_free(l);
                        // With true as the second argument the list is filtered: the program name,
                        // "-s" and "--" disappear. rd.x=1 is still there, because filtering out
                        // options and applying the "rd." rules are separate steps.
                        ASSERT_EQ(proc_cmdline_strv_internal(&l, true), 0);
                        EXPECT_EQ(to_words(l), (Words{"foo=bar", "rd.x=1"}));
                        strv_free(l);

                        Items items;
                        ASSERT_EQ(proc_cmdline_parse(collect, &items, {}), 0);
                        // The walk applies both steps: first the options are filtered out, then
                        // rd.x=1 is dropped outside the initrd.
                        EXPECT_EQ(items, (Items{{"foo", "bar"}}));
                        ASSERT_EQ(proc_cmdline_get_key("foo", {}, text.put()), 1);
                        EXPECT_STREQ(text.get(), "bar");
                });
        });
}

TEST(ProcCmdlineKeyStartswith, DashAndUnderscoreAreEqual) {
        struct {
                const char *s, *prefix;
                // What follows the prefix, or nullopt where a null pointer is expected. An exact
                // match leaves the empty string, which is a match and must not be taken for a
                // failure. An empty prefix matches and leaves the whole string.
                std::optional<std::string> rest;
        } const cases[] = {
                {"foo_bar=1", "foo-bar", "=1"},
                {"foo-bar=1", "foo_bar", "=1"},
                {"foo-bar", "foo-bar", ""},
                {"foo-bar=1", "foo", "-bar=1"},
                {"fo", "foo", std::nullopt},
                {"foo.bar", "foo-bar", std::nullopt},
                {"x", "", "x"},
        };
        for (const auto &c : cases) {
                const char *r = proc_cmdline_key_startswith(c.s, c.prefix);
                // The pointer is tested before a string is made from it, since a std::string
                // cannot be built from null.
                EXPECT_EQ(r ? std::optional<std::string>(r) : std::nullopt, c.rest) << c.s << " / " << c.prefix;
                if (r) {
                        // The result has to point into the string given, not to a copy. The end is
                        // included: for "foo-bar" with itself, r is at c.s + 7, the terminating
                        // zero.
                        EXPECT_GE(r, c.s);
                        EXPECT_LE(r, c.s + strlen(c.s));
                }
        }
}

// Each lookup runs in a child of its own, with the words in the environment and no EFI options.
struct Lookup {
        const char *cmdline;
        bool initrd;
        const char *key;
        ProcCmdlineFlags flags;
        // When false, the lookup gets a null output pointer, which asks whether the key occurs as
        // a bare word: "a=1" then gives 0, but "a=1 a" gives 1.
        bool want_value;
        // 1 when the key was found in the form asked for, 0 when it was not.
        int r;
        const char *value; // NULL: none
};

TEST(ProcCmdlineGetKey, LastOccurrenceAndRdRules) {
        constexpr auto OPT = PROC_CMDLINE_VALUE_OPTIONAL, DROP = PROC_CMDLINE_DROP_RD_PREFIX,
                       RD_ONLY = PROC_CMDLINE_RD_ONLY_IN_INITRD;
        // The last value wins: in the initrd with the prefix dropped, "rd.foo=1 foo=2" gives 2 and
        // the reverse order gives 1. A bare occurrence does not erase a value, so "a=1 a" still
        // gives "1" where the value is optional. If it is not optional, a lone "a" counts as not
        // found when a value is wanted.
        const Lookup cases[] = {
                {"a=1 a=2", false, "a", {}, true, 1, "2"},
                {"a=1 a", false, "a", OPT, true, 1, "1"},
                {"a a=1", false, "a", OPT, true, 1, "1"},
                {"a", false, "a", OPT, true, 1, nullptr},
                {"a", false, "a", {}, true, 0, nullptr},
                {"a=1", false, "a", {}, false, 0, nullptr},
                {"a=1 a", false, "a", {}, false, 1, nullptr},
                {"a=b=c", false, "a", {}, true, 1, "b=c"},
                {"a=", false, "a", {}, true, 1, ""},
                {"foo_bar=1", false, "foo-bar", {}, true, 1, "1"},
                {"foo-bar=1 foobar=2", false, "foo", {}, true, 0, nullptr},
                {"foo_bar", false, "foo-bar", {}, false, 1, nullptr},
                {"", false, "a", OPT, true, 0, nullptr},
                {"rd.foo=1 foo=2", false, "rd.foo", {}, true, 0, nullptr},
                {"rd.foo=1 foo=2", false, "foo", DROP, true, 1, "2"},
                {"rd.foo=1", true, "rd.foo", {}, true, 1, "1"},
                {"rd.foo=1 foo=2", true, "foo", DROP, true, 1, "2"},
                {"foo=2 rd.foo=1", true, "foo", DROP, true, 1, "1"},
                {"rd.foo=1 foo=2", true, "foo", RD_ONLY | DROP, true, 1, "1"},
                {"foo=2", true, "foo", RD_ONLY, true, 0, nullptr},
                {"foo=2", false, "foo", RD_ONLY, true, 1, "2"},
        };
        for (const Lookup &c : cases)
                vxtest::run_in_child([&c] {
                        setenv("VEXMORA_PROC_CMDLINE", c.cmdline, 1);
                        setenv("VEXMORA_EFI_OPTIONS", "", 1);
                        in_initrd_force(c.initrd);
                        std::string what = std::string(c.cmdline) + " / " + c.key;
                        // Without an output there is only the return code to check; the return
                        // leaves just this child's lambda.
                        if (!c.want_value) {
                                EXPECT_EQ(proc_cmdline_get_key(c.key, c.flags, nullptr), c.r) << what;
                                return;
                        }
                        vxtest::Poisoned<char *, free> v;
                        // The expected value is null both for a missing key and for a bare one
                        // whose value is optional, so only the return code, 0 or 1, tells these
                        // apart.
                        EXPECT_TRUE(vxtest::wrote(proc_cmdline_get_key(c.key, c.flags, v.put()), c.r, v, c.value))
                                << what;
                });
}

TEST(ProcCmdlineGetKey, RefusedArguments) {
        vxtest::run_in_child([] {
                setenv("VEXMORA_PROC_CMDLINE", "a=1", 1);
                vxtest::Poisoned<char *, free> v;
                // A null or empty key is an ordinary error here, not an assertion, and the output
                // must keep its poison.
                EXPECT_EQ(proc_cmdline_get_key(nullptr, {}, v.put()), -EINVAL);
                EXPECT_EQ(proc_cmdline_get_key("", {}, v.put()), -EINVAL);
                EXPECT_TRUE(v.untouched());
                // Calling the value optional makes sense only if there is somewhere to put it, so
                // this pair is refused.
                EXPECT_EQ(proc_cmdline_get_key("a", PROC_CMDLINE_VALUE_OPTIONAL, nullptr), -EINVAL);
        });
}

TEST(ProcCmdlineGetKeyDeathTest, RefusedFlagsAndPairs) {
        // This flag belongs to proc_cmdline_get_bool(), which has a default to give; a string
        // lookup has none.
        EXPECT_DEATH(proc_cmdline_get_key("a", PROC_CMDLINE_TRUE_WHEN_MISSING, nullptr),
                     "Assertion '!FLAGS_SET\\(flags, PROC_CMDLINE_TRUE_WHEN_MISSING\\)' failed");
        EXPECT_DEATH(proc_cmdline_get_key_many_internal(PROC_CMDLINE_VALUE_OPTIONAL, "a", nullptr, nullptr),
                     "Assertion '!\\(flags & \\(PROC_CMDLINE_VALUE_OPTIONAL\\|PROC_CMDLINE_TRUE_WHEN_MISSING\\)\\)' "
                     "failed");
        // The first null stands where a destination is expected and trips the assertion; the
        // second stands where a key is expected and merely ends the list. The variables are set
        // inside the statement, which runs in the death test's child, so the test process keeps
        // its environment.
        EXPECT_DEATH(
                {
                        setenv("VEXMORA_PROC_CMDLINE", "a=1", 1);
                        setenv("VEXMORA_EFI_OPTIONS", "", 1);
                        proc_cmdline_get_key_many_internal({}, "a", static_cast<char **>(nullptr), nullptr);
                },
                "Assertion 'v = va_arg\\(ap, char\\*\\*\\)' failed");
        EXPECT_DEATH(proc_cmdline_get_bool("a", {}, nullptr), "Assertion 'ret' failed");
}

// A missing key still sets the output, to false or, with the flag, to true, while the return code
// stays 0. The flag has no say once the key is present: "a=no" is false. A value that is no
// boolean gives -EINVAL.
TEST(ProcCmdlineGetBool, BareKeysAndBooleans) {
        struct {
                const char *cmdline;
                ProcCmdlineFlags flags;
                int r;
                // Not compared in the row that expects an error, as the output is not written
                // there.
                bool value;
        } const cases[] = {
                {"a", {}, 1, true},
                {"a=0", {}, 1, false},
                {"a=yes", {}, 1, true},
                {"a=0 a", {}, 1, false}, // a bare key keeps the value already taken
                {"b", {}, 0, false},
                {"b", PROC_CMDLINE_TRUE_WHEN_MISSING, 0, true},
                {"a=no", PROC_CMDLINE_TRUE_WHEN_MISSING, 1, false},
                {"a=maybe", {}, -EINVAL, false},
        };
        for (const auto &c : cases)
                vxtest::run_in_child([&c] {
                        setenv("VEXMORA_PROC_CMDLINE", c.cmdline, 1);
                        setenv("VEXMORA_EFI_OPTIONS", "", 1);
                        vxtest::Poisoned<int> out; // a bool has no poison pattern: read through an int
                        bool *b = reinterpret_cast<bool *>(out.put());
                        int r = proc_cmdline_get_bool("a", c.flags, b);
                        EXPECT_EQ(r, c.r) << c.cmdline;
                        if (r < 0) {
                                // The whole int is examined, so even a single byte written through
                                // the bool pointer before the failure would show.
                                EXPECT_TRUE(out.untouched()) << c.cmdline;
                        } else {
                                EXPECT_EQ(*b, c.value) << c.cmdline;
                        }
                });
}

// The EFI options come first in a walk, so the kernel command line's value comes last; a lookup takes
// them only for keys the kernel command line lacks.
TEST(ProcCmdlineEfiOptions, KernelCommandLineWins) {
        vxtest::run_in_child([] {
                setenv("VEXMORA_PROC_CMDLINE", "a=kernel", 1);
                // The quotes around 'd=e f' enclose key and value together. They are removed
                // before the split at the equals sign, so the key is d and its value "e f".
                setenv("VEXMORA_EFI_OPTIONS", "a=efi b=efi c 'd=e f'", 1);
                in_initrd_force(false);

                Items items;
                ASSERT_EQ(proc_cmdline_parse(collect, &items, {}), 0);
                EXPECT_EQ(items, (Items{{"a", "efi"}, {"b", "efi"}, {"c", "<null>"}, {"d", "e f"}, {"a", "kernel"}}));
                // collect() appends, so the first walk's items have to be cleared.
                items.clear();
                ASSERT_EQ(proc_cmdline_parse(collect, &items, PROC_CMDLINE_SKIP_EFI_OPTIONS), 0);
                EXPECT_EQ(items, (Items{{"a", "kernel"}}));

                vxtest::Poisoned<char *, free> v;
                EXPECT_TRUE(vxtest::wrote(proc_cmdline_get_key("a", {}, v.put()), 1, v, "kernel"));
                EXPECT_TRUE(vxtest::wrote(proc_cmdline_get_key("b", {}, v.put()), 1, v, "efi"));
                EXPECT_TRUE(vxtest::wrote(proc_cmdline_get_key("d", {}, v.put()), 1, v, "e f"));
                EXPECT_TRUE(vxtest::wrote(proc_cmdline_get_key("b", PROC_CMDLINE_SKIP_EFI_OPTIONS, v.put()), 0, v,
                                          nullptr));
                // A bare key among the EFI options satisfies a lookup without output, and below it
                // reads as true.
                EXPECT_EQ(proc_cmdline_get_key("c", {}, nullptr), 1);
                bool b = false;
                EXPECT_EQ(proc_cmdline_get_bool("c", {}, &b), 1);
                EXPECT_TRUE(b);

                // The destinations start out as null or as memory from strdup(), so that each can
                // be passed to free() at the end whether or not its key was found.
                char *a = nullptr, *bv = nullptr, *keep = strdup("kept");
                // The count is 3 although just two keys are found: a is present in both sources,
                // with the kernel's value replacing the EFI one, and b in one. z occurs nowhere,
                // adds nothing and leaves its pointer as it was.
                EXPECT_EQ(proc_cmdline_get_key_many_internal({}, "a", &a, "b", &bv, "z", &keep, nullptr), 3);
                EXPECT_STREQ(a, "kernel");
                EXPECT_STREQ(bv, "efi");
                EXPECT_STREQ(keep, "kept");
                // Back to null, so that the next call, which skips the EFI options, can be seen to
                // leave it alone.
                free(bv);
                bv = nullptr;
                EXPECT_EQ(proc_cmdline_get_key_many_internal(PROC_CMDLINE_SKIP_EFI_OPTIONS, "b", &bv, nullptr), 0);
                EXPECT_EQ(bv, nullptr);
                free(a);
                free(keep);
        });
}

// Without the override the EFI options come from the cache file: a missing one is no error, an
// unreadable one fails only the lookup that needs it.
TEST(ProcCmdlineEfiOptions, CacheFileErrors) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                setenv("VEXMORA_PROC_CMDLINE", "a=kernel", 1);
                unsetenv("VEXMORA_EFI_OPTIONS");
                in_initrd_force(false);

                vxtest::Poisoned<char *, free> v;
                EXPECT_TRUE(vxtest::wrote(proc_cmdline_get_key("b", {}, v.put()), 0, v, nullptr));

                vxtest::make_dirs("/run/vexmora/efivars");
                // The closing newline must not end up in the value, which is expected to be just
                // "cached".
                vxtest::write_file(EFI_OPTIONS_CACHE_PATH, "b=cached\n");
                EXPECT_TRUE(vxtest::wrote(proc_cmdline_get_key("b", {}, v.put()), 1, v, "cached"));

                // Putting a directory in the file's place makes reading fail with EISDIR, also for
                // root, whom file permissions would not stop. The file has to be removed first, as
                // both use the same path.
                ASSERT_EQ(unlink(EFI_OPTIONS_CACHE_PATH), 0);
                vxtest::make_dir(EFI_OPTIONS_CACHE_PATH);
                v.reset();
                // b is not on the kernel command line, so the lookup depends on the EFI options
                // and hands back the read error. The lookup of a below is answered without them.
                EXPECT_EQ(proc_cmdline_get_key("b", {}, v.put()), -EISDIR);
                EXPECT_TRUE(v.untouched());
                EXPECT_TRUE(vxtest::wrote(proc_cmdline_get_key("a", {}, v.put()), 1, v, "kernel"));
                Items items;
                // The walk goes on without EFI options it cannot read, and so does the lookup of
                // several keys below.
                EXPECT_EQ(proc_cmdline_parse(collect, &items, {}), 0);
                EXPECT_EQ(items, (Items{{"a", "kernel"}}));
                char *a = nullptr;
                EXPECT_EQ(proc_cmdline_get_key_many_internal({}, "a", &a, nullptr), 1);
                EXPECT_STREQ(a, "kernel");
                free(a);
        });
}

TEST(ProcCmdlineFilterPid1Args, DropsTheServiceManagersOwnOptions) {
        // An option's argument goes with it, whether it is the next word, attached as in "-zarg",
        // or follows a cluster ending in that option, as in "-bz arg". After "--" everything is
        // kept, even words that look like options. An option lacking its argument at the end, as
        // "--timeout", is dropped without an error.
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
                // The loop variable is a reference because argv borrows the strings' memory;
                // pointers into a copy would dangle after each round. The null added afterwards
                // ends the list, as in main().
                for (const std::string &a : c.argv)
                        argv.push_back(const_cast<char *>(a.c_str()));
                argv.push_back(nullptr);

                vxtest::Poisoned<char **> filtered;
                ASSERT_EQ(proc_cmdline_filter_pid1_args(argv.data(), filtered.put()), 0);
                // From here on l owns the filtered list, which strv_free() releases below.
                char **l = filtered.take();
                EXPECT_EQ(to_words(l), c.expected) << ::testing::PrintToString(c.argv);
                // When nothing is kept, the result has to be a null pointer and not an empty list.
                // This needs a check of its own, as to_words() gives no words for either.
                if (c.expected.empty()) {
                        EXPECT_EQ(l, nullptr);
                }
                strv_free(l);
        }
}

} // namespace

// Resource limits: names, text forms, applying them as closely as allowed, and reading another process's.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <linux/capability.h>

#include <string>

#include "alloc-util.h"
#include "capability-util.h"
#include "death-text.h"
#include "fd-util.h"
#include "live-child.h"
#include "poisoned.h"
#include "rlimit-util.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

// RLIM_INFINITY is the largest rlim_t, so comparisons with INF work as expected, and INF - 1 is
// the highest limit that is still finite.
constexpr rlim_t INF = RLIM_INFINITY;

// struct rlimit has neither operator== nor a printer, so the tests copy its two fields into this
// type to compare them in one step and get readable failures. The soft limit is cur, the hard
// limit is max.
struct Limit {
        rlim_t cur, max;
        bool operator==(const Limit &) const = default;
};

// googletest picks this up when an expectation fails, so {1024, INF} shows as 1024:inf instead of
// a 20-digit number.
std::ostream &operator<<(std::ostream &o, const Limit &l) {
        auto one = [&](rlim_t v) -> std::ostream & { return v == INF ? o << "inf" : o << v; };
        one(l.cur) << ":";
        return one(l.max);
}

Limit get(int resource) {
        struct rlimit rl;
        // EXPECT and not ASSERT, because the fatal macros return without a value and would not
        // compile in a function that returns a Limit.
        EXPECT_EQ(getrlimit(resource, &rl), 0);
        return {rl.rlim_cur, rl.rlim_max};
}

// Changes the limits of the whole calling process, and a lowered hard limit cannot be raised again
// without CAP_SYS_RESOURCE. Call it only in a child or sandbox, or later tests inherit the result.
// A failed ASSERT leaves this function but not its caller.
void set(int resource, Limit l) {
        struct rlimit rl = {l.cur, l.max};
        ASSERT_EQ(setrlimit(resource, &rl), 0) << l;
}

// Runs body in a forked child that may not raise hard limits, as every process without CAP_SYS_RESOURCE.
void unprivileged(const std::function<void()> &body) {
        // Both the dropped capability and the limits that body lowers end with the child, so the
        // test process keeps its own.
        vxtest::run_in_child([&] {
                if (have_effective_cap(CAP_SYS_RESOURCE) > 0) {
                        // On failure the ASSERT returns from the lambda before body() is reached,
                        // so body does not run with the capability still in effect.
                        ASSERT_EQ(drop_capability(CAP_SYS_RESOURCE), 0);
                }
                body();
        });
}

TEST(RlimitNames, ToAndFromString) {
        EXPECT_STREQ(rlimit_to_string(RLIMIT_CPU), "CPU");
        EXPECT_STREQ(rlimit_to_string(RLIMIT_NOFILE), "NOFILE");
        EXPECT_STREQ(rlimit_to_string(RLIMIT_RTTIME), "RTTIME");
        // RLIMIT_RTTIME is 15, so 16 is the first number past the known resources.
        EXPECT_EQ(rlimit_to_string(16), nullptr);
        EXPECT_EQ(rlimit_to_string(-1), nullptr);

        const struct {
                const char *name;
                // What rlimit_from_string and rlimit_from_string_harder return. The second also
                // strips one prefix, "RLIMIT_" or "Limit", but not both in a row, and case matters
                // to both.
                int exact, harder;
        } cases[] = {
                {"NOFILE", RLIMIT_NOFILE, RLIMIT_NOFILE},
                {"RLIMIT_NOFILE", -EINVAL, RLIMIT_NOFILE},
                {"LimitNOFILE", -EINVAL, RLIMIT_NOFILE},
                {"LimitMSGQUEUE", -EINVAL, RLIMIT_MSGQUEUE},
                {"nofile", -EINVAL, -EINVAL},
                {"RLIMIT_LimitNOFILE", -EINVAL, -EINVAL},
                {"", -EINVAL, -EINVAL},
        };
        for (const auto &c : cases) {
                EXPECT_EQ(rlimit_from_string(c.name), c.exact) << c.name;
                EXPECT_EQ(rlimit_from_string_harder(c.name), c.harder) << c.name;
        }
}

TEST(RlimitParse, ValuesInEachResourcesUnit) {
        // One value sets both limits, two are soft:hard, and soft above hard gives -EILSEQ. Units
        // follow the resource: CPU counts whole seconds rounded up, so 1500ms becomes 2 and 1us
        // becomes 1, while RTTIME counts microseconds, so 1s is 1000000. Sizes use base 1024,
        // which makes 16E equal to 2^64 and out of range. A plain count such as NOFILE takes no
        // suffix.
        const struct {
                int resource;
                // For RLIMIT_NICE a sign marks a nice level, stored as 20 minus the level: +19
                // gives 1, -20 gives 40, and "+5:-5" gives 15:25, which is in order. Without a
                // sign the number is the raw limit, from 0 to 40.
                const char *text;
                // 18446744073709551615 has the same bits as RLIM_INFINITY, so as a number it is
                // -ERANGE: unlimited must be spelled "infinity". One less is accepted.
                int r;
                // Compared only when r is 0, so the failing rows leave it empty.
                Limit want;
        } cases[] = {
                {RLIMIT_NOFILE, "1024", 0, {1024, 1024}},
                {RLIMIT_NOFILE, "1024:4096", 0, {1024, 4096}},
                {RLIMIT_NOFILE, "0x10:0o20", 0, {16, 16}},
                {RLIMIT_NOFILE, "infinity", 0, {INF, INF}},
                {RLIMIT_NOFILE, "1024:infinity", 0, {1024, INF}},
                {RLIMIT_NOFILE, "1024:", -EINVAL, {}},
                {RLIMIT_NOFILE, "infinity:1024", -EILSEQ, {}},
                {RLIMIT_NOFILE, "4096:1024", -EILSEQ, {}},
                {RLIMIT_NOFILE, "1:2:3", -EINVAL, {}},
                {RLIMIT_NOFILE, "1:2:", -EINVAL, {}},
                {RLIMIT_NOFILE, ":2", -EINVAL, {}},
                {RLIMIT_NOFILE, "", -EINVAL, {}},
                {RLIMIT_NOFILE, "18446744073709551615", -ERANGE, {}},
                {RLIMIT_NOFILE, "18446744073709551614", 0, {INF - 1, INF - 1}},
                {RLIMIT_NOFILE, "-1", -ERANGE, {}},
                {RLIMIT_NOFILE, "1K", -EINVAL, {}},
                {RLIMIT_AS, "4K:1G", 0, {4096, 1024 * 1024 * 1024}},
                {RLIMIT_AS, "16E", -ERANGE, {}},
                {RLIMIT_CORE, "0", 0, {0, 0}},
                {RLIMIT_CPU, "1500ms", 0, {2, 2}},
                {RLIMIT_CPU, "1s", 0, {1, 1}},
                {RLIMIT_CPU, "1min:1h", 0, {60, 3600}},
                {RLIMIT_CPU, "1", 0, {1, 1}},
                {RLIMIT_CPU, "1us", 0, {1, 1}},
                {RLIMIT_CPU, "infinity", 0, {INF, INF}},
                {RLIMIT_RTTIME, "1s", 0, {1000000, 1000000}},
                {RLIMIT_RTTIME, "100:infinity", 0, {100, INF}},
                {RLIMIT_NICE, "+0", 0, {20, 20}},
                {RLIMIT_NICE, "+19", 0, {1, 1}},
                {RLIMIT_NICE, "+20", -ERANGE, {}},
                {RLIMIT_NICE, "-20", 0, {40, 40}},
                {RLIMIT_NICE, "-21", -ERANGE, {}},
                {RLIMIT_NICE, "0", 0, {0, 0}},
                {RLIMIT_NICE, "40", 0, {40, 40}},
                {RLIMIT_NICE, "41", -ERANGE, {}},
                {RLIMIT_NICE, "+5:-5", 0, {15, 25}},
                {RLIMIT_NICE, "infinity", -EINVAL, {}},
                {RLIMIT_NICE, "+x", -EINVAL, {}},
                {16, "1", -EINVAL, {}},
                {-1, "1", -EINVAL, {}},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<struct rlimit> rl;
                int r = rlimit_parse(c.resource, c.text, rl.put());
                EXPECT_EQ(r, c.r) << c.resource << " " << c.text;
                if (r < 0) {
                        // A failed parse must not write to the result, so callers can keep a
                        // default in it.
                        EXPECT_TRUE(rl.untouched()) << c.text;
                } else {
                        EXPECT_EQ((Limit{rl.get().rlim_cur, rl.get().rlim_max}), c.want) << c.text;
                }
        }
}

// Equal limits are written once, so {1024, 1024} becomes "1024", which the parser expands to both
// limits again.
TEST(RlimitFormat, ReadsBackThroughTheParser) {
        const struct {
                Limit l;
                const char *text;
        } cases[] = {
                {{INF, INF}, "infinity"},
                {{INF, 1024}, "infinity:1024"},
                {{1024, INF}, "1024:infinity"},
                {{1024, 1024}, "1024"},
                {{0, 0}, "0"},
                {{1024, 4096}, "1024:4096"},
        };
        for (const auto &c : cases) {
                struct rlimit rl = {c.l.cur, c.l.max};
                OwnedStr s;
                ASSERT_EQ(rlimit_format(&rl, s.put()), 0);
                EXPECT_STREQ(s.get(), c.text);
                // Unlimited soft under a finite hard limit is the one form the parser refuses.
                struct rlimit back;
                // RLIMIT_NOFILE reads plain numbers without units, so the text comes back
                // unscaled.
                if (rlimit_parse(RLIMIT_NOFILE, s.get(), &back) == 0) {
                        EXPECT_EQ((Limit{back.rlim_cur, back.rlim_max}), c.l);
                } else {
                        // Pins the refusal to this single case: if the parser rejects another
                        // row's text, the comparison fails.
                        EXPECT_EQ(c.l, (Limit{INF, 1024}));
                }
        }
}

using RlimitDeathTest = testing::Test;

// EXPECT_DEATH runs each statement in a child process, so the abort does not end the test run. The
// expected text is the asserted expression itself, so renaming a parameter such as val or ret in
// the implementation means changing it here too.
TEST(RlimitDeathTest, NullArgumentsAndBadResourcesAbort) {
        struct rlimit rl;
        uint64_t u;
        EXPECT_DEATH(rlimit_parse(RLIMIT_NOFILE, nullptr, &rl), vxtest::assertion_failed("val"));
        EXPECT_DEATH(rlimit_parse(RLIMIT_NOFILE, "1", nullptr), vxtest::assertion_failed("ret"));
        EXPECT_DEATH(rlimit_parse_nice("1", nullptr), vxtest::assertion_failed("ret"));
        EXPECT_DEATH(rlimit_parse_one(RLIMIT_CPU, nullptr, &u), vxtest::assertion_failed("val"));
        EXPECT_DEATH(setrlimit_closest(RLIMIT_NOFILE, nullptr), vxtest::assertion_failed("rlim"));
        // Valid resources end at _RLIMIT_MAX - 1, so this is the smallest number that must abort.
        // Pid 0 is valid and means the calling process.
        EXPECT_DEATH(pid_getrlimit(0, _RLIMIT_MAX, &rl), vxtest::assertion_failed("resource < _RLIMIT_MAX"));
        EXPECT_DEATH(pid_getrlimit(-1, RLIMIT_NOFILE, &rl), vxtest::assertion_failed("pid >= 0"));
}

TEST(RlimitCopy, CopiesSetEntriesAndFreesThem) {
        struct rlimit nofile = {10, 20}, core = {0, INF};
        // Indexed by resource number, where a null entry means that the limit is not set.
        struct rlimit *source[_RLIMIT_MAX] = {};
        source[RLIMIT_NOFILE] = &nofile;
        source[RLIMIT_CORE] = &core;

        // Left uninitialized, so the null checks below hold only if rlimit_copy_all also writes
        // the slots that are empty in the source.
        struct rlimit *target[_RLIMIT_MAX];
        ASSERT_EQ(rlimit_copy_all(target, source), 0);
        for (int i = 0; i < _RLIMIT_MAX; i++) {
                if (!source[i]) {
                        EXPECT_EQ(target[i], nullptr) << i;
                        continue;
                }
                ASSERT_NE(target[i], nullptr) << i;
                // The copies need their own memory: the source entries live on the stack here, and
                // rlimit_free_all must be able to release the target's.
                EXPECT_NE(target[i], source[i]);
                EXPECT_EQ(target[i]->rlim_cur, source[i]->rlim_cur);
                EXPECT_EQ(target[i]->rlim_max, source[i]->rlim_max);
        }

        // Besides freeing the entries it resets each slot to null, so the array holds no dangling
        // pointers.
        rlimit_free_all(target);
        for (struct rlimit *rl : target)
                EXPECT_EQ(rl, nullptr);
}

TEST(SetrlimitClosest, ClampsToTheHardLimitWhenNotAllowedToRaiseIt) {
        unprivileged([] {
                set(RLIMIT_NOFILE, {100, 200});
                const struct rlimit more = {300, 400}, within = {50, 150}, same = {200, 250}, bad = {20, 10};

                // Raising the hard limit from 200 to 400 is refused, so both values are cut to the
                // present hard limit: 300:400 becomes 200:200, and the call still reports success.
                EXPECT_EQ(setrlimit_closest(RLIMIT_NOFILE, &more), 0);
                EXPECT_EQ(get(RLIMIT_NOFILE), (Limit{200, 200}));
                // The closest is what we have already.
                EXPECT_EQ(setrlimit_closest(RLIMIT_NOFILE, &same), 0);
                EXPECT_EQ(get(RLIMIT_NOFILE), (Limit{200, 200}));
                // Lowering needs no privilege, so this is applied exactly. It is also final: from
                // here on 150 is the highest hard limit this child can have.
                EXPECT_EQ(setrlimit_closest(RLIMIT_NOFILE, &within), 0);
                EXPECT_EQ(get(RLIMIT_NOFILE), (Limit{50, 150}));
                // Other refusals are not about privileges.
                EXPECT_EQ(setrlimit_closest(RLIMIT_NOFILE, &bad), -EINVAL);
                // The refused call must leave the earlier limits in place.
                EXPECT_EQ(get(RLIMIT_NOFILE), (Limit{50, 150}));
        });
}

TEST(SetrlimitClosest, AllStopsAtTheFirstFailureAndNamesIt) {
        unprivileged([] {
                struct rlimit core = {0, 0}, bad = {20, 10}, rttime = {1000, 1000};
                // Null entries are skipped, so only the resources filled in here are changed.
                struct rlimit *rl[_RLIMIT_MAX] = {};
                rl[RLIMIT_CORE] = &core;
                rl[RLIMIT_RTTIME] = &rttime;

                vxtest::Poisoned<int> failed;
                EXPECT_EQ(setrlimit_closest_all(rl, failed.put()), 0);
                EXPECT_TRUE(failed.after(0, -1));
                EXPECT_EQ(get(RLIMIT_RTTIME), (Limit{1000, 1000}));

                // The array holds pointers to these variables, so assigning to them changes what
                // the next call applies.
                core = {1, 1};
                rttime = {2000, 2000};
                rl[RLIMIT_NOFILE] = &bad;
                // CORE has a lower number than NOFILE and is handled before it. Its request of 1:1
                // is cut to 0:0, which counts as success, so the first failure is the
                // soft-above-hard NOFILE entry.
                EXPECT_EQ(setrlimit_closest_all(rl, failed.put()), -EINVAL);
                EXPECT_EQ(failed.get(), RLIMIT_NOFILE);
                EXPECT_EQ(get(RLIMIT_CORE), (Limit{0, 0})); // lowered to 0 before, and not raisable
                EXPECT_EQ(get(RLIMIT_RTTIME), (Limit{1000, 1000}));
                // The output argument is optional: with null the same error is returned.
                EXPECT_EQ(setrlimit_closest_all(rl, nullptr), -EINVAL);
        });
}

TEST(RlimitNofile, BumpSetsBothLimitsAsFarAsAllowed) {
        unprivileged([] {
                set(RLIMIT_NOFILE, {100, 200});
                // Makes sure that the hard limit of 200, and not the kernel's nr_open ceiling, is
                // what caps the first bump.
                ASSERT_LT(200, read_nr_open());

                // A negative argument asks for as much as possible, which without privileges is
                // the current hard limit.
                EXPECT_EQ(rlimit_nofile_bump(-1), 0);
                EXPECT_EQ(get(RLIMIT_NOFILE), (Limit{200, 200}));
                // Requests below 3 are lifted to 3. Despite its name the call also lowers, and it
                // takes the hard limit down too.
                EXPECT_EQ(rlimit_nofile_bump(1), 0);
                EXPECT_EQ(get(RLIMIT_NOFILE), (Limit{3, 3}));
                // Depends on the step before: the hard limit is now 3, so a request for 10 ends at
                // 3:3.
                EXPECT_EQ(rlimit_nofile_bump(10), 0);
                EXPECT_EQ(get(RLIMIT_NOFILE), (Limit{3, 3}));
        });
}

TEST(RlimitNofile, SafeLowersTheSoftLimitTo1024) {
        const struct {
                Limit before;
                const char *nr_open; // NULL: the kernel's
                // 1 if the limits were changed, 0 if the soft limit was already 1024 or less.
                // nr_open caps the hard limit as well: with 2048, 4096:4096 becomes 1024:2048, and
                // with 512 both values drop to 512.
                int r;
                Limit after;
        } cases[] = {
                {{1024, 4096}, nullptr, 0, {1024, 4096}},  {{512, 4096}, nullptr, 0, {512, 4096}},
                {{4096, 4096}, nullptr, 1, {1024, 4096}},  {{1025, 2048}, nullptr, 1, {1024, 2048}},
                {{4096, 4096}, "2048\n", 1, {1024, 2048}}, {{4096, 4096}, "512\n", 1, {512, 512}},
        };
        for (const auto &c : cases) {
                vxtest::SandboxOptions opts;
                if (c.nr_open)
                        opts.files = {{"/proc/sys/fs/nr_open", c.nr_open}};
                vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                        // Setting up the case would mean raising the hard limit, which may not be
                        // allowed, so it is skipped. An unlimited hard limit passes, because INF
                        // is the largest value.
                        if (get(RLIMIT_NOFILE).max < c.before.max)
                                GTEST_SKIP() << "the hard limit is below " << c.before.max;
                        set(RLIMIT_NOFILE, c.before);
                        EXPECT_EQ(rlimit_nofile_safe(), c.r) << c.before;
                        EXPECT_EQ(get(RLIMIT_NOFILE), c.after) << c.before;
                });
        }
}

TEST(PidGetrlimit, OwnAndOtherProcesses) {
        for (int i = 0; i < _RLIMIT_MAX; i++) {
                struct rlimit rl;
                // Pid 0 and the process's own pid must give the same answer as getrlimit.
                ASSERT_EQ(pid_getrlimit(0, i, &rl), 0);
                EXPECT_EQ((Limit{rl.rlim_cur, rl.rlim_max}), get(i)) << i;
                ASSERT_EQ(pid_getrlimit(getpid(), i, &rl), 0);
                EXPECT_EQ((Limit{rl.rlim_cur, rl.rlim_max}), get(i)) << i;
        }

        // The limits are set inside the child, so the values read back below can't be the parent's
        // own.
        vxtest::LiveChild child([] { set(RLIMIT_NOFILE, {123, 456}); });
        struct rlimit rl;
        ASSERT_EQ(pid_getrlimit(child.pid(), RLIMIT_NOFILE, &rl), 0);
        EXPECT_EQ((Limit{rl.rlim_cur, rl.rlim_max}), (Limit{123, 456}));

        pid_t gone = child.pid();
        // A child that has exited but is not reaped still holds its pid. Only after this does the
        // kernel answer -ESRCH.
        child.reap();
        vxtest::Poisoned<struct rlimit> none;
        EXPECT_EQ(pid_getrlimit(gone, RLIMIT_NOFILE, none.put()), -ESRCH);
        EXPECT_TRUE(none.untouched());
}

// A process of another user may not ask the kernel, but reads the same limits from the process's file.
TEST(PidGetrlimit, FallsBackToTheLimitsFileForAnotherUsersProcess) {
        vxtest::LiveChild child([] {
                set(RLIMIT_NOFILE, {123, 456});
                set(RLIMIT_CPU, {100, INF});
                set(RLIMIT_RTTIME, {INF, INF});
        });
        // Taken straight from the kernel while this process still has the child's user ID, as the
        // reference for what the file must yield.
        Limit want[_RLIMIT_MAX];
        for (int i = 0; i < _RLIMIT_MAX; i++) {
                struct rlimit rl;
                ASSERT_EQ(prlimit(child.pid(), (enum __rlimit_resource) i, nullptr, &rl), 0);
                want[i] = {rl.rlim_cur, rl.rlim_max};
        }

        vxtest::run_in_child([&] {
                // Runs in a forked child because the change can't be undone. All three IDs must
                // change: leaving root entirely also clears the effective capabilities that would
                // otherwise let prlimit through.
                if (setresuid(65534, 65534, 65534) < 0)
                        GTEST_SKIP() << "cannot change the user ID";
                struct rlimit rl;
                // Proves that the direct way is closed, so a success from pid_getrlimit below must
                // come from the file.
                ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &rl), -1);
                ASSERT_EQ(errno, EPERM);
                for (int i = 0; i < _RLIMIT_MAX; i++) {
                        ASSERT_EQ(pid_getrlimit(child.pid(), i, &rl), 0) << i;
                        // Covers every resource, so each one's label in the file has to be
                        // matched, with finite, mixed and unlimited values among them.
                        EXPECT_EQ((Limit{rl.rlim_cur, rl.rlim_max}), want[i]) << rlimit_to_string(i);
                }
        });
}

TEST(PidGetrlimit, LimitsFileLinesThatDoNotParse) {
        const struct {
                // The first line is skipped as the header. Lines with a missing column or a longer
                // name are passed over, so in the third case only the last line counts, and 0x10
                // and 020 both read as 16.
                const char *content;
                // -ENOTRECOVERABLE means that no line fits the resource, -EINVAL that the line was
                // found but a value in it is not a number.
                int r;
                Limit want;
        } cases[] = {
                {"Limit  Soft Limit  Hard Limit  Units\nMax open files  12  unlimited  files\n", 0, {12, INF}},
                {"Max open files  1  2  files\n", -ENOTRECOVERABLE, {}}, // the first line is the header
                {"header\nMax open files\nMax open files 7\nMax open files\t0x10\t020\n", 0, {16, 16}},
                {"header\nMax open filesX 1 2\n", -ENOTRECOVERABLE, {}},
                {"header\nMax open files  12  many  files\n", -EINVAL, {}},
                {"header\nMax processes  1  2\n", -ENOTRECOVERABLE, {}},
        };
        for (const auto &c : cases)
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        // Must be running before the mount, since its pid names the file that gets
                        // covered, and must stay alive until the read is done.
                        vxtest::LiveChild child;
                        vxtest::TempDir dir("rlimit");
                        vxtest::bind_mount(dir.file("limits", c.content),
                                           "/proc/" + std::to_string(child.pid()) + "/limits");
                        // The user ID changes in a further child, after the mount, which needs
                        // privileges. As another user the process is refused by prlimit and so has
                        // to read the prepared file.
                        vxtest::run_in_child([&] {
                                ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
                                vxtest::Poisoned<struct rlimit> rl;
                                int r = pid_getrlimit(child.pid(), RLIMIT_NOFILE, rl.put());
                                EXPECT_EQ(r, c.r) << c.content;
                                if (r < 0) {
                                        EXPECT_TRUE(rl.untouched());
                                } else {
                                        EXPECT_EQ((Limit{rl.get().rlim_cur, rl.get().rlim_max}), c.want) << c.content;
                                }
                        });
                });
}

} // namespace
